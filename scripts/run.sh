#!/usr/bin/env bash
# Builds VornaFile and runs its main job. With a display (and run as an
# ordinary user, without arguments) that is the desktop program with a
# development service of its own; otherwise the development index server
# (vorna-service --console) over this machine's local volumes, whose log it
# shows. Extra arguments go to the server, e.g. scripts/run.sh --volumes / (mount
# points, comma-separated; a folder that is not a mount point selects nothing).
#
# Run as root, the server does not run as root (it refuses to): it runs as
# the user who called sudo (SUDO_USER), or else as the unprivileged user
# "nobody", through setpriv. Ctrl-C ends the server.
set -euo pipefail
cd "$(dirname "$0")/.."

# With a display, run as an ordinary user and given no server options, the
# main job is the desktop program with a development service of its own.
desktop=0
if [ "$(id -u)" -ne 0 ] && [ $# -eq 0 ] && { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; }; then
  desktop=1
fi

# Only the programs it runs are built (the release tree's tests and
# benchmarks are left for scripts/test.sh).
targets=(vorna-service)
if [ "$desktop" -eq 1 ]; then targets+=(vornafile); fi
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release --target "${targets[@]}"

if [ "$desktop" -eq 1 ]; then
  echo "화면이 있어 데스크톱 프로그램을 개발용 서비스와 함께 시작합니다." >&2
  exec scripts/run_desktop.sh
fi

bin=build/release/service/vorna-service
suffix=${VORNA_RUN_SUFFIX:-dev}

run_as=()
uid=$(id -u)
runtime_dir=${XDG_RUNTIME_DIR:-}
if [ "$uid" -eq 0 ]; then
  user=${SUDO_USER:-}
  if [ -z "$user" ] || [ "$user" = root ]; then user=nobody; fi
  uid=$(id -u "$user")
  gid=$(id -g "$user")
  if [ "$user" = nobody ]; then
    run_as=(setpriv --reuid="$uid" --regid="$gid" --clear-groups)
  else
    run_as=(setpriv --reuid="$uid" --regid="$gid" --init-groups)
  fi
  runtime_dir=""
  if [ -d "/run/user/$uid" ]; then runtime_dir=/run/user/$uid; fi
  # The build tree may not be open to that user: run a copy.
  stage=$(mktemp -d /tmp/vornafile-run.XXXXXX)
  trap 'rm -rf "$stage"' EXIT
  install -m 0755 "$bin" "$stage/vorna-service"
  chmod 0755 "$stage"
  bin=$stage/vorna-service
  echo "root 권한으로 실행됨: 서버는 사용자 $user (uid $uid)로 실행합니다 (setpriv)." >&2
fi

if [ -n "$runtime_dir" ]; then
  socket=$runtime_dir/vornafile-engine-$suffix.sock
else
  socket=/tmp/vornafile-$uid/vornafile-engine-$suffix.sock
fi
echo "소켓: $socket" >&2
echo "서버 로그 (Ctrl-C로 종료):" >&2

env_args=(env -u XDG_RUNTIME_DIR)
if [ -n "$runtime_dir" ]; then env_args=(env XDG_RUNTIME_DIR="$runtime_dir"); fi

# The server runs in the background so that Ctrl-C reaches this script,
# which ends it and waits for it.
"${env_args[@]}" "${run_as[@]}" "$bin" --console --pipe-suffix "$suffix" "$@" &
server=$!
trap 'kill -TERM "$server" 2>/dev/null || true' INT TERM
status=0
wait "$server" || status=$?
if [ "$status" -gt 128 ]; then
  wait "$server" 2>/dev/null || true
  echo "서버를 끝냈습니다." >&2
  status=0
fi
exit "$status"
