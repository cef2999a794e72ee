#!/usr/bin/env python3
"""Self-test of the e2e harness and driver against the practice dialog (testdlg.exe),
and of the sample product's crash path with testdlg standing in for the sender.

    selftest.py --bin <build>/bin --e2e <build>/tests/e2e --artifacts <build>/artifacts/e2e [unittest args]
"""
import argparse
import re
import shutil
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import vxe2e  # noqa: E402

OPTIONS = None

# Control numbers of testdlg (tests/e2e/driver/testdlg_ids.h).
EDIT, GREET, ASK, DONE, LIST, STATUS, ARGS, LABEL = 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008
VK_ESCAPE, VK_RETURN, VK_HOME, VK_END = 0x1B, 0x0D, 0x24, 0x23


class HarnessTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = vxe2e.Session(OPTIONS.bin, e2e_dir=OPTIONS.e2e, artifacts=OPTIONS.artifacts, name="selftest")
        cls.s.start()

    @classmethod
    def tearDownClass(cls):
        cls.s.close()

    def start_dialog(self, *args, exe=None):
        process = self.s.spawn(exe or self.s.e2e_dir / "testdlg.exe", *args)
        window = self.s.wait_window(title="VX Test Dialog", timeout_ms=30000)
        self.addCleanup(self.finish, process, window)
        return process, window

    def finish(self, process, window):
        if process.poll() is None:
            self.s.driver("click", check=False, hwnd=window.hwnd, id=DONE)
            process.wait(timeout=30)

    def status_becomes(self, hwnd, expected):
        return vxe2e.wait_until(lambda: self.s.text(hwnd, STATUS) == expected, timeout=10,
                                what=f"status {expected!r}")

    def test_dialog_controls_text_and_buttons(self):
        process, w = self.start_dialog("first", "two words")
        controls = self.s.controls(w.hwnd)
        self.assertEqual(controls[EDIT]["class"], "Edit")
        self.assertEqual(controls[LIST]["class"], "SysListView32")
        self.assertEqual(controls[GREET]["text"], "Greet")
        self.assertEqual(self.s.text(w.hwnd, ARGS), 'first "two words"')

        self.s.driver("set-text", hwnd=w.hwnd, id=EDIT, text="Zoë 日本")
        self.assertEqual(self.s.text(w.hwnd, EDIT), "Zoë 日本")
        self.s.driver("click", hwnd=w.hwnd, id=GREET)
        self.status_becomes(w.hwnd, "hello Zoë 日本")

        self.s.driver("mouse", hwnd=w.hwnd, id=LABEL)
        self.status_becomes(w.hwnd, "label clicked")

        # Shift+End from the start selects the whole line: the modifier reached the edit.
        self.s.driver("post-key", hwnd=w.hwnd, id=EDIT, vk=VK_HOME)
        self.s.driver("post-key", hwnd=w.hwnd, id=EDIT, vk=VK_END, shift=True)
        info = vxe2e.wait_until(
            lambda: (lambda i: i if i["sel_end"] == 6 else None)(self.s.driver("edit-info", hwnd=w.hwnd, id=EDIT)),
            what="selection to the end")
        self.assertEqual((info["sel_start"], info["length"], info["multiline"]), (0, 6, True))

        shot = self.s.screenshot("testdlg", hwnd=w.hwnd)
        size = subprocess.run(["identify", "-format", "%w %h %k", str(shot)], capture_output=True, text=True,
                              check=True).stdout.split()
        left, top, right, bottom = w.rect
        self.assertEqual([int(size[0]), int(size[1])], [right - left, bottom - top])
        self.assertGreater(int(size[2]), 8, "a drawn dialog has more than a few colours")

        self.s.driver("click", hwnd=w.hwnd, id=DONE)
        self.s.driver("wait-gone", hwnd=w.hwnd)
        self.assertEqual(process.wait(timeout=30), 7)

    def test_closing_keys_leave_the_dialog_open(self):
        _, w = self.start_dialog()
        cases = [
            ("Esc", lambda: self.s.driver("post-key", hwnd=w.hwnd, id=EDIT, vk=VK_ESCAPE), "cancel ignored"),
            ("close box", lambda: self.s.driver("close-box", hwnd=w.hwnd), "cancel ignored"),
            ("Alt+F4", lambda: self.s.driver("alt-f4", hwnd=w.hwnd), "cancel ignored"),
            ("Enter", lambda: self.s.driver("post-key", hwnd=w.hwnd, id=GREET, vk=VK_RETURN), "ok ignored"),
        ]
        for name, act, expected in cases:
            with self.subTest(name):
                self.s.driver("set-text", hwnd=w.hwnd, id=STATUS, text="-")
                act()
                self.status_becomes(w.hwnd, expected)
                self.assertTrue(self.s.driver("window-info", hwnd=w.hwnd)["window"]["visible"])

    def test_list_view_reading_and_clicks(self):
        _, w = self.start_dialog()
        view = self.s.driver("listview", hwnd=w.hwnd, id=LIST)
        self.assertEqual([c["text"] for c in view["columns"]], ["Name", "Kind", "Size"])
        self.assertEqual([c["width"] for c in view["columns"]], [180, 150, 100])
        self.assertEqual([r["cells"] for r in view["rows"]],
                         [["VXErrorLog.txt", "Error log", "1 KB"], ["VXCrash.dmp", "Crash dump", "472 KB"],
                          ["Café notes.txt", "Notes", "3 KB"]])
        # State image 2 is a checked box, 1 an unchecked one.
        self.assertEqual([r["state_image"] for r in view["rows"]], [1, 2, 1])

        cases = [({"empty": True, "double": True}, "dblclick -1,0"),
                 ({"row": 2, "col": 1, "double": True}, "dblclick 2,1"),
                 ({"row": 0, "col": 2}, "click 0,2")]
        for where, expected in cases:
            with self.subTest(where=where):
                self.s.driver("set-text", hwnd=w.hwnd, id=STATUS, text="-")
                self.s.driver("listview-click", hwnd=w.hwnd, id=LIST, **where)
                self.status_becomes(w.hwnd, expected)
        rows = self.s.driver("listview", hwnd=w.hwnd, id=LIST)["rows"]
        self.assertEqual([r["selected"] for r in rows], [True, False, False], "the single click selected row 0")

        self.s.driver("header-click", hwnd=w.hwnd, id=LIST, col=2)
        self.status_becomes(w.hwnd, "column 2")
        with self.assertRaises(vxe2e.DriverError):
            self.s.driver("listview-click", hwnd=w.hwnd, id=LIST, row=3)

    def test_message_box_is_read_and_dismissed(self):
        process, w = self.start_dialog()
        self.assertEqual(self.s.message_boxes(pid=w.pid), [], "the dialog itself is not a message box")
        self.s.driver("click", hwnd=w.hwnd, id=ASK)
        boxes = self.s.message_boxes(pid=w.pid, timeout_ms=10000)
        self.assertEqual([(b["caption"], b["text"]) for b in boxes], [("Test Question", "Proceed with the test?")])
        self.assertEqual(sorted(b["id"] for b in boxes[0]["buttons"]), [1, 2])
        self.s.message_boxes(pid=w.pid, dismiss=True, button=2)
        self.status_becomes(w.hwnd, "asked: 2")
        with self.assertRaises(vxe2e.DriverError):
            self.s.message_boxes(pid=w.pid, timeout_ms=300)

    def test_wait_errors(self):
        with self.assertRaises(vxe2e.DriverError):
            self.s.wait_window(title="No Such Window", timeout_ms=300)
        answer = self.s.driver("get-text", check=False, hwnd=12345678)
        self.assertFalse(answer["ok"])
        self.assertIn("no window", answer["error"])


class SampleProductTest(unittest.TestCase):
    """Main.exe's crash path, with testdlg in the sender's place showing its arguments."""

    @classmethod
    def setUpClass(cls):
        cls.s = vxe2e.Session(OPTIONS.bin, e2e_dir=OPTIONS.e2e, artifacts=OPTIONS.artifacts, name="sample")
        cls.s.start()

    @classmethod
    def tearDownClass(cls):
        cls.s.close()

    def setUp(self):
        self.s.reg_delete(r"HKCU\Software\Corvane Technologies")
        self.program = self.s.temp_folder(self.id().split(".")[-1] + "-program")
        self.logs = self.s.temp_folder(self.id().split(".")[-1] + "-logs")
        for name in ("Main.exe", "NoVersion.exe", "VXCrashHandler.exe"):
            shutil.copy(Path(OPTIONS.bin) / name, self.program / name)
        shutil.copy(self.s.e2e_dir / "testdlg.exe", self.program / "VXCrashReport.exe")

    def crash(self, exe, *args):
        result = self.s.run(self.program / exe, *args, env={"VX_LOG_FOLDER": self.s.winpath(self.logs)})
        self.assertEqual(result.returncode, 0xC0000005 & 0xFF, "the process ends by its access violation")
        window = self.s.wait_window(title="VX Test Dialog", timeout_ms=30000)
        arguments = self.s.text(window.hwnd, ARGS)
        self.s.driver("click", hwnd=window.hwnd, id=DONE)
        self.s.wait_exit(pid=window.pid)
        return arguments

    def test_crash_leaves_report_files_and_starts_the_sender(self):
        for exe, args, expected, version in [("Main.exe", ["/crash", "/silent"], "Main.exe SILENT", r" \d+(\.\d+){3}"),
                                             ("NoVersion.exe", ["/CRASH"], "NoVersion.exe", "")]:
            with self.subTest(exe=exe):
                for old in self.logs.iterdir():
                    old.unlink()
                self.assertEqual(self.crash(exe, *args), expected)
                self.assertEqual((self.logs / "VXCrash.dmp").read_bytes()[:4], b"MDMP")
                raw = (self.logs / "VXErrorLog.txt").read_bytes()
                self.assertFalse(raw.startswith(b"\xff\xfe"), "no byte-order mark")
                lines = raw.decode("utf-16-le").split("\r\n")
                self.assertRegex(lines[0], rf"^Access violation \(0xC0000005\) in {re.escape(exe)}{version}$")
                self.assertRegex(lines[1], rf"^ at {re.escape(exe)}\+0x[0-9A-F]+, writing address 0x0{{16}}$")

        exported = self.s.reg_export(r"HKCU\Software\Corvane Technologies\Corvane")
        self.assertIsNotNone(exported)
        for pattern in [r'"CrashCount"=dword:00000002', r'"Version"="\d+\.\d+\.\d+\.\d+"', r'"LastCrashTime"=hex\(b\):',
                        r'"WindowPlacement"=hex:', r'"RecentProjects"=hex\(7\):', r'"TempFolder"=hex\(2\):',
                        r'"Workspace"="C:\\\\Users\\\\Zoë\\\\Projekte"',
                        r'\[HKEY_CURRENT_USER\\Software\\Corvane Technologies\\Corvane\\Editor\]',
                        r'"FontSize"=dword:0000000b']:
            self.assertRegex(exported, pattern)

    def test_without_crash_option_nothing_happens(self):
        result = self.s.run(self.program / "Main.exe", env={"VX_LOG_FOLDER": self.s.winpath(self.logs)})
        self.assertEqual(result.returncode, 2)
        self.assertEqual(list(self.logs.iterdir()), [])
        self.assertEqual(self.s.process_ids("VXCrashReport.exe"), [])

    def test_version_texts_of_the_variants(self):
        def has(exe, text):
            return text.encode("utf-16-le") in (Path(OPTIONS.bin) / exe).read_bytes()
        table = [("Main.exe", True, True), ("ProductOnly.exe", False, True), ("NoVersion.exe", False, False)]
        for exe, description, product in table:
            with self.subTest(exe=exe):
                self.assertEqual(has(exe, "Corvane Main Application"), description)
                self.assertEqual(has(exe, "Corvane Studio"), product)


def main():
    global OPTIONS
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--e2e", required=True)
    parser.add_argument("--artifacts", required=True)
    OPTIONS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
