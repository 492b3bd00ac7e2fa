#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds Quaverly in Release mode in its own folder, installs the tools the
# benchmarks compare against, runs every benchmark and writes
# bench/RESULTS.md. Arguments go to bench/run.py (e.g. --smoke, --note TEXT).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QUAVERLY_BENCH_BUILD:-$repo/build-bench}

# What the suite runs besides the program: the players it is measured
# against (fluidsynth, GStreamer's MIDI decoder, VLC's FluidSynth plugin),
# the servers it plays and shows through, and the measuring tools.
packages=(
  fluid-soundfont-gm
  fluidsynth
  gstreamer1.0-plugins-bad
  gstreamer1.0-pulseaudio
  gstreamer1.0-tools
  libbenchmark-dev
  libx11-6
  linux-perf
  pulseaudio
  pulseaudio-utils
  python3
  time
  vlc-bin
  vlc-plugin-base
  vlc-plugin-fluidsynth
  xvfb
)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  echo "Installing: ${missing[*]}"
  "${as_root[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
bash "$repo/scripts/install-deps.sh"

cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUAVERLY_BENCHMARKS=ON >/dev/null
cmake --build "$build" -j2 --target quaverly window_bench minimal_window control_window inproc_bench render_bench

results=()
for arg in "$@"; do [ "$arg" = "--smoke" ] && results=(--results /dev/null); done
[ ${#results[@]} -gt 0 ] || results=(--results "$repo/bench/RESULTS.md")
exec python3 "$repo/bench/run.py" --build-dir "$build" "${results[@]}" "$@"
