#!/usr/bin/env bash
# Installs the Debian packages the project needs, only those missing. Idempotent and
# non-interactive; runs as root or through sudo.
set -euo pipefail

packages=(
    cmake g++ make pkg-config
    libgtest-dev libgmock-dev libbenchmark-dev
    nlohmann-json3-dev libglib2.0-dev libicu-dev
    libavformat-dev libavcodec-dev libavutil-dev libswscale-dev ffmpeg
    libcairo2-dev libpango1.0-dev fonts-dejavu-core fonts-wqy-microhei
    libpng-dev zlib1g-dev libgif-dev liblz4-dev
    # animated WebP output, and webpmux/dwebp that the tests decode it with
    libwebp-dev webp
    libxcb1-dev libxcb-shm0-dev libxcb-randr0-dev libxcb-composite0-dev libxcb-xfixes0-dev
    libxcb-xinput-dev libxcb-xkb-dev libxcb-damage0-dev libxkbcommon-dev libxkbcommon-x11-dev
    libx11-dev xvfb xdotool x11-utils openbox xcompmgr
    xterm imagemagick
    libpipewire-0.3-dev libwayland-dev wayland-protocols libwayland-bin
    mutter pipewire wireplumber xdg-desktop-portal xdg-desktop-portal-gnome dbus libglib2.0-bin gnome-shell
    xwayland
    # the man page, and the install, completion and package tests (CI gets them from here)
    scdoc man-db bash-completion zsh fish dpkg-dev file
    # the sanitizer and fuzz builds, the layout check and clang-tidy of make check
    clang libclang-rt-dev clang-format clang-tidy
)

missing=()
for p in "${packages[@]}"; do
    if [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" != "install ok installed" ]; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
fi
echo "安装缺少的软件包：${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
