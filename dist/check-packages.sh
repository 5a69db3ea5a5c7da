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
  usr/share/doc/vornafile-service/copyright usr/share/lintian/overrides/vornafile-service; do
  holds "$service" "$f" || fail "vornafile-service lacks $f"
  holds "$desktop" "$f" && fail "vornafile carries $f"
done
entry=usr/share/applications/app.vornafile.app.desktop
for f in usr/lib/vornafile/vornafile usr/bin/vornafile "$entry" usr/share/metainfo/app.vornafile.app.metainfo.xml \
  usr/share/icons/hicolor/scalable/apps/app.vornafile.app.svg usr/share/doc/vornafile/copyright \
  usr/share/man/man1/vornafile.1.gz usr/share/lintian/overrides/vornafile; do
  holds "$desktop" "$f" || fail "vornafile lacks $f"
  holds "$service" "$f" && fail "vornafile-service carries $f"
done

# What each needs: the desktop program the service of its own version and
# a Hangul font; the service nothing of the desktop.
desktop_depends=$(dpkg-deb -f "$desktop" Depends)
service_depends=$(dpkg-deb -f "$service" Depends)
echo "$desktop_depends" | grep -q "vornafile-service (= $version)" || fail "vornafile depends: $desktop_depends"
echo "$desktop_depends" | grep -q "fonts-noto-cjk | fonts-nanum" || fail "vornafile needs no Hangul font: $desktop_depends"
echo "$desktop_depends" | grep -Eq "(^|, )curl(,|$| )" || fail "vornafile does not depend on curl: $desktop_depends"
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

# Installed with dpkg into a scratch root, maintainer scripts and all: the
# scripts run outside it with DPKG_ROOT set, as in an image build where no
# systemd runs. Installing enables the unit, an upgrade keeps an
# administrator's disable, removing masks it, and a purge leaves no link.
unit=vornafile-index.service
inst=$work/installed
mkdir -p "$inst/var/lib/dpkg/info" "$inst/var/lib/dpkg/updates" "$inst/var/lib/dpkg/triggers"
: >"$inst/var/lib/dpkg/status"
in_root() { dpkg --root="$inst" --force-script-chrootless --force-depends --force-not-root --log=/dev/null "$@"; }
wants=$inst/etc/systemd/system/multi-user.target.wants/$unit
mask=$inst/etc/systemd/system/$unit
if command -v deb-systemd-helper >/dev/null 2>&1; then
  in_root -i "$service" "$desktop" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg could not install both packages"; }
  for p in vornafile-service vornafile; do
    got=$(dpkg-query --root="$inst" -W -f='${Version} ${db:Status-Abbrev}' "$p" 2>/dev/null || true)
    [ "$got" = "$version ii " ] || fail "$p installed as '$got', not $version"
  done
  dpkg-query --root="$inst" -W -f='${Depends}' vornafile | grep -Eq "(^|, )curl(,|$| )" ||
    fail "the installed vornafile does not depend on curl"
  [ -L "$wants" ] && [ -f "$inst$(readlink "$wants")" ] || fail "installing did not enable $unit"
  # An upgrade (the same version again) keeps the administrator's choice:
  # a unit disabled (its link removed, as systemctl disable does) stays so.
  target=$(readlink "$wants" || echo /usr/lib/systemd/system/$unit)
  rm -f "$wants"
  in_root -i "$service" >>"$work/dpkg.log" 2>&1 || fail "dpkg could not upgrade vornafile-service"
  [ -e "$wants" ] && fail "an upgrade enabled $unit again after it was disabled"
  mkdir -p "${wants%/*}" && ln -sf "$target" "$wants"
  # The README's removal and purge commands, as apt plans them against the
  # scratch root's database (a simulation: apt changes nothing and takes no
  # lock): installed, both packages are purged with one command; once they
  # are removed, vornafile-service is left to purge (its enablement and
  # state stay until then), while vornafile, which leaves nothing behind,
  # is no longer known to apt, and naming it fails the whole command.
  plan() {
    apt-get -s -o Dir::State::status="$inst/var/lib/dpkg/status" -o Dir::Cache::pkgcache= \
      -o Dir::Cache::srcpkgcache= -o Debug::NoLocking=1 "$@" 2>&1
  }
  if command -v apt-get >/dev/null 2>&1; then
    planned=$(plan purge vornafile vornafile-service) &&
      echo "$planned" | grep -Eq '^Purg vornafile( |$)' && echo "$planned" | grep -Eq '^Purg vornafile-service( |$)' ||
      fail "apt purge vornafile vornafile-service, installed: $planned"
    planned=$(plan remove vornafile vornafile-service) &&
      echo "$planned" | grep -Eq '^Remv vornafile( |$)' && echo "$planned" | grep -Eq '^Remv vornafile-service( |$)' ||
      fail "apt remove vornafile vornafile-service: $planned"
  fi
  in_root -r vornafile vornafile-service >>"$work/dpkg.log" 2>&1 || fail "dpkg could not remove the packages"
  [ "$(readlink "$mask" 2>/dev/null)" = /dev/null ] || fail "removing did not mask $unit"
  if command -v apt-get >/dev/null 2>&1; then
    planned=$(plan purge vornafile-service) && echo "$planned" | grep -Eq '^Purg vornafile-service( |$)' ||
      fail "apt purge vornafile-service, removed: $planned"
    plan purge vornafile vornafile-service | grep -q 'Unable to locate package vornafile$' ||
      fail "after a removal apt knows vornafile again: say so in the README"
  fi
  in_root -P vornafile-service >>"$work/dpkg.log" 2>&1 || fail "dpkg could not purge vornafile-service"
  left=$(find "$inst/etc" "$inst/var/lib/systemd" -name "$unit*" 2>/dev/null)
  [ -z "$left" ] || fail "purging left: $left"
  [ -e "$inst/var/lib/vornafile" ] && fail "purging left /var/lib/vornafile"
else
  echo "deb-systemd-helper missing: the scratch-root install is not checked"
fi

# Where systemd runs, the scripts start the service on a new install,
# restart it on an upgrade and stop it on removal, and say nothing; where it
# does not (a container, a chroot, another init), they only record the
# enablement and the postinst says that the service was not started and
# what starts it. They run with stand-ins for systemctl and the
# deb-systemd tools that note their arguments, in a mount namespace of
# their own with a fresh /run, where /run/systemd/system exists when
# systemd "runs" (root only).
if [ "$(id -u)" -eq 0 ] && unshare -m true 2>/dev/null; then
  stub=$work/stub
  mkdir -p "$stub" "$work/scripts"
  for tool in systemctl deb-systemd-invoke deb-systemd-helper; do
    printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$work/calls" >"$stub/$tool"
    chmod +x "$stub/$tool"
  done
  # A unit the administrator disabled was not enabled before the upgrade.
  printf 'case "$*" in *was-enabled*) [ ! -e "%s" ] ;; esac\n' "$work/disabled" >>"$stub/deb-systemd-helper"
  dpkg-deb -e "$service" "$work/scripts"
  program=$(sed -n 's/^ExecStart=//p' "$root/usr/lib/systemd/system/$unit")
  # script | arguments | systemd: runs, none, or none with the unit disabled | the calls it makes |
  # what it says, parts joined by ~ (empty: nothing)
  while IFS='|' read -r script args systemd want says; do
    : >"$work/calls"
    rm -f "$work/disabled"
    [ "$systemd" = "none, disabled" ] && : >"$work/disabled"
    setup='mount -t tmpfs none /run'
    [ "$systemd" = runs ] && setup="$setup && mkdir -p /run/systemd/system"
    # shellcheck disable=SC2086
    unshare -m sh -c "$setup"' && PATH="$0:$PATH" exec sh "$@"' \
      "$stub" "$work/scripts/$script" $args >"$work/said" 2>&1 || fail "$script $args ($systemd) failed: $(cat "$work/said")"
    got=$(tr '\n' ';' <"$work/calls")
    [ "$got" = "$want" ] || fail "$script $args ($systemd): $got, not $want"
    if [ -z "$says" ]; then
      [ -s "$work/said" ] && fail "$script $args ($systemd) says: $(cat "$work/said")"
    else
      echo "$says" | tr '~' '\n' | while IFS= read -r part; do
        grep -qF -- "$part" "$work/said" || echo "$part"
      done >"$work/unsaid"
      [ -s "$work/unsaid" ] && fail "$script $args ($systemd) does not say: $(cat "$work/unsaid")
it says: $(cat "$work/said")"
    fi
  done <<EOF
postinst|configure|runs|deb-systemd-helper unmask $unit;deb-systemd-helper --quiet was-enabled $unit;deb-systemd-helper enable $unit;systemctl --system daemon-reload;deb-systemd-invoke start $unit;|
postinst|configure 0.0.9|runs|deb-systemd-helper unmask $unit;deb-systemd-helper --quiet was-enabled $unit;deb-systemd-helper enable $unit;systemctl --system daemon-reload;deb-systemd-invoke restart $unit;|
postinst|configure|none|deb-systemd-helper unmask $unit;deb-systemd-helper --quiet was-enabled $unit;deb-systemd-helper enable $unit;|$unit was not started: systemd is not running~needs systemd and systemd-logind~it is enabled and starts when this system boots with systemd~$program --console --pipe-suffix dev~VORNA_PIPE_SUFFIX=dev vornafile --spawn-service
postinst|configure 0.0.9|none, disabled|deb-systemd-helper unmask $unit;deb-systemd-helper --quiet was-enabled $unit;deb-systemd-helper update-state $unit;|$unit was not started: systemd is not running~it stays disabled~sudo systemctl enable --now vornafile-index~$program --console --pipe-suffix dev
prerm|upgrade 0.0.9|runs||
prerm|remove|runs|deb-systemd-invoke stop $unit;|
prerm|remove|none||
postrm|remove|runs|systemctl --system daemon-reload;deb-systemd-helper mask $unit;|
postrm|remove|none|deb-systemd-helper mask $unit;|
postrm|purge|runs|deb-systemd-helper purge $unit;deb-systemd-helper unmask $unit;|
EOF
  # What the postinst says is not what it does: where its message cannot be
  # written (the installing terminal gone, its error output closed), the
  # package is configured all the same.
  for closed in '2>&-' '2>/dev/full'; do
    unshare -m sh -c 'mount -t tmpfs none /run && PATH="$0:$PATH" exec sh "$@" '"$closed" \
      "$stub" "$work/scripts/postinst" configure >"$work/said" || fail "postinst configure (no systemd, error output $closed) failed"
  done
fi

# The manual page is the program's own help.
zcat "$root/usr/share/man/man1/vornafile.1.gz" | grep -q -- '^\.B \\-\\-spawn\\-service' ||
  fail "the manual page lacks the program's options"

# lintian: errors and warnings fail (the modes kept on purpose are
# overridden, each with its reason); the rest is shown.
lintian --tag-display-limit 0 "$service" "$desktop" >"$work/lintian.txt" 2>&1 || true
cat "$work/lintian.txt"
grep -q '^E:' "$work/lintian.txt" && fail "lintian reports errors"
grep -q '^W:' "$work/lintian.txt" && fail "lintian reports warnings"
exit $status
