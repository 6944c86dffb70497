#!/bin/sh
# Starts $1 busy workers of $2 steps each, and writes the job's progress (the
# steps done by all workers together, over all their steps) to fraction_done
# once a second until every worker has ended. Fails when a worker fails.
workers=${1:-1}
steps=${2:-10}
# On a quit or an abort the wrapper sends SIGTERM to this process first and
# gives the rest of the tree up to 10 s to end: pass it on to the workers.
trap 'kill $pids 2>/dev/null; exit 143' TERM
# Progress files of an earlier run (the wrapper was killed and restarted) are stale.
rm -f progress_* new_progress_*
pids=
i=1
while [ "$i" -le "$workers" ]; do
    ./worker.sh "$i" "$steps" &
    pids="$pids $!"
    i=$((i + 1))
done
echo "started $workers workers:$pids"
total=$((workers * steps))
while :; do
    alive=0
    for p in $pids; do
        kill -0 "$p" 2>/dev/null && alive=1
    done
    done_steps=0
    for f in progress_*; do
        steps_of_one=$(cat "$f" 2>/dev/null)
        [ -n "$steps_of_one" ] && done_steps=$((done_steps + steps_of_one))
    done
    echo "$done_steps $total" | awk '{ printf "%.4f\n", $1 / $2 }' >> fraction_done
    [ "$alive" -eq 0 ] && break
    sleep 1
done
status=0
for p in $pids; do
    wait "$p" || status=1
done
echo "all workers ended, status $status"
exit $status
