#!/usr/bin/env bash
# Records a short real screen session under Xvfb with FFmpeg's x11grab.
#
#   make-sample.sh [--scene terminal|shell|page|motion|photos|gradient] [--size WxH] [--seconds N] OUTPUT.mp4
#
# terminal (the bundled sample): an xterm in which commands are typed and their output scrolls,
#          while the pointer wanders over the window.
# shell:   a longer, busier terminal session at full HD (for the comparison benchmark).
# page:    a tall page with text, colour gradients and a photo-like picture, scrolled in
#          ImageMagick's viewer (for the comparison benchmark).
# motion:  a film playing full screen in ffplay: a slow pan and zoom over a photo-like picture
#          with a moving colour wash (for the comparison benchmark).
# photos:  a web page of photographs (grainy, photo-like pictures) on soft background gradients,
#          with captions and a menu bar, scrolled in ImageMagick's viewer (for the benchmark).
# gradient: no screen: a film made directly, a slowly turning colour gradient beside a zooming
#          Mandelbrot and a panning plasma, x264 at crf 12, where banding shows plainly.
# Needs Xvfb, xdotool, xterm, ImageMagick and ffmpeg (scripts/setup.sh installs them).
set -euo pipefail

scene=terminal
size=1280x720
seconds=9
while [ $# -gt 1 ]; do
    case "$1" in
        --scene) scene=$2; shift 2 ;;
        --size) size=$2; shift 2 ;;
        --seconds) seconds=$2; shift 2 ;;
        *) echo "unknown option $1" >&2; exit 2 ;;
    esac
done
out=${1:?output file}
width=${size%x*}
height=${size#*x}

if [ "$scene" = gradient ]; then
    # Left half: two colour stops drifting slowly; right: the fractal above the plasma.
    half=$((width / 2)); qh=$((height / 2))
    im=/usr/bin/convert
    [ -x "$im" ] || im=convert-im6.q16
    tmp=$(mktemp -d)
    trap 'rm -rf "$tmp"' EXIT
    "$im" -seed 5 -size $((half * 5 / 4))x$((qh * 5 / 4)) plasma:red-cyan -blur 0x4 -modulate 100,120 "$tmp/plasma.png"
    ffmpeg -loglevel error -y \
        -f lavfi -i "gradients=s=${half}x${height}:r=30:c0=0x1b2a6b:c1=0xf2a65a:nb_colors=2:x0=0:y0=0:x1=$((half - 1)):y1=$((height - 1)):speed=0.004:seed=3" \
        -f lavfi -i "mandelbrot=s=${half}x${qh}:r=30:maxiter=256:start_scale=2.5:end_scale=0.4:end_pts=60:outer=normalized_iteration_count" \
        -loop 1 -framerate 30 -i "$tmp/plasma.png" \
        -filter_complex "[2:v]crop=${half}:${qh}:x='(iw-ow)*(0.5+0.5*sin(t/3))':y='(ih-oh)*(0.5+0.5*cos(t/4))'[p];[1:v][p]vstack[r];[0:v][r]hstack,format=yuv420p" \
        -t "$seconds" -c:v libx264 -preset medium -crf 12 -movflags +faststart "$out"
    ls -l "$out" >&2
    exit 0
fi

work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# A free display number: the first without a lock file.
disp=90
while [ -e /tmp/.X$disp-lock ] || [ -e /tmp/.X11-unix/X$disp ]; do disp=$((disp + 1)); done
Xvfb :$disp -screen 0 "${width}x${height}x24" -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
export DISPLAY=:$disp
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

# A plain grey desktop so the area outside the window is not black.
xsetroot -solid '#3b4252' 2>/dev/null || true

case "$scene" in
terminal|shell)
    cols=$((width / 9)); rows=$((height / 19))
    xterm -geometry ${cols}x${rows}+0+0 -fa 'DejaVu Sans Mono' -fs 11 \
        -bg '#1e1e2e' -fg '#d8dee9' -T demo -e env PS1='demo$ ' bash --norc --noprofile &
    pids+=($!)
    ;;
page)
    # The page: a heading, paragraphs of text, colour gradients and a procedural "photo"
    # (a plasma fractal, blurred so it has the smooth tones of a photograph).
    im=/usr/bin/convert
    [ -x "$im" ] || im=convert-im6.q16
    pw=$((width - 40))
    "$im" -size ${pw}x260 gradient:'#ff6a00-#ee0979' "$work/g1.png"
    "$im" -size ${pw}x200 -define gradient:angle=90 gradient:'#00c6ff-#0072ff' "$work/g2.png"
    "$im" -seed 7 -size ${pw}x520 plasma:green-blue -blur 0x3 -modulate 110,140 "$work/photo.png"
    "$im" -size ${pw}x420 xc:white -font DejaVu-Sans -pointsize 18 -fill '#222' \
        -annotate +20+40 "Release notes — build 4.2" \
        -pointsize 14 -annotate +20+80 "$(printf 'Line %02d: the quick brown fox jumps over the lazy dog, 0123456789.\n' $(seq 1 16))" \
        "$work/text.png"
    "$im" -size ${pw}x360 xc:'#f4f4f4' -font DejaVu-Serif -pointsize 16 -fill '#333' \
        -annotate +20+30 "$(printf 'Paragraph %d. Screen recordings mix flat colour with fine text.\n' $(seq 1 12))" \
        "$work/text2.png"
    "$im" "$work/text.png" "$work/g1.png" "$work/photo.png" "$work/text2.png" "$work/g2.png" \
        -append "$work/page.png"
    display -geometry ${pw}x$((height - 40))+20+20 -title page "$work/page.png" &
    pids+=($!)
    ;;
photos)
    # Photographs: plasma fractals blurred to smooth tones, with a faint grain and a vignette
    # as a camera leaves them; backgrounds in soft gradients that differ by a few levels.
    im=/usr/bin/convert
    [ -x "$im" ] || im=convert-im6.q16
    pw=$((width - 40)); cw=$(((pw - 60) / 2))
    photo() { # seed colours output
        "$im" -seed "$1" -size $((cw / 2))x$((cw * 3 / 8)) plasma:"$2" -blur 0x2 -resize ${cw}x$((cw * 3 / 4))! \
            -modulate 100,130 -attenuate 0.35 +noise Gaussian \
            \( -size ${cw}x$((cw * 3 / 4)) radial-gradient:white-'#606060' \) -compose multiply -composite "$3"
    }
    photo 21 'sienna-skyblue' "$work/p1.png"
    photo 22 'darkgreen-khaki' "$work/p2.png"
    photo 23 'navy-orange' "$work/p3.png"
    photo 24 'firebrick-wheat' "$work/p4.png"
    "$im" -size ${pw}x56 gradient:'#2b3a55-#3d5a80' -font DejaVu-Sans -pointsize 20 -fill white \
        -annotate +24+36 "Gallery    Travel    Food    About" "$work/bar.png"
    "$im" -size ${pw}x340 -define gradient:angle=135 gradient:'#fdfbfb-#e2e8f0' -font DejaVu-Serif \
        -pointsize 30 -fill '#1f2937' -annotate +30+80 "Autumn in the hills" -pointsize 16 -fill '#4b5563' \
        -annotate +30+130 "$(printf 'A walk through soft light, long shadows and warm colour, day %d.\n' $(seq 1 8))" \
        "$work/hero.png"
    row() { # left right caption-background output
        "$im" -size ${pw}x$((cw * 3 / 4 + 80)) gradient:"$3" "$1" -geometry +20+20 -composite "$2" \
            -geometry +$((cw + 40))+20 -composite -font DejaVu-Sans -pointsize 15 -fill '#374151' \
            -annotate +20+$((cw * 3 / 4 + 50)) "Photo by the author — evening light" "$4"
    }
    row "$work/p1.png" "$work/p2.png" '#f8fafc-#eef2f7' "$work/r1.png"
    row "$work/p3.png" "$work/p4.png" '#eef2f7-#f8fafc' "$work/r2.png"
    "$im" -size ${pw}x240 radial-gradient:'#ffe8d6-#cb997e' "$work/foot.png"
    "$im" "$work/bar.png" "$work/hero.png" "$work/r1.png" "$work/r2.png" "$work/foot.png" -append "$work/page.png"
    display -geometry ${pw}x$((height - 40))+20+20 -title photos "$work/page.png" &
    pids+=($!)
    ;;
motion)
    # The film itself is made here: photo-like tones that move everywhere at once, the hard
    # case for a GIF encoder (every pixel changes, every frame wants its own palette).
    im=/usr/bin/convert
    [ -x "$im" ] || im=convert-im6.q16
    "$im" -seed 11 -size 960x540 plasma:orange-navy -blur 0x2 -modulate 105,150 -resize 2400x1350 "$work/still.png"
    ffmpeg -loglevel error -y -loop 1 -framerate 30 -i "$work/still.png" -t $((seconds + 3)) \
        -vf "zoompan=z='1.05+0.0015*on':x='(iw-iw/zoom)*(0.5+0.4*sin(on/40))':y='(ih-ih/zoom)*(0.5+0.3*cos(on/55))':d=1:s=${width}x${height}:fps=30,hue=h='20*sin(2*PI*t/4)'" \
        -c:v libx264 -preset veryfast -crf 18 -pix_fmt yuv420p "$work/film.mp4"
    ffplay -loglevel error -fs -noborder -an -x "$width" -y "$height" -left 0 -top 0 "$work/film.mp4" &
    pids+=($!)
    ;;
*) echo "unknown scene $scene" >&2; exit 2 ;;
esac
sleep 1.5

ffmpeg -loglevel error -y -f x11grab -framerate 30 -video_size "${width}x${height}" -draw_mouse 1 \
    -i ":$disp" -t "$seconds" -c:v libx264 -preset medium -crf 26 -pix_fmt yuv420p \
    -movflags +faststart "$work/out.mp4" &
rec=$!
pids+=($rec)
sleep 0.3

# The session itself: pointer movements between bursts of typing and scrolling.
move() { xdotool mousemove "$1" "$2" 2>/dev/null || true; }
glide() { # x0 y0 x1 y1 steps
    local i
    for i in $(seq 0 "$5"); do
        move $(( $1 + ($3 - $1) * i / $5 )) $(( $2 + ($4 - $2) * i / $5 ))
        sleep 0.015
    done
}
case "$scene" in
terminal)
    glide 100 100 $((width / 2)) $((height / 2)) 25
    xdotool type --delay 40 'ls -l /usr/share/doc | head -30'
    xdotool key Return
    sleep 0.8
    glide $((width / 2)) $((height / 2)) $((width - 200)) 120 20
    xdotool type --delay 40 'seq 1 60 | sed "s/^/line /"'
    xdotool key Return
    sleep 0.8
    glide $((width - 200)) 120 300 $((height - 100)) 30
    xdotool type --delay 40 'echo done'
    xdotool key Return
    ;;
shell)
    glide 50 50 $((width / 3)) $((height / 3)) 20
    xdotool type --delay 45 'for i in $(seq 1 120); do echo "step $i: $(date +%N | md5sum)"; sleep 0.01; done'
    xdotool key Return
    sleep 1.5
    glide $((width / 3)) $((height / 3)) $((width - 100)) $((height - 100)) 30
    xdotool type --delay 45 'ls -la /usr/lib/x86_64-linux-gnu | head -80'
    xdotool key Return
    sleep 0.5
    xdotool type --delay 45 'cat /etc/services | head -120'
    xdotool key Return
    glide $((width - 100)) $((height - 100)) 200 200 30
    ;;
page)
    glide 60 60 $((width / 2)) $((height / 2)) 20
    for _ in $(seq 1 14); do xdotool key Down Down Down 2>/dev/null || true; sleep 0.25; done
    glide $((width / 2)) $((height / 2)) $((width - 80)) 100 25
    for _ in $(seq 1 6); do xdotool key Up Up 2>/dev/null || true; sleep 0.25; done
    ;;
photos)
    glide 60 60 $((width / 2)) $((height / 2)) 20
    for _ in $(seq 1 12); do xdotool key Down Down Down 2>/dev/null || true; sleep 0.3; done
    glide $((width / 2)) $((height / 2)) $((width - 80)) 100 25
    sleep 0.8
    for _ in $(seq 1 5); do xdotool key Up Up 2>/dev/null || true; sleep 0.3; done
    ;;
motion)
    glide 100 100 $((width / 2)) $((height / 2)) 20
    ;;
esac
wait $rec
mv "$work/out.mp4" "$out"
ls -l "$out" >&2
