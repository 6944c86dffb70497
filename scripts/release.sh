#!/usr/bin/env bash
# Builds the release: wrapper and zelta_sim linked fully static for each
# platform, stripped, with the README, the note for volunteers' hosts and the
# SHA-256 of each file, in one directory per platform:
#
#   dist/zelta-wrapper-VERSION-PLATFORM/
#       wrapper  zelta_sim  README.md  HOST-NOTES.md  SHA256SUMS
#
# SHA256SUMS sits in each platform's directory and names the files by their
# bare names, so a directory shipped alone checks itself (sha256sum -c
# SHA256SUMS inside it).
#
#   scripts/release.sh [-o DIR] [-j N] [PLATFORM...]
#
#   PLATFORM  x86_64-pc-linux-gnu, aarch64-unknown-linux-gnu,
#             arm-unknown-linux-gnueabihf, i686-pc-linux-gnu (default: all four)
#   -o DIR    put the platform directories in DIR instead of dist/
#   -j N      build with N jobs (default: the processors this may use)
#
# The version is the VERSION file's; the commit is the checkout's, "-dirty"
# when tracked files differ from it. Build trees: build-release/PLATFORM
# (Release, tests and benchmarks off), their logs in build-release/PLATFORM/logs.
# Two builds of one commit give the same bytes wherever the checkout is
# (ZELTA_REPRODUCIBLE, cmake/reproducible.cmake; the time stamp that tools may
# use, SOURCE_DATE_EPOCH, is the commit's).
#
# The cross compilers and the other processors' libraries come from
# scripts/install_deps.sh --cross: run as root this installs them, otherwise it
# names the apt-get line and stops.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/platforms.sh"
all_platforms=("${release_platforms[@]}")

usage() {
    echo "usage: $0 [-o DIR] [-j N] [PLATFORM...]" >&2
    echo "platforms: ${all_platforms[*]}" >&2
    exit 2
}

out=$root/dist
jobs=$(nproc)
platforms=()
while [ $# -gt 0 ]; do
    case $1 in
    -o) [ $# -ge 2 ] || usage; out=$2; shift 2 ;;
    -j) [ $# -ge 2 ] || usage; jobs=$2; shift 2 ;;
    -h|--help) usage ;;
    -*) usage ;;
    *)
        take_platform "$1" "${all_platforms[@]}" || usage
        shift ;;
    esac
done
[ ${#platforms[@]} -gt 0 ] || platforms=("${all_platforms[@]}")
case $jobs in ''|*[!0-9]*|0) echo "-j wants a positive number, not '$jobs'" >&2; exit 2 ;; esac
case $out in /*) ;; *) out=$PWD/$out ;; esac

cd "$root"
. scripts/stages.sh
export LC_ALL=C
umask 022

version=$(head -n 1 VERSION)
if ! [[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
    echo "VERSION holds '$version', not a version like 1.4.0" >&2
    exit 1
fi
commit=
if [ -e .git ] && command -v git >/dev/null 2>&1; then
    commit=$(git rev-parse --short=7 HEAD)
    [ -z "$(git status --porcelain --untracked-files=no)" ] || commit+=-dirty
    SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
    export SOURCE_DATE_EPOCH
fi

# What the builds need: only the native compilers for x86_64 alone.
cross=--cross
[ "${platforms[*]}" = x86_64-pc-linux-gnu ] && cross=
ZELTA_BUILD_DIR=build-release scripts/install_deps.sh $cross
gnu_type() {
    case $1 in
    x86_64-pc-linux-gnu) echo x86_64-linux-gnu ;;
    aarch64-unknown-linux-gnu) echo aarch64-linux-gnu ;;
    arm-unknown-linux-gnueabihf) echo arm-linux-gnueabihf ;;
    i686-pc-linux-gnu) echo i686-linux-gnu ;;
    esac
}
for p in "${platforms[@]}"; do
    # Not a Debian system: install_deps.sh could not check the packages.
    if ! command -v "$(gnu_type "$p")-g++" >/dev/null 2>&1; then
        echo "no $(gnu_type "$p")-g++ for $p: on Debian, scripts/install_deps.sh --cross" \
             "installs the cross compilers" >&2
        exit 1
    fi
done

# CI treats the cross compilers' warnings as errors too (the code is the same).
werror=OFF
[ -n "${CI:-}" ] && werror=ON
mkdir -p "$out"
out=$(cd "$out" && pwd)
echo "release $version${commit:+ (commit $commit)} for ${platforms[*]} into $out/"
for p in "${platforms[@]}"; do
    build=build-release/$p
    run_stage "$p: configuring $build/" configure \
        cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/$p.cmake" \
            -DCMAKE_BUILD_TYPE=Release -DZELTA_STATIC=ON -DZELTA_REPRODUCIBLE=ON \
            -DZELTA_TESTS=OFF -DZELTA_BENCH=OFF -DZELTA_COMMIT="$commit" -DZELTA_WERROR=$werror
    run_stage "$p: building wrapper and zelta_sim" build \
        cmake --build "$build" -j "$jobs" --target wrapper zelta_sim
    strip=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "$build/CMakeCache.txt")
    dir=$out/zelta-wrapper-$version-$p
    rm -rf "$dir"
    mkdir -p "$dir"
    for prog in wrapper zelta_sim; do
        "$strip" --strip-all -o "$dir/$prog" "$build/$prog"
        chmod 755 "$dir/$prog"
    done
    cp README.md HOST-NOTES.md "$dir/"
    chmod 644 "$dir/README.md" "$dir/HOST-NOTES.md"
    (cd "$dir" && sha256sum wrapper zelta_sim README.md HOST-NOTES.md >SHA256SUMS)
done

echo "built:"
for p in "${platforms[@]}"; do
    dir=$out/zelta-wrapper-$version-$p
    printf '  %s/  wrapper %s bytes, zelta_sim %s bytes\n' "$dir" \
        "$(stat -c %s "$dir/wrapper")" "$(stat -c %s "$dir/zelta_sim")"
done
