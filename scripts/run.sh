#!/usr/bin/env bash
# Builds VornaFile and runs its main job.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh release
if [ -x build/release/service/vorna-service ]; then
  exec build/release/service/vorna-service --console "$@"
fi
echo "vorna-service is not built yet: the index engine exists as a library only." >&2
echo "Its collection benchmark runs instead (bench/collect_bench)." >&2
if [ -x build/release/bench/collect_bench ]; then
  exec build/release/bench/collect_bench "$@"
fi
exit 0
