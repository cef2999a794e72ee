#!/usr/bin/env python3
"""A product team's program under Wine, built against the package: its crash sites
(two abort calls, two lambdas, a null std::string used in a lambda, a heap corruption
found in ntdll.dll) stay apart in triage, each named by the team's own code, and a
rebuild whose offsets moved joins its earlier group (with the symbol files the team
kept); a stripped build is named from the file written when it was stripped, and a
store without its file is named as missing; winedbg names the same functions as
vxreport in the same order."""
import json
import re
import unittest

import crashrun
import teamrun
import vxe2e

SITES = {  # site: the function of the team's code that its signature names last
    "save": "SaveProject",
    "load": "LoadSettings",
    "write": "WriteRecord",
    # the lambdas of wmain in source order; their parameter lists shortened
    "resize": "wmain::{lambda(...)#1}::operator()",
    "rename": "wmain::{lambda(...)#2}::operator()",
    "title": "wmain::{lambda(...)#3}::operator()",
    "heap": "TrimHistory",
}


def source_line(function, marker):
    """The line of the team program's source holding marker, inside function."""
    lines = teamrun.SOURCE.read_text().splitlines()
    start = next(i for i, line in enumerate(lines) if re.search(rf"\b{function}\(", line) and "{" in line)
    return next(i + 1 for i in range(start, len(lines)) if marker in lines[i])


class TeamProgramTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = vxe2e.Session(crashrun.BIN, name="team")
        cls.s.start()
        cls.reports = cls.s.scratch / "reports"
        cls.store = cls.s.scratch / "store"
        cls.builds = {"first": teamrun.build(cls.s, cls.s.temp_folder("first")),
                      "rebuild": teamrun.build(cls.s, cls.s.temp_folder("rebuild"), "TEAM_REBUILD")}
        for name, folder in cls.builds.items():
            made = teamrun.tool("vxsym", "--out", cls.store, folder / teamrun.PROGRAM)
            assert made.returncode == 0, made.stderr

    @classmethod
    def tearDownClass(cls):
        cls.s.close()

    def crash(self, build, site):
        report = self.reports / f"{build}-{site}.vxc"
        if not report.exists():
            teamrun.crash(self.s, self.builds[build], self.s.scratch / "logs", site, report)
        return report

    def triage(self, *reports):
        folder = self.s.temp_folder("triage")
        for old in folder.iterdir():
            old.unlink()
        for report in reports:
            (folder / report.name).write_bytes(report.read_bytes())
        result = teamrun.tool("vxreport", "triage", "--json", "--symbols", self.store, folder)
        self.assertEqual(result.returncode, 0, result.stderr)
        return json.loads(result.stdout)["groups"]

    def test_abort_sites_apart_and_a_rebuild_in_the_same_group(self):
        # (reports, expected groups as {site of the members: count}), the signature naming the site's function
        cases = [
            ([("first", "save"), ("first", "load")], [{"save": 1}, {"load": 1}]),
            ([("first", "save"), ("rebuild", "save")], [{"save": 2}]),
            ([("first", "load"), ("rebuild", "load")], [{"load": 2}]),
            ([("first", "save"), ("rebuild", "load"), ("rebuild", "save"), ("first", "load")],
             [{"save": 2}, {"load": 2}]),
            ([("first", "resize"), ("first", "rename"), ("rebuild", "resize"), ("rebuild", "rename")],
             [{"resize": 2}, {"rename": 2}]),
            ([("first", "title"), ("first", "heap"), ("rebuild", "heap"), ("first", "write")],
             [{"title": 1}, {"heap": 2}, {"write": 1}]),
        ]
        for members, expected in cases:
            with self.subTest(members=members):
                groups = self.triage(*[self.crash(build, site) for build, site in members])
                found = []
                for group in groups:
                    sites = {}
                    for example in group["examples"]:
                        site = example.rsplit("-", 1)[1].split(".")[0]
                        sites[site] = sites.get(site, 0) + 1
                    self.assertEqual(sum(sites.values()), group["count"], group)
                    (site,) = sites
                    self.assertTrue(group["signature"].endswith(f"{teamrun.PROGRAM}!{SITES[site]}"), group)
                    self.assertTrue(group["frames"], group)
                    found.append(sites)
                self.assertCountEqual(found, expected)

    def test_library_and_system_frames_never_lead(self):
        # The null std::string: the library's inlined frame stays with the lambda that used it.
        (title,) = self.triage(self.crash("first", "title"))
        library, lambda_frame = title["signature"].split(" | ")
        self.assertTrue(library.startswith(f"{teamrun.PROGRAM}!std::"), title)
        self.assertEqual(lambda_frame, f"{teamrun.PROGRAM}!{SITES['title']}")
        # The heap corruption faults in ntdll.dll: that frame stays as context in the top
        # frames, the signature starts at the team's function.
        (heap,) = self.triage(self.crash("first", "heap"))
        self.assertEqual(heap["exception_code"], "0xC0000005")
        self.assertEqual(heap["signature"], f"{teamrun.PROGRAM}!TrimHistory", heap)
        self.assertRegex(heap["frames"][0], r"^ntdll\.dll\+0x[0-9A-F]+$", heap)

    def test_winedbg_names_the_functions_show_names(self):
        # The access violation: winedbg walks it from the context with the program's DWARF 4.
        logs = self.s.scratch / "logs-winedbg"
        report = self.reports / "winedbg-write.vxc"
        teamrun.crash(self.s, self.builds["first"], logs, "write", report)
        debugger = crashrun.winedbg(self.s, logs / "VXCrash.dmp")
        backtrace = debugger[debugger.index("Backtrace:"):]
        backtrace = backtrace[:backtrace.index("Wine-dbg>")]
        theirs = re.findall(r"^\s*=?>?\s*\d+ 0x[0-9a-f]+ (\w+)\+0x[0-9a-f]+\(.*\bin team_app\b", backtrace, re.M)
        self.assertIn("WriteRecord", theirs, backtrace)
        shown = teamrun.tool("vxreport", "show", "--symbols", self.store, report)
        self.assertEqual(shown.returncode, 0, shown.stderr)
        # show's frames: "  N  team_app.exe!function(...) [file:line]  (how found)"
        ours = re.findall(rf"^\s+\d+\s+{re.escape(teamrun.PROGRAM)}!(\w+)", shown.stdout, re.M)
        # winedbg names no frame past the program's own code (the C run-time's start-up has no DWARF 4)
        self.assertEqual(ours[:len(theirs)], theirs, f"winedbg: {theirs}\nvxreport:\n{shown.stdout}")

    def test_stripped_program_is_named_from_the_file_written_when_stripped(self):
        folder = teamrun.build(self.s, self.s.temp_folder("stripped"))
        before = (folder / teamrun.PROGRAM).stat().st_size
        store = self.s.scratch / "stripped-store"
        made = teamrun.tool("vxsym", "--out", store, "--strip", folder / teamrun.PROGRAM)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertLess((folder / teamrun.PROGRAM).stat().st_size, before / 2, "the DWARF sections are gone")
        report = self.reports / "stripped-save.vxc"
        teamrun.crash(self.s, folder, self.s.scratch / "logs", "save", report)
        line = source_line("SaveProject", "std::abort();")
        for symbols, named in ((store, True), (self.store, False)):
            with self.subTest(store=symbols.name):
                shown = teamrun.tool("vxreport", "show", "--symbols", symbols, report)
                self.assertEqual(shown.returncode, 0, shown.stderr)
                found = re.search(rf"{re.escape(teamrun.PROGRAM)}!SaveProject\b.*\bteam_app\.cpp:(\d+)", shown.stdout)
                if named:
                    self.assertIsNotNone(found, shown.stdout)
                    self.assertEqual(int(found[1]), line, shown.stdout)
                    self.assertNotIn("No symbol file", shown.stdout)
                else:
                    self.assertIsNone(found, "the unstripped build's file does not match the stripped binary")
                    missing = re.findall(r"^  No symbol file:\s+(\S+) (\S+)$", shown.stdout, re.M)
                    self.assertEqual([name for name, _ in missing], [teamrun.PROGRAM], shown.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
