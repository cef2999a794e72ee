"""Registry keys in the report: configured keys exported to RegistryNNN.txt, the
product's settings key as the fall-back, and the sample product's own key."""
import shutil
import unittest
import zipfile

from common import SENDER, SenderTest, vxe2e

TEST_ROOT = r"HKCU\Software\VXE2E"
SETTINGS_KEY = r"HKCU\Software\Corvane Technologies\Corvane"


class RegistryTest(SenderTest):
    session_name = "registry"

    def setUp(self):
        super().setUp()
        self.s.reg_delete(TEST_ROOT)
        self.s.reg_delete(SETTINGS_KEY)
        self.s.reg_add(TEST_ROOT + r"\One", "Name", "first key")
        self.s.reg_add(TEST_ROOT + r"\One\Child", "Count", "42", kind="REG_DWORD")
        self.s.reg_add(TEST_ROOT + r"\Three", "Name", "third key")
        self.s.reg_add(SETTINGS_KEY, "InstallFolder", r"C:\Program Files\Corvane")
        self.add_program()
        self.configure_one_file()

    def tearDown(self):
        super().tearDown()
        self.s.reg_delete(TEST_ROOT)

    def collect(self, registry_entries):
        """Runs the sender in silent mode with these RegistryToAdd lines; returns the archive's names."""
        self.write_ini(self.settings, "[RegistryToAdd]\n" + "".join(line + "\n" for line in registry_entries))
        pid = self.start_sender("Main.exe", "SILENT")
        self.s.wait_exit(pid=pid)
        with zipfile.ZipFile(self.logs / "Main.vxc") as archive:
            return archive.namelist()

    def export(self, name):
        return (self.logs / name).read_bytes().decode("utf-8")

    def test_gap_ends_the_section(self):
        names = self.collect(["Registry001=" + TEST_ROOT + r"\One,First key",
                              "Registry003=" + TEST_ROOT + r"\Three,Third key"])
        self.assertEqual(names, ["Trace.log", "Registry001.txt"])
        text = self.export("Registry001.txt")
        self.assertTrue(text.startswith("REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\VXE2E\\One]\r\n"), text)
        self.assertIn('"Name"="first key"\r\n', text)
        self.assertIn("[HKEY_CURRENT_USER\\Software\\VXE2E\\One\\Child]\r\n\"Count\"=dword:0000002a\r\n", text)
        self.assertFalse((self.logs / "Registry003.txt").exists())
        self.assertFalse((self.logs / "VXRegistryKeys.txt").exists())

    def test_entry_without_description_exports_the_default_key(self):
        names = self.collect(["Registry001=" + TEST_ROOT + r"\One"])
        self.assertEqual(names, ["Trace.log", "VXRegistryKeys.txt"])
        self.assertFalse((self.logs / "Registry001.txt").exists())
        self.assertIn("[HKEY_CURRENT_USER\\Software\\Corvane Technologies\\Corvane]",
                      self.export("VXRegistryKeys.txt"))

    def test_missing_key_leaves_no_file_and_exports_the_default_key(self):
        (self.logs / "Registry001.txt").write_text("from an earlier report")
        names = self.collect(["Registry001=" + TEST_ROOT + r"\Missing,Settings"])
        self.assertEqual(names, ["Trace.log", "VXRegistryKeys.txt"])
        self.assertFalse((self.logs / "Registry001.txt").exists())


class SampleProductRegistryTest(SenderTest):
    session_name = "registry-sample"

    def test_the_sample_products_key_travels_in_the_archive(self):
        install = self.s.temp_folder("install")
        for name in (SENDER, "VXCrashReportRes.dll", "Main.exe", "VXCrashHandler.exe"):
            shutil.copy(self.s.bin_dir / name, install / name)
        self.s.reg_delete(SETTINGS_KEY)
        self.s.run(str(install / "Main.exe"), "/crash", "/silent",
                   env=self.env(VX_PROGRAM_FOLDER=self.s.winpath(install)))
        # No configuration: the error log and dump instead, without a box in silent mode.
        vxe2e.wait_until(lambda: (self.logs / "Main.vxc").exists() and not self.s.process_ids(SENDER), timeout=30,
                         what="the sender ending with its archive")
        with zipfile.ZipFile(self.logs / "Main.vxc") as archive:
            self.assertEqual(archive.namelist(), ["VXErrorLog.txt", "VXCrash.dmp", "VXRegistryKeys.txt"])
            text = archive.read("VXRegistryKeys.txt").decode("utf-8")
        self.assertIn("[HKEY_CURRENT_USER\\Software\\Corvane Technologies\\Corvane]\r\n", text)
        self.assertIn('"CrashCount"=dword:', text)
        self.assertIn("[HKEY_CURRENT_USER\\Software\\Corvane Technologies\\Corvane\\Editor]\r\n", text)


if __name__ == "__main__":
    unittest.main(verbosity=2)
