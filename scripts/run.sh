#!/usr/bin/env bash
# Sets up what the player needs, builds it and starts it in the folder of
# example pieces. Nothing of the test suite is installed or built.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
program="${QUAVERLY_BUILD_DIR:-$root/build}/app/quaverly"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "Quaverly is built ($program), but there is no display to open its window on:" >&2
  echo "run this command from a desktop session (DISPLAY or WAYLAND_DISPLAY must be set)." >&2
  exit 1
fi
cd "$root/examples"
exec "$program"
