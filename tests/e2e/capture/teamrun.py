"""A product team's program built against the package (its header and library, as
INTEGRATION.txt tells a team), crashed under Wine, its reports packed as the desk
receives them, and the desk's tools run on them: shared by the symbol tests."""
import os
import shutil
import subprocess
import zipfile
from pathlib import Path

import crashrun

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[2]
SOURCE = HERE / "team" / "team_app.cpp"
PROGRAM = "team_app.exe"
CXX = os.environ.get("VX_CXX", "x86_64-w64-mingw32-g++-posix")
NATIVE_BIN = Path(os.environ.get("VX_NATIVE_BIN", REPO / "build" / "native" / "bin"))
PACKAGE_ROOT = crashrun.BIN.parent / "package"


def package_folder():
    """The unpacked 64-bit package the build made (build/win64/package/<name>/)."""
    folders = sorted(p for p in PACKAGE_ROOT.glob("VXCrashReport-*-win64") if p.is_dir())
    if not folders:
        raise FileNotFoundError(f"no package in {PACKAGE_ROOT}: build the package target first")
    return folders[-1]


def build(session, folder, *defines, debug="-gdwarf-4"):
    """team_app.exe in folder, compiled and linked with the package's header and library,
    beside the package's helper and a recording sender."""
    package = package_folder()
    folder.mkdir(parents=True, exist_ok=True)
    command = [CXX, "-O2", debug, "-municode", "-static", *[f"-D{d}" for d in defines], f"-I{package / 'include'}",
               str(SOURCE), f"-L{package / 'lib'}", "-lvxcapture", "-o", str(folder / PROGRAM)]
    subprocess.run(command, check=True, capture_output=True)
    shutil.copy(package / "bin" / "VXCrashHandler.exe", folder)
    shutil.copy(session.e2e_dir / "crash_probe.exe", folder / "VXCrashReport.exe")
    return folder


def crash(session, folder, logs, site, report):
    """Runs team_app.exe LOGS SITE; packs the error log and the dump into the report
    archive as the sender does (a ZIP file). Returns the exit code."""
    shutil.rmtree(logs, ignore_errors=True)
    logs.mkdir(parents=True)
    result = session.run(session.e2e_dir / "crash_probe.exe", "run", session.winpath(folder / PROGRAM),
                         session.winpath(logs), site, timeout=180)
    line = [x for x in result.stdout.decode("utf-8", "replace").splitlines() if x.startswith("{")]
    pack(logs, report)
    return line[-1] if line else result.stderr.decode("utf-8", "replace")


def pack(logs, report):
    """The report archive as the sender packs it (error log and dump) from a log folder."""
    report.parent.mkdir(parents=True, exist_ok=True)
    with zipfile.ZipFile(report, "w", zipfile.ZIP_DEFLATED) as archive:
        for name in ("VXErrorLog.txt", "VXCrash.dmp"):
            archive.write(logs / name, name)
    return report


def tool(name, *args, env=None):
    """A native desk tool (vxreport, vxsym) of the native build; its result."""
    path = NATIVE_BIN / name
    if not path.exists():
        raise FileNotFoundError(f"{path}: build the native preset first")
    return subprocess.run([str(path), *map(str, args)], capture_output=True, text=True, timeout=300,
                          env=None if env is None else {**os.environ, **env})
