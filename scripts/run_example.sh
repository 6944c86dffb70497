#!/usr/bin/env bash
# Builds the wrapper and the client simulator, and runs one example job in a
# fresh slot directory under the simulator, the way the zelta client would.
#   scripts/run_example.sh [examples/NAME] [zelta_sim options...]
# (default: examples/hello). The slot is made under ./slots/ and kept, so that
# its files (stderr.txt, outputs, checkpoint) can be read afterwards.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. scripts/stages.sh
scripts/install_deps.sh
job=${1:-examples/hello}
[ $# -gt 0 ] && shift
if [ ! -f "$job/job.xml" ]; then
    echo "run_example: $job has no job.xml (try one of: $(ls -d examples/*/ | tr '\n' ' '))" >&2
    exit 2
fi
build=${ZELTA_BUILD_DIR:-build}
run_stage "configuring $build/ with cmake" configure cmake -S . -B "$build"
run_stage "building the wrapper and zelta_sim in $build/" build cmake --build "$build" -j "$(nproc)" --target wrapper zelta_sim
mkdir -p slots
slot=$(mktemp -d "$root/slots/$(basename "$job")-XXXX")
exec "$build/zelta_sim" --job "$job" --slot "$slot" --wrapper "$root/$build/wrapper" "$@"
