#!/usr/bin/env python3
"""Benchmark of the report archive's ZIP writer against zip -8 and pigz -K -8.

Makes a 256 MiB dump-like file (runs of zeros, of structured records, of text
and of random bytes, from a fixed seed), packs it with our writer on one thread
and on all threads, with `zip -8` and with `pigz -K -8` (which writes a zip),
interleaving the tools, and prints the best wall time of each, its peak
memory, the archive size and the ratios to zip -8. Then it packs a 1 GiB file
with our writer on all threads to show that memory does not grow with the file.

usage: zip_bench.py <zip_pack tool from a Release build without sanitizers> [--runs N] [--dir D]
  cmake --preset native -B build/bench -DVX_SANITIZE=OFF -DCMAKE_BUILD_TYPE=Release
  cmake --build build/bench --target zip_pack
  bench/zip_bench.py build/bench/bin/zip_pack
"""
import argparse
import os
import random
import re
import shutil
import struct
import subprocess
import tempfile

MiB = 1 << 20


def dump_like(path, size, seed=20240601):
    rng = random.Random(seed)
    words = [bytes(w, "ascii") for w in "kernel32 ntdll module thread stack frame heap handle Exception 0x".split()]
    with open(path, "wb") as f:
        written = 0
        while written < size:
            kind = rng.random()
            n = min(rng.randint(4096, 256 * 1024), size - written)
            if kind < 0.25:
                chunk = bytes(n)  # unused memory pages
            elif kind < 0.55:  # records: pointers, sizes, flags
                base = rng.getrandbits(48)
                recs = bytearray()
                while len(recs) < n:
                    recs += struct.pack("<QIIHH", base + rng.randrange(0, 1 << 20, 8), rng.randrange(4096),
                                        rng.choice((0, 1, 0x10, 0x40)), rng.randrange(8), 0)
                chunk = bytes(recs[:n])
            elif kind < 0.75:  # strings and text
                text = bytearray()
                while len(text) < n:
                    text += rng.choice(words) + (b" %d\r\n" % rng.randrange(100000))
                chunk = bytes(text[:n])
            else:
                chunk = rng.randbytes(n)  # compressed or encrypted data
            f.write(chunk)
            written += n


def measure(cmd, out_path, stdout_path=None):
    if os.path.exists(out_path):
        os.remove(out_path)
    stdout = open(stdout_path, "wb") if stdout_path else subprocess.DEVNULL
    r = subprocess.run(["/usr/bin/time", "-v"] + cmd, stdout=stdout, stderr=subprocess.PIPE, text=True)
    if stdout_path:
        stdout.close()
    if r.returncode != 0:
        raise SystemExit(f"{cmd[0]} failed: {r.stderr}")
    wall = re.search(r"Elapsed \(wall clock\) time.*: (?:(\d+):)?(\d+):([\d.]+)", r.stderr)
    h, m, s = wall.groups()
    seconds = int(h or 0) * 3600 + int(m) * 60 + float(s)
    rss_kib = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", r.stderr).group(1))
    return seconds, rss_kib, os.path.getsize(out_path)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tool")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--dir", default=None)
    args = ap.parse_args()
    tool = os.path.abspath(args.tool)
    work = tempfile.mkdtemp(prefix="zip_bench_", dir=args.dir)
    try:
        src = os.path.join(work, "VXCrash.dmp")
        dump_like(src, 256 * MiB)
        out = os.path.join(work, "out.zip")
        tools = {
            "ours, 1 thread": lambda: measure([tool, "--threads", "1", out, src], out),
            f"ours, {os.cpu_count()} threads": lambda: measure([tool, out, src], out),
            "zip -8": lambda: measure(["zip", "-q", "-j", "-8", out, src], out),
            "pigz -K -8": lambda: measure(["pigz", "-K", "-8", "-c", src], out, stdout_path=out),
        }
        best = {}
        for _ in range(args.runs):
            for name, run in tools.items():
                t, rss, size = run()
                if name not in best or t < best[name][0]:
                    best[name] = (t, rss, size)
        base_t, _, base_size = best["zip -8"]
        print(f"input: 256 MiB dump-like file, best of {args.runs} runs, {os.cpu_count()} CPUs")
        print(f"{'tool':<18} {'wall s':>8} {'peak MiB':>9} {'size bytes':>12} {'time/zip':>9} {'size/zip':>9}")
        for name, (t, rss, size) in best.items():
            print(f"{name:<18} {t:8.2f} {rss / 1024:9.1f} {size:12d} {t / base_t:9.3f} {size / base_size:9.4f}")

        big = os.path.join(work, "big.dmp")
        with open(big, "wb") as f:
            for _ in range(4):
                with open(src, "rb") as s:
                    shutil.copyfileobj(s, f, 16 * MiB)
        os.remove(src)
        t, rss, size = measure([tool, out, big], out)
        print(f"1 GiB input, ours on all threads: {t:.2f} s, peak {rss / 1024:.1f} MiB, {size} bytes")
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
