#!/usr/bin/env bash
# Builds the Debian package from the build tree and checks it as a user's system would see it:
# what it holds and depends on, lintian's verdict on it and on its dbgsym package, a stripped
# program whose debug symbols are in that dbgsym package, and the program run unpacked.
# Usage: package_test.sh CPACK BUILD_DIR APP_ID
set -euo pipefail
cpack=$1 build=$2 app_id=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$cpack" --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 \
  || { cat "$scratch/cpack.log" >&2; fail "cpack failed"; }
debs=("$scratch"/out/beluta_*_amd64.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "cpack made no single beluta .deb: ${debs[*]}"
deb=${debs[0]}
echo "built $(basename "$deb")"

contents=$(dpkg-deb --contents "$deb" | awk '{print $NF}')
for file in ./usr/bin/beluta ./usr/lib/beluta/libbeluta_outputs.so "./usr/share/applications/$app_id.desktop" \
  "./usr/share/metainfo/$app_id.metainfo.xml" ./usr/share/man/man1/beluta.1.gz \
  ./usr/share/doc/beluta/copyright ./usr/share/doc/beluta/changelog.Debian.gz \
  ./usr/share/icons/hicolor/{16x16,32x32,48x48,64x64,128x128,256x256}/apps/beluta.png \
  ./usr/share/icons/hicolor/scalable/apps/beluta.svg; do
  grep -qxF -- "$file" <<<"$contents" || fail "the package lacks $file"
done

depends=$(dpkg-deb --field "$deb" Depends)
for dependency in 'fluid-soundfont-gm | timgm6mb-soundfont' fonts-ipafont-gothic \
  fonts-ipafont-mincho fonts-dejavu-core libc6 libqt6widgets6 libfluidsynth3 librtmidi6; do
  grep -qF -- "$dependency" <<<"$depends" || fail "Depends lacks $dependency: $depends"
done

dbgsym=("$scratch"/out/beluta-dbgsym_*_amd64.ddeb)
[[ -f ${dbgsym[0]} ]] || fail "no beluta-dbgsym package"
lintian_output=$(lintian --fail-on error "$deb" "${dbgsym[0]}" 2>&1) || {
  echo "$lintian_output" >&2
  fail "lintian reports errors"
}
echo "lintian: ${lintian_output:-no tags}"
# The outputs module lies in the program's private folder, which ldconfig does not read.
! grep -q maintscript-calls-ldconfig <<<"$lintian_output" || fail "a maintainer script calls ldconfig"
scripts=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t)
! grep -qE 'postinst|postrm' <<<"$scripts" || fail "the package has maintainer scripts: $scripts"

root="$scratch/root"
dpkg -x "$deb" "$root"
program="$root/usr/bin/beluta"
symbols=$(dpkg-deb --contents "${dbgsym[0]}")
for binary in "$program" "$root/usr/lib/beluta/libbeluta_outputs.so"; do
  [[ $(readelf -S "$binary") != *.debug_info* ]] || fail "the packaged $binary keeps its debug symbols"
  build_id=$(readelf -n "$binary" | sed -n 's/.*Build ID: //p')
  [[ -n $build_id ]] || fail "the packaged $binary has no build id"
  grep -qF "usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug" <<<"$symbols" \
    || fail "beluta-dbgsym holds no symbols for $binary, build id $build_id"
done

version=$(dpkg-deb --field "$deb" Version)
answer=$(env -i PATH=/usr/bin:/bin "$program" --version) || fail "the unpacked program failed: $answer"
[[ $answer == "beluta ${version%-*}" ]] || fail "the unpacked program says '$answer', the package is $version"
# It finds its outputs module where the package put it.
listed=$(env -i PATH=/usr/bin:/bin "$program" --list-outputs 2>&1) || fail "--list-outputs failed: $listed"
[[ $listed == Outputs:* ]] || fail "the unpacked program's --list-outputs printed: $listed"
echo "the unpacked program says: $answer; $(du -h "$program" | cut -f1) stripped"
