#!/usr/bin/env python3
"""Triage page benchmark (not a test): what `vxreport triage --html PAGE` costs
over `vxreport triage --json` for the same 10,000 reports on one core, and how
soon the first progress line shows on a terminal. The reports are copies of
variants of the real report in report/fixtures (eight signatures, dump times
spread over 30 days), packed by the sender's ZIP writer (zip_pack).

    bench/vxreport_page_bench.py BUILD_BIN_DIR [--reports N] [--rounds R]

BUILD_BIN_DIR holds vxreport and zip_pack of a Release build without sanitizers:
    cmake --preset native -B build/bench -DVX_SANITIZE=OFF -DCMAKE_BUILD_TYPE=Release
    cmake --build build/bench --target vxreport zip_pack
"""
import argparse
import os
import pty
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zipfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from vxreport_bench import FIXTURE, measure, variant  # noqa: E402
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "util"))
from minidump_edit import stream_at  # noqa: E402

DAYS = 30


def build_reports(zip_pack, work, count):
    with zipfile.ZipFile(FIXTURE) as z:
        parts = {name: z.read(name) for name in z.namelist()}
    dump = parts["VXCrash.dmp"]
    main_base, = struct.unpack_from("<Q", dump, stream_at(dump, 4) + 4)
    signatures = [(0xC0000005, main_base + 0x1562 + 16 * i) for i in range(6)] + \
                 [(0xC0000094, main_base + 0x2210), (0xC00000FD, main_base + 0x1010)]
    sources = work / "sources"
    reports = work / "reports"
    sources.mkdir(parents=True)
    reports.mkdir()
    archives = []
    for s, (code, address) in enumerate(signatures):
        for day in range(DAYS):
            folder = sources / f"s{s}d{day}"
            folder.mkdir()
            for name, data in parts.items():
                body = variant(dump, code, address, None, day * 86400) if name == "VXCrash.dmp" else data
                (folder / name).write_bytes(body)
            archive = sources / f"s{s}d{day}.vxc"
            subprocess.run([str(zip_pack), str(archive)] + [str(folder / n) for n in parts], check=True)
            archives.append(archive)
    # Bigger groups first, as a desk sees them: signature s gets a share falling with s.
    weights = [len(signatures) - s for s in range(len(signatures)) for _ in range(DAYS)]
    total_weight = sum(weights)
    made = 0
    for i, (archive, weight) in enumerate(zip(archives, weights)):
        n = count * weight // total_weight if i < len(archives) - 1 else count - made
        for k in range(n):
            os.link(archive, reports / f"r{i:03d}-{k:05d}.vxc")
        made += n
        archive.read_bytes()  # into the page cache
    return reports, made


def first_progress(vxreport, reports):
    """Seconds from start until the first progress bytes reach a terminal on standard error."""
    master, slave = pty.openpty()
    start = time.perf_counter()
    process = subprocess.Popen([str(vxreport), "triage", "--json", str(reports)], stdout=subprocess.DEVNULL,
                               stderr=slave)
    os.close(slave)
    seen = None
    while True:
        ready, _, _ = select.select([master], [], [], 60)
        if not ready:
            break
        try:
            chunk = os.read(master, 4096)
        except OSError:  # the terminal is gone with the process
            break
        if not chunk:
            break
        if seen is None:
            seen = time.perf_counter() - start
    process.wait()
    os.close(master)
    return seen


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin_dir", type=Path)
    parser.add_argument("--reports", type=int, default=10000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    vxreport = args.bin_dir / "vxreport"
    work = Path(tempfile.mkdtemp(prefix="vxreport-page-bench-"))
    try:
        reports, n = build_reports(args.bin_dir / "zip_pack", work, args.reports)
        page = work / "triage.html"
        print(f"{n} reports (8 signatures over {DAYS} days), one core (taskset -c 0), "
              f"best of {args.rounds} rounds, the two commands alternating")
        json_runs, page_runs = [], []
        for _ in range(args.rounds):
            json_runs.append(measure([str(vxreport), "triage", "--json", str(reports)])[:2])
            page_runs.append(measure([str(vxreport), "triage", "--html", str(page), str(reports)])[:2])
        json_wall, json_cpu = min(r[0] for r in json_runs), min(r[1] for r in json_runs)
        page_wall, page_cpu = min(r[0] for r in page_runs), min(r[1] for r in page_runs)
        print(f"{'command':36} {'wall s':>7} {'CPU s':>7}")
        print(f"{'vxreport triage --json':36} {json_wall:7.3f} {json_cpu:7.3f}")
        print(f"{'vxreport triage --html PAGE':36} {page_wall:7.3f} {page_cpu:7.3f}")
        print(f"the page against --json: {100 * (page_wall / json_wall - 1):+.1f}% wall time, "
              f"{100 * (page_cpu / max(json_cpu, 0.001) - 1):+.1f}% CPU time (goal: under +10%); "
              f"page {page.stat().st_size / 2**20:.2f} MiB")
        seen = first_progress(vxreport, reports)
        print("first progress on a terminal: " + (f"{seen:.3f} s after start" if seen is not None else "never"))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
