#!/usr/bin/env bash
# Crashes the sample product under Xvfb + Wine and shows what the sender makes of it.
# Builds nothing: give it the bin folder of a win64 build.
#   scripts/e2e-demo.sh [--silent] [BIN_DIR]      (default BIN_DIR: build/win64/bin)
# Normal mode: waits for the report dialog, saves a screenshot and prints its path.
# Silent mode: waits for the sender to end, then lists the collected files and the archive.
# Message boxes on the way are saved as screenshots and dismissed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mode=()
bin=""
for arg in "$@"; do
  case "$arg" in
    --silent) mode=(--silent) ;;
    -h|--help) sed -n '2,7p' "$0"; exit 0 ;;
    *) bin=$arg ;;
  esac
done
bin=${bin:-$root/build/win64/bin}
if [ ! -d "$bin" ]; then
  echo "e2e-demo: no folder $bin; build the win64 preset first" >&2
  exit 2
fi
bin=$(cd "$bin" && pwd)
for needed in "$bin/Main.exe" "$bin/VXCrashReport.exe" "$bin/../tests/e2e/vxdriver.exe"; do
  if [ ! -f "$needed" ]; then
    echo "e2e-demo: $needed is missing; build the win64 preset first" >&2
    exit 2
  fi
done
exec python3 "$root/tests/e2e/harness/demo.py" --bin "$bin" "${mode[@]}"
