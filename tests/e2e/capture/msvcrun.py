"""A program of Microsoft's ABI built as a team with MSVC builds it: clang for
x86_64-pc-windows-msvc with CodeView debug information in a PDB (/DEBUG), linked by
lld against the package's vxcapture.lib and import libraries of the system's
ucrtbase.dll, vcruntime140.dll and kernel32.dll (made by llvm-dlltool from the .def
files beside the source), with vxcapture.dll and the helper beside it."""
import shutil
import subprocess
from pathlib import Path

import crashrun
import teamrun

HERE = Path(__file__).resolve().parent / "msvc"
SOURCE = HERE / "crash_kinds.cpp"
PROGRAM = "crash_kinds.exe"
PDB = "crash_kinds.pdb"
CLANG = shutil.which("clang-14") or shutil.which("clang")
DLLTOOL = shutil.which("llvm-dlltool-14") or shutil.which("llvm-dlltool")
SYSTEM_LIBRARIES = ("ucrtbase", "vcruntime140", "kernel32")


def build(session, folder, *defines, recording_sender=True):
    """crash_kinds.exe and its PDB in folder, with the package's DLL and helper (and a
    recording sender in place of the real one, unless told otherwise)."""
    package = teamrun.package_folder()
    folder.mkdir(parents=True, exist_ok=True)
    libraries = []
    for name in SYSTEM_LIBRARIES:
        library = folder / f"{name}.lib"
        subprocess.run([DLLTOOL, "-m", "i386:x86-64", "-d", str(HERE / f"{name}.def"), "-l", str(library)],
                       check=True, capture_output=True)
        libraries.append(str(library))
    # /MD: the program uses the run-time's DLLs, which the compiler says with _DLL.
    command = [CLANG, "--target=x86_64-pc-windows-msvc", "-O1", "-g", "-gcodeview", "-D_DLL", "-fexceptions",
               "-fcxx-exceptions", *[f"-D{d}" for d in defines], f"-I{HERE / 'include'}", f"-I{package / 'include'}",
               "-fuse-ld=lld", "-nostdlib", "-Wl,/entry:start", "-Wl,/subsystem:console", "-Wl,/debug",
               f"-Wl,/pdb:{folder / PDB}", str(SOURCE), *libraries, str(package / "lib" / "vxcapture.lib"),
               "-o", str(folder / PROGRAM)]
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"building {PROGRAM} failed:\n{result.stderr}")
    for name in ("vxcapture.dll", "VXCrashHandler.exe"):
        shutil.copy(package / "bin" / name, folder)
    if recording_sender:
        shutil.copy(session.e2e_dir / "crash_probe.exe", folder / "VXCrashReport.exe")
    return folder


def crash(session, folder, logs, kind):
    """Runs crash_kinds.exe LOGS KIND with a fresh log folder; the crash as crashrun sees it."""
    shutil.rmtree(logs, ignore_errors=True)
    logs.mkdir(parents=True)
    record = logs.parent / (logs.name + "-sender.txt")
    if record.exists():
        record.unlink()
    result = session.run(session.e2e_dir / "crash_probe.exe", "run", session.winpath(folder / PROGRAM),
                         session.winpath(logs), kind, env={"VX_CAPTURE_RECORD": session.winpath(record)}, timeout=180)
    return crashrun.finish(result, logs, record)
