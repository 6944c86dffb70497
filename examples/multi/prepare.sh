#!/bin/sh
# Writes $2 numbers into $1.
seq 1 "$2" > "$1"
sleep 1
