#!/usr/bin/env python3
"""The store under a killed ingest and two ingests at once.

Writes a Maildir of mails (Python's email package), each with a report of its
own bytes, and checks the store with Python's sqlite3 and hashlib: every row's
archive is on disk under its SHA-256; after an ingest killed midway and the
next one, every report is stored once and no file is left that no row names;
two ingests of overlapping mail at once store each report and mail once; and
triage --store groups as triage of the mails does.

usage: store_consistency_test.py VXREPORT FIXTURES
"""
import email.message
import email.policy
import email.utils
import hashlib
import io
import json
import mailbox
import os
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import zipfile

VXREPORT, FIXTURES = sys.argv[1], sys.argv[2]
MAILS = 1500


def distinct_report(base, n):
    """The fixture with an archive comment of its own: other bytes, the same crash."""
    buf = io.BytesIO(base)
    with zipfile.ZipFile(buf, "a") as z:
        z.comment = b"copy %d" % n
    return buf.getvalue()


def write_maildir(path, first, count, fixtures):
    box = mailbox.Maildir(path, create=True)
    for n in range(first, first + count):
        m = email.message.EmailMessage(policy=email.policy.SMTP)
        m["From"] = "user%d@example.org" % n
        m["Subject"] = "crash %d" % n
        m["Date"] = email.utils.formatdate(1797454200 + n)
        m["Message-ID"] = "<crash-%d@example.org>" % n
        m.set_content("report number %d" % n)
        m.add_attachment(distinct_report(fixtures[n % len(fixtures)], n), maintype="application",
                         subtype="octet-stream", filename="Main.vxc")
        box.add(m)


def check_store(store, expect_reports=None):
    db = sqlite3.connect(os.path.join(store, "store.sqlite"))
    rows = [r[0] for r in db.execute("SELECT sha256 FROM reports")]
    files = []
    for folder, _, names in os.walk(os.path.join(store, "archives")):
        files += [os.path.join(folder, n) for n in names]
    for sha in rows:
        path = os.path.join(store, "archives", sha[:2], sha + ".vxc")
        with open(path, "rb") as f:
            assert hashlib.sha256(f.read()).hexdigest() == sha, path
    if expect_reports is not None:
        assert len(rows) == len(set(rows)) == expect_reports, (len(rows), expect_reports)
        assert len(files) == len(rows), ("files no row names", len(files), len(rows))
        mails = db.execute("SELECT count(*) FROM mails").fetchone()[0]
        links = db.execute("SELECT count(*) FROM report_mails").fetchone()[0]
        assert mails == links == expect_reports, (mails, links)
    db.close()
    return len(rows), len(files)


def committed_rows(store):
    try:
        db = sqlite3.connect("file:%s?mode=ro" % os.path.join(store, "store.sqlite"), uri=True, timeout=1)
        try:
            return db.execute("SELECT count(*) FROM reports").fetchone()[0]
        finally:
            db.close()
    except sqlite3.Error:  # not made yet
        return 0


def ingest(store, *inputs):
    return subprocess.Popen([VXREPORT, "ingest", "--store", store, *inputs], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)


def finish(p):
    out, err = p.communicate(timeout=600)
    assert p.returncode == 0, (p.returncode, err.decode())
    return out.decode()


def main():
    fixtures = []
    for name in ("access-violation.vxc", "divide.vxc", "stack-overflow.vxc"):
        with open(os.path.join(FIXTURES, name), "rb") as f:
            fixtures.append(f.read())
    with tempfile.TemporaryDirectory(prefix="vxstore-") as tmp:
        a, b = os.path.join(tmp, "a"), os.path.join(tmp, "b")
        write_maildir(a, 0, MAILS, fixtures)
        write_maildir(b, MAILS // 2, MAILS, fixtures)  # half of it is a's mail again

        # Killed with some batches committed and some archives landed whose rows never came:
        # once the first batch (1024 reports) is committed and later archives have landed.
        # A machine busy with other work may look too late (the ingest has ended, or its
        # last batch committed); then the ingest runs again into a new store.
        for attempt in range(3):
            store = os.path.join(tmp, "killed%d" % attempt)
            p = ingest(store, a)
            deadline = time.time() + 300
            while time.time() < deadline and p.poll() is None:
                landed = sum(len(n) for _, _, n in os.walk(os.path.join(store, "archives")))
                if landed > 1024 and committed_rows(store) > 0:
                    break
                time.sleep(0.01)
            if p.poll() is None:
                p.send_signal(signal.SIGKILL)
                p.wait()
                rows, files = check_store(store)
                if rows < files:
                    break
            else:
                finish(p)
            print("the ingest was not killed between batches: again (%d)" % attempt, file=sys.stderr)
        rows, files = check_store(store)
        assert 0 < rows < files <= MAILS, ("killed between batches", rows, files)
        out = finish(ingest(store, a))
        assert "%d already stored" % rows in out, out
        check_store(store, MAILS)
        out = finish(ingest(store, a))
        assert out.startswith("%d inputs: 0 new reports stored, %d already stored" % (MAILS, MAILS)), out

        # Two at once over overlapping mail: each report and mail once.
        store = os.path.join(tmp, "together")
        first, second = ingest(store, a), ingest(store, b)
        finish(first)
        finish(second)
        check_store(store, MAILS + MAILS // 2)

        # The store groups as the mails do.
        def groups(*args):
            r = subprocess.run([VXREPORT, "triage", "--json", *args], capture_output=True, check=True)
            result = json.loads(r.stdout)
            return result["reports"], sorted((g["count"], g["signature"], len(g["descriptions"]))
                                             for g in result["groups"])
        from_store = groups("--store", store)
        write_maildir(os.path.join(tmp, "all"), 0, MAILS + MAILS // 2, fixtures)
        from_mail = groups(os.path.join(tmp, "all"))
        assert from_store == from_mail, (from_store, from_mail)
    print("store: killed ingest and two at once consistent over %d mails" % MAILS)


if __name__ == "__main__":
    main()
