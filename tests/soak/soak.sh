#!/usr/bin/env bash
# Soak runs of the real window and FluidSynth device (in-process, offscreen),
# by hand, not in CI:
#   1,000 Play/Stop cycles as fast as the window takes clicks;
#   Repeat on with a 50 ms piece for REPEAT_SECONDS (default 600);
#   50 runs of Quit while playing, through a private PulseAudio server with a
#   null sink when pulseaudio is installed (else without an audio output).
# Each run checks memory growth after its first cycle (under 1 MiB), that no
# note hangs at the end, and its exit status.
#
#   tests/soak/soak.sh [REPEAT_SECONDS]    (QUAVERLY_BUILD_DIR, default build-rel)
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${QUAVERLY_BUILD_DIR:-$root/build-rel}"
repeat_seconds="${1:-600}"
cmake -S "$root" -B "$build" -DBUILD_TESTING=ON >/dev/null && cmake --build "$build" -j2 --target quaverly_soak >/dev/null || exit 1
soak="$build/tests/soak/quaverly_soak"
export QT_QPA_PLATFORM=offscreen
work="$(mktemp -d)"
trap 'kill "${pulse_pid:-}" 2>/dev/null; rm -rf "$work"' EXIT
failures=0

run() {
  # The device says on standard error which files it could not open; only
  # the soak's own lines matter here.
  "$@" 2> >(grep -v -e '^QStandardPaths' >&2)
}

echo "== 1,000 Play/Stop cycles"
run "$soak" cycles 1000 || failures=$((failures + 1))

echo "== Repeat on with a 50 ms piece for ${repeat_seconds} s"
run "$soak" repeat "$repeat_seconds" || failures=$((failures + 1))

audio=()
if command -v pulseaudio >/dev/null; then
  export HOME="$work" XDG_RUNTIME_DIR="$work" XDG_CONFIG_HOME="$work"
  export PULSE_SERVER="unix:$work/native"
  pulseaudio -n --daemonize=no --system=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no \
    --log-level=error --load="module-native-protocol-unix auth-anonymous=1 socket=$work/native" \
    --load="module-null-sink sink_name=soak rate=44100" &
  pulse_pid=$!
  for _ in $(seq 100); do
    pactl info >/dev/null 2>&1 && break
    sleep 0.1
  done
  audio=(--audio)
fi

echo "== 50 runs of Quit while playing (output: ${audio[*]:-none})"
statuses=()
slowest=0
slowest_quit=0
for i in $(seq 50); do
  start=$(date +%s%N)
  run "$soak" quit "${audio[@]}" >"$work/quit.out"
  status=$?
  ms=$(( ($(date +%s%N) - start) / 1000000 ))
  [ "$ms" -gt "$slowest" ] && slowest=$ms
  statuses+=("$status")
  quit_ms=$(sed -n 's/.*, \([0-9]*\) ms from Quit.*/\1/p' "$work/quit.out")
  [ "${quit_ms:-0}" -gt "$slowest_quit" ] && slowest_quit=$quit_ms
  [ "$status" -eq 0 ] || { failures=$((failures + 1)); cat "$work/quit.out"; }
done
nonzero=$(printf '%s\n' "${statuses[@]}" | grep -cv '^0$')
echo "quit: 50 runs, $nonzero with a non-zero exit status, slowest run ${slowest} ms (start to exit), slowest Quit ${slowest_quit} ms"

echo "== $failures failed"
[ "$failures" -eq 0 ]
