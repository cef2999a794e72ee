#!/usr/bin/env python3
"""vxreport ingest imaps://... against a private Dovecot, end to end.

Mails written by Python's email package are appended with imaplib, then
fetched into an SQLite store: all of them once, nothing on the next run, one
more appended and only it fetched; the mails stay unread (\\Seen never set); the
password works from VXREPORT_IMAP_PASSWORD and from ~/.netrc and never shows in
`ps` (with environments) nor in any file of the store; a wrong password, an
unknown mailbox, an unknown certificate authority and a password in the URL each
end with their message and exit code; a server killed mid-fetch keeps what came
before, and the next run fetches only the rest; a mailbox made anew (another
UIDVALIDITY) is read again without doubling anything.

usage: imap_ingest_test.py VXREPORT FIXTURES   (exit 77: skipped, the servers are not installed)
"""
import email.message
import email.policy
import email.utils
import imaplib
import io
import os
import socket
import sqlite3
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import servers  # noqa: E402

VXREPORT, FIXTURES = sys.argv[1], sys.argv[2]
EXIT_REFUSED, EXIT_SERVER = 4, 5


def distinct_report(base, n):
    """The fixture with an archive comment of its own: other bytes, the same crash."""
    buf = io.BytesIO(base)
    with zipfile.ZipFile(buf, "a") as z:
        z.comment = b"imap copy %d" % n
    return buf.getvalue()


def make_mail(n, report, padding=0):
    m = email.message.EmailMessage(policy=email.policy.SMTP)
    m["From"] = "user%d@example.org" % n
    m["Subject"] = "crash %d" % n
    m["Date"] = email.utils.formatdate(1797454200 + n)
    m["Message-ID"] = "<imap-%d@example.org>" % n
    m.set_content("Über Nacht abgestürzt, Nummer %d" % n, charset="iso-8859-1", cte="quoted-printable")
    if report is not None:
        m.add_attachment(report, maintype="application", subtype="octet-stream", filename="Main.vxc")
    if padding:
        m.add_attachment(os.urandom(padding), maintype="application", subtype="octet-stream", filename="trace.bin")
    return m.as_bytes()


class Desk:
    """The test's side of the server: imaplib over TLS, trusting the throwaway certificate."""

    def __init__(self, dovecot):
        self.dovecot = dovecot

    def imap(self):
        ctx = ssl.create_default_context(cafile=self.dovecot.cert)
        m = imaplib.IMAP4_SSL("127.0.0.1", self.dovecot.port, ssl_context=ctx)
        m.login(self.dovecot.user, self.dovecot.password)
        return m

    def append(self, mails, mailbox="INBOX"):
        m = self.imap()
        if mailbox != "INBOX":
            m.create(mailbox)
        for raw in mails:
            typ, _ = m.append(mailbox, None, None, raw)
            assert typ == "OK"
        m.logout()

    def seen(self, mailbox="INBOX"):
        m = self.imap()
        m.select(mailbox, readonly=True)
        typ, data = m.fetch("1:*", "(FLAGS)")
        m.logout()
        return sum(1 for d in data if d and b"\\Seen" in d)


def run(store, url, password=None, home=None, extra=()):
    env = dict(os.environ)
    env.pop("VXREPORT_IMAP_PASSWORD", None)
    if password is not None:
        env["VXREPORT_IMAP_PASSWORD"] = password
    if home is not None:
        env["HOME"] = home
    return subprocess.run([VXREPORT, "ingest", "--store", store, *extra, url], capture_output=True, text=True,
                          env=env, timeout=300)


def counts(store):
    db = sqlite3.connect(os.path.join(store, "store.sqlite"))
    result = {
        "reports": db.execute("SELECT count(*) FROM reports").fetchone()[0],
        "mails": db.execute("SELECT count(*) FROM mails").fetchone()[0],
        "links": db.execute("SELECT count(*) FROM report_mails").fetchone()[0],
        "failures": db.execute("SELECT count(*) FROM mail_failures").fetchone()[0],
        "marks": dict((r[0], (r[1], r[2])) for r in db.execute("SELECT mailbox, uid_validity, last_uid FROM imap_mailboxes")),
    }
    db.close()
    return result


def store_holds(store, secret):
    """Whether any file of the store holds the secret's bytes (plain, or as libcurl's PLAIN login sends it)."""
    import base64
    needles = [secret.encode(), base64.b64encode(b"\0desk\0" + secret.encode())]
    for folder, _, names in os.walk(store):
        for name in names:
            with open(os.path.join(folder, name), "rb") as f:
                data = f.read()
            if any(n in data for n in needles):
                return os.path.join(folder, name)
    return None


class DroppingProxy:
    """Forwards TCP connections to the server; on the first, once this many bytes came back, kills the server."""

    def __init__(self, dovecot, cut_after):
        self.dovecot, self.cut_after = dovecot, cut_after
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.forwarded = 0
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            client, _ = self.listener.accept()
            server = socket.create_connection(("127.0.0.1", self.dovecot.port))
            threading.Thread(target=self._pump, args=(client, server, False), daemon=True).start()
            threading.Thread(target=self._pump, args=(server, client, True), daemon=True).start()

    def _pump(self, src, dst, count):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
                if count:
                    self.forwarded += len(data)
                    if self.cut_after is not None and self.forwarded >= self.cut_after:
                        self.cut_after = None
                        self.dovecot.kill()
                        break
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def check(condition, what, result=None):
    if not condition:
        detail = "" if result is None else "\nexit %d\nout: %s\nerr: %s" % (result.returncode, result.stdout,
                                                                           result.stderr)
        raise AssertionError(what + detail)


def main():
    code = servers.unavailable("imap", "the IMAP road")
    if code is not None:
        return code
    with open(os.path.join(FIXTURES, "access-violation.vxc"), "rb") as f:
        base = f.read()
    with tempfile.TemporaryDirectory(prefix="vximap-") as tmp:
        os.chmod(tmp, 0o755)  # Dovecot's own users read the configuration below it
        dovecot = servers.Dovecot(os.path.join(tmp, "dovecot"))
        try:
            desk = Desk(dovecot)
            secret = dovecot.password
            url = "imaps://desk@127.0.0.1:%d/INBOX" % dovecot.port
            ca = ["--ca-file", dovecot.cert]
            store = os.path.join(tmp, "store")

            # Every mail once; then nothing new; then only the one appended.
            desk.append([make_mail(n, distinct_report(base, n)) for n in range(1, 21)] + [make_mail(21, None)])
            r = run(store, url, secret, extra=ca)
            check(r.returncode == 0 and r.stdout.startswith("21 inputs: 20 new reports stored, 0 already stored, "
                                                            "1 mails without a readable report"), "first fetch", r)
            check("INBOX;UID=21: no report attached" in r.stderr, "the mail without a report is listed", r)
            c = counts(store)
            check(c["reports"] == c["mails"] == c["links"] == 20 and c["failures"] == 1, "stored once: %s" % c)
            check(c["marks"][url][1] == 21, "the last UID is kept: %s" % c)
            check(desk.seen() == 0, "fetching set no \\Seen flag")
            r = run(store, url, secret, extra=ca)
            check(r.returncode == 0 and r.stdout.startswith("0 inputs: 0 new reports stored"), "nothing new", r)
            desk.append([make_mail(22, distinct_report(base, 22))])
            r = run(store, url, secret, extra=ca)
            check(r.returncode == 0 and r.stdout.startswith("1 inputs: 1 new reports stored, 0 already"),
                  "only the appended mail", r)
            check(counts(store)["reports"] == 21, "one more report")

            # The password from ~/.netrc instead of the environment.
            home = os.path.join(tmp, "home")
            os.makedirs(home)
            with open(os.path.join(home, ".netrc"), "w") as f:
                f.write('machine 127.0.0.1 login desk password "%s"\n' % secret.replace("\\", "\\\\").replace('"', '\\"'))
            os.chmod(os.path.join(home, ".netrc"), 0o600)
            desk.append([make_mail(23, distinct_report(base, 23))])
            r = run(store, url, None, home=home, extra=ca)
            check(r.returncode == 0 and r.stdout.startswith("1 inputs: 1 new reports stored"), "~/.netrc login", r)

            # Each refusal: its message, its exit code, the store as it was.
            before = counts(store)
            cases = [
                ("wrong password", url, "wrong-" + secret, ca, EXIT_REFUSED, "refused the login of desk"),
                ("unknown mailbox", url.replace("/INBOX", "/Archive2019"), secret, ca, EXIT_REFUSED,
                 "refused to open the mailbox Archive2019"),
                ("unknown authority", url, secret, [], EXIT_SERVER, "certificate"),
                ("password in the URL", url.replace("desk@", "desk:%s@" % "pw"), secret, ca, 1,
                 "a password in the URL is refused"),
                ("no such server", "imaps://desk@127.0.0.1:%d/INBOX" % servers.free_port(), secret, ca, EXIT_SERVER,
                 "cannot connect"),
            ]
            for what, case_url, password, extra, code, message in cases:
                r = run(store, case_url, password, extra=extra)
                check(r.returncode == code and message in r.stderr, what, r)
                check(secret not in r.stderr + r.stdout, what + ": the password is never printed", r)
            check(counts(store) == before, "refusals store nothing")

            # The server killed mid-fetch: what came before stays, the next run fetches only the rest.
            big = 60
            mails = [make_mail(100 + n, distinct_report(base, 100 + n), padding=96 << 10) for n in range(big)]
            desk.append(mails)
            proxy = DroppingProxy(dovecot, cut_after=sum(len(m) for m in mails) * 4 // 10)
            proxied = "imaps://desk@127.0.0.1:%d/INBOX" % proxy.port
            env = dict(os.environ, VXREPORT_IMAP_PASSWORD=secret)
            p = subprocess.Popen([VXREPORT, "ingest", "--store", store, *ca, proxied], env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            shown = []
            while p.poll() is None:  # what every user of the machine sees, environments included
                if proxy.forwarded > 0:
                    shown.append(subprocess.run(["ps", "axeww", "-o", "pid,args"], capture_output=True,
                                                text=True).stdout)
                time.sleep(0.05)
            out, err = p.communicate()
            check(p.returncode == EXIT_SERVER and "the next ingest goes on from there" in err,
                  "killed mid-fetch: exit %d\n%s\n%s" % (p.returncode, out, err))
            check(shown and not any(secret in s for s in shown), "ps never shows the password (%d looks)" % len(shown))
            mid = counts(store)
            got = mid["reports"] - before["reports"]
            check(0 < got < big, "part of the mailbox was stored: %d of %d" % (got, big))
            mark = mid["marks"][proxied][1]  # another port: to the store another mailbox, read from its start
            check(got <= mark <= got + 23, "the mark never passes what is stored: %s" % mid)
            dovecot.start()
            r = run(store, proxied, secret, extra=ca)
            check(r.returncode == 0, "after the restart", r)
            fetched = int(r.stdout.split(" inputs")[0])
            check(fetched == 23 + big - mark, "only the rest is fetched", r)
            after = counts(store)
            check(after["reports"] == after["mails"] == after["links"] == before["reports"] + big,
                  "every mail once: %s" % after)

            # A mailbox made anew under its name gets another UIDVALIDITY: all again, nothing doubled.
            other = url.replace("/INBOX", "/Other")
            again = [make_mail(200 + n, distinct_report(base, 200 + n)) for n in range(3)] + [make_mail(203, None)]
            desk.append(again, "Other")
            r = run(store, other, secret, extra=ca)
            check(r.returncode == 0 and r.stdout.startswith("4 inputs: 3 new"), "the other mailbox", r)
            first = counts(store)
            m = desk.imap()
            m.delete("Other")
            m.logout()
            desk.append(again, "Other")
            r = run(store, other, secret, extra=ca)
            check(r.returncode == 0 and "UIDVALIDITY changed" in r.stdout and
                  r.stdout.endswith("4 inputs: 0 new reports stored, 3 already stored, 1 mails without a readable "
                                    "report, 0 unreadable\n"), "read again", r)
            second = counts(store)
            check(second["marks"][other][0] != first["marks"][other][0], "the new UIDVALIDITY is kept")
            second["marks"] = first["marks"] = None
            check(second == first, "nothing doubled: %s %s" % (first, second))

            leaked = store_holds(store, secret)
            check(leaked is None, "the store holds no password: %s" % leaked)
        finally:
            dovecot.stop()
    print("imap: fetched, resumed after a kill, refused with reasons; the password never shown or stored")
    return 0


if __name__ == "__main__":
    sys.exit(main())
