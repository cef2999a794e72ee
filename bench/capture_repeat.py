#!/usr/bin/env python3
"""Repeat run of the crash capture (not a test): crashes the sample product under
Wine in every way it knows, N times each, and prints the share of crashes that gave
a complete report (exit code = exception code, a dump holding it, the error log,
the extra file and exactly one start of a recording sender).

    bench/capture_repeat.py [--runs N] [--kinds a,b,...] [--bin build/win64/bin]
"""
import argparse
import os
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e" / "capture"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--kinds", help="comma-separated crash kinds (default: all)")
    parser.add_argument("--bin", help="the win64 build's bin folder")
    args = parser.parse_args()
    if args.bin:
        os.environ["VX_BIN_DIR"] = str(Path(args.bin).resolve())
    import crashrun
    import vxe2e
    kinds = args.kinds.split(",") if args.kinds else list(crashrun.KINDS)
    total = complete = 0
    with vxe2e.Session(crashrun.BIN, name="capture-repeat") as s:
        program = crashrun.install(s, s.temp_folder("program"))
        print(f"{'kind':24} {'complete':>10} {'seconds per crash':>18}")
        for kind in kinds:
            code = crashrun.KINDS[kind][0]
            good = 0
            started = time.monotonic()
            for run in range(args.runs):
                try:
                    crash = crashrun.crash(s, program, s.scratch / "logs", kind)
                    ok = crash.complete(code)
                except Exception as error:  # a run that fails in any way counts as incomplete
                    print(f"  {kind} run {run + 1}: {error}")
                    ok = False
                good += ok
            seconds = (time.monotonic() - started) / args.runs
            print(f"{kind:24} {good:>4}/{args.runs:<5} {seconds:>18.2f}", flush=True)
            total += args.runs
            complete += good
    print(f"complete reports: {complete}/{total} = {100.0 * complete / total:.1f} %")
    return 0 if complete == total else 1


if __name__ == "__main__":
    sys.exit(main())
