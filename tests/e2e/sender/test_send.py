"""The Send command end to end: the real dialog hands its mail to a recording
MAPI32.DLL (or to none, or to Wine's own), and the user sees what happened."""
import shutil
import unittest

from common import BIN, MAIN_TITLE, SENDER, SenderTest, vxe2e

IDC_DESCRIPTION, IDC_SEND, IDC_CLOSE = 1007, 1009, 1010
VARIANTS = BIN.parent / "mapi_variants"
VERSION = "8.2.0.1417"
ADDRESS = "SMTP:crashreports@corvane.example"
LOG_LINES = ("Unhandled exception 0xC0000005 in Main.exe", "Faulting address 0x00401000")
NOTHING_TO_SEND = "There is nothing to send."
SEND_FAILED = "could not be handed to your mail program"
MAPI_MISSING = "No mail program could be found"
NOT_PACKED = "Not all report files could be packed"


parse_record = vxe2e.read_mapi_record
unquote = vxe2e.record_text


class SendTest(SenderTest):
    session_name = "send"

    def setUp(self):
        super().setUp()
        self.s.reg_delete(r"HKCU\Software\Corvane Technologies\Corvane")
        self.install = self.s.temp_folder(self.id().rsplit(".", 1)[-1] + "/install")
        for name in (SENDER, "VXCrashReportRes.dll"):
            shutil.copy(BIN / name, self.install / name)
        self.record = self.s.scratch / (self.id().rsplit(".", 1)[-1] + ".mapi.txt")
        self.add_program()

    def use_mapi(self, variant):
        if variant:
            shutil.copy(VARIANTS / variant / "MAPI32.dll", self.install / "MAPI32.dll")

    def configure_crash_files(self):
        self.write_crash_files()
        self.write_ini(self.program, "[FilesToAdd]\n"
                                     "File001=$(LOGFOLDER)\\VXErrorLog.txt,Error log,Text Document\n"
                                     "File002=$(LOGFOLDER)\\VXCrash.dmp,Crash Dump,DMP File\n")

    def start(self, result="success", overrides="mapi32=n,b", cwd=None):
        env = {"VX_MAPI_RECORD": self.s.winpath(self.record), "VX_MAPI_RESULT": result,
               "VX_EXTRA_DLLOVERRIDES": overrides}
        self.s.spawn(str(self.install / SENDER), "Main.exe", env=self.env(**env), cwd=cwd)
        pid = vxe2e.wait_until(lambda: self.s.process_ids(SENDER), timeout=30, what="the sender")[0]
        return pid, self.wait_dialog(pid, MAIN_TITLE)

    def send(self, window, description):
        if description is not None:
            self.s.driver("set-text", hwnd=window.hwnd, id=IDC_DESCRIPTION, text=description)
        self.s.driver("click", hwnd=window.hwnd, id=IDC_SEND)

    def boxes_until_exit(self, pid):
        """Texts of the message boxes shown until the sender ends (each is confirmed)."""
        texts = []

        def step():
            for box in self.s.message_boxes(pid=pid):
                texts.append(box["text"])
                self.s.message_boxes(pid=pid, dismiss=True)
            return not self.running(pid)
        vxe2e.wait_until(step, timeout=60, interval=0.3, what="the sender ending")
        return texts

    def test_send_hands_over_the_tabled_fields(self):
        self.use_mapi("full")
        self.configure_crash_files()
        pid, window = self.start()
        self.send(window, "I clicked Save.\r\nThen it closed.")
        self.assertEqual(self.boxes_until_exit(pid), [])
        [m] = parse_record(self.record)
        archive = self.s.winpath(self.logs / "Main.vxc")
        expected = {
            "entry": "MAPISendMailW", "session": "0", "flags": "9", "reserved": "0", "ui_param": "window",
            "ui_enabled": "0", "focus_none": "1", "message.ulReserved": "0", "message.flFlags": "0",
            "message.lpszMessageType": "null", "message.lpszDateReceived": "null",
            "message.lpszConversationID": "null", "message.lpOriginator": "null", "message.nRecipCount": "1",
            "recip[0].ulRecipClass": "1", "recip[0].ulEIDSize": "0", "recip[0].lpEntryID": "null",
            "message.nFileCount": "1", "file[0].flFlags": "0", "file[0].nPosition": str(2**32 - 1),
            "file[0].lpFileType": "null",
        }
        self.assertEqual({k: m.get(k) for k in expected}, expected)
        self.assertEqual(unquote(m["recip[0].lpszAddress"]), ADDRESS)
        self.assertEqual(unquote(m["recip[0].lpszName"]), "Corvane Error Report")
        self.assertEqual(unquote(m["message.lpszSubject"]),
                         f"Error report (Product Version: {VERSION}) - {LOG_LINES[0]}{LOG_LINES[1]}")
        self.assertEqual(unquote(m["message.lpszNoteText"]), "I clicked Save.\r\nThen it closed.")
        self.assertEqual(unquote(m["file[0].lpszPathName"]), archive)
        self.assertEqual(unquote(m["file[0].lpszFileName"]), "Main.vxc")

    def test_long_description_is_cut_to_65533_characters(self):
        self.use_mapi("full")
        self.configure_crash_files()
        pid, window = self.start()
        text = "".join(chr(ord("a") + i % 26) for i in range(70000))
        text_file = self.s.scratch / "long-description.txt"
        text_file.write_text(text, encoding="utf-8")
        self.s.driver("set-text", hwnd=window.hwnd, id=IDC_DESCRIPTION, text_file=self.s.winpath(text_file))
        self.assertEqual(self.s.driver("edit-info", hwnd=window.hwnd, id=IDC_DESCRIPTION)["length"], 70000)
        self.s.driver("click", hwnd=window.hwnd, id=IDC_SEND)
        self.assertEqual(self.boxes_until_exit(pid), [])
        [m] = parse_record(self.record)
        self.assertEqual(unquote(m["message.lpszNoteText"]), text[:65533])

    def test_ansi_only_library_gets_ansi_fields(self):
        self.use_mapi("ansi_only")
        self.configure_crash_files()
        pid, window = self.start()
        self.send(window, "plain text")
        self.assertEqual(self.boxes_until_exit(pid), [])
        [m] = parse_record(self.record)
        self.assertEqual(m["entry"], "MAPISendMail")
        self.assertEqual(unquote(m["message.lpszNoteText"]), "plain text")
        self.assertEqual(unquote(m["file[0].lpszFileName"]), "Main.vxc")

    def test_non_ansi_description_arrives_intact(self):
        self.use_mapi("full")
        self.configure_crash_files()
        pid, window = self.start()
        text = "Το πρόγραμμα έκλεισε 程序崩溃了"
        self.send(window, text)
        self.assertEqual(self.boxes_until_exit(pid), [])
        [m] = parse_record(self.record)
        self.assertEqual(m["entry"], "MAPISendMailW")
        self.assertEqual(unquote(m["message.lpszNoteText"]), text)

    def test_nothing_to_send_keeps_the_dialog_open(self):
        self.use_mapi("full")
        self.write_ini(self.program, "[FilesToAdd]\nFile001=missing.txt,Missing,Text\n")
        pid = vxe2e.wait_until(lambda: self.start_with_fallback(), timeout=60, what="start")
        window = self.wait_dialog(pid, MAIN_TITLE)
        self.send(window, None)
        box = self.wait_message_box(pid)
        self.assertIn(NOTHING_TO_SEND, box["text"])
        self.s.message_boxes(pid=pid, dismiss=True)
        self.s.assert_stays(lambda: self.running(pid), seconds=1.5, what="the dialog open")
        self.assertFalse(self.record.exists())
        # With a description the mail goes, without an attachment.
        self.send(window, "no files, but a description")
        self.assertEqual(self.boxes_until_exit(pid), [])
        [m] = parse_record(self.record)
        self.assertEqual(m["message.nFileCount"], "0")
        self.assertEqual(m["message.lpFiles"], "null")

    def start_with_fallback(self):
        env = {"VX_MAPI_RECORD": self.s.winpath(self.record), "VX_EXTRA_DLLOVERRIDES": "mapi32=n,b"}
        self.s.spawn(str(self.install / SENDER), "Main.exe", env=self.env(**env))
        pid = vxe2e.wait_until(lambda: self.s.process_ids(SENDER), timeout=30, what="the sender")[0]
        self.wait_message_box(pid)  # no configured file exists
        self.s.message_boxes(pid=pid, dismiss=True)
        return pid

    def check_failure(self, result, variant="full", overrides="mapi32=n,b", first_boxes=(), cwd=None):
        self.use_mapi(variant)
        self.configure_crash_files()
        pid, window = self.start(result=result, overrides=overrides, cwd=cwd)
        self.send(window, "it failed")
        texts = self.boxes_until_exit(pid)
        self.assertEqual(len(texts), len(first_boxes) + 1, texts)
        for text, expected in zip(texts, first_boxes):
            self.assertIn(expected, text)
        failure = texts[-1]
        self.assertIn(SEND_FAILED, failure)
        self.assertIn(self.s.winpath(self.logs / "Main.vxc"), failure)
        self.assertIn("crashreports@corvane.example", failure)
        self.assertNotIn("SMTP:", failure)
        return pid

    def test_user_abort_shows_the_failure_text(self):
        self.check_failure("abort")

    def test_mail_client_failure_shows_the_failure_text(self):
        self.check_failure("failure")

    def test_access_violation_in_the_mail_client_is_survived(self):
        self.check_failure("crash")

    def test_mail_client_that_opens_a_window_and_faults_is_survived(self):
        # The client's window faults on every message after the fault: the failure
        # text's message loop and the end of the dialog must not reach it.
        pid = self.check_failure("window_crash")
        self.assertFalse(self.running(pid))
        [m] = parse_record(self.record)
        self.assertEqual(m["client_window"], "opened")

    def test_missing_library_shows_2331_then_the_failure_text(self):
        self.check_failure("success", variant=None, overrides="mapi32=", first_boxes=(MAPI_MISSING,))

    def test_library_without_sendmail_shows_2333(self):
        self.check_failure("success", variant="none", first_boxes=("MAPISendMail is missing",))

    def search_starting_folder_early(self):
        """The system's unsafe search order: the starting folder right after the program's
        own, before the system folders (which, under Wine, hold a placeholder mapi32)."""
        key = r"HKLM\System\CurrentControlSet\Control\Session Manager"
        self.s.reg_add(key, "SafeDllSearchMode", "0", kind="REG_DWORD")
        self.addCleanup(self.s.reg_add, key, "SafeDllSearchMode", "1", kind="REG_DWORD")

    def test_library_in_the_starting_folder_is_never_loaded(self):
        # The crashed program may start the sender from any folder; a MAPI32.DLL planted
        # there must not be loaded. "n": no built-in library to fall back on either.
        self.search_starting_folder_early()
        planted = self.s.temp_folder(self.id().rsplit(".", 1)[-1] + "/start")
        shutil.copy(VARIANTS / "full" / "MAPI32.dll", planted / "MAPI32.dll")
        self.check_failure("success", variant=None, overrides="mapi32=n", first_boxes=(MAPI_MISSING,),
                           cwd=planted)
        self.assertFalse(self.record.exists())

    def test_library_in_the_program_folder_is_still_found(self):
        # Beside the sender: the ANSI-only double; in the starting folder: the full one,
        # which would answer through MAPISendMailW.
        self.search_starting_folder_early()
        planted = self.s.temp_folder(self.id().rsplit(".", 1)[-1] + "/start")
        shutil.copy(VARIANTS / "full" / "MAPI32.dll", planted / "MAPI32.dll")
        self.use_mapi("ansi_only")
        self.configure_crash_files()
        pid, window = self.start(overrides="mapi32=n", cwd=planted)
        self.send(window, "from the program folder")
        self.assertEqual(self.boxes_until_exit(pid), [])
        [m] = parse_record(self.record)
        self.assertEqual(m["entry"], "MAPISendMail")

    def test_archive_that_cannot_be_written_is_told_once_before_the_mail(self):
        for result, last_box in (("success", None), ("failure", "Please describe the problem by mail to")):
            with self.subTest(result=result):
                self.use_mapi("full")
                self.configure_crash_files()
                (self.logs / "Main.vxc").mkdir(exist_ok=True)  # the archive's name is taken by a folder
                self.record.unlink(missing_ok=True)
                pid, window = self.start(result=result)
                self.send(window, "the archive could not be written")
                texts = self.boxes_until_exit(pid)
                self.assertEqual(len(texts), 1 if last_box is None else 2, texts)
                self.assertIn(NOT_PACKED, texts[0])
                if last_box:
                    self.assertIn(last_box, texts[1])
                    self.assertIn("crashreports@corvane.example", texts[1])
                    self.assertNotIn("Please send the file", texts[1])
                [m] = parse_record(self.record)
                self.assertEqual(m["message.nFileCount"], "0")
        (self.logs / "Main.vxc").rmdir()

    def test_second_send_while_a_message_is_up_does_nothing(self):
        self.configure_crash_files()
        pid, window = self.start(overrides="mapi32=")
        self.send(window, "twice")
        box = self.wait_message_box(pid)
        self.assertIn(MAPI_MISSING, box["text"])
        self.assertEqual(box["owner"], window.hwnd)
        [dialog] = self.s.driver("windows", pid=pid, title=MAIN_TITLE)["windows"]
        self.assertFalse(dialog["enabled"])
        self.s.driver("click", hwnd=window.hwnd, id=IDC_SEND)
        self.s.assert_stays(lambda: len(self.s.message_boxes(pid=pid)) == 1, seconds=1.5, what="one message box")
        texts = self.boxes_until_exit(pid)
        self.assertEqual(len(texts), 2, texts)
        self.assertIn(MAPI_MISSING, texts[0])
        self.assertIn(SEND_FAILED, texts[1])

    def test_non_ansi_log_folder_and_program_name_reach_an_ansi_client_openable(self):
        self.use_mapi("ansi_only")
        program = "\u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac.exe"
        shutil.copy(BIN / "Main.exe", self.program / program)
        logs = self.logs / "\u0391\u03bd\u03b1\u03c6\u03bf\u03c1\u03ad\u03c2"
        logs.mkdir()
        (logs / "Trace.log").write_text("trace line\r\n" * 20)
        self.write_ini(self.program, "[FilesToAdd]\nFile001=$(LOGFOLDER)\\Trace.log,Trace log,Log File\n")
        env = {"VX_MAPI_RECORD": self.s.winpath(self.record), "VX_EXTRA_DLLOVERRIDES": "mapi32=n,b",
               "VX_LOG_FOLDER": self.s.winpath(logs)}
        self.s.spawn(str(self.install / SENDER), program, env=self.env(**env))
        pid = vxe2e.wait_until(lambda: self.s.process_ids(SENDER), timeout=30, what="the sender")[0]
        window = self.wait_dialog(pid, MAIN_TITLE)
        self.send(window, "greek folder")
        self.assertEqual(self.boxes_until_exit(pid), [])
        [m] = parse_record(self.record)
        self.assertEqual(m["entry"], "MAPISendMail")
        archive = logs / "\u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac.vxc"
        self.assertEqual(m["file[0].size_at_call"], str(archive.stat().st_size))
        self.assertNotIn("?", m["file[0].lpszPathName"])

    def test_wine_builtin_simple_mapi_peer(self):
        # Wine's own MAPI32 turns the mail into a mailto: for the desktop's mailer and
        # reports success; our dialog then closes without a failure message.
        self.configure_crash_files()
        pid, window = self.start(overrides="mapi32=b")
        self.send(window, "to the builtin client")
        texts = self.boxes_until_exit(pid)
        self.assertEqual([t for t in texts if SEND_FAILED in t], [], texts)
        self.assertFalse(self.record.exists())


if __name__ == "__main__":
    unittest.main(verbosity=2)
