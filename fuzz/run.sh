#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs them all in parallel.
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
       -Icore -Icli -Wall -Wextra -Werror)
# The whole model, so that a file added to or removed from it cannot break this build unseen.
model=(core/Model/*.cpp)

clang++ "${flags[@]}" fuzz/ProjectReaderFuzzer.cpp "${model[@]}" -o "$out/project_reader" & a=$!
clang++ "${flags[@]}" fuzz/PatchDecoderFuzzer.cpp "${model[@]}" -o "$out/patch_decoder" & b=$!
clang++ "${flags[@]}" fuzz/ArgsFuzzer.cpp cli/Args.cpp cli/Options.cpp "${model[@]}" -o "$out/args" & c=$!
clang++ "${flags[@]}" fuzz/InputTracksFuzzer.cpp core/Timeline/*.cpp "${model[@]}" -o "$out/input_tracks" & d=$!
clang++ "${flags[@]}" fuzz/CursorPNGFuzzer.cpp core/Storage/PNG.cpp "${model[@]}" -lpng -lz -o "$out/cursor_png" & e=$!
# Each wait on its own line: inside an && list a failed build would not stop the script.
wait $a
wait $b
wait $c
wait $d
wait $e

run() {
    local target=$1 seeds=$2 dict=${3:-fuzz/json.dict}
    local work=fuzz/corpus-run-$target
    mkdir -p "$work"
    cp -n "fuzz/corpus/$seeds"/* "$work"/ 2>/dev/null || true
    local status=0
    "$out/$target" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$work/" ${dict:+-dict="$dict"} "$work" >"$out/$target.log" 2>&1 || status=$?
    tail -n 3 "$out/$target.log" | sed "s/^/$target: /"
    if [ $status -ne 0 ]; then
        echo "$target: finding, see $out/$target.log"
        return 1
    fi
}
run project_reader project & a=$!
run patch_decoder patch & b=$!
run args args & c=$!
run input_tracks input & d=$!
run cursor_png cursor fuzz/png.dict & e=$!
failed=0
wait $a || failed=1
wait $b || failed=1
wait $c || failed=1
wait $d || failed=1
wait $e || failed=1
exit $failed
