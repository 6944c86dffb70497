#!/usr/bin/env bash
# Builds everything and runs all tests. Extra arguments go to ctest,
# e.g. "scripts/test.sh -LE slow" leaves the slow end-to-end cases out.
# Skipped tests are listed at the end with the reason each gave.
#
# -j N (or -jN) runs N tests at once. The default counts the cores this
# process may use (nproc counts its affinity mask, as taskset or a container
# leaves it, not the machine's): four tests a core up to eight, and never
# fewer tests than cores. Most tests spend their time asleep in the
# protocol's seconds, so on a small machine more of them than there are cores
# fit (on two cores eight at once keep them about three-quarters busy); on a
# large one the longest tests set the time, and more at once only crowd the
# timing of the rest. The few that time CPU figures run alone after the rest
# (RUN_SERIAL, listed in tests/CMakeLists.txt). The build runs nproc jobs
# whatever N is.
#
# ZELTA_BUILD_TARGET builds that one target instead of everything, for a run
# of a few tests (CI's thread-sanitizer stage builds tsan_tests).
set -euo pipefail
cd "$(dirname "$0")/.."
cores=$(nproc)
jobs=$((cores * 4 < 8 ? cores * 4 : (cores > 8 ? cores : 8)))
args=()
while [ $# -gt 0 ]; do
    case $1 in
    -j | --parallel)
        [ $# -ge 2 ] || { echo "test.sh: $1 needs a number of tests" >&2; exit 2; }
        jobs=$2
        shift 2
        ;;
    -j*) jobs=${1#-j}; shift ;;
    *) args+=("$1"); shift ;;
    esac
    case $jobs in
    '' | *[!0-9]* | 0*) echo "test.sh: -j takes a whole number above 0, not '$jobs'" >&2; exit 2 ;;
    esac
done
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
if [ -n "${ZELTA_BUILD_TARGET:-}" ]; then
    run_stage "building $ZELTA_BUILD_TARGET in $build/" build \
        cmake --build "$build" -j "$cores" --target "$ZELTA_BUILD_TARGET"
else
    run_stage "building $what in $build/" build cmake --build "$build" -j "$cores"
fi
status=0
ctest --test-dir "$build" -j "$jobs" --output-on-failure ${args[@]+"${args[@]}"} || status=$?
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
