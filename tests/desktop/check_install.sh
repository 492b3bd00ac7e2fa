#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# `cmake --install` into a scratch prefix: the program, the desktop entry,
# the AppStream metainfo and the icons land in their freedesktop places
# under one application id, the two metadata files pass their validators,
# and the copyright, changelog and manual page are where Debian wants them.
# usage: check_install.sh <build dir> <source dir>
set -euo pipefail
build=$1 source=$2
id=io.github.quaverly.Quaverly

for tool in desktop-file-validate appstreamcli; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed (scripts/install-deps.sh --tests installs it)"
    exit 77
  fi
done

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

desktop=$prefix/share/applications/$id.desktop
metainfo=$prefix/share/metainfo/$id.metainfo.xml
png=$prefix/share/icons/hicolor/32x32/apps/$id.png
png48=$prefix/share/icons/hicolor/48x48/apps/$id.png
svg=$prefix/share/icons/hicolor/scalable/apps/$id.svg
docs=$prefix/share/doc/quaverly
for file in "$prefix/bin/quaverly" "$desktop" "$metainfo" "$png" "$png48" "$svg" "$docs/copyright" \
  "$docs/changelog.gz" "$prefix/share/man/man1/quaverly.1.gz"; do
  [ -f "$file" ] || fail "not installed: ${file#"$prefix"/}"
done
[ -x "$prefix/bin/quaverly" ] || fail "bin/quaverly is not executable"
# The folder reader, where the installed program looks for it.
[ -x "$prefix/libexec/quaverly/quaverly-folder-reader" ] || fail "libexec/quaverly/quaverly-folder-reader is not installed"
[ "$failures" -eq 0 ] || exit 1

desktop-file-validate "$desktop" || fail "desktop-file-validate rejects $id.desktop"
appstreamcli validate --no-net --explain "$metainfo" || fail "appstreamcli rejects $id.metainfo.xml"

# The desktop entry: what the application menu shows, and no claim to open
# files, since the program takes no command line.
entry() { sed -n "s/^$1=//p" "$desktop"; }
[ "$(entry Name)" = "Quaverly" ] || fail "Name is '$(entry Name)'"
[ "$(entry Comment)" = "Plays .mid and .midi files." ] || fail "Comment is '$(entry Comment)'"
[ "$(entry Icon)" = "$id" ] || fail "Icon is '$(entry Icon)'"
[ "$(entry Exec)" = "quaverly" ] || fail "Exec is '$(entry Exec)'"
[ "$(entry Categories)" = "AudioVideo;Audio;Player;" ] || fail "Categories is '$(entry Categories)'"
! grep -q '^MimeType=' "$desktop" || fail "the desktop entry claims MIME types"
! grep -q '%[fFuU]' "$desktop" || fail "the desktop entry passes files on the command line"

# The metainfo: the same id, the release, and a screenshot that the
# repository holds.
grep -q "<id>$id</id>" "$metainfo" || fail "metainfo id is not $id"
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" || fail "metainfo does not launch $id.desktop"
grep -q '<release version="1.00.0005"' "$metainfo" || fail "metainfo has no release 1.00.0005"
grep -q '<project_license>MIT</project_license>' "$metainfo" || fail "metainfo licence is not MIT"
grep -q '<content_rating type="oars-1.1"' "$metainfo" || fail "metainfo has no content rating"
! grep -q 'keeps no settings' "$metainfo" || fail "metainfo says the program keeps no settings"
grep -q 'Quaverly.conf' "$metainfo" || fail "metainfo does not name the settings file"
shot=$(sed -n 's|.*<image>.*/\(docs/[^<]*\)</image>.*|\1|p' "$metainfo")
[ -n "$shot" ] && [ -f "$source/$shot" ] || fail "the screenshot '${shot:-none}' is not in the repository"

# The hicolor PNGs are of their folder's size (the width and height of the
# IHDR chunk) and carry alpha (colour type 6, RGBA, at byte 25), so that
# what lies outside the frame shows the panel rather than a white square.
for icon in "$png" "$png48"; do
  size=$(basename "$(dirname "$(dirname "$icon")")")
  side=$(printf '%08x' "${size%%x*}")
  [ "$(od -An -tx1 -j16 -N8 "$icon" | tr -d ' \n')" = "$side$side" ] || fail "the PNG icon in $size is not $size"
  [ "$(od -An -tx1 -j25 -N1 "$icon" | tr -d ' \n')" = "06" ] || fail "the PNG icon in $size has no alpha"
  if command -v convert >/dev/null && convert -version 2>/dev/null | grep -q ImageMagick; then
    corner=$(convert "$icon" -format '%[fx:p{0,0}.a]' info:)
    middle=$(convert "$icon" -format "%[fx:p{w/2,h/2-h/8}.a]" info:)
    [ "$corner" = 0 ] || fail "the corner of the $size icon is not transparent (alpha $corner)"
    [ "$middle" = 1 ] || fail "the inside of the $size icon is not opaque (alpha $middle)"
  fi
done
man_text=$(zcat "$prefix/share/man/man1/quaverly.1.gz")
grep -q '^quaverly \\- play MIDI files' <<<"$man_text" || fail "the manual page has no NAME line"
grep -q 'viewBox="0 0 32 32"' "$svg" || fail "the SVG icon is not drawn on the 32 x 32 grid"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "installed files are in place and valid"
