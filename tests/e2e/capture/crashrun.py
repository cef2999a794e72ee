"""Crashing the sample product under Wine and collecting what the crash capture left:
shared by the crash-kind test, the repeat script and the capture benchmark."""
import datetime
import json
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[0] / "harness"))
sys.path.insert(0, str(HERE))
import minidump  # noqa: E402
import vxe2e  # noqa: E402

BIN = Path(os.environ.get("VX_BIN_DIR", HERE.parents[2] / "build" / "win64" / "bin"))

# kind: (exception code, road as the error log names it, pattern of error log line 2)
MODULE_OFFSET = r" at Main\.exe\+0x[0-9A-F]+"
KINDS = {
    "access-violation": (0xC0000005, "unhandled-exception filter", MODULE_OFFSET + r", writing address 0x0{16}$"),
    "read": (0xC0000005, "unhandled-exception filter", MODULE_OFFSET + r", reading address 0x0{14}10$"),
    "execute": (0xC0000005, "unhandled-exception filter", r" at (0x[0-9A-F]{16}), executing address \1$"),
    "stack-overflow": (0xC00000FD, "stack-overflow handler", MODULE_OFFSET + "$"),
    # C++ frames of a few KB: searching their handlers at the overflow needs more stack than is left.
    "stack-overflow-large-frames": (0xC00000FD, "stack-overflow handler", MODULE_OFFSET + "$"),
    "divide": (0xC0000094, "unhandled-exception filter", MODULE_OFFSET + "$"),
    "illegal-instruction": (0xC000001D, "unhandled-exception filter", MODULE_OFFSET + "$"),
    "privileged-instruction": (0xC0000096, "unhandled-exception filter", MODULE_OFFSET + "$"),
    "abort": (0x40000015, "abort signal handler", r" at msvcrt\.dll\+0x[0-9A-F]+$"),
    "terminate": (0xE0565801, "std::terminate handler",
                  MODULE_OFFSET + ", uncaught C\\+\\+ exception std::runtime_error$"),
    "pure-call": (0xE0565802, "pure-call handler", MODULE_OFFSET + "$"),
    "invalid-parameter": (0xC0000417, "C run-time invalid-parameter handler", r" at ucrtbase\.dll\+0x[0-9A-F]+$"),
    # Wine's heap does not detect the trampled records (no 0xC0000374): it faults reading them.
    "heap-corruption": (0xC0000005, "unhandled-exception filter", r" at ntdll\.dll\+0x[0-9A-F]+, reading address 0x[0-9A-F]{16}$"),
    "two-threads": (0xC0000005, "unhandled-exception filter", MODULE_OFFSET + r", writing address 0x0{16}$"),
}


def install(session, folder, seams=False):
    """A program folder: the sample, the capture's helper and a recording sender. With
    seams, the sample and the helper are their builds with the capture's test seams
    (chosen by VX_TEST_SEAM and VX_TEST_DUMP_*), under the shipped names."""
    folder.mkdir(parents=True, exist_ok=True)
    for name in ("Main.exe", "VXCrashHandler.exe"):
        source = session.e2e_dir / name.replace(".exe", "Seams.exe") if seams else BIN / name
        shutil.copy(source, folder / name)
    shutil.copy(session.e2e_dir / "crash_probe.exe", folder / "VXCrashReport.exe")
    return folder


class Crash:
    """One crash: exit code, the files in the log folder, the sender's starts."""

    def __init__(self, exit_code, logs, starts):
        self.exit_code = exit_code
        self.logs = logs
        self.starts = starts  # [(FILETIME ticks, command line)]

    @property
    def log_lines(self):
        raw = (self.logs / "VXErrorLog.txt").read_bytes()
        return raw, raw.decode("utf-16-le").split("\r\n")

    def dump(self):
        return minidump.read(self.logs / "VXCrash.dmp")

    def complete(self, code):
        """Everything a report needs: dump with the code, log, trace and one sender start."""
        try:
            _, lines = self.log_lines
            return (self.exit_code == code and self.dump().exception()[1] == code and
                    f"(0x{code:08X})" in lines[0] and (self.logs / "Trace.log").exists() and len(self.starts) == 1)
        except (OSError, ValueError, KeyError, IndexError):
            return False

    def crash_ticks(self):
        """The crash time the error log gives, as FILETIME ticks."""
        _, lines = self.log_lines
        time_line = next(line for line in lines if line.startswith("Time: "))
        stamp = datetime.datetime.strptime(time_line[len("Time: "):-len(" UTC")], "%Y-%m-%d %H:%M:%S.%f")
        delta = stamp - datetime.datetime(1601, 1, 1)
        return (delta.days * 86400 + delta.seconds) * 10**7 + delta.microseconds * 10


def crash(session, program, logs, kind, *extra, prepare=None, cwd=None, env=None):
    """Runs Main.exe /crash KIND /silent with a fresh log folder (prepare(logs), when
    given, puts something into it first), in folder cwd when given; env adds to or
    replaces the sample's variables (VX_LOG_FOLDER: the log folder as the sample names it)."""
    shutil.rmtree(logs, ignore_errors=True)
    logs.mkdir(parents=True)
    if prepare:
        prepare(logs)
    record = logs.parent / (logs.name + "-sender.txt")
    if record.exists():
        record.unlink()
    variables = {"VX_LOG_FOLDER": session.winpath(logs), "VX_CAPTURE_RECORD": session.winpath(record), **(env or {})}
    where = ("/cwd", session.winpath(cwd)) if cwd else ()
    result = session.run(session.e2e_dir / "crash_probe.exe", "run", *where, session.winpath(program / "Main.exe"),
                         "/crash", kind, "/silent", *extra, env=variables, timeout=180)
    return finish(result, logs, record)


def finish(result, logs, record):
    """The crash from crash_probe's answer and the recording sender's record."""
    answers = [line for line in result.stdout.decode("utf-8", "replace").splitlines() if line.startswith("{")]
    answer = json.loads(answers[-1]) if answers else {"error": result.stderr.decode("utf-8", "replace")}
    if "exit_code" not in answer:
        raise RuntimeError(f"crash_probe: {answer}")
    # The helper starts the sender before the crashed process ends; the recording
    # sender may still be writing its line.
    starts = []
    for _ in range(50):
        if record.exists() and record.read_bytes().endswith(b"\n"):
            break
        time.sleep(0.1)
    if record.exists():
        for line in record.read_text(encoding="utf-8", errors="replace").splitlines():
            ticks, _, command = line.partition(" ")
            starts.append((int(ticks), command))
    return Crash(answer["exit_code"], logs, starts)


def winedbg(session, dump_path):
    """Wine's own debugger on a dump: its output of bt and info share."""
    env = session._wine_env()
    env["WINEDLLOVERRIDES"] = "mscoree,mshtml="  # winedbg itself must run here
    result = subprocess.run([vxe2e.WINE64, "winedbg", session.winpath(dump_path)], input=b"bt\ninfo share\nquit\n",
                            env=env, capture_output=True, timeout=120)
    return result.stdout.decode("utf-8", "replace")


def version_of_build():
    cache = BIN.parent / "CMakeCache.txt"
    match = re.search(r"^VX_PRODUCT_VERSION:STRING=(.*)$", cache.read_text(), re.M) if cache.exists() else None
    return match.group(1) if match else None
