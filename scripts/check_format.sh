#!/usr/bin/env bash
# Checks that every C++ source the repository tracks is formatted as
# .clang-format says; with --fix it formats them instead. Formatting differs
# between clang-format versions, so the check runs only with version 14, the
# one scripts/install_deps.sh installs (Debian's clang-format package).
set -euo pipefail
cd "$(dirname "$0")/.."
clang_format=${CLANG_FORMAT:-clang-format}
if ! command -v "$clang_format" >/dev/null 2>&1; then
    echo "format check: $clang_format not found (scripts/install_deps.sh installs it)" >&2
    exit 1
fi
version=$("$clang_format" --version | sed -n 's/.*version \([0-9]*\)\..*/\1/p')
if [ "$version" != 14 ]; then
    echo "format check: $clang_format is version ${version:-unknown}; the check needs 14" >&2
    exit 1
fi
mapfile -t sources < <(git ls-files '*.cpp' '*.h' '*.c')
if [ "${1:-}" = "--fix" ]; then
    "$clang_format" -i "${sources[@]}"
    exit 0
fi
report=$(mktemp)
trap 'rm -f "$report"' EXIT
if ! "$clang_format" --dry-run -Werror "${sources[@]}" 2>"$report"; then
    echo "format check: these sources differ from .clang-format" \
         "(scripts/check_format.sh --fix formats them):" >&2
    sed -n 's/^\([^ :][^:]*\):[0-9]*:[0-9]*: error:.*/  \1/p' "$report" | sort -u >&2
    exit 1
fi
echo "format check: ${#sources[@]} sources as .clang-format says"
