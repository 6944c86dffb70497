#!/bin/sh
# Copies standard input to standard output, in upper case when mode.txt says so.
if [ "$(cat mode.txt)" = upper ]; then tr a-z A-Z; else cat; fi
echo "transformed $(wc -l < words.txt) words" > log.txt
