#!/usr/bin/env bash
# Configures and builds Quaverly in build/ (or $QUAVERLY_BUILD_DIR).
#
#   scripts/build.sh           the player alone (the quaverly target)
#   scripts/build.sh --tests   everything: the player, the test suite and
#                              the benchmarks
# Further arguments go to cmake's configure step.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUAVERLY_BUILD_DIR:-$root/build}"
targets=(--target quaverly)
options=()
if [ "${1:-}" = --tests ]; then
  shift
  targets=()
  options=(-DBUILD_TESTING=ON -DQUAVERLY_BENCHMARKS=ON)
fi
# ccache, where there is one, keeps rebuilds short.
command -v ccache >/dev/null && options+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" "${options[@]}" "$@" >/dev/null
cmake --build "$build" -j"$(nproc)" "${targets[@]}"
