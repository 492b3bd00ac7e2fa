#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds Quaverly as the README's Install section does (a Release build with
# neither tests nor benchmarks, in a folder of its own), makes the Debian
# package from it with cpack, installs it on this machine, starts
# the installed /usr/bin/quaverly under a private Xvfb and waits for its
# window, then removes the package again whatever happened. Before it is
# installed, lintian checks the package. Installing needs
# root; without it the test is skipped. It never replaces a Quaverly that is
# already installed and never pulls in other packages: if a dependency is
# missing it says which and skips.
# usage: check_debian_package.sh <source dir> <package build dir> [compiler launcher]
set -euo pipefail
source=$(cd "$1" && pwd)
build=$2
launcher=${3:-}
skip() { echo "SKIP: $*"; exit 77; }

[ "$(id -u)" -eq 0 ] || skip "installing a Debian package needs root"
for tool in dpkg-shlibdeps Xvfb xdotool lintian; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps.sh --tests installs it)"
done
if dpkg-query -W -f='${Status}' quaverly 2>/dev/null | grep -q installed; then
  skip "a quaverly package is already installed here; leaving it alone"
fi
[ ! -e /usr/bin/quaverly ] || skip "/usr/bin/quaverly already exists; leaving it alone"

work=$(mktemp -d)
installed=no
xvfb_pid='' app_pid=''
cleanup() {
  local status=$?
  set +e # every step of the clean-up runs, whatever an earlier one returned
  for pid in $app_pid $xvfb_pid; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  if [ "$installed" = yes ]; then
    # dpkg waits for no lock of its own: let apt wait for a concurrent apt.
    apt-get -qq -o DPkg::Lock::Timeout=300 purge -y quaverly >/dev/null 2>&1 || dpkg --purge quaverly >/dev/null
    if dpkg-query -W -f='${Status}' quaverly 2>/dev/null | grep -q installed || [ -e /usr/bin/quaverly ]; then
      echo "FAIL: the package could not be removed"
      status=1
    fi
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

configure=(-DCMAKE_BUILD_TYPE=Release)
[ -z "$launcher" ] || configure+=(-DCMAKE_CXX_COMPILER_LAUNCHER="$launcher")
{ cmake -S "$source" -B "$build" "${configure[@]}" && cmake --build "$build" -j2; } >"$work/build.log" 2>&1 || {
  tail -n 40 "$work/build.log"
  echo "FAIL: the Install build failed"
  exit 1
}
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/package" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log"
  echo "FAIL: cpack -G DEB failed"
  exit 1
}
deb=$(echo "$work"/package/quaverly_*.deb)
[ -f "$deb" ] || { echo "FAIL: no quaverly_*.deb was made"; exit 1; }

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = quaverly ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = 1.00.0005 ] || fail "Version is '$(field Version)'"
depends=$(field Depends)
echo "Depends: $depends"
for needed in libqt6widgets6 libqt6gui6 libqt6dbus6 libqt6core6 "libfluidsynth3 (>= 2.2.0)" qt6-qpa-plugins \
  "fluid-soundfont-gm | timgm6mb-soundfont"; do
  [[ ", $depends," == *", $needed"[\ ,]* ]] || fail "Depends lacks '$needed'"
done
contents=$(dpkg-deb -c "$deb")
for path in usr/bin/quaverly usr/share/applications/io.github.quaverly.Quaverly.desktop \
  usr/share/metainfo/io.github.quaverly.Quaverly.metainfo.xml \
  usr/share/icons/hicolor/32x32/apps/io.github.quaverly.Quaverly.png \
  usr/share/icons/hicolor/48x48/apps/io.github.quaverly.Quaverly.png \
  usr/share/icons/hicolor/scalable/apps/io.github.quaverly.Quaverly.svg \
  usr/share/doc/quaverly/copyright usr/share/doc/quaverly/changelog.gz usr/share/man/man1/quaverly.1.gz; do
  grep -q " \./$path\$" <<<"$contents" || fail "the package lacks /$path"
done
# Debian's own checker, at its most demanding: no error and no warning.
lintian -I --pedantic "$deb" >"$work/lintian.log" 2>&1 || true
cat "$work/lintian.log"
! grep -q '^[EW]: ' "$work/lintian.log" || fail "lintian reports errors or warnings"
[ "$failures" -eq 0 ] || exit 1

# Install only if nothing else would come with it.
apt_options=(-o DPkg::Lock::Timeout=300 --no-install-recommends)
others=$(apt-get -s "${apt_options[@]}" install "$deb" 2>&1 | sed -n 's/^Inst \([^ ]*\).*/\1/p' | grep -vx quaverly || true)
[ -z "$others" ] || skip "installing the package would also install: $(echo $others) (run scripts/install-deps.sh first)"
installed=yes
DEBIAN_FRONTEND=noninteractive apt-get -qq "${apt_options[@]}" install -y "$deb" >"$work/apt.log" 2>&1 || {
  cat "$work/apt.log"
  echo "FAIL: apt-get install of the package failed"
  exit 1
}
[ -x /usr/bin/quaverly ] || { echo "FAIL: /usr/bin/quaverly is not installed"; exit 1; }
[ -x /usr/libexec/quaverly/quaverly-folder-reader ] || { echo "FAIL: the folder reader is not installed"; exit 1; }

# The installed program, found on PATH as the desktop entry starts it.
exec 5>"$work/display"
Xvfb -displayfd 5 -noreset -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 5>&-
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { cat "$work/xvfb.log"; echo "FAIL: Xvfb did not start"; exit 1; }
mkdir "$work/music"
(
  cd "$work/music"
  export DISPLAY=":$(cat "$work/display")" XDG_RUNTIME_DIR="$work" PATH="/usr/bin:$PATH"
  exec quaverly
) >"$work/quaverly.log" 2>&1 &
app_pid=$!
window=$(DISPLAY=":$(cat "$work/display")" timeout 30 xdotool search --sync --onlyvisible --pid "$app_pid" --name '^Quaverly$' | head -n1 || true)
if [ -z "$window" ]; then
  cat "$work/quaverly.log"
  echo "FAIL: the installed program showed no window titled Quaverly within 30 s"
  exit 1
fi
size=$(DISPLAY=":$(cat "$work/display")" xwininfo -id "$window" | sed -n 's/^ *\(Width\|Height\): //p' | tr '\n' x)
kill -0 "$app_pid" || { echo "FAIL: the program exited after showing its window"; exit 1; }
# It found its folder reader (it says so on standard error when it cannot).
! grep -q 'no folder can be read' "$work/quaverly.log" || { cat "$work/quaverly.log"; echo "FAIL: the installed program finds no folder reader"; exit 1; }
echo "the installed /usr/bin/quaverly showed its window (${size%x} pixels)"
