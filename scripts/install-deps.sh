#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Quick when all are present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libgtest-dev libgmock-dev nlohmann-json3-dev libfmt-dev
  libcurl4-openssl-dev libboost-dev libtomlplusplus-dev libsodium-dev
  libsecret-1-dev libbrotli-dev brotli libglib2.0-dev libgtk-3-dev libwebkit2gtk-4.1-dev
  libdbusmenu-glib-dev
  xvfb xauth xdotool imagemagick webkit2gtk-driver openbox x11-utils
  dbus dbus-x11 gnome-keyring libsecret-tools python3-dbus
  nodejs npm chromium fonts-noto-cjk python3 nginx-light iproute2
  clang-14 libclang-rt-14-dev libbenchmark-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# node and npm may come from outside Debian on some machines
if command -v node >/dev/null && command -v npm >/dev/null; then
  tmp=(); for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || tmp+=("$p"); done; missing=("${tmp[@]}")
fi
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
echo "installing: ${missing[*]}"
# several builds may install at once: wait for the package lock rather than fail
$SUDO apt-get -o DPkg::Lock::Timeout=900 update -qq
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}"
