#!/usr/bin/env bash
# Builds the wrapper and runs one example job in a fresh slot directory.
#   scripts/run_example.sh [examples/NAME]      (default: examples/hello)
# The slot is made under ./slots/; it is kept so that its files can be read.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install_deps.sh
job=${1:-examples/hello}
job=$(cd "$job" && pwd)
build=${ZELTA_BUILD_DIR:-build}
cmake -S . -B "$build" -DZELTA_TESTS=OFF -DZELTA_BENCH=OFF >/dev/null
targets=(wrapper)
ls tools/*.cpp >/dev/null 2>&1 && targets+=(zelta_sim)
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}" >/dev/null
mkdir -p slots
slot=$(mktemp -d "$root/slots/$(basename "$job")-XXXX")
cp -R "$job"/. "$slot"/
echo "slot: $slot"
if [ -x "$build/zelta_sim" ]; then
    "$build/zelta_sim" --slot "$slot" --wrapper "$root/$build/wrapper"
else
    set +e
    (cd "$slot" && "$root/$build/wrapper")
    status=$?
    set -e
    echo "wrapper exit status: $status"
    [ -f "$slot/stderr.txt" ] && { echo "--- stderr.txt"; cat "$slot/stderr.txt"; }
    exit $status
fi
