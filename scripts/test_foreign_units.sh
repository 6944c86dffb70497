#!/usr/bin/env bash
# Builds the unit tests of each foreign platform and runs them under
# qemu-user-static, which CTest starts them through (the toolchain file's
# CMAKE_CROSSCOMPILING_EMULATOR; test discovery runs the same way):
#
#   scripts/test_foreign_units.sh [-j N] [--slow] [PLATFORM...]
#
#   PLATFORM  aarch64-unknown-linux-gnu, arm-unknown-linux-gnueabihf,
#             i686-pc-linux-gnu (default: all three)
#   -j N      build with N jobs and run N tests at once (default: the
#             processors this may use)
#   --slow    the slow unit cases too (archive members past 4 GiB: several
#             minutes each under the emulator)
#
# Build trees: $ZELTA_FOREIGN_TREES/PLATFORM (default build-foreign/), fully
# static as released (Release, ZELTA_STATIC), with the tests; only the unit
# tests and what they run are built (target unit_tests). Logs in each tree's
# logs/. The unit tests start only this machine's programs (/bin/sh and the
# like), never a foreign one, so no binfmt_misc registration is needed.
#
# The cross compilers, the other processors' libraries and qemu-user-static
# come from scripts/install_deps.sh --cross (as root it installs them,
# otherwise it names the apt-get line). Exits 1 when a platform's tests
# failed; a platform whose emulator is missing is skipped with the reason.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/platforms.sh"
all_platforms=("${foreign_platforms[@]}")

usage() {
    echo "usage: $0 [-j N] [--slow] [PLATFORM...]" >&2
    echo "platforms: ${all_platforms[*]}" >&2
    exit 2
}

jobs=$(nproc)
slow=
platforms=()
while [ $# -gt 0 ]; do
    case $1 in
    -j) [ $# -ge 2 ] || usage; jobs=$2; shift 2 ;;
    --slow) slow=1; shift ;;
    -h|--help) usage ;;
    -*) usage ;;
    *)
        take_platform "$1" "${all_platforms[@]}" || usage
        shift ;;
    esac
done
[ ${#platforms[@]} -gt 0 ] || platforms=("${all_platforms[@]}")
case $jobs in ''|*[!0-9]*|0) echo "-j wants a positive number, not '$jobs'" >&2; exit 2 ;; esac

cd "$root"
. scripts/stages.sh
trees=${ZELTA_FOREIGN_TREES:-build-foreign}
case $trees in /*) ;; *) trees=$root/$trees ;; esac

ZELTA_BUILD_DIR=${trees#"$root"/} scripts/install_deps.sh --cross

# A test's process that outlives its test (a bug, or an emulator that lacks a
# call the test's clean-up needs) and holds CTest's end of the output pipe
# would keep CTest waiting for ever: while the tests run, a process of this
# tree's tests adopted by init a minute ago or more is ended and named.
watch_strays() {
    local tree=$1 pid age
    while sleep 10; do
        for pid in $(pgrep -P 1 -f "$tree/tests/" || true); do
            age=$(ps -o etimes= -p "$pid" 2>/dev/null) || continue
            if [ "$age" -ge 60 ]; then
                echo "a stray process of the tests ended: $(ps -o pid=,args= -p "$pid")" \
                    >>"$tree/logs/strays.log"
                kill -KILL "$pid" 2>/dev/null || true
            fi
        done
    done
}

failed=()
for p in "${platforms[@]}"; do
    qemu=$(qemu_of "$p")
    if ! command -v "$qemu" >/dev/null 2>&1; then
        echo "$p: skipped: no $qemu here (scripts/install_deps.sh --cross installs it)"
        continue
    fi
    build=$trees/$p
    start=$(date +%s)
    run_stage "$p: configuring $build/" configure \
        cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/$p.cmake" \
            -DCMAKE_BUILD_TYPE=Release -DZELTA_STATIC=ON -DZELTA_TESTS=ON -DZELTA_BENCH=OFF
    run_stage "$p: building the unit tests" build \
        cmake --build "$build" -j "$jobs" --target unit_tests
    built=$(date +%s)
    log=$build/logs/unit.log
    echo "$p: running the unit tests under $qemu (output in $log)"
    select=(-L unit)
    [ -n "$slow" ] || select+=(-LE slow)
    rm -f "$build/logs/strays.log"
    watch_strays "$build" &
    watcher=$!
    status=0
    (cd "$build" && ctest "${select[@]}" -j "$jobs" --timeout 600 --output-on-failure \
        --output-junit logs/unit.xml) \
        >"$log" 2>&1 || status=$?
    kill "$watcher" 2>/dev/null || true
    wait "$watcher" 2>/dev/null || true
    end=$(date +%s)
    grep -E "tests passed|tests failed" "$log" | sed "s|^|$p: |" || true
    # Each skipped case with the reason it gave (gtest's line before SKIPPED).
    if [ -f "$build/logs/unit.xml" ]; then
        awk -v p="$p" '/<testcase / { match($0, /name="[^"]*"/); name = substr($0, RSTART + 6, RLENGTH - 7)
                                      skipped = 0 }
                       /<skipped / { skipped = 1 }
                       skipped && /\[  SKIPPED \]/ { print p ": skipped " name ": " last; skipped = 0 }
                       { last = $0 }' "$build/logs/unit.xml"
    fi
    [ ! -s "$build/logs/strays.log" ] || sed "s|^|$p: |" "$build/logs/strays.log"
    echo "$p: build $((built - start)) s, tests $((end - built)) s"
    if [ "$status" -ne 0 ]; then
        sed -n '/The following tests FAILED/,$p' "$log" | sed "s|^|$p: |"
        failed+=("$p")
    fi
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "unit tests failed under the emulator for: ${failed[*]}" >&2
    exit 1
fi
