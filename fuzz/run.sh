#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs all three in parallel.
#   fuzz/run.sh [seconds]        (default 600 per target; CI runs 60 through `make check`)
# Not part of `make test`. Findings land in fuzz/corpus-run-<target>/ as crash-* files, and any
# finding makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}

bash scripts/setup.sh # clang and its libFuzzer runtime among the rest

out=fuzz/build
mkdir -p "$out"
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
       -Icore -Icli -Wall -Wextra)
# The whole model, so that a file added to or removed from it cannot break this build unseen.
model=(core/Model/*.cpp)

clang++ "${flags[@]}" fuzz/ProjectReaderFuzzer.cpp "${model[@]}" -o "$out/project_reader" & a=$!
clang++ "${flags[@]}" fuzz/PatchDecoderFuzzer.cpp "${model[@]}" -o "$out/patch_decoder" & b=$!
clang++ "${flags[@]}" fuzz/ArgsFuzzer.cpp cli/Args.cpp cli/Options.cpp "${model[@]}" -o "$out/args" & c=$!
# Each wait on its own line: inside an && list a failed build would not stop the script.
wait $a
wait $b
wait $c

run() {
    local target=$1 seeds=$2
    local work=fuzz/corpus-run-$target
    mkdir -p "$work"
    cp -n "fuzz/corpus/$seeds"/* "$work"/ 2>/dev/null || true
    local status=0
    "$out/$target" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$work/" -dict=fuzz/json.dict "$work" >"$out/$target.log" 2>&1 || status=$?
    tail -n 3 "$out/$target.log" | sed "s/^/$target: /"
    if [ $status -ne 0 ]; then
        echo "$target: finding, see $out/$target.log"
        return 1
    fi
}
run project_reader project & a=$!
run patch_decoder patch & b=$!
run args args & c=$!
failed=0
wait $a || failed=1
wait $b || failed=1
wait $c || failed=1
exit $failed
