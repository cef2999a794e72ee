#!/usr/bin/env python3
"""Archives of our ZIP writer, checked by tools nobody here wrote: Info-ZIP's
unzip -t and zipinfo, Python's zipfile (testzip and a content compare) and 7z t.

usage: zip_peer_test.py <zip_pack tool> [--zip64]
  --zip64  instead: sparse sources of 4 GiB + 100 bytes, one deflated and one
           stored, so that the last entry starts past 4 GiB (about a minute;
           the archive takes 4 GiB of disk until the check ends)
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
    """Sources past 4 GiB (sparse on disk) and a small file after them. The dump
    deflates to a few MB, so its sizes need ZIP64 fields; the stored .gz puts
    the small file's local header past 4 GiB, so its offset needs one too."""
    size = (4 << 30) + 100
    text = b"after the large entries\r\n"
    with tempfile.TemporaryDirectory() as tmp:
        sources = []
        for name in ("big.dmp", "big.gz"):
            path = os.path.join(tmp, name)
            with open(path, "wb") as f:
                f.truncate(size)
            sources.append(path)
        small = os.path.join(tmp, "small.txt")
        with open(small, "wb") as f:
            f.write(text)
        archive = os.path.join(tmp, "large.vxc")
        r = run([tool, "--threads", "2", archive] + sources + [small])
        check(r.returncode == 0, f"zip64: pack ({r.stderr.decode(errors='replace').strip()})")
        for source in sources:
            os.remove(source)
        # Each tool reads the deflated giant and the entry past 4 GiB; reading
        # the stored 4 GiB three times over would only cost time.
        r = run(["unzip", "-t", archive, "big.dmp", "small.txt"])
        check(r.returncode == 0 and b"No errors detected" in r.stdout, "zip64: unzip -t big.dmp and small.txt")
        r = run(["unzip", "-p", archive, "small.txt"])
        check(r.returncode == 0 and r.stdout == text, "zip64: unzip extracts the entry past 4 GiB")
        r = run(["zipinfo", "-1", archive])
        check(r.returncode == 0 and r.stdout.split() == [b"big.dmp", b"big.gz", b"small.txt"],
              "zip64: zipinfo lists 3 entries")
        r = run(["7z", "t", archive, "big.dmp", "small.txt"])
        check(r.returncode == 0 and b"Everything is Ok" in r.stdout, "zip64: 7z t big.dmp and small.txt")
        r = run(["7z", "x", "-so", archive, "small.txt"])
        check(r.returncode == 0 and r.stdout == text, "zip64: 7z extracts the entry past 4 GiB")
        with zipfile.ZipFile(archive) as z:
            infos = z.infolist()
            check([i.file_size for i in infos] == [size, size, len(text)], "zip64: zipfile reads the sizes")
            check([i.compress_type for i in infos][1] == zipfile.ZIP_STORED, "zip64: the .gz is stored")
            check(infos[2].header_offset > size, "zip64: the last entry starts past 4 GiB")
            check(z.read("small.txt") == text, "zip64: zipfile reads the entry past 4 GiB")
            with z.open("big.dmp") as f:  # streamed: zipfile checks the CRC at the end
                total = 0
                while chunk := f.read(1 << 24):
                    total += len(chunk)
            check(total == size, "zip64: zipfile inflates the deflated giant")


def withdrawn_entries(tool, tmp, files, args):
    """Sources whose read fails after their header is written (folders) are
    withdrawn in the middle and at the end: the archive is the same as one
    packed without them, and the peers read it."""
    folder = os.path.join(tmp, "unreadable")
    os.makedirs(folder, exist_ok=True)
    mixed_args = args[:2] + [f"{folder}=middle.bin"] + args[2:] + [f"{folder}=last.bin"]
    withdrawn = os.path.join(tmp, "withdrawn.vxc")
    clean = os.path.join(tmp, "clean.vxc")
    r = run([tool, "--threads", "2", withdrawn] + mixed_args)
    check(r.returncode == 1 and r.stderr.count(b"left out: 4") == 2,
          f"withdrawn: both folders left out ({r.stderr.decode(errors='replace').strip()})")
    r = run([tool, "--threads", "2", clean] + args)
    with open(withdrawn, "rb") as a, open(clean, "rb") as b:
        check(a.read() == b.read(), "withdrawn: no byte of the withdrawn entries stays")
    peers_accept(withdrawn, len(files), "withdrawn")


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

        withdrawn_entries(tool, tmp, files, args)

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
