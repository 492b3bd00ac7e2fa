#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Starts a private headless Weston and the program on it through Qt's
# Wayland platform, and checks from the client's protocol log that the
# window came up as a toplevel titled "Quaverly", was configured by the
# compositor and drew a frame, and that the program keeps running. Skips,
# saying why, where Weston or Qt's Wayland plugin is missing or the
# compositor cannot start.
# usage: check_wayland.sh <quaverly executable>
set -euo pipefail
app=$1
skip() { echo "SKIP: $*"; exit 77; }

command -v weston >/dev/null || skip "weston is not installed (scripts/install-deps.sh --tests installs it)"

# A runtime folder of our own keeps the socket away from any real session.
runtime=$(mktemp -d)
chmod 700 "$runtime"
weston_pid='' app_pid=''
cleanup() {
  local status=$?
  set +e
  for pid in $app_pid $weston_pid; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$runtime"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

socket=quaverly-test
XDG_RUNTIME_DIR=$runtime weston --backend=headless-backend.so --socket="$socket" --idle-time=0 --no-config \
  >"$runtime/weston.log" 2>&1 &
weston_pid=$!
for _ in $(seq 100); do
  [ -S "$runtime/$socket" ] && break
  kill -0 "$weston_pid" 2>/dev/null || break
  sleep 0.1
done
if [ ! -S "$runtime/$socket" ]; then
  tail -n 20 "$runtime/weston.log"
  skip "the headless Weston compositor did not start (its log is above)"
fi

mkdir "$runtime/music"
(
  cd "$runtime/music"
  unset DISPLAY
  export XDG_RUNTIME_DIR=$runtime WAYLAND_DISPLAY=$socket QT_QPA_PLATFORM=wayland WAYLAND_DEBUG=client
  exec "$app"
) >"$runtime/quaverly.log" 2>&1 &
app_pid=$!

log=$runtime/quaverly.log
# Follows the ids in the protocol log from the title to the surface: the
# toplevel titled "Quaverly", its xdg_surface, and the wl_surface under it.
shown() {
  local toplevel xdg_surface surface
  toplevel=$(sed -n 's/.*-> xdg_toplevel@\([0-9]*\)\.set_title("Quaverly").*/\1/p' "$log" | tail -n1)
  [ -n "$toplevel" ] || return 1
  xdg_surface=$(sed -n "s/.*-> xdg_surface@\([0-9]*\)\.get_toplevel(new id xdg_toplevel@$toplevel).*/\1/p" "$log" | tail -n1)
  [ -n "$xdg_surface" ] || return 1
  surface=$(sed -n "s/.*get_xdg_surface(new id xdg_surface@$xdg_surface, wl_surface@\([0-9]*\)).*/\1/p" "$log" | tail -n1)
  [ -n "$surface" ] || return 1
  grep -q "xdg_surface@$xdg_surface\.configure(" "$log" || return 1
  grep -q -- "-> xdg_surface@$xdg_surface\.ack_configure(" "$log" || return 1
  grep -q -- "-> wl_surface@$surface\.attach(wl_buffer@" "$log" || return 1
}
for _ in $(seq 300); do
  shown && break
  kill -0 "$app_pid" 2>/dev/null || break
  sleep 0.1
done
if grep -q 'Could not find the Qt platform plugin "wayland"' "$log"; then
  skip "Qt's Wayland platform plugin is not installed (package qt6-wayland)"
fi
if ! shown; then
  grep -v '^\[' "$log" | tail -n 20
  echo "FAIL: no toplevel titled Quaverly was configured and drawn within 30 s"
  exit 1
fi
sleep 1
kill -0 "$app_pid" 2>/dev/null || { grep -v '^\[' "$log" | tail -n 20; echo "FAIL: the program exited after showing its window"; exit 1; }
echo "the window came up under headless Weston as a toplevel titled Quaverly"
