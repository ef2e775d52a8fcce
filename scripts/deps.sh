#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests, the benchmarks and the demo need.
# Only missing packages are installed; quiet when everything is present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev llvm clang-format clang-tidy
  libgcrypt20-dev libpugixml-dev libxml2-utils libtclap-dev
  iproute2 iputils-ping iperf3 iptables busybox isc-dhcp-client dhcpcd-base
  libsystemd-dev libcurl4-openssl-dev
  dbus-daemon systemd libglib2.0-bin python3-dbus
  libssl-dev libzip-dev zlib1g-dev libcpp-httplib-dev
  qt6-base-dev fonts-dejavu-core
  g++-mingw-w64-x86-64-posix wine wine64 wine64-preloader xvfb xauth
  libz-mingw-w64-dev osslsigncode openssl python3
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "deps: installing ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
