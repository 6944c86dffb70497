#!/usr/bin/env bash
# Builds everything and runs all tests. Extra arguments go to ctest,
# e.g. "scripts/test.sh -LE slow" leaves the slow end-to-end cases out.
# Skipped tests are listed at the end with the reason each gave.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/stages.sh
scripts/install_deps.sh
build=${ZELTA_BUILD_DIR:-build}
werror=OFF
[ -n "${CI:-}" ] && werror=ON
case " ${ZELTA_CMAKE_ARGS:-} " in
*" -DZELTA_BENCH=OFF "*) what="the wrapper, zelta_sim and the tests" ;;
*) what="the wrapper, zelta_sim, the tests and the benchmarks" ;;
esac
# shellcheck disable=SC2086  # ZELTA_CMAKE_ARGS holds several arguments
run_stage "configuring $build/ with cmake" configure \
    cmake -S . -B "$build" -DZELTA_TESTS=ON -DZELTA_WERROR=$werror ${ZELTA_CMAKE_ARGS:-}
run_stage "building $what in $build/" build cmake --build "$build" -j "$(nproc)"
status=0
ctest --test-dir "$build" -j "$(( $(nproc) > 4 ? $(nproc) : 4 ))" --output-on-failure "$@" || status=$?
# ctest names skipped tests without their reasons; the reasons are in its log.
log=$build/Testing/Temporary/LastTest.log
if [ -f "$log" ] && grep -q ': Skipped$' "$log"; then
    echo "skipped tests and why:"
    awk '/^[0-9]+\/[0-9]+ Testing: / { name = $3 }
         /: Skipped$/ { reason = ""; getline reason
                        if (reason ~ /^\[  SKIPPED \]/) reason = "(no reason given)"
                        print "  " name ": " reason }' "$log"
fi
exit $status
