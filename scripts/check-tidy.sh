#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy (tests/.clang-tidy for the tests) over every C++
# file of ours in the build's compile_commands.json, in parallel; any finding fails.
#   scripts/check-tidy.sh [build-dir]    (default build/, which make builds first: the tests
#                                         include headers generated during the build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
jobs=${JOBS:-$(nproc)}
if [ ! -f "$build/compile_commands.json" ]; then
    echo "$build/compile_commands.json is missing: configure and build first (make build)" >&2
    exit 2
fi
tidy=$(command -v run-clang-tidy-14 || command -v run-clang-tidy)
# Our sources only: not the files generated into the build folder.
"$tidy" -p "$build" -j "$jobs" -quiet "^$PWD/(bench|capture|cli|core|doc|tests)/" >"$build/clang-tidy.log" 2>&1 ||
    status=$?
if [ "${status:-0}" -ne 0 ]; then
    grep -E '(warning|error): ' "$build/clang-tidy.log" | sed 's/\x1b\[[0-9;]*m//g' | sort -u >&2 || true
    echo "clang-tidy: findings above (the whole output is in $build/clang-tidy.log)" >&2
    exit 1
fi
echo "clang-tidy: no findings"
