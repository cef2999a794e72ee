#!/usr/bin/env bash
# Runs one Windows program under Wine with the project's test settings: the
# 64-bit loader, or the one VX_WINE_LOADER names (wine-run32.sh: the 32-bit one).
# WINEPREFIX defaults to a prefix inside the build folder (VX_WINEPREFIX overrides).
set -e
: "${WINEPREFIX:=${VX_WINEPREFIX:-$PWD/wineprefix}}"
export WINEPREFIX
export WINEDEBUG=${WINEDEBUG:--all}
# winedbg disabled: a crashing program must exit non-zero instead of waiting on a crash dialog.
export WINEDLLOVERRIDES="winedbg.exe=d;mscoree,mshtml=${VX_EXTRA_DLLOVERRIDES:+;$VX_EXTRA_DLLOVERRIDES}"
exec "${VX_WINE_LOADER:-/usr/lib/wine/wine64}" "$@"
