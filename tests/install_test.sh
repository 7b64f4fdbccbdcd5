#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks what a desktop needs of it:
# the program, a valid menu entry that names it, and its icon in the hicolor theme.
# Usage: install_test.sh CMAKE BUILD_DIR BINDIR DATADIR
set -euo pipefail
cmake=$1 build=$2 bindir=$3 datadir=$4
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
"$cmake" --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "FAIL: $*" >&2; exit 1; }
entry="$prefix/$datadir/applications/beluta.desktop"
[[ -x "$prefix/$bindir/beluta" ]] || fail "no executable $bindir/beluta"
[[ -f "$entry" ]] || fail "no $datadir/applications/beluta.desktop"
desktop-file-validate "$entry" || fail "the desktop entry does not validate"

key() { sed -n "s/^$1=//p" "$entry"; }
[[ $(key Exec) == beluta ]] || fail "Exec is '$(key Exec)', not the installed program"
[[ $(key Categories) == *Audio*Music* ]] || fail "Categories '$(key Categories)' lack Audio and Music"
icon=$(key Icon)
for size in 32 48 64 128 256; do
  png="$prefix/$datadir/icons/hicolor/${size}x${size}/apps/$icon.png"
  [[ -f "$png" ]] || fail "no hicolor ${size}x${size} icon named $icon"
  [[ $(identify -format '%wx%h' "$png") == "${size}x${size}" ]] || fail "$png is not ${size}x${size}"
done
echo "installed: $(cd "$prefix" && find . -type f | sort | tr '\n' ' ')"
