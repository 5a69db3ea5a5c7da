#!/usr/bin/env bash
# Builds the libFuzzer targets into build/fuzz and runs each for a fixed time
# on a scratch copy of its seed corpus (fuzz/corpus/<target>). Any crash,
# hang, leak or sanitizer report exits non-zero; the failing input is left in
# build/fuzz/artifacts-<target>/.
#   scripts/fuzz.sh            -> 60 s per target
#   FUZZ_SECONDS=600 scripts/fuzz.sh
#
# Clang 16 with libc++ 16: libFuzzer is clang's, and libstdc++ 12 hides
# std::expected from every clang of Debian 12 (its <expected> wants
# __cpp_concepts >= 202002L, which they do not define); libc++ 16 has it.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}

cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCMAKE_CXX_FLAGS=-stdlib=libc++ -DCMAKE_EXE_LINKER_FLAGS=-stdlib=libc++ \
  -DVORNA_BUILD_FUZZ=ON -DVORNA_BUILD_TESTS=OFF -DVORNA_BUILD_BENCH=OFF >/dev/null
cmake --build build/fuzz --target envelope_fuzz exclusions_fuzz

for target in envelope exclusions; do
  work=build/fuzz/corpus-$target
  artifacts=build/fuzz/artifacts-$target
  rm -rf "$work" "$artifacts"
  mkdir -p "$work" "$artifacts"
  dict=()
  [ -f "fuzz/$target.dict" ] && dict=(-dict="fuzz/$target.dict")
  echo "== $target: ${seconds}s"
  # -timeout: one input taking over 10 s is a hang; -rss_limit_mb: a
  # runaway allocation fails instead of swapping.
  "build/fuzz/fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "${dict[@]}" "$work" "fuzz/corpus/$target"
done
