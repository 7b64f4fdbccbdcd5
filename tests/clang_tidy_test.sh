#!/usr/bin/env bash
# Runs clang-tidy, with the repository's .clang-tidy, on every source file of the program and the
# outputs module; any warning fails. Usage: clang_tidy_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1 build_dir=$2
[[ -f $build_dir/compile_commands.json ]] || { echo "FAIL: no compile_commands.json in $build_dir" >&2; exit 1; }
mapfile -t files < <(cd "$source_dir" && find midi logs synth audio ports outputs instrument ui track app \
  -name '*.cpp' | sort)
[[ ${#files[@]} -gt 0 ]] || { echo "FAIL: found no sources under $source_dir" >&2; exit 1; }
jobs=$(nproc 2>/dev/null || echo 2)
cd "$source_dir"
if ! out=$(run-clang-tidy -p "$build_dir" -j "$jobs" -quiet "${files[@]/#/$source_dir/}" 2>&1); then
  grep -E '(warning|error):' <<<"$out" | sed 's/\x1b\[[0-9;]*m//g' | sort -u >&2 || printf '%s\n' "$out" >&2
  echo "FAIL: clang-tidy reports the above" >&2
  exit 1
fi
echo "clang-tidy: ${#files[@]} files clean"
