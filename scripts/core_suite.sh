#!/usr/bin/env bash
# Runs the core of the end-to-end suite (tests/core_suite.txt) with the test
# programs and zelta_sim of a build, against a wrapper of any build:
#   scripts/core_suite.sh [-j N] BUILD_DIR [WRAPPER]
# WRAPPER (a binary, or a launcher script that starts one) is handed to the
# tests as ZELTA_TEST_WRAPPER; without it, ZELTA_TEST_WRAPPER as set, else the
# build's own wrapper. N lines of the list run at once (default 4: the cases
# mostly wait). Each line's output goes to a log in $ZELTA_CORE_LOGS (default:
# a new directory under $TMPDIR), shown in part when the line fails; skipped
# cases are listed with their reasons. Exits 0 when every line passed (the
# logs then go, unless ZELTA_CORE_LOGS named where to keep them).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=4
if [ "${1:-}" = -j ]; then
    jobs=${2:?"-j needs a number"}
    shift 2
fi
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: scripts/core_suite.sh [-j N] BUILD_DIR [WRAPPER]" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
if [ $# -eq 2 ]; then
    wrapper=$2
    case $wrapper in /*) ;; *) wrapper=$PWD/$wrapper ;; esac
    export ZELTA_TEST_WRAPPER=$wrapper
fi
shown=${ZELTA_TEST_WRAPPER:-$build/wrapper}
if [ ! -x "$shown" ]; then
    echo "core_suite: $shown is not an executable file" >&2
    exit 2
fi
keep_logs=${ZELTA_CORE_LOGS:+yes}
logs=${ZELTA_CORE_LOGS:-$(mktemp -d "${TMPDIR:-/tmp}/zelta-core-XXXXXX")}
mkdir -p "$logs"

# The list: "PROGRAM FILTER" per line, comments and blank lines left out.
programs=()
filters=()
while read -r program filter rest; do
    case $program in '' | '#'*) continue ;; esac
    if [ -z "$filter" ] || [ -n "$rest" ]; then
        echo "core_suite: bad line in tests/core_suite.txt: $program $filter $rest" >&2
        exit 2
    fi
    if [ ! -x "$build/tests/$program" ]; then
        echo "core_suite: $build/tests/$program is missing (build the tests first)" >&2
        exit 2
    fi
    programs+=("$program")
    filters+=("$filter")
done <"$root/tests/core_suite.txt"

echo "core suite: ${#programs[@]} test programs against $shown, $jobs at once (logs in $logs)"
. "$root/scripts/stages.sh"  # since
start=$(date +%s.%N)
run_line() {
    local i=$1 t0 status=0
    t0=$(date +%s.%N)
    "$build/tests/${programs[$i]}" --gtest_filter="${filters[$i]}" >"$logs/$i.log" 2>&1 ||
        status=$?
    # A filter that names no test would pass without testing anything.
    if [ "$status" -eq 0 ] && grep -q '^\[==========\] Running 0 tests' "$logs/$i.log"; then
        echo "core_suite: the filter ${filters[$i]} names no test of ${programs[$i]}" >>"$logs/$i.log"
        status=3
    fi
    echo "$status $(since "$t0")" >"$logs/$i.status"
}
running=0
for i in "${!programs[@]}"; do
    if [ "$running" -ge "$jobs" ]; then
        wait -n || true
        running=$((running - 1))
    fi
    run_line "$i" &
    running=$((running + 1))
done
wait

failed=0
for i in "${!programs[@]}"; do
    read -r status seconds <"$logs/$i.status"
    name="${programs[$i]} ${filters[$i]}"
    if [ "$status" -eq 0 ]; then
        printf '  ok      %6s s  %s\n' "$seconds" "$name"
    else
        failed=$((failed + 1))
        printf '  FAILED  %6s s  %s (status %s)\n' "$seconds" "$name" "$status"
        # The failed cases' lines, then the end of the log.
        grep -E '^\[  FAILED  \]|Failure$' "$logs/$i.log" | sed 's/^/      /' || true
        tail -n 30 "$logs/$i.log" | sed 's/^/      | /'
    fi
    # A skipped case's reason is the line before its "[  SKIPPED ]".
    awk -v prog="${programs[$i]}" '/^\[  SKIPPED \] .*\([0-9]+ ms\)$/ {
            print "  skipped " prog " " $4 ": " prev } { prev = $0 }' "$logs/$i.log"
done
printf 'core suite: %d of %d test programs failed, %s s in all\n' "$failed" "${#programs[@]}" \
    "$(since "$start")"
[ "$failed" -eq 0 ] || exit 1
# A passing run's logs go with it unless they were asked for.
[ -n "$keep_logs" ] || rm -rf "$logs"
