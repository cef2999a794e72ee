#!/usr/bin/env python3
"""The triage page in a real browser: headless Chromium renders the page of a
triage over the report fixtures, one damaged copy and one report whose crashing
module's name is markup, compared with an earlier triage of one of them. The
rendered DOM must show every group with its count and its mark (as `triage
--json` gives them), list the damaged file, and show the markup as text without
one element more. Screenshots in the light and the dark theme land
in $VX_ARTIFACTS (default: the artifacts folder given on the command line).

    triage_page_test.py VXREPORT CHROMIUM FIXTURES_DIR ARTIFACTS_DIR
"""
import html.parser
import json
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "util"))
from minidump_edit import with_module_name  # noqa: E402

# A path whose file name tries every way into a page: a tag, an attribute
# break-out, an event handler, an entity.
MARKUP_NAME = "C:\\Program Files\\<img id=injected src=x onerror=alert(1)><b id=bold>B&amp;\"'.exe"
MARKUP_MODULE = MARKUP_NAME.rsplit("\\", 1)[1]


class Dom(html.parser.HTMLParser):
    """The rendered DOM as a flat list of elements with their attributes and text."""

    VOID = {"meta", "link", "br", "img", "input", "hr", "rect", "path", "line", "circle"}

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.elements = []
        self.open = []

    def handle_starttag(self, tag, attrs):
        element = {"tag": tag, "attrs": dict(attrs), "text": "", "classes": dict(attrs).get("class", "").split()}
        self.elements.append(element)
        if tag not in self.VOID:
            self.open.append(element)

    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)
        if tag not in self.VOID:
            self.open.pop()

    def handle_endtag(self, tag):
        for i in range(len(self.open) - 1, -1, -1):
            if self.open[i]["tag"] == tag:
                del self.open[i:]
                break

    def handle_data(self, data):
        for element in self.open:
            element["text"] += data

    def by_class(self, name):
        return [e for e in self.elements if name in e["classes"]]

    def inside(self, outer, name):
        """The elements of class name that follow outer before the next element of outer's class."""
        start = self.elements.index(outer)
        found = []
        for e in self.elements[start + 1:]:
            if outer["classes"][0] in e["classes"]:
                break
            if name in e["classes"]:
                found.append(e)
        return found


def chromium(binary, profile, *args):
    command = [binary, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
               f"--user-data-dir={profile}", *args]
    result = subprocess.run(command, capture_output=True, text=True, timeout=240)
    if result.returncode != 0:
        sys.exit(f"chromium failed ({result.returncode}): {result.stderr[-2000:]}")
    return result.stdout


def corner_brightness(png):
    """Mean of R, G and B of the pixel at (4, 4), read by ImageMagick (0 to 255)."""
    out = subprocess.run(["convert", str(png), "-format", "%[fx:int(255*mean.r)] %[fx:int(255*mean.g)] "
                          "%[fx:int(255*mean.b)]", "-crop", "1x1+4+4", "info:"],
                         capture_output=True, text=True, check=True).stdout.split()
    return sum(int(v) for v in out) / 3


def main():
    vxreport, browser, fixtures, default_artifacts = sys.argv[1:5]
    artifacts = Path(os.environ.get("VX_ARTIFACTS") or default_artifacts)
    artifacts.mkdir(parents=True, exist_ok=True)
    failures = []

    def check(condition, message):
        if not condition:
            failures.append(message)

    work = Path(tempfile.mkdtemp(prefix="vxreport-page-"))
    try:
        reports = work / "reports"
        reports.mkdir()
        for fixture in sorted(Path(fixtures).glob("*.vxc")):
            shutil.copy(fixture, reports / fixture.name)
        source = Path(fixtures) / "access-violation.vxc"
        data = source.read_bytes()
        (reports / "damaged.vxc").write_bytes(data[: len(data) // 2])
        with zipfile.ZipFile(source) as original, zipfile.ZipFile(reports / "markup.vxc", "w",
                                                                  zipfile.ZIP_DEFLATED) as out:
            for info in original.infolist():
                entry = original.read(info.filename)
                if info.filename == "VXCrash.dmp":
                    entry = with_module_name(entry, MARKUP_NAME)
                out.writestr(info.filename, entry)

        # The earlier run saw one stack overflow; this one sees two of them and everything else anew.
        earlier_reports = work / "earlier"
        earlier_reports.mkdir()
        shutil.copy(reports / "stack-overflow.vxc", earlier_reports / "stack-overflow.vxc")
        shutil.copy(reports / "stack-overflow.vxc", reports / "stack-overflow-again.vxc")
        earlier = work / "earlier.json"
        earlier.write_text(subprocess.run([vxreport, "triage", "--json", str(earlier_reports)], capture_output=True,
                                          text=True, check=True).stdout)

        listing = subprocess.run([vxreport, "triage", "--json", "--since", str(earlier), str(reports)],
                                 capture_output=True, text=True)
        if listing.returncode != 0:
            sys.exit(f"vxreport triage --json failed: {listing.stderr}")
        expected = json.loads(listing.stdout)
        page = work / "out" / "triage.html"
        page.parent.mkdir()
        made = subprocess.run([vxreport, "triage", "--since", str(earlier), "--html", str(page), str(reports)],
                               capture_output=True, text=True)
        if made.returncode != 0:
            sys.exit(f"vxreport triage --html failed: {made.stderr}")

        profile = work / "profile"
        dom = Dom()
        dom.feed(chromium(browser, profile, "--dump-dom", page.as_uri()))

        # The head line and every group, biggest first, with its count.
        summary = [e for e in dom.elements if e["attrs"].get("id") == "summary"]
        grouped = sum(g["count"] for g in expected["groups"])
        check(summary and summary[0]["text"].startswith(
            f"{expected['reports']} reports read: {grouped} in {len(expected['groups'])} groups, "
            f"{len(expected['damaged'])} damaged or unreadable"), f"head line: {summary}")
        groups = dom.by_class("group")
        check(len(groups) == len(expected["groups"]),
              f"{len(groups)} groups on the page, {len(expected['groups'])} in the JSON")
        check(sorted(g["change"] or "" for g in expected["groups"]) == ["grown", "new", "new", "new"],
              f"changes since the earlier run: {[g['change'] for g in expected['groups']]}")
        for shown, want in zip(groups, expected["groups"]):
            name = want["signature"]
            counts = dom.inside(shown, "count")
            signature = dom.inside(shown, "signature")
            frames = [e["text"] for e in dom.inside(shown, "frame")]
            check(counts and counts[0]["text"] == str(want["count"]),
                  f"group {name}: count {counts and counts[0]['text']!r}, want {want['count']}")
            check(signature and signature[0]["text"] == name,
                  f"group {name}: signature {signature and signature[0]['text']!r}")
            check(frames == want["frames"], f"group {name}: frames {frames}, want {want['frames']}")
            marks = [e["text"] for e in dom.inside(shown, "mark")]
            want_mark = {"new": ["new"], "grown": [f"grown from {want['earlier_count']}"], None: []}[want["change"]]
            check(marks == want_mark, f"group {name}: marks {marks}, want {want_mark}")
            links = [e for e in dom.inside(shown, "reports") if e["tag"] == "details"]
            check(links and f"{want['count']} report file" in links[0]["text"], f"group {name}: links")

        # The damaged file, with the reason triage gives.
        damaged = [e for e in dom.elements if e["tag"] == "a" and "path" in e["classes"]]
        check([e["text"] for e in damaged] == [d["path"] for d in expected["damaged"]],
              f"damaged files: {[e['text'] for e in damaged]}")
        check(any(e["attrs"].get("href") == "../reports/damaged.vxc" for e in damaged), "damaged file's link")
        reasons = [e["text"] for e in dom.by_class("reason")]
        check(reasons == [d["reason"] for d in expected["damaged"]], f"reasons: {reasons}")

        # The markup is text: shown whole in a frame, and not one element of it exists.
        check(any(f["text"].startswith(MARKUP_MODULE + "+0x") for f in dom.by_class("signature")),
              f"markup module name not shown as text: {[f['text'] for f in dom.by_class('signature')]}")
        check(not [e for e in dom.elements if e["tag"] in ("img", "b", "script")], "markup became elements")
        check(not [e for e in dom.elements if e["attrs"].get("id") in ("injected", "bold")], "markup ids in the DOM")
        check(not [e for e in dom.elements if any(a.startswith("on") for a in e["attrs"])], "event handlers in the DOM")

        # Screenshots of the page in both themes; the dark theme must really be dark.
        light = artifacts / "triage-page.png"
        dark = artifacts / "triage-page-dark.png"
        for target, extra in ((light, []), (dark, ["--force-dark-mode", "--blink-settings=preferredColorScheme=0"])):
            target.unlink(missing_ok=True)
            chromium(browser, profile, f"--screenshot={target}", "--window-size=1280,1400", *extra, page.as_uri())
            check(target.exists() and target.stat().st_size > 0, f"no screenshot {target}")
        if light.exists() and dark.exists():
            check(corner_brightness(light) > 200, f"light page background: {corner_brightness(light)}")
            check(corner_brightness(dark) < 60, f"dark page background: {corner_brightness(dark)}")
    finally:
        shutil.rmtree(work, ignore_errors=True)

    for failure in failures:
        print("FAIL:", failure)
    if failures:
        sys.exit(1)
    print(f"page rendered and checked; screenshots in {artifacts}")


if __name__ == "__main__":
    main()
