"""Private servers for the desk's tests: a Dovecot (IMAP over TLS, a throwaway
certificate, one passwd-file user) and a PostgreSQL cluster made by initdb, each
in a temporary folder, on a free loopback port, stopped by the test.

Both are Debian's binaries (scripts/setup.sh installs them). A test skips only
when they are missing: missing() names what is not there.
"""
import glob
import os
import pwd
import shutil
import socket
import subprocess
import time

DOVECOT = "/usr/sbin/dovecot"


def _postgres_bin():
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"))
    return os.path.dirname(found[-1]) if found else None


def missing(*kinds):
    """The server binaries of these kinds ("imap", "postgresql") that are not installed."""
    gone = []
    if "imap" in kinds and not os.access(DOVECOT, os.X_OK):
        gone.append(DOVECOT + " (dovecot-imapd)")
    if "imap" in kinds and not shutil.which("openssl"):
        gone.append("openssl")
    if "postgresql" in kinds and not _postgres_bin():
        gone.append("/usr/lib/postgresql/*/bin/initdb (postgresql)")
    return gone


def unavailable(kind, road):
    """None when the servers of kind are installed; otherwise the test's exit code after
    saying why: a failure under CI, which runs scripts/setup.sh and so must have them,
    else a skip (77)."""
    gone = missing(kind)
    if not gone:
        return None
    if os.environ.get("CI") == "true":
        print("FAILED: CI runs scripts/setup.sh, which installs %s; it is missing" % ", ".join(gone))
        return 1
    print("SKIPPED: %s needs %s (scripts/setup.sh installs it)" % (road, ", ".join(gone)))
    return 77


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, seconds=20):
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nothing listens on port %d" % port)


class Dovecot:
    """A Dovecot serving IMAPS on a loopback port with one user and a self-signed certificate."""

    def __init__(self, folder, user="desk", password="s3cret pw%&\"x"):
        self.folder, self.user, self.password = folder, user, password
        os.makedirs(folder, exist_ok=True)
        self.port = free_port()
        self.cert = os.path.join(folder, "cert.pem")
        key = os.path.join(folder, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                        "-keyout", key, "-out", self.cert], check=True, capture_output=True)
        home = os.path.join(folder, "home")
        os.makedirs(home)
        if os.getuid() == 0:
            # Dovecot never serves mail as root: the mail belongs to nobody, its own users run the rest.
            mail_user = pwd.getpwnam("nobody")
            login_user, internal_user = "dovenull", "dovecot"
            os.chown(home, mail_user.pw_uid, mail_user.pw_gid)
            os.chmod(key, 0o600)
        else:
            mail_user = pwd.getpwuid(os.getuid())
            login_user = internal_user = mail_user.pw_name
        with open(os.path.join(folder, "passwd"), "w") as f:
            f.write("%s:{PLAIN}%s:%d:%d::%s\n" % (user, password, mail_user.pw_uid, mail_user.pw_gid, home))
        self.config = os.path.join(folder, "dovecot.conf")
        with open(self.config, "w") as f:
            f.write("""\
base_dir = {d}/run
state_dir = {d}/state
log_path = {d}/dovecot.log
protocols = imap
listen = 127.0.0.1
ssl = required
ssl_cert = <{d}/cert.pem
ssl_key = <{d}/key.pem
default_login_user = {login}
default_internal_user = {internal}
first_valid_uid = 1
mail_location = maildir:~/Maildir
passdb {{
  driver = passwd-file
  args = scheme=PLAIN {d}/passwd
}}
userdb {{
  driver = passwd-file
  args = {d}/passwd
}}
service imap-login {{
  inet_listener imap {{
    port = 0
  }}
  inet_listener imaps {{
    address = 127.0.0.1
    port = {port}
    ssl = yes
  }}
}}
service anvil {{
  chroot =
}}
service imap-login {{
  chroot =
}}
""".format(d=folder, login=login_user, internal=internal_user, port=self.port))
        for sub in ("run", "state"):
            os.makedirs(os.path.join(folder, sub))
        self.start()

    def start(self):
        subprocess.run([DOVECOT, "-c", self.config], check=True)
        wait_port(self.port)

    def stop(self):
        subprocess.run([DOVECOT, "-c", self.config, "stop"], capture_output=True)
        pidfile = os.path.join(self.folder, "run", "master.pid")
        deadline = time.time() + 10
        while os.path.exists(pidfile) and time.time() < deadline:
            time.sleep(0.05)

    def kill(self):
        """Stops the server at once, connections and all (a crash, a cable pulled)."""
        with open(os.path.join(self.folder, "run", "master.pid")) as f:
            master = int(f.read().strip())
        # The master and every process it started: imap-login and imap end with it.
        children = subprocess.run(["pgrep", "-P", str(master)], capture_output=True, text=True).stdout.split()
        for pid in [master] + [int(p) for p in children]:
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass
        deadline = time.time() + 10
        while time.time() < deadline and os.path.exists("/proc/%d/status" % master):
            with open("/proc/%d/status" % master) as f:
                if "State:\tZ" in f.read():
                    break  # gone, though a reaper that is not ours has yet to see it
            time.sleep(0.05)
        os.remove(os.path.join(self.folder, "run", "master.pid"))


class Postgres:
    """A PostgreSQL cluster made by initdb in a temporary folder, on a loopback port, trusting local users."""

    def __init__(self, folder):
        bindir = _postgres_bin()
        self.pg_ctl = os.path.join(bindir, "pg_ctl")
        self.data = os.path.join(folder, "pgdata")
        self.port = free_port()
        os.makedirs(self.data)
        self.runas = []
        self.user = pwd.getpwuid(os.getuid()).pw_name
        if os.getuid() == 0:  # initdb refuses root: the cluster is the postgres user's
            pg = pwd.getpwnam("postgres")
            os.chown(folder, pg.pw_uid, pg.pw_gid)
            os.chown(self.data, pg.pw_uid, pg.pw_gid)
            self.runas = ["runuser", "-u", "postgres", "--"]
            self.user = "postgres"
        subprocess.run(self.runas + [os.path.join(bindir, "initdb"), "-D", self.data, "-A", "trust", "--no-sync",
                                     "-U", self.user], check=True, capture_output=True)
        subprocess.run(self.runas + [self.pg_ctl, "-D", self.data, "-l", os.path.join(self.data, "log"), "-o",
                                     "-p %d -k %s -c listen_addresses=127.0.0.1 -c fsync=off" % (self.port, self.data),
                                     "-w", "start"], check=True, capture_output=True)

    def url(self, database="postgres"):
        return "postgresql://%s@127.0.0.1:%d/%s" % (self.user, self.port, database)

    def createdb(self, name):
        subprocess.run(self.runas + [os.path.join(os.path.dirname(self.pg_ctl), "createdb"), "-h", "127.0.0.1",
                                     "-p", str(self.port), "-U", self.user, name], check=True, capture_output=True)
        return self.url(name)

    def query(self, database, sql):
        """The rows of a query as psql, an independent reader, gives them (fields split at '|')."""
        out = subprocess.run(self.runas + [os.path.join(os.path.dirname(self.pg_ctl), "psql"), "-h", "127.0.0.1",
                                           "-p", str(self.port), "-U", self.user, "-d", database, "-tAc", sql],
                             check=True, capture_output=True, text=True).stdout
        return [line.split("|") for line in out.splitlines() if line]

    def stop(self):
        subprocess.run(self.runas + [self.pg_ctl, "-D", self.data, "-m", "fast", "-w", "stop"], capture_output=True)
