#!/usr/bin/env bash
# The sender's main job on the bundled sample product: build, crash Main.exe under
# Wine in a virtual display, and let the sender turn the crash into a report.
# Prints where the screenshot of the report dialog is, and what a silent run collected.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

bash scripts/setup.sh
cmake --preset win64 >/dev/null
cmake --build --preset win64 -j"${VX_JOBS:-2}"

ARTIFACTS="$ROOT/build/artifacts/demo"
echo "== Main.exe crashes; the report dialog appears"
python3 tests/e2e/harness/demo.py --bin "$ROOT/build/win64/bin" --artifacts "$ARTIFACTS"
echo "== Main.exe crashes in silent mode; the report is collected and packed without a dialog"
python3 tests/e2e/harness/demo.py --silent --bin "$ROOT/build/win64/bin" --artifacts "$ARTIFACTS"

# The desk's end: the report read by vxreport with the symbol files this build wrote,
# so the crashing thread's frames carry function, file and line. vxreport is built
# where the build's vxsym came from (the native build, or the cross build's host tools).
echo "== The support desk reads the report with the build's symbols"
VXSYM=$(cat "$ROOT/build/win64/host-tools/vxsym-path.txt")
HOST_BUILD=$(dirname "$(dirname "$VXSYM")")
cmake --build "$HOST_BUILD" --target vxreport -j"${VX_JOBS:-2}" >/dev/null
"$HOST_BUILD/bin/vxreport" show --symbols "$ROOT/build/win64/symbols" "$ARTIFACTS/silent/Main.vxc"
