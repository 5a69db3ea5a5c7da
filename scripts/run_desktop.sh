#!/usr/bin/env bash
# Starts the desktop program with a development service of its own when a
# display is available: vornafile --spawn-service on the pipe suffix
# $VORNA_PIPE_SUFFIX (default "dev"), which starts
# `vorna-service --console --pipe-suffix <suffix>` on this machine's volumes
# and ends it when the program exits. Exits with 3, starting nothing, when
# there is no display, so that scripts/run.sh can run the console server
# alone instead. Expects a release build (scripts/build.sh release), or the one in
# VORNA_BUILD_DIR when scripts/run.sh built one elsewhere.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "화면이 없어(DISPLAY, WAYLAND_DISPLAY 모두 없음) 데스크톱 프로그램을 시작하지 않습니다: 서버만 실행하려면 scripts/run.sh 를 실행하세요." >&2
  exit 3
fi
export VORNA_PIPE_SUFFIX=${VORNA_PIPE_SUFFIX:-dev}
exec "${VORNA_BUILD_DIR:-build/release}/app/vornafile" --spawn-service "$@"
