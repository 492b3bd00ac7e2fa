#!/usr/bin/env bash
# Installs the Debian packages Quaverly needs, skipping those already present.
# Runs apt-get as root, or through sudo.
#
#   scripts/install-deps.sh           what it takes to build and play: the
#                                     compiler, Qt, FluidSynth, a SoundFont
#   scripts/install-deps.sh --tests   that, and what the tests, the
#                                     benchmarks, the fuzzers, the sanitizer
#                                     runs and the package check use
set -euo pipefail

# To build the player, and to run it on an X11 or Wayland desktop.
player=(
  cmake
  fluid-soundfont-gm
  fonts-dejavu-core
  g++
  libfluidsynth-dev
  libpulse-dev
  libqt6dbus6
  make
  pkg-config
  qt6-base-dev
  qt6-qpa-plugins
  qt6-svg-dev
  qt6-wayland
  xkb-data
)

# The test suite: a private X server and sound servers (PulseAudio, and
# PipeWire with WirePlumber as Debian's desktops run it), the tools that
# drive and record the program, the desktop-file and package checks (cpack's
# shlibdeps needs dpkg-dev and file), a private session bus for the media
# controls and a real notification server (dunst), a second SoundFont, FUSE (a file system of the browser tests'
# own that stalls on demand), Google Benchmark for the benchmarks, clang
# and its runtimes for the fuzzers and sanitizer runs; and the other clients
# a desktop reads the player with: playerctl (media controls), the
# accessibility bus and pyatspi (screen readers), lintian (Debian's package
# checker); GNU time, by which the benchmarks read a program's peak memory.
tests=(
  appstream
  at-spi2-core
  clang
  dbus
  desktop-file-utils
  dpkg-dev
  dunst
  e2fsprogs
  file
  fluidsynth
  fuse3
  imagemagick
  libbenchmark-dev
  libclang-rt-14-dev
  libx11-6
  lintian
  pipewire
  pipewire-pulse
  playerctl
  pulseaudio
  pulseaudio-utils
  python3
  python3-fusepy
  python3-pyatspi
  time
  timgm6mb-soundfont
  weston
  wireplumber
  x11-utils
  x11-xkb-utils
  xauth
  xdotool
  xvfb
)

case "${1:-}" in
"") with_tests=no ;;
--tests) with_tests=yes ;;
*)
  echo "usage: $0 [--tests]" >&2
  exit 2
  ;;
esac

missing_of() {
  local package
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
      echo "$package"
    fi
  done
}
mapfile -t missing_player < <(missing_of "${player[@]}")
missing_tests=()
[ "$with_tests" = no ] || mapfile -t missing_tests < <(missing_of "${tests[@]}")
[ ${#missing_player[@]} -eq 0 ] && [ ${#missing_tests[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  echo "These packages are missing and installing them needs root: ${missing_player[*]} ${missing_tests[*]}" >&2
  exit 1
fi
apt_get() {
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get -o DPkg::Lock::Timeout=600 "$@"
}
apt_get update -qq
if [ ${#missing_player[@]} -gt 0 ]; then
  # What the player needs and no more: a user who only wants to listen
  # waits for as little as possible.
  echo "Installing: ${missing_player[*]}"
  apt_get install -y -qq --no-install-recommends "${missing_player[@]}"
fi
if [ ${#missing_tests[@]} -gt 0 ]; then
  echo "Installing for the tests: ${missing_tests[*]}"
  apt_get install -y -qq "${missing_tests[@]}"
fi
