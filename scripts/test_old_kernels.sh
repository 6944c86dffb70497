#!/usr/bin/env bash
# Runs the core of the end-to-end suite (scripts/core_suite.sh) once per
# older kernel, the wrapper started under tests/programs/old_kernel, which
# makes the system calls that kernel lacked fail with ENOSYS (and hides
# cgroup v2 where it had none):
#   scripts/test_old_kernels.sh [-j N] BUILD_DIR [KERNEL...]
# KERNEL defaults to the matrix 5.10 5.4 4.19 4.4. A kernel the host cannot
# stand in for (hiding cgroup v2 needs root) is reported as skipped with the
# reason. -j N goes to core_suite.sh. Exits 0 when every kernel run passed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=()
if [ "${1:-}" = -j ]; then
    jobs=(-j "${2:?"-j needs a number"}")
    shift 2
fi
if [ $# -lt 1 ]; then
    echo "usage: scripts/test_old_kernels.sh [-j N] BUILD_DIR [KERNEL...]" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
shift
kernels=("$@")
[ ${#kernels[@]} -gt 0 ] || kernels=(5.10 5.4 4.19 4.4)
launcher=$build/tests/programs/old_kernel
wrapper=${ZELTA_TEST_WRAPPER:-$build/wrapper}
for f in "$launcher" "$wrapper"; do
    if [ ! -x "$f" ]; then
        echo "test_old_kernels: $f is missing (build the tests first)" >&2
        exit 2
    fi
done
work=$(mktemp -d "${TMPDIR:-/tmp}/zelta-old-kernels-XXXXXX")

. "$root/scripts/stages.sh"  # since
start=$(date +%s.%N)
results=()
failed=0
for k in "${kernels[@]}"; do
    echo "== kernel $k: $("$launcher" --kernel "$k" --describe | sed 's/^kernel [^:]*: //')"
    probe=$("$launcher" --kernel "$k" -- true 2>&1) || {
        status=$?
        if [ $status -eq 3 ]; then
            results+=("  skipped kernel $k: ${probe#old_kernel: }")
            continue
        fi
        echo "$probe" >&2
        exit 2
    }
    # The wrapper under the launcher, as the tests start it.
    start_wrapper=$work/wrapper-$k
    printf '#!/bin/sh\nexec "%s" --kernel %s -- "%s" "$@"\n' "$launcher" "$k" "$wrapper" \
        >"$start_wrapper"
    chmod +x "$start_wrapper"
    t0=$(date +%s.%N)
    status=0
    ZELTA_CORE_LOGS=$work/logs-$k "$root/scripts/core_suite.sh" ${jobs[@]+"${jobs[@]}"} \
        "$build" "$start_wrapper" || status=$?
    if [ $status -eq 0 ]; then
        results+=("  ok      kernel $k ($(since "$t0") s)")
    else
        failed=$((failed + 1))
        results+=("  FAILED  kernel $k ($(since "$t0") s, core_suite.sh status $status)")
    fi
done
echo "old kernels:"
printf '%s\n' "${results[@]}"
printf 'old kernels: %d of %d failed, %s s in all\n' "$failed" "${#kernels[@]}" "$(since "$start")"
if [ "$failed" -eq 0 ]; then
    rm -rf "$work"
else
    echo "old kernels: the logs are in $work"
fi
[ "$failed" -eq 0 ]
