#!/usr/bin/env python3
"""End-to-end test harness: Windows programs under 64-bit Wine on a private Xvfb
display, driven by vxdriver.exe.

    with Session(bin_dir) as s:
        logs = s.temp_folder("logs")
        s.run("Main.exe", "/crash", env={"VX_LOG_FOLDER": s.winpath(logs)})
        w = s.wait_window(title="Corvane Main Application", timeout_ms=30000)
        s.driver("set-text", hwnd=w.hwnd, id=1007, text="What happened")
        s.screenshot("report", hwnd=w.hwnd)

A Session owns one Xvfb server, one Wine prefix (shared by sessions of one build
and created on first use; a lock file keeps sessions on it one at a time), a
persistent wineserver for the session, a scratch folder and an artifacts folder.
"""
import ctypes
import fcntl
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[3]
WINE_RUN = REPO / "scripts" / "wine-run.sh"
WINE64 = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"
SCREEN = "1280x1024x24"


class DriverError(RuntimeError):
    """A driver command answered ok=false (the answer is in .result)."""

    def __init__(self, command, result):
        super().__init__(f"vxdriver {command}: {result.get('error', result)}")
        self.result = result


class Window:
    """A top-level window as the driver reports it."""

    def __init__(self, info):
        self.info = info
        self.hwnd = info["hwnd"]
        self.pid = info["pid"]
        self.title = info["title"]
        self.rect = info["rect"]

    def __repr__(self):
        return f"Window(hwnd={self.hwnd}, pid={self.pid}, title={self.title!r})"


def wait_until(predicate, timeout=10.0, interval=0.1, what="condition"):
    """Polls predicate() until it returns a true value, which is returned."""
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= end:
            raise TimeoutError(f"{what} not met within {timeout} s")
        time.sleep(interval)


def _die_with_parent():
    """In the child before exec: end with SIGTERM when the harness process dies (Linux)."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def _capture(command, env, timeout):
    """Runs a command to its end with its output in files, not pipes: Wine's helper
    processes (services, the desktop) inherit the handles and would hold a pipe open."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        process = subprocess.run(command, env=env, stdout=out, stderr=err, timeout=timeout)
        out.seek(0)
        err.seek(0)
        return subprocess.CompletedProcess(command, process.returncode, out.read(), err.read())


def _options(options):
    """Python keywords to driver options: title_contains="x" -> --title-contains x; flags as True."""
    args = []
    for key, value in options.items():
        if value is None or value is False:
            continue
        name = "--" + key.replace("_", "-")
        if value is True:
            args.append(name)
        else:
            args += [name, str(value)]
    return args


class Session:
    def __init__(self, bin_dir, e2e_dir=None, artifacts=None, prefix=None, name="e2e", keep_scratch=False):
        self.bin_dir = Path(bin_dir).resolve()
        build = self.bin_dir.parent
        self.e2e_dir = Path(e2e_dir).resolve() if e2e_dir else build / "tests" / "e2e"
        self.driver_exe = self.e2e_dir / "vxdriver.exe"
        self.artifacts = Path(artifacts or build / "artifacts" / "e2e").resolve() / name
        self.prefix = Path(prefix or os.environ.get("VX_E2E_WINEPREFIX") or build / "e2e-wineprefix").resolve()
        self.keep_scratch = keep_scratch
        self.display = None
        self.scratch = None
        self._xvfb = None
        self._lock = None
        self._spawned = []

    # --- lifecycle -------------------------------------------------------------
    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.close()

    def start(self):
        self.artifacts.mkdir(parents=True, exist_ok=True)
        self.scratch = Path(tempfile.mkdtemp(prefix="vxe2e-"))
        self._lock = open(str(self.prefix) + ".lock", "w")
        fcntl.flock(self._lock, fcntl.LOCK_EX)
        try:
            self._start_xvfb()
            # A wineserver left from an earlier session would keep its desktop on an old display.
            self._stop_wineserver()
            if not (self.prefix / "system.reg").exists():
                self._make_prefix()
            subprocess.run([WINESERVER, "-p"], env=self._base_env())  # already running is fine
            # The first program starts Wine's services and desktop; their start is slow.
            _capture([str(WINE_RUN), "cmd", "/c", "exit"], self._wine_env(), 120)
            # Fonts from Debian's package (else captions draw as boxes); Wine draws the
            # captions itself, as there is no window manager on this display.
            self.reg_add(r"HKCU\Software\Wine\Fonts", "Path", r"Z:\usr\share\wine\fonts")
            self.reg_add(r"HKCU\Software\Wine\X11 Driver", "Decorated", "N")
            # No Courier New in this prefix: the content view's fixed-pitch face maps to DejaVu Sans Mono.
            self.reg_add(r"HKCU\Software\Wine\Fonts\Replacements", "Courier New", "DejaVu Sans Mono")
        except BaseException:
            self.close()
            raise

    def close(self):
        self.stop_spawned()
        if self._lock:
            self._stop_wineserver()
        if self._xvfb:
            self._xvfb.terminate()
            try:
                self._xvfb.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._xvfb.kill()
                self._xvfb.wait()
            self._xvfb = None
        if self._lock:
            fcntl.flock(self._lock, fcntl.LOCK_UN)
            self._lock.close()
            self._lock = None
        if self.scratch and not self.keep_scratch:
            shutil.rmtree(self.scratch, ignore_errors=True)

    def _make_prefix(self):
        """wineboot now and then ends with 1 on a fresh prefix (a side step of its setup,
        seen once on a loaded machine) although the prefix it leaves works; a prefix
        with no registry is made once more from nothing before giving up."""
        for attempt in (1, 2):
            result = _capture([WINE64, "wineboot", "-i"], self._wine_env({"WINEDEBUG": "err+all"}), 300)
            if result.returncode == 0:
                return
            made = (self.prefix / "system.reg").exists()
            print(f"wineboot -i ended with {result.returncode} (attempt {attempt}, "
                  f"registry {'made' if made else 'missing'}):\n"
                  + result.stderr.decode(errors="replace")[-4000:], file=sys.stderr)
            if made:
                return
            self._stop_wineserver()
            shutil.rmtree(self.prefix, ignore_errors=True)
        raise RuntimeError(f"wineboot -i could not make the Wine prefix {self.prefix}")

    def _stop_wineserver(self):
        _capture([WINESERVER, "-k"], self._base_env(), 30)
        _capture([WINESERVER, "-w"], self._base_env(), 30)

    def _start_xvfb(self):
        read_end, write_end = os.pipe()
        self._xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", SCREEN, "-nolisten", "tcp"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=_die_with_parent)
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            number = pipe.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not report a display")
        self.display = ":" + number

    # --- environment -----------------------------------------------------------
    def _base_env(self):
        env = dict(os.environ)
        env["WINEPREFIX"] = str(self.prefix)
        env["VX_WINEPREFIX"] = str(self.prefix)
        env["WINEDEBUG"] = "-all"
        if self.display:
            env["DISPLAY"] = self.display
        return env

    def _wine_env(self, extra=None):
        env = self._base_env()
        env["WINEDLLOVERRIDES"] = "winedbg.exe=d;mscoree,mshtml="
        for key, value in (extra or {}).items():
            if value is None:
                env.pop(key, None)
            else:
                env[key] = str(value)
        return env

    @staticmethod
    def winpath(path):
        """The Windows name of a Linux path (through Wine's Z: drive)."""
        return "Z:" + str(Path(path).resolve()).replace("/", "\\")

    def temp_folder(self, name):
        """A fresh folder in the session's scratch space."""
        folder = self.scratch / name
        folder.mkdir(parents=True, exist_ok=True)
        return folder

    def _program(self, exe):
        path = Path(exe)
        if not path.is_absolute():
            path = self.bin_dir / path
        return str(path)

    # --- running programs ------------------------------------------------------
    def run(self, exe, *args, env=None, timeout=60):
        """Runs a Windows program (relative names are in the bin folder) to its end."""
        return _capture([str(WINE_RUN), self._program(exe), *map(str, args)], self._wine_env(env), timeout)

    def spawn(self, exe, *args, env=None, cwd=None):
        """Starts a Windows program (in folder cwd when given) and returns its Popen; the session kills it at close."""
        process = subprocess.Popen([str(WINE_RUN), self._program(exe), *map(str, args)], env=self._wine_env(env),
                                   cwd=cwd,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self._spawned.append(process)
        return process

    def stop_spawned(self):
        """Ends the programs started with spawn() that still run."""
        for process in self._spawned:
            if process.poll() is None:
                process.kill()
                process.wait()
        self._spawned = []

    def kill(self, pid):
        """Ends a Windows process by its Windows process id (e.g. one of process_ids())."""
        return self.driver("kill", pid=pid)

    def driver(self, command, check=True, **options):
        """Runs one driver command; returns its JSON answer. Raises DriverError when not ok (if check)."""
        # The driver answers every command with a line of JSON, also on failure. Now and
        # then on a loaded machine a Wine program ends with no word on either stream
        # (seen for reg.exe too); such a run is taken for one that did not get to the
        # command, and it runs once more. Any written word is final.
        for attempt in (1, 2):
            result = _capture([str(WINE_RUN), str(self.driver_exe), command, *_options(options)],
                              self._wine_env(), 120)
            lines = [line for line in result.stdout.decode("utf-8", "replace").splitlines() if line.startswith("{")]
            if lines or result.stdout.strip() or result.stderr.strip() or attempt == 2:
                break
            print(f"vxdriver {command} ended with {result.returncode} and wrote nothing; run again", file=sys.stderr)
        if not lines:
            raise DriverError(command, {"error": "no answer", "exit": result.returncode,
                                        "stdout": result.stdout.decode("utf-8", "replace")[-2000:],
                                        "stderr": result.stderr.decode("utf-8", "replace")})
        answer = json.loads(lines[-1])
        if check and not answer.get("ok"):
            raise DriverError(command, answer)
        return answer

    # --- conveniences over the driver -------------------------------------------
    def wait_window(self, timeout_ms=20000, **filters):
        """The first visible top-level window matching title / title_contains / class_ / pid."""
        if "class_" in filters:
            filters["class"] = filters.pop("class_")
        return Window(self.driver("wait-window", timeout_ms=timeout_ms, **filters)["window"])

    def text(self, hwnd, id=None):
        return self.driver("get-text", hwnd=hwnd, id=id)["text"]

    def controls(self, hwnd):
        """Child controls keyed by control id (the last one wins for repeated ids)."""
        return {c["id"]: c for c in self.driver("list-controls", hwnd=hwnd)["controls"]}

    def message_boxes(self, pid=None, timeout_ms=0, dismiss=False, button=None):
        return self.driver("message-boxes", pid=pid, timeout_ms=timeout_ms or None, dismiss=dismiss,
                           button=button)["boxes"]

    def process_ids(self, name):
        return [p["pid"] for p in self.driver("processes", name=name)["processes"]]

    def wait_exit(self, pid=None, name=None, timeout_ms=30000):
        return self.driver("wait-exit", pid=pid, name=name, timeout_ms=timeout_ms)

    def assert_stays(self, predicate, seconds=1.0, interval=0.1, what="condition"):
        """Checks predicate() stays true for a while (for 'nothing happens' checks)."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if not predicate():
                raise AssertionError(f"{what} stopped holding")
            time.sleep(interval)

    def screenshot(self, name, hwnd=None):
        """Saves a PNG of the screen, or of one window's rectangle, into the artifacts folder."""
        out = self.artifacts / f"{name}.png"
        command = ["import", "-display", self.display, "-window", "root"]
        if hwnd is not None:
            left, top, right, bottom = self.driver("window-info", hwnd=hwnd)["window"]["rect"]
            left, top = max(left, 0), max(top, 0)
            command += ["-crop", f"{right - left}x{bottom - top}+{left}+{top}", "+repage"]
        _capture(command + [str(out)], self._base_env(), 60).check_returncode()
        return out

    def reg_add(self, key, name, data, kind="REG_SZ"):
        """Sets one value. reg.exe has been seen to end with an error and no word on a
        loaded machine; setting a value again is harmless, so a failed call is told and
        tried again before the session gives up."""
        command = [str(WINE_RUN), "reg", "add", key, "/v", name, "/t", kind, "/d", data, "/f"]
        for attempt in (1, 2, 3):
            env = self._wine_env({"WINEDEBUG": "err+all"} if attempt > 1 else None)
            result = _capture(command, env, 60)
            if result.returncode == 0:
                return
            said = (f"reg add {key} {name} ended with {result.returncode} (attempt {attempt}); "
                    f"stdout {result.stdout[-2000:]!r}; stderr {result.stderr[-4000:]!r}")
            print(said, file=sys.stderr)
            time.sleep(attempt)
        raise RuntimeError(said)

    def reg_delete(self, key):
        """Deletes a registry key tree; a missing key is fine. reg.exe ends with an error
        for both a missing key and (seldom, like reg add) a failure of its own, so a key
        still there after a failed delete is deleted again."""
        for attempt in (1, 2, 3):
            result = _capture([str(WINE_RUN), "reg", "delete", key, "/f"], self._wine_env(), 60)
            if result.returncode == 0:
                return
            if _capture([str(WINE_RUN), "reg", "query", key], self._wine_env(), 60).returncode != 0:
                return  # not there (or never was)
            print(f"reg delete {key} ended with {result.returncode} and the key is still there (attempt {attempt}); "
                  f"stdout {result.stdout[-2000:]!r}", file=sys.stderr)
            time.sleep(attempt)
        raise RuntimeError(f"reg delete {key} left the key in place")

    def reg_export(self, key):
        """The key tree as Wine's reg.exe exports it (text), or None when the key is missing."""
        out = self.scratch / "reg-export.reg"
        result = _capture([str(WINE_RUN), "reg", "export", key, self.winpath(out), "/y"], self._wine_env(), 60)
        if result.returncode != 0 or not out.exists():
            return None
        return out.read_bytes().decode("utf-16")


# --- the recording mail library's file ----------------------------------------------

def read_mapi_record(path):
    """The calls the recording MAPI32.dll of the tests wrote, as one dict of fields per call."""
    blocks, block = [], {}
    for line in Path(path).read_text(encoding="utf-8").splitlines():
        if line == "end":
            blocks.append(block)
            block = {}
        elif "=" in line:
            key, value = line.split("=", 1)
            block[key] = value
    return blocks


def record_text(value):
    """A recorded text field: None for null, else its bytes (\\xHH escapes undone) as UTF-8 text."""
    if value == "null":
        return None
    raw = re.sub(r"\\x([0-9A-F]{2})", lambda m: chr(int(m.group(1), 16)), value[1:-1])
    return raw.encode("latin-1").decode("utf-8", "replace")
