#!/usr/bin/env python3
"""Mail written by a peer (Python's email package) read back by vxreport.

Writes the same corpus as a Maildir, an mbox and .eml files: descriptions in
UTF-8 and ISO-8859-1, base64 and quoted-printable, an HTML-only mail, an
RFC 2231 file name, a forwarded mail, a mail with no report and one whose
report is cut. Then triage must find every report, show every description
decoded, and list the two bad mails with their reasons, in every output.

usage: mail_corpus_test.py VXREPORT FIXTURES
"""
import csv
import email.message
import email.policy
import email.utils
import io
import json
import mailbox
import os
import subprocess
import sys
import tempfile

VXREPORT, FIXTURES = sys.argv[1], sys.argv[2]


def fixture(name):
    with open(os.path.join(FIXTURES, name), "rb") as f:
        return f.read()


def mail(subject, when, sender, text=None, html=None, charset="utf-8", cte=None, attachments=()):
    m = email.message.EmailMessage(policy=email.policy.SMTP)
    m["From"] = sender
    m["To"] = "desk@example.org"
    m["Subject"] = subject
    m["Date"] = email.utils.formatdate(when)
    m["Message-ID"] = email.utils.make_msgid(domain="example.org")
    if text is not None:
        m.set_content(text, charset=charset, cte=cte)
    elif html is not None:
        m.set_content(html, subtype="html", charset=charset)
    for name, data, att_cte in attachments:
        if isinstance(data, email.message.EmailMessage):
            m.add_attachment(data)
        else:
            m.add_attachment(data, maintype="application", subtype="octet-stream", filename=name, cte=att_cte)
    return m


def corpus():
    av, div, so = fixture("access-violation.vxc"), fixture("divide.vxc"), fixture("stack-overflow.vxc")
    day = 1797454200  # 2026-12-16T20:50:00Z
    forwarded_inner = mail("Absturz beim Speichern", day + 300, "Jörg <joerg@example.de>",
                           text="Beim Öffnen der Vorlage stürzte es ab.", charset="iso-8859-1",
                           cte="quoted-printable", attachments=[("Main.vxc", div, "base64")])
    mails = [
        # (message, descriptions it brings: (report file name, text)), reason when it brings no report
        (mail("Crash while saving", day, "Ana Lima <ana@example.org>",
              text="I pasted a picture while the file was saving.\nThen it closed — twice.",
              attachments=[("Main.vxc", av, "base64")]),
         [("Main.vxc", "I pasted a picture while the file was saving.\nThen it closed — twice.")], None),
        (mail("Plantó el programa", day + 60, "Núria <nuria@example.es>",
              text="Al pegar una imagen: «falló» de nuevo.", charset="iso-8859-1", cte="quoted-printable",
              attachments=[("Main.vxc", av, "quoted-printable")]),
         [("Main.vxc", "Al pegar una imagen: «falló» de nuevo.")], None),
        (mail("HTML only", day + 120, "html@example.org",
              html="<html><body><p>It crashed &amp; <b>closed</b>.</p><script>x()</script></body></html>",
              attachments=[("Bericht-Grüße.vxc", so, "base64")]),
         [("Bericht-Grüße.vxc", "It crashed & closed.")], None),
        (mail("Fwd: Absturz beim Speichern", day + 400, "colleague@example.org",
              text="Forwarding the user's mail.", attachments=[(None, forwarded_inner, None)]),
         [("Main.vxc", "Beim Öffnen der Vorlage stürzte es ab.")], None),
        (mail("No file", day + 500, "nofile@example.org", text="I could not find the report file."),
         [], "no report attached"),
        (mail("Cut", day + 600, "cut@example.org", text="The file looks small.",
              attachments=[("Main.vxc", av[: len(av) // 2], "base64")]),
         [], "not a ZIP archive"),
    ]
    return mails


def run(*args):
    p = subprocess.run([VXREPORT, *args], capture_output=True)
    return p.returncode, p.stdout.decode("utf-8"), p.stderr.decode("utf-8")


def check_triage(what, inputs, mails, failures):
    expected_texts = sorted(t for _, ds, _ in mails for _, t in ds)
    code, out, err = run("triage", "--json", *inputs)
    assert code == 0, (what, code, err)
    result = json.loads(out)
    reports = sum(len(ds) for _, ds, _ in mails)
    grouped = sum(g["count"] for g in result["groups"])
    assert grouped == reports, (what, grouped, reports, out)
    assert result["reports"] == reports + sum(1 for _, ds, r in mails if r), (what, result["reports"])
    texts = sorted(d["text"] for g in result["groups"] for d in g["descriptions"])
    assert texts == expected_texts, (what, texts, expected_texts)
    for g in result["groups"]:
        dates = [d["date"] for d in g["descriptions"]]
        assert dates == sorted(dates, reverse=True), (what, "newest first", dates)
        assert all("from" not in d for d in g["descriptions"]), (what, "senders shown unasked")
        for d in g["descriptions"]:
            assert any(d["report"].endswith("#" + name) for _, ds, _ in mails for name, _ in ds), d["report"]
    reasons = [d["reason"] for d in result["damaged"]]
    for _, _, reason in mails:
        if reason:
            assert sum(reason in r for r in reasons) == 1, (what, reason, reasons)
    assert len(reasons) == failures, (what, reasons)

    code, out, err = run("triage", "--json", "--show-senders", *inputs)
    senders = {d["from"] for g in json.loads(out)["groups"] for d in g["descriptions"]}
    assert "Jörg <joerg@example.de>" in senders and "Ana Lima <ana@example.org>" in senders, (what, senders)

    code, out, err = run("triage", "--csv", *inputs)
    rows = list(csv.reader(io.StringIO(out)))
    assert rows[0][-1] == "described", (what, rows[0])
    assert sum(int(r[-1]) for r in rows[1:] if r[0] == "group") == reports, (what, rows)

    code, out, err = run("triage", *inputs)
    assert "Described" in out.splitlines()[2], (what, out)
    return result


def main():
    mails = corpus()
    with tempfile.TemporaryDirectory(prefix="vxmail-") as tmp:
        maildir = mailbox.Maildir(os.path.join(tmp, "Maildir"), create=True)
        box = mailbox.mbox(os.path.join(tmp, "inbox.mbox"), create=True)
        os.mkdir(os.path.join(tmp, "eml"))
        for i, (m, _, _) in enumerate(mails):
            maildir.add(m)
            box.add(m)
            with open(os.path.join(tmp, "eml", "%d.eml" % i), "wb") as f:
                f.write(m.as_bytes())
        box.flush()
        results = [
            check_triage("Maildir", [os.path.join(tmp, "Maildir")], mails, 2),
            check_triage("mbox", [os.path.join(tmp, "inbox.mbox")], mails, 2),
            check_triage("folder of .eml", [os.path.join(tmp, "eml")], mails, 2),
        ]
        shape = [[(g["count"], g["signature"]) for g in r["groups"]] for r in results]
        assert shape[0] == shape[1] == shape[2], shape

        # The same reports as plain archive files group the same way.
        code, out, err = run("triage", "--json", FIXTURES, FIXTURES + "/access-violation.vxc")
        files = json.loads(out)
        assert [(g["count"], g["signature"]) for g in files["groups"]] == shape[0], (files, shape)

        # The page escapes the users' words and shows them.
        page = os.path.join(tmp, "triage.html")
        code, out, err = run("triage", "--html", page, os.path.join(tmp, "Maildir"))
        assert code == 0, err
        html = open(page, encoding="utf-8").read()
        assert "It crashed &amp; closed." in html, "html description"
        assert "Beim Öffnen der Vorlage stürzte es ab." in html
        assert "nofile@example.org" not in html and "ana@example.org" not in html
    print("mail corpus: %d mails read as Maildir, mbox and .eml" % len(mails))


if __name__ == "__main__":
    main()
