#!/usr/bin/env bash
# Configures and builds one flavour of the tree.
#   scripts/build.sh release   -> build/release
#   scripts/build.sh asan      -> build/asan   (address + undefined)
#   scripts/build.sh tsan      -> build/tsan   (thread)
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-release}
# The sanitizer flavours compile at -O1 with line tables only (-g1): the
# checks are the same, reports still name file and line, and the build takes
# about half the time of -O2 -g.
sanitized=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORNA_BUILD_BENCH=OFF
           "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")
case "$flavour" in
  release) args=(-DCMAKE_BUILD_TYPE=Release) ;;
  asan) args=("${sanitized[@]}" -DVORNA_SANITIZE=address,undefined) ;;
  tsan) args=("${sanitized[@]}" -DVORNA_SANITIZE=thread) ;;
  *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac
shift || true
cmake -S . -B "build/$flavour" -G Ninja "${args[@]}" "$@" >/dev/null
cmake --build "build/$flavour"
