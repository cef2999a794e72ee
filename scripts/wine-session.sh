# Sourced by the test and demo scripts: a private X display and a warm Wine prefix.
#   vx_wine_start PREFIX   starts Xvfb on a free display, exports DISPLAY and
#                          VX_WINEPREFIX, prepares the prefix, keeps wineserver up
#   vx_wine_stop           stops both again
VX_WINE=/usr/lib/wine/wine64
VX_WINESERVER=/usr/lib/wine/wineserver64
[ -x "$VX_WINESERVER" ] || VX_WINESERVER=/usr/lib/wine/wineserver

vx_wine_start() {
  local prefix="$1"
  mkdir -p "$prefix"
  export VX_WINEPREFIX="$prefix" WINEPREFIX="$prefix" WINEDEBUG=-all
  export WINEDLLOVERRIDES="winedbg.exe=d;mscoree,mshtml="
  # Xvfb picks a free display itself and tells us which (never a fixed number).
  local fifo
  fifo=$(mktemp -u)
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
  VX_XVFB_PID=$!
  local display
  read -r display <"$fifo"
  rm -f "$fifo"
  export DISPLAY=":$display"
  local fresh=0
  [ -f "$prefix/system.reg" ] || fresh=1
  # A prefix made before wine32 could run holds no 32-bit system (syswow64) and
  # cannot load 32-bit programs ("could not load kernel32.dll"): make it anew.
  if [ "$fresh" = 0 ] && [ ! -f "$prefix/drive_c/windows/syswow64/kernel32.dll" ] &&
      bash "$(dirname "${BASH_SOURCE[0]}")/wine32-probe.sh" >/dev/null; then
    rm -rf "$prefix"
    mkdir -p "$prefix"
    fresh=1
  fi
  if [ "$fresh" = 1 ]; then
    "$VX_WINE" wineboot -i >/dev/null 2>&1 || true
    # Debian's Wine looks for its fonts in the wrong folder; without a window
    # manager Wine must draw the captions itself.
    "$VX_WINE" reg add 'HKCU\Software\Wine\Fonts' /v Path /d 'Z:\usr\share\wine\fonts' /f >/dev/null 2>&1 || true
    "$VX_WINE" reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /d N /f >/dev/null 2>&1 || true
    "$VX_WINE" reg add 'HKCU\Software\Wine\Fonts\Replacements' /v 'Courier New' /d 'DejaVu Sans Mono' /f >/dev/null 2>&1 || true
    "$VX_WINE" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1 || true
  fi
  "$VX_WINESERVER" -p || true  # already running after wineboot
  "$VX_WINE" cmd /c exit >/dev/null 2>&1 || true
}

vx_wine_stop() {
  [ -n "${VX_WINEPREFIX:-}" ] && WINEPREFIX="$VX_WINEPREFIX" "$VX_WINESERVER" -k >/dev/null 2>&1 || true
  [ -n "${VX_XVFB_PID:-}" ] && kill "$VX_XVFB_PID" >/dev/null 2>&1 || true
  VX_XVFB_PID=
}
