#!/usr/bin/env bash
# Installs the Debian packages that Quaverly needs to build, run and test,
# skipping those already present. Runs apt-get as root, or through sudo.
set -euo pipefail

packages=(
  appstream
  clang
  cmake
  desktop-file-utils
  dpkg-dev
  e2fsprogs
  fluid-soundfont-gm
  fluidsynth
  fonts-dejavu-core
  g++
  imagemagick
  libbenchmark-dev
  libclang-rt-14-dev
  libfluidsynth-dev
  libx11-6
  make
  pkg-config
  pulseaudio
  pulseaudio-utils
  python3
  qt6-base-dev
  qt6-qpa-plugins
  qt6-wayland
  timgm6mb-soundfont
  weston
  x11-utils
  x11-xkb-utils
  xauth
  xdotool
  xkb-data
  xvfb
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  echo "These packages are missing and installing them needs root: ${missing[*]}" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
"${as_root[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq "${missing[@]}"
