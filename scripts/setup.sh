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
  libgmime-3.0-dev libsqlite3-dev libssl-dev libcurl4-openssl-dev libpq-dev libmimalloc-dev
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
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
# The 32-bit build's tests run under Debian's wine32 (i386), beside the 64-bit Wine.
# It installs everywhere; it starts only where the kernel runs 32-bit programs
# (IA-32 emulation on: a kernel booted with ia32_emulation=off refuses them, and
# the 32-bit tier then skips its tests with that reason).
if ! dpkg-query -W -f='${Status}' wine32:i386 2>/dev/null | grep -q "install ok installed"; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  dpkg --print-foreign-architectures | grep -qx i386 || $SUDO dpkg --add-architecture i386
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q wine32
fi
echo "setup: all packages present"
