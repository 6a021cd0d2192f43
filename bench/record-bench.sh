#!/usr/bin/env bash
# Recording benchmark: a 1920×1080 Xvfb screen on which a 640×360 region changes 30 times a
# second, recorded for 10 s at 30 fps with HEVC and with H.264, then a still screen. Everything
# (server, drawer, recorder) is pinned to two cores.
#   bench/record-bench.sh [build-dir] [seconds]
set -euo pipefail
build=${1:-build}
seconds=${2:-10}
bench="$build/velko_record_bench"
[ -x "$bench" ] || bench="$build/bench/velko_record_bench"
cores=${CORES:-0,1}

fd_file=$(mktemp)
exec 3>"$fd_file"
taskset -c "$cores" Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 2>/dev/null &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; wait $xvfb 2>/dev/null; rm -f "$fd_file"' EXIT
for _ in $(seq 50); do [ -s "$fd_file" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$fd_file")"

run() { # rate codec
    local rate=$1 codec=$2 out
    out=$(mktemp)
    taskset -c "$cores" "$bench" draw $((seconds + 2)) "$rate" >"$out" &
    local drawer=$!
    for _ in $(seq 100); do grep -q ready "$out" && break; sleep 0.05; done
    echo "rate=$rate $(taskset -c "$cores" "$bench" record "$seconds" "$codec")"
    wait $drawer
    rm -f "$out"
}

# Peer: FFmpeg's own X11 grabber into libx264 with the same preset, rate and bit rate.
peer() {
    local out
    out=$(mktemp)
    taskset -c "$cores" "$bench" draw $((seconds + 2)) 30 >"$out" &
    local drawer=$!
    for _ in $(seq 100); do grep -q ready "$out" && break; sleep 0.05; done
    local movie
    movie=$(mktemp --suffix .mov)
    TIMEFORMAT="peer=ffmpeg-x11grab-libx264 user=%U sys=%S wall=%R"
    time taskset -c "$cores" ffmpeg -v error -y -f x11grab -framerate 30 -video_size 1920x1080 -i "$DISPLAY" \
        -t "$seconds" -c:v libx264 -preset ultrafast -tune zerolatency -b:v 24883200 -pix_fmt yuv420p "$movie"
    echo "peer frames=$(ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$movie")"
    wait $drawer
    rm -f "$out" "$movie"
}

run 30 hevc
run 30 h264
run 30 auto
run 0 hevc
run 0 auto
peer
