#!/usr/bin/env bash
# Builds the release, address+undefined and thread sanitizer flavours and
# runs every test of each. Exits non-zero when anything fails.
#   scripts/test.sh               -> release asan tsan
#   scripts/test.sh release       -> one flavour
set -euo pipefail
cd "$(dirname "$0")/.."
# Most tests spend their time waiting on a server, a child or a browser
# rather than computing: two at a time per processor keep the processors
# busy (and never fewer than four, also on a machine of one or two).
jobs=$(( $(nproc) * 2 ))
((jobs >= 4)) || jobs=4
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
