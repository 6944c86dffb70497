#!/usr/bin/env bash
# Runs the end-to-end suite's core (tests/core_suite.txt, through
# scripts/core_suite.sh) with each platform's wrapper, driven by this
# machine's zelta_sim and test programs:
#   scripts/test_platforms.sh [PLATFORM...]
# PLATFORM is one of x86_64-pc-linux-gnu, aarch64-unknown-linux-gnu,
# arm-unknown-linux-gnueabihf, i686-pc-linux-gnu (default: all four).
#
# A platform's wrapper is dist/zelta-wrapper-VERSION-PLATFORM/wrapper when
# scripts/release.sh has made one (the newest), else
# $ZELTA_RELEASE_TREES/PLATFORM/wrapper (default build-release/). The test
# programs and zelta_sim come from $ZELTA_BUILD_DIR (default build/), built
# with the tests (scripts/test.sh builds them). ZELTA_CORE_JOBS lines of the
# core run at once (default 4).
#
# Another processor's wrapper runs under qemu-user-static, started by a
# two-line launcher script: the wrapper starts only this machine's programs
# (its tasks, /bin/sh), so no binfmt_misc registration is needed, and the
# process the tests signal is the wrapper's own (the launcher execs qemu).
# i686 runs on the kernel itself when it runs 32-bit x86 programs (an x86_64
# kernel with IA32 support), as it would on a volunteer's host: qemu-i386 7.2
# fails a threaded program there (pthread_join returns EDEADLK once a signal
# handler has run in the joining thread), so it is used only where the kernel
# cannot run the wrapper.
#
# The 32-bit platforms run the 3 GiB member case too (ZELTA_TEST_BIG_MEMBER).
# After each platform's core, one job with a sandboxed task shows the run-log
# lines naming what the wrapper used of the kernel and what it fell back from.
#
# Exits 1 when a platform failed or has no wrapper; one that cannot run here
# (no qemu for it, and not root to install it) is skipped with the reason.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${ZELTA_BUILD_DIR:-build}
case $build in /*) ;; *) build=$root/$build ;; esac
trees=${ZELTA_RELEASE_TREES:-build-release}
case $trees in /*) ;; *) trees=$root/$trees ;; esac
jobs=${ZELTA_CORE_JOBS:-4}
. scripts/platforms.sh
platforms=()
for p in "$@"; do
    take_platform "$p" "${release_platforms[@]}" || exit 2
done
[ ${#platforms[@]} -gt 0 ] || platforms=("${release_platforms[@]}")
if [ ! -x "$build/zelta_sim" ] || [ ! -d "$build/tests" ]; then
    echo "test_platforms: no zelta_sim and tests in $build (build them: scripts/test.sh)" >&2
    exit 1
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/zelta-platforms-XXXXXX")
trap 'rm -rf "$work"' EXIT

# The wrapper of a platform: the newest release directory's, else the build tree's.
find_wrapper() {
    local found
    found=$(ls -td "$root"/dist/zelta-wrapper-*-"$1"/ 2>/dev/null | head -n 1)
    if [ -n "$found" ] && [ -x "$found/wrapper" ]; then
        echo "${found%/}/wrapper"
    elif [ -x "$trees/$1/wrapper" ]; then
        echo "$trees/$1/wrapper"
    fi
}

# True when this kernel starts the program itself. Bash's exec gives 126 when
# the kernel refuses it (timeout and env would hand it to /bin/sh instead);
# in an empty directory the wrapper finds no job.xml and ends at once.
runs_here() {
    local dir status=0
    dir=$(mktemp -d "$work/probe-XXXXXX")
    (cd "$dir" && timeout 10 bash -c 'exec "$0"' "$1" </dev/null >/dev/null 2>&1) || status=$?
    [ "$status" -ne 126 ] && [ "$status" -ne 127 ]
}

# The run-log lines of one job with a suspend, a resume and a sandboxed task
# that name the kernel's features used and the fallbacks taken.
show_kernel_lines() {
    local job=$work/kernel-job slot
    mkdir -p "$job"
    cat >"$job/job.xml" <<'EOF'
<job_desc>
    <task>
        <application>/bin/sh</application>
        <command_line>-c 'sleep 2'</command_line>
    </task>
    <task>
        <application>/bin/sh</application>
        <command_line>-c 'echo confined > out.txt'</command_line>
        <sandbox/>
    </task>
</job_desc>
EOF
    slot=$(mktemp -d "$work/slot-XXXXXX")
    if ! "$build/zelta_sim" --job "$job" --slot "$slot" --wrapper "$1" --quiet \
        --at 1.2:suspend --at 1.6:resume >/dev/null 2>&1; then
        echo "    the job with a sandboxed task failed; its run log:"
        sed 's/^/    | /' "$slot/stderr.txt"
        return 1
    fi
    grep -E 'process family:|sandbox:|fallback|not implemented' "$slot/stderr.txt" |
        sed -e 's/^[0-9:]* ([0-9]*): //' -e 's/^/    run log: /'
}

results=()
status=0
for platform in "${platforms[@]}"; do
    echo "== $platform"
    wrapper=$(find_wrapper "$platform")
    if [ -z "$wrapper" ]; then
        echo "no wrapper for $platform in dist/ or $trees/ (scripts/release.sh builds it)" >&2
        results+=("$platform: FAILED (no wrapper)")
        status=1
        continue
    fi
    qemu=$(qemu_of "$platform")
    how="natively"
    run=$wrapper
    if [ -n "$qemu" ] && runs_here "$wrapper"; then
        case $platform in i686-*) ;; *) how="through binfmt_misc" ;; esac
    elif [ -n "$qemu" ]; then
        if ! command -v "$qemu" >/dev/null && [ -z "${install_tried:-}" ]; then
            # As root this installs qemu-user-static; otherwise it names the apt-get line.
            install_tried=yes
            scripts/install_deps.sh --cross || true
        fi
        if ! command -v "$qemu" >/dev/null; then
            reason="this kernel does not run it and there is no $qemu (scripts/install_deps.sh --cross installs it, as root)"
            echo "skipped: $reason"
            results+=("$platform: skipped, $reason")
            continue
        fi
        run=$work/wrapper-$platform
        printf '#!/bin/sh\nexec '"'%s' '%s'"' "$@"\n' "$(command -v "$qemu")" "$wrapper" >"$run"
        chmod +x "$run"
        how="under $qemu"
    fi
    big=0
    case $platform in arm-* | i686-*) big=1 ;; esac
    echo "$wrapper, $how"
    t0=$(date +%s)
    logs=$build/logs/core-$platform
    rm -rf "$logs"
    if ZELTA_TEST_BIG_MEMBER=$big ZELTA_CORE_LOGS=$logs \
        scripts/core_suite.sh -j "$jobs" "$build" "$run" && show_kernel_lines "$run"; then
        results+=("$platform: passed $how in $(($(date +%s) - t0)) s")
    else
        results+=("$platform: FAILED $how")
        status=1
    fi
done
echo "== platforms"
printf '  %s\n' "${results[@]}"
exit $status
