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
