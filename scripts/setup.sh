#!/usr/bin/env bash
# Installs everything the project needs on a fresh Debian 12 machine, through apt only.
# Idempotent: packages already present are skipped by apt; safe to run again.
set -euo pipefail

PKGS=(
  cmake ninja-build g++ pkg-config python3 zlib1g-dev libdeflate-dev googletest
  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix binutils-mingw-w64 libz-mingw-w64-dev
  wine wine64 fonts-wine fonts-dejavu-core xvfb x11-utils
  unzip zip p7zip-full pigz imagemagick xdotool
  chromium
  clang lld-14 libclang-rt-14-dev llvm-14 llvm-14-dev
  dpkg-dev file debootstrap
  libgmime-3.0-dev libsqlite3-dev libssl-dev libcurl4-openssl-dev libpq-dev
  postgresql dovecot-imapd openssl
)

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  # 32-bit Wine cannot start on these kernels: never add the i386 architecture.
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
echo "setup: all packages present"
