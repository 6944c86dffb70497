#!/usr/bin/env bash
# Makes sure the packages the build and the tests need are present. As root it
# installs what is missing with apt-get, keeping apt's output in a log file
# (named on the terminal); otherwise it names the packages and fails.
#
#   scripts/install_deps.sh           what the native build and its tests need
#   scripts/install_deps.sh --cross   that, and the cross compilers, the other
#                                     processors' libraries, qemu-user-static and
#                                     debootstrap (for the release builds and the
#                                     tests of the foreign and old-system builds)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cross=no
case ${1:-} in
--cross) cross=yes ;;
"") ;;
*) echo "usage: $0 [--cross]" >&2; exit 2 ;;
esac
# p7zip-full and python3: other writers and readers of the archive tests;
# strace, python3, parallel, openmpi-bin and python3-mpi4py: programs that the
# sandbox's tests run as tasks (and the checker's tracer of a refused job).
packages=(cmake g++ make pkg-config libminizip-dev zlib1g-dev libdeflate-dev libgtest-dev libbenchmark-dev
          zip unzip p7zip-full procps binutils util-linux clang-format
          strace python3 parallel openmpi-bin python3-mpi4py)
# The foreign architectures (Debian's names) and what the cross mode adds:
# each one's cross compilers, and the libraries the build links (static) and
# the unit tests use, in that architecture's multiarch -dev packages.
foreign=(arm64 armhf i386)
if [ $cross = yes ]; then
    packages+=(qemu-user-static debootstrap)
    for a in "${foreign[@]}"; do
        packages+=("crossbuild-essential-$a" "libdeflate-dev:$a" "libminizip-dev:$a"
                   "zlib1g-dev:$a" "libgtest-dev:$a")
    done
fi
if ! command -v dpkg-query >/dev/null 2>&1; then
    # Not a Debian system: nothing here can check or install the packages, so
    # name what the build and the tests need and leave the rest to the build.
    echo "no dpkg-query here: not checking packages. The build and the tests need" \
         "(Debian names): ${packages[*]}" >&2
    exit 0
fi
missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0
# dpkg knows another architecture's packages only once it is added.
add_arch=()
if [ $cross = yes ]; then
    known=" $(dpkg --print-foreign-architectures | tr '\n' ' ') "
    for a in "${foreign[@]}"; do
        case $known in *" $a "*) ;; *) add_arch+=("$a") ;; esac
    done
fi
if [ "$(id -u)" -eq 0 ]; then
    build=${ZELTA_BUILD_DIR:-build}
    case $build in /*) ;; *) build=$root/$build ;; esac
    mkdir -p "$build/logs"
    log=$build/logs/install.log
    echo "installing packages: ${missing[*]} (apt-get output in $log)"
    export DEBIAN_FRONTEND=noninteractive
    for a in ${add_arch[@]+"${add_arch[@]}"}; do
        dpkg --add-architecture "$a"
    done
    # apt's own lines (and debconf's notes) go to the log, not the terminal.
    if ! { apt-get update && apt-get install -y "${missing[@]}"; } >"$log" 2>&1; then
        echo "installing failed; the end of $log:" >&2
        tail -n 20 "$log" >&2
        exit 1
    fi
else
    # A fresh Debian system often has no sudo: name the plain root command then.
    echo "missing packages: ${missing[*]}" >&2
    sudo=
    command -v sudo >/dev/null 2>&1 && sudo="sudo "
    line="${sudo}apt-get install ${missing[*]}"
    if [ ${#add_arch[@]} -gt 0 ]; then
        line=""
        for a in "${add_arch[@]}"; do line+="${sudo}dpkg --add-architecture $a && "; done
        line+="${sudo}apt-get update && ${sudo}apt-get install ${missing[*]}"
    fi
    if [ -n "$sudo" ]; then
        echo "install them with:  $line" >&2
    else
        echo "install them as root with:  $line" >&2
    fi
    echo "(or run this command as root: it installs them itself)" >&2
    exit 1
fi
