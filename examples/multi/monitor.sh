#!/bin/sh
# A daemon: logs once a second until it gets SIGTERM.
trap 'echo "monitor: stopped"; exit 0' TERM
while :; do
    echo "monitor: $(date +%H:%M:%S) $(ls | wc -l) files in the slot"
    sleep 1
done
