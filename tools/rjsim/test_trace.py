"""The line trace black-box: the real rjlink between the terminal simulator and
a small web application of this test, traced with `rjsim --trace` while a
session runs, then replayed with `rjsim --replay`.

Checks that the recording holds exactly the frames both sides saw (the
simulator's own log of what it sent and received, the server's requests and
replies), read here with a reader of the documented format of its own; that
the service runs on after the trace detaches; that the recording replays with
no difference; and that a recording whose reply was changed replays with
exactly that difference.

Usage: test_trace.py <build directory>   (as root; exit 77 = skipped)
"""

import http.server
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "..", "tests", "fixtures")
BUILD = None  # set from the command line
TRIGGER = "/zamestnanci"

with open(os.path.join(FIXTURES, "sample-tables-reply.txt"), "rb") as f:
    TABLES = f.read()
# The second transfer: one employee fewer, so both transfers show in the frames.
TABLES_AFTER_CHANGE = b"\r\n".join(
    line for line in TABLES.split(b"\r\n") if not line.startswith(b"17|"))
EVENT_TEXT = b"---OK---\r\nDobry den Novak\r\nrecord stored\r\n"
EVENT_PLAIN = b"---OK---\r\n\r\n" + b" " * 24  # over 30 bytes, no text


class WebApp(http.server.BaseHTTPRequestHandler):
    """qzsync.php: the tables (the first time the fixture, then one employee
    fewer), every event stored with a text. Records each request line."""
    protocol_version = "HTTP/1.0"
    requests = []
    replies = []
    tables_served = 0

    def do_GET(self):
        WebApp.requests.append(self.requestline)
        if "prikaz=1" in self.path:
            body = TABLES if WebApp.tables_served == 0 else TABLES_AFTER_CHANGE
            WebApp.tables_served += 1
        elif "prikaz=2" in self.path:
            body = EVENT_TEXT if "indexza=1&" in self.path or "indexza=3&" in self.path \
                else EVENT_PLAIN
        else:
            body = b"nothing changed, and more than thirty bytes"
        WebApp.replies.append(body)
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def free_port_number():
    for n in range(41, 100):
        dev = n - 1
        if not os.path.lexists(f"/dev/ttyS{dev}") and \
                not os.path.exists(f"/var/lock/LCK..ttyS{dev}"):
            return n
    raise unittest.SkipTest("no free port number between 41 and 99")


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


# ---- the recording format, read independently of rjsim ----------------------

def read_recording(text):
    """[(time, flow, connection, bytes)] of a recording."""
    lines = text.split("\n")
    records = []
    header = False
    for line in lines:
        if not line.strip() or line.startswith("#"):
            continue
        if not header:
            assert line == "rjlink-trace 1", line
            header = True
            continue
        if line.startswith(" "):
            records[-1][3].extend(bytes.fromhex(line))
            continue
        words = line.split()
        flow = words[1]
        connection = 0
        rest = words[2:]
        if flow.startswith("http-"):
            connection = int(rest[0])
            rest = rest[1:]
        data = bytearray(rest[0].encode()) if flow == "trigger" else bytearray(
            bytes.fromhex(" ".join(rest)))
        records.append([words[0], flow, connection, data])
    return records


def write_recording(records):
    out = ["rjlink-trace 1"]
    for time_, flow, connection, data in records:
        head = f"{time_} {flow}" + (f" {connection}" if flow.startswith("http-") else "")
        if flow == "trigger":
            out.append(f"{head} {data.decode()}")
        elif flow == "http-close":
            out.append(head)
        else:
            rows = [data[i:i + 32].hex(" ").upper() for i in range(0, len(data), 32)]
            out.append(f"{head} {rows[0]}")
            out.extend("  " + row for row in rows[1:])
    return "\n".join(out) + "\n"


def line_out_frames(records):
    stream = b"".join(bytes(r[3]) for r in records if r[1] == "line-out")
    frames = []
    at = 0
    while (at := stream.find(b"\xf0\xf0\xa5", at)) >= 0 and at + 19 <= len(stream):
        frames.append(stream[at + 3:at + 19])
        at += 19
    return frames


def line_in_frames(records):
    stream = b"".join(bytes(r[3]) for r in records if r[1] == "line-in")
    frames = []
    at = 0
    while (at := stream.find(b"Z", at)) >= 0 and at + 17 <= len(stream):
        frames.append(stream[at + 1:at + 17])
        at += 17
    return frames


def exchanges(records):
    """[(request bytes, reply bytes)] in order of the first request bytes."""
    out, open_ = [], {}
    for _, flow, connection, data in records:
        if flow in ("http-out", "http-in"):
            if connection not in open_:
                open_[connection] = len(out)
                out.append([bytearray(), bytearray()])
            out[open_[connection]][0 if flow == "http-out" else 1].extend(data)
        elif flow == "http-close":
            open_.pop(connection, None)
    return out


def sim_frames(log):
    """The simulator's --hex lines: what it received and what it sent."""
    received = [bytes.fromhex(m) for m in re.findall(r"^\S+    F0 F0 A5 ((?:[0-9A-F]{2} ?){16})$",
                                                     log, re.M)]
    sent = [bytes.fromhex(m) for m in re.findall(r"^\S+    5A ((?:[0-9A-F]{2} ?){16})$", log, re.M)]
    return received, sent


SESSION = """\
tables
expect TablesEnd 15000
event 1 0 0 1 text at 2026-03-10T07:05:09
expect EventAck 15000
event 2 0 1 1 at 2026-03-10T16:30:00
expect EventAck 15000
event 3 0 2 2 text at 2026-03-10T12:00:00
expect EventAck 15000
chip 0A1B2C3D4E5F 500 335 3000 ram32 0 2
wait 1500
touch /zamestnanci
expect TablesChanged 15000
tables
expect TablesEnd 15000
say session over
"""


class TraceAndReplay(unittest.TestCase):
    def setUp(self):
        if os.path.exists(TRIGGER):
            self.skipTest(f"{TRIGGER} exists: another rjlink may be waiting for it")
        self.dir = tempfile.mkdtemp(prefix="rjsim-trace-test-")
        self.procs = []
        self.files = []
        WebApp.requests, WebApp.replies, WebApp.tables_served = [], [], 0
        self.server = http.server.HTTPServer(("127.0.0.1", 0), WebApp)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.port_number = free_port_number()
        self.device = f"/dev/ttyS{self.port_number - 1}"
        self.lock = f"/var/lock/LCK..ttyS{self.port_number - 1}"

    def tearDown(self):
        for p in reversed(self.procs):
            if p.stdin:
                p.stdin.close()
            if p.poll() is None:
                p.send_signal(signal.SIGINT)
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        for f in self.files:
            f.close()
        self.server.shutdown()
        self.server.server_close()
        if os.path.exists(self.lock):
            os.unlink(self.lock)
        if os.path.exists(TRIGGER) and getattr(self, "touched", False):
            os.unlink(TRIGGER)
        if not os.environ.get("RJSIM_TRACE_KEEP"):
            shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, args, **kw):
        p = subprocess.Popen(args, **kw)
        self.procs.append(p)
        return p

    def output(self, name):
        f = open(os.path.join(self.dir, name), "w")
        self.files.append(f)
        return f

    def read(self, name):
        with open(os.path.join(self.dir, name), errors="replace") as f:
            return f.read()

    def test_trace_replays_and_shows_a_changed_reply(self):
        rjsim = os.path.join(BUILD, "rjsim")
        sim_log = self.output("rjsim.log")
        sim = self.start([rjsim, "--port", str(self.port_number), "--hex"],
                         stdin=subprocess.PIPE, stdout=sim_log, stderr=subprocess.STDOUT)
        wait_for(lambda: os.path.islink(self.device), 10, self.device)
        service_dir = os.path.join(self.dir, "service")
        os.mkdir(service_dir)
        with open(os.path.join(service_dir, "terminal.cfg"), "w") as f:
            f.write(f"[Port]\n{self.port_number}\n[WWWserver]\n"
                    f"http://127.0.0.1:{self.server.server_port}/kalvenix/\n"
                    "[HTTPhost]\ntrace-host\n[Firma]\n7\n")
        env = dict(os.environ, LD_PRELOAD=os.path.join(BUILD, "librjlink_modem_shim.so"))
        service = self.start([os.path.join(BUILD, "rjlink")], cwd=service_dir, env=env,
                             stdout=self.output("rjlink.log"),
                             stderr=self.output("rjlink.err"))
        wait_for(lambda: "<- ClockSet" in self.read("rjsim.log"), 10, "the start-up ClockSet")

        # Someone else's process is refused.
        other = subprocess.run([rjsim, "--trace", str(sim.pid)], capture_output=True, text=True)
        self.assertEqual(other.returncode, 2)
        self.assertIn("is not rjlink", other.stderr)

        recording = os.path.join(self.dir, "session.trace")
        trace = self.start([rjsim, "--trace", str(service.pid), "--output", recording],
                           stdout=self.output("trace.out"), stderr=self.output("trace.err"))
        wait_for(lambda: "rjsim: tracing rjlink" in self.read("trace.err"), 10,
                 "strace to attach")
        self.touched = True
        sim.stdin.write(SESSION.encode())
        sim.stdin.flush()
        wait_for(lambda: "# session over" in self.read("rjsim.log")
                 or "EXPECT FAILED" in self.read("rjsim.log"), 90, "the session")
        self.assertNotIn("EXPECT FAILED", self.read("rjsim.log"))
        time.sleep(0.5)
        trace.send_signal(signal.SIGINT)
        self.assertEqual(trace.wait(10), 0, self.read("trace.err"))
        self.assertIn("detached from rjlink", self.read("trace.err"))

        # The service runs on, unchanged: one more event is acknowledged.
        self.assertIsNone(service.poll())
        sim.stdin.write(b"event 4 0 0 1 at 2026-03-10T17:00:00\nexpect EventAck 15000\n"
                        b"say after the trace\n")
        sim.stdin.flush()
        wait_for(lambda: "# after the trace" in self.read("rjsim.log"), 30, "the last event")
        self.assertNotIn("EXPECT FAILED", self.read("rjsim.log"))
        self.assertIsNone(service.poll())
        sim.stdin.close()
        sim.send_signal(signal.SIGTERM)
        sim.wait(10)
        service.send_signal(signal.SIGINT)
        service.wait(10)

        # The recording against what both sides saw.
        with open(recording) as f:
            text = f.read()
        self.assertEqual(text, self.read("trace.out"))  # printed as recorded
        records = read_recording(text)
        received, sent = sim_frames(self.read("rjsim.log"))
        self.assertEqual(received[0][0], 11)  # the start-up ClockSet, before the trace
        after_trace = len(received) - 1  # the last EventAck came after the detach
        self.assertEqual(line_out_frames(records), received[1:after_trace])
        self.assertEqual(line_in_frames(records), sent[:-1])
        self.assertEqual(len(line_in_frames(records)), 6)
        recorded = exchanges(records)
        self.assertEqual([bytes(x[0]).split(b"\r\n")[0].decode() for x in recorded],
                         WebApp.requests[:-1])
        self.assertEqual(len(recorded), 5)
        for (request, reply), body in zip(recorded, WebApp.replies):
            self.assertTrue(bytes(reply).endswith(b"\r\n\r\n" + body), reply)
        self.assertEqual([r[3] for r in records if r[1] == "trigger"], [bytearray(b"/zamestnanci")])
        # Decoded for people.
        for shown in ["#   terminal -> TableRequest", "#   -> terminal TablesBegin",
                      "#   -> terminal SubjectRecord 300|ABCDEF012345|9876|3|2400",
                      "#   -> terminal EventAck text \"Dobry den Novak\"",
                      "#   -> terminal TablesChanged",
                      "#   request GET /kalvenix/qzsync.php?prikaz=1&httphost=trace-host&firma=7 "
                      "HTTP/1.0",
                      "#   | 300|ABCDEF012345|9876|3|2400",
                      "#   the service found and deleted the trigger file /zamestnanci"]:
            self.assertIn(shown, text)

        # Replayed as recorded: no difference.
        replay = subprocess.run([rjsim, "--replay", recording], capture_output=True, text=True,
                                timeout=120)
        self.assertEqual(replay.returncode, 0, replay.stdout + replay.stderr)
        frames = line_out_frames(records)
        self.assertEqual(len(frames), 23)  # 10 + 3 acks + the notice + 9
        self.assertIn(f"replay: no difference ({len(frames)} frame(s) to the terminal, "
                      "5 request(s))", replay.stdout)
        self.assertFalse(os.path.lexists(TRIGGER))

        # The first table reply changed: the last permission's option 0 -> 2. Byte 8 of
        # a PermissionRecord is no clock byte, and the TablesEnd after it carries
        # its own clock there, so exactly one frame differs.
        table_connection = next(r[2] for r in records if r[1] == "http-out"
                                and b"prikaz=1" in r[3])
        changed = 0
        for r in records:
            if r[1] == "http-in" and r[2] == table_connection and b"|660|0\r\n" in r[3]:
                r[3] = bytearray(bytes(r[3]).replace(b"|660|0\r\n", b"|660|2\r\n"))
                changed += 1
        self.assertEqual(changed, 1)
        changed_path = os.path.join(self.dir, "changed.trace")
        with open(changed_path, "w") as f:
            f.write(write_recording(records))
        replay = subprocess.run([rjsim, "--replay", changed_path], capture_output=True,
                                text=True, timeout=120)
        self.assertEqual(replay.returncode, 1, replay.stdout + replay.stderr)
        differences = [l for l in replay.stdout.splitlines() if l.startswith("difference: ")]
        self.assertEqual(differences, [
            "difference: frame 9 to the terminal: recorded "
            "04 03 05 0A 00 0B 00 00 45 62 4C 03 28 00 00 00 (PermissionRecord 3|5|600|660|0 "
            "(category 3, number 5, 10:00, 11:00, number 0)), now "
            "04 03 05 0A 00 0B 00 02 45 62 4C 03 28 00 00 00 (PermissionRecord 3|5|600|660|2 "
            "(category 3, number 5, 10:00, 11:00, number 2))"], replay.stdout)
        self.assertIn("replay: 1 difference(s)", replay.stdout)
        # Nothing of the replay is left: its link, the service's lock file, its directory.
        device = re.search(r"rjlink on (/dev/ttyS(\d+))", replay.stdout)
        self.assertIsNotNone(device, replay.stdout)
        self.assertFalse(os.path.lexists(device.group(1)))
        self.assertFalse(os.path.exists(f"/var/lock/LCK..ttyS{device.group(2)}"))
        for leftover in (TRIGGER,):
            self.assertFalse(os.path.lexists(leftover))
        self.assertEqual([d for d in os.listdir("/tmp") if d.startswith("rjsim-replay-")], [])


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("test_trace.py: must run as root (ptrace, /dev/ttyS<n>); skipped")
        sys.exit(77)
    if shutil.which("strace") is None:
        print("test_trace.py: strace is not installed; skipped")
        sys.exit(77)
    BUILD = os.path.abspath(sys.argv.pop(1))
    result = unittest.main(exit=False).result
    sys.exit(0 if result.wasSuccessful() and not result.skipped else
             77 if result.wasSuccessful() else 1)
