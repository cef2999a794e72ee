#!/usr/bin/env python3
"""The desk's inbox benchmark (not a test): figures beside a peer measured in the same run.

1. Ingest of N mails (default 10,000, each with a report of its own bytes) from a
   Maildir into an SQLite store, on one core (taskset -c 0), against a Python
   script that reads the same Maildir with `mailbox` and `email` and saves every
   report attachment under its SHA-256 (goal: 3,000 mails/s or more); then the
   same ingest on every core (goal: 1.8 times one core's rate on 2 cores). Each
   vxreport figure is the best of --rounds runs; one thread is timed on each CPU
   too, since the virtual CPUs of a shared machine need not be equally fast.
2. Triage of R reports (default 100,000) from an SQLite store against triage of
   the same archives as files, both on one core (goal: under 2 s, and at least
   10 times faster than reading the archives).
3. IMAP: ingest of M mails (default 1,000) from a private Dovecot over TLS, and
   where the time goes: the same mails fetched by Python's imaplib alone (the
   server, TLS and the transfer) and ingested by vxreport from a Maildir (reading
   the mails and storing them).

    bench/desk_bench.py BUILD_BIN_DIR [--mails N] [--reports R] [--imap-mails M] [--keep DIR] [--parts ingest,triage,imap] [--rounds K]

BUILD_BIN_DIR holds vxreport of a Release build without sanitizers:
    cmake --preset native -B build/bench -DVX_SANITIZE=OFF -DCMAKE_BUILD_TYPE=Release
    cmake --build build/bench --target vxreport
"""
import argparse
import email.message
import email.policy
import email.utils
import imaplib
import io
import json
import mailbox
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "store" / "tests"))
import servers  # noqa: E402

FIXTURES = ROOT / "report" / "fixtures"

# The peer of ingest: Python's mailbox and email, every .vxc attachment saved once by its SHA-256.
PEER_INGEST = r'''
import email.policy, hashlib, mailbox, os, sys
box, out = mailbox.Maildir(sys.argv[1], factory=None, create=False), sys.argv[2]
os.makedirs(out, exist_ok=True)
saved = mails = 0
for key in box.iterkeys():
    with box.get_file(key) as f:
        m = email.message_from_binary_file(f, policy=email.policy.default)
    mails += 1
    body = m.get_body(("plain", "html"))
    description = body.get_content() if body is not None else ""
    for part in m.iter_attachments():
        name = part.get_filename() or ""
        if not name.lower().endswith(".vxc"):
            continue
        data = part.get_payload(decode=True)
        target = os.path.join(out, hashlib.sha256(data).hexdigest() + ".vxc")
        if not os.path.exists(target):
            with open(target + ".part", "wb") as f:
                f.write(data)
            os.rename(target + ".part", target)
            saved += 1
print(mails, saved)
'''

# The peer of the IMAP fetch: imaplib over TLS, every mail's bytes, nothing done with them.
PEER_FETCH = r'''
import imaplib, ssl, sys
port, cafile, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
m = imaplib.IMAP4_SSL("127.0.0.1", port, ssl_context=ssl.create_default_context(cafile=cafile))
m.login(user, password)
m.select("INBOX", readonly=True)
typ, data = m.uid("FETCH", "1:*", "(UID BODY.PEEK[])")
print(sum(len(d[1]) for d in data if isinstance(d, tuple)))
m.logout()
'''


def measure(command, env=None, cpu=0):
    """Runs command pinned to one CPU with one reading thread: (wall seconds, CPU seconds of user and system, stdout)."""
    env = dict(env or os.environ)
    env.setdefault("VXREPORT_THREADS", "1")
    start = time.perf_counter()
    result = subprocess.run(["/usr/bin/time", "-f", "%U %S", "taskset", "-c", str(cpu), *command],
                            capture_output=True, text=True, env=env)
    seconds = time.perf_counter() - start
    if result.returncode != 0:
        sys.exit("%s failed: %s" % (command[0], result.stderr[-2000:]))
    user, system = result.stderr.strip().splitlines()[-1].split()
    return seconds, float(user) + float(system), result.stdout


def measure_all(command):
    """Runs command on every core: (wall seconds, CPU seconds, stdout)."""
    start = time.perf_counter()
    env = {k: v for k, v in os.environ.items() if k != "VXREPORT_THREADS"}
    result = subprocess.run(["/usr/bin/time", "-f", "%U %S", *command], capture_output=True, text=True, env=env)
    seconds = time.perf_counter() - start
    if result.returncode != 0:
        sys.exit("%s failed: %s" % (command[0], result.stderr[-2000:]))
    user, system = result.stderr.strip().splitlines()[-1].split()
    return seconds, float(user) + float(system), result.stdout


def distinct(base, n):
    """A report archive of its own bytes: the fixture with another archive comment."""
    buf = io.BytesIO(base)
    with zipfile.ZipFile(buf, "a") as z:
        z.comment = b"bench %d" % n
    return buf.getvalue()


def mail(n, report):
    m = email.message.EmailMessage(policy=email.policy.SMTP)
    m["From"] = "user%d@example.org" % n
    m["Subject"] = "crash %d" % n
    m["Date"] = email.utils.formatdate(1797454200 + n)
    m["Message-ID"] = "<bench-%d@example.org>" % n
    m.set_content("Es stürzte beim Speichern ab (%d)." % n, charset="iso-8859-1", cte="quoted-printable")
    m.add_attachment(report, maintype="application", subtype="octet-stream", filename="Main.vxc")
    return m.as_bytes()


def rate(count, seconds):
    return count / seconds if seconds > 0 else float("inf")


def bench_ingest(vxreport, work, fixtures, count, rounds):
    maildir = work / "Maildir"
    if not maildir.exists():
        box = mailbox.Maildir(str(maildir), create=True)
        for n in range(count):
            box.add(mail(n, distinct(fixtures[n % len(fixtures)], n)))
    store = work / "ingest-store"
    command = [str(vxreport), "ingest", "--store", str(store), str(maildir)]
    cpus = sorted(os.sched_getaffinity(0))
    each = {cpu: [] for cpu in cpus}
    every = []

    def fresh():
        shutil.rmtree(store, ignore_errors=True)
        subprocess.run(["sync"])

    # Alternated, so that a minute in which the machine is slow touches every kind of run alike.
    for _ in range(rounds):
        for cpu in cpus:
            fresh()
            each[cpu].append(measure(command, cpu=cpu))
            assert each[cpu][-1][2].startswith("%d inputs: %d new reports stored" % (count, count)), each[cpu][-1][2]
        fresh()
        every.append(measure_all(command))
        assert every[-1][2].startswith("%d inputs: %d new reports stored" % (count, count)), every[-1][2]
    peer = work / "peer_ingest.py"
    peer.write_text(PEER_INGEST)
    saved = work / "peer-saved"
    shutil.rmtree(saved, ignore_errors=True)
    peer_s, peer_cpu, out = measure([sys.executable, str(peer), str(maildir), str(saved)])
    assert out.split() == [str(count), str(count)], out
    vx_s, vx_cpu, _ = min(each[cpus[0]])
    print("Ingest of %d mails from a Maildir, one core (best of %d):" % (count, rounds))
    print("  vxreport ingest (SQLite store)        %7.2f s  %7.0f mails/s  (CPU %.2f s)" % (vx_s, rate(count, vx_s), vx_cpu))
    print("  peer: Python mailbox + email, saved   %7.2f s  %7.0f mails/s  (CPU %.2f s)" %
          (peer_s, rate(count, peer_s), peer_cpu))
    print("  ratio: vxreport is %.1fx the peer's rate (goal: 3,000 mails/s)" % (peer_s / vx_s))
    all_s, all_cpu, _ = min(every)
    print("  vxreport ingest on every core (%d)  %7.2f s  %7.0f mails/s  (CPU %.2f s; %.2fx the one-core run)" %
          (len(cpus), all_s, rate(count, all_s), all_cpu, vx_s / all_s))
    rates = {cpu: rate(count, min(each[cpu])[0]) for cpu in cpus}
    together = sum(rates.values())
    print("  one thread on each CPU: %s; together %.0f mails/s = %.2fx CPU %d's; every core gets %.0f%% of that" %
          (", ".join("CPU %d %.0f/s" % (c, r) for c, r in rates.items()), together, together / rates[cpus[0]],
           cpus[0], 100 * rate(count, all_s) / together))
    print("  (all rounds, one core on CPU %d: %s; every core: %s)" %
          (cpus[0], " ".join("%.2f" % r[0] for r in each[cpus[0]]), " ".join("%.2f" % r[0] for r in every)))
    return maildir


def bench_triage(vxreport, work, fixtures, count):
    files = work / "reports"
    if not files.exists():
        files.mkdir()
        for n in range(count):
            (files / ("r%06d.vxc" % n)).write_bytes(distinct(fixtures[n % len(fixtures)], n))
    store = work / "triage-store"
    if not (store / "store.sqlite").exists():
        seconds, _, out = measure([str(vxreport), "ingest", "--store", str(store), str(files)])
        print("(store of %d reports made by ingest from files in %.1f s: %.0f reports/s)" %
              (count, seconds, rate(count, seconds)))
    store_s, store_cpu, store_out = measure([str(vxreport), "triage", "--json", "--store", str(store)])
    files_s, files_cpu, files_out = measure([str(vxreport), "triage", "--json", str(files)])
    a, b = json.loads(store_out), json.loads(files_out)
    assert [(g["count"], g["key"]) for g in a["groups"]] == [(g["count"], g["key"]) for g in b["groups"]]
    print("Triage of %d reports, one core:" % count)
    print("  vxreport triage --store (SQLite)      %7.2f s  (CPU %.2f s; goal: under 2 s)" % (store_s, store_cpu))
    print("  peer: vxreport triage of the archives %7.2f s  (CPU %.2f s)" % (files_s, files_cpu))
    print("  ratio: the store is %.1fx faster (goal: 10x or more)" % (files_s / store_s))


def bench_imap(vxreport, work, maildir, count):
    gone = servers.missing("imap")
    if gone:
        print("IMAP: left out, %s missing (scripts/setup.sh installs it)" % ", ".join(gone))
        return
    folder = work / "dovecot"
    shutil.rmtree(folder, ignore_errors=True)
    os.chmod(work, 0o755)
    dovecot = servers.Dovecot(str(folder))
    try:
        ctx = ssl.create_default_context(cafile=dovecot.cert)
        m = imaplib.IMAP4_SSL("127.0.0.1", dovecot.port, ssl_context=ctx)
        m.login(dovecot.user, dovecot.password)
        box = mailbox.Maildir(str(maildir), create=False)
        sub = work / "imap-Maildir"
        shutil.rmtree(sub, ignore_errors=True)
        local = mailbox.Maildir(str(sub), create=True)
        for n, key in enumerate(sorted(box.iterkeys())[:count]):
            raw = box.get_bytes(key)
            m.append("INBOX", None, None, raw)
            local.add(raw)
        m.logout()
        url = "imaps://%s@127.0.0.1:%d/INBOX" % (dovecot.user, dovecot.port)
        env = dict(os.environ, VXREPORT_IMAP_PASSWORD=dovecot.password)
        store = work / "imap-store"
        shutil.rmtree(store, ignore_errors=True)
        imap_s, imap_cpu, out = measure([str(vxreport), "ingest", "--store", str(store), "--ca-file", dovecot.cert,
                                         url], env=env)
        assert out.startswith("%d inputs: %d new" % (count, count)), out
        again_s, _, out = measure([str(vxreport), "ingest", "--store", str(store), "--ca-file", dovecot.cert, url],
                                  env=env)
        assert out.startswith("0 inputs"), out
        peer = work / "peer_fetch.py"
        peer.write_text(PEER_FETCH)
        fetch_s, fetch_cpu, out = measure([sys.executable, str(peer), str(dovecot.port), dovecot.cert, dovecot.user,
                                           dovecot.password])
        size = int(out)
        store2 = work / "imap-local-store"
        shutil.rmtree(store2, ignore_errors=True)
        local_s, local_cpu, _ = measure([str(vxreport), "ingest", "--store", str(store2), str(sub)])
        print("IMAP fetch of %d mails (%.1f MiB) from the local Dovecot over TLS, one core for vxreport:" %
              (count, size / 2**20))
        print("  vxreport ingest imaps://...           %7.2f s  %7.0f mails/s  (CPU of vxreport %.2f s)" %
              (imap_s, rate(count, imap_s), imap_cpu))
        print("  the run after it (nothing new)        %7.2f s" % again_s)
        print("  where the time goes:")
        print("    server, TLS and transfer: peer imaplib fetch of the same mails %7.2f s (CPU of Python %.2f s)" %
              (fetch_s, fetch_cpu))
        print("    reading and storing: vxreport ingest of the same mails from a Maildir %7.2f s (CPU %.2f s)" %
              (local_s, local_cpu))
        print("    the rest (connection, login, waiting on the server while not reading) %7.2f s" %
              max(0.0, imap_s - local_s - max(0.0, fetch_s - fetch_cpu)))
    finally:
        dovecot.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin_dir", type=Path)
    parser.add_argument("--mails", type=int, default=10000)
    parser.add_argument("--reports", type=int, default=100000)
    parser.add_argument("--imap-mails", type=int, default=1000)
    parser.add_argument("--keep", type=Path, help="make the inputs here and keep them for the next run")
    parser.add_argument("--parts", default="ingest,triage,imap", help="which to run, of ingest,triage,imap")
    parser.add_argument("--rounds", type=int, default=3, help="runs of each vxreport ingest; the best counts")
    args = parser.parse_args()
    vxreport = (args.bin_dir / "vxreport").resolve()
    fixtures = [(FIXTURES / n).read_bytes() for n in ("access-violation.vxc", "divide.vxc", "stack-overflow.vxc")]
    work = args.keep or Path(tempfile.mkdtemp(prefix="vxdesk-bench-"))
    work.mkdir(parents=True, exist_ok=True)
    try:
        parts = args.parts.split(",")
        maildir = bench_ingest(vxreport, work, fixtures, args.mails, args.rounds) if "ingest" in parts else work / "Maildir"
        if "triage" in parts:
            bench_triage(vxreport, work, fixtures, args.reports)
        if "imap" in parts:
            bench_imap(vxreport, work, maildir, min(args.imap_mails, args.mails))
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
