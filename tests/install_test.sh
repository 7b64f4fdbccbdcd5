#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks what a desktop needs of it: the program and
# the outputs module it loads, a valid menu entry that names it, its icon in the hicolor theme, a
# valid AppStream description of the same id, the manual page and the licence.
# Usage: install_test.sh CMAKE BUILD_DIR BINDIR DATADIR MANDIR DOCDIR LIBDIR APP_ID
set -euo pipefail
cmake=$1 build=$2 bindir=$3 datadir=$4 mandir=$5 docdir=$6 libdir=$7 app_id=$8
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
"$cmake" --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "FAIL: $*" >&2; exit 1; }
entry="$prefix/$datadir/applications/$app_id.desktop"
metainfo="$prefix/$datadir/metainfo/$app_id.metainfo.xml"
[[ -x "$prefix/$bindir/beluta" ]] || fail "no executable $bindir/beluta"
module="$prefix/$libdir/beluta/libbeluta_outputs.so"
[[ -f "$module" ]] || fail "no outputs module $libdir/beluta/libbeluta_outputs.so"
# The installed program finds its module where it was installed, and says so when it is gone.
listed=$("$prefix/$bindir/beluta" --list-outputs 2>&1) || fail "--list-outputs failed: $listed"
[[ $listed == Outputs:* ]] || fail "--list-outputs printed: $listed"
mv "$module" "$module.away"
status=0
missing=$("$prefix/$bindir/beluta" --list-outputs 2>&1) || status=$?
[[ $status == 1 && $missing == *"cannot load the outputs module"* ]] ||
  fail "without its module, --list-outputs ended with $status and printed: $missing"
mv "$module.away" "$module"
# Where the program cannot know its own folder (no /proc), it loads no module at all, not one
# relative to the working directory: a copy planted there is not taken.
if unshare --mount true 2>/dev/null; then
  planted=$(mktemp -d)
  mkdir -p "$planted/lib/beluta" "$planted/work"
  cp "$module" "$planted/lib/beluta/"
  status=0
  blind=$(cd "$planted/work" && unshare --mount sh -c \
    'mount -t tmpfs none /proc && exec "$1" --list-outputs' sh "$prefix/$bindir/beluta" 2>&1) ||
    status=$?
  rm -rf "$planted"
  [[ $status == 1 && $blind == *"own folder is unknown"* ]] ||
    fail "without /proc, --list-outputs ended with $status and printed: $blind"
else
  echo "not checked without /proc: unshare --mount is not permitted here"
fi
[[ -f "$entry" ]] || fail "no $datadir/applications/$app_id.desktop"
desktop-file-validate "$entry" || fail "the desktop entry does not validate"

# A key of the main group, not of the actions' groups that follow it.
key() { sed -n "/^\[Desktop Entry\]/,/^\[/s/^$1=//p" "$entry"; }
[[ $(key Exec) == beluta ]] || fail "Exec is '$(key Exec)', not the installed program"
[[ $(key Categories) == "AudioVideo;Audio;Midi;Music;" ]] || fail "Categories are '$(key Categories)'"
for localized in 'Name[ja]' 'Comment[ja]' Keywords StartupWMClass; do
  [[ -n $(key "${localized/[/\\[}") ]] || fail "the desktop entry has no $localized"
done
icon=$(key Icon)
for size in 16 32 48 64 128 256; do
  png="$prefix/$datadir/icons/hicolor/${size}x${size}/apps/$icon.png"
  [[ -f "$png" ]] || fail "no hicolor ${size}x${size} icon named $icon"
  [[ $(identify -format '%wx%h' "$png") == "${size}x${size}" ]] || fail "$png is not ${size}x${size}"
done
svg="$prefix/$datadir/icons/hicolor/scalable/apps/$icon.svg"
[[ -f "$svg" ]] || fail "no scalable hicolor icon named $icon"
grep -q '<svg xmlns="http://www.w3.org/2000/svg"' "$svg" || fail "$svg is not an SVG picture"

[[ -f "$metainfo" ]] || fail "no $datadir/metainfo/$app_id.metainfo.xml"
appstreamcli validate --no-net "$metainfo" || fail "the metainfo does not validate"
grep -q "<id>$app_id</id>" "$metainfo" || fail "the metainfo's id is not $app_id"
grep -q "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" "$metainfo" \
  || fail "the metainfo does not launch $app_id.desktop"
grep -q '<binary>beluta</binary>' "$metainfo" || fail "the metainfo does not provide beluta"

man_page="$prefix/$mandir/man1/beluta.1.gz"
[[ -f "$man_page" ]] || fail "no $mandir/man1/beluta.1.gz"
page_text=$(zcat "$man_page")
grep -q '^\.TH BELUTA 1' <<<"$page_text" || fail "$man_page is not the manual page"
grep -q '^License: MIT$' "$prefix/$docdir/copyright" || fail "no MIT licence in $docdir/copyright"
echo "installed: $(cd "$prefix" && find . -type f | sort | tr '\n' ' ')"
