"""Tests of the sample web application, spoken to as rjlink speaks: one HTTP/1.0
GET with only a Host header, on a fresh connection."""

import os
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "..", "tests", "fixtures")
sys.path.insert(0, HERE)
import sample_server  # noqa: E402


def raw_get(port, target):
    """Sends rjlink's request and returns (status line, headers dict, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(f"GET {target} HTTP/1.0\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode("ascii"))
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


class ServerCase(unittest.TestCase):
    """Runs the server on an ephemeral port over a copy of the sample data."""

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.data = os.path.join(self.dir, "data.txt")
        shutil.copy(os.path.join(HERE, "sample-data.txt"), self.data)
        self.db = os.path.join(self.dir, "events.sqlite")
        self.log_path = os.path.join(self.dir, "requests.log")
        self.server = sample_server.make_server(
            "127.0.0.1", 0, self.data, self.db, sample_server.make_logger(self.log_path))
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def tearDown(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()
        shutil.rmtree(self.dir)

    def get(self, query, path="/kalvenix/qzsync.php"):
        return raw_get(self.port, f"{path}?{query}")

    def body(self, query):
        status, headers, body = self.get(query)
        self.assertTrue(status.startswith("HTTP/1.0 200"), status)
        self.assertEqual(int(headers["content-length"]), len(body))
        return body

    def change_data(self, text_to_add):
        # A change must be seen even within the same second as the last look.
        with open(self.data, "a", encoding="utf-8") as f:
            f.write(text_to_add)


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
        with open(self.data, "w", encoding="utf-8") as f:
            f.write("[employees]\n[permissions]\n")
        body = self.body("prikaz=1")
        self.assertGreater(len(body), 30)
        # Only separator lines: rjlink sends no record and ends the transfer.
        self.assertEqual(set(body.split(b"\r\n")[:-1]), {b"-------"})

    def test_a_wrong_data_line_keeps_the_previous_tables(self):
        before = self.body("prikaz=1")
        self.change_data("[employees]\n5 | 0A1B2C3D4E5F | 12345 | 1 | 0\n")
        self.assertEqual(self.body("prikaz=1"), before)
        with open(self.log_path, encoding="utf-8") as f:
            self.assertIn("pin '12345' is not one to four digits", f.read())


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

    def test_a_repeated_event_is_stored_once_and_acknowledged_again(self):
        first = self.body(self.QUERY)
        second = self.body(self.QUERY)
        self.assertTrue(first.startswith(b"---OK---\r\n"))
        self.assertTrue(second.startswith(b"---OK---\r\n"))
        self.assertEqual(len(self.rows()), 1)
        self.body(self.QUERY.replace("kod=3", "kod=4"))
        self.assertEqual(len(self.rows()), 2)

    def test_an_impossible_date_is_stored_as_sent(self):
        self.body("prikaz=2&indexza=1&kod=0&typpr=0&misto=0&datum=2024-2-30%2025:0:0")
        self.assertEqual(self.rows()[0][6:], ("2024-2-30 25:0:0", None))

    def test_incomplete_requests_are_refused(self):
        for query in ["prikaz=2&indexza=1&kod=0&typpr=0&misto=0",
                      "prikaz=2&indexza=x&kod=0&typpr=0&misto=0&datum=2024-3-10%207:5:9"]:
            body = self.body(query)
            self.assertTrue(body.startswith(b"---Err--\r\n"), query)
            self.assertGreater(len(body), 30)
        self.assertEqual(self.rows(), [])


class ChangeTest(ServerCase):
    def test_tabsync_after_a_change_and_not_before(self):
        quiet = self.body("prikaz=4")
        self.assertNotIn(b"tabsync", quiet)
        self.assertLessEqual(len(quiet), 30)

        self.change_data("\n# one more comment\n")
        news = self.body("prikaz=4")
        self.assertGreater(len(news), 30)
        lines = news.split(b"\r\n")
        self.assertEqual(lines[0], b"tabsync")
        self.assertTrue(lines[1])  # the line after it, which rjlink skips

        self.assertNotIn(b"tabsync", self.body("prikaz=4"))

    def test_a_new_time_stamp_alone_counts_as_a_change(self):
        st = os.stat(self.data)
        os.utime(self.data, ns=(st.st_atime_ns, st.st_mtime_ns + 1_000_000_000))
        self.assertTrue(self.body("prikaz=4").startswith(b"tabsync\r\n"))


class ProtocolTest(ServerCase):
    def test_errors_are_short_so_rjlink_ignores_them(self):
        for path, query, code in [("/kalvenix/other.php", "prikaz=1", "404"),
                                  ("/kalvenix/qzsync.php", "prikaz=3", "400"),
                                  ("/kalvenix/qzsync.php", "", "400")]:
            status, headers, body = self.get(query, path=path)
            self.assertIn(f" {code} ", status + " ")
            self.assertLessEqual(len(body), 30)
            self.assertEqual(int(headers["content-length"]), len(body))

    def test_each_request_is_logged(self):
        self.body("prikaz=4&firma=12")
        with open(self.log_path, encoding="utf-8") as f:
            log = f.read()
        self.assertIn('"GET /kalvenix/qzsync.php?prikaz=4&firma=12 HTTP/1.0" 200 11', log)


class CommandLineTest(unittest.TestCase):
    def test_starts_reports_its_port_and_stops_on_sigterm(self):
        with tempfile.TemporaryDirectory() as d:
            port_file = os.path.join(d, "port")
            proc = subprocess.Popen(
                [sys.executable, os.path.join(HERE, "sample_server.py"), "--port", "0",
                 "--port-file", port_file, "--db", os.path.join(d, "e.sqlite"),
                 "--log", os.path.join(d, "log")],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                deadline = time.monotonic() + 20
                while not os.path.exists(port_file) and time.monotonic() < deadline:
                    time.sleep(0.05)
                with open(port_file) as f:
                    port = int(f.read())
                status, _, body = raw_get(port, "/kalvenix/qzsync.php?prikaz=1")
                self.assertTrue(status.startswith("HTTP/1.0 200"))
                self.assertTrue(body.startswith(b"1|0A1B2C3D4E5F|1234|1|0\r\n"))
            finally:
                proc.terminate()
                out, _ = proc.communicate(timeout=20)
            self.assertEqual(proc.returncode, 0)
            self.assertIn(f"listening on http://127.0.0.1:{port}/kalvenix/".encode(), out)

    def test_refuses_a_wrong_data_file(self):
        with tempfile.TemporaryDirectory() as d:
            data = os.path.join(d, "data.txt")
            with open(data, "w") as f:
                f.write("[employees]\n1|NOTAHEXCHIP!|1234|1|0\n")
            proc = subprocess.run(
                [sys.executable, os.path.join(HERE, "sample_server.py"), "--port", "0",
                 "--data", data, "--db", os.path.join(d, "e.sqlite")],
                capture_output=True, timeout=20)
            self.assertEqual(proc.returncode, 2)
            self.assertIn(b"data.txt:2: chip 'NOTAHEXCHIP!' is not twelve hexadecimal digits",
                          proc.stderr)


if __name__ == "__main__":
    unittest.main()
