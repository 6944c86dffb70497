#!/usr/bin/env bash
# Runs the core of the end-to-end suite (tests/core_suite.txt) inside a
# Debian 11 (bullseye, glibc 2.31) root, as an older distribution stands in
# for a volunteer's host:
#   scripts/test_old_distro.sh [-j N] [-- COMMAND...]
# It builds the wrapper, zelta_sim and the tests fully static in
# build-bullseye/ (ZELTA_BUILD_DIR to change it), makes the root with
# debootstrap the first time (kept in /var/cache/zelta-test/bullseye, or
# ZELTA_BULLSEYE_ROOT, and made again when it is incomplete or broken), mounts
# into it what a running system has (/proc, a few devices, /sys with the
# cgroup2 file system, a fresh /tmp) and the checkout and the build tree at
# their own paths (the tests have their paths compiled in), runs a job under
# zelta_sim and then the core suite in it, and unmounts everything however it
# ends. N lines of the list run at once (core_suite.sh's -j). With a COMMAND
# (say, one test program with a filter) it runs that in the root instead of
# the core suite, to look into a case that fails there.
#
# Needs root (for chroot and mount) and debootstrap; without either it prints
# a "skipped: ..." line and exits 0. ZELTA_DEBIAN_MIRROR names another mirror.
set -euo pipefail
checkout=$(cd "$(dirname "$0")/.." && pwd)
cd "$checkout"

jobs=4
if [ "${1:-}" = -j ]; then
    jobs=${2:?"-j needs a number"}
    shift 2
fi
command=()
if [ "${1:-}" = -- ] && [ $# -ge 2 ]; then
    shift
    command=("$@")
elif [ $# -ne 0 ]; then
    echo "usage: scripts/test_old_distro.sh [-j N] [-- COMMAND...]" >&2
    exit 2
fi

skip() {
    echo "skipped: the core suite in a Debian 11 root: $*"
    exit 0
}
[ "$(id -u)" -eq 0 ] || skip "chroot and mount need root"
command -v debootstrap >/dev/null ||
    skip "debootstrap is missing (scripts/install_deps.sh --cross installs it as root)"
command -v chroot >/dev/null || skip "chroot is missing"

. scripts/stages.sh
build=${ZELTA_BUILD_DIR:-build-bullseye}
mkdir -p "$build/logs"
build=$(cd "$build" && pwd)
root=${ZELTA_BULLSEYE_ROOT:-/var/cache/zelta-test/bullseye}
case $root in
/?*) ;;
*)
    echo "old distro: the root's directory must be an absolute path, not \"$root\"" >&2
    exit 2
    ;;
esac
mirror=${ZELTA_DEBIAN_MIRROR:-http://deb.debian.org/debian}
# The core tasks are shell scripts using coreutils, gzip and awk (all in
# minbase); the archive cases also use the system's zip, unzip and zipinfo.
include=zip,unzip
# What the root is made of, in its stamp: a root made otherwise is made again.
recipe="debootstrap --variant=minbase --include=$include bullseye"
stamp=$root/.zelta-root-complete
start=$(date +%s.%N)

# 1. The programs, fully static: the root's C library is older than the one
# they are built with. Optimised as the release build is.
werror=OFF
[ -n "${CI:-}" ] && werror=ON
run_stage "configuring $build/ (static, tests, no benchmarks)" configure \
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DZELTA_STATIC=ON -DZELTA_TESTS=ON \
    -DZELTA_BENCH=OFF -DZELTA_WERROR=$werror
run_stage "building the static wrapper, zelta_sim and tests in $build/" build \
    cmake --build "$build" -j "${ZELTA_BUILD_JOBS:-$(nproc)}"
# Every program that runs in the root: the wrapper, the simulator, the task
# programs and the core suite's test programs.
programs=("$build/wrapper" "$build/zelta_sim")
for p in "$build"/tests/programs/*; do
    [ -f "$p" ] && [ -x "$p" ] && programs+=("$p")
done
while read -r program _; do
    case $program in '' | '#'*) continue ;; esac
    programs+=("$build/tests/$program")
done <tests/core_suite.txt
for p in "${programs[@]}"; do
    if ! file -L "$p" | grep -q 'statically linked'; then
        echo "old distro: $p is not statically linked: $(file -bL "$p")" >&2
        exit 1
    fi
done
echo "old distro: ${#programs[@]} programs, each statically linked ($(since "$start") s so far)"

# 2. The root, made once. Only one run at a time uses it.
mkdir -p "$(dirname "$root")"
exec 9>"$root.lock"
if ! flock -n 9; then
    echo "old distro: waiting for another run to finish with $root"
    flock 9
fi

# The root's /tmp, bound from beside the root: emptied at the start and the
# end, so that a run that was killed leaves nothing behind for long.
scratch=$root.tmp
# Unmounts whatever is mounted at or under the root, innermost first,
# whether this run mounted it or a run that was killed did.
unmount_all() {
    local m
    while read -r m; do
        umount "$m" 2>/dev/null || umount -l "$m" || true
    done < <(awk -v r="$root" '$2 == r || index($2, r "/") == 1 { print $2 }' /proc/self/mounts |
        sort -r)
}
cleanup() {
    local status=$?
    trap - EXIT INT TERM HUP
    # What still runs in the root (the script was stopped) goes first.
    if [ -n "${child:-}" ]; then
        kill -TERM -- "-$child" 2>/dev/null || true
        sleep 1
        kill -KILL -- "-$child" 2>/dev/null || true
    fi
    unmount_all
    rm -rf --one-file-system "$scratch"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
unmount_all
rm -rf --one-file-system "$scratch"

# What the core's tasks and the suite's runner need in the root.
needed="sh bash sleep true echo cat cp mv seq sort gzip awk sed grep tail mktemp date zip unzip zipinfo"
root_is_whole() {
    [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$recipe" ] &&
        chroot "$root" /bin/sh -c "for c in $needed; do command -v \$c >/dev/null || exit 1; done"
}
if root_is_whole 2>/dev/null; then
    echo "old distro: the Debian 11 root in $root is there"
else
    # Nothing is mounted in it (unmount_all), so removing it stays within it.
    if awk -v r="$root" '$2 == r || index($2, r "/") == 1 { f = 1 } END { exit !f }' \
        /proc/self/mounts; then
        echo "old distro: something is still mounted under $root; not removing it" >&2
        exit 1
    fi
    rm -rf --one-file-system "$root"
    run_stage "making a Debian 11 root in $root with debootstrap (about a minute)" debootstrap \
        debootstrap --variant=minbase --include=$include bullseye "$root" "$mirror"
    lacking=$(chroot "$root" /bin/sh -c \
        "for c in $needed; do command -v \$c >/dev/null || echo \$c; done" 2>&1) || true
    if [ -n "$lacking" ]; then
        echo "old distro: the new root in $root lacks: $(echo $lacking)" >&2
        exit 1
    fi
    echo "$recipe" >"$stamp"  # last: the root is complete
fi
echo "old distro: $(chroot "$root" /bin/sh -c '. /etc/os-release; echo "$PRETTY_NAME"'), C library $(
    chroot "$root" /usr/bin/getconf GNU_LIBC_VERSION 2>/dev/null || echo "of unknown version")"

# 3. The mounts. A volunteer's system has /proc (the process table, which the
# wrapper reads for CPU times and its tasks' descendants) and a cgroup2 file
# system under /sys (for containing and freezing a job), so the root gets
# both. Devices: only those the tasks and the wrapper open, bound from the
# host onto a tmpfs, and /dev/shm. /tmp (where the tests make their slot
# directories) is a fresh directory beside the root, removed at the end.
# The checkout is bound read-only: nothing in the root writes to it.
bind() {  # bind SOURCE MOUNT_POINT [ro]
    mount --bind "$1" "$2"
    if [ "${3:-}" = ro ]; then mount -o remount,bind,ro "$2"; fi
}
mount -t proc proc "$root/proc"
mount -t tmpfs -o mode=755,nosuid tmpfs "$root/dev"
for d in null zero full random urandom tty; do
    : >"$root/dev/$d"
    bind "/dev/$d" "$root/dev/$d"
done
ln -s /proc/self/fd "$root/dev/fd"
ln -s /proc/self/fd/0 "$root/dev/stdin"
ln -s /proc/self/fd/1 "$root/dev/stdout"
ln -s /proc/self/fd/2 "$root/dev/stderr"
mkdir "$root/dev/shm" "$root/dev/pts"
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$root/dev/shm"
mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$root/sys"
cgroup=none
if grep -q cgroup2 /proc/filesystems &&
    mount -t cgroup2 -o nosuid,nodev,noexec cgroup2 "$root/sys/fs/cgroup" 2>/dev/null; then
    cgroup=cgroup2
fi
mkdir -m 1777 "$scratch"
bind "$scratch" "$root/tmp"
mkdir -p "$root$checkout"
bind "$checkout" "$root$checkout" ro
case $build/ in
"$checkout"/*) ;;
*)
    mkdir -p "$root$build"
    bind "$build" "$root$build" ro
    ;;
esac
echo "old distro: ($(since "$start") s so far) mounted /proc, /dev (6 devices and shm), /sys (cgroup: $cgroup), /tmp, $checkout"

# Runs a command in the root with a clean environment, as a process group of
# its own that the script waits for: a signal to the script ends the wait at
# once, and cleanup stops the group before it unmounts.
in_root() {
    setsid chroot "$root" /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin \
        HOME=/root TMPDIR=/tmp LANG=C.UTF-8 \
        ${ZELTA_TEST_BIG_MEMBER:+ZELTA_TEST_BIG_MEMBER=$ZELTA_TEST_BIG_MEMBER} "$@" 9>&- &
    child=$!
    local status=0
    wait "$child" || status=$?
    child=
    return $status
}

# 4. One job under the simulator, its run log shown: what the wrapper found
# (and what it fell back from) in this system.
mkdir -p "$scratch/first"
cat >"$scratch/first/job.xml" <<'EOF'
<job_desc>
    <task>
        <application>/bin/sh</application>
        <command_line>first.sh</command_line>
        <stdout_filename>out.txt</stdout_filename>
    </task>
</job_desc>
EOF
printf 'sleep 1\necho hello from Debian 11\n' >"$scratch/first/first.sh"
status=0
in_root "$build/zelta_sim" --job /tmp/first --slot /tmp/first-slot >"$scratch/first.log" 2>&1 ||
    status=$?
echo "old distro: a job under zelta_sim ended with status $status, printed \"$(
    cat "$scratch/first-slot/out.txt" 2>/dev/null)\"; its run log:"
sed 's/^/  | /' "$scratch/first-slot/stderr.txt" 2>/dev/null || echo "  (no run log)"
if [ $status -ne 0 ]; then
    tail -n 20 "$scratch/first.log" | sed 's/^/  simulator: /'
    exit 1
fi

# 5. The core suite, or the command given.
status=0
if [ ${#command[@]} -gt 0 ]; then
    in_root "${command[@]}" || status=$?
    echo "old distro: the command ended with status $status"
    exit $status
fi
in_root env ZELTA_CORE_LOGS=/tmp/core-logs bash "$checkout/scripts/core_suite.sh" -j "$jobs" \
    "$build" || status=$?
echo "old distro: $(since "$start") s in all"
exit $status
