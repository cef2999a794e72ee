#!/usr/bin/env bash
# Every test tier: the portable core natively under ASan/UBSan (unit, peer), the
# Windows build with its Win32 and end-to-end tests under Wine, and the 32-bit build.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=${VX_JOBS:-2}

bash scripts/setup.sh

echo "== native: build and unit/peer tests"
cmake --preset native >/dev/null
cmake --build --preset native -j"$JOBS"
ctest --preset native -j"$JOBS"

echo "== win32: build and link (32-bit code cannot run here)"
cmake --preset win32 >/dev/null
cmake --build --preset win32 -j"$JOBS"

echo "== win64: build, then Win32 and end-to-end tests under Wine"
cmake --preset win64 >/dev/null
cmake --build --preset win64 -j"$JOBS"
source scripts/wine-session.sh
trap vx_wine_stop EXIT
vx_wine_start "$ROOT/build/win64/wineprefix"
export VX_ARTIFACTS="$ROOT/build/artifacts"
mkdir -p "$VX_ARTIFACTS"
ctest --preset win64 -j1
echo "== all tiers passed; screenshots and other artifacts in $VX_ARTIFACTS"
