#!/usr/bin/env python3
"""The STACK CFI rows vxsym writes for an i686 binary, read back against LLVM's own
reader of its .eh_frame (llvm-dwarfdump --eh-frame): at every row address LLVM
prints, the rules in force in the symbol file (INIT row and every later row up
to that address) must give the same CFA and the same saved registers.

usage: eh_frame_peer_test.py VXSYM I686_BINARY
"""
import re
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

DWARFDUMP = "llvm-dwarfdump-14"


def image_base(binary):
    data = Path(binary).read_bytes()
    nt = struct.unpack_from("<I", data, 0x3C)[0]
    assert struct.unpack_from("<H", data, nt + 4)[0] == 0x14C, "not an i386 image"
    return struct.unpack_from("<I", data, nt + 24 + 28)[0]


ADVANCE = re.compile(r"^\s+DW_CFA_advance_loc[124]?: (\d+)$")
ROW = re.compile(r"^\s+0x([0-9a-f]+): CFA=(.*?)(?:: (.*))?$")
FDE = re.compile(r" FDE cie=\S+ pc=([0-9a-f]+)\.\.")


def llvm_rows(binary, base):
    """{rva: (rules, cfa_trusted)} for every row LLVM prints: rules like
    {"CFA": "ESP+32", "EIP": "[CFA-4]"}. LLVM 14 does not restore the CFA rule at
    DW_CFA_restore_state (GCC's unwinder does, and GCC's epilogues in mid-function
    rely on it), so from an FDE's first restore_state on only the registers count."""
    out = subprocess.run([DWARFDUMP, "--eh-frame", binary], check=True, capture_output=True, text=True).stdout
    rows, loc, restored_from = {}, 0, None
    for line in out.splitlines():
        m = FDE.search(line)
        if m:
            loc, restored_from = int(m.group(1), 16), None
            continue
        m = ADVANCE.match(line)
        if m:
            loc += int(m.group(1))
            continue
        if line.strip() == "DW_CFA_restore_state:" and restored_from is None:
            restored_from = loc
            continue
        m = ROW.match(line)
        if m:
            rules = {"CFA": m.group(2)}
            for part in re.split(r", (?=[A-Z]+=)", m.group(3) or ""):
                if part:
                    reg, rule = part.split("=", 1)
                    rules[reg] = rule
            address = int(m.group(1), 16)
            rows[address - base] = (rules, restored_from is None or address < restored_from)
    return rows


DWARF_NUMBER = {"eax": 0, "ecx": 1, "edx": 2, "ebx": 3, "esp": 4, "ebp": 5, "esi": 6, "edi": 7}


def signed(n):
    return "%s%d" % ("+" if n >= 0 else "-", abs(n))


def rule_of(name, expression):
    """One STACK CFI rule as LLVM writes it, or None for a register back to its own value."""
    tokens = expression.split()
    if name == ".cfa":
        reg, n = tokens[0][1:], int(tokens[1])
        assert tokens[2] == "+", expression
        if tokens[3:] == ["^"]:
            return "DW_OP_breg%d %s%s, DW_OP_deref" % (DWARF_NUMBER[reg], reg.upper(), signed(n))
        assert not tokens[3:], expression
        return reg.upper() + (signed(n) if n else "")
    if tokens == ["$" + name[1:]]:
        return None
    assert tokens[2] == "+" and tokens[3:] == ["^"], expression
    n = int(tokens[1])
    if tokens[0] == ".cfa":
        return "[CFA%s]" % signed(n)
    reg = tokens[0][1:]
    return "[DW_OP_breg%d %s%s]" % (DWARF_NUMBER[reg], reg.upper(), signed(n))


def parse_rules(text):
    """{".cfa": expr, "$ebp": expr, ...} of one STACK CFI line's rules."""
    rules, name = {}, None
    for token in text.split():
        if token.endswith(":"):
            name = token[:-1]
            rules[name] = []
        else:
            rules[name].append(token)
    return {k: " ".join(v) for k, v in rules.items()}


def our_functions(sym):
    """[(start, size, [(address, rules)])] from the symbol file's STACK CFI lines."""
    functions = []
    for line in sym.splitlines():
        if line.startswith("STACK CFI INIT "):
            _, _, _, start, size, rest = line.split(" ", 5)
            functions.append((int(start, 16), int(size, 16), [(int(start, 16), parse_rules(rest))]))
        elif line.startswith("STACK CFI "):
            _, _, address, rest = line.split(" ", 3)
            functions[-1][2].append((int(address, 16), parse_rules(rest)))
    return functions


def in_force(function, address):
    state = {}
    for row_address, rules in function[2]:
        if row_address > address:
            break
        for name, expression in rules.items():
            state[name] = expression
    result = {}
    for name, expression in state.items():
        key = "CFA" if name == ".cfa" else "EIP" if name == ".ra" else name[1:].upper()
        rule = rule_of(name, expression)
        if rule is not None:
            result[key] = rule
    return result


def main():
    vxsym, binary = sys.argv[1], sys.argv[2]
    base = image_base(binary)
    expected = llvm_rows(binary, base)
    assert expected, "LLVM printed no rows"
    with tempfile.TemporaryDirectory() as store:
        subprocess.run([vxsym, "--out", store, binary], check=True, capture_output=True)
        sym = next(Path(store).rglob("*.sym")).read_text()
    assert sym.startswith("MODULE windows x86 "), sym.splitlines()[0]
    functions = our_functions(sym)
    starts = sorted(functions)
    failures, compared = [], 0
    for rva, (rules, cfa_trusted) in sorted(expected.items()):
        function = next((f for f in reversed(starts) if f[0] <= rva < f[0] + f[1]), None)
        if function is None:
            failures.append("0x%x: no STACK CFI INIT covers it (LLVM: %s)" % (rva, rules))
            continue
        ours = in_force(function, rva)
        if not cfa_trusted:
            ours.pop("CFA", None)
            rules = {k: v for k, v in rules.items() if k != "CFA"}
        compared += 1
        if ours != rules:
            failures.append("0x%x: ours %s, LLVM %s" % (rva, ours, rules))
    for failure in failures[:20]:
        print(failure)
    print("%d rows compared, %d differ" % (compared, len(failures)))
    return 1 if failures or compared == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
