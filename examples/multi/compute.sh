#!/bin/sh
# Squares each number of the input, in 5 rounds, reporting progress.
# $1 is --threads, $2 the thread count, $3 the input.
echo "threads: $2, environment: RESULTS=$RESULTS"
for round in 1 2 3 4 5; do
    sleep 1
    echo "$round" | awk '{ printf "%.2f\n", $1 / 5 }' >> compute_fraction
done
awk '{ print $1 * $1 }' "$3"
