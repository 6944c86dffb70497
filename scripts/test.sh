#!/usr/bin/env bash
# Builds everything and runs all tests. Extra arguments go to ctest,
# e.g. "scripts/test.sh -LE slow" leaves the slow end-to-end cases out.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh
build=${ZELTA_BUILD_DIR:-build}
werror=OFF
[ -n "${CI:-}" ] && werror=ON
cmake -S . -B "$build" -DZELTA_TESTS=ON -DZELTA_WERROR=$werror ${ZELTA_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" -j "$(( $(nproc) > 4 ? $(nproc) : 4 ))" --output-on-failure "$@"
