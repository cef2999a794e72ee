#!/usr/bin/env python3
"""The desk's Linux tools as a Debian 12 machine gets them: `apt-get install -y
./vxcrashreport-tools_*.deb` on a clean minbase root (debootstrap), then, inside
that root, `vxsym --help`, `vxreport --help`, `vxreport show` on a real report,
the report ingested into a store and grouped from it, vxreport's IMAP and
PostgreSQL roads to a closed port (the libraries it loads only for them) and
`vxsym --out STORE --strip` on small PE programs (x64 and i686). A library the
package fails to declare is missing there, so the programs do not start.

The debootstrap root is made once and kept under --cache (about 3.5 minutes and
200 MB); each run installs into a fresh copy of it. Packages that apt fetched for
the install are kept beside it and handed to the next copy. Needs root (chroot).

deb_install_test.py --deb FILE --cache DIR --report REPORT.vxc PROGRAM.exe...
"""
import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import time

SUITE = "bookworm"
FALLBACK_MIRROR = "http://deb.debian.org/debian"


def mirror():
    """The Debian mirror apt is set up with here (one-line or deb822 sources)."""
    if os.environ.get("VX_DEBIAN_MIRROR"):
        return os.environ["VX_DEBIAN_MIRROR"]
    files = ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")) + \
        sorted(glob.glob("/etc/apt/sources.list.d/*.sources"))
    for path in files:
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
        except OSError:
            continue
        if path.endswith(".sources"):
            for stanza in re.split(r"\n\s*\n", text):
                fields = {}
                for line in stanza.splitlines():
                    m = re.match(r"([A-Za-z-]+):\s*(.*)", line)
                    if m and not line.startswith("#"):
                        fields[m.group(1).lower()] = m.group(2).split()
                if SUITE in fields.get("suites", []) and "main" in fields.get("components", []) \
                        and "deb" in fields.get("types", []) and fields.get("uris"):
                    return fields["uris"][0]
        else:
            for line in text.splitlines():
                words = re.sub(r"\[[^]]*\]", "", line).split()
                if len(words) >= 4 and words[0] == "deb" and words[2] == SUITE and "main" in words[3:]:
                    return words[1]
    return FALLBACK_MIRROR


def step(name, args, **kwargs):
    start = time.monotonic()
    result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kwargs)
    print("[%5.1f s] %s (exit %d)" % (time.monotonic() - start, name, result.returncode), flush=True)
    return result


def must(name, args, **kwargs):
    result = step(name, args, **kwargs)
    if result.returncode != 0:
        sys.exit("%s failed:\n%s" % (name, result.stdout[-4000:]))
    return result


def mounts_under(path):
    """Mount points inside path (debootstrap mounts /proc and /sys in its target
    while it works, and leaves them there when it is killed)."""
    found = []
    with open("/proc/self/mountinfo", encoding="utf-8", errors="replace") as f:
        for line in f:
            point = line.split()[4].replace("\\040", " ")
            if point == path or point.startswith(path + "/"):
                found.append(point)
    return found


def remove_root(path):
    """Removes a root only when nothing is mounted inside it: a recursive removal
    as root would go on into the host's /proc, /sys or /dev."""
    for point in sorted(mounts_under(path), key=len, reverse=True):
        subprocess.run(["umount", point], stderr=subprocess.DEVNULL)
    left = mounts_under(path)
    if left:
        sys.exit("still mounted inside %s, not removing it: %s" % (path, " ".join(left)))
    shutil.rmtree(path, ignore_errors=True)


def make_base(base):
    """A clean Debian 12 of debootstrap's minbase with apt's lists, made once."""
    done = os.path.join(base, ".vx-complete")
    if os.path.exists(done):
        return
    remove_root(base)
    must("debootstrap --variant=minbase %s (%s)" % (SUITE, mirror()),
         ["debootstrap", "--variant=minbase", SUITE, base, mirror()])
    must("apt-get update in the root", ["chroot", base, "apt-get", "update", "-q"])
    must("apt-get clean in the root", ["chroot", base, "apt-get", "clean"])
    open(done, "w").close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--deb", required=True)
    parser.add_argument("--cache", required=True)
    parser.add_argument("--report", required=True)
    parser.add_argument("programs", nargs="+")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root: debootstrap and chroot")
    deb = os.path.abspath(args.deb)
    if not os.path.isfile(deb):
        sys.exit("no package at %s" % deb)
    cache = os.path.realpath(args.cache)
    os.makedirs(cache, exist_ok=True)
    base = os.path.join(cache, "base")
    root = os.path.join(cache, "clean")
    kept_debs = os.path.join(cache, "debs")
    os.makedirs(kept_debs, exist_ok=True)

    make_base(base)
    remove_root(root)
    must("copy of the clean root", ["cp", "-a", base, root])
    shutil.copy("/etc/resolv.conf", os.path.join(root, "etc/resolv.conf"))
    archives = os.path.join(root, "var/cache/apt/archives")
    for kept in glob.glob(os.path.join(kept_debs, "*.deb")):
        shutil.copy(kept, archives)
    work = os.path.join(root, "tmp/vx")
    os.makedirs(work)
    shutil.copy(deb, work)
    shutil.copy(args.report, work)
    programs = []
    for program in args.programs:
        shutil.copy(program, work)
        programs.append(os.path.basename(program))

    def in_root(name, command):
        env = ["env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8", "HOME=/root",
               "DEBIAN_FRONTEND=noninteractive"]
        return step(name, ["chroot", root] + env + ["sh", "-c", "cd /tmp/vx && " + command])

    failures = []

    def expect(result, code, pattern, what):
        if result.returncode != code or not re.search(pattern, result.stdout, re.S | re.M):
            failures.append("%s: exit %d, expected %d and /%s/; output:\n%s"
                            % (what, result.returncode, code, pattern, result.stdout[-3000:]))

    install = in_root("apt-get install -y ./%s" % os.path.basename(deb),
                      "apt-get install -y -q ./%s" % os.path.basename(deb))
    for fetched in glob.glob(os.path.join(archives, "*.deb")):
        shutil.copy(fetched, kept_debs)
    if install.returncode != 0:
        sys.exit("the package does not install on a clean Debian 12 (root kept in %s):\n%s"
                 % (root, install.stdout[-4000:]))
    for line in install.stdout.splitlines():
        if re.match(r"(Need to get|After this operation|\d+ upgraded, \d+ newly installed)", line):
            print("  apt: " + line)

    # Whatever the tools load must have come with the package's declared dependencies.
    expect(in_root("ldd of both tools", "ldd /usr/bin/vxsym /usr/bin/vxreport; ! ldd /usr/bin/vxsym "
                   "/usr/bin/vxreport | grep 'not found'"), 0, r"libLLVM-14", "ldd")
    expect(in_root("vxsym --help", "vxsym --help"), 0, r"usage: vxsym --out STORE", "vxsym --help")
    expect(in_root("vxreport --help", "vxreport --help"), 0, r"usage: vxreport show", "vxreport --help")
    report = os.path.basename(args.report)
    expect(in_root("vxreport show %s" % report, "vxreport show %s" % report), 0,
           r"Crash dump VXCrash\.dmp:.*Exception: +EXCEPTION_\w+ \(0x[0-9A-F]{8}\).*Signature: +\S",
           "vxreport show")
    expect(in_root("vxreport triage --csv", "vxreport triage --csv ."), 0, r"\ngroup,1,0x[0-9A-F]{8},",
           "vxreport triage")
    # vxreport loads SQLite, libcrypto, libcurl and libpq only for a store, a report's
    # SHA-256, IMAP and a PostgreSQL store, so ldd does not see them: a report must be
    # stored and grouped from the store, a closed port reached and refused.
    expect(in_root("vxreport ingest --store", "vxreport ingest --store desk-store %s && "
                   "vxreport triage --store desk-store --csv 2>&1" % report), 0,
           r"1 new reports stored.*\ngroup,1,0x[0-9A-F]{8},", "vxreport loading SQLite and libcrypto")
    expect(in_root("vxreport ingest imap://", "VXREPORT_IMAP_PASSWORD=x vxreport ingest --store imap-store "
                   "imap://desk@127.0.0.1:9/INBOX 2>&1"), 5, r"INBOX: cannot connect", "vxreport loading libcurl")
    expect(in_root("vxreport triage --store postgresql://", "vxreport triage --store postgresql://127.0.0.1:9/desk 2>&1"),
           5, r"desk: cannot connect", "vxreport loading libpq")
    for program in programs:
        before = os.path.getsize(os.path.join(work, program))
        result = in_root("vxsym --out store --strip %s" % program,
                         "vxsym --out store --strip %s && cat store/%s/*/%s.sym" % (program, program, program))
        expect(result, 0, r"^MODULE windows (x86_64|x86) \w+ %s\n.*\nFUNC " % re.escape(program),
               "vxsym on %s" % program)
        after = os.path.getsize(os.path.join(work, program))
        if not after < before:
            failures.append("vxsym --strip left %s at %d bytes (was %d)" % (program, after, before))

    if failures:
        sys.exit("\n\n".join(failures) + "\n(root kept in %s)" % root)
    remove_root(root)
    print("the package installs on a clean Debian 12 and both tools work there")


if __name__ == "__main__":
    main()
