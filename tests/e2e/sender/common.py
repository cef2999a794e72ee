"""Shared fixtures of the sender's end-to-end tests: program and log folders,
starting the sender, and finding its windows and message boxes."""
import os
import shutil
import sys
import unittest
import zipfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "harness"))
import vxe2e  # noqa: E402

SENDER = "VXCrashReport.exe"
BIN = Path(os.environ.get("VX_BIN_DIR", Path(__file__).resolve().parents[3] / "build" / "win64" / "bin"))
# The support desk's reader, built beside the sender; every archive a test leaves is read with it.
REPORT_TOOL = BIN.parent / "tools" / "vxreport.exe"
MAIN_TITLE = "Corvane Main Application"
HEADER_SUFFIX = " has encountered a problem and needed to close."
FALLBACK_TEXT = "None of the configured report files could be found."
FALLBACK_RECORD = "200"  # the sender's log record of the fall-back in silent mode


def utf16le(text):
    return text.encode("utf-16-le")


class SenderTest(unittest.TestCase):
    """One harness session (display, Wine prefix) for all tests of a class."""

    session_name = "sender"

    @classmethod
    def setUpClass(cls):
        cls.s = vxe2e.Session(BIN, name=cls.session_name)
        cls.s.start()

    @classmethod
    def tearDownClass(cls):
        cls.s.close()

    def setUp(self):
        n = self.id().rsplit(".", 1)[-1]
        self.program = self.s.temp_folder(f"{n}/program")
        self.logs = self.s.temp_folder(f"{n}/logs")
        self.settings = self.s.temp_folder(f"{n}/settings")

    def tearDown(self):
        # Whatever a failed test left running must not disturb the next one.
        for pid in self.s.process_ids(SENDER):
            self.s.driver("wait-exit", check=False, pid=pid, timeout_ms=1)
        for process in self.s._spawned:
            if process.poll() is None:
                process.kill()
                process.wait()
        self.s._spawned = []
        self.check_archives_read_by_vxreport()

    def check_archives_read_by_vxreport(self):
        """vxreport show reads every archive and backup this test left (entries intact, the names
        Python's zipfile lists) and refuses whatever zipfile refuses."""
        for archive in sorted(self.logs.parent.rglob("*.vxc*")):
            result = self.s.run(REPORT_TOOL, "show", self.s.winpath(archive))
            out = result.stdout.decode("utf-8", "replace")
            err = result.stderr.decode("utf-8", "replace")
            with self.subTest(archive=archive.name):
                if not zipfile.is_zipfile(archive):
                    self.assertEqual(result.returncode, 2, out + err)
                    continue
                # 3: intact, but a part (the tests' stand-in dump) is not what it claims to be.
                self.assertIn(result.returncode, (0, 3), out + err)
                self.assertNotIn("DAMAGED", out)
                with zipfile.ZipFile(archive) as z:
                    names = z.namelist()
                self.assertIn(f": {len(names)} entries, ", out.splitlines()[0])
                for name in names:
                    if name.isascii():  # zipfile reads other code-page names as CP437
                        self.assertIn(f"  {name} ", out)

    # --- fixtures ---------------------------------------------------------------
    def env(self, **extra):
        env = {
            "VX_PROGRAM_FOLDER": self.s.winpath(self.program),
            "VX_LOG_FOLDER": self.s.winpath(self.logs),
            "VX_SETTINGS_FOLDER": self.s.winpath(self.settings),
        }
        env.update(extra)
        return env

    def add_program(self, exe="Main.exe"):
        shutil.copy(BIN / exe, self.program / exe)

    def write_ini(self, folder, text):
        (folder / "VXCrashReport.ini").write_text(text.replace("\n", "\r\n"), encoding="ascii")

    def configure_one_file(self):
        """An INI naming one existing file, so no fall-back message appears."""
        (self.logs / "Trace.log").write_text("trace line\r\n" * 20)
        self.write_ini(self.program, "[FilesToAdd]\nFile001=$(LOGFOLDER)\\Trace.log,Trace log,Log File\n")

    def write_crash_files(self):
        (self.logs / "VXErrorLog.txt").write_bytes(
            utf16le("Unhandled exception 0xC0000005 in Main.exe\r\nFaulting address 0x00401000\r\n"))
        (self.logs / "VXCrash.dmp").write_bytes(bytes(range(256)) * 64)

    # --- the sender ---------------------------------------------------------------
    def start_sender(self, *args, **env):
        self.s.spawn(SENDER, *args, env=self.env(**env))
        pids = vxe2e.wait_until(lambda: self.s.process_ids(SENDER), timeout=30, what="the sender running")
        return pids[0]

    def wait_dialog(self, pid, title, timeout=40):
        """The sender's visible top-level window with this caption."""
        def find():
            found = self.s.driver("windows", pid=pid, title=title)["windows"]
            return found and vxe2e.Window(found[0])
        return vxe2e.wait_until(find, timeout=timeout, interval=0.3, what=f"window {title!r}")

    def wait_message_box(self, pid, timeout_ms=30000):
        boxes = self.s.message_boxes(pid=pid, timeout_ms=timeout_ms)
        self.assertTrue(boxes, "no message box appeared")
        return boxes[0]

    def running(self, pid):
        return pid in self.s.process_ids(SENDER)
