"""Tests of the sample web applications qzsync.php and qzsync-minimal.php under
PHP's built-in server (`php -S`), spoken to as rjlink speaks: one HTTP/1.0 GET
with only a Host header (and an Authorization header when rjlink's URL carries
user:password@), on a fresh connection.

PHP runs with display_errors on, as on a developer's machine: the scripts
themselves must keep PHP's messages out of their replies. The php binary is
$PHP, default "php" (Debian: php-cli and php-sqlite3); rjcheck is $RJCHECK,
default ../../build/rjcheck (the tests that judge replies with it are skipped
without it; ctest always names it).

Every `php -S` runs in a process group of its own, and the tests end the whole
group: the workers of PHP_CLI_SERVER_WORKERS outlive their parent. Addresses
other than 127.0.0.1 are the loopback's own (127.0.0.2, ::1): no test listens
beyond this machine."""

import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "..", "tests", "fixtures")
SCRIPT = os.path.join(HERE, "qzsync.php")
MINIMAL_SCRIPT = os.path.join(HERE, "qzsync-minimal.php")
PHP = os.environ.get("PHP", "php")
RJCHECK = os.environ.get("RJCHECK", os.path.join(HERE, "..", "..", "build", "rjcheck"))
PHP_OPTIONS = ["-d", "display_errors=1", "-d", "error_reporting=-1"]
STARTED = re.compile(r"Development Server \(http://(?:127\.0\.0\.1|\[::1\]):([0-9]+)\) started")
REFUSED = "Chybný požadavek".encode("cp1250")
# The loopback address that stands for a stranger on the LAN.
STRANGER = "127.0.0.2"
# The keys of every QZSYNC_* setting, taken out of the environment the tests
# inherit so that each test has only its own.
QZSYNC_VARIABLES = ["QZSYNC_SETTINGS", "QZSYNC_DATA", "QZSYNC_DB", "QZSYNC_LOG"]
NO_CHANGE = b"tables unchanged since the last poll\r\n"
EVENT = "prikaz=2&indexza=300&kod=3&typpr=0&misto=2&datum=2005-2-1%207:5:0"

# Process groups of every php -S started here; tearDownModule checks them.
_started_groups = []


def setUpModule():
    # Missing PHP is a failure, not a skip: CI must run these tests.
    if shutil.which(PHP) is None:
        raise RuntimeError(f"{PHP} not found: install php-cli and php-sqlite3")
    probe = subprocess.run([PHP, "-r", "exit(extension_loaded('pdo_sqlite') ? 0 : 1);"])
    if probe.returncode != 0:
        raise RuntimeError(f"{PHP} has no pdo_sqlite: install php-sqlite3")


def tearDownModule():
    left = {pgid: members for pgid in _started_groups if (members := group_members(pgid))}
    if left:
        raise AssertionError(f"php -S processes left behind (group: pids): {left}")


def group_members(pgid):
    """The live (not zombie) processes of the process group pgid."""
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # pid (comm) state ppid pgrp ...: comm may hold blanks and parentheses.
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[2]) == pgid and fields[0] != "Z":
            members.append(int(entry))
    return members


def raw_get(port, target, method="GET", source=None, host="127.0.0.1", headers=()):
    """Sends rjlink's request (from the address source, when given) and returns
    (status line, headers dict, body)."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(20)
        if source:
            s.bind((source, 0))
        s.connect((host, port))
        name = f"[{host}]" if family == socket.AF_INET6 else host
        extra = "".join(f"{line}\r\n" for line in headers)
        s.sendall(f"{method} {target} HTTP/1.0\r\nHost: {name}:{port}\r\n{extra}\r\n".encode("latin-1"))
        data = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    reply_headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        reply_headers[name.strip().lower()] = value.strip()
    return lines[0], reply_headers, body


def clean_environment(env):
    """The tests' environment without their caller's QZSYNC_* settings, plus env."""
    base = {k: v for k, v in os.environ.items() if k not in QZSYNC_VARIABLES}
    return dict(base, **env)


def start_php(directory, env, script=SCRIPT, options=(), host="127.0.0.1", umask=None):
    """Starts `php -S host:0 [options] [script]` in directory, in a process group
    of its own, with env added to the environment (without the caller's QZSYNC_*
    settings); returns (process, port). Its console goes to directory/php.out.
    script None serves the directory as a document root."""
    out_path = os.path.join(directory, "php.out")
    command = [PHP, *PHP_OPTIONS, "-S", f"[{host}]:0" if ":" in host else f"{host}:0", *options]
    if script is not None:
        command.append(script)
    with open(out_path, "wb") as out:
        proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                cwd=directory, env=clean_environment(env), start_new_session=True,
                                umask=-1 if umask is None else umask)
    _started_groups.append(proc.pid)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        with open(out_path, encoding="utf-8", errors="replace") as f:
            m = STARTED.search(f.read())
        if m:
            return proc, int(m.group(1))
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    stop_php(proc)
    with open(out_path, encoding="utf-8", errors="replace") as f:
        raise AssertionError(f"php -S did not start: {f.read()}")


def stop_php(proc):
    """Ends the server and every worker it forked: SIGTERM to its process group,
    SIGKILL to what is left after 20 seconds."""
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    deadline = time.monotonic() + 20
    try:
        proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        pass
    while group_members(proc.pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    if group_members(proc.pid):
        os.killpg(proc.pid, signal.SIGKILL)
    proc.wait()
    while group_members(proc.pid):
        time.sleep(0.05)


def hash_password(password):
    """The password_hash for the settings, from the script's own command line."""
    proc = subprocess.run([PHP, *PHP_OPTIONS, SCRIPT, "--hash-password"], input=password + "\n",
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.strip()


def run_rjcheck(*args):
    """Runs rjcheck with args; returns the finished process (text output)."""
    return subprocess.run([RJCHECK, *args], capture_output=True, text=True, timeout=120)


def needs_rjcheck(test):
    return unittest.skipUnless(os.access(RJCHECK, os.X_OK), f"no rjcheck at {RJCHECK}: build it")(test)


class ServerCase(unittest.TestCase):
    """Runs a script under php -S on an ephemeral port, as its router, over a
    copy of the sample data, with its own settings file, database and log in
    private/ and php's working directory (its document root) in www/."""

    SETTINGS = ""  # the settings file's text
    SCRIPT = SCRIPT
    UMASK = None  # php's umask: the tests' own when None
    SENDS_LENGTH = True  # whether every reply has a Content-Length header

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)
        self.private = os.path.join(self.dir, "private")
        self.www = os.path.join(self.dir, "www")
        os.mkdir(self.private)
        os.mkdir(self.www)
        self.data = os.path.join(self.private, "data.txt")
        shutil.copy(os.path.join(HERE, "sample-data.txt"), self.data)
        self.db = os.path.join(self.private, "events.sqlite")
        self.log_path = os.path.join(self.private, "requests.log")
        self.settings_path = os.path.join(self.private, "qzsync.ini")
        self.prepare()
        with open(self.settings_path, "w", encoding="utf-8") as f:
            f.write(self.settings_text())
        self.proc, self.port = start_php(self.www, self.settings(), script=self.SCRIPT, umask=self.UMASK)
        self.addCleanup(stop_php, self.proc)

    def prepare(self):
        """Runs before the server starts, for a case's own files."""

    def settings_text(self):
        return self.SETTINGS

    def settings(self):
        return {"QZSYNC_SETTINGS": self.settings_path, "QZSYNC_DATA": self.data, "QZSYNC_DB": self.db,
                "QZSYNC_LOG": self.log_path}

    def get(self, query, path="/kalvenix/qzsync.php", **kwargs):
        return raw_get(self.port, f"{path}?{query}", **kwargs)

    def body(self, query, **kwargs):
        status, headers, body = self.get(query, **kwargs)
        self.assertTrue(status.startswith("HTTP/1.0 200"), (status, body))
        if self.SENDS_LENGTH:
            self.assertEqual(int(headers["content-length"]), len(body))
        return body

    def write_data(self, text):
        with open(self.data, "w", encoding="utf-8") as f:
            f.write(text)

    def change_data(self, text_to_add):
        # A change must be seen even within the same second as the last look.
        with open(self.data, "a", encoding="utf-8") as f:
            f.write(text_to_add)

    def log(self):
        with open(self.log_path, encoding="utf-8") as f:
            return f.read()

    def rows(self):
        with sqlite3.connect(self.db) as db:
            return db.execute("SELECT httphost, firma, indexza, kod, typpr, misto, datum,"
                              " event_time FROM events ORDER BY id").fetchall()

    def url(self, userinfo=""):
        return f"http://{userinfo}127.0.0.1:{self.port}/kalvenix/"


class TablesTest(ServerCase):
    def test_reply_is_the_shared_fixture(self):
        with open(os.path.join(FIXTURES, "sample-tables-reply.txt"), "rb") as f:
            expected = f.read()
        self.assertEqual(self.body("prikaz=1"), expected)
        self.assertGreater(len(expected), 30)

    def test_any_path_and_the_optional_keys(self):
        plain = self.body("prikaz=1")
        _, _, body = self.get("prikaz=1&httphost=intranet&firma=12", path="/a/b/qzsync.php")
        self.assertEqual(body, plain)
        _, _, body = self.get("prikaz=1", path="/qzsync.php")
        self.assertEqual(body, plain)

    def test_tables_too_small_for_30_bytes_get_the_long_separator(self):
        long_separator = b"-" * 32 + b"\r\n"
        # With the plain separator "-------\r\n" (9 bytes) these bodies would
        # have 9, 30 and 31 bytes.
        cases = [("", long_separator),
                 ("100|10|1000|1000|10", long_separator + b"100|10|1000|1000|10\r\n"),
                 ("100|100|1000|1000|10", b"-------\r\n100|100|1000|1000|10\r\n")]
        for permission, expected in cases:
            self.write_data("[employees]\n[permissions]\n" + permission + "\n")
            self.assertEqual(self.body("prikaz=1"), expected, permission)

    def test_a_wrong_data_line_keeps_the_previous_tables(self):
        before = self.body("prikaz=1")
        self.change_data("[employees]\n5 | 0A1B2C3D4E5F | 12345 | 1 | 0\n")
        self.assertEqual(self.body("prikaz=1"), before)
        self.assertIn("pin '12345' is not one to four digits", self.log())

    def test_the_tables_follow_the_data_file(self):
        self.body("prikaz=1")
        self.write_data("[employees]\n7 | 0a0b0c0d0e0f | 1 | 4 | -5\n"
                        "[permissions]\n4 | 2 | 0 | 15359 | 255\n")
        self.assertEqual(self.body("prikaz=1"),
                         b"7|0A0B0C0D0E0F|0001|4|-5\r\n-------\r\n4|2|0|15359|255\r\n")


class NoTablesTest(ServerCase):
    """A data file that was never good: nothing to answer with."""

    def prepare(self):
        self.write_data("[employees]\n1|NOTAHEXCHIP!|1234|1|0\n")

    def test_every_request_gets_a_short_reply_and_nothing_is_stored(self):
        for query in ["prikaz=1", "prikaz=4",
                      "prikaz=2&indexza=1&kod=0&typpr=0&misto=0&datum=2024-3-10%207:5:9"]:
            status, _, body = self.get(query)
            self.assertIn(" 503 ", status, query)
            self.assertLessEqual(len(body), 30, query)
        self.assertIn("data.txt:2: chip 'NOTAHEXCHIP!' is not twelve hexadecimal digits", self.log())
        self.assertEqual(self.rows(), [])


class EventTest(ServerCase):
    QUERY = EVENT

    def test_stored_and_acknowledged_with_a_cp1250_text(self):
        body = self.body(self.QUERY + "&httphost=intranet&firma=12")
        self.assertGreater(len(body), 30)
        lines = body.split(b"\r\n")
        self.assertEqual(lines[0], b"---OK---")
        self.assertEqual(lines[1], "Příchod".encode("cp1250"))
        self.assertEqual(lines[1], b"P\xf8\xedchod")
        self.assertEqual(self.rows(), [("intranet", 12, 300, 3, 0, 2, "2005-2-1 7:5:0",
                                        "2005-02-01 07:05:00")])

    def test_text_by_pass_type(self):
        cases = [("0", "Příchod"), ("1", "Odchod"), ("3", "Lékař"), ("9", "Uloženo")]
        for typpr, text in cases:
            body = self.body(f"prikaz=2&indexza=1&kod=0&typpr={typpr}&misto=0"
                             "&datum=2024-3-10%207:5:9")
            self.assertEqual(body.split(b"\r\n")[1], text.encode("cp1250"), typpr)
            self.assertGreater(len(body), 30)

    def test_short_texts_are_padded_past_30_bytes(self):
        # "---OK---", the text and "record N stored", each with CR LF, are
        # 29 bytes and the text's length: every length near 30 is covered.
        self.write_data("[texts]\n0 |\n1 | A\n2 | AB\n3 | ABC\n")
        for typpr, text in enumerate([b"", b"A", b"AB", b"ABC"]):
            body = self.body(f"prikaz=2&indexza=1&kod=0&typpr={typpr}&misto=0"
                             "&datum=2024-3-10%207:5:9")
            lines = body.split(b"\r\n")
            self.assertEqual(lines[:2], [b"---OK---", text])
            self.assertGreater(len(body), 30, body)
        self.assertEqual(len(self.rows()), 4)

    def test_a_repeated_event_is_stored_once_and_acknowledged_again(self):
        first = self.body(self.QUERY)
        second = self.body(self.QUERY)
        self.assertTrue(first.startswith(b"---OK---\r\n"))
        self.assertTrue(second.startswith(b"---OK---\r\n"))
        self.assertEqual(len(self.rows()), 1)
        # Any other field makes it another event.
        others = [self.QUERY.replace("indexza=300", "indexza=301"),
                  self.QUERY.replace("kod=3", "kod=4"),
                  self.QUERY.replace("typpr=0", "typpr=1"),
                  self.QUERY.replace("misto=2", "misto=3"),
                  self.QUERY.replace("7:5:0", "7:5:1"),
                  self.QUERY + "&firma=12",
                  self.QUERY + "&httphost=intranet"]
        for n, query in enumerate(others, start=2):
            self.assertTrue(self.body(query).startswith(b"---OK---\r\n"), query)
            self.assertTrue(self.body(query).startswith(b"---OK---\r\n"), query)
            self.assertEqual(len(self.rows()), n, query)

    def test_an_impossible_date_is_stored_as_sent(self):
        cases = [("2024-2-30 25:0:0", None), ("2023-2-29 7:5:9", None), ("2024-13-1 7:5:9", None),
                 ("2255-255-255 255:255:255", None), ("2024-2-29 23:59:60", None),
                 ("2024-2-29 23:59:59", "2024-02-29 23:59:59")]
        for datum, _ in cases:
            body = self.body("prikaz=2&indexza=1&kod=0&typpr=0&misto=0&datum="
                             + datum.replace(" ", "%20"))
            self.assertTrue(body.startswith(b"---OK---\r\n"), datum)
        self.assertEqual([row[6:] for row in self.rows()], cases)

    def test_the_largest_values_are_accepted(self):
        body = self.body("prikaz=2&indexza=65535&kod=255&typpr=255&misto=255"
                         "&datum=2255-12-31%2023:59:59&firma=65535&httphost=" + "h" * 255)
        self.assertTrue(body.startswith(b"---OK---\r\n"), body)
        self.assertEqual(self.rows(), [("h" * 255, 65535, 65535, 255, 255, 255,
                                        "2255-12-31 23:59:59", "2255-12-31 23:59:59")])

    def test_malformed_requests_are_refused(self):
        good = dict(indexza="1", kod="0", typpr="0", misto="0", datum="2024-3-10%207:5:9")
        cases = [
            ("missing datum", dict(good, datum=None)),
            ("missing indexza,kod", dict(good, indexza=None, kod=None)),
            ("bad indexza", dict(good, indexza="x")),
            ("bad indexza", dict(good, indexza="65536")),
            ("bad indexza", dict(good, indexza="-1")),
            ("bad indexza", dict(good, indexza="")),
            ("bad indexza", dict(good, indexza="1%20")),
            ("bad kod", dict(good, kod="256")),
            ("bad typpr", dict(good, typpr="256")),
            ("bad misto", dict(good, misto="1e2")),
            ("bad misto", dict(good, misto="999999")),
            ("bad datum", dict(good, datum="2024-03-10T07:05:09")),
            ("bad datum", dict(good, datum="2024-3-10%207:5:9%0A")),
            ("bad datum", dict(good, datum="")),
            ("bad firma", dict(good, firma="0")),
            ("bad firma", dict(good, firma="65536")),
            ("bad firma", dict(good, firma="12a")),
            ("bad httphost", dict(good, httphost="")),
            ("bad httphost", dict(good, httphost="h" * 256)),
            # A value that tries to put a line of its own into the reply.
            ("bad httphost", dict(good, httphost="a%0D%0A---OK---%0D%0Ax")),
        ]
        for note, params in cases:
            query = "prikaz=2" + "".join(f"&{k}={v}" for k, v in params.items() if v is not None)
            body = self.body(query)
            lines = body.split(b"\r\n")
            self.assertEqual(lines[:3], [b"---Err--", REFUSED, note.encode()], query)
            self.assertFalse([line for line in lines if line.startswith(b"---OK---")], query)
            self.assertGreater(len(body), 30, query)
        # PHP reads "key[]=" as a list: refused like any other wrong value.
        self.assertTrue(self.body("prikaz=2&indexza[]=1&kod=0&typpr=0&misto=0&datum=2024-3-10%207:5:9")
                        .startswith(b"---Err--\r\n"))
        self.assertEqual(self.rows(), [])
        self.assertIn("event refused: bad httphost", self.log())


class ConcurrentTest(ServerCase):
    """Several PHP workers, as under a web server: requests at the same time
    are served one after the other by the database."""

    WORKERS = 4

    def settings(self):
        return dict(super().settings(), PHP_CLI_SERVER_WORKERS=str(self.WORKERS))

    def test_copies_of_an_event_at_once_are_stored_once(self):
        self.body("prikaz=4")  # the tables are loaded: what follows only reads them
        replies = [None] * self.WORKERS

        def send(slot):
            replies[slot] = self.get(EVENT)

        # The test holds the database while the copies arrive, so that every
        # worker has read the events before any of them may write.
        holder = sqlite3.connect(self.db, isolation_level=None)
        holder.execute("BEGIN IMMEDIATE")
        threads = [threading.Thread(target=send, args=(slot,)) for slot in range(self.WORKERS)]
        for thread in threads:
            thread.start()
        time.sleep(1.5)
        holder.execute("COMMIT")
        holder.close()
        for thread in threads:
            thread.join()
        for status, _, body in replies:
            self.assertTrue(status.startswith("HTTP/1.0 200"), (status, body))
            self.assertTrue(body.startswith(b"---OK---\r\n"), body)
        self.assertEqual(len(self.rows()), 1)

    def test_stopping_the_server_ends_its_workers(self):
        self.body("prikaz=4")
        members = group_members(self.proc.pid)
        self.assertEqual(len(members), 1 + self.WORKERS, members)
        stop_php(self.proc)
        self.assertEqual(group_members(self.proc.pid), [])


class ChangeTest(ServerCase):
    def test_tabsync_after_a_change_and_not_before(self):
        # One line that is not "tabsync", read by rjlink and judged clean by rjcheck.
        self.assertEqual(self.body("prikaz=4"), NO_CHANGE)

        self.change_data("\n# one more comment\n")
        news = self.body("prikaz=4")
        self.assertGreater(len(news), 30)
        lines = news.split(b"\r\n")
        self.assertEqual(lines[0], b"tabsync")
        self.assertTrue(lines[1])  # the line after it, which rjlink skips

        self.assertEqual(self.body("prikaz=4"), NO_CHANGE)

    def test_a_new_time_stamp_alone_counts_as_a_change(self):
        self.body("prikaz=4")
        st = os.stat(self.data)
        os.utime(self.data, ns=(st.st_atime_ns, st.st_mtime_ns + 1_000_000_000))
        self.assertTrue(self.body("prikaz=4").startswith(b"tabsync\r\n"))

    def test_a_wrong_data_file_is_no_change_until_it_is_mended(self):
        self.body("prikaz=4")
        with open(self.data, encoding="utf-8") as f:
            good = f.read()
        self.change_data("[permissions]\n1 | 0 | 450 | 1020\n")
        self.assertNotIn(b"tabsync", self.body("prikaz=4"))
        self.write_data(good + "[permissions]\n1 | 0 | 450 | 1020 | 9\n")
        self.assertTrue(self.body("prikaz=4").startswith(b"tabsync\r\n"))
        self.assertIn(b"1|0|450|1020|9\r\n", self.body("prikaz=1"))

    def test_a_table_query_does_not_take_the_news(self):
        self.body("prikaz=4")
        self.change_data("\n# one more comment\n")
        self.body("prikaz=1")
        self.assertTrue(self.body("prikaz=4").startswith(b"tabsync\r\n"))


# Three rjlink instances of one site, told apart by httphost and firma.
HALL, GATE, GATE_FIRM_2 = "httphost=hall", "httphost=gate", "httphost=gate&firma=2"


class TerminalsScenario:
    """Three terminals poll; the tables change; each must hear "tabsync" once,
    whoever polls first and however often. Mixed into a ServerCase that has
    change_tables()."""

    def heard(self, terminal):
        body = self.body("prikaz=4&" + terminal)
        if body != NO_CHANGE:
            self.assertTrue(body.startswith(b"tabsync\r\n"), body)
            self.assertGreater(len(body), 30)
        return body != NO_CHANGE

    def test_three_terminals_each_hear_a_change_once(self):
        for terminal in [HALL, GATE, GATE_FIRM_2]:
            self.assertFalse(self.heard(terminal), terminal)
        for change in range(2):
            self.change_tables(change)
            order = [GATE, GATE, HALL, GATE_FIRM_2, HALL, GATE_FIRM_2, GATE]
            self.assertEqual([(t, self.heard(t)) for t in order],
                             [(GATE, True), (GATE, False), (HALL, True), (GATE_FIRM_2, True),
                              (HALL, False), (GATE_FIRM_2, False), (GATE, False)], change)


class SeveralTerminalsTest(TerminalsScenario, ServerCase):
    def change_tables(self, n):
        self.change_data(f"\n# change {n}\n")

    def test_a_terminal_first_seen_after_a_change_hears_of_it(self):
        self.assertFalse(self.heard(HALL))
        self.assertFalse(self.heard(GATE))  # first seen before any change: nothing to hear
        self.change_tables(0)
        self.assertTrue(self.heard(HALL))
        self.assertTrue(self.heard(GATE_FIRM_2))
        self.assertFalse(self.heard(GATE_FIRM_2))


class ProtocolTest(ServerCase):
    def test_errors_are_short_so_rjlink_ignores_them(self):
        for path, query, code in [("/kalvenix/other.php", "prikaz=1", "404"),
                                  ("/kalvenix/qzsync.php/x", "prikaz=1", "404"),
                                  ("/kalvenix/qzsync.php", "prikaz=3", "400"),
                                  ("/kalvenix/qzsync.php", "", "400"),
                                  ("/kalvenix/qzsync.php", "prikaz=1&firma=x", "400"),
                                  ("/kalvenix/qzsync.php", "prikaz=4&firma=0", "400"),
                                  ("/kalvenix/qzsync.php", "prikaz=1&httphost=a%0Ab", "400")]:
            status, headers, body = self.get(query, path=path)
            self.assertIn(f" {code} ", status + " ", (path, query))
            self.assertLessEqual(len(body), 30, (path, query))
            self.assertEqual(int(headers["content-length"]), len(body))
        status, _, body = raw_get(self.port, "/kalvenix/qzsync.php?prikaz=1", method="POST")
        self.assertIn(" 405 ", status)
        self.assertLessEqual(len(body), 30)

    def test_a_bad_key_of_a_change_poll_does_not_take_the_news(self):
        self.body("prikaz=4")
        self.change_data("\n# one more comment\n")
        self.get("prikaz=4&firma=0")
        self.assertTrue(self.body("prikaz=4").startswith(b"tabsync\r\n"))

    def test_each_request_is_logged(self):
        self.body("prikaz=4&firma=12")
        self.assertIn('"GET /kalvenix/qzsync.php?prikaz=4&firma=12 HTTP/1.0" 200 38', self.log())


class FaultTest(ServerCase):
    """A database that cannot be opened: PHP's error must not become a reply,
    since a long one would end rjlink in a table transfer."""

    def settings(self):
        return dict(super().settings(), QZSYNC_DB=os.path.join(self.dir, "missing", "e.sqlite"))

    def test_a_failure_gives_a_short_reply(self):
        for query in ["prikaz=1", "prikaz=4",
                      "prikaz=2&indexza=1&kod=0&typpr=0&misto=0&datum=2024-3-10%207:5:9"]:
            status, headers, body = self.get(query)
            self.assertIn(" 500 ", status, query)
            self.assertLessEqual(len(body), 30, (query, body))
            self.assertEqual(int(headers["content-length"]), len(body))
        self.assertIn("failed: ", self.log())


class StrangerTest(ServerCase):
    """Only the rjlink machine (127.0.0.1 here) may ask; STRANGER stands for
    any other host on the LAN."""

    SETTINGS = "allow = 127.0.0.1\n"

    def assert_refused(self, query):
        status, headers, body = self.get(query, source=STRANGER)
        self.assertIn(" 403 ", status, query)
        self.assertLessEqual(len(body), 30, query)  # rjlink would ignore it
        self.assertEqual(int(headers["content-length"]), len(body))
        self.assertNotIn(b"0A1B2C3D4E5F", body)

    def test_a_stranger_reads_nothing_and_stores_nothing(self):
        for query in ["prikaz=1", EVENT, "prikaz=4", "prikaz=1&httphost=hall&firma=7"]:
            self.assert_refused(query)
        # Nothing was read: no tables loaded, no database opened.
        self.assertNotIn("tables loaded", self.log())
        self.assertFalse(os.path.exists(self.db))
        self.assertIn(f"refused: address {STRANGER} not in the allow-list", self.log())
        # The same requests from the rjlink machine are answered.
        self.assertTrue(self.body("prikaz=1").startswith(b"1|0A1B2C3D4E5F|1234|1|0\r\n"))
        self.assert_refused(EVENT)
        self.assertEqual(self.rows(), [])

    def test_a_stranger_cannot_take_a_terminals_news(self):
        self.assertEqual(self.body("prikaz=4&" + HALL), NO_CHANGE)
        self.change_data("\n# one more comment\n")
        self.assert_refused("prikaz=4&" + HALL)
        self.assertTrue(self.body("prikaz=4&" + HALL).startswith(b"tabsync\r\n"))


class AddressFamilyTest(unittest.TestCase):
    """The allow-list by the address the web server reports, IPv4 or IPv6."""

    def test_each_family_by_its_own_entries(self):
        try:
            with socket.socket(socket.AF_INET6) as probe:
                probe.bind(("::1", 0))
        except OSError:
            self.skipTest("no IPv6 loopback here")
        cases = [("127.0.0.1", "127.0.0.1", 200), ("::1", "::1", 200),
                 ("::1", "127.0.0.1", 403), ("127.0.0.1", "::1", 403)]
        for host, allow, status in cases:
            with tempfile.TemporaryDirectory() as d:
                settings = os.path.join(d, "qzsync.ini")
                with open(settings, "w") as f:
                    f.write(f"allow = {allow}\n")
                data = os.path.join(HERE, "sample-data.txt")
                proc, port = start_php(d, {"QZSYNC_SETTINGS": settings, "QZSYNC_DATA": data,
                                           "QZSYNC_DB": os.path.join(d, "e.sqlite")}, host=host)
                try:
                    line, _, _ = raw_get(port, "/kalvenix/qzsync.php?prikaz=4", host=host)
                finally:
                    stop_php(proc)
                self.assertIn(f" {status} ", line, (host, allow))


PASSWORD = "S3cret:pw@x"  # with the ":" and "@" a password in rjlink's URL may hold


def basic(user, password):
    import base64
    return "Authorization: Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


class AuthenticationTest(ServerCase):
    """A user and password set: rjlink sends them as basic authentication."""

    def settings_text(self):
        return f"allow = 127.0.0.1\nuser = rjlink\npassword_hash = {hash_password(PASSWORD)}\n"

    def test_only_the_right_user_and_password_from_an_allowed_address(self):
        cases = [(None, None, 401), ([basic("rjlink", "S3cret")], None, 401),
                 ([basic("rjlink", PASSWORD + "x")], None, 401), ([basic("rjlin", PASSWORD)], None, 401),
                 ([basic("", PASSWORD)], None, 401), (["Authorization: Basic !!!"], None, 401),
                 (["Authorization: Bearer " + PASSWORD], None, 401),
                 ([basic("rjlink", PASSWORD)], STRANGER, 403), ([basic("rjlink", PASSWORD)], None, 200)]
        for index, (headers, source, status) in enumerate(cases):
            line, reply_headers, body = self.get(EVENT.replace("indexza=300", f"indexza={index}"),
                                                 headers=headers or (), source=source)
            self.assertIn(f" {status} ", line, (headers, source))
            if status == 200:
                self.assertTrue(body.startswith(b"---OK---\r\n"), body)
                continue
            self.assertLessEqual(len(body), 30, (headers, source))
            if status == 401:
                self.assertEqual(reply_headers["www-authenticate"], 'Basic realm="qzsync", charset="UTF-8"')
        self.assertEqual([row[2] for row in self.rows()], [len(cases) - 1])
        log = self.log()
        self.assertIn("refused: wrong user or password from 127.0.0.1", log)
        self.assertIn("refused: no user and password from 127.0.0.1", log)
        self.assertNotIn("S3cret", log)

    @needs_rjcheck
    def test_rjlinks_own_request_carries_the_user_and_password(self):
        check = run_rjcheck("--url", self.url(f"rjlink:{PASSWORD}@"), "--event", "--want-text", "--json")
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertEqual(len(self.rows()), 1)
        without = run_rjcheck("--url", self.url(), "--event", "--json")
        self.assertNotEqual(without.returncode, 0, without.stdout)
        self.assertEqual(len(self.rows()), 1)


class SettingsTest(unittest.TestCase):
    """The settings file, through the script's command line."""

    def run_script(self, settings_text, *args, env=None):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "qzsync.ini")
            if settings_text is not None:
                with open(path, "w", encoding="utf-8") as f:
                    f.write(settings_text)
            return subprocess.run([PHP, *PHP_OPTIONS, SCRIPT, *args], capture_output=True, text=True,
                                  env=clean_environment(dict({"QZSYNC_SETTINGS": path}, **(env or {}))),
                                  timeout=60)

    def test_the_allow_list(self):
        cases = [
            ("192.168.1.0/24", "192.168.1.0", True), ("192.168.1.0/24", "192.168.1.255", True),
            ("192.168.1.0/24", "192.168.2.0", False), ("192.168.1.0/24", "192.168.0.255", False),
            ("192.168.1.128/25", "192.168.1.127", False), ("192.168.1.128/25", "192.168.1.128", True),
            ("10.0.0.0/9", "10.127.255.255", True), ("10.0.0.0/9", "10.128.0.0", False),
            ("192.168.1.5", "192.168.1.5", True), ("192.168.1.5", "192.168.1.6", False),
            ("192.168.1.5/32", "192.168.1.4", False), ("0.0.0.0/0", "203.0.113.9", True),
            ("0.0.0.0/0", "::1", False), ("::/0", "203.0.113.9", False),
            ("192.168.1.5", "::ffff:192.168.1.5", True), ("::ffff:192.168.1.0/120", "192.168.1.77", True),
            ("::ffff:192.168.1.0/120", "192.168.2.77", False),
            ("fd00::/8", "fd12:3456::1", True), ("fd00::/8", "fe80::1", False),
            ("::1", "::1", True), ("::1", "::2", False),
            ("2001:db8::/33", "2001:db8:7fff::1", True), ("2001:db8::/33", "2001:db8:8000::1", False),
            ("10.0.0.1, 10.0.0.2  10.0.0.3", "10.0.0.3", True), ("10.0.0.1,10.0.0.3", "10.0.0.2", False),
            (None, "127.0.0.1", True), (None, "::1", True), (None, "192.168.1.20", False),
        ]
        for allow, address, allowed in cases:
            proc = self.run_script("" if allow is None else f"allow = {allow}\n", "--allowed", address)
            self.assertEqual(proc.returncode, 0 if allowed else 1, (allow, address, proc.stderr))
            self.assertEqual(proc.stdout, f"{address}: {'allowed' if allowed else 'not allowed'}\n")

    def test_wrong_settings_are_refused(self):
        cases = [
            ("allow = 192.168.1.0/33\n", "allow: '192.168.1.0/33' has no prefix length between 0 and 32"),
            ("allow = ::1/129\n", "allow: '::1/129' has no prefix length between 0 and 128"),
            ("allow = ::ffff:10.0.0.0/95\n", "allow: '::ffff:10.0.0.0/95' has no prefix length"),
            ("allow = 10.0.0.0/\n", "allow: '10.0.0.0/' has no prefix length"),
            ("allow = hall\n", "allow: 'hall' is not an address"),
            ("allow = 010.0.0.1\n", "allow: '010.0.0.1' is not an address"),
            ("allow =\n", "allow: no address may ask"),
            ("pasword_hash = x\n", "unknown setting 'pasword_hash'"),
            ("allow[] = 10.0.0.1\n", "allow is not a single value"),
            ("user = rjlink\n", "user and password_hash go together"),
            (f"password_hash = {hash_password('x')}\n", "user and password_hash go together"),
            ("user = rjlink\npassword_hash = secret\n", "password_hash is not a hash"),
            (None, "qzsync.ini: cannot be read"),
        ]
        for text, message in cases:
            proc = self.run_script(text, "--allowed", "127.0.0.1")
            self.assertEqual(proc.returncode, 2, text)
            self.assertIn(message, proc.stderr, text)

    def test_the_environment_takes_the_place_of_the_files(self):
        data = os.path.join(HERE, "sample-data.txt")
        proc = self.run_script("data = /nonexistent/data.txt\n", env={"QZSYNC_DATA": data})
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn(f"{data}: 4 employees, 4 permissions, 5 texts", proc.stdout)
        proc = self.run_script("data = /nonexistent/data.txt\n")
        self.assertEqual(proc.returncode, 2)
        self.assertIn("/nonexistent/data.txt: cannot be read", proc.stderr)

    def test_the_password_hash_verifies_the_password(self):
        hashed = hash_password(PASSWORD)
        self.assertNotIn(PASSWORD, hashed)
        for password, ok in [(PASSWORD, True), (PASSWORD[:-1], False)]:
            verify = subprocess.run([PHP, "-r", "exit(password_verify($argv[1], $argv[2]) ? 0 : 1);",
                                     password, hashed], timeout=60)
            self.assertEqual(verify.returncode, 0 if ok else 1, password)

    def test_a_server_with_wrong_settings_answers_short_and_reads_nothing(self):
        with tempfile.TemporaryDirectory() as d:
            settings = os.path.join(d, "qzsync.ini")
            with open(settings, "w") as f:
                f.write("allow = 127.0.0.1\npasword_hash = x\n")
            db = os.path.join(d, "e.sqlite")
            proc, port = start_php(d, {"QZSYNC_SETTINGS": settings, "QZSYNC_DB": db,
                                       "QZSYNC_DATA": os.path.join(HERE, "sample-data.txt")})
            try:
                status, _, body = raw_get(port, "/kalvenix/qzsync.php?prikaz=1")
            finally:
                stop_php(proc)
            self.assertIn(" 500 ", status)
            self.assertLessEqual(len(body), 30)
            self.assertFalse(os.path.exists(db))
            with open(os.path.join(d, "php.out"), encoding="utf-8") as f:
                self.assertIn("unknown setting 'pasword_hash'", f.read())


class PlacementTest(unittest.TestCase):
    """Served from a document root (php -S -t www, as a web server serves a
    site), the script refuses to run while one of its files lies where the web
    server hands files out."""

    def run_layout(self, place, router=False):
        """Lays out www/ (the document root, with qzsync.php), app/ (where the
        script really lies: www/qzsync.php is a link to it, as an Alias would
        make it) and private/; place(files, dirs) moves files. Returns (status
        line, body, php's console, whether a database was created)."""
        with tempfile.TemporaryDirectory() as d:
            dirs = {name: os.path.join(d, name) for name in ["www", "app", "private"]}
            for path in dirs.values():
                os.mkdir(path)
            shutil.copy(SCRIPT, os.path.join(dirs["app"], "qzsync.php"))
            os.symlink(os.path.join(dirs["app"], "qzsync.php"), os.path.join(dirs["www"], "qzsync.php"))
            files = {"settings": os.path.join(dirs["private"], "qzsync.ini"),
                     "data": os.path.join(dirs["private"], "data.txt"),
                     "database": os.path.join(dirs["private"], "events.sqlite"),
                     "log": os.path.join(dirs["private"], "requests.log")}
            place(files, dirs)
            with open(files["settings"], "w") as f:
                f.write(f"database = {files['database']}\nlog = {files['log']}\n")
            shutil.copy(os.path.join(HERE, "sample-data.txt"), files["data"])
            env = {"QZSYNC_SETTINGS": files["settings"], "QZSYNC_DATA": files["data"]}
            if router:
                proc, port = start_php(dirs["www"], env, script=os.path.join(dirs["app"], "qzsync.php"))
            else:
                proc, port = start_php(dirs["www"], env, script=None, options=["-t", dirs["www"]])
            try:
                # The path rjlink asks for: /qzsync.php under the web root, any
                # path that ends in it under the router.
                status, _, body = raw_get(port, ("/kalvenix" if router else "") + "/qzsync.php?prikaz=1")
            finally:
                stop_php(proc)
            with open(os.path.join(dirs["www"], "php.out"), encoding="utf-8") as f:
                console = f.read()
            created = os.path.exists(os.path.realpath(files["database"]))
            return status, body, console, created

    def test_files_under_the_web_root_or_beside_the_script_are_refused(self):
        def into(name, where):
            def place(files, dirs):
                files[name] = os.path.join(dirs[where], os.path.basename(files[name]))
            return place

        def linked_from_www(files, dirs):
            # A link in the web root to a file outside: the link is handed out.
            link = os.path.join(dirs["www"], "events.sqlite")
            os.symlink(files["database"], link)
            files["database"] = link

        def linked_to_www(files, dirs):
            link = os.path.join(dirs["private"], "events-link.sqlite")
            os.symlink(os.path.join(dirs["www"], "events.sqlite"), link)
            files["database"] = link

        cases = [("data file", into("data", "www")), ("database", into("database", "www")),
                 ("log", into("log", "www")), ("settings file", into("settings", "www")),
                 ("database", linked_from_www), ("database", linked_to_www),
                 ("data file", into("data", "app"))]
        for what, place in cases:
            status, body, console, created = self.run_layout(place)
            self.assertIn(" 500 ", status, (what, place, console))
            self.assertLessEqual(len(body), 30, what)
            self.assertRegex(console, f"refused to run: the {what} .* lies under .*, which the web server hands out")
            self.assertFalse(created, what)

    def test_files_outside_are_used(self):
        status, body, console, created = self.run_layout(lambda files, dirs: None)
        self.assertIn(" 200 ", status, console)
        self.assertTrue(body.startswith(b"1|0A1B2C3D4E5F|1234|1|0\r\n"), body)
        self.assertTrue(created)

    def test_as_the_routing_script_of_php_s_no_directory_is_handed_out(self):
        # Every request comes to the script, which answers 404 to any other
        # path: what lies in php's working directory cannot be downloaded.
        status, body, console, created = self.run_layout(
            lambda files, dirs: files.update(database=os.path.join(dirs["www"], "events.sqlite")), router=True)
        self.assertIn(" 200 ", status, console)
        self.assertTrue(created)


class FileModeTest(ServerCase):
    UMASK = 0  # whatever the web server's umask, nobody else may read the events

    def test_database_0600_and_log_0640(self):
        self.body(EVENT)
        self.assertEqual(os.stat(self.db).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(self.log_path).st_mode & 0o777, 0o640)


class DefaultsTest(unittest.TestCase):
    def test_a_copy_of_the_sample_directory_as_web_root_hands_out_nothing(self):
        # The defaults are machine-wide paths: this test needs them absent.
        for path in ["/etc/qzsync/qzsync.ini", "/var/lib/qzsync"]:
            if os.path.exists(path):
                self.skipTest(f"{path} exists on this machine")
        with tempfile.TemporaryDirectory() as www:
            for name in ["qzsync.php", "sample-data.txt"]:
                shutil.copy(os.path.join(HERE, name), www)
            before = sorted(os.listdir(www))
            proc, port = start_php(www, {}, script=None, options=["-t", www])
            try:
                replies = [raw_get(port, "/qzsync.php?" + query) for query in ["prikaz=1", EVENT, "prikaz=4"]]
            finally:
                stop_php(proc)
            for status, _, body in replies:
                self.assertIn(" 500 ", status)
                self.assertLessEqual(len(body), 30)
            with open(os.path.join(www, "php.out"), encoding="utf-8") as f:
                self.assertIn("cannot create /var/lib/qzsync/events.sqlite", f.read())
            self.assertEqual(sorted(n for n in os.listdir(www) if n != "php.out"), before)


class RjcheckTest(ServerCase):
    """rjcheck, which runs rjlink's own request and reply code, judges every
    reply of the sample clean."""

    def judge(self, *args):
        check = run_rjcheck("--url", self.url(), "--event", "--want-text", "--json", *args)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        return {reply["kind"]: reply for reply in json.loads(check.stdout)["replies"]}

    @needs_rjcheck
    def test_every_reply_is_judged_clean(self):
        replies = self.judge("--httphost", "hall")
        self.assertFalse(replies["change"]["tabsync"])
        self.assertEqual(len(replies["tables"]["frames"]), 2 + 4 + 4)  # TablesBegin, records, TablesEnd
        self.change_data("\n# one more comment\n")
        self.assertTrue(self.judge("--httphost", "hall")["change"]["tabsync"])
        self.write_data("[employees]\n[permissions]\n")
        self.assertEqual(len(self.judge()["tables"]["frames"]), 2)


class MinimalScriptTest(TerminalsScenario, ServerCase):
    """qzsync-minimal.php, from a copy that the tests may edit. It leaves the
    body's end to the closing of the connection, as rjlink allows."""

    SENDS_LENGTH = False

    def prepare(self):
        self.script = os.path.join(self.private, "qzsync-minimal.php")
        shutil.copy(MINIMAL_SCRIPT, self.script)
        self.SCRIPT = self.script

    def settings(self):
        return {"QZSYNC_DB": self.db}

    def edit(self, old, new):
        with open(self.script, encoding="utf-8") as f:
            text = f.read()
        self.assertIn(old, text)
        with open(self.script, "w", encoding="utf-8") as f:
            f.write(text.replace(old, new))

    def change_tables(self, n):
        self.edit(f"'1234', 1, {n}]", f"'1234', 1, {n + 1}]")  # the first employee's minutes

    def test_replies(self):
        self.assertEqual(self.body("prikaz=1"), b"1|0A1B2C3D4E5F|1234|1|0\r\n2|00FF10A0B0C0|0042|1|-90\r\n"
                                                + b"-" * 32 + b"\r\n1|0|450|1020|3\r\n")
        self.assertEqual(self.body(EVENT), b"---OK---\r\nUlo\x9eeno\r\nthe event is stored\r\n")
        self.assertEqual(self.body(EVENT), b"---OK---\r\nUlo\x9eeno\r\nthe event is stored\r\n")
        for query in [EVENT.replace("300", "65536"), EVENT.replace("kod=3", "kod=-1"), EVENT.replace("%20", "T"),
                      EVENT + "x", EVENT.replace("misto=2", "misto[]=2"), "prikaz=2"]:
            self.assertTrue(self.body(query).startswith(b"---Err--\r\n"), query)
        with sqlite3.connect(self.db) as db:
            self.assertEqual(db.execute("SELECT * FROM events").fetchall(),
                             [(300, 3, 0, 2, "2005-2-1 7:5:0", 0, "")])
        status, _, body = self.get("prikaz=3")
        self.assertIn(" 400 ", status)
        self.assertLessEqual(len(body), 30)

    def test_empty_tables(self):
        self.edit("const EMPLOYEES = [[", "const EMPLOYEES = []; const UNUSED = [[")
        self.edit("const PERMISSIONS = [[1, 0, 450, 1020, 3]]", "const PERMISSIONS = []")
        self.assertEqual(self.body("prikaz=1"), b"-" * 32 + b"\r\n")

    def test_a_stranger_reads_nothing_and_stores_nothing(self):
        for query in ["prikaz=1", EVENT, "prikaz=4"]:
            status, _, body = self.get(query, source=STRANGER)
            self.assertIn(" 403 ", status, query)
            self.assertEqual(body, b"", query)
        self.assertFalse(os.path.exists(self.db))

    @needs_rjcheck
    def test_every_reply_is_judged_clean(self):
        for args in [["--httphost", "hall"], ["--httphost", "hall"], ["--firma", "7"]]:
            check = run_rjcheck("--url", self.url(), "--event", "--want-text", "--json", *args)
            self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.change_tables(0)
        check = run_rjcheck("--url", self.url(), "--httphost", "hall", "--json")
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertTrue(json.loads(check.stdout)["replies"][0]["tabsync"])


class MinimalPlacementTest(unittest.TestCase):
    """qzsync-minimal.php served from a document root (php -S -t www) makes its
    database 0600 whatever the web server's umask, and refuses to run while the
    database lies where the web server hands files out."""

    def run_layout(self, database, router=False):
        """Lays out www/ (the document root; www/qzsync-minimal.php links to
        app/, where the script lies), app/ and private/; database(dirs) gives
        the database's path. Posts an event under umask 0. Returns (status
        line, body, php's console, the database's mode or None)."""
        with tempfile.TemporaryDirectory() as d:
            dirs = {name: os.path.join(d, name) for name in ["www", "app", "private"]}
            for path in dirs.values():
                os.mkdir(path)
            script = os.path.join(dirs["app"], "qzsync-minimal.php")
            shutil.copy(MINIMAL_SCRIPT, script)
            os.symlink(script, os.path.join(dirs["www"], "qzsync-minimal.php"))
            path = database(dirs)
            env = {"QZSYNC_DB": path}
            if router:
                proc, port = start_php(dirs["www"], env, script=script, umask=0)
            else:
                proc, port = start_php(dirs["www"], env, script=None, options=["-t", dirs["www"]], umask=0)
            try:
                # Under the router a path that names no file of the web root,
                # as rjlink's would.
                status, _, body = raw_get(port, ("/kalvenix" if router else "") + "/qzsync-minimal.php?" + EVENT)
            finally:
                stop_php(proc)
            with open(os.path.join(dirs["www"], "php.out"), encoding="utf-8") as f:
                console = f.read()
            real = os.path.realpath(path)
            mode = os.stat(real).st_mode & 0o777 if os.path.exists(real) else None
            return status, body, console, mode

    def test_the_database_is_created_0600_outside_the_web_root(self):
        status, body, console, mode = self.run_layout(lambda dirs: os.path.join(dirs["private"], "m.sqlite"))
        self.assertIn(" 200 ", status, console)
        self.assertTrue(body.startswith(b"---OK---\r\n"), body)
        self.assertEqual(mode, 0o600)

    def test_a_database_under_the_web_root_or_beside_the_script_is_refused(self):
        def linked_into_www(dirs):
            link = os.path.join(dirs["private"], "link.sqlite")
            os.symlink(os.path.join(dirs["www"], "m.sqlite"), link)
            return link

        for name, database in [("under the web root", lambda dirs: os.path.join(dirs["www"], "m.sqlite")),
                               ("beside the script", lambda dirs: os.path.join(dirs["app"], "m.sqlite")),
                               ("in a directory below", lambda dirs: os.path.join(dirs["www"], ".", "m.sqlite")),
                               ("linked into the web root", linked_into_www)]:
            with self.subTest(name):
                status, body, console, mode = self.run_layout(database)
                self.assertIn(" 500 ", status, console)
                self.assertLessEqual(len(body), 30)
                self.assertRegex(console, "qzsync-minimal.php refused to run: the database .* lies under .*, "
                                          "which the web server hands out")
                self.assertIsNone(mode, "the database was created")

    def test_as_the_routing_script_of_php_s_nothing_else_is_handed_out(self):
        status, _, console, mode = self.run_layout(lambda dirs: os.path.join(dirs["www"], "m.sqlite"), router=True)
        self.assertIn(" 200 ", status, console)
        self.assertEqual(mode, 0o600)


class CommandLineTest(unittest.TestCase):
    def test_serves_under_php_s_and_stops_on_sigterm(self):
        with tempfile.TemporaryDirectory() as d:
            db = os.path.join(d, "e.sqlite")
            proc, port = start_php(d, {"QZSYNC_DATA": os.path.join(HERE, "sample-data.txt"),
                                       "QZSYNC_DB": db, "QZSYNC_LOG": os.path.join(d, "log")})
            try:
                status, _, body = raw_get(port, "/kalvenix/qzsync.php?prikaz=1")
                self.assertTrue(status.startswith("HTTP/1.0 200"))
                self.assertTrue(body.startswith(b"1|0A1B2C3D4E5F|1234|1|0\r\n"))
                raw_get(port, "/kalvenix/qzsync.php?prikaz=2&indexza=1&kod=0&typpr=0&misto=0"
                              "&datum=2024-3-10%207:5:9")
            finally:
                stop_php(proc)
            self.assertEqual(proc.returncode, -signal.SIGTERM)
            # Each event is committed when it is answered.
            with sqlite3.connect(db) as conn:
                self.assertEqual(conn.execute("SELECT count(*) FROM events").fetchone()[0], 1)

    def test_checks_a_data_file(self):
        with tempfile.TemporaryDirectory() as d:
            data = os.path.join(d, "data.txt")
            for text, status, output in [
                    ("[employees]\n1|NOTAHEXCHIP!|1234|1|0\n", 2,
                     b"data.txt:2: chip 'NOTAHEXCHIP!' is not twelve hexadecimal digits"),
                    ("[employees]\n70000|0A1B2C3D4E5F|1234|1|0\n", 2,
                     b"data.txt:2: index 70000 is not within 0..65535"),
                    ("[permissions]\n1|0|450|1020\n", 2,
                     b"data.txt:2: permissions lines have five fields, found 4"),
                    ("[texts]\n0|\u20ac\u2603\n", 2,
                     b"data.txt:2: the text cannot be written in Windows-1250"),
                    ("[employees]\n1|0A1B2C3D4E5F|1234|1|0\n[texts]\n*|Uloženo\n", 0,
                     b"1 employees, 0 permissions, 1 texts")]:
                with open(data, "w", encoding="utf-8") as f:
                    f.write(text)
                proc = subprocess.run([PHP, *PHP_OPTIONS, SCRIPT, "--data", data],
                                      capture_output=True, timeout=60, env=clean_environment({}))
                self.assertEqual(proc.returncode, status, text)
                self.assertIn(output, proc.stderr if status else proc.stdout, text)


if __name__ == "__main__":
    unittest.main()
