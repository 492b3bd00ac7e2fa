#!/usr/bin/env bash
# Sets up what is missing, builds Quaverly and runs every test.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
cd "${QUAVERLY_BUILD_DIR:-$root/build}"
ctest --output-on-failure --timeout 600 -j2
