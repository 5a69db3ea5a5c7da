#!/usr/bin/env bash
# Starts the desktop program with a development service of its own when a
# display is available: vornafile --spawn-service on the pipe suffix
# $VORNA_PIPE_SUFFIX (default "dev"), which starts
# `vorna-service --console --pipe-suffix <suffix>` on this machine's volumes
# and ends it when the program exits. Exits with 3, starting nothing, when
# there is no display, so that scripts/run.sh can run the console server
# alone instead. Expects a release build (scripts/build.sh release).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  exit 3
fi
export VORNA_PIPE_SUFFIX=${VORNA_PIPE_SUFFIX:-dev}
exec build/release/app/vornafile --spawn-service "$@"
