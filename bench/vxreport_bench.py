#!/usr/bin/env python3
"""Triage benchmark (not a test): vxreport triage over 10,000 reports on one core,
against the same listing done with `unzip -p` and a Python minidump parser, in
the same run; once without symbols and once with a symbol store holding a
symbol file for the program (functions with line records and STACK CFI over its
whole image, as vxsym writes them), so each report's stack is walked and named. The reports are copies of a few variants of the real report in
report/fixtures: its dump with other exception codes, addresses, product
versions and times, packed again by the sender's ZIP writer (zip_pack).

Then the same triage (without and with symbols) on every core against one
core, in the same run: vxreport with its default of one reading thread per
core and no pinning, against VXREPORT_THREADS=1 pinned to CPU 0, each the best
of --rounds runs in alternation, with the load average before and after (the
machine is shared: a busy second core shows as a lower ratio). One thread is
timed pinned to each CPU as well: what the cores give together is the sum of
their own rates, and the share of it that every core reaches is printed. All
outputs must be the same.

    bench/vxreport_bench.py BUILD_BIN_DIR [--reports N] [--keep DIR] [--rounds K] [--fixture NAME]

--fixture names the report in report/fixtures the variants are made of: the
default access-violation.vxc holds a 46 KiB dump, stack-overflow.vxc one of
2 MiB (mostly the overflowed stack) that is deflated to 18 KiB.

BUILD_BIN_DIR holds vxreport and zip_pack of a Release build without sanitizers:
    cmake --preset native -B build/bench -DVX_SANITIZE=OFF -DCMAKE_BUILD_TYPE=Release
    cmake --build build/bench --target vxreport zip_pack
"""
import argparse
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "util"))
from minidump_edit import stream_at  # noqa: E402

FIXTURES = ROOT / "report" / "fixtures"

# The peer: one `unzip -p` per report for its dump, then the dump's streams read in Python.
PEER = r'''
import json, struct, subprocess, sys
from collections import defaultdict

def streams(d):
    count, rva = struct.unpack_from("<II", d, 8)
    out = {}
    for i in range(count):
        kind, size, at = struct.unpack_from("<III", d, rva + 12 * i)
        out.setdefault(kind, (at, size))
    return out

def signature(d):
    s = streams(d)
    at, _ = s[6]
    code, = struct.unpack_from("<I", d, at + 8)
    address, = struct.unpack_from("<Q", d, at + 24)
    at, _ = s[4]
    count, = struct.unpack_from("<I", d, at)
    module, offset, version = "", address, ""
    for i in range(count):
        m = at + 4 + 108 * i
        base, size, name_rva = struct.unpack_from("<QI8xI", d, m)
        if i == 0:
            ms, ls = struct.unpack_from("<II", d, m + 24 + 16)
            version = "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
        if base <= address < base + size and not module:
            n, = struct.unpack_from("<I", d, name_rva)
            module = d[name_rva + 4:name_rva + 4 + n].decode("utf-16-le").replace("/", "\\").split("\\")[-1]
            offset = address - base
    stamp, = struct.unpack_from("<I", d, 20)
    where = (module + "+0x%X" % offset if module else "0x%X" % offset).lower()
    return ("0x%08X" % code, where), stamp

groups = defaultdict(lambda: [0, None, None])
damaged = 0
for path in sys.argv[1:]:
    dump = subprocess.run(["unzip", "-p", path, "VXCrash.dmp"], capture_output=True).stdout
    try:
        key, stamp = signature(dump)
    except (KeyError, struct.error, UnicodeDecodeError):
        damaged += 1
        continue
    g = groups[key]
    g[0] += 1
    g[1] = stamp if g[1] is None else min(g[1], stamp)
    g[2] = stamp if g[2] is None else max(g[2], stamp)
rows = sorted(groups.items(), key=lambda kv: -kv[1][0])
print(json.dumps({"groups": [{"key": list(k), "count": v[0], "first": v[1], "last": v[2]} for k, v in rows],
                  "damaged": damaged}))
'''


def variant(dump, code, address, version=None, stamp_delta=0):
    d = bytearray(dump)
    at = stream_at(d, 6)
    struct.pack_into("<I", d, at + 8, code)
    struct.pack_into("<Q", d, at + 24, address)
    context, = struct.unpack_from("<I", d, at + 164)  # the faulting context's rip moves with the address
    struct.pack_into("<Q", d, context + 0xF8, address)
    stamp, = struct.unpack_from("<I", d, 20)
    struct.pack_into("<I", d, 20, stamp + stamp_delta)
    if version:
        fixed = stream_at(d, 4) + 4 + 24  # module 0's VS_FIXEDFILEINFO
        a, b, c, e = version
        struct.pack_into("<IIII", d, fixed + 8, a << 16 | b, c << 16 | e, a << 16 | b, c << 16 | e)
    return bytes(d)


def symbol_store(dump, root):
    """A symbol file for the dump's first module (the program) keyed by its time stamp and image size:
    a FUNC every 0x40 bytes of the image with four line records and a STACK CFI INIT row each."""
    m = stream_at(dump, 4) + 4
    size, = struct.unpack_from("<I", dump, m + 8)
    stamp, = struct.unpack_from("<I", dump, m + 16)
    name_rva, = struct.unpack_from("<I", dump, m + 20)
    n, = struct.unpack_from("<I", dump, name_rva)
    name = dump[name_rva + 4:name_rva + 4 + n].decode("utf-16-le").replace("/", "\\").split("\\")[-1]
    lines = [f"MODULE windows x86_64 000000000000000000000000000000000 {name}", "FILE 0 C:\\src\\main.cpp"]
    cfi = []
    for f, rva in enumerate(range(0x1000, size - 0x40, 0x40)):
        lines.append(f"FUNC {rva:x} 40 0 function_{f}(int)")
        lines += [f"{rva + 0x10 * k:x} 10 {f * 4 + k + 1} 0" for k in range(4)]
        cfi.append(f"STACK CFI INIT {rva:x} 40 .cfa: $rsp 8 + .ra: .cfa 8 - ^")
    folder = root / name / ("%08X%x" % (stamp, size))
    folder.mkdir(parents=True, exist_ok=True)
    (folder / (name + ".sym")).write_text("\n".join(lines + cfi) + "\n")
    return len(lines) - 2


def measure(command, pinned=True, env=None, cpu=0):
    """Runs command pinned to one CPU (or on every core); returns (wall seconds, CPU seconds, peak RSS in KiB, stdout).
    The CPU seconds (user + system, children included) hold still on a machine shared with other work.
    Pinned to one CPU, vxreport reads on one thread unless env says otherwise."""
    if pinned and env is None:
        env = dict(os.environ, VXREPORT_THREADS="1")
    start = time.perf_counter()
    result = subprocess.run(["/usr/bin/time", "-f", "%M %U %S", *(["taskset", "-c", str(cpu)] if pinned else []), *command],
                            capture_output=True, text=True, env=env)
    seconds = time.perf_counter() - start
    if result.returncode != 0:
        sys.exit(f"{command[0]} failed: {result.stderr[-2000:]}")
    kib, user, system = result.stderr.strip().splitlines()[-1].split()
    return seconds, float(user) + float(system), int(kib), result.stdout


def cores_figures(vxreport, reports, store, n, rounds):
    """Every core against one, for the same triage, the best wall time of rounds runs each.

    Virtual CPUs of a shared machine need not be equally fast (a host thread may share
    the second one's core), so one thread is also timed on each CPU: the sum of those
    rates is what the cores together can give, and the efficiency says how much of it
    vxreport gets."""
    one_env = dict(os.environ, VXREPORT_THREADS="1")
    all_env = {k: v for k, v in os.environ.items() if k != "VXREPORT_THREADS"}
    cpus = sorted(os.sched_getaffinity(0))
    print(f"\nevery core ({len(cpus)}, one reading thread each) against one core (VXREPORT_THREADS=1, taskset -c 0), "
          f"best of {rounds}; load average before: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    print(f"{'triage':34} {'one core s':>10} {'all cores s':>11} {'ratio':>6} {'CPU s one/all':>14} {'peak RSS all':>13}")
    same = True
    for name, extra in (("vxreport triage --json", []), ("vxreport triage --json --symbols", ["--symbols", str(store)])):
        command = [str(vxreport), "triage", "--json", *extra, str(reports)]
        each = {cpu: [] for cpu in cpus}
        every = []
        for _ in range(rounds):
            for cpu in cpus:
                each[cpu].append(measure(command, pinned=True, env=one_env, cpu=cpu))
            every.append(measure(command, pinned=False, env=all_env))
        one = each[cpus[0]]
        same = same and all(r[3] == one[0][3] for rs in list(each.values()) + [every] for r in rs)
        best_one, best_all = min(one), min(every)
        print(f"{name:34} {best_one[0]:10.2f} {best_all[0]:11.2f} {best_one[0] / best_all[0]:5.2f}x "
              f"{best_one[1]:6.2f}/{best_all[1]:<7.2f} {best_all[2] / 1024:9.1f} MiB")
        print(f"{'':34} {n / best_one[0]:7.0f}/s {n / best_all[0]:8.0f}/s  "
              f"(all rounds, one core: {' '.join(f'{r[0]:.2f}' for r in one)}; all: {' '.join(f'{r[0]:.2f}' for r in every)})")
        rates = {cpu: n / min(each[cpu])[0] for cpu in cpus}
        ideal = sum(rates.values())
        print(f"{'':34} one thread on each CPU: {', '.join(f'CPU {c} {r:.0f}/s' for c, r in rates.items())}; "
              f"together {ideal:.0f}/s = {ideal / rates[cpus[0]]:.2f}x CPU {cpus[0]}'s; "
              f"every core gets {100 * (n / best_all[0]) / ideal:.0f}% of that")
    print(f"load average after: {' '.join(f'{x:.2f}' for x in os.getloadavg())}; "
          f"outputs the same on every core and on one: {'yes' if same else 'NO'}")
    if not same:
        sys.exit(1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin_dir", type=Path)
    parser.add_argument("--reports", type=int, default=10000)
    parser.add_argument("--keep", type=Path, help="build the reports here and keep them")
    parser.add_argument("--fixture", default="access-violation.vxc", help="the report the variants are made of")
    parser.add_argument("--rounds", type=int, default=3, help="runs of each side of the cores comparison")
    args = parser.parse_args()
    vxreport = args.bin_dir / "vxreport"
    zip_pack = args.bin_dir / "zip_pack"
    work = args.keep or Path(tempfile.mkdtemp(prefix="vxreport-bench-"))
    try:
        with zipfile.ZipFile(FIXTURES / args.fixture) as z:
            parts = {name: z.read(name) for name in z.namelist()}
        dump = parts["VXCrash.dmp"]
        d = bytearray(dump)
        at = stream_at(d, 6)
        address, = struct.unpack_from("<Q", d, at + 24)
        main_base, = struct.unpack_from("<Q", d, stream_at(d, 4) + 4)
        second_base, = struct.unpack_from("<Q", d, stream_at(d, 4) + 4 + 108)
        # Variant, share of the reports in per cent.
        variants = [
            (variant(dump, 0xC0000005, address), 40),
            (variant(dump, 0xC0000005, address, (8, 2, 1, 1502), 3600), 20),
            (variant(dump, 0xC0000094, main_base + 0x2210, None, 7200), 12),
            (variant(dump, 0xC00000FD, main_base + 0x1010, None, 86400), 10),
            (variant(dump, 0xC0000005, second_base + 0x4A3C, None, 600), 8),
            (variant(dump, 0xC0000409, main_base + 0x3F00, (8, 2, 1, 1502), 1200), 5),
            (variant(dump, 0x80000003, main_base + 0x1100, None, 2400), 3),
            (variant(dump, 0xC000001D, main_base + 0x1200, None, 4800), 2),
        ]
        sources = work / "sources"
        reports = work / "reports"
        sources.mkdir(parents=True, exist_ok=True)
        reports.mkdir(parents=True, exist_ok=True)
        packed = []
        for i, (dump_bytes, share) in enumerate(variants):
            folder = sources / f"v{i}"
            folder.mkdir(exist_ok=True)
            for name, data in parts.items():
                (folder / name).write_bytes(dump_bytes if name == "VXCrash.dmp" else data)
            archive = sources / f"v{i}.vxc"
            subprocess.run([str(zip_pack), str(archive)] + [str(folder / n) for n in parts], check=True)
            packed.append((archive, share))
        files = []
        for i, (archive, share) in enumerate(packed):
            for k in range(args.reports * share // 100):
                target = reports / f"r{i}-{k:05d}.vxc"
                if not target.exists():
                    os.link(archive, target)  # a copy as far as every reader is concerned
                files.append(target)
        n = len(files)
        total = sum(f.stat().st_size for f in files)
        print(f"{n} reports ({len(packed)} signatures), {total / 2**20:.0f} MiB, one core (taskset -c 0)")

        for archive, _ in packed:
            archive.read_bytes()  # every report is a link to one of these: the page cache holds them all
        vx_seconds, vx_cpu, vx_kib, vx_out = measure([str(vxreport), "triage", "--json", str(reports)])
        store = work / "symbols"
        functions = symbol_store(dump, store)
        sym_seconds, sym_cpu, sym_kib, sym_out = measure(
            [str(vxreport), "triage", "--json", "--symbols", str(store), str(reports)])
        peer_script = work / "peer.py"
        peer_script.write_text(PEER)
        peer_seconds, peer_cpu, peer_kib, peer_out = measure([sys.executable, str(peer_script), *map(str, files)])

        vx = json.loads(vx_out)
        peer = json.loads(peer_out)
        # The peer knows the faulting address only, so its groups are compared by exception code and size:
        # where the fault is in a system module (the variant in ntdll.dll), vxreport's signature passes over
        # that frame to the first one of the program, which the peer cannot name.
        vx_groups = sorted((g["exception_code"], g["count"]) for g in vx["groups"])
        peer_groups = sorted((g["key"][0], g["count"]) for g in peer["groups"])
        agree = vx_groups == peer_groups and not vx["damaged"] and not peer["damaged"]

        print(f"{'tool':34} {'wall s':>7} {'reports/s':>10} {'CPU s':>7} {'reports/CPU s':>14} {'peak RSS':>10}")
        sym = json.loads(sym_out)
        sym_agree = sorted(g["count"] for g in sym["groups"]) == sorted(g[1] for g in vx_groups)
        for name, wall, cpu, kib in (("vxreport triage --json", vx_seconds, vx_cpu, vx_kib),
                                     ("vxreport triage --json --symbols", sym_seconds, sym_cpu, sym_kib),
                                     ("unzip -p + Python minidump parse", peer_seconds, peer_cpu, peer_kib)):
            print(f"{name:34} {wall:7.2f} {n / wall:10.0f} {cpu:7.2f} {n / max(cpu, 0.01):14.0f} "
                  f"{kib / 1024:6.1f} MiB")
        print(f"vxreport against the peer: {peer_seconds / vx_seconds:.1f}x in wall time, "
              f"{peer_cpu / max(vx_cpu, 0.01):.1f}x in CPU time, {peer_kib / vx_kib:.1f}x less peak memory; "
              f"vxreport checks every entry's CRC-32, the peer inflates only the dump and checks nothing")
        print(f"with symbols ({functions} functions in the program's symbol file): "
              f"{peer_seconds / sym_seconds:.1f}x the peer in wall time, {n / max(sym_cpu, 0.01):.0f} reports per CPU second")
        print(f"groups agree: {'yes' if agree else 'NO'} ({len(vx_groups)} groups); "
              f"with symbols the same counts: {'yes' if sym_agree else 'NO'}")
        cores_figures(vxreport, reports, store, n, args.rounds)
        if not (agree and sym_agree):
            print("vxreport:", vx_groups, "\npeer:", peer_groups)
            sys.exit(1)
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
