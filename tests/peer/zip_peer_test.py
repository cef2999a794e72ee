#!/usr/bin/env python3
"""Archives of our ZIP writer, checked by tools nobody here wrote: Info-ZIP's
unzip -t and zipinfo, Python's zipfile (testzip and a content compare) and 7z t.

usage: zip_peer_test.py <zip_pack tool> [--zip64]
  --zip64  instead: a sparse source of 4 GiB + 100 bytes (about a minute)
"""
import os
import random
import subprocess
import sys
import tempfile
import zipfile

FAILURES = []


def check(ok, what):
    print(("ok    " if ok else "FAIL  ") + what)
    if not ok:
        FAILURES.append(what)


def run(cmd, **kw):
    env = dict(os.environ, LC_ALL="C.UTF-8")
    return subprocess.run(cmd, capture_output=True, env=env, **kw)


def mixed(size, seed):
    rng = random.Random(seed)
    out = bytearray()
    words = b"stack frame module offset thread register exception "
    while len(out) < size:
        n = rng.randint(1, 5000)
        out += rng.randbytes(n) if rng.random() < 0.3 else (words * (n // len(words) + 1))[:n]
    return bytes(out[:size])


def peers_accept(archive, count, label):
    r = run(["unzip", "-t", archive])
    check(r.returncode == 0 and b"No errors detected" in r.stdout, f"{label}: unzip -t")
    r = run(["zipinfo", "-1", archive])
    check(r.returncode == 0 and len(r.stdout.splitlines()) == count, f"{label}: zipinfo lists {count} entries")
    r = run(["7z", "t", archive])
    check(r.returncode == 0 and b"Everything is Ok" in r.stdout, f"{label}: 7z t")
    with zipfile.ZipFile(archive) as z:
        check(z.testzip() is None, f"{label}: zipfile testzip")
        check(len(z.infolist()) == count, f"{label}: zipfile counts {count} entries")


def zip64_sparse(tool):
    """A dump past 4 GiB (sparse on disk, so it costs no space) and a small file after it:
    sizes and the second entry's offset need ZIP64 fields."""
    with tempfile.TemporaryDirectory() as tmp:
        big = os.path.join(tmp, "big.dmp")
        with open(big, "wb") as f:
            f.truncate((4 << 30) + 100)
        small = os.path.join(tmp, "small.txt")
        with open(small, "wb") as f:
            f.write(b"after the large entry\r\n")
        archive = os.path.join(tmp, "large.vxc")
        r = run([tool, "--threads", "2", archive, big, small])
        check(r.returncode == 0, f"zip64: pack ({r.stderr.decode(errors='replace').strip()})")
        peers_accept(archive, 2, "zip64")
        with zipfile.ZipFile(archive) as z:
            infos = z.infolist()
            check([i.file_size for i in infos] == [(4 << 30) + 100, 23], "zip64: zipfile reads both sizes")
            check(z.read("small.txt") == b"after the large entry\r\n", "zip64: the entry after 4 GiB reads back")


def main():
    tool = sys.argv[1]
    if "--zip64" in sys.argv[2:]:
        zip64_sparse(tool)
        return 1 if FAILURES else 0
    with tempfile.TemporaryDirectory() as tmp:
        files = [  # (file name on disk, entry name, data, method)
            ("log.txt", "VXErrorLog.txt", b"Line one\r\nLine two\r\n" * 5000, zipfile.ZIP_DEFLATED),
            ("dump.dmp", "VXCrash.dmp", mixed(5 * 1024 * 1024 + 7, 1), zipfile.ZIP_DEFLATED),
            ("random.bin", "random.bin", random.Random(2).randbytes(3 * 1024 * 1024 + 1), zipfile.ZIP_DEFLATED),
            ("empty.txt", "empty.txt", b"", zipfile.ZIP_DEFLATED),
            ("report.zip", "Report.ZIP", b"PK already packed", zipfile.ZIP_STORED),
            ("cafe.txt", "caf\u00e9.txt", b"accent", zipfile.ZIP_DEFLATED),
            ("report_ru.txt", "\u041e\u0442\u0447\u0451\u0442.txt", b"unicode path", zipfile.ZIP_DEFLATED),
        ]
        args = []
        for disk, entry, data, _ in files:
            path = os.path.join(tmp, disk)
            with open(path, "wb") as f:
                f.write(data)
            args.append(f"{path}={entry}")
        for threads in ("1", "2"):
            archive = os.path.join(tmp, f"report{threads}.vxc")
            r = run([tool, "--threads", threads, archive] + args)
            check(r.returncode == 0, f"threads {threads}: pack ({r.stderr.decode(errors='replace').strip()})")
            label = f"threads {threads}"
            peers_accept(archive, len(files), label)
            with zipfile.ZipFile(archive) as z:
                infos = z.infolist()
                same = all(z.read(i) == f[2] and i.compress_type == f[3] for i, f in zip(infos, files))
                check(len(infos) == len(files) and same, f"{label}: zipfile contents and methods match the sources")
                check(infos[5].orig_filename.encode("cp437") == "caf\u00e9.txt".encode("cp1252"),
                      f"{label}: ANSI name bytes")
            # Info-ZIP takes the UTF-8 name from the Unicode Path field of the lossy entry.
            out = os.path.join(tmp, f"out{threads}")
            r = run(["unzip", "-q", "-o", archive, "-d", out])
            ru = os.path.join(out, "\u041e\u0442\u0447\u0451\u0442.txt")
            check(r.returncode == 0 and os.path.exists(ru) and open(ru, "rb").read() == b"unicode path",
                  f"{label}: unzip restores the Unicode name")

        # More than 65535 entries: the ZIP64 end record. (Sizes and offsets past
        # 4 GiB: the --zip64 run.)
        small = os.path.join(tmp, "small.gz")
        with open(small, "wb") as f:
            f.write(b"x")
        archive = os.path.join(tmp, "many.vxc")
        r = run([tool, "--repeat", "65537", archive, small])
        check(r.returncode == 0, "many entries: pack")
        peers_accept(archive, 65537, "many entries")
    if FAILURES:
        print(f"{len(FAILURES)} peer check(s) failed")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
