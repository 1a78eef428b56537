"""A session of the terminal simulator on a plain pseudo-terminal: this test
plays rjlink's side of the line (the frames of the shared fixtures) and checks
what the simulator sends, prints and keeps.

Usage: test_rjsim.py <path of the rjsim binary>
"""

import os
import select
import shutil
import subprocess
import sys
import tempfile
import time
import tty
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "..", "tests", "fixtures")
RJSIM = None  # set from the command line

PREAMBLE = b"\xf0\xf0\xa5"
# 07:05:09 on Sunday 10 March 2024.
CLOCK = bytes([7, 5, 9, 10, 3, 24, 7, 0])


def fixture_frames():
    """The frames of sample-tables-frames.txt with the clock filled in."""
    frames = []
    with open(os.path.join(FIXTURES, "sample-tables-frames.txt")) as f:
        for line in f:
            words = line.split("#", 1)[0].split()
            if not words:
                continue
            clock = iter(CLOCK)
            frames.append(bytes(next(clock) if w == "xx" else int(w, 16) for w in words))
    return frames


def fixture_reply_lines():
    with open(os.path.join(FIXTURES, "sample-tables-reply.txt"), "rb") as f:
        return f.read().decode("ascii").split("\r\n")[:-1]


def frame(*values):
    return PREAMBLE + bytes(values) + bytes(16 - len(values))


class Line:
    """rjlink's end of the line: the device behind the simulator's link."""

    def __init__(self, path, timeout=10):
        deadline = time.monotonic() + timeout
        while not os.path.islink(path):
            if time.monotonic() > deadline:
                raise AssertionError(f"{path} did not appear")
            time.sleep(0.02)
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)

    def send(self, data):
        os.write(self.fd, data)

    def read_frame(self, timeout=10):
        """The next 'Z' and sixteen bytes from the terminal."""
        data = b""
        deadline = time.monotonic() + timeout
        while len(data) < 17:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                raise AssertionError(f"no frame from the terminal, got {data!r}")
            data += os.read(self.fd, 17 - len(data))
        if data[0:1] != b"Z":
            raise AssertionError(f"frame without 'Z': {data!r}")
        return data[1:]

    def close(self):
        os.close(self.fd)


class SessionTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.link = os.path.join(self.dir, "ttyS40")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def start(self, script, *extra):
        path = os.path.join(self.dir, "session.txt")
        with open(path, "w") as f:
            f.write(script)
        return subprocess.Popen([RJSIM, "--link", self.link, "--script", path, *extra],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                errors="replace")

    def test_scripted_session(self):
        trigger = os.path.join(self.dir, "zamestnanci")
        proc = self.start(f"""# the service sets the clock first
expect ClockSet
tables
expect TablesBegin
expect TablesEnd
store
event 300 3 0 2 text at 2005-02-01T07:05:00
expect EventAck
event 301 3 1 2 at 2024-03-10T07:05:09
expect EventAck
chip 01AB00FF100A 500 335 3000 ram32 0 2
touch {trigger}
expect TablesChanged
quit
""")
        line = Line(self.link)
        try:
            line.send(frame(11, *CLOCK))
            self.assertEqual(line.read_frame(), bytes([1]) + bytes(15))  # TableRequest
            for f in fixture_frames():
                line.send(f)

            report = line.read_frame()
            self.assertEqual(report, bytes([2, 1, 44, 3, 0, 2, 7, 5, 0, 1, 2, 5, 1, 0, 0, 0]))
            line.send(PREAMBLE + bytes([6]) + b"Prichod".ljust(15))

            report = line.read_frame()
            self.assertEqual(report, bytes([2, 1, 45, 3, 1, 2, 7, 5, 9, 10, 3, 24, 0, 0, 0, 0]))
            line.send(PREAMBLE + bytes([6, 0]) + report[2:])  # the echo, no text

            chip = line.read_frame()
            self.assertEqual(chip, bytes([4, 1, 0xAB, 0, 0xFF, 0x10, 0x0A, 1, 0xF4, 1, 0x4F,
                                          0x0B, 0xB8, 0x80, 0, 2]))
            deadline = time.monotonic() + 10
            while not os.path.exists(trigger) and time.monotonic() < deadline:
                time.sleep(0.02)
            self.assertTrue(os.path.exists(trigger))
            line.send(b"noise" + frame(7, *CLOCK))
            out, err = proc.communicate(timeout=20)
        finally:
            line.close()
            if proc.poll() is None:
                proc.kill()
        self.assertEqual(proc.returncode, 0, out + err)
        self.assertFalse(os.path.lexists(self.link), "the link is removed at the end")

        self.assertIn("<- ClockSet 2024-03-10 07:05:09 (Sun)", out)
        self.assertIn("<- SubjectRecord 2|00FF10A0B0C0|0042|1|-90 (index 2, chip 00FF10A0B0C0, "
                      "digits 00 42, number 1, balance -1:30)", out)
        self.assertIn("<- PermissionRecord 1|0|450|1020|3", out)
        self.assertIn('<- EventAck text "Prichod"', out)
        self.assertIn("<- EventAck for event 301 (no text)", out)
        self.assertIn("-> ChipReport chip 01AB00FF100A, write 500, read 335, end 3000, 32 kB, "
                      "0 NetErr, 2 LostUD", out)
        self.assertIn("<- 5 byte(s) outside any frame", out)
        self.assertIn("<- TablesChanged 2024-03-10 07:05:09 (Sun)", out)
        self.assertIn("received 14 frame(s): ClockSet 1, EventAck 2, PermissionRecord 4, "
                      "SubjectRecord 4, TablesBegin 1, TablesChanged 1, TablesEnd 1; "
                      "sent 4 frame(s): ChipReport 1, EventReport 2, TableRequest 1", out)

        # The store holds what the sample server sent, record for record.
        stored = [l.split()[1] for l in out.splitlines()
                  if l.startswith("  subject ") or l.startswith("  permission ")]
        expected = [l for l in fixture_reply_lines() if l != "-------"]
        self.assertEqual(stored, expected)

    def test_line_speed_sends_a_byte_at_a_time_and_reads_meanwhile(self):
        # Four frames back to back in one write, each with a 'Z' in its data:
        # at 2400 baud 8N2 the 68 bytes take 67 byte times (307 ms) from the
        # first to the last.
        run = []
        for n in range(4):
            run += [0x5A, 2, 0x5A, n, 1, 4] + [0x5A] * 11
        proc = self.start("expect ClockSet\nraw " + " ".join(f"{b:02X}" for b in run)
                          + "\nwait 300\nquit\n", "--line-speed")
        line = Line(self.link)
        try:
            line.send(frame(11, *CLOCK))
            got, reads, answered = b"", 0, False
            first = last = None
            deadline = time.monotonic() + 10
            while len(got) < len(run) and time.monotonic() < deadline:
                if not select.select([line.fd], [], [], 0.5)[0]:
                    continue
                data = os.read(line.fd, 256)
                last = time.monotonic()
                first = first or last
                got += data
                reads += 1
                if len(got) >= 20 and not answered:
                    # rjlink's output while the terminal is still sending
                    line.send(frame(7, *CLOCK))
                    answered = True
            out, err = proc.communicate(timeout=20)
        finally:
            line.close()
            if proc.poll() is None:
                proc.kill()
        self.assertEqual(proc.returncode, 0, out + err)
        self.assertEqual(got, bytes(run))
        span = last - first
        self.assertGreater(span, 0.25, f"68 bytes came in {span * 1000:.0f} ms, in {reads} reads")
        self.assertLess(span, 1.0)
        self.assertGreater(reads, 20, "the bytes came in a few large reads, not one at a time")
        timing = [l for l in out.splitlines() if "line time" in l]
        self.assertEqual(len(timing), 1, out)
        line_ms = int(timing[0].split("line time ")[1].split()[0])
        self.assertTrue(300 <= line_ms < 1000, timing[0])
        # The frame that came during the write was read and shown before the
        # write was over.
        lines = out.splitlines()
        changed = next(i for i, l in enumerate(lines) if "<- TablesChanged" in l)
        sent = next(i for i, l in enumerate(lines) if "-> raw 68 byte(s)" in l)
        self.assertLess(changed, sent, out)

    def test_failed_expect_stops_the_script(self):
        proc = self.start("expect EventAck 300\nsay not reached\n")
        line = Line(self.link)
        try:
            out, _ = proc.communicate(timeout=20)
        finally:
            line.close()
        self.assertEqual(proc.returncode, 1)
        self.assertIn("EXPECT FAILED: no EventAck within 300 ms", out)
        self.assertIn("script stopped at line 1", out)
        self.assertNotIn("not reached", out)
        self.assertFalse(os.path.lexists(self.link))

    def test_stay_ends_on_sigterm_and_removes_the_link(self):
        proc = self.start("say ready\n", "--stay")
        line = Line(self.link)
        try:
            deadline = time.monotonic() + 10
            out = ""
            while "script done" not in out and time.monotonic() < deadline:
                out += proc.stdout.readline()
            self.assertIn("rjsim: script done", out)
            line.send(frame(7, *CLOCK))
            time.sleep(0.3)
            proc.terminate()
            rest, _ = proc.communicate(timeout=20)
        finally:
            line.close()
        self.assertEqual(proc.returncode, 0)
        self.assertIn("<- TablesChanged", rest)
        self.assertIn("stopped by signal 15", rest)
        self.assertFalse(os.path.lexists(self.link))

    def test_never_replaces_what_it_did_not_make(self):
        cases = {
            "file": lambda p: open(p, "w").close(),
            "link to a live device": lambda p: os.symlink("/dev/null", p),
            "link to another path": lambda p: os.symlink(os.path.join(self.dir, "x"), p),
        }
        for name, make in cases.items():
            with self.subTest(name):
                make(self.link)
                before = os.lstat(self.link)
                proc = subprocess.run([RJSIM, "--link", self.link, "--script", os.devnull],
                                      capture_output=True, text=True, timeout=20)
                self.assertEqual(proc.returncode, 2)
                self.assertIn("is not a link left by rjsim", proc.stderr)
                self.assertEqual(os.lstat(self.link), before)
                os.unlink(self.link)

    def test_replaces_a_dangling_link_into_dev_pts(self):
        os.symlink("/dev/pts/999999", self.link)
        proc = subprocess.run([RJSIM, "--link", self.link, "--script", os.devnull],
                              capture_output=True, text=True, timeout=20)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn("replacing the stale link", proc.stdout)
        self.assertFalse(os.path.lexists(self.link))

    @unittest.skipUnless(shutil.which("setpriv") and os.geteuid() == 0,
                         "needs root and setpriv to run rjsim as another user")
    def test_says_it_needs_root_for_dev(self):
        proc = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                               RJSIM, "--port", "41", "--script", os.devnull],
                              capture_output=True, text=True, timeout=20)
        self.assertEqual(proc.returncode, 2)
        self.assertIn("rjsim: must run as root: it creates /dev/ttyS40", proc.stderr)


if __name__ == "__main__":
    RJSIM = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
