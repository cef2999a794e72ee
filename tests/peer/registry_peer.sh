#!/usr/bin/env bash
# Peer check of the registry export: a tree of plain values (ASCII strings without escapes,
# DWORDs, binaries of at most 16 bytes) is exported by our writer (vxregexport.exe), imported
# by Wine's own `regedit /S` under another key, and `reg query` must show both keys alike.
# Usage: registry_peer.sh path/to/vxregexport.exe   (VX_WINEPREFIX names the Wine prefix)
set -euo pipefail
tool=$1
here=$(cd "$(dirname "$0")/../.." && pwd)
run() { "$here/scripts/wine-run.sh" "$@"; }
work=$(mktemp -d)
base="HKCU\\Software\\VXPeer-$$"
cleanup() {
  run reg delete "$base" /f >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

winpath() { echo "Z:${1//\//\\}"; }

add() { run reg add "$@" /f >/dev/null; }
add "$base\\Src" /ve /t REG_SZ /d "default text"
add "$base\\Src" /v Name /t REG_SZ /d "plain text value"
add "$base\\Src" /v Empty /t REG_SZ /d ""
add "$base\\Src" /v Count /t REG_DWORD /d 42
add "$base\\Src" /v Max /t REG_DWORD /d 4294967295
add "$base\\Src" /v Bytes /t REG_BINARY /d 00017f80ff
add "$base\\Src" /v Sixteen /t REG_BINARY /d 000102030405060708090a0b0c0d0e0f
add "$base\\Src\\Child" /v Path /t REG_SZ /d "C:/Program Files/Example"
add "$base\\Src\\Child\\Grandchild" /v Flag /t REG_DWORD /d 1
add "$base\\Src\\Other" /v "Name with spaces" /t REG_SZ /d "a b c"

run "$tool" "$base\\Src" "$(winpath "$work/export.txt")"
echo "--- our export"
cat "$work/export.txt"

# The same file with its key lines moved from Src to Dst.
sed "s/^\\[HKEY_CURRENT_USER\\\\Software\\\\VXPeer-$$\\\\Src/[HKEY_CURRENT_USER\\\\Software\\\\VXPeer-$$\\\\Dst/" \
  "$work/export.txt" > "$work/import.txt"
grep -q "VXPeer-$$\\\\Dst\\]" "$work/import.txt"
run regedit /S "$(winpath "$work/import.txt")"

query() { run reg query "$base\\$1" /s | tr -d '\r' | sed "s/VXPeer-$$\\\\$1/VXPeer\\\\KEY/"; }
query Src > "$work/src.txt"
query Dst > "$work/dst.txt"
echo "--- reg query of the source key"
cat "$work/src.txt"
# The query must have listed the values, not an error.
grep -q "plain text value" "$work/src.txt"
grep -q "Grandchild" "$work/src.txt"
if ! diff -u "$work/src.txt" "$work/dst.txt"; then
  echo "FAIL: the key imported by regedit differs from the source key"
  exit 1
fi
echo "PASS: regedit imported our export as the same tree"
