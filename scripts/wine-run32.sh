#!/usr/bin/env bash
# Runs one 32-bit Windows program under wine32, as wine-run.sh does for 64-bit ones.
# Where 32-bit programs cannot start (no wine32, or a kernel without IA-32
# emulation) it says why and exits 77, which the win32 tests take as "skipped".
VX_WINE_LOADER=/usr/lib/wine/wine
if ! reason=$(bash "$(dirname "$0")/wine32-probe.sh"); then
  echo "skipped: $reason" >&2
  exit 77
fi
export VX_WINE_LOADER
exec "$(dirname "$0")/wine-run.sh" "$@"
