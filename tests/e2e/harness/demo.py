#!/usr/bin/env python3
"""The sender's whole road on the sample product, under Wine in a virtual display:
Main.exe crashes, the sender collects its report, the user looks into it and sends
it to a mail client (a recording Simple MAPI library stands in for one). In silent
mode the report is only collected and packed.

    demo.py --bin build/win64/bin [--silent] [--artifacts DIR]
"""
import argparse
import shutil
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import vxe2e  # noqa: E402
from vxe2e import Session, wait_until  # noqa: E402

SENDER = "VXCrashReport.exe"
REPORT_TITLE = "Corvane Main Application"
DETAILS_TITLE = "Error Report Contents"
OVERRIDES_KEY = r"HKCU\Software\Wine\AppDefaults\VXCrashReport.exe\DllOverrides"


def install(s, bin_dir):
    """The product's folder: the shipped files, plus a recording MAPI32.dll as the mail client."""
    folder = s.temp_folder("Corvane")
    for item in Path(bin_dir).iterdir():
        if item.is_file():
            shutil.copy(item, folder / item.name)
    shutil.copy(Path(bin_dir).parent / "mapi_variants" / "full" / "MAPI32.dll", folder / "MAPI32.dll")
    # Our MAPI32.dll beside the sender wins over Wine's own for this program only.
    s.reg_add(OVERRIDES_KEY, "mapi32", "native,builtin")
    return folder


def run(bin_dir, silent, artifacts):
    with Session(bin_dir, artifacts=artifacts, name="silent" if silent else "report") as s:
        folder = install(s, bin_dir)
        logs = s.temp_folder("logs")
        record = s.scratch / "mail.txt"
        env = {"VX_LOG_FOLDER": s.winpath(logs), "VX_SETTINGS_FOLDER": s.winpath(s.temp_folder("settings")),
               "VX_MAPI_RECORD": s.winpath(record)}
        args = ["/crash"] + (["/silent"] if silent else [])
        crashed = s.run(str(folder / "Main.exe"), *args, env=env)
        print(f"Main.exe {' '.join(args)} crashed (exit code {crashed.returncode}) and started the sender")
        # A silent sender may be done before we look: there, the archive it leaves is the sign.
        sender = None if silent else wait_until(lambda: s.process_ids(SENDER), timeout=30,
                                                what=f"{SENDER} running")[0]
        shots = []

        def dismiss_boxes():
            boxes = s.message_boxes(pid=sender)
            for box in boxes:
                shots.append(s.screenshot(f"message-{len(shots) + 1}"))
                print(f"message box: {box['text']}")
            if boxes:
                s.message_boxes(pid=sender, dismiss=True)
            return boxes

        if silent:
            wait_until(lambda: not dismiss_boxes() and not s.process_ids(SENDER) and (logs / "Main.vxc").exists(),
                       timeout=90, interval=0.3, what=f"{SENDER} ending with the archive written")
        else:
            def report_window():
                dismiss_boxes()
                found = s.driver("windows", pid=sender, title=REPORT_TITLE)["windows"]
                return found and vxe2e.Window(found[0])
            window = wait_until(report_window, timeout=90, interval=0.3, what="the report dialog")
            s.driver("activate", hwnd=window.hwnd)
            shots.append(s.screenshot("report-dialog", hwnd=window.hwnd))

            # The user looks into the report: the list of files, a text file and the dump.
            s.driver("mouse", hwnd=window.hwnd, id=1008)
            details = wait_until(lambda: s.driver("windows", pid=sender, title=DETAILS_TITLE)["windows"],
                                 timeout=30, what="the details dialog")[0]
            rows = s.driver("listview", hwnd=details["hwnd"], id=24980)["rows"]
            print("files of the report:")
            for row in rows:
                print("  " + " | ".join(row["cells"][1:]))
            names = [row["cells"][1] for row in rows]
            for name, shot in (("VXRegistryKeys.txt", "details-text"), ("VXCrash.dmp", "details-hexdump")):
                if name in names:
                    s.driver("listview-click", hwnd=details["hwnd"], id=24980, row=names.index(name), col=1,
                             double=True)
                    wait_until(lambda: s.text(details["hwnd"], 1010) == name, timeout=15, what=f"{name} shown")
                    s.driver("activate", hwnd=details["hwnd"])
                    shots.append(s.screenshot(shot, hwnd=details["hwnd"]))
            s.driver("click", hwnd=details["hwnd"], id=2)
            s.driver("wait-gone", hwnd=details["hwnd"])

            # ... describes what happened and sends the report.
            s.driver("set-text", hwnd=window.hwnd, id=1007,
                     text="I saved my project and the program closed.")
            s.driver("click", hwnd=window.hwnd, id=1009)
            wait_until(lambda: not dismiss_boxes() and not s.process_ids(SENDER), timeout=90, interval=0.3,
                       what=f"{SENDER} ending")
            for mail in vxe2e.read_mapi_record(record):
                print(f"mail handed to the mail client through {mail['entry']}:")
                for key in ("recip[0].lpszAddress", "recip[0].lpszName", "message.lpszSubject",
                            "message.lpszNoteText", "file[0].lpszPathName", "file[0].lpszFileName"):
                    print(f"  {key}: {vxe2e.record_text(mail.get(key, 'null'))}")

        print("files in the log folder:")
        for path in sorted(logs.iterdir()):
            print(f"  {path.name}  {path.stat().st_size} bytes")
        for archive in sorted(logs.glob("*.vxc")):
            listing = subprocess.run(["unzip", "-l", str(archive)], capture_output=True, text=True)
            print(f"contents of {archive.name}:\n{listing.stdout or listing.stderr}")
            # The report outlives the session's folders: the desk reads it next.
            kept = s.artifacts / archive.name
            shutil.copy(archive, kept)
            print(f"report kept for the desk: {kept}")
        s.reg_delete(OVERRIDES_KEY)
        for shot in shots:
            print(f"screenshot: {shot}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", required=True, help="the win64 build's bin folder")
    parser.add_argument("--silent", action="store_true")
    parser.add_argument("--artifacts", help="where screenshots go (default: <build>/artifacts/e2e)")
    args = parser.parse_args()
    run(args.bin, args.silent, args.artifacts)


if __name__ == "__main__":
    main()
