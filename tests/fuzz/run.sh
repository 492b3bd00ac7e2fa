#!/usr/bin/env bash
# Builds the fuzz targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in a build folder of their own, and runs each
# target for SECONDS (default 60), one after the other or, with --parallel,
# at the same time. Seeds: the fixtures make_fuzz_seeds writes, the kept
# regression inputs and, when present, the shared corpus beside the project.
# New inputs go to the build folder. A failure leaves its input there
# (crash-*, leak-*, timeout-*, oom-*) and exits non-zero.
#
#   tests/fuzz/run.sh [SECONDS] [--parallel]
#   QUAVERLY_FUZZ_BUILD_DIR (default build-fuzz), QUAVERLY_FUZZ_WORK_DIR
#   (default BUILD_DIR/fuzz-work), QUAVERLY_FUZZ_TARGETS (default
#   "fuzz_midi_file fuzz_device fuzz_sound_font"), QUAVERLY_FUZZ_NICE (default 0).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
seconds="${1:-60}"
parallel="${2:-}"
build="${QUAVERLY_FUZZ_BUILD_DIR:-$root/build-fuzz}"
targets=(${QUAVERLY_FUZZ_TARGETS:-fuzz_midi_file fuzz_device fuzz_sound_font})
work_root="${QUAVERLY_FUZZ_WORK_DIR:-$build/fuzz-work}"
nice_level="${QUAVERLY_FUZZ_NICE:-0}"

sanitizers="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DBUILD_TESTING=ON -DQUAVERLY_FUZZ=ON \
  -DCMAKE_CXX_FLAGS="$sanitizers -fsanitize=fuzzer-no-link" >/dev/null
cmake --build "$build" -j2 --target "${targets[@]}" make_fuzz_seeds

seeds="$build/seeds"
"$build/tests/fuzz/make_fuzz_seeds" "$seeds"
inputs=("$seeds" "$root/tests/fuzz/regressions")
shared="$root/../shared/corpus"
if [ -d "$shared" ]; then
  inputs+=("$shared/good" "$shared/bad")
else
  echo "No shared corpus at $shared: fuzzing from our own seeds only."
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"

run_one() {
  local target="$1" max_len=65536
  # The device target renders audio for every input; big inputs only slow
  # it down without reaching code the reader target has not.
  [ "$target" = fuzz_device ] && max_len=16384
  local work="$work_root/$target"
  mkdir -p "$work/corpus" "$work/artifacts"
  echo "== $target for ${seconds}s"
  local status=0
  (cd "$work" && nice -n "$nice_level" "$build/tests/fuzz/$target" \
    -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len="$max_len" \
    -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
    "$work/corpus" "${inputs[@]}" >"$work/log" 2>&1) || status=$?
  grep -E "^#[0-9]+[[:space:]]+(INITED|DONE)|stat::|ERROR|SUMMARY" "$work/log" | tail -n 12 || true
  if [ $status -ne 0 ]; then
    echo "$target FAILED (status $status); log: $work/log, artifacts: $work/artifacts"
  fi
  return $status
}

status=0
if [ "$parallel" = --parallel ]; then
  pids=()
  for target in "${targets[@]}"; do
    run_one "$target" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do
    wait "$pid" || status=1
  done
else
  for target in "${targets[@]}"; do
    run_one "$target" || status=1
  done
fi
exit $status
