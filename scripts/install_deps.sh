#!/usr/bin/env bash
# Makes sure the packages the build and the tests need are present. As root it
# installs what is missing with apt-get; otherwise it names the packages and fails.
set -euo pipefail
packages=(cmake g++ make pkg-config libminizip-dev zlib1g-dev libdeflate-dev libgtest-dev libbenchmark-dev
          zip unzip procps binutils util-linux)
missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq "${missing[@]}" >/dev/null
else
    # A fresh Debian system often has no sudo: name the plain root command then.
    echo "missing packages: ${missing[*]}" >&2
    if command -v sudo >/dev/null 2>&1; then
        echo "install them with:  sudo apt-get install ${missing[*]}" >&2
    else
        echo "install them as root with:  apt-get install ${missing[*]}" >&2
    fi
    echo "(or run this command as root: it installs them itself)" >&2
    exit 1
fi
