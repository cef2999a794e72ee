"""The details dialog end to end: the link opens it over the report's items, the
user excludes files (Send then rebuilds the archive without them) and looks into
files as text or as a hex dump in a view that cannot be typed into."""
import subprocess
import unittest
import zipfile

from common import MAIN_TITLE, SENDER, SenderTest, utf16le, vxe2e
from test_send import parse_record, unquote, VARIANTS

import shutil

IDC_DESCRIPTION, IDC_DETAILS_LINK, IDC_SEND = 1007, 1008, 1009
LIST, VIEW, FILE_LABEL, DESCRIPTION_LABEL = 24980, 1014, 1010, 28979
DETAILS_TITLE = "Error Report Contents"
NOTES = "Notes.txt"
NOTES_TEXT = "".join(f"Step {i}: the user opened a project and pressed Save.\r\n" for i in range(12))
SETTINGS_KEY = r"HKCU\Software\Corvane Technologies\Corvane"
HEADER_UNCHECKED, HEADER_CHECKED = 1, 2


class DetailsTest(SenderTest):
    session_name = "details"

    def setUp(self):
        super().setUp()
        self.s.reg_delete(SETTINGS_KEY)
        self.s.reg_add(SETTINGS_KEY, "InstallFolder", r"C:\Program Files\Corvane")
        self.install = self.s.temp_folder(self.id().rsplit(".", 1)[-1] + "/install")
        for name in (SENDER, "VXCrashReportRes.dll"):
            shutil.copy(self.s.bin_dir / name, self.install / name)
        shutil.copy(VARIANTS / "full" / "MAPI32.dll", self.install / "MAPI32.dll")
        self.record = self.s.scratch / (self.id().rsplit(".", 1)[-1] + ".mapi.txt")
        self.add_program()
        self.write_crash_files()
        (self.logs / NOTES).write_text(NOTES_TEXT, newline="")
        self.write_ini(self.program, "[FilesToAdd]\n"
                                     "File001=$(LOGFOLDER)\\VXErrorLog.txt,Error log,Text Document\n"
                                     "File002=$(LOGFOLDER)\\VXCrash.dmp,Crash Dump,DMP File\n"
                                     "File003=$(LOGFOLDER)\\Notes.txt,User notes,Text Document\n")
        env = {"VX_MAPI_RECORD": self.s.winpath(self.record), "VX_EXTRA_DLLOVERRIDES": "mapi32=n,b"}
        self.s.spawn(str(self.install / SENDER), "Main.exe", env=self.env(**env))
        self.pid = vxe2e.wait_until(lambda: self.s.process_ids(SENDER), timeout=30, what="the sender")[0]
        self.main = self.wait_dialog(self.pid, MAIN_TITLE)

    def open_details(self):
        self.s.driver("mouse", hwnd=self.main.hwnd, id=IDC_DETAILS_LINK)
        return self.wait_dialog(self.pid, DETAILS_TITLE)

    def list_view(self, details):
        return self.s.driver("listview", hwnd=details.hwnd, id=LIST)

    def close_details(self, details, button):
        self.s.driver("click", hwnd=details.hwnd, id=button)
        self.s.driver("wait-gone", hwnd=details.hwnd)

    def send(self, description="see the attached report"):
        self.s.driver("set-text", hwnd=self.main.hwnd, id=IDC_DESCRIPTION, text=description)
        self.s.driver("click", hwnd=self.main.hwnd, id=IDC_SEND)
        self.s.wait_exit(pid=self.pid)
        [mail] = parse_record(self.record)
        return mail

    def archive_names(self, name="Main.vxc"):
        with zipfile.ZipFile(self.logs / name) as archive:
            return archive.namelist()

    def test_link_opens_one_row_per_item(self):
        details = self.open_details()
        view = self.list_view(details)
        cells = [row["cells"][1:4] for row in view["rows"]]
        self.assertEqual(cells, [["VXErrorLog.txt", "Error log", "Text Document"],
                                 ["VXCrash.dmp", "Crash Dump", "DMP File"],
                                 [NOTES, "User notes", "Text Document"],
                                 ["VXRegistryKeys.txt", "Product Settings", "Text Document"]])
        self.assertEqual([row["cells"][4] for row in view["rows"]][1], "16 KB")
        self.assertEqual(view["columns"][0]["image"], HEADER_CHECKED)
        self.s.driver("activate", hwnd=details.hwnd)
        self.s.screenshot("details-dialog", hwnd=details.hwnd)
        # The link shows the visited colour once clicked; the main dialog stays open behind.
        self.close_details(details, 2)
        self.assertTrue(self.running(self.pid))
        mail = self.send()
        self.assertEqual(mail["message.nFileCount"], "1")
        self.assertFalse((self.logs / "Main.vxc.0001").exists())  # nothing excluded: no rebuild

    def test_excluded_item_is_left_out_of_the_rebuilt_archive(self):
        self.assertEqual(self.archive_names(), ["VXErrorLog.txt", "VXCrash.dmp", NOTES, "VXRegistryKeys.txt"])
        details = self.open_details()
        self.s.driver("listview-click", hwnd=details.hwnd, id=LIST, row=1, col=0)
        vxe2e.wait_until(lambda: self.list_view(details)["columns"][0]["image"] == HEADER_UNCHECKED,
                         what="the header box unchecked")
        self.close_details(details, 1)
        mail = self.send()
        self.assertEqual(unquote(mail["file[0].lpszFileName"]), "Main.vxc")
        self.assertEqual(self.archive_names(), ["VXErrorLog.txt", NOTES, "VXRegistryKeys.txt"])
        # The archive built at start-up was kept as the first backup.
        self.assertIn("VXCrash.dmp", self.archive_names("Main.vxc.0001"))

    def test_cancel_changes_nothing(self):
        details = self.open_details()
        self.s.driver("listview-click", hwnd=details.hwnd, id=LIST, row=0, col=0)
        self.close_details(details, 2)
        self.send()
        self.assertEqual(len(self.archive_names()), 4)
        self.assertFalse((self.logs / "Main.vxc.0001").exists())

    def test_header_box_unchecks_and_checks_all(self):
        details = self.open_details()
        self.s.driver("header-click", hwnd=details.hwnd, id=LIST, col=0)
        vxe2e.wait_until(lambda: self.list_view(details)["columns"][0]["image"] == HEADER_UNCHECKED,
                         what="all unchecked")
        self.close_details(details, 1)
        # Nothing included and no description: nothing to send, the dialog stays.
        self.s.driver("click", hwnd=self.main.hwnd, id=IDC_SEND)
        box = self.wait_message_box(self.pid)
        self.assertIn("There is nothing to send.", box["text"])
        self.s.message_boxes(pid=self.pid, dismiss=True)
        details = self.open_details()
        self.assertEqual(self.list_view(details)["columns"][0]["image"], HEADER_UNCHECKED)
        self.s.driver("header-click", hwnd=details.hwnd, id=LIST, col=0)
        vxe2e.wait_until(lambda: self.list_view(details)["columns"][0]["image"] == HEADER_CHECKED,
                         what="all checked")
        self.close_details(details, 1)
        mail = self.send()
        self.assertEqual(mail["message.nFileCount"], "1")
        self.assertEqual(len(self.archive_names()), 4)

    def test_content_view_text_hex_dump_and_read_only(self):
        details = self.open_details()
        self.s.driver("listview-click", hwnd=details.hwnd, id=LIST, row=2, col=1, double=True)
        vxe2e.wait_until(lambda: self.s.text(details.hwnd, VIEW) == NOTES_TEXT, what="the notes shown as text")
        self.assertEqual(self.s.text(details.hwnd, FILE_LABEL), NOTES)
        self.assertEqual(self.s.text(details.hwnd, DESCRIPTION_LABEL), "User notes")
        self.s.driver("activate", hwnd=details.hwnd)
        self.s.screenshot("details-text", hwnd=details.hwnd)

        self.s.driver("listview-click", hwnd=details.hwnd, id=LIST, row=1, col=1, double=True)
        first_line = "0x00000000: 03020100 07060504 0b0a0908 0f0e0d0c ................"
        vxe2e.wait_until(lambda: self.s.text(details.hwnd, VIEW).startswith(first_line + "\r\n"),
                         what="the dump shown as hex")
        dump = self.s.text(details.hwnd, VIEW)
        self.assertEqual(len(dump.split("\r\n")), 16384 // 16 + 1 + 2)
        self.assertEqual(self.s.driver("edit-info", hwnd=details.hwnd, id=VIEW)["sel_start"], 0)
        self.s.screenshot("details-hexdump", hwnd=details.hwnd)

        # Typing, Backspace and Delete change nothing; Shift+End selects and Ctrl+C copies.
        self.s.driver("post-chars", hwnd=details.hwnd, id=VIEW, text="typed")
        for vk in (0x41, 0x08, 0x2E, 0x20):
            self.s.driver("post-key", hwnd=details.hwnd, id=VIEW, vk=vk)
        self.s.driver("clipboard-clear")
        # Real key presses into the focused view: Ctrl+Home, Shift+End, C alone, Ctrl+C.
        self.s.driver("mouse", hwnd=details.hwnd, id=VIEW)
        self.s.driver("send-keys", hwnd=details.hwnd, vk=0x24, ctrl=True)
        self.s.driver("send-keys", hwnd=details.hwnd, vk=0x23, shift=True)
        self.s.driver("send-keys", hwnd=details.hwnd, vk=0x43)
        self.s.driver("send-keys", hwnd=details.hwnd, vk=0x43, ctrl=True)
        vxe2e.wait_until(lambda: self.s.driver("clipboard")["text"] == first_line, timeout=10,
                         what="the first dump line on the clipboard")
        self.assertEqual(self.s.text(details.hwnd, VIEW), dump)
        self.close_details(details, 2)
        self.send()


if __name__ == "__main__":
    unittest.main(verbosity=2)
