#!/usr/bin/env bash
# Recording benchmark: a 1920×1080 Xvfb screen on which a 640×360 region changes 30 times a
# second, recorded for 10 s at 30 fps with HEVC and with H.264, then a still screen. Everything
# (server, drawer, recorder) is pinned to two cores.
# With "wayland", the portal path instead: a headless GNOME session (mutter, PipeWire, portals)
# with a 1280×720 monitor on which a 640×360 region changes 30 times a second, recorded for the
# same time with H.264; the compositor's own rate and CPU use are printed beside ours.
#   bench/record-bench.sh [build-dir] [seconds] [wayland]
set -euo pipefail
build=${1:-build}
seconds=${2:-10}
bench="$build/velko_record_bench"
[ -x "$bench" ] || bench="$build/bench/velko_record_bench"
cores=${CORES:-0,1}

if [ "${3:-}" = wayland ]; then
    session="$build/bench/velko_wayland_bench_session"
    envfile=$(mktemp)
    out=$(mktemp)
    taskset -c "$cores" "$session" "$seconds" 30 "$envfile" >"$out" &
    helper=$!
    trap 'kill $helper 2>/dev/null; wait $helper 2>/dev/null; rm -f "$envfile" "$out"' EXIT
    for _ in $(seq 200); do grep -q 'ready\|unavailable' "$out" && break; sleep 0.05; done
    if ! grep -q ready "$out"; then
        echo "skipped: $(cat "$out")"
        exit 0
    fi
    echo "portal $( (. "$envfile"; taskset -c "$cores" "$bench" record "$seconds" h264) )"
    wait $helper
    echo "compositor $(tail -n1 "$out")"
    exit 0
fi

fd_file=$(mktemp)
exec 3>"$fd_file"
taskset -c "$cores" Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 2>/dev/null &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; wait $xvfb 2>/dev/null; rm -f "$fd_file"' EXIT
for _ in $(seq 50); do [ -s "$fd_file" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$fd_file")"
unset WAYLAND_DISPLAY # the X11 path, even when run from a Wayland desktop
export XDG_SESSION_TYPE=x11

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
