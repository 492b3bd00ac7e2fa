#!/usr/bin/env bash
# Builds Quaverly with a sanitizer in a build folder of its own and runs
# tests under it:
#   asan  AddressSanitizer (with leak checking) and UndefinedBehaviorSanitizer,
#         the whole test suite, in build-asan/;
#   tsan  ThreadSanitizer, the tests where the device's threads meet the
#         window's (device, real PulseAudio output, window, hostile files),
#         in build-tsan/. Not the end-to-end tests: under X11 and PulseAudio's
#         client library, none of them instrumented, it reports races inside
#         those libraries alone, faster than they can be suppressed narrowly.
# Qt and FluidSynth are not instrumented; the suppression files beside this
# script name the few reports from their insides, each with its reason.
#
#   scripts/sanitize.sh asan|tsan [extra ctest arguments]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mode="${1:-}"
shift || true
supp="$root/scripts/sanitize"

case "$mode" in
asan)
  build="${QUAVERLY_ASAN_BUILD_DIR:-$root/build-asan}"
  flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
  export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1"
  export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  # All but the package check: it installs the package on this machine,
  # which for this build would put a sanitized program in /usr/bin.
  tests=(-E '^debian_package$')
  ;;
tsan)
  build="${QUAVERLY_TSAN_BUILD_DIR:-$root/build-tsan}"
  flags="-fsanitize=thread -fno-omit-frame-pointer"
  # die_after_fork=0: tests start helpers (pulseaudio, parec) with QProcess,
  # whose child only execs.
  export TSAN_OPTIONS="suppressions=$supp/tsan.supp:halt_on_error=1:second_deadlock_stack=1:print_suppressions=0:die_after_fork=0"
  tests=(-R '^(fluidsynth_device|pulse_output|fuzz_regressions|hostile_files|playback_handlers|quit_.*|window_layout|browser_window)$')
  ;;
*)
  echo "usage: $0 asan|tsan [ctest arguments]" >&2
  exit 2
  ;;
esac

# Tells timing checks that the programs under test run slower than usual.
export QUAVERLY_SANITIZER="$mode"
bash "$root/scripts/install-deps.sh" --tests
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON -DQUAVERLY_BENCHMARKS=ON \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$build" -j2
cd "$build"
# Sanitized tests run several times slower: a longer timeout, and one test
# at a time so that timing-sensitive ones keep their margins.
ctest --output-on-failure --timeout 1200 "${tests[@]}" "$@"
