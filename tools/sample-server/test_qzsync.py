"""Tests of the sample web application qzsync.php under PHP's built-in server
(`php -S`), spoken to as rjlink speaks: one HTTP/1.0 GET with only a Host
header, on a fresh connection.

PHP runs with display_errors on, as on a developer's machine: the script itself
must keep PHP's messages out of its replies. The php binary is $PHP, default
"php" (Debian: php-cli and php-sqlite3)."""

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
PHP = os.environ.get("PHP", "php")
PHP_OPTIONS = ["-d", "display_errors=1", "-d", "error_reporting=-1"]
STARTED = re.compile(r"Development Server \(http://127\.0\.0\.1:([0-9]+)\) started")
REFUSED = "Chybný požadavek".encode("cp1250")


def setUpModule():
    # Missing PHP is a failure, not a skip: CI must run these tests.
    if shutil.which(PHP) is None:
        raise RuntimeError(f"{PHP} not found: install php-cli and php-sqlite3")
    probe = subprocess.run([PHP, "-r", "exit(extension_loaded('pdo_sqlite') ? 0 : 1);"])
    if probe.returncode != 0:
        raise RuntimeError(f"{PHP} has no pdo_sqlite: install php-sqlite3")


def raw_get(port, target, method="GET"):
    """Sends rjlink's request and returns (status line, headers dict, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall(f"{method} {target} HTTP/1.0\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode("ascii"))
        data = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return lines[0], headers, body


def start_php(directory, env):
    """Starts `php -S 127.0.0.1:0 qzsync.php` with the QZSYNC_* settings in env;
    returns (process, port). Its console goes to directory/php.out."""
    out_path = os.path.join(directory, "php.out")
    with open(out_path, "wb") as out:
        proc = subprocess.Popen([PHP, *PHP_OPTIONS, "-S", "127.0.0.1:0", SCRIPT],
                                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                cwd=directory, env=dict(os.environ, **env))
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        with open(out_path, encoding="utf-8", errors="replace") as f:
            m = STARTED.search(f.read())
        if m:
            return proc, int(m.group(1))
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    proc.kill()
    proc.wait()
    with open(out_path, encoding="utf-8", errors="replace") as f:
        raise AssertionError(f"php -S did not start: {f.read()}")


def stop_php(proc):
    proc.terminate()
    try:
        proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class ServerCase(unittest.TestCase):
    """Runs the script under php -S on an ephemeral port over a copy of the
    sample data, with its own database and log."""

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.data = os.path.join(self.dir, "data.txt")
        shutil.copy(os.path.join(HERE, "sample-data.txt"), self.data)
        self.db = os.path.join(self.dir, "events.sqlite")
        self.log_path = os.path.join(self.dir, "requests.log")
        self.prepare()
        self.proc, self.port = start_php(self.dir, self.settings())

    def prepare(self):
        """Runs before the server starts, for a case's own data file."""

    def settings(self):
        return {"QZSYNC_DATA": self.data, "QZSYNC_DB": self.db, "QZSYNC_LOG": self.log_path}

    def tearDown(self):
        stop_php(self.proc)
        shutil.rmtree(self.dir)

    def get(self, query, path="/kalvenix/qzsync.php"):
        return raw_get(self.port, f"{path}?{query}")

    def body(self, query):
        status, headers, body = self.get(query)
        self.assertTrue(status.startswith("HTTP/1.0 200"), (status, body))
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

    def test_empty_tables_are_padded_with_separator_lines(self):
        self.write_data("[employees]\n[permissions]\n")
        body = self.body("prikaz=1")
        self.assertGreater(len(body), 30)
        # Only separator lines: rjlink sends no record and ends the transfer.
        self.assertEqual(set(body.split(b"\r\n")[:-1]), {b"-------"})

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
        with sqlite3.connect(self.db) as db:
            self.assertEqual(db.execute("SELECT count(*) FROM events").fetchone()[0], 0)


class EventTest(ServerCase):
    QUERY = "prikaz=2&indexza=300&kod=3&typpr=0&misto=2&datum=2005-2-1%207:5:0"

    def rows(self):
        with sqlite3.connect(self.db) as db:
            return db.execute("SELECT httphost, firma, indexza, kod, typpr, misto, datum,"
                              " event_time FROM events ORDER BY id").fetchall()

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
            replies[slot] = self.get(EventTest.QUERY)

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
        with sqlite3.connect(self.db) as db:
            self.assertEqual(db.execute("SELECT count(*) FROM events").fetchone()[0], 1)


class ChangeTest(ServerCase):
    def test_tabsync_after_a_change_and_not_before(self):
        quiet = self.body("prikaz=4")
        self.assertNotIn(b"tabsync", quiet)
        self.assertGreater(len(quiet), 30)  # read by rjlink, and judged clean by rjcheck

        self.change_data("\n# one more comment\n")
        news = self.body("prikaz=4")
        self.assertGreater(len(news), 30)
        lines = news.split(b"\r\n")
        self.assertEqual(lines[0], b"tabsync")
        self.assertTrue(lines[1])  # the line after it, which rjlink skips

        self.assertNotIn(b"tabsync", self.body("prikaz=4"))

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
        self.assertIn('"GET /kalvenix/qzsync.php?prikaz=4&firma=12 HTTP/1.0" 200 32', self.log())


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


class CommandLineTest(unittest.TestCase):
    def test_serves_under_php_s_and_stops_on_sigterm(self):
        with tempfile.TemporaryDirectory() as d:
            db = os.path.join(d, "e.sqlite")
            proc, port = start_php(d, {"QZSYNC_DB": db, "QZSYNC_LOG": os.path.join(d, "log")})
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
                                      capture_output=True, timeout=60)
                self.assertEqual(proc.returncode, status, text)
                self.assertIn(output, proc.stderr if status else proc.stdout, text)


if __name__ == "__main__":
    unittest.main()
