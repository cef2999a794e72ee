#!/usr/bin/env bash
# Exits 0 when 32-bit Windows programs can run here (wine32's loader starts);
# else prints why on standard output and exits 1.
loader=/usr/lib/wine/wine
if [ ! -x "$loader" ]; then
  echo "wine32 is not installed (scripts/setup.sh installs it)"
  exit 1
fi
if ! out=$("$loader" --version 2>&1); then
  case $out in
    *"Exec format error"*)
      echo "this kernel does not run 32-bit programs (IA-32 emulation off; boot it with ia32_emulation=on), so wine32 cannot start" ;;
    *) echo "wine32's loader does not start: ${out%%$'\n'*}" ;;
  esac
  exit 1
fi
exit 0
