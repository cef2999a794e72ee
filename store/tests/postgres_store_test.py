#!/usr/bin/env python3
"""The store in PostgreSQL against a private cluster made by initdb.

A mail corpus written by Python's email package (each report its own archive), ingested into a
PostgreSQL store and into an SQLite store: triage --store of each gives the
same groups, descriptions and damaged reasons as triage of the Maildir itself.
Two ingests at once of overlapping Maildirs into PostgreSQL keep every report,
archive, mail and link once (checked with psql: every archive's SHA-256 is its
key). A password in the store's URL, a newer schema and a server that is gone
are refused with their messages.

usage: postgres_store_test.py VXREPORT FIXTURES   (exit 77: skipped, PostgreSQL is not installed)
"""
import json
import mailbox
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "mail", "tests"))
import servers  # noqa: E402
import mail_corpus_test  # noqa: E402  (its way of writing a mail)
import store_consistency_test  # noqa: E402  (its Maildirs of distinct reports)

VXREPORT, FIXTURES = sys.argv[1], sys.argv[2]
EXIT_SERVER = 5


def vx(*args, check=True):
    p = subprocess.run([VXREPORT, *args], capture_output=True, text=True, timeout=600)
    if check and p.returncode != 0:
        raise AssertionError("vxreport %s: exit %d\n%s" % (" ".join(args), p.returncode, p.stderr))
    return p


def groups(*args):
    """What triage says of the reports, without the names they are kept under."""
    result = json.loads(vx("triage", "--json", "--show-senders", *args).stdout)
    shown = []
    for g in result["groups"]:
        shown.append((g["count"], g["exception_code"], g["signature"], g["key"], tuple(g["frames"]),
                      json.dumps(g["versions"]), g["first_dump"], g["last_dump"],
                      tuple((d["date"], d["text"], d["from"]) for d in g["descriptions"])))
    return result["reports"], sorted(shown), sorted(d["reason"] for d in result["damaged"])


def corpus(base):
    """Mails across the encodings, each report an archive of its own (a store keeps equal archives once)."""
    mail, copy = mail_corpus_test.mail, store_consistency_test.distinct_report
    av, div, so = base
    day = 1797454200
    inner = mail("Absturz beim Speichern", day + 300, "Jörg <joerg@example.de>",
                 text="Beim Öffnen der Vorlage stürzte es ab.", charset="iso-8859-1", cte="quoted-printable",
                 attachments=[("Main.vxc", copy(div, 1), "base64")])
    return [
        mail("Crash while saving", day, "Ana Lima <ana@example.org>", text="I pasted a picture — twice.",
             attachments=[("Main.vxc", copy(av, 2), "base64")]),
        mail("Plantó el programa", day + 60, "Núria <nuria@example.es>", text="«falló» de nuevo.",
             charset="iso-8859-1", cte="quoted-printable", attachments=[("Main.vxc", copy(av, 3), "quoted-printable")]),
        mail("HTML only", day + 120, "html@example.org", html="<p>It crashed &amp; <b>closed</b>.</p>",
             attachments=[("Bericht-Grüße.vxc", copy(so, 4), "base64")]),
        mail("Fwd: Absturz", day + 400, "colleague@example.org", text="Forwarded.",
             attachments=[(None, inner, None)]),
        mail("No file", day + 500, "nofile@example.org", text="I could not find the report file."),
        mail("Cut", day + 600, "cut@example.org", text="The file looks small.",
             attachments=[("Main.vxc", av[: len(av) // 2], "base64")]),
    ]


def main():
    code = servers.unavailable("postgresql", "the PostgreSQL store")
    if code is not None:
        return code
    with tempfile.TemporaryDirectory(prefix="vxpg-") as tmp:
        os.chmod(tmp, 0o755)
        pg = servers.Postgres(os.path.join(tmp, "pg"))
        try:
            # The same groups from the mail, from SQLite and from PostgreSQL.
            base = []
            for name in ("access-violation.vxc", "divide.vxc", "stack-overflow.vxc"):
                with open(os.path.join(FIXTURES, name), "rb") as f:
                    base.append(f.read())
            maildir = mailbox.Maildir(os.path.join(tmp, "Maildir"), create=True)
            for m in corpus(base):
                maildir.add(m)
            corpus_db = pg.createdb("corpus")
            sqlite_store = os.path.join(tmp, "sqlite")
            for store in (corpus_db, sqlite_store):
                out = vx("ingest", "--store", store, os.path.join(tmp, "Maildir"), check=False)
                assert out.returncode == 0 and out.stdout.startswith("6 inputs: 5 new reports stored, 0 already "
                                                                     "stored, 1 mails without"), (store, out.stdout)
                out = vx("ingest", "--store", store, os.path.join(tmp, "Maildir"))
                assert "0 new reports stored, 5 already stored" in out.stdout, (store, out.stdout)
            from_mail = groups(os.path.join(tmp, "Maildir"))
            assert from_mail[0] == 6 and len(from_mail[1]) == 3 and len(from_mail[2]) == 2, from_mail
            assert groups("--store", sqlite_store) == from_mail, (groups("--store", sqlite_store), from_mail)
            assert groups("--store", corpus_db) == from_mail, (groups("--store", corpus_db), from_mail)

            # Two ingests at once over overlapping mail: each report, archive, mail and link once.
            half = 150
            a, b = os.path.join(tmp, "a"), os.path.join(tmp, "b")
            store_consistency_test.write_maildir(a, 0, 2 * half, base)
            store_consistency_test.write_maildir(b, half, 2 * half, base)
            together = pg.createdb("together")
            runs = [subprocess.Popen([VXREPORT, "ingest", "--store", together, d], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True) for d in (a, b)]
            for p in runs:
                out, err = p.communicate(timeout=600)
                assert p.returncode == 0, (p.returncode, err)
            expect = 3 * half
            for table in ("reports", "archives", "mails", "report_mails"):
                n = int(pg.query("together", "SELECT count(*) FROM " + table)[0][0])
                assert n == expect, (table, n, expect)
            wrong = pg.query("together", "SELECT count(*) FROM archives WHERE encode(sha256(bytes), 'hex') <> sha256")
            assert wrong == [["0"]], wrong
            one_mail_each = pg.query("together", "SELECT count(DISTINCT sha256) FROM report_mails")
            assert one_mail_each == [[str(expect)]], one_mail_each
            reports, shown, damaged = groups("--store", together)
            assert reports == expect and sum(g[0] for g in shown) == expect and not damaged, (reports, damaged)

            # Refusals: each with its message.
            url_with_password = together.replace("://", "://postgres:secret@").replace("postgres@", "", 1)
            p = vx("ingest", "--store", url_with_password, a, check=False)
            assert p.returncode != 0 and "a password in the store's URL is refused" in p.stderr, p.stderr
            assert "secret" not in p.stderr + p.stdout, p.stderr
            pg.query("corpus", "UPDATE vxreport_schema SET version = 99")
            p = vx("triage", "--store", corpus_db, check=False)
            assert p.returncode != 0 and "schema version is 99, newer than this vxreport's" in p.stderr, p.stderr
        finally:
            pg.stop()
        for command in (["ingest", "--store", together, a], ["triage", "--store", together]):
            p = vx(*command, check=False)
            assert p.returncode == EXIT_SERVER and "cannot connect" in p.stderr, (command[0], p.returncode, p.stderr)
    print("postgresql: the same groups as SQLite and the mail; two ingests at once kept each report once")
    return 0


if __name__ == "__main__":
    sys.exit(main())
