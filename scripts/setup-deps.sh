#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Safe to run again: packages already present are left alone.
set -euo pipefail

packages=(
  build-essential cmake ninja-build mold pkg-config git ca-certificates
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libicu-dev
  libcurl4-openssl-dev libssl-dev openssl curl
  zlib1g-dev libzstd-dev zstd
  libqrencode-dev libpng-dev
  libsqlite3-dev sqlite3
  libsecret-1-dev gnome-keyring dbus dbus-x11 libglib2.0-bin
  libacl1-dev acl
  libcpp-httplib-dev
  chromium
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev
  xvfb xauth x11-utils xdotool trayer dunst imagemagick python3 at-spi2-core
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The page is built with the machine's Node.js (20 or later) and its npm.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "setup-deps: Node.js 20 or later with npm is needed to build the page" >&2
  exit 1
fi
if [ "$(node -p 'process.versions.node.split(".")[0]')" -lt 20 ]; then
  echo "setup-deps: Node.js $(node --version) is too old for the page build (20 or later)" >&2
  exit 1
fi
