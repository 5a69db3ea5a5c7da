#!/bin/sh
# Builds both packages from a built release tree, unpacks them into a
# scratch root with dpkg -x and checks what each holds and needs; the
# packaged programs must run from there, the desktop entry must name what
# the package installs, and lintian must report no error (its warnings are
# printed). Exit 77: dpkg-deb or lintian missing, skipped.
#   check-packages.sh <build dir> <source dir>
set -eu
build=$1
source=$2
command -v dpkg-deb >/dev/null 2>&1 || exit 77
command -v lintian >/dev/null 2>&1 || exit 77
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() {
  echo "FAIL: $*" >&2
  status=1
}

if ! (cd "$build" && cpack -B "$work/pkg") >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  exit 1
fi
service=$(ls "$work"/pkg/vornafile-service_*.deb)
desktop=$(ls "$work"/pkg/vornafile_*.deb)
version=$(dpkg-deb -f "$service" Version)
root=$work/root
dpkg -x "$service" "$root"
dpkg -x "$desktop" "$root"

# Each file in the package it belongs to, and in no other.
holds() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's|^\./||' | grep -qx "$2"; }
for f in usr/lib/vornafile/vorna-service usr/lib/systemd/system/vornafile-index.service var/lib/vornafile/ \
  usr/share/doc/vornafile-service/copyright; do
  holds "$service" "$f" || fail "vornafile-service lacks $f"
  holds "$desktop" "$f" && fail "vornafile carries $f"
done
entry=usr/share/applications/app.vornafile.app.desktop
for f in usr/lib/vornafile/vornafile usr/bin/vornafile "$entry" usr/share/metainfo/app.vornafile.app.metainfo.xml \
  usr/share/icons/hicolor/scalable/apps/app.vornafile.app.svg usr/share/doc/vornafile/copyright; do
  holds "$desktop" "$f" || fail "vornafile lacks $f"
  holds "$service" "$f" && fail "vornafile-service carries $f"
done

# What each needs: the desktop program the service of its own version and
# a Hangul font; the service nothing of the desktop.
desktop_depends=$(dpkg-deb -f "$desktop" Depends)
service_depends=$(dpkg-deb -f "$service" Depends)
echo "$desktop_depends" | grep -q "vornafile-service (= $version)" || fail "vornafile depends: $desktop_depends"
echo "$desktop_depends" | grep -q "fonts-noto-cjk | fonts-nanum" || fail "vornafile needs no Hangul font: $desktop_depends"
echo "$service_depends" | grep -Eq "gtk|webkit|ayatana|fonts-" && fail "vornafile-service pulls the desktop: $service_depends"

# The command on PATH is the program, and the packaged (stripped) programs run.
[ "$(readlink "$root/usr/bin/vornafile")" = ../lib/vornafile/vornafile ] || fail "usr/bin/vornafile is no link to the program"
"$root/usr/bin/vornafile" --help | grep -q '^사용법: vornafile' || fail "the packaged vornafile does not run"
"$root/usr/lib/vornafile/vorna-service" --help | grep -q '^사용법: vorna-service' || fail "the packaged vorna-service does not run"

# The desktop entry names what the package installs: its command, its icon
# in every size, the window class the program sets (its identifier); the
# metainfo launches that entry.
value() { sed -n "s/^$1=//p" "$root/$entry"; }
[ "$(value Exec)" = vornafile ] && [ -x "$root/usr/bin/vornafile" ] || fail "Exec=$(value Exec) is not installed"
icon=$(value Icon)
identifier=$(sed -n 's/^ *"identifier": *"\([^"]*\)".*/\1/p' "$source/app/app_config.json")
[ "$(value StartupWMClass)" = "$identifier" ] || fail "StartupWMClass=$(value StartupWMClass), the window's class is $identifier"
[ "$icon" = "$identifier" ] || fail "Icon=$icon is not the program's icon name $identifier"
for size in 16 24 32 48 64 128 256 512; do
  png=$root/usr/share/icons/hicolor/${size}x${size}/apps/$icon.png
  # The PNG header's width and height, big-endian at bytes 16 and 20.
  dims=$(od -An -tu1 -j16 -N8 "$png" 2>/dev/null | awk '{print $3*256+$4 "x" $7*256+$8}')
  [ "$dims" = "${size}x${size}" ] || fail "icon $size: $png is ${dims:-missing}"
done
grep -q "<launchable type=\"desktop-id\">$(basename "$entry")</launchable>" \
  "$root/usr/share/metainfo/app.vornafile.app.metainfo.xml" || fail "the metainfo launches another entry"
grep -q "<release version=\"$version\"" "$root/usr/share/metainfo/app.vornafile.app.metainfo.xml" ||
  fail "the metainfo's release is not $version"

# lintian: errors fail, the rest is shown.
lintian --tag-display-limit 0 "$service" "$desktop" >"$work/lintian.txt" 2>&1 || true
cat "$work/lintian.txt"
grep -q '^E:' "$work/lintian.txt" && fail "lintian reports errors"
exit $status
