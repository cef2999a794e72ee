#!/usr/bin/env python3
"""Makes real report archives for vxreport's tests: crashes the sample product
under Wine in silent mode, once per crash kind, so that the crash capture and
the sender collect and pack its report, and copies each archive they wrote.

    make_fixtures.py --bin build/win64/bin --out DIR [KIND...]   (default: access-violation)
"""
import argparse
import shutil
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e" / "harness"))
from vxe2e import Session, wait_until  # noqa: E402

SENDER = "VXCrashReport.exe"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("kinds", nargs="*", default=["access-violation"])
    args = parser.parse_args()
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    with Session(args.bin, name="fixtures") as s:
        folder = s.temp_folder("Corvane")
        for item in Path(args.bin).iterdir():
            if item.is_file():
                shutil.copy(item, folder / item.name)
        for kind in args.kinds:
            logs = s.temp_folder(f"logs-{kind}")
            env = {"VX_LOG_FOLDER": s.winpath(logs), "VX_SETTINGS_FOLDER": s.winpath(s.temp_folder("settings"))}
            s.run(str(folder / "Main.exe"), "/crash", kind, "/silent", env=env)

            def done():
                boxes = s.message_boxes()
                if boxes:
                    s.message_boxes(dismiss=True)
                return not boxes and not s.process_ids(SENDER)
            wait_until(done, timeout=120, interval=0.5, what=f"{SENDER} ending")
            archive = logs / "Main.vxc"
            if not archive.exists():
                sys.exit(f"no archive in {logs}: {sorted(p.name for p in logs.iterdir())}")
            target = out / f"{kind}.vxc"
            shutil.copy(archive, target)
            print(f"{target}  {target.stat().st_size} bytes")


if __name__ == "__main__":
    main()
