"""The line trace black-box: the real rjlink between the terminal simulator and
a small web application of this test, traced with `rjsim --trace` while a
session runs, then replayed with `rjsim --replay`.

Checks that the recording holds exactly the frames both sides saw (the
simulator's own log of what it sent and received, the server's requests and
replies, the service's console log and report), read here with a reader of the
documented format of its own, and never the web application's credentials;
that the console shows the decoded view; that the service runs on after the
trace detaches, and that its end is told as such; that the recording replays
with no difference; and that a changed reply (in the recording, or with
--reply) replays with exactly that difference.

A session with the web server down: each request that could not connect is
recorded as an exchange that failed, with the service's settings, and the
recording replays as it ran (on the device --port names, with the LD_PRELOAD
it is given kept); a report the replayed service ends with is shown with its
invisible bytes written out.

And what root's trace tool must never do: write through a link planted at the
recording's name, trace a process that merely calls itself rjlink, create a
file that a crafted recording names, or hold the service up when it is
stopped (Ctrl-Z) or its console takes no output.

Usage: test_trace.py <build directory>   (as root; exit 77 = skipped)
"""

import base64
import fcntl
import http.server
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

F_SETPIPE_SZ = 1031  # fcntl.F_SETPIPE_SZ, Python 3.10 and later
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
    auth = []
    tables_served = 0

    def do_GET(self):
        WebApp.requests.append(self.requestline)
        if self.headers.get("Authorization"):
            WebApp.auth.append(self.headers.get("Authorization"))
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


def comm_of(pid):
    """A process's name, "" when there is none."""
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().rstrip("\n")
    except OSError:
        return ""


def watches_machine_triggers(pid):
    """Whether rjlink `pid` watches the machine's trigger files: every test
    run gives its services a trigger directory of their own instead, and so
    do the units of instances (--trigger-dir)."""
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            environ = f.read()
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            cmdline = f.read().split(b"\0")
        return b"RJLINK_TRIGGER_DIR=" not in environ and b"--trigger-dir" not in cmdline
    except OSError:
        return False


def running_rjlinks():
    """The process ids of every rjlink on this machine that watches the
    machine's trigger files."""
    return [int(e) for e in os.listdir("/proc")
            if e.isdigit() and comm_of(e) == "rjlink" and watches_machine_triggers(e)]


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
        if flow in ("trigger", "end", "http-fail", "settings"):
            data = bytearray(" ".join(rest).encode())
        else:
            data = bytearray(bytes.fromhex(" ".join(rest)))
        records.append([words[0], flow, connection, data])
    return records


def write_recording(records):
    out = ["rjlink-trace 1"]
    for time_, flow, connection, data in records:
        head = f"{time_} {flow}" + (f" {connection}" if flow.startswith("http-") else "")
        if flow in ("trigger", "end", "http-fail", "settings"):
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


# The web application's credentials, given in the URL as a site may give them:
# rjlink sends them as an Authorization header, which no recording may hold.
USER, PASSWORD = "rjuser", "s3cret-Pass"
CREDENTIALS = base64.b64encode(f"{USER}:{PASSWORD}".encode())


def secrets_in(data):
    """The credentials' forms found in `data` (bytes)."""
    return [s for s in (PASSWORD.encode(), CREDENTIALS, f"{USER}:{PASSWORD}".encode(),
                        CREDENTIALS[:12]) if s in data]


class TraceTest(unittest.TestCase):
    """A simulator and a running rjlink to trace, in a directory of the test."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="rjsim-trace-test-")
        os.chmod(self.dir, 0o755)
        self.procs = []
        self.files = []
        WebApp.requests, WebApp.replies, WebApp.auth, WebApp.tables_served = [], [], [], 0
        self.server = http.server.HTTPServer(("127.0.0.1", 0), WebApp)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.port_number = free_port_number()
        self.device = f"/dev/ttyS{self.port_number - 1}"
        self.lock = f"/var/lock/LCK..ttyS{self.port_number - 1}"
        self.rjsim = os.path.join(BUILD, "rjsim")

    def tearDown(self):
        for p in reversed(self.procs):
            if p.stdin:
                p.stdin.close()
            if p.poll() is None:
                p.send_signal(signal.SIGCONT)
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

    def start_service(self, userinfo=""):
        """The simulator (commands on its standard input) and rjlink against
        the web application, up to the start-up ClockSet."""
        self.sim = self.start([self.rjsim, "--port", str(self.port_number), "--hex"],
                              stdin=subprocess.PIPE, stdout=self.output("rjsim.log"),
                              stderr=subprocess.STDOUT)
        wait_for(lambda: os.path.islink(self.device), 10, self.device)
        service_dir = os.path.join(self.dir, "service")
        os.mkdir(service_dir, 0o755)  # rjlink refuses a directory others may write
        with open(os.path.join(service_dir, "terminal.cfg"), "w") as f:
            f.write(f"[Port]\n{self.port_number}\n[WWWserver]\n"
                    f"http://{userinfo}127.0.0.1:{self.server.server_port}/kalvenix/\n"
                    "[HTTPhost]\ntrace-host\n[Firma]\n7\n")
        env = dict(os.environ, LD_PRELOAD=os.path.join(BUILD, "librjlink_modem_shim.so"))
        self.service = self.start([os.path.join(BUILD, "rjlink")], cwd=service_dir, env=env,
                                  stdout=self.output("rjlink.log"),
                                  stderr=self.output("rjlink.err"))
        wait_for(lambda: "<- ClockSet" in self.read("rjsim.log"), 10, "the start-up ClockSet")
        # rjlink drops what may continue a frame under way when it opened the
        # line: the terminal's first frame comes after a silence.
        time.sleep(0.2)

    def play(self, script, marker, timeout=60):
        """Gives the simulator `script` and waits for its `say marker`."""
        self.sim.stdin.write((script + f"say {marker}\n").encode())
        self.sim.stdin.flush()
        wait_for(lambda: f"# {marker}" in self.read("rjsim.log")
                 or "EXPECT FAILED" in self.read("rjsim.log"), timeout, marker)
        self.assertNotIn("EXPECT FAILED", self.read("rjsim.log"))

    def trace(self, *args, stdout=None, **kw):
        """rjsim --trace on the service, up to strace's attach."""
        trace = self.start([self.rjsim, "--trace", str(self.service.pid), *args], cwd=self.dir,
                           stdout=stdout or self.output("trace.out"),
                           stderr=self.output("trace.err"), **kw)
        wait_for(lambda: "rjsim: tracing rjlink" in self.read("trace.err"), 10, "strace to attach")
        return trace

    def assert_service_answers(self, index, timeout=15):
        """An event goes through the running service: it is not held up."""
        self.play(f"event {index} 0 0 1 at 2026-03-10T17:00:00\nexpect EventAck {timeout * 1000}\n",
                  f"event {index} acknowledged", timeout + 5)
        self.assertIsNone(self.service.poll())


class TraceAndReplay(TraceTest):
    def test_trace_replays_and_shows_a_changed_reply(self):
        # The trace records the trigger file the service deletes by its real
        # name, so this test needs the machine's: any other rjlink would take
        # it first, and tell its own terminal.
        if os.path.exists(TRIGGER):
            self.skipTest(f"{TRIGGER} exists: another rjlink may be waiting for it")
        if running_rjlinks():
            self.skipTest(f"rjlink runs on this machine (process {running_rjlinks()}) and would "
                          f"take the trigger file {TRIGGER}")
        self.start_service(userinfo=f"{USER}:{PASSWORD}@")

        # Someone else's process is refused.
        other = subprocess.run([self.rjsim, "--trace", str(self.sim.pid)], capture_output=True,
                               text=True)
        self.assertEqual(other.returncode, 2)
        self.assertIn("is not rjlink", other.stderr)

        recording = os.path.join(self.dir, "session.trace")
        trace = self.trace("--output", recording)
        self.touched = True
        self.play(SESSION, "session over", 90)
        time.sleep(0.5)
        trace.send_signal(signal.SIGINT)
        self.assertEqual(trace.wait(10), 0, self.read("trace.err"))
        self.assertIn("detached from rjlink", self.read("trace.err"))

        # The service runs on, unchanged: one more event is acknowledged.
        self.assert_service_answers(4)
        self.sim.stdin.close()
        self.sim.send_signal(signal.SIGTERM)
        self.sim.wait(10)
        self.service.send_signal(signal.SIGINT)
        self.service.wait(10)

        # The recording against what both sides saw.
        self.assertEqual(stat.S_IMODE(os.lstat(recording).st_mode), 0o600)
        with open(recording) as f:
            text = f.read()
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
        # The console log as the service wrote it, each line in the order it went out.
        logged = b"".join(bytes(r[3]) for r in records if r[1] == "log")
        with open(os.path.join(self.dir, "rjlink.log"), "rb") as f:
            self.assertIn(logged, f.read())
        self.assertEqual(logged.count(b"RJ posila udalost, index="), 3)
        # The credentials went to the server, and into no record and no comment.
        self.assertTrue(all(a == "Basic " + CREDENTIALS.decode() for a in WebApp.auth),
                        WebApp.auth)
        self.assertEqual(len(WebApp.auth), len(WebApp.requests))
        for r in records:
            self.assertEqual(secrets_in(bytes(r[3])), [], r)
        self.assertEqual(secrets_in(text.encode()), [])
        for request, _ in recorded:
            self.assertIn(b"\r\nAuthorization: Basic (blanked)\r\n", bytes(request))
        # Decoded for people.
        for shown in ["#   terminal -> TableRequest", "#   -> terminal TablesBegin",
                      "#   -> terminal SubjectRecord 300|ABCDEF012345|9876|3|2400",
                      "#   -> terminal EventAck text \"Dobry den Novak\"",
                      "#   -> terminal TablesChanged",
                      "#   request GET /kalvenix/qzsync.php?prikaz=1&httphost=trace-host&firma=7 "
                      "HTTP/1.0",
                      "#   | 300|ABCDEF012345|9876|3|2400",
                      "#   log | ", "RJ posila udalost, index=1",
                      "#   the service found and deleted the trigger file /zamestnanci"]:
            self.assertIn(shown, text)
        # The console showed the decoded view: what each record means with its
        # time, no bytes; the same as --decode of the recording.
        view = self.read("trace.out")
        decoded = subprocess.run([self.rjsim, "--decode", recording], capture_output=True,
                                 text=True)
        self.assertEqual(decoded.returncode, 0, decoded.stderr)
        self.assertEqual([l for l in view.splitlines() if not l.startswith("#")],
                         decoded.stdout.splitlines())
        self.assertRegex(decoded.stdout, r"(?m)^\d\d:\d\d:\d\d\.\d{3} terminal -> TableRequest$")
        self.assertRegex(decoded.stdout, r"(?m)^\d\d:\d\d:\d\d\.\d{3} request GET /kalvenix/")
        self.assertNotIn("47 45 54 20", view)  # "GET " in hex
        self.assertNotIn("http-out", view)
        self.assertEqual(secrets_in(view.encode()), [])

        # Replayed as recorded: no difference. The replay plays the trigger
        # file in a directory of its own: the machine's /zamestnanci, there
        # meanwhile (as one a web application made for another rjlink), is
        # neither taken nor in the way.
        with open(TRIGGER, "x") as f:
            f.write("not the replay's\n")
        replay = subprocess.run([self.rjsim, "--replay", recording], capture_output=True,
                                text=True, timeout=120)
        with open(TRIGGER) as f:
            self.assertEqual(f.read(), "not the replay's\n")
        os.unlink(TRIGGER)
        self.assertEqual(replay.returncode, 0, replay.stdout + replay.stderr)
        frames = line_out_frames(records)
        self.assertEqual(len(frames), 23)  # 10 + 3 acks + the notice + 9
        self.assertIn(f"replay: no difference ({len(frames)} frame(s) to the terminal, "
                      "5 request(s))", replay.stdout)
        self.assertFalse(os.path.lexists(TRIGGER))

        # The first table reply changed: the last permission's option 0 -> 2. Byte 8 of
        # a PermissionRecord is no clock byte, and the TablesEnd after it carries
        # its own clock there, so exactly one frame differs. Once by editing the
        # recording, once with --reply and the changed body.
        table_connection = next(r[2] for r in records if r[1] == "http-out"
                                and b"prikaz=1" in r[3])
        table_exchange = 1 + next(i for i, x in enumerate(recorded) if b"prikaz=1" in x[0])
        changed_body = TABLES.replace(b"|660|0\r\n", b"|660|2\r\n")
        self.assertNotEqual(changed_body, TABLES)
        body_path = os.path.join(self.dir, "changed-body.txt")
        with open(body_path, "wb") as f:
            f.write(changed_body)
        changed = 0
        for r in records:
            if r[1] == "http-in" and r[2] == table_connection and b"|660|0\r\n" in r[3]:
                r[3] = bytearray(bytes(r[3]).replace(b"|660|0\r\n", b"|660|2\r\n"))
                changed += 1
        self.assertEqual(changed, 1)
        changed_path = os.path.join(self.dir, "changed.trace")
        with open(changed_path, "w") as f:
            f.write(write_recording(records))
        # --rjlink: a copy of the binary elsewhere is the one run.
        other_binary = os.path.join(self.dir, "other", "rjlink")
        os.mkdir(os.path.dirname(other_binary))
        shutil.copy2(os.path.join(BUILD, "rjlink"), other_binary)
        for args in ([changed_path],
                     [recording, "--reply", f"{table_exchange}={body_path}",
                      "--rjlink", other_binary]):
            replay = subprocess.run([self.rjsim, "--replay", *args], capture_output=True,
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
            self.assertFalse(os.path.lexists(TRIGGER))
            self.assertEqual([d for d in os.listdir("/tmp") if d.startswith("rjsim-replay-")], [])
        self.assertIn(f"; {other_binary} on /dev/ttyS", replay.stdout)
        # Options that cannot be met are refused before anything starts.
        for args, says in ((["--rjlink", os.path.join(self.dir, "none")], "cannot run"),
                           (["--reply", f"6={body_path}"], "the recording has 5 exchange(s)"),
                           (["--reply", f"1={os.path.join(self.dir, 'none')}"], "cannot read")):
            refused = subprocess.run([self.rjsim, "--replay", recording, *args],
                                     capture_output=True, text=True, timeout=30)
            self.assertEqual(refused.returncode, 2, refused.stdout + refused.stderr)
            self.assertIn(says, refused.stderr)

    def test_the_end_of_the_service_is_recorded(self):
        """The service ends during the trace: its report and its end are in the
        recording, and the trace says it ended, not that it detached."""
        self.start_service()
        recording = os.path.join(self.dir, "end.trace")
        trace = self.trace("--output", recording)
        self.play("event 1 0 0 1 at 2026-03-10T07:00:00\nexpect EventAck 15000\n", "acked")
        self.service.send_signal(signal.SIGINT)
        self.service.wait(10)
        self.assertEqual(trace.wait(10), 0, self.read("trace.err"))
        self.assertIn(f"rjsim: rjlink {self.service.pid} ended (killed by SIGINT)",
                      self.read("trace.err"))
        self.assertNotIn("detached", self.read("trace.err"))
        with open(recording) as f:
            records = read_recording(f.read())
        report = b"".join(bytes(r[3]) for r in records if r[1] == "report")
        with open(os.path.join(self.dir, "rjlink.err"), "rb") as f:
            self.assertEqual(report, f.read())
        self.assertIn(b"Exception EControlC", report)
        self.assertEqual(records[-1][1:3], ["end", 0])
        self.assertEqual(bytes(records[-1][3]), b"killed by SIGINT")
        self.assertIn("the service ended: killed by SIGINT", self.read("trace.out"))


def free_device():
    """The last /dev/ttyS<n> (n from 40 to 99) that is neither there nor locked:
    not the one a replay would take by itself."""
    for dev in range(99, 39, -1):
        if not os.path.lexists(f"/dev/ttyS{dev}") and \
                not os.path.exists(f"/var/lock/LCK..ttyS{dev}"):
            return f"/dev/ttyS{dev}"
    raise unittest.SkipTest("no free device between /dev/ttyS40 and /dev/ttyS99")


class ServerDown(TraceTest):
    def test_a_session_with_the_server_down_replays_as_it_ran(self):
        self.server.shutdown()  # nothing listens on its port any more
        self.server.server_close()
        self.start_service()
        recording = os.path.join(self.dir, "down.trace")
        trace = self.trace("--output", recording)
        self.play("tables\nwait 3000\nevent 1 0 0 1 at 2026-03-10T07:00:00\nwait 3000\n",
                  "session over")
        trace.send_signal(signal.SIGINT)
        self.assertEqual(trace.wait(10), 0, self.read("trace.err"))
        with open(recording) as f:
            text = f.read()
        records = read_recording(text)
        failed = [bytes(r[3]) for r in records if r[1] == "http-fail"]
        port = self.server.server_port
        self.assertGreaterEqual(len(failed), 2, text)
        for words in failed:
            self.assertEqual(words, f"127.0.0.1:{port} ECONNREFUSED".encode(), text)
        self.assertEqual([bytes(r[3]) for r in records if r[1] == "settings"],
                         [b"path=/kalvenix/ httphost=trace-host firma=7"], text)
        self.assertIn(f"{len(failed)} HTTP connection(s) failed", text)

        # The replay: on the device given, with a harmless library preloaded
        # that the service keeps, asking with the recorded settings.
        device = free_device()
        harmless = "libm.so.6"
        replay = self.start([self.rjsim, "--replay", recording, "--port", device],
                            stdout=self.output("replay.out"), stderr=subprocess.STDOUT,
                            env=dict(os.environ, LD_PRELOAD=harmless))
        environ, settings, cmdline, cwd = [], [], [], []

        def replayed_service_seen():
            for e in os.listdir("/proc"):
                try:
                    with open(f"/proc/{e}/stat") as f:
                        stat_ = f.read()
                    if e.isdigit() and comm_of(e) == "rjlink" and \
                            int(stat_.rsplit(")", 1)[1].split()[1]) == replay.pid:
                        with open(f"/proc/{e}/environ", "rb") as f:
                            environ.extend(f.read().split(b"\0"))
                        with open(f"/proc/{e}/cwd/terminal.cfg") as f:
                            settings.extend(f.read().splitlines())
                        with open(f"/proc/{e}/cmdline", "rb") as f:
                            cmdline.extend(f.read().split(b"\0")[1:-1])
                        cwd.append(os.readlink(f"/proc/{e}/cwd"))
                        return True
                except (OSError, ValueError, IndexError):
                    pass
            return False

        wait_for(replayed_service_seen, 20, "the replayed rjlink")
        self.assertEqual(replay.wait(120), 0, self.read("replay.out"))
        out = self.read("replay.out")
        shim = os.path.join(BUILD, "librjlink_modem_shim.so")
        self.assertIn(f"LD_PRELOAD={harmless}:{shim}".encode(), environ)
        # Trigger files of its own, in its scratch directory.
        self.assertEqual(cmdline, [b"--trigger-dir", f"{cwd[0]}/triggers".encode()])
        # No request reached a server when recorded: the settings come from the recording.
        self.assertEqual(settings[4:], ["[HTTPhost]", "trace-host", "[Firma]", "7"])
        self.assertTrue(settings[3].endswith("/kalvenix/"), settings)
        self.assertIn(f"rjlink on {device}\n", out)
        self.assertIn(f"replay: no difference (", out)
        self.assertIn(f", {len(failed)} request(s))", out)
        self.assertIn(f"exchange 1 could not connect when recorded (127.0.0.1:{port} "
                      "ECONNREFUSED): refused now", out)
        self.assertFalse(os.path.lexists(device))
        self.assertFalse(os.path.exists(device.replace("/dev/tty", "/var/lock/LCK..tty")))

    def test_the_replay_takes_only_a_device_of_its_own(self):
        recording = os.path.join(self.dir, "short.trace")
        with open(recording, "w") as f:
            f.write("rjlink-trace 1\n"
                    "1797490923.313825 line-in 5A 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n")
        for port in ("/dev/ttyS0", "1", "/dev/ttyS100", "/dev/ttyS39"):
            run = subprocess.run([self.rjsim, "--replay", recording, "--port", port],
                                 capture_output=True, text=True, timeout=30)
            self.assertEqual(run.returncode, 2, port + run.stdout + run.stderr)
            self.assertIn("only /dev/ttyS40 to /dev/ttyS99", run.stderr)
        # A device that is there already is not taken over.
        device = free_device()
        os.symlink("/dev/null", device)
        self.addCleanup(os.unlink, device)
        run = subprocess.run([self.rjsim, "--replay", recording, "--port", device],
                             capture_output=True, text=True, timeout=30)
        self.assertEqual(run.returncode, 2, run.stdout + run.stderr)
        self.assertIn(f"cannot link {device}", run.stderr)
        self.assertEqual(os.readlink(device), "/dev/null")

    def test_the_report_shows_invisible_bytes_written_out(self):
        # A service that ends at once with a report holding a byte-order mark
        # and control bytes (a terminal escape).
        fake = os.path.join(self.dir, "rjlink")
        with open(fake, "w") as f:
            f.write("#!/bin/sh\nprintf '\\357\\273\\277Exception EInOutError \\033[2J\\a in "
                    "vr\\303\\241tnice\\n' >&2\nexit 1\n")
        os.chmod(fake, 0o755)
        recording = os.path.join(self.dir, "short.trace")
        with open(recording, "w") as f:
            f.write("rjlink-trace 1\n"
                    "1797490923.313825 line-in 5A 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n")
        run = subprocess.run([self.rjsim, "--replay", recording, "--rjlink", fake],
                             capture_output=True, timeout=60)
        out = run.stdout
        self.assertIn(b"rjlink ended before the replay was over:\n"
                      b"\\xEF\\xBB\\xBFException EInOutError \\x1B[2J\\x07 in "
                      b"vr\xc3\xa1tnice\n", out)
        self.assertNotIn(b"\xef\xbb\xbf", out)
        self.assertNotIn(b"\x1b", out)


class TraceSafety(TraceTest):
    """What a local user or a crafted recording could make of the trace tool
    that root runs."""

    def test_a_link_planted_at_the_recording_is_not_followed(self):
        self.start_service()
        # A root-only file, and a local user's links to it where the recording goes.
        secret_dir = os.path.join(self.dir, "root-only")
        os.mkdir(secret_dir, 0o700)
        secret = os.path.join(secret_dir, "precious")
        with open(secret, "w") as f:
            f.write("precious\n")
        cwd = os.path.join(self.dir, "shared")
        os.mkdir(cwd)
        os.chmod(cwd, 0o1777)
        default_name = os.path.join(cwd, f"rjlink-{self.service.pid}.trace")
        os.symlink(secret, default_name)
        existing = os.path.join(cwd, "existing.trace")
        with open(existing, "w") as f:
            f.write("kept\n")
        for args in ([], ["--output", default_name], ["--output", existing]):
            run = subprocess.run([self.rjsim, "--trace", str(self.service.pid), *args], cwd=cwd,
                                 capture_output=True, text=True, timeout=30)
            self.assertEqual(run.returncode, 2, run.stdout + run.stderr)
            self.assertIn("exists (a file or a link): nothing is overwritten", run.stderr)
        with open(secret) as f:
            self.assertEqual(f.read(), "precious\n")
        with open(existing) as f:
            self.assertEqual(f.read(), "kept\n")
        self.assertTrue(os.path.islink(default_name))
        self.assertIsNone(self.service.poll())

    def test_a_process_named_rjlink_is_not_rjlink(self):
        # Any user can run a program of their own under the name rjlink, with a
        # terminal open as rjlink has its line.
        own = os.path.join(self.dir, "user", "rjlink")
        os.mkdir(os.path.dirname(own))
        shutil.copy2(shutil.which("sleep"), own)
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        impostor = self.start([own, "60"], user=65534, group=65534, pass_fds=(slave,))
        wait_for(lambda: comm_of(impostor.pid) == "rjlink", 10, "the impostor's name")
        cwd = os.path.join(self.dir, "cwd")
        os.mkdir(cwd)
        run = subprocess.run([self.rjsim, "--trace", str(impostor.pid)], cwd=cwd,
                             capture_output=True, text=True, timeout=30)
        self.assertEqual(run.returncode, 2, run.stdout + run.stderr)
        self.assertIn(f"process {impostor.pid} is not rjlink: it runs {own}, not ", run.stderr)
        self.assertEqual(os.listdir(cwd), [])
        self.assertEqual(impostor.poll(), None)
        with open(f"/proc/{impostor.pid}/status") as f:
            self.assertIn("TracerPid:\t0\n", f.read())

    def test_a_recording_names_no_other_file_to_create(self):
        target_dir = os.path.join(self.dir, "root-only")
        os.mkdir(target_dir, 0o700)
        target = os.path.join(target_dir, "planted")
        crafted = os.path.join(self.dir, "crafted.trace")
        for trigger in (target, "/zamestnanci/../" + target.lstrip("/")):
            with open(crafted, "w") as f:
                f.write("rjlink-trace 1\n"
                        "1797490923.313825 line-in 5A 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
                        f"1797490924.000000 trigger {trigger}\n")
            run = subprocess.run([self.rjsim, "--replay", crafted], capture_output=True,
                                 text=True, timeout=60)
            self.assertEqual(run.returncode, 2, run.stdout + run.stderr)
            self.assertIn("line 3: a trigger record names /zamestnanci or /kategorie", run.stderr)
            self.assertFalse(os.path.lexists(target))


class TraceNeverHoldsTheService(TraceTest):
    """A trace that cannot go on detaches instead of stopping rjlink: strace
    holds the service at every system call until rjsim takes its output."""

    def test_ctrl_z_detaches(self):
        self.start_service()
        # A process group of its own in this session, as a shell's job: Ctrl-Z
        # stops the whole group.
        trace = self.trace(process_group=0)
        os.killpg(trace.pid, signal.SIGTSTP)
        self.assertEqual(trace.wait(10), 0, self.read("trace.err"))
        self.assertIn(f"detached from rjlink {self.service.pid} on Ctrl-Z", self.read("trace.err"))
        self.assert_service_answers(1)

    def test_a_console_that_takes_no_output_detaches(self):
        self.start_service()
        # A pipe that nobody reads, at its smallest: the trace's output fills it soon.
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        fcntl.fcntl(write_end, F_SETPIPE_SZ, 4096)
        with os.fdopen(write_end, "w") as stalled:
            trace = self.trace("--hex", stdout=stalled)
        self.play("tables\nexpect TablesEnd 15000\ntables\nexpect TablesEnd 15000\n", "tables done")
        self.assertEqual(trace.wait(30), 1, self.read("trace.err"))
        self.assertIn("the console took no output for 5 s: detached from rjlink",
                      self.read("trace.err"))
        self.assert_service_answers(1)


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
