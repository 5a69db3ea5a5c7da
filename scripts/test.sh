#!/usr/bin/env bash
# Builds the release, address+undefined and thread sanitizer flavours and
# runs every test of each. Exits non-zero when anything fails.
#   scripts/test.sh               -> release asan tsan
#   scripts/test.sh release       -> one flavour
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
flavours=("$@")
((${#flavours[@]})) || flavours=(release asan tsan)
export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1
for flavour in "${flavours[@]}"; do
  echo "== $flavour build"
  scripts/build.sh "$flavour"
  echo "== $flavour tests"
  ctest --test-dir "build/$flavour" --output-on-failure -j "$jobs"
done
