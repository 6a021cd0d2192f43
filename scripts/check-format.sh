#!/usr/bin/env bash
# Fails when a C++ source or header that git tracks is not laid out as .clang-format says.
#   scripts/check-format.sh         check (what CI runs)
#   scripts/check-format.sh --fix   reformat in place
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.c')
if [ "${1:-}" = "--fix" ]; then
    clang-format -i "${files[@]}"
else
    clang-format --dry-run --Werror "${files[@]}"
fi
