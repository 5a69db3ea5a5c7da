#!/usr/bin/env bash
# Installs every Debian package VornaFile needs to build, test and benchmark.
# Idempotent: installs only what is missing. Run as root (or through sudo).
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkgconf
  # fuzzing (scripts/fuzz.sh): clang 16 with libc++ 16, which has std::expected
  clang-16 libclang-rt-16-dev libc++-16-dev libc++abi-16-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev plocate util-linux e2fsprogs
  # broker tests: the service unit's system call filter, applied without systemd
  libseccomp-dev
  # engine
  libtbb-dev libutf8proc-dev libblkid-dev
  # replies and settings
  nlohmann-json3-dev
  # service host and broker: sd_notify and sd-login, socket ACLs
  libsystemd-dev libacl1-dev acl
  # desktop program: GTK 3, WebKitGTK 4.1, the tray, compressed assets, update signatures
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libbrotli-dev libsodium-dev
  curl openssl
  # update tests: the local HTTPS server
  python3
  # desktop and page tests: a virtual display, a session bus, a headless browser;
  # xwininfo and xprop read the window's class and icon
  xvfb xauth dbus dbus-x11 chromium fonts-noto-cjk nodejs x11-utils
  # packages: the icon's PNG sizes rendered from its SVG, the desktop entry's and
  # the metainfo's validators, the package checks (dpkg-shlibdeps, lintian)
  librsvg2-bin desktop-file-utils appstream dpkg-dev lintian
  # desktop tests: a system tray that speaks only XEmbed
  trayer
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Page tests: playwright-core, pinned by tests/ui/package-lock.json. It drives
# Debian's chromium, so no browser is downloaded. Without the registry the
# page tests still run their node part and skip the browser with a note.
ui_tests="$(dirname "$0")/../tests/ui"
if [ -f "$ui_tests/package-lock.json" ]; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --prefix "$ui_tests" --no-audit --no-fund --prefer-offline \
    || echo "setup: npm ci in tests/ui failed; the browser page tests will be skipped" >&2
fi
