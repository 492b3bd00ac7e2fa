#!/usr/bin/env bash
# Sets up what is missing, builds Quaverly with its tests and benchmarks and
# runs every test.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-deps.sh" --tests
bash "$root/scripts/build.sh" --tests
cd "${QUAVERLY_BUILD_DIR:-$root/build}"
ctest --output-on-failure --timeout 600 -j2
