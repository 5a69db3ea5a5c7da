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
# The server is started from the folder the script was started in, where its
# relative --volumes items are; the build runs in the tree.
start=$PWD
cd "$(dirname "$0")/.."
tree=$PWD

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

# Whether this user can build in folder $1: the folder (or, when it is not
# there yet, its nearest existing parent) and the files a build rewrites.
can_build_in() {
  local d=$1 f
  while [ ! -e "$d" ]; do d=$(dirname "$d"); done
  [ -w "$d" ] || return 1
  for f in "$1/CMakeCache.txt" "$1/.ninja_log" "$1/CMakeFiles"; do
    if [ -e "$f" ] && [ ! -w "$f" ]; then return 1; fi
  done
}

# The tree's build folder is used when this user may build in it; a user
# who may not (the quick start ran as root, then an ordinary user runs this)
# builds in a folder of their own.
build=build/release
if ! can_build_in "$build"; then
  own=${XDG_CACHE_HOME:-${HOME:-/nonexistent}/.cache}/vornafile/build-release
  if ! mkdir -p "$own" 2>/dev/null || ! can_build_in "$own"; then
    echo "$build 에 빌드할 권한이 없고 따로 빌드할 폴더($own)도 만들 수 없습니다: XDG_CACHE_HOME을 쓸 수 있는 폴더로 정하거나, $build 를 만든 사용자로 scripts/build.sh release 를 실행하세요." >&2
    exit 1
  fi
  echo "$build 는 다른 사용자의 빌드라 이 사용자의 폴더 $own 에 따로 빌드합니다." >&2
  build=$own
fi
# A SIGINT that comes while a command runs in the foreground is taken by
# bash as that command's own, and bash goes on when the command did not end
# by it: one sent to this script alone during the build would be lost and
# the server started. Until the server's own stop handling below, a SIGINT
# ends the script as it would have, once the command it came in has ended.
trap 'trap - INT; kill -INT $$' INT
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
# The build's words go to standard error: standard output is the server's
# answer alone (scripts/run.sh --version | head -1).
cmake --build "$build" --target "${targets[@]}" >&2

if [ "$desktop" -eq 1 ]; then
  echo "화면이 있어 데스크톱 프로그램을 개발용 서비스와 함께 시작합니다." >&2
  export VORNA_BUILD_DIR=$build
  exec scripts/run_desktop.sh
fi

bin=$build/service/vorna-service
case $bin in /*) ;; *) bin=$tree/$bin ;; esac
suffix=${VORNA_RUN_SUFFIX:-dev}

run_as=()
ran_as=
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
  ran_as="root 권한으로 실행됨: 서버는 사용자 $user (uid $uid)로 실행합니다 (setpriv)."
fi

if ! cd -- "$start" 2>/dev/null; then
  echo "시작한 폴더 $start 로 돌아갈 수 없어 서버를 시작하지 않습니다." >&2
  exit 1
fi

env_args=(env -u XDG_RUNTIME_DIR)
if [ -n "$runtime_dir" ]; then env_args=(env XDG_RUNTIME_DIR="$runtime_dir"); fi

# Only a run of the server gets the socket's line, the log's heading and the
# stop handling below. The arguments are looked at as the server reads
# them: --volumes takes the next argument, whatever it is; each
# --pipe-suffix replaces the one before, and only the last is checked (a
# suffix the server refuses, as it is given, ends the run). Anything but
# --volumes, --console and --pipe-suffix with a value (--help, --version, an
# argument the server refuses), and a last suffix it refuses, is the
# server's own answer, which it gives alone, its exit status the script's.
valid_suffix() {
  local LC_ALL=C
  [[ $1 =~ ^[A-Za-z0-9_-]{1,32}$ ]]
}
serves=1
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case ${args[i]} in
    --console) ;;
    --volumes) i=$((i + 1)) ;;
    --pipe-suffix)
      i=$((i + 1))
      if [ "$i" -ge ${#args[@]} ]; then serves=0; break; fi
      suffix=${args[i]}
      ;;
    *) serves=0; break ;;
  esac
done
if ! valid_suffix "$suffix"; then serves=0; fi
if [ "$serves" -eq 0 ]; then
  status=0
  "${env_args[@]}" "${run_as[@]}" "$bin" --console --pipe-suffix "$suffix" "$@" || status=$?
  exit "$status"
fi

if [ -n "$runtime_dir" ]; then
  socket=$runtime_dir/vornafile-engine-$suffix.sock
else
  socket=/tmp/vornafile-$uid/vornafile-engine-$suffix.sock
fi
# From here on a stop signal is this script's to take (below), also one
# that comes before the server is started: the server is then ended as soon
# as it is. Its messages go on when where they go has gone (a closed
# terminal hangs up its session; the reader of a pipe, as in
# `scripts/run.sh 2>&1 | tee log`, ends with Ctrl-C too): a message that
# cannot be written changes nothing of how the script ends. Each is written
# by a subshell that ignores SIGPIPE, so a closed pipe fails that one
# write, whose complaint goes nowhere, and the stop signals too: a message
# held up by a full pipe when the group's signal comes is not killed by it
# (bash would then report that end on the same pipe). The script ignores
# SIGPIPE itself, so that no report of bash's own can end it either.
server=
stops=0
trap 'stops=$((stops + 1)); if [ -n "$server" ]; then kill -TERM "$server" 2>/dev/null || true; fi' INT TERM HUP
trap '' PIPE
tell() { (trap '' PIPE HUP TERM INT; echo "$1" >&2 2>/dev/null) || true; }
if [ -n "$ran_as" ]; then tell "$ran_as"; fi
tell "소켓: $socket"
tell "서버 로그 (Ctrl-C로 종료):"

# The server runs in the background so that a stop signal reaches this
# script, which ends the server and waits for it. Ctrl-C in a terminal
# signals the whole foreground process group, the server too, as do
# `kill -INT -<pgid>` and `timeout -s INT`: the server then ends by that
# signal (it removes its socket and raises the signal again). Once a stop
# signal reached this script, an end by SIGINT, SIGTERM or SIGHUP is the
# normal one; any other end (a crash, a kill from elsewhere, a failed
# start) is told and is this script's exit status too (128 + the signal,
# as shells do).
"${env_args[@]}" "${run_as[@]}" "$bin" --console --pipe-suffix "$suffix" "$@" &
server=$!
if [ "$stops" -gt 0 ]; then kill -TERM "$server" 2>/dev/null || true; fi
# A signal that comes in cuts a wait short: wait again until a wait ends
# without one (the shell keeps the server's status for every later wait).
# The wait's standard error is closed to bash's own report of a server
# killed by a signal ("line N: ... Killed"), which the message below
# replaces. Once a stop signal came, the server is told again each second
# until it has ended: a signal sent to it while it was being started,
# between the shell's fork and its exec, is taken by the shell's own
# handler there and lost.
while :; do
  seen=$stops
  status=0
  if [ "$stops" -gt 0 ] && kill -0 "$server" 2>/dev/null; then
    sleep 1 &
    nap=$!
    # A stop signal that cuts this wait short leaves `ended` unset.
    wait -n -p ended "$server" "$nap" 2>/dev/null || status=$?
    if [ "${ended-}" != "$nap" ]; then
      kill "$nap" 2>/dev/null || true
      wait "$nap" 2>/dev/null || true
    fi
    if [ "${ended-}" = "$server" ]; then
      # Its status as the shell keeps it: `wait -n` gives -1 for a server
      # whose end the shell had already taken in.
      status=0
      wait "$server" 2>/dev/null || status=$?
      break
    fi
    if [ "${ended-}" = "$nap" ]; then kill -TERM "$server" 2>/dev/null || true; fi
    continue
  fi
  wait "$server" 2>/dev/null || status=$?
  if [ "$stops" -eq "$seen" ]; then break; fi
done
if [ "$stops" -gt 0 ]; then
  # -1: bash lost the status of a server whose end it took in while a stop
  # signal cut its wait short; the server did end, after the stop.
  case $status in
    0 | -1 | $((128 + 1)) | $((128 + 2)) | $((128 + 15))) tell "서버를 끝냈습니다."; exit 0 ;;
  esac
fi
if [ "$status" -gt 128 ]; then
  sig=$((status - 128))
  tell "서버가 신호 $sig(SIG$(kill -l "$sig" 2>/dev/null || echo '?'))로 끝났습니다."
elif [ "$status" -ne 0 ]; then
  tell "서버가 종료 코드 $status 로 끝났습니다."
fi
exit "$status"
