#!/usr/bin/env bash
# Installs the Debian packages that are missing. Quick when all are present.
#   install-deps.sh         what building and running the application need (make run)
#   install-deps.sh --test  that, and what the tests, the real-window and real-tool runs and the
#                           benchmarks add (make test)
# Runs as a normal user: only the package installation itself goes through sudo.
set -euo pipefail

BUILD_RUN_PACKAGES=(
  build-essential cmake ninja-build pkg-config ca-certificates
  nlohmann-json3-dev libfmt-dev
  libcurl4-openssl-dev libssl-dev libboost-dev libboost-context-dev libtomlplusplus-dev libsodium-dev
  libsecret-1-dev libbrotli-dev libglib2.0-dev libgtk-3-dev libwebkit2gtk-4.1-dev zlib1g-dev
  libdbusmenu-glib-dev libc-ares-dev
  nodejs npm
)
TEST_PACKAGES=(
  git libgtest-dev libgmock-dev openssl brotli
  xvfb xauth xdotool imagemagick webkit2gtk-driver openbox x11-utils
  dbus dbus-x11 gnome-keyring libsecret-tools python3-dbus
  chromium fonts-noto-cjk python3 nginx-light iproute2
  clang-14 libclang-rt-14-dev libbenchmark-dev wrk
  minisign desktop-file-utils zsh weston
  strace
)

case "${1:-}" in
  "") PACKAGES=("${BUILD_RUN_PACKAGES[@]}") ;;
  --test) PACKAGES=("${BUILD_RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}") ;;
  --list) printf '%s\n' "${BUILD_RUN_PACKAGES[@]}"; exit 0 ;;
  --list-test) printf '%s\n' "${BUILD_RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}"; exit 0 ;;
  *) echo "usage: install-deps.sh [--test | --list | --list-test]" >&2; exit 2 ;;
esac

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

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps: missing ${missing[*]}; install them as root (sudo is not available)" >&2; exit 1; }
  SUDO=(sudo)
fi
echo "installing: ${missing[*]}"
# several builds may install at once: wait for the package lock rather than fail
"${SUDO[@]}" apt-get -o DPkg::Lock::Timeout=900 update -qq
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}"
