#!/usr/bin/env python3
"""Every crash kind of the sample product under Wine: the capture library leaves a
valid minidump (read here and by Wine's winedbg), an error log whose lines read as
designed, and a started sender; the process ends with the exception code."""
import re
import shutil
import time
import unittest
import zipfile

import crashrun
import teamrun
import vxe2e

SENDER_LINE = re.compile(r'^"(?P<path>[^"]+)" (?P<args>.*)$')
STACK_HEADING = "Stack of the crashing thread:"
LOG_FRAMES = 32  # the error log's cap; the dump's stream has every walked frame
# Kinds that reach the capture through a run-time DLL: the sample's own caller lies beyond its frames.
RUNTIME_ROAD = {"abort": "msvcrt.dll", "invalid-parameter": "ucrtbase.dll"}
# kind: the sample's own function where it crashes (for abort: the one that called abort())
# and the text of its source line in sample/main.cpp
SITES = {
    "access-violation": ("WriteNull", "*target = 0;"),
    "read": ("ReadLowAddress", "volatile int value = *source;"),
    "execute": ("ExecuteData", "code();"),
    "stack-overflow": ("Recurse", "int Recurse(int depth) {"),
    "stack-overflow-large-frames": ("RecurseLarge", "if (g_forever) return RecurseLarge(depth + 1, here)"),
    "divide": ("Divide", "one / zero"),
    "illegal-instruction": ("IllegalInstruction", "__builtin_trap()"),
    "privileged-instruction": ("PrivilegedInstruction", 'asm volatile("hlt")'),
    "abort": ("Abort", "std::abort()"),
    "terminate": ("Terminate", "throw std::runtime_error"),
    "pure-call": ("Shape", "Shape() { g_call_name(this); }"),
    "invalid-parameter": ("InvalidParameter", "copy(nullptr, 0"),
    "heap-corruption": ("HeapCorruption", "HeapFree(heap, 0, HeapAlloc(heap, 0, 32 + i * 16))"),
    "two-threads": ("WriteNull", "*target = 0;"),
}
SAMPLE_SOURCE = teamrun.REPO / "sample" / "main.cpp"


class CrashKindsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = vxe2e.Session(crashrun.BIN, name="capture")
        cls.s.start()
        cls.program = crashrun.install(cls.s, cls.s.temp_folder("Corvane Program"))
        cls.seams = crashrun.install(cls.s, cls.s.temp_folder("Corvane Seams"), seams=True)
        cls.version = crashrun.version_of_build()

    @classmethod
    def tearDownClass(cls):
        cls.s.close()

    def check_dump(self, crash, code, log_thread):
        dump = crash.dump()
        thread, dump_code, _, address, _ = dump.exception()
        self.assertEqual(dump_code, code)
        self.assertEqual(thread, log_thread, "the dump's exception thread is the error log's")
        self.assertIn(thread, dump.thread_ids())
        modules = dump.modules()
        self.assertIn("Main.exe", [name for name, _, _ in modules])
        return dump, address

    def check_stack(self, kind, dump, lines, log_thread, exception_address):
        """The error log's stack block lists the dump's stack stream; the walk gets from the
        crash context to the sample's own code (past the run-time's frames where the crash
        went through them)."""
        heading = lines.index(STACK_HEADING)
        block = []
        for line in lines[heading + 1:]:
            if not line.startswith("  "):
                break
            block.append(line[2:])
        thread, frames = dump.stack()
        self.assertEqual(thread, log_thread, "the stream walks the crashing thread")
        self.assertGreater(len(frames), 1, "the walk got past the crash context")
        self.assertEqual(frames[0][2], "context")
        wheres = [dump.where(pc) for pc, _, _ in frames]
        self.assertEqual(block[:LOG_FRAMES], wheres[:LOG_FRAMES], "the log lists the stream's frames by the dump's modules")
        if len(frames) > LOG_FRAMES:
            self.assertEqual(block[LOG_FRAMES:], [f"... {len(frames) - LOG_FRAMES} more frames"])
        else:
            self.assertEqual(len(block), len(frames))
        sps = [sp for _, sp, _ in frames]
        self.assertTrue(all(a < b for a, b in zip(sps, sps[1:])), f"every caller's sp above its callee's: {sps}")
        if exception_address is not None:
            self.assertEqual(frames[0][0], exception_address, "frame 0 is the faulting instruction")
        modules = [where.split("+")[0] if "+" in where else None for where in wheres]
        # Frame 0 may stop where there is no unwind data (the stack probe, written in assembly;
        # a data page), so the scan finds frame 1; every caller above comes from the images' unwind data.
        for i in range(2, len(frames)):
            if modules[i - 1] is not None:
                self.assertEqual(frames[i][2], "unwind data", f"frame {i} of {wheres}")
        runtime = RUNTIME_ROAD.get(kind)
        if runtime:
            self.assertIn(runtime, modules, wheres)
            self.assertIn("Main.exe", modules[modules.index(runtime):], f"a caller in the sample after {runtime}: {wheres}")
        else:
            self.assertIn("Main.exe", modules, wheres)

    def check_symbols(self, kind, crash):
        """vxreport with the build's symbol store names the sample's function and line."""
        report = crash.logs.parent / f"{kind}.vxc"
        with zipfile.ZipFile(report, "w", zipfile.ZIP_DEFLATED) as archive:
            for entry in crash.logs.iterdir():
                archive.write(entry, entry.name)
        shown = teamrun.tool("vxreport", "show", "--symbols", crashrun.BIN.parent / "symbols", report)
        self.assertEqual(shown.returncode, 0, shown.stderr)
        function, text = SITES[kind]
        line = next(i + 1 for i, source in enumerate(SAMPLE_SOURCE.read_text().splitlines()) if text in source)
        named = re.findall(rf"Main\.exe!(?:[\w:() ]*::)?{function}\b.*\bmain\.cpp:(\d+)", shown.stdout)
        self.assertIn(str(line), named, f"{function} at main.cpp:{line} in\n{shown.stdout}")

    def test_every_kind(self):
        for kind, (code, road, line2) in crashrun.KINDS.items():
            with self.subTest(kind=kind):
                crash = crashrun.crash(self.s, self.program, self.s.scratch / "logs", kind)
                self.assertEqual(crash.exit_code, code, f"exit code {crash.exit_code:#x}")

                raw, lines = crash.log_lines
                self.assertFalse(raw.startswith(b"\xff\xfe"), "no byte-order mark")
                self.assertEqual(lines[-1], "", "CRLF after every line")
                name = "" if self.version is None else " " + self.version
                self.assertRegex(lines[0], rf"^[A-Za-z].* \(0x{code:08X}\) in Main\.exe{re.escape(name)}$")
                self.assertRegex(lines[1], line2)
                fields = dict(line.split(": ", 1) for line in lines[2:] if ": " in line)
                self.assertRegex(fields["Thread"], r"^\d+( \(first of 2 crashing threads\))?$")
                self.assertRegex(fields["Time"], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} UTC$")
                self.assertRegex(fields["Operating system"], r"^Windows \d+\.\d+\.\d+ \(x64\), Wine ")
                self.assertRegex(fields["Process"], rf"^\d+, caught by the {re.escape(road)}$")
                self.assertRegex(fields["Dump"], r"^VXCrash\.dmp, small, \d+ bytes$")

                log_thread = int(fields["Thread"].split()[0])
                dump, address = self.check_dump(crash, code, log_thread)
                self.check_stack(kind, dump, lines, log_thread,
                                 address if road in ("unhandled-exception filter", "stack-overflow handler") else None)
                if lines[1].startswith(" at Main.exe+"):
                    offset = int(lines[1].split("+")[1].split(",")[0], 16)
                    base = next(base for module, base, _ in dump.modules() if module == "Main.exe")
                    self.assertEqual(address, base + offset, "module+offset names the dump's exception address")

                self.assertEqual(len(crash.starts), 1, "one sender start for one crash")
                started = SENDER_LINE.match(crash.starts[0][1])
                self.assertIsNotNone(started, crash.starts[0][1])
                self.assertEqual(started["path"], self.s.winpath(self.program / "VXCrashReport.exe"))
                self.assertEqual(started["args"], "Main.exe SILENT")
                trace = (crash.logs / "Trace.log").read_text()
                self.assertIn(f"crash kind {kind}", trace)
                self.assertIn("Opening the project file", trace, "the content set after install")
                self.assertEqual(sorted(p.name for p in crash.logs.iterdir()),
                                 ["Trace.log", "VXCrash.dmp", "VXErrorLog.txt"], "no temporary files left")

                self.check_symbols(kind, crash)

                report = crashrun.winedbg(self.s, crash.logs / "VXCrash.dmp")
                self.assertIn("Main.exe was running on", report)
                self.assertRegex(report, r"Backtrace:\s*\n=>0 0x[0-9a-f]+ ")
                self.assertRegex(report, r"\n\s*PE\s+[0-9a-f]+-[0-9a-f]+\s+\S+\s+main\n", "winedbg lists Main.exe")

    def test_missing_sender_still_ends_the_process_and_says_why(self):
        program = crashrun.install(self.s, self.s.temp_folder("no-sender"))
        (program / "VXCrashReport.exe").unlink()
        crash = crashrun.crash(self.s, program, self.s.scratch / "logs-no-sender", "access-violation")
        self.assertEqual(crash.exit_code, 0xC0000005)
        self.assertEqual(crash.dump().exception()[1], 0xC0000005)
        _, lines = crash.log_lines
        self.assertRegex(lines[-2], r"^Sender: not started, .*VXCrashReport\.exe: error 2")

    def test_failed_dump_leaves_no_stale_dump_and_the_rest_of_the_report(self):
        def block_the_dump(logs):
            (logs / "VXCrash.dmp").mkdir()  # the helper cannot give its dump this name
        crash = crashrun.crash(self.s, self.program, self.s.scratch / "logs-no-dump", "divide", prepare=block_the_dump)
        self.assertEqual(crash.exit_code, 0xC0000094)
        self.assertFalse((crash.logs / "VXCrash.dmp").is_file())
        _, lines = crash.log_lines
        self.assertTrue(lines[0].startswith("Integer division by zero (0xC0000094)"), lines[0])
        self.assertRegex(next(line for line in lines if line.startswith("Dump: ")), r"^Dump: not written, error \d+")
        self.assertEqual(len(crash.starts), 1, "the sender still starts")
        self.assertEqual(sorted(p.name for p in crash.logs.iterdir()), ["Trace.log", "VXCrash.dmp", "VXErrorLog.txt"],
                         "no temporary file left")

    def test_report_files_of_an_earlier_crash_never_travel_with_a_new_one(self):
        # The three files of an earlier crash, and folders at the plain temporary names
        # ("<name>.tmp") that anybody could guess and take.
        names = ("VXCrash.dmp", "VXErrorLog.txt", "Trace.log")

        def older_files_and_taken_names(logs):
            for name in names:
                (logs / name).write_bytes(b"from an earlier crash")
                (logs / (name + ".tmp")).mkdir()
        crash = crashrun.crash(self.s, self.program, self.s.scratch / "logs-older", "divide",
                               prepare=older_files_and_taken_names)
        self.assertEqual(crash.exit_code, 0xC0000094)
        for name in names:
            self.assertNotEqual((crash.logs / name).read_bytes(), b"from an earlier crash", name)
        self.assertEqual(self.log_code(crash), 0xC0000094)
        self.assertEqual(sorted(p.name for p in crash.logs.iterdir()), sorted(names + tuple(n + ".tmp" for n in names)),
                         "no temporary file of the helper's left")

    def test_without_its_helper_the_crash_goes_on_to_the_system(self):
        # Wine's own handling of an unhandled exception starts the debugger that AeDebug
        # names; here that is the recording sender, so the record shows that it ran.
        key = r"HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug"
        # Wine gives the debugger an environment of its own: the recorder writes record.txt beside itself.
        recorder = self.s.winpath(self.program / "VXCrashReport.exe")
        record = self.program / "record.txt"
        if record.exists():
            record.unlink()
        self.s.reg_add(key, "Debugger", f'"{recorder}" AEDEBUG %ld %ld')
        try:
            crash = crashrun.crash(self.s, self.program, self.s.scratch / "logs-gone", "helper-gone")
        finally:
            self.s.reg_add(key, "Debugger", "winedbg --auto %ld %ld")
        self.assertEqual(crash.exit_code, 0xC0000005)
        self.assertEqual(list(crash.logs.iterdir()), [], "nobody wrote a report")
        self.assertEqual(crash.starts, [], "no sender")
        debugger = record.read_text() if record.exists() else ""
        self.assertRegex(debugger, r'" AEDEBUG \d+ \d+\n$', "the system's crash handling ran")

    def test_without_helper_install_fails_and_the_program_says_so(self):
        program = crashrun.install(self.s, self.s.temp_folder("no-helper"))
        (program / "VXCrashHandler.exe").unlink()
        crash = crashrun.crash(self.s, program, self.s.scratch / "logs-no-helper", "access-violation")
        self.assertEqual(crash.exit_code, 10 + 4, "the sample exits with 10 + VX_CAPTURE_HELPER_FAILED")
        self.assertEqual(list(crash.logs.iterdir()), [])

    def assert_complete_report(self, crash, code, program):
        """The report's three files, a log naming the code and Main.exe, one sender start from program."""
        self.assertEqual(crash.exit_code, code, f"exit code {crash.exit_code:#x}")
        self.assertEqual(sorted(p.name for p in crash.logs.iterdir()), ["Trace.log", "VXCrash.dmp", "VXErrorLog.txt"])
        self.assertEqual(crash.dump().exception()[1], code)
        _, lines = crash.log_lines
        self.assertRegex(lines[0], rf"\(0x{code:08X}\) in Main\.exe\b")
        self.assertEqual(len(crash.starts), 1, "one sender start")
        started = SENDER_LINE.match(crash.starts[0][1])
        self.assertIsNotNone(started, crash.starts[0][1])
        self.assertEqual(started["path"], self.s.winpath(program / "VXCrashReport.exe"))
        self.assertEqual(started["args"], "Main.exe SILENT")

    def test_a_wild_write_over_the_shared_settings_changes_nothing(self):
        crash = crashrun.crash(self.s, self.program, self.s.scratch / "logs-wild", "wild-write")
        self.assert_complete_report(crash, 0xC0000005, self.program)
        self.assertIn("Opening the project file", (crash.logs / "Trace.log").read_text())

    def test_relative_folders_are_the_programs_working_folder(self):
        elsewhere = self.s.temp_folder("elsewhere")
        crash = crashrun.crash(self.s, self.program, elsewhere / "relogs", "divide", cwd=elsewhere,
                               env={"VX_LOG_FOLDER": "relogs", "VX_SENDER_FOLDER": "..\\" + self.program.name})
        self.assert_complete_report(crash, 0xC0000094, self.program)

    def log_code(self, crash):
        _, lines = crash.log_lines
        return int(re.search(r"\(0x([0-9A-F]{8})\)", lines[0])[1], 16)

    def test_crashes_at_bad_moments_are_reported_whole(self):
        # kind, extra arguments, the seams' scenario (the sample built with them), exception
        # code, crashing threads the log counts, the end of error log line 2
        table = [
            # Another thread's std::terminate the moment install has put its handlers in.
            ("access-violation", (), "install-race", 0xE0565801, 1, r" at Main\.exe\+0x[0-9A-F]+"),
            # Uninstall while the claimed crash waits for this thread to crash too.
            ("uninstall-during-crash", (), "second-after-claim", 0xC0000005, 2, r", writing address 0x0{16}"),
            # A second thread's exception of another type, thrown once the first one's is claimed.
            ("terminate", (), "throw-after-claim", 0xE0565801, 2, r", uncaught C\+\+ exception std::runtime_error"),
            ("extra-after-crash", (), None, 0xC0000005, 1, r", writing address 0x0{16}"),
            ("access-violation", ("/wait", "1"), None, 0xC0000005, 1, r", writing address 0x0{16}"),  # the wait outlasts the dump
        ]
        for kind, extra, seam, code, threads, line2 in table:
            with self.subTest(kind=kind, extra=extra, seam=seam):
                program = self.seams if seam else self.program
                crash = crashrun.crash(self.s, program, self.s.scratch / f"logs-{kind}", kind, *extra,
                                       env={"VX_TEST_SEAM": seam} if seam else None)
                self.assert_complete_report(crash, code, program)
                _, lines = crash.log_lines
                self.assertRegex(lines[1], line2 + "$")
                thread = next(line for line in lines if line.startswith("Thread: "))
                self.assertEqual(thread.endswith(f"(first of {threads} crashing threads)"), threads > 1, thread)
                trace = (crash.logs / "Trace.log").read_text()
                self.assertNotIn("written after the crash began", trace, "content set once the crash began")

    def test_a_dump_past_its_bound_leaves_no_file_of_its_own_nor_an_older_one(self):
        # The seams' helper: a bound of one second and a dump that never ends.
        def older_dump(logs):
            (logs / "VXCrash.dmp").write_bytes(b"MDMP from an earlier crash")
        crash = crashrun.crash(self.s, self.seams, self.s.scratch / "logs-stalled", "divide", prepare=older_dump,
                               env={"VX_TEST_DUMP_BOUND_MS": "1000", "VX_TEST_DUMP_STALLS": "1"})
        self.assertEqual(crash.exit_code, 0xC0000094)
        _, lines = crash.log_lines
        self.assertIn("Dump: not written, the dump did not finish within 1 s", lines)
        self.assertEqual(len(crash.starts), 1, "the sender still starts")
        # The temporary file goes when the helper ends, a moment after the program.
        expected = ["Trace.log", "VXErrorLog.txt"]
        for _ in range(100):
            names = sorted(p.name for p in crash.logs.iterdir())
            if names == expected:
                break
            time.sleep(0.1)
        self.assertEqual(names, expected)

    def test_two_threads_crashing_differently_end_with_the_reported_code(self):
        for run in range(4):
            with self.subTest(run=run):
                crash = crashrun.crash(self.s, self.program, self.s.scratch / "logs-two-codes", "two-codes")
                code = self.log_code(crash)
                self.assertIn(code, (0xC0000005, 0xC0000094))
                self.assertEqual(crash.exit_code, code, f"exit code {crash.exit_code:#x}, reported {code:#x}")
                self.assertEqual(crash.dump().exception()[1], code)

    def test_a_crash_that_no_handler_sees_is_reported_from_the_exit_code(self):
        def older_dump(logs):
            (logs / "VXCrash.dmp").write_bytes(b"MDMP from an earlier crash")
        crash = crashrun.crash(self.s, self.program, self.s.scratch / "logs-fail-fast", "fail-fast", prepare=older_dump)
        self.assertEqual(crash.exit_code, 0xC0000409)
        self.assertEqual(sorted(p.name for p in crash.logs.iterdir()), ["Trace.log", "VXErrorLog.txt"])
        _, lines = crash.log_lines
        name = "" if self.version is None else " " + self.version
        self.assertEqual(lines[0], f"Stack buffer overrun (fail fast) (0xC0000409) in Main.exe{name}")
        self.assertEqual(lines[1], " seen only as the program's exit code")
        fields = dict(line.split(": ", 1) for line in lines[2:] if ": " in line)
        self.assertNotIn("Thread", fields)
        self.assertRegex(fields["Process"], r"^\d+, caught by the helper, from the exit code \(no handler saw the crash\)$")
        self.assertEqual(fields["Dump"], "not written, the program had ended before any handler saw the crash")
        self.assertIn("Opening the project file", (crash.logs / "Trace.log").read_text())
        self.assertEqual([SENDER_LINE.match(command)["args"] for _, command in crash.starts], ["Main.exe SILENT"])

    def test_a_failure_end_without_exit_is_reported_from_the_exit_code(self):
        # Ends with a plain code while installed: reported unless the program's own exit()
        # gave it or the program turned the road off.
        cases = [("end-abruptly", (), 1, True), ("exit-failure", (), 4, False),
                 ("end-abruptly", ("/ignore-failure-exit",), 1, False)]
        name = "" if self.version is None else " " + self.version
        for kind, extra, code, reported in cases:
            with self.subTest(kind=kind, extra=extra):
                crash = crashrun.crash(self.s, self.program, self.s.scratch / "logs-exit", kind, *extra)
                self.assertEqual(crash.exit_code, code)
                if not reported:
                    self.assertEqual(list(crash.logs.iterdir()), [])
                    self.assertEqual(crash.starts, [])
                    continue
                self.assertEqual(sorted(p.name for p in crash.logs.iterdir()), ["Trace.log", "VXErrorLog.txt"])
                _, lines = crash.log_lines
                self.assertEqual(lines[0], f"Abnormal end, exit code 1 (0x00000001) in Main.exe{name}")
                self.assertEqual(lines[1], " seen only as the program's exit code")
                self.assertEqual([SENDER_LINE.match(command)["args"] for _, command in crash.starts], ["Main.exe SILENT"])

    def test_a_module_whose_path_passes_max_path_keeps_its_module_and_offset(self):
        deep = self.s.temp_folder("long-path") / ("d" * 120) / ("e" * 120)
        deep.mkdir(parents=True, exist_ok=True)
        shutil.copy(crashrun.BIN / "VXCrashReportRes.dll", deep / "Deep.dll")
        module = "\\\\?\\" + self.s.winpath(deep / "Deep.dll")
        self.assertGreater(len(module), 260)
        crash = crashrun.crash(self.s, self.program, self.s.scratch / "logs-long-path", "long-path-module",
                               env={"VX_LONG_MODULE": module})
        self.assertEqual(crash.exit_code, 0xC0000005)
        _, lines = crash.log_lines
        self.assertRegex(lines[1], r"^ at Deep\.dll\+0x0, executing address 0x[0-9A-F]{16}$")

    def test_dump_kinds(self):
        # MINIDUMP_TYPE bits: indirectly referenced memory 0x40, unloaded modules 0x20, thread info
        # 0x1000; data segments 0x1; full memory 0x2, handle data 0x4, full memory info 0x800.
        small = 0x40 | 0x20 | 0x1000
        table = [("small", small), ("data", small | 0x1), ("full", small | 0x2 | 0x4 | 0x800)]
        held = {}
        for kind, flags in table:
            with self.subTest(kind=kind):
                crash = crashrun.crash(self.s, self.program, self.s.scratch / f"logs-{kind}", "access-violation",
                                       "/dump", kind)
                self.assertEqual(crash.exit_code, 0xC0000005)
                dump = crash.dump()
                self.assertEqual(dump.flags, flags, "the dump was written with the kind's flags")
                self.assertEqual(dump.exception()[1], 0xC0000005)
                held[kind] = dump.memory_bytes()
        # Wine's dbghelp writes no data segments, so "data" may hold what "small" holds; full holds far more.
        self.assertGreaterEqual(held["data"], held["small"])
        self.assertGreater(held["full"], 10 * held["small"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
