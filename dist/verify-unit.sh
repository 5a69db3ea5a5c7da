#!/bin/sh
# Checks the unit file with systemd-analyze, pointing ExecStart at the built
# program (the installed one need not exist here). Exit 77: no tool, skipped.
#   verify-unit.sh <unit file> <vorna-service>
set -eu
command -v systemd-analyze >/dev/null 2>&1 || exit 77
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed "s|^ExecStart=.*|ExecStart=$2|" "$1" > "$dir/vornafile-index.service"
systemd-analyze verify --man=no "$dir/vornafile-index.service"
