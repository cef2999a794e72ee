#!/usr/bin/env python3
"""A program of Microsoft's ABI (built as MSVC builds it, its run-time Wine's
ucrtbase.dll and vcruntime140.dll) linked to vxcapture.dll through vxcapture.lib:
every way it can fail gives a complete report under Wine (dump, error log with the
exception's name and code, the walked stack, the sender started), and an exit() of
its own run-time is no crash."""
import re
import unittest

import crashrun
import msvcrun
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


class MsvcProgramTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = vxe2e.Session(crashrun.BIN, name="msvc")
        cls.s.start()
        cls.folder = msvcrun.build(cls.s, cls.s.temp_folder("msvc-app"))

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


if __name__ == "__main__":
    unittest.main()
