# Shared by the build scripts (sourced, not run): one line on the terminal per
# stage, the stage's own output in a log file under the build directory.
#   run_stage "configuring build/" configure cmake -S . -B build
# prints "configuring build/ (output in build/logs/configure.log)", runs the
# command with its output in that file, and on a failure shows the file's end.
# Needs $build (the build directory) to be set.
#   since "$t0" gives the seconds since t0 (taken with date +%s.%N).

# Seconds since a time taken with "date +%s.%N", to one decimal.
since() { awk -v t0="$1" -v t1="$(date +%s.%N)" 'BEGIN { printf "%.1f", t1 - t0 }'; }

run_stage() {
    local what=$1 name=$2
    shift 2
    mkdir -p "$build/logs"
    local log=$build/logs/$name.log
    echo "$what (output in $log)"
    if ! "$@" >"$log" 2>&1; then
        echo "$what failed; its first errors and the end of $log:" >&2
        grep -m 10 -E "error:|Error:|CMake Error" "$log" >&2 || true
        echo "..." >&2
        tail -n 15 "$log" >&2
        return 1
    fi
}
