#!/usr/bin/env python3
"""A product team's first day: a program written from the package's documents as they
stand (its own log folder, the package's INI beside the sender, a silent report, no
variable of ours in its environment) crashes under Wine in every way it can; each
crash leaves its archive in that log folder with the INI's files in it, and the sender
ends by itself (a message box would hold it). Without the INI: the fall-back files,
a log record instead of the box."""
import os
import shutil
import subprocess
import unittest
import zipfile

import crashrun
import teamrun
import vxe2e

PROGRAM = "first_day.exe"
SOURCE = teamrun.HERE / "team" / "first_day.cpp"
SENDER = "VXCrashReport.exe"
# kind: (exit code, the files the archive holds besides any registry export)
KINDS = {
    "write": (0xC0000005, ["VXErrorLog.txt", "VXCrash.dmp"]),
    "divide": (0xC0000094, ["VXErrorLog.txt", "VXCrash.dmp"]),
    "overflow": (0xC00000FD, ["VXErrorLog.txt", "VXCrash.dmp"]),
    "abort": (0x40000015, ["VXErrorLog.txt", "VXCrash.dmp"]),
    "terminate": (0xE0565801, ["VXErrorLog.txt", "VXCrash.dmp"]),
    "end": (1, ["VXErrorLog.txt"]),  # seen only in the exit code: no dump
}
FALLBACK_RECORD = "200"
# None removes a variable from the environment the session passes on.
NO_VARIABLES = {name: None for name in os.environ if name.startswith("VX_")}


class FirstDayTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = vxe2e.Session(crashrun.BIN, name="first-day")
        cls.s.start()
        package = teamrun.package_folder()
        cls.folder = cls.s.temp_folder("Inkpad")
        subprocess.run([teamrun.CXX, "-O1", "-g", "-municode", "-static", f"-I{package / 'include'}", str(SOURCE),
                        f"-L{package / 'lib'}", "-lvxcapture", "-o", str(cls.folder / PROGRAM)],
                       check=True, capture_output=True)
        for item in (package / "bin").iterdir():
            shutil.copy(item, cls.folder)
        cls.ini = package / "VXCrashReport.ini"

    @classmethod
    def tearDownClass(cls):
        cls.s.close()

    def crash(self, kind, logs):
        shutil.rmtree(logs, ignore_errors=True)
        result = self.s.run(self.s.e2e_dir / "crash_probe.exe", "run",
                            self.s.winpath(self.folder / PROGRAM), self.s.winpath(logs), kind,
                            env=NO_VARIABLES, timeout=180)
        answer = [line for line in result.stdout.decode("utf-8", "replace").splitlines() if line.startswith("{")]
        archive = logs / "first_day.vxc"
        try:
            vxe2e.wait_until(lambda: archive.exists() and not self.s.process_ids(SENDER), timeout=60,
                             what="the silent sender ending with its archive written")
        finally:
            boxes = self.s.message_boxes(dismiss=True)
            self.assertEqual(boxes, [], "no window in a silent run")
        return answer[-1] if answer else result.stderr.decode("utf-8", "replace"), archive

    def check_kinds(self, logs_name):
        for kind, (code, files) in KINDS.items():
            with self.subTest(kind=kind):
                logs = self.s.scratch / logs_name
                answer, archive = self.crash(kind, logs)
                self.assertIn(f'"exit_code": {code},', answer)
                with zipfile.ZipFile(archive) as report:
                    names = report.namelist()
                    self.assertEqual(report.testzip(), None)
                self.assertEqual([n for n in names if n != "VXRegistryKeys.txt"], files)
                records = (logs / "VXCrashReport.log").read_text(encoding="utf-8").splitlines()
                yield kind, [line.split("\t")[0] for line in records]

    def test_every_kind_leaves_its_archive_in_the_programs_log_folder(self):
        shutil.copy(self.ini, self.folder / "VXCrashReport.ini")
        try:
            for kind, records in self.check_kinds("logs with ini"):
                self.assertNotIn(FALLBACK_RECORD, records, kind)
        finally:
            (self.folder / "VXCrashReport.ini").unlink()

    def test_without_the_ini_the_fallback_is_a_log_record(self):
        for kind, records in self.check_kinds("logs without ini"):
            self.assertIn(FALLBACK_RECORD, records, kind)


if __name__ == "__main__":
    unittest.main(verbosity=2)
