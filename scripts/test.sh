#!/usr/bin/env bash
# Every test tier: the portable core natively under ASan/UBSan (unit, peer), the
# desk's tools as a Debian package installed on a clean Debian 12, brief fuzzing of
# the writers, the 32-bit build with its Win32 tests under 32-bit Wine, and the
# 64-bit build with its Win32 and end-to-end tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=${VX_JOBS:-2}

bash scripts/setup.sh
export VX_ARTIFACTS="$ROOT/build/artifacts"
mkdir -p "$VX_ARTIFACTS"

echo "== native: build and unit/peer tests, the triage page in headless Chromium (label browser)"
cmake --preset native >/dev/null
cmake --build --preset native -j"$JOBS"
ctest --preset native -j"$JOBS"

echo "== release: the desk's tools without sanitizers, their Debian package on a clean Debian 12 (label deb)"
cmake --preset release >/dev/null
cmake --build --preset release -j"$JOBS"
ctest --preset release

echo "== fuzz: brief runs of the writers' round-trip targets and the report readers' targets (clang, libFuzzer)"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$JOBS"
# The readers' targets also start from the real report fixtures and their dumps (read-only seeds).
mkdir -p build/fuzz/corpus build/fuzz/seeds/dumps
for report in report/fixtures/*.vxc report/fuzz_seeds/*.vxc; do
  unzip -p "$report" VXCrash.dmp >"build/fuzz/seeds/dumps/$(basename "$report" .vxc).dmp"
done
for target in fuzz_export_roundtrip fuzz_zip_roundtrip fuzz_minidump_reader fuzz_report_archive \
    fuzz_symbol_file fuzz_stack_stream fuzz_unwind_data; do
  mkdir -p "build/fuzz/corpus/$target"
  seeds=""
  case $target in
    fuzz_report_archive) seeds="report/fixtures report/fuzz_seeds" ;;
    fuzz_minidump_reader) seeds=build/fuzz/seeds/dumps ;;
    fuzz_symbol_file) seeds=stackwalk/fuzz_seeds/symbols ;;
    fuzz_unwind_data) seeds=stackwalk/fuzz_seeds/images ;;
  esac
  build/fuzz/bin/$target -max_total_time="${VX_FUZZ_SECONDS:-20}" "build/fuzz/corpus/$target" $seeds 2>&1 | tail -n 1
done

echo "== win32: build, then its Win32 tests under 32-bit Wine (skipped, with the reason, where wine32 cannot start)"
cmake --preset win32 >/dev/null
cmake --build --preset win32 -j"$JOBS"
source scripts/wine-session.sh
trap vx_wine_stop EXIT
win32_start=$SECONDS
if reason=$(bash scripts/wine32-probe.sh); then
  vx_wine_start "$ROOT/build/win32/wineprefix"
  ctest --preset win32 -j1
  vx_wine_stop
else
  echo "win32: 32-bit programs cannot run here: $reason"
  ctest --preset win32 -j1
fi
echo "== win32 tests took $((SECONDS - win32_start)) s"

echo "== win64: build, then Win32 and end-to-end tests under Wine"
cmake --preset win64 >/dev/null
cmake --build --preset win64 -j"$JOBS"
vx_wine_start "$ROOT/build/win64/wineprefix"
ctest --preset win64 -j1
echo "== all tiers passed; screenshots and other artifacts in $VX_ARTIFACTS"
