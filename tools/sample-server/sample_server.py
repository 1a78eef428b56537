#!/usr/bin/env python3
"""A sample attendance web application for rjlink: the server script
"qzsync.php" that rjlink calls, written with the Python standard library only.

It shows the server side of the protocol by example. rjlink sends plain HTTP/1.0
GET requests to  <serverUrl>qzsync.php?prikaz=<n>&...  and reads the reply body
as text lines (LF or CR LF). A reply body of 30 bytes or less counts as no reply
at all, so every reply that must be acted on is longer than that.

  prikaz=1  tables query. Reply: one line per employee
                index|chip|pin|category|balance
            then the separator line "-------", then one line per permission
                category|pass type|from|until|option
            All fields are plain decimal numbers (the chip twelve hexadecimal
            digits), without blanks: a field that is not a number ends the
            rjlink service. Permission lines shorter than 6 characters are
            skipped by rjlink, so padding after the permissions is safe.
  prikaz=2  event post, with indexza, kod, typpr, misto and datum
            ("2024-3-10 7:5:9"). Reply "---OK---" and a line of text for the
            terminal's display (Windows-1250) once the event is stored; the
            terminal gets its acknowledgment only then. "---Err--" and a text
            line when it is not stored; the terminal then sends it again later.
  prikaz=4  change poll. Reply a line "tabsync" followed by one more line when
            the tables have changed since the last poll; anything else (here a
            short "no change") when they have not.

Every request may also carry httphost (the name by which the web server reaches
itself, as set in rjlink's terminal.cfg) and firma (the company number).

Usage: sample_server.py [--host 127.0.0.1] [--port 8080] [--data FILE]
                        [--db FILE] [--log FILE] [--port-file FILE]
The data file format is described at the top of sample-data.txt.
"""

import argparse
import datetime
import hashlib
import http.server
import os
import re
import signal
import sqlite3
import sys
import urllib.parse

SCRIPT_NAME = "qzsync.php"
# rjlink ignores a reply body of 30 bytes or less.
MIN_REPLY = 31
CRLF = b"\r\n"
TABLE_SEPARATOR = b"-------"
DEFAULT_TEXT_KEY = "*"

HERE = os.path.dirname(os.path.abspath(__file__))


class DataError(Exception):
    """The data file cannot be read or holds a line in a wrong form."""


def _number(text, low, high, what, where):
    if not re.fullmatch(r"-?[0-9]+", text):
        raise DataError(f"{where}: {what} '{text}' is not a number")
    value = int(text)
    if not low <= value <= high:
        raise DataError(f"{where}: {what} {value} is not within {low}..{high}")
    return value


def parse_tables(text, source="data"):
    """Reads the data file's text into a dict with the lists "employees" and
    "permissions" (tuples of numbers and the chip text) and the dict "texts"
    (pass type or "*" -> display text). Raises DataError for any wrong line."""
    tables = {"employees": [], "permissions": [], "texts": {}}
    section = None
    for number, raw in enumerate(text.splitlines(), start=1):
        where = f"{source}:{number}"
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        if line.startswith("[") and line.endswith("]"):
            section = line[1:-1].strip().lower()
            if section not in tables:
                raise DataError(f"{where}: unknown section [{section}]")
            continue
        if section is None:
            raise DataError(f"{where}: a line before the first [section]")
        fields = [f.strip() for f in line.split("|")]
        if section == "texts":
            if len(fields) != 2:
                raise DataError(f"{where}: a text line is 'pass type|text'")
            key = fields[0] if fields[0] == DEFAULT_TEXT_KEY else str(
                _number(fields[0], 0, 255, "pass type", where))
            try:
                fields[1].encode("cp1250")
            except UnicodeEncodeError:
                raise DataError(f"{where}: the text cannot be written in Windows-1250")
            tables["texts"][key] = fields[1]
            continue
        if len(fields) != 5:
            raise DataError(f"{where}: {section} lines have five fields, found {len(fields)}")
        if section == "employees":
            index = _number(fields[0], 0, 65535, "index", where)
            chip = fields[1].upper()
            if not re.fullmatch(r"[0-9A-F]{12}", chip):
                raise DataError(f"{where}: chip '{fields[1]}' is not twelve hexadecimal digits")
            if not re.fullmatch(r"[0-9]{1,4}", fields[2]):
                raise DataError(f"{where}: pin '{fields[2]}' is not one to four digits")
            pin = fields[2].rjust(4, "0")
            category = _number(fields[3], 0, 255, "category", where)
            balance = _number(fields[4], -65535, 65535, "balance", where)
            tables["employees"].append((index, chip, pin, category, balance))
        else:
            category = _number(fields[0], 0, 255, "category", where)
            pass_type = _number(fields[1], 0, 255, "pass type", where)
            start = _number(fields[2], 0, 15359, "from", where)
            until = _number(fields[3], 0, 15359, "until", where)
            option = _number(fields[4], 0, 255, "option", where)
            tables["permissions"].append((category, pass_type, start, until, option))
    return tables


def pad_reply(body, filler):
    """Adds filler lines until the body exceeds the 30 bytes below which rjlink
    ignores a reply. The filler must be a line the reader skips."""
    while len(body) < MIN_REPLY:
        body += filler + CRLF
    return body


def tables_reply(tables):
    """The prikaz=1 reply: employee lines, "-------", permission lines, each
    ended by CR LF. rjlink reads LF and CR LF alike."""
    lines = [f"{i}|{chip}|{pin}|{cat}|{bal}".encode("ascii")
             for i, chip, pin, cat, bal in tables["employees"]]
    lines.append(TABLE_SEPARATOR)
    lines += [f"{c}|{t}|{s}|{u}|{o}".encode("ascii") for c, t, s, u, o in tables["permissions"]]
    body = b"".join(line + CRLF for line in lines)
    # A repeated separator line is skipped by rjlink, so it pads safely.
    return pad_reply(body, TABLE_SEPARATOR)


def event_reply(ok, text, note):
    """The prikaz=2 reply: the result line, the display text in Windows-1250,
    and an informative line that rjlink ignores (it also pads the reply)."""
    head = b"---OK---" if ok else b"---Err--"
    body = head + CRLF + text.encode("cp1250") + CRLF + note.encode("ascii") + CRLF
    return pad_reply(body, b".")


def change_reply(changed, when):
    """The prikaz=4 reply. rjlink acts on a line that is exactly "tabsync" and
    skips the line after it; "no change" is too short to be read at all."""
    if not changed:
        return b"no change" + CRLF
    return pad_reply(b"tabsync" + CRLF + f"tables changed {when}".encode("ascii") + CRLF, b".")


EVENT_KEYS = ("indexza", "kod", "typpr", "misto", "datum")
DATUM = re.compile(r"([0-9]{1,4})-([0-9]{1,2})-([0-9]{1,2}) ([0-9]{1,2}):([0-9]{1,2}):([0-9]{1,2})")


def open_db(path):
    # One request at a time (HTTPServer is not threaded), possibly not on the
    # thread that opened the database.
    db = sqlite3.connect(path, check_same_thread=False)
    db.execute("""CREATE TABLE IF NOT EXISTS events (
                    id INTEGER PRIMARY KEY,
                    received TEXT NOT NULL,     -- server time of the request
                    httphost TEXT,              -- as sent, NULL when not sent
                    firma INTEGER,              -- company number, NULL when not sent
                    indexza INTEGER NOT NULL,   -- the terminal's event record index
                    kod INTEGER NOT NULL,
                    typpr INTEGER NOT NULL,     -- pass type
                    misto INTEGER NOT NULL,     -- place
                    datum TEXT NOT NULL,        -- as sent: 2024-3-10 7:5:9
                    event_time TEXT             -- 2024-03-10 07:05:09, NULL when not a valid date
                  )""")
    db.commit()
    return db


class Application:
    """The state of the sample application: its tables (reloaded when the data
    file changes), the event database and what the last change poll saw.

    The change state is one for the whole server, which suits one terminal:
    with several rjlink instances the first one to poll takes the news."""

    def __init__(self, data_path, db_path, log):
        self.data_path = data_path
        self.db = open_db(db_path)
        self.log = log
        self.fingerprint = None
        self.tables = None
        self.reload()
        if self.tables is None:
            raise DataError(self.load_error)
        self.polled_fingerprint = self.fingerprint

    def current_fingerprint(self):
        st = os.stat(self.data_path)
        with open(self.data_path, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        return (st.st_mtime_ns, st.st_size, digest)

    def reload(self):
        """Reads the data file again when its time stamp or content changed.
        A file with a wrong line is reported and the previous tables stay."""
        try:
            fingerprint = self.current_fingerprint()
        except OSError as e:
            self.load_error = f"{self.data_path}: {e.strerror}"
            self.log(f"data file not readable: {self.load_error}")
            return
        if fingerprint == self.fingerprint:
            return
        try:
            with open(self.data_path, encoding="utf-8") as f:
                tables = parse_tables(f.read(), os.path.basename(self.data_path))
        except (DataError, UnicodeDecodeError, OSError) as e:
            self.load_error = str(e)
            self.log(f"data file not loaded, previous tables kept: {e}")
            return
        self.tables = tables
        self.fingerprint = fingerprint
        self.log(f"tables loaded: {len(tables['employees'])} employees, "
                 f"{len(tables['permissions'])} permissions")

    def handle(self, query):
        """Answers one qzsync.php request. Returns (status, body)."""
        prikaz = query.get("prikaz")
        self.reload()
        if prikaz == "1":
            return 200, tables_reply(self.tables)
        if prikaz == "2":
            return 200, self.store_event(query)
        if prikaz == "4":
            changed = self.fingerprint != self.polled_fingerprint
            self.polled_fingerprint = self.fingerprint
            when = datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S")
            return 200, change_reply(changed, when)
        # Keep error pages short: rjlink would read a long one as a reply.
        return 400, b"unknown prikaz" + CRLF

    def store_event(self, query):
        missing = [k for k in EVENT_KEYS if k not in query]
        if missing:
            return event_reply(False, "Chybný požadavek", "missing " + ",".join(missing))
        try:
            numbers = [int(query[k]) for k in EVENT_KEYS[:4]]
        except ValueError:
            return event_reply(False, "Chybný požadavek", "not a number")
        indexza, kod, typpr, misto = numbers
        datum = query["datum"]
        event_time = None
        m = DATUM.fullmatch(datum)
        if m:
            try:
                event_time = datetime.datetime(*map(int, m.groups())).strftime("%Y-%m-%d %H:%M:%S")
            except ValueError:
                pass
        firma = int(query["firma"]) if query.get("firma", "").isdigit() else None
        httphost = query.get("httphost")
        # The terminal sends an event again when its acknowledgment was lost:
        # the same event is stored once and acknowledged every time.
        row = self.db.execute(
            "SELECT id FROM events WHERE indexza=? AND kod=? AND typpr=? AND misto=? AND datum=?"
            " AND firma IS ? AND httphost IS ?",
            (indexza, kod, typpr, misto, datum, firma, httphost)).fetchone()
        if row:
            note = f"record {row[0]} already stored"
        else:
            received = datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S")
            cur = self.db.execute(
                "INSERT INTO events (received, httphost, firma, indexza, kod, typpr, misto, datum,"
                " event_time) VALUES (?,?,?,?,?,?,?,?,?)",
                (received, httphost, firma, indexza, kod, typpr, misto, datum, event_time))
            self.db.commit()
            note = f"record {cur.lastrowid} stored"
        texts = self.tables["texts"]
        text = texts.get(str(typpr), texts.get(DEFAULT_TEXT_KEY, ""))
        return event_reply(True, text, note)


class Handler(http.server.BaseHTTPRequestHandler):
    # rjlink speaks HTTP/1.0; the reply says how long its body is.
    protocol_version = "HTTP/1.0"
    server_version = "rjlink-sample/1.0"
    app = None  # set by make_server

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path != "/" + SCRIPT_NAME and not url.path.endswith("/" + SCRIPT_NAME):
            self.reply(404, b"not found" + CRLF)
            return
        # rjlink does not percent-encode; "%20" inside datum is the only escape.
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        status, body = self.app.handle(query)
        self.reply(status, body)

    def reply(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "text/plain; charset=windows-1250")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        # One log line per request: who, the request line, status, body size.
        self.app.log(f'{self.client_address[0]} "{self.requestline}" {status} {len(body)}')

    def log_request(self, code="-", size="-"):
        pass  # reply() logs the request together with the size of its body

    def log_message(self, fmt, *args):
        self.app.log(f"{self.client_address[0]} {fmt % args}")


def make_logger(path):
    stream = open(path, "a", encoding="utf-8") if path else sys.stderr

    def log(message):
        stamp = datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S")
        stream.write(f"{stamp} {message}\n")
        stream.flush()
    return log


def make_server(host, port, data, db, log):
    """Builds the HTTP server (bound, not yet serving). Raises DataError when
    the data file cannot be loaded."""
    handler = type("BoundHandler", (Handler,), {"app": Application(data, db, log)})
    return http.server.HTTPServer((host, port), handler)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Sample attendance web application for rjlink.")
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on")
    parser.add_argument("--port", type=int, default=8080, help="TCP port, 0 for any free one")
    parser.add_argument("--data", default=os.path.join(HERE, "sample-data.txt"),
                        help="tables and texts (format at the top of sample-data.txt)")
    parser.add_argument("--db", default="sample-events.sqlite", help="SQLite file of stored events")
    parser.add_argument("--log", help="request log file (default: standard error)")
    parser.add_argument("--port-file", help="write the port actually used to this file")
    args = parser.parse_args(argv)
    log = make_logger(args.log)
    try:
        server = make_server(args.host, args.port, args.data, args.db, log)
    except DataError as e:
        print(f"sample_server: {e}", file=sys.stderr)
        return 2
    except OSError as e:
        print(f"sample_server: cannot listen on {args.host}:{args.port}: {e.strerror}",
              file=sys.stderr)
        return 2
    # Stopped by SIGTERM as by Ctrl-C: the database is committed after each event.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    host, port = server.server_address[:2]
    if args.port_file:
        with open(args.port_file + ".new", "w") as f:
            f.write(f"{port}\n")
        os.replace(args.port_file + ".new", args.port_file)
    log(f"serving http://{host}:{port}/ (any path ending in /{SCRIPT_NAME}),"
        f" for example serverUrl http://{host}:{port}/kalvenix/")
    print(f"sample_server: listening on http://{host}:{port}/kalvenix/", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
