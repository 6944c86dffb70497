#!/bin/sh
# Worker $1: $2 steps of busy arithmetic. After each step it writes the
# number of steps done to progress_$1; at the end its result to result_$1.txt.
n=$1
steps=$2
step=0
sum=0
while [ "$step" -lt "$steps" ]; do
    i=0
    while [ "$i" -lt 300000 ]; do
        sum=$(((sum + i * n) % 1000003))
        i=$((i + 1))
    done
    step=$((step + 1))
    # Written under another name and moved, so that a reader never sees half
    # a number (the launcher reads every progress_* file).
    echo "$step" > "new_progress_$n" && mv "new_progress_$n" "progress_$n"
done
echo "worker $n: $steps steps, checksum $sum" > "result_$n.txt"
