#!/bin/sh
# Adds up the squares read from standard input.
awk '/^[0-9]+$/ { n++; s += $1 } END { printf "%d squares, sum %d\n", n, s }'
