#!/bin/sh
# Counts from the last checkpointed step to $1, one step a second.
steps=${1:-20}
i=0
[ -f count_state ] && i=$(cat count_state)
while [ "$i" -lt "$steps" ]; do
    sleep 1
    i=$((i + 1))
    echo "step $i"
    echo "$i" > count_state.new && mv count_state.new count_state
    echo "$i $steps" | awk '{ printf "%.4f\n", $1 / $2 }' >> fraction_done
done
echo "counted to $steps"
