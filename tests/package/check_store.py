#!/usr/bin/env python3
"""The build's symbol store matches the binaries it built: each binary is
stripped (no COFF symbol table, no .debug sections), and the store holds its
symbol file under the time stamp and SizeOfImage read from its own headers,
with those ids in its MODULE and INFO CODE_ID lines and functions in it."""
import os
import struct
import sys


def headers(path):
    with open(path, "rb") as f:
        data = f.read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[pe:pe + 4] == b"PE\0\0", path
    _, sections, stamp, symtab, nsyms, opt_size, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
    image_size = struct.unpack_from("<I", data, pe + 24 + 56)[0]
    strtab = symtab + 18 * nsyms
    names = []
    for i in range(sections):
        raw = data[pe + 24 + opt_size + 40 * i:][:8].rstrip(b"\0").decode("ascii", "replace")
        if raw.startswith("/") and symtab:  # long names live in the string table
            start = strtab + int(raw[1:])
            raw = data[start:data.index(b"\0", start)].decode("ascii", "replace")
        names.append(raw)
    return stamp, image_size, symtab, nsyms, names


def main():
    store, binaries = sys.argv[1], sys.argv[2:]
    failures = []
    for path in binaries:
        name = os.path.basename(path)
        stamp, image_size, symtab, nsyms, sections = headers(path)
        code_id = "%08X%x" % (stamp, image_size)
        if symtab or nsyms or any(s.startswith(".debug") or s.startswith("/") for s in sections):
            failures.append("%s is not stripped: symbol table %d/%d, sections %s" % (name, symtab, nsyms, sections))
        sym = os.path.join(store, name, code_id, name + ".sym")
        if not os.path.exists(sym):
            failures.append("%s: no %s" % (name, sym))
            continue
        with open(sym, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
        info = [l for l in lines if l.startswith("INFO CODE_ID ")]
        if info != ["INFO CODE_ID %s %s" % (code_id, name)]:
            failures.append("%s: INFO lines %s" % (name, info))
        if not lines[0].startswith("MODULE windows x86_64 ") or not lines[0].endswith(" " + name):
            failures.append("%s: MODULE line %s" % (name, lines[0]))
        funcs = sum(1 for l in lines if l.startswith("FUNC "))
        cfi = sum(1 for l in lines if l.startswith("STACK CFI INIT "))
        if funcs == 0 or cfi == 0:
            failures.append("%s: %d FUNC and %d STACK CFI INIT records" % (name, funcs, cfi))
        print("%s %s: %d functions, %d unwind entries" % (name, code_id, funcs, cfi))
    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
