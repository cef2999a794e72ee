"""Start-up: the command line, the resource library, the main dialog's header and
how the dialog closes."""
import shutil
import subprocess
import unittest

from common import vxe2e
from common import BIN, FALLBACK_RECORD, FALLBACK_TEXT, HEADER_SUFFIX, MAIN_TITLE, SENDER, SenderTest, utf16le

IDC_HEADER, IDC_SEND, IDC_CLOSE, IDC_DESCRIPTION = 1002, 1009, 1010, 1007


class StartupTest(SenderTest):
    session_name = "startup"

    def test_no_argument_exits_quietly_and_writes_nothing(self):
        box_log = self.s.scratch / "boxes-noarg.txt"
        result = self.s.run(SENDER, env=self.env(VX_MESSAGEBOX_LOG=self.s.winpath(box_log)))
        self.assertEqual(result.returncode, 0)
        self.assertEqual(list(self.logs.iterdir()), [])
        self.assertFalse(box_log.exists())

    def test_missing_resource_library_fails_clearly(self):
        alone = self.s.temp_folder("alone")
        shutil.copy(BIN / SENDER, alone / SENDER)
        box_log = self.s.scratch / "boxes-nores.txt"
        result = self.s.run(str(alone / SENDER), "Main.exe",
                            env=self.env(VX_MESSAGEBOX_LOG=self.s.winpath(box_log)))
        self.assertNotEqual(result.returncode, 0, result.stderr)
        self.assertTrue(box_log.exists(), (result.returncode, result.stdout, result.stderr))
        self.assertIn("resource library could not be loaded", box_log.read_text(encoding="utf-8"))
        self.assertEqual(list(self.logs.iterdir()), [])

    def check_title(self, exe, expected):
        self.add_program(exe)
        self.configure_one_file()
        pid = self.start_sender(exe)
        window = self.wait_dialog(pid, expected)
        self.assertEqual(self.s.text(window.hwnd, IDC_HEADER), expected + HEADER_SUFFIX)
        self.s.driver("activate", hwnd=window.hwnd)
        self.s.screenshot(f"report-{exe.split('.')[0]}", hwnd=window.hwnd)
        # The dialog sits at the screen's top-left corner.
        self.assertEqual(window.rect[:2], [0, 0])
        self.s.driver("click", hwnd=window.hwnd, id=IDC_CLOSE)
        self.s.wait_exit(pid=pid)

    def test_title_from_file_description(self):
        self.check_title("Main.exe", MAIN_TITLE)

    def test_title_from_product_name_only(self):
        self.check_title("ProductOnly.exe", "Corvane Studio")

    def test_title_from_file_name_without_version_resource(self):
        self.check_title("NoVersion.exe", "NoVersion.exe")

    def test_enter_esc_alt_f4_and_close_box_leave_the_dialog_open(self):
        self.add_program()
        self.configure_one_file()
        pid = self.start_sender("Main.exe")
        window = self.wait_dialog(pid, MAIN_TITLE)
        self.s.driver("post-key", hwnd=window.hwnd, id=IDC_SEND, vk=0x0D, check=False)  # Enter
        self.s.driver("command", hwnd=window.hwnd, id=1)  # IDOK, as Enter without a default button
        self.s.driver("post-key", hwnd=window.hwnd, id=IDC_DESCRIPTION, vk=0x1B)  # Esc
        self.s.driver("command", hwnd=window.hwnd, id=2)  # IDCANCEL
        self.s.driver("close-box", hwnd=window.hwnd)
        self.s.driver("alt-f4", hwnd=window.hwnd)
        self.s.assert_stays(lambda: self.running(pid), seconds=2.0, what="the sender running")
        self.assertEqual(self.s.message_boxes(pid=pid), [])
        self.s.driver("click", hwnd=window.hwnd, id=IDC_CLOSE)
        self.s.wait_exit(pid=pid)

    def test_dialog_stays_on_top_and_description_holds_131072_characters(self):
        self.add_program()
        self.configure_one_file()
        pid = self.start_sender("Main.exe")
        window = self.wait_dialog(pid, MAIN_TITLE)
        self.assertTrue(window.info["topmost"])
        self.assertEqual(self.s.driver("edit-info", hwnd=window.hwnd, id=IDC_DESCRIPTION)["limit"], 131072)
        self.s.driver("click", hwnd=window.hwnd, id=IDC_CLOSE)
        self.s.wait_exit(pid=pid)

    def test_log_subfolder_holds_the_report_files_and_the_archive(self):
        # SubFolder extends the log folder: the product's files are read from there, and
        # the registry export and the archive are written there, nothing beside it.
        settings_key = r"HKCU\Software\Corvane Technologies\Corvane"
        self.s.reg_add(settings_key, "InstallFolder", r"C:\Program Files\Corvane")
        self.addCleanup(self.s.reg_delete, settings_key)
        self.add_program()
        logs = self.logs / "Logs"
        logs.mkdir()
        (logs / "VXErrorLog.txt").write_bytes(utf16le("Unhandled exception in Main.exe\r\nat 0x00401000\r\n"))
        (logs / "VXCrash.dmp").write_bytes(bytes(range(256)) * 16)
        self.write_ini(self.program, "[Log]\nSubFolder=Logs\\\n")
        # No FilesToAdd: the product's own files, told in the log; nothing keeps the sender.
        result = self.s.run(SENDER, "Main.exe", "SILENT", env=self.env())
        self.assertEqual(result.returncode, 0, result.stderr)
        listing = subprocess.run(["unzip", "-Z1", str(logs / "Main.vxc")], capture_output=True, text=True)
        self.assertEqual(listing.returncode, 0, listing.stderr)
        self.assertEqual(listing.stdout.split(), ["VXErrorLog.txt", "VXCrash.dmp", "VXRegistryKeys.txt"])
        self.assertTrue((logs / "VXRegistryKeys.txt").exists())
        self.assertEqual(sorted(p.name for p in self.logs.iterdir() if p.name != "VXCrashReport.log"), ["Logs"])
        self.assertIn(FALLBACK_RECORD, self.log_records())

    def test_fallback_message_then_dialog(self):
        self.add_program()
        self.write_crash_files()
        pid = self.start_sender("Main.exe")
        box = self.wait_message_box(pid)
        self.assertIn(FALLBACK_TEXT, box["text"])
        self.s.screenshot("fallback-message")
        self.s.message_boxes(pid=pid, dismiss=True)
        window = self.wait_dialog(pid, MAIN_TITLE)
        self.s.driver("click", hwnd=window.hwnd, id=IDC_CLOSE)
        self.s.wait_exit(pid=pid)
        self.assertTrue((self.logs / "Main.vxc").exists())

    def test_silent_mode_logs_the_fallback_and_shows_no_window(self):
        # Nobody answers a box on an unattended machine: the fall-back is a log record.
        self.add_program()
        self.write_crash_files()
        result = self.s.run(SENDER, "Main.exe", "sIlEnT", env=self.env())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.s.message_boxes(), [])
        self.assertIn(FALLBACK_RECORD, self.log_records())
        listing = subprocess.run(["unzip", "-Z1", str(self.logs / "Main.vxc")], capture_output=True, text=True)
        self.assertEqual(listing.returncode, 0, listing.stderr)
        # Items in collection order: the error log, then the dump (then any registry export).
        self.assertEqual(listing.stdout.split()[:2], ["VXErrorLog.txt", "VXCrash.dmp"])

    def test_silent_as_first_argument_is_the_program_name(self):
        self.configure_one_file()
        pid = self.start_sender("SILENT")
        window = self.wait_dialog(pid, "SILENT")
        self.s.driver("click", hwnd=window.hwnd, id=IDC_CLOSE)
        self.s.wait_exit(pid=pid)

    def test_silent_after_another_argument_is_ignored(self):
        self.add_program()
        self.configure_one_file()
        pid = self.start_sender("Main.exe", "extra", "SILENT")
        window = self.wait_dialog(pid, MAIN_TITLE)
        self.s.driver("click", hwnd=window.hwnd, id=IDC_CLOSE)
        self.s.wait_exit(pid=pid)

    def log_records(self):
        log = self.logs / "VXCrashReport.log"
        return [line.split("\t")[0] for line in log.read_text(encoding="utf-8").splitlines()] if log.exists() else []

    def test_program_name_with_folder_parts_uses_its_final_part(self):
        self.add_program()
        self.configure_one_file()
        result = self.s.run(SENDER, "..\\outside\\Main.exe", "SILENT", env=self.env())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue((self.logs / "Main.vxc").is_file())
        self.assertEqual(list(self.logs.parent.rglob("outside*")), [])

    def test_empty_and_device_program_names_are_refused(self):
        self.configure_one_file()
        for name in ("", "NUL.exe", "CON.exe", "COM1.exe", "AUX.exe", "lpt9.txt", "Con .exe"):
            with self.subTest(name=name):
                result = self.s.run(SENDER, name, "SILENT", env=self.env(), timeout=30)
                self.assertNotEqual(result.returncode, 0)
                self.assertEqual(sorted(p.name for p in self.logs.iterdir()), ["Trace.log", "VXCrashReport.log"])
                self.assertEqual(self.log_records()[-1], "197")
        box_log = self.s.scratch / "boxes-badname.txt"
        result = self.s.run(SENDER, "COM1.exe", env=self.env(VX_MESSAGEBOX_LOG=self.s.winpath(box_log)), timeout=30)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn('"COM1.exe" is not the file name of a program', box_log.read_text(encoding="utf-8"))
        self.assertEqual(sorted(p.name for p in self.logs.iterdir()), ["Trace.log", "VXCrashReport.log"])

    def test_silent_build_that_cannot_pack_is_logged(self):
        self.add_program()
        self.configure_one_file()
        (self.logs / "Main.vxc").mkdir()  # the archive's name is taken by a folder
        result = self.s.run(SENDER, "Main.exe", "SILENT", env=self.env())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("198", self.log_records())
        self.assertTrue((self.logs / "Main.vxc").is_dir())
        self.assertEqual(list(self.logs.glob("Main.vxc.*")), [])
        (self.logs / "Main.vxc").rmdir()


if __name__ == "__main__":
    unittest.main(verbosity=2)
