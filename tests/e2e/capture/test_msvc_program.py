#!/usr/bin/env python3
"""A program of Microsoft's ABI (built as MSVC builds it, its run-time Wine's
ucrtbase.dll and vcruntime140.dll, its debug information in a PDB) linked to
vxcapture.dll through vxcapture.lib: every way it can fail gives a complete report
under Wine (dump, error log with the exception's name and code, the walked stack,
the sender started), and an exit() of its own run-time is no crash. With the symbol
file vxsym writes from the PDB, vxreport names the program's crashing function and
line for every kind, as winedbg does from the same dump; two abort sites stay apart
and a rebuild joins their groups; a PDB of another build is refused."""
import json
import re
import shutil
import subprocess
import unittest

import crashrun
import msvcrun
import teamrun
import vxe2e

# kind: (exit code, exception name in the log's first line, road)
KINDS = {
    "write": (0xC0000005, "Access violation", "unhandled-exception filter"),
    "divide": (0xC0000094, "Integer division by zero", "unhandled-exception filter"),
    "overflow": (0xC00000FD, "Stack overflow", "stack-overflow handler"),
    "abort": (0x40000015, "abort() called", "abort signal handler"),
    "abort2": (0x40000015, "abort() called", "abort signal handler"),
    "terminate": (0xE0565801, "std::terminate called", "std::terminate handler"),
    "throw": (0xE06D7363, "Unhandled C++ exception", "unhandled-exception filter"),
    "purecall": (0xE0565802, "Pure virtual function called", "pure-call handler"),
    "invalid": (0xC0000417, "Invalid parameter passed to the C run-time", "C run-time invalid-parameter handler"),
}


# kind: (the program's function that the first named frame is in, the text of the line it stops at)
SITES = {
    "write": ("StoreValue", "*record = value;"),  # inlined into WriteRecord
    "divide": ("Divide", "return 100 / by;"),
    "overflow": ("Parse", ("buffer[0] = ", "return Parse(depth + 1)")),  # the frame's first touch or the call's push
    "abort": ("AbortSiteA", "abort();"),
    "abort2": ("AbortSiteB", "abort();"),
    "terminate": ("CallTerminate", "terminate();"),
    "throw": ("ThrowUncaught", "throw ProjectDamaged"),
    "purecall": ("Call", "Run();"),
    "invalid": ("InvalidParameter", "strcpy_s(nullptr"),
}
PROGRAM = msvcrun.PROGRAM
# The kinds whose dump context is the program's own faulting instruction. For the others
# the context is in the capture's handler, and winedbg's walk of a dump stops inside the
# capture's or the run-time's frames (design notes): there it names no function of the program.
WINEDBG_REACHES_PROGRAM = {"write", "divide", "overflow"}


def short(name):
    """A function's last name part, without a parameter list ("`anonymous namespace'::Base::Call" -> "Call")."""
    return re.sub(r"\(.*$", "", name).rsplit("::", 1)[-1]


def source_lines(function, texts):
    """The lines of the source holding each text, in function."""
    lines = msvcrun.SOURCE.read_text().splitlines()
    start = next(i for i, line in enumerate(lines) if re.search(rf"\b{function}\(", line) and "{" in line)
    texts = (texts,) if isinstance(texts, str) else texts
    return [next(i + 1 for i in range(start, len(lines)) if text in lines[i]) for text in texts]


def outermost(frames):
    """Of frames [(address, name)] in walk order, the function that holds each
    address: the last of the names at one address (the others are inlined in it)."""
    real = []
    for i, (address, name) in enumerate(frames):
        if i + 1 == len(frames) or frames[i + 1][0] != address:
            real.append(name)
    return real


class MsvcProgramTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = vxe2e.Session(crashrun.BIN, name="msvc")
        cls.s.start()
        cls.folder = msvcrun.build(cls.s, cls.s.temp_folder("msvc-app"))
        cls.reports = cls.s.scratch / "reports"
        cls.store = cls.s.scratch / "store"
        cls.dumps = {}

    def report(self, kind, folder=None, build="first"):
        """The packed report of a crash of the kind (each crash made once)."""
        report = self.reports / f"{build}-{kind}.vxc"
        if not report.exists():
            logs = self.s.scratch / f"logs-{build}-{kind}"
            crash = msvcrun.crash(self.s, folder or self.folder, logs, kind)
            self.assertTrue((logs / "VXCrash.dmp").exists(), f"{kind}: exit code {crash.exit_code:#x}")
            self.dumps[(build, kind)] = logs / "VXCrash.dmp"
            teamrun.pack(logs, report)
        return report

    def symbols(self, folder):
        made = teamrun.tool("vxsym", "--out", self.store, folder / PROGRAM)
        self.assertEqual(made.returncode, 0, made.stderr)

    @classmethod
    def tearDownClass(cls):
        cls.s.close()

    def test_every_kind_gives_a_complete_report(self):
        for kind, (code, name, road) in KINDS.items():
            with self.subTest(kind=kind):
                crash = msvcrun.crash(self.s, self.folder, self.s.scratch / "logs", kind)
                self.assertEqual(crash.exit_code, code)
                self.assertEqual(crash.dump().exception()[1], code)
                _, lines = crash.log_lines
                self.assertEqual(lines[0], f"{name} (0x{code:08X}) in crash_kinds.exe")
                self.assertTrue(any(line.endswith(f", caught by the {road}") for line in lines), lines)
                stack = lines[lines.index("Stack of the crashing thread:") + 1:]
                self.assertTrue(any(re.match(r"  crash_kinds\.exe\+0x[0-9A-F]+$", line) for line in stack), lines)
                self.assertEqual(len(crash.starts), 1)
                self.assertTrue(crash.starts[0][1].endswith("crash_kinds.exe SILENT"), crash.starts)
                if kind == "throw":  # the type, read from the throw's own records
                    self.assertTrue(lines[1].endswith(", uncaught C++ exception `anonymous namespace'::ProjectDamaged"),
                                    lines[1])

    def test_ends_of_its_own_run_time(self):
        # ExitProcess with a failure code while installed: seen in the exit code only.
        end = msvcrun.crash(self.s, self.folder, self.s.scratch / "end", "end")
        self.assertEqual(end.exit_code, 1)
        _, lines = end.log_lines
        self.assertIn("seen only as the program's exit code", lines[1])
        self.assertFalse((end.logs / "VXCrash.dmp").exists())
        self.assertEqual(len(end.starts), 1)
        # exit() of ucrtbase.dll with a failure code is the program's own answer.
        done = msvcrun.crash(self.s, self.folder, self.s.scratch / "exit", "exit")
        self.assertEqual(done.exit_code, 3)
        self.assertEqual(sorted(p.name for p in done.logs.iterdir()), [])
        self.assertEqual(done.starts, [])

    def test_symbols_from_the_pdb_name_every_kind_as_winedbg_does(self):
        self.symbols(self.folder)
        for kind, (function, text) in SITES.items():
            with self.subTest(kind=kind):
                report = self.report(kind)
                shown = teamrun.tool("vxreport", "show", "--symbols", self.store, report)
                self.assertEqual(shown.returncode, 0, shown.stderr)
                # show's frames: "  N  crash_kinds.exe!function [file:line]  (how found)", "(inlined)"
                # for a call inlined into the next frame
                frames = re.findall(rf"^\s+\d+\s+{re.escape(PROGRAM)}!(.+?)(?: \[(\S+):(\d+)\])?\s+\((.*)\)$",
                                    shown.stdout, re.M)
                self.assertTrue(frames, shown.stdout)
                name, source, line, _ = frames[0]
                self.assertEqual(short(name), function, shown.stdout)
                self.assertTrue(source.endswith("crash_kinds.cpp"), shown.stdout)
                self.assertIn(int(line), source_lines(function, text), shown.stdout)
                self.assertNotIn("No symbol file", shown.stdout)
                self.assertTrue(re.search(rf"^  Signature: +{re.escape(PROGRAM)}!`anonymous namespace'::"
                                          rf"(\w+::)?{function}$", shown.stdout, re.M), shown.stdout)

                # winedbg, with the same PDB, on the same dump: "N 0x... name[+0x..](...) [file:line] in crash_kinds"
                debugger = crashrun.winedbg(self.s, self.dumps[("first", kind)])
                backtrace = debugger[debugger.index("Backtrace:"):]
                backtrace = backtrace[:backtrace.index("Wine-dbg>")]
                theirs = re.findall(r"^\s*=?>?\s*\d+ (0x[0-9a-f]+) (.+?)(?:\+0x[0-9a-f]+)?\(.*\bin crash_kinds\b",
                                    backtrace, re.M)
                if kind in WINEDBG_REACHES_PROGRAM:
                    self.assertTrue(theirs, backtrace)
                    self.assertEqual(short(theirs[0][1]), function, backtrace)
                # Compared by the functions that hold the frames' addresses: winedbg looks up a
                # caller's inlined calls at the return address, where the next line's may begin.
                ours = [short(n) for n, _, _, how in frames if how != "inlined"]
                theirs = [short(n) for n in outermost(theirs)]
                self.assertEqual(ours[:len(theirs)], theirs, f"winedbg:\n{backtrace}\nvxreport:\n{shown.stdout}")

    def test_abort_sites_apart_and_a_rebuild_in_their_groups(self):
        rebuild = msvcrun.build(self.s, self.s.temp_folder("msvc-rebuild"), "VX_TEST_REBUILD")
        self.symbols(self.folder)
        self.symbols(rebuild)
        reports = [self.report("abort"), self.report("abort2"), self.report("abort", rebuild, "rebuild"),
                   self.report("abort2", rebuild, "rebuild")]
        folder = self.s.temp_folder("triage")
        for report in reports:
            shutil.copy(report, folder)
        result = teamrun.tool("vxreport", "triage", "--json", "--symbols", self.store, folder)
        self.assertEqual(result.returncode, 0, result.stderr)
        groups = json.loads(result.stdout)["groups"]
        found = {short(group["signature"].split(" | ")[-1].split("!")[-1]):
                 sorted(example.replace("\\", "/").rsplit("/", 1)[-1] for example in group["examples"]) for group in groups}
        self.assertEqual(found, {"AbortSiteA": ["first-abort.vxc", "rebuild-abort.vxc"],
                                 "AbortSiteB": ["first-abort2.vxc", "rebuild-abort2.vxc"]}, groups)

    def test_a_pdb_of_another_build_is_refused(self):
        other = msvcrun.build(self.s, self.s.temp_folder("msvc-other"), "VX_TEST_REBUILD")
        mixed = self.s.temp_folder("msvc-mixed")
        shutil.copy(self.folder / PROGRAM, mixed)
        shutil.copy(other / msvcrun.PDB, mixed)  # the other build's PDB under the expected name
        store = self.s.scratch / "refused-store"
        shutil.rmtree(store, ignore_errors=True)
        made = teamrun.tool("vxsym", "--out", store, "--pdb", mixed / msvcrun.PDB, mixed / PROGRAM)
        self.assertNotEqual(made.returncode, 0, made.stdout)
        self.assertIn("crash_kinds.pdb", made.stderr)
        self.assertFalse(store.exists() and any(store.rglob("*.sym")), "nothing is written")
        shown = teamrun.tool("vxreport", "show", "--symbols", store, self.report("write"))
        self.assertNotRegex(shown.stdout, rf"{re.escape(PROGRAM)}!\w", shown.stdout)

    def test_a_run_time_out_of_reach_forwards_its_handlers(self):
        # A MinGW program linked to vxcapture.dll brings its own C++ run-time, which the DLL
        # cannot reach, as a program with Microsoft's static run-time (/MT) does: its
        # std::terminate reaches the capture only through vx_capture_forward_crt.
        package = teamrun.package_folder()
        source = crashrun.HERE / "team" / "first_day.cpp"
        for forward, kinds in ((True, {"terminate": 0xE0565801, "abort": 0x40000015}),
                               (False, {"terminate": 0x40000015})):  # the C++ run-time's own handler aborts
            folder = self.s.temp_folder(f"dll-forward-{forward}")
            command = [teamrun.CXX, "-O1", "-g", "-municode", "-static", f"-I{package / 'include'}", str(source),
                       f"-L{package / 'lib'}", "-lvxcapture_dll", "-o", str(folder / "first_day.exe")]
            if forward:
                command.insert(1, "-DVX_CAPTURE_FORWARD_CRT")
            subprocess.run(command, check=True, capture_output=True)
            for name in ("vxcapture.dll", "VXCrashHandler.exe"):
                shutil.copy(package / "bin" / name, folder)
            shutil.copy(self.s.e2e_dir / "crash_probe.exe", folder / "VXCrashReport.exe")
            for kind, code in kinds.items():
                with self.subTest(forward=forward, kind=kind):
                    logs = self.s.scratch / "forward-logs"
                    shutil.rmtree(logs, ignore_errors=True)
                    logs.mkdir(parents=True)
                    record = self.s.scratch / "forward-sender.txt"
                    record.unlink(missing_ok=True)
                    result = self.s.run(self.s.e2e_dir / "crash_probe.exe", "run",
                                        self.s.winpath(folder / "first_day.exe"), self.s.winpath(logs), kind,
                                        env={"VX_CAPTURE_RECORD": self.s.winpath(record)}, timeout=180)
                    crash = crashrun.finish(result, logs, record)
                    self.assertEqual(crash.exit_code, code)
                    self.assertEqual(crash.dump().exception()[1], code)
                    self.assertEqual(len(crash.starts), 1)


if __name__ == "__main__":
    unittest.main()
