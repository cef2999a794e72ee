#!/usr/bin/env python3
"""Crash capture benchmark (not a test), under Wine: for each dump kind, the time
from the fault (the crash time the crashing thread records, as the error log gives
it) to the sender's start (a recording sender notes its first moment), the time the
whole crashed process took, and the size of the dump and of the memory it holds.
The ratios compare each kind with the small dump.

    bench/capture_bench.py [--runs N] [--bin build/win64/bin]
"""
import argparse
import os
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e" / "capture"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--bin", help="the win64 build's bin folder")
    args = parser.parse_args()
    if args.bin:
        os.environ["VX_BIN_DIR"] = str(Path(args.bin).resolve())
    import crashrun
    import vxe2e
    rows = []
    with vxe2e.Session(crashrun.BIN, name="capture-bench") as s:
        program = crashrun.install(s, s.temp_folder("program"))
        for kind in ("small", "data", "full"):
            to_sender, whole, sizes, memory = [], [], [], []
            for _ in range(args.runs):
                started = time.monotonic()
                crash = crashrun.crash(s, program, s.scratch / "logs", "access-violation", "/dump", kind)
                whole.append(time.monotonic() - started)
                if not crash.complete(0xC0000005):
                    print(f"{kind}: an incomplete report, left out")
                    continue
                to_sender.append((crash.starts[0][0] - crash.crash_ticks()) / 10000.0)
                sizes.append((crash.logs / "VXCrash.dmp").stat().st_size)
                memory.append(crash.dump().memory_bytes())
            if to_sender:
                rows.append((kind, statistics.median(to_sender), min(to_sender), max(to_sender),
                             statistics.median(whole), statistics.median(sizes), statistics.median(memory)))
    print(f"access violation, {args.runs} runs per dump kind, medians (min..max)")
    print(f"{'dump kind':10} {'fault->sender ms':>24} {'process run s':>14} {'dump bytes':>12} {'memory bytes':>13} "
          f"{'size / small':>12}")
    small = rows[0][5] if rows and rows[0][0] == "small" else None
    for kind, median, low, high, run, size, held in rows:
        ratio = f"{size / small:.2f}" if small else "-"
        print(f"{kind:10} {median:>9.0f} ({low:.0f}..{high:.0f}) {run:>14.2f} {size:>12.0f} {held:>13.0f} {ratio:>12}")


if __name__ == "__main__":
    main()
