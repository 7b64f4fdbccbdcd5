#!/usr/bin/env bash
# Checks the manual page against the program's own --help-all, read now: every option it lists and
# every SoundFont it looks for appear in the rendered page; and the page renders without warnings.
# Usage: manual_page_test.sh PROGRAM PAGE
set -euo pipefail
program=$1 page=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
export LC_ALL=C.UTF-8

warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1) || fail "groff failed: $warnings"
[[ -z $warnings ]] || fail "groff warns about $page:"$'\n'"$warnings"
# Plain text, unhyphenated and on long lines, so that each option stays one word.
rendered=$(groff -man -Tutf8 -P-cbou -rHY=0 -rLL=250n "$page")

help=$("$program" --help-all)
# Option lines start with two blanks and a dash: "  -h, --help    Displays ...".
options=$(grep -E '^  -' <<<"$help" | sed -E 's/  +[^ -].*$//' | grep -oE -- '--?[[:alnum:]][[:alnum:]-]*' | sort -u) || true
[[ -n $options ]] || fail "found no options in --help-all:"$'\n'"$help"
missing=()
for option in $options; do
  grep -qE -- "(^|[^[:alnum:]-])$option([^[:alnum:]-]|\$)" <<<"$rendered" || missing+=("$option")
done
soundfonts=$(grep -oE '^  /[^ ]+\.sf[23]$' <<<"$help" | sed 's/^  //') || true
[[ -n $soundfonts ]] || fail "--help-all names no SoundFont"
for file in $soundfonts; do
  grep -qF -- "$file" <<<"$rendered" || missing+=("$file")
done
# The audio drivers --help-all lists, each with a paragraph of its own under AUDIO DRIVERS.
drivers=$(sed -n '/^Audio drivers/,/^$/p' <<<"$help" | grep -oE '^  [a-z0-9]+' | sed 's/^  //') || true
[[ -n $drivers ]] || fail "--help-all lists no audio driver"
section=$(sed -n '/^AUDIO DRIVERS/,/^[A-Z]/p' <<<"$rendered")
for driver in $drivers; do
  grep -qE "^ +$driver( |\$)" <<<"$section" || missing+=("audio driver $driver")
done
[[ ${#missing[@]} -eq 0 ]] || fail "$page lacks what --help-all lists: ${missing[*]}"
# The page is of this version.
version=$("$program" --version | sed 's/^beluta //')
grep -qF ".TH BELUTA 1 " "$page" && grep -qF "\"BELUTA $version\"" "$page" \
  || fail "$page is not of version $version"
echo "the page names: $(tr '\n' ' ' <<<"$options")the drivers $(tr '\n' ' ' <<<"$drivers")and $(wc -l <<<"$soundfonts") SoundFonts"
