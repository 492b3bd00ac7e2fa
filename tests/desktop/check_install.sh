#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# `cmake --install` into a scratch prefix: the program, the desktop entry,
# the AppStream metainfo and both icons land in their freedesktop places
# under one application id, and the two metadata files pass their validators.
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
svg=$prefix/share/icons/hicolor/scalable/apps/$id.svg
for file in "$prefix/bin/quaverly" "$desktop" "$metainfo" "$png" "$svg"; do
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
shot=$(sed -n 's|.*<image>.*/\(docs/[^<]*\)</image>.*|\1|p' "$metainfo")
[ -n "$shot" ] && [ -f "$source/$shot" ] || fail "the screenshot '${shot:-none}' is not in the repository"

# The hicolor PNG is 32 x 32: the width and height of its IHDR chunk.
[ "$(od -An -tx1 -j16 -N8 "$png" | tr -d ' \n')" = "0000002000000020" ] || fail "the PNG icon is not 32 x 32"
grep -q 'viewBox="0 0 32 32"' "$svg" || fail "the SVG icon is not drawn on the 32 x 32 grid"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "installed files are in place and valid"
