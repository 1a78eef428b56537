"""The system test's checks, in the order they run (run-guest-checks).

Each check takes the System (run-guest-checks) and returns a short detail or
raises CheckFailed. Later checks build on earlier ones: the instances that
the setup starts are the ones the terminal checks talk to.
"""

import json
import os
import subprocess
import time

class CheckFailed(Exception):
    pass


# Frame markers and command bytes of the terminal line (docs/protocol.md).
TO_TERMINAL = b"\xf0\xf0\xa5"
FROM_TERMINAL = b"Z"
FRAME_SIZE = 16
TABLE_REQUEST, EVENT_REPORT = 1, 2
CLOCK_SET, TABLES_BEGIN, SUBJECT_RECORD, PERMISSION_RECORD = 11, 2, 3, 4
TABLES_END, EVENT_ACK, TABLES_CHANGED = 5, 6, 7

# The guest's address for the web server (forwarded to the host's loopback)
# and the path the sample serves qzsync.php under.
WEB_ADDRESS = "10.0.2.100"
SERVER_URL = f"http://{WEB_ADDRESS}/kalvenix/"
# The instances, as the operator guide's "Several terminals" sets them up.
INSTANCES = {"hall": 2, "gate": 3}  # name -> port number (COM2, COM3)
TEST_DISK_MOUNT = "/srv/rjtest"


def describe(frame):
    return " ".join(f"{b:02X}" for b in frame)

METRICS_DIR = "/var/lib/prometheus/node-exporter"
# Where rjstatus-metrics.service writes; the collector's rjlink.prom links there.
METRICS_RUN_DIR = "/run/rjstatus-metrics"
TRIGGER_PATH_UNIT = "rjlink-triggers.path"
# What the sample data holds (tools/sample-server/sample-data.txt).
SAMPLE_EMPLOYEES, SAMPLE_PERMISSIONS = 4, 4
# rjlink@.service restarts 5 s after a failure; the guest is slow under TCG.
RESTART_WAIT = 60
FRAME_WAIT = 45

# What the file-system snapshots leave out: the kernel's and systemd's own
# trees, logs and caches, the package database, the test's disk.
SNAPSHOT = ("find / -xdev \\( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp"
            " -o -path /var/log -o -path /var/cache -o -path /var/lib/dpkg -o -path /var/tmp"
            " -o -path /var/lib/systemd/random-seed -o -path /var/lib/systemd/timers"
            f" -o -path {TEST_DISK_MOUNT} \\) -prune -o -print | sort")
# Left after a purge on purpose: the site's settings (the operator guide:
# /var/lib/rjlink stays) and the collector's directory this test made.
KEPT_AFTER_PURGE = ("/var/lib/rjlink", "/var/lib/prometheus")
# promtool's naming advice that the published metrics do not follow, for
# now: rjlink_restarts_total is a gauge (restarts in a sliding 24 hours, it
# also falls), and renaming it would break the alerts and dashboards sites
# built on rjstatus(1). Every other finding of promtool check metrics fails.
KNOWN_METRICS_LINT = {'rjlink_restarts_total non-counter metrics should not have "_total" suffix'}


def unit(name):
    return f"rjlink@{name}.service"


def event_report(index, code, pass_type, place, want_text, tail=(0x11, 0x22, 0x33)):
    """An EventReport of 10 March 2026, 07:05:09, with bytes 14-16 as given."""
    return bytes([EVENT_REPORT, index >> 8, index & 0xFF, code, pass_type, place,
                  7, 5, 9, 10, 3, 26, want_text, *tail])


def table_request():
    return bytes([TABLE_REQUEST] + [0] * 15)


def rjstatus(system, extra=""):
    """rjstatus's judgement of the guest's journal, as JSON, by instance name."""
    status, output = system.agent.run(f"rjstatus --json {extra}")
    try:
        report = json.loads(output.strip().splitlines()[-1])
    except (ValueError, IndexError):
        raise CheckFailed(f"rjstatus --json {extra} (status {status}) printed no JSON:\n{output}")
    instances = {}
    for entry in report["instances"]:
        for name in INSTANCES:
            if name in (entry.get("name") or ""):
                instances[name] = entry
    return status, report, instances


def main_pid(system, name):
    return int(system.agent.check(f"systemctl show -p MainPID --value {unit(name)}").strip() or 0)


def wait_guest(system, command, timeout, what):
    deadline = time.time() + timeout
    while True:
        status, output = system.agent.run(command)
        if status == 0:
            return output
        if time.time() > deadline:
            raise CheckFailed(f"{what}: not within {timeout} s (last: {output.strip()})")
        time.sleep(1)


# ---- installation and set-up ---------------------------------------------------------


def install(system):
    agent = system.agent
    agent.check(f"mkdir -p {TEST_DISK_MOUNT} && mount -o ro /dev/vdb {TEST_DISK_MOUNT}")
    agent.check(f"mkdir -p /run/rjtest && {SNAPSHOT} >/run/rjtest/files-before; cp /etc/passwd /run/rjtest/passwd-before;"
                " cp /etc/group /run/rjtest/group-before", 180)
    output = agent.check(f"dpkg -i {TEST_DISK_MOUNT}/rjlink.deb 2>&1")
    agent.check("test -x /usr/bin/rjlink && systemctl cat rjlink@.service >/dev/null")
    # The installation starts no relay and no metrics job (they need the
    # site's settings first); it enables and starts only the path unit that
    # hands the trigger files to the instances (the operator guide).
    running = agent.run("systemctl list-units --no-legend --plain --state=active 'rjlink*' 'rjstatus*'"
                        " | cut -d' ' -f1")[1].split()
    if running != [TRIGGER_PATH_UNIT]:
        raise CheckFailed(f"active after the installation: {running}, should be only {TRIGGER_PATH_UNIT}")
    if agent.run(f"systemctl is-enabled -q {TRIGGER_PATH_UNIT}")[0] != 0:
        raise CheckFailed(f"{TRIGGER_PATH_UNIT} is not enabled")
    return output.strip().splitlines()[-1] + f"; only {TRIGGER_PATH_UNIT} active"


def set_up_instances(system):
    """The operator guide's "Several terminals", word for word but the values."""
    agent = system.agent
    names = " ".join(INSTANCES)
    agent.check(f"for t in {names}; do install -d -m 0750 /var/lib/rjlink/$t; "
                "install -m 0600 /usr/share/doc/rjlink/terminal.cfg.example /var/lib/rjlink/$t/terminal.cfg; done")
    for name, port in INSTANCES.items():
        cfg = f"/var/lib/rjlink/{name}/terminal.cfg"
        agent.check(f"sed -i '2s/.*/{port}/' {cfg} && sed -i '4s|.*|{SERVER_URL}|' {cfg} && "
                    f"sed -i '6s/.*/{name}/' {cfg}")
    # The preflight check the guide asks for before the first start.
    status, report = agent.run("cd /var/lib/rjlink/hall && rjcheck")
    if status != 0:
        raise CheckFailed(f"rjcheck in /var/lib/rjlink/hall: status {status}\n{report}")
    # The metrics timer, as the guide's "Alerts" enables it.
    agent.check(f"mkdir -p {METRICS_DIR} && systemctl enable --now rjstatus-metrics.timer")
    system.marks = {name: t.mark() for name, t in system.terminals.items()}
    agent.check(f"systemctl enable --now {' '.join(unit(n) for n in INSTANCES)}")
    wait_guest(system, " && ".join(f"systemctl is-active -q {unit(n)}" for n in INSTANCES), 30,
               "both instances active")
    return f"rjcheck clean; {', '.join(unit(n) for n in INSTANCES)} active"


# ---- the terminal line ---------------------------------------------------------------


def clock_set_and_line(system):
    details = []
    for name, terminal in system.terminals.items():
        frame = terminal.wait_for(CLOCK_SET, system.marks[name], FRAME_WAIT)
        if frame is None:
            raise CheckFailed(f"{name}: no ClockSet within {FRAME_WAIT} s; frames: "
                              f"{[describe(f) for f in terminal.frames_since(system.marks[name])]}")
        if frame[8] != 0 or not (1 <= frame[4] <= 31 and 1 <= frame[5] <= 12 and 1 <= frame[7] <= 7):
            raise CheckFailed(f"{name}: ClockSet without a clock: {describe(frame)}")
        line = terminal.line_settings()
        want = {"ispeed": 2400, "ospeed": 2400, "data_bits": 8, "stop_bits": 2, "parity": False}
        if line != want:
            raise CheckFailed(f"{name} (COM{terminal.port_number}): the line is {line}, should be {want}")
        details.append(f"{name} ClockSet {describe(frame[:8])}, line 2400 8N2")
    return "; ".join(details)


def table_transfer(system):
    details = []
    for name, terminal in system.terminals.items():
        mark = terminal.mark()
        terminal.send(table_request())
        if terminal.wait_for(TABLES_END, mark, FRAME_WAIT) is None:
            raise CheckFailed(f"{name}: no TablesEnd within {FRAME_WAIT} s; frames: "
                              f"{[describe(f) for f in terminal.frames_since(mark)]}")
        commands = [f[0] for f in terminal.frames_since(mark)]
        want = ([TABLES_BEGIN] + [SUBJECT_RECORD] * SAMPLE_EMPLOYEES + [PERMISSION_RECORD] * SAMPLE_PERMISSIONS
                + [TABLES_END])
        if commands[:len(want)] != want:
            raise CheckFailed(f"{name}: the transfer was {commands}, should be {want}")
        details.append(f"{name} {SAMPLE_EMPLOYEES} + {SAMPLE_PERMISSIONS} records")
    return "; ".join(details)


def events(system):
    hall, gate = system.terminals["hall"], system.terminals["gate"]
    before = len(system.stored_events())
    # hall: an arrival that asks for a display text.
    mark = hall.mark()
    hall.send(event_report(300, 0, 0, 2, 1))
    ack = hall.wait_for(EVENT_ACK, mark, FRAME_WAIT)
    if ack is None:
        raise CheckFailed(f"hall: no EventAck within {FRAME_WAIT} s")
    if not ack[1:].startswith(b"Prichod"):
        raise CheckFailed(f"hall: the EventAck should carry the text Prichod: {describe(ack)}")
    # gate: a departure without text; the acknowledgment echoes the report.
    report = event_report(17, 3, 1, 5, 0)
    mark = gate.mark()
    gate.send(report)
    ack = gate.wait_for(EVENT_ACK, mark, FRAME_WAIT)
    if ack is None:
        raise CheckFailed(f"gate: no EventAck within {FRAME_WAIT} s")
    if ack[1] != 0 or ack[2:] != report[2:]:
        raise CheckFailed(f"gate: the EventAck should echo the report: {describe(ack)} for {describe(report)}")
    stored = system.stored_events()[before:]
    want = [(300, 0, 0, 2, "hall"), (17, 3, 1, 5, "gate")]
    if stored != want:
        raise CheckFailed(f"the sample's database holds {stored}, should be {want}")
    return "both acknowledged and stored, with and without text"


def trigger_file(system):
    marks = {name: t.mark() for name, t in system.terminals.items()}
    system.agent.check("touch /zamestnanci")
    missing = [name for name, t in system.terminals.items()
               if t.wait_for(TABLES_CHANGED, marks[name], FRAME_WAIT) is None]
    if missing:
        raise CheckFailed(f"no TablesChanged within {FRAME_WAIT} s at: {', '.join(missing)}")
    wait_guest(system, "! test -e /zamestnanci", 30, "/zamestnanci removed")
    return "TablesChanged at both terminals, /zamestnanci removed"


# ---- stop, kill, a dead server: the journal and rjstatus -----------------------------


def clean_stop(system):
    system.agent.check(f"systemctl stop {unit('gate')}")
    status, report, instances = rjstatus(system)
    gate, hall = instances.get("gate"), instances.get("hall")
    if not gate or not hall:
        raise CheckFailed(f"rjstatus does not show both instances: {report}")
    if gate["state"] != "stopped" or gate["verdict"] == "critical":
        raise CheckFailed(f"rjstatus on the stopped gate: state {gate['state']}, verdict {gate['verdict']}")
    if hall["state"] != "running":
        raise CheckFailed(f"rjstatus on hall: state {hall['state']}, should be running")
    mark = system.terminals["gate"].mark()
    system.agent.check(f"systemctl start {unit('gate')}")
    if system.terminals["gate"].wait_for(CLOCK_SET, mark, FRAME_WAIT) is None:
        raise CheckFailed("gate sent no ClockSet after its start")
    return f"gate stopped: verdict {gate['verdict']}; started again"


def kill_and_restart(system):
    agent = system.agent
    lock = f"/run/lock/LCK..ttyS{INSTANCES['hall'] - 1}"
    old = main_pid(system, "hall")
    held = int(agent.check(f"cat {lock}").strip())
    if held != old:
        raise CheckFailed(f"{lock} holds {held}, hall's rjlink is {old}")
    mark = system.terminals["hall"].mark()
    agent.check(f"kill -9 {old}")
    new = int(wait_guest(system, f"pid=$(systemctl show -p MainPID --value {unit('hall')}); "
                         f"[ \"$pid\" != 0 ] && [ \"$pid\" != {old} ] && systemctl is-active -q {unit('hall')} "
                         "&& echo $pid", RESTART_WAIT, "hall restarted by systemd").strip())
    if system.terminals["hall"].wait_for(CLOCK_SET, mark, FRAME_WAIT) is None:
        raise CheckFailed("the restarted hall sent no ClockSet: the stale lock was not taken over?")
    held = int(agent.check(f"cat {lock}").strip())
    if held != new:
        raise CheckFailed(f"{lock} holds {held} after the restart, the new rjlink is {new}")
    journal = agent.check(f"journalctl -b -o cat -u {unit('hall')}")
    if "status=9/KILL" not in journal:
        raise CheckFailed(f"the journal does not show the kill:\n{journal[-2000:]}")
    status, report, instances = rjstatus(system)
    hall = instances["hall"]
    if hall["state"] != "running" or not hall["restarts"]:
        raise CheckFailed(f"rjstatus on hall after the kill: {hall}")
    return f"pid {old} killed, {new} took the lock over; rjstatus: running, {hall['restarts']} restart(s)"


def dead_web_server(system):
    system.stop_web_server()
    hall = system.terminals["hall"]
    mark = hall.mark()
    hall.send(event_report(301, 0, 0, 2, 1))
    if hall.wait_for(EVENT_ACK, mark, 10) is not None:
        raise CheckFailed("hall got an EventAck with the web server down")
    wait_guest(system, f"journalctl -b -o cat -u {unit('hall')} | grep -q 'index=301'", 30,
               "the event in the journal")
    # Within the threshold: not critical for the unstored event. rjlink logs
    # nothing after a failed exchange, so the event shows as awaited until a
    # later line of the instance's.
    status, report, instances = rjstatus(system)
    now = instances["hall"]
    if (now["last_event_outcome"] not in ("awaited", "unanswered") or now["unstored_events"] != 1
            or now["verdict"] == "critical"):
        raise CheckFailed(f"rjstatus right after the event: {now}")
    # Past it (15 minutes): critical, with the advice to run rjcheck --event.
    later = system.agent.check("date -d '+20 minutes' '+%Y-%m-%d %H:%M:%S'").strip()
    status, report, instances = rjstatus(system, f"--now '{later}'")
    hall_later = instances["hall"]
    if hall_later["verdict"] != "critical" or status != 2:
        raise CheckFailed(f"rjstatus 20 minutes later: exit status {status}, {hall_later}")
    if not any("rjcheck --event" in advice for advice in hall_later["advice"]):
        raise CheckFailed(f"rjstatus's advice does not name rjcheck --event: {hall_later['advice']}")
    if instances["gate"]["verdict"] == "critical":
        raise CheckFailed(f"gate is critical: {instances['gate']}")
    return "no EventAck; rjstatus: unanswered, not critical now, critical 20 minutes on (exit 2)"


# ---- metrics and alert rules ---------------------------------------------------------


def metrics_and_alerts(system):
    """With gate stopped on purpose and hall's event unstored, the timer's next
    rjlink.prom makes the shipped rules fire for hall after 15 minutes, and for
    gate only after an hour (a clean stop is no emergency)."""
    agent = system.agent
    agent.check(f"systemctl stop {unit('gate')}")
    since = int(agent.check("date +%s").strip())
    wait_guest(system, f"[ $(stat -L -c %Y {METRICS_DIR}/rjlink.prom 2>/dev/null || echo 0) -gt {since} ]",
               90, "rjlink.prom rewritten by rjstatus-metrics.timer")
    prom = agent.check(f"cat {METRICS_DIR}/rjlink.prom")
    work = system.work
    with open(os.path.join(work, "rjlink.prom"), "w") as f:
        f.write(prom)
    result = subprocess.run(["promtool", "check", "metrics"], input=prom, capture_output=True, text=True)
    findings = [line for line in (result.stdout + result.stderr).splitlines()
                if line.strip() and line.strip() not in KNOWN_METRICS_LINT]
    if result.returncode != 0 and (findings or not result.stdout + result.stderr):
        raise CheckFailed(f"promtool check metrics: {result.stdout}{result.stderr}")
    series = []
    for line in prom.splitlines():
        if not line or line.startswith("#"):
            continue
        selector, value = line.rsplit(" ", 1)
        if "{" in selector:
            selector = selector[:-1] + ',instance="guest:9100",job="node"}'
        else:
            selector += '{instance="guest:9100",job="node"}'
        series.append((selector, value))
    firing = 'count by (alertname, name) (ALERTS{alertstate="firing"})'
    expected = {
        "30m": [("RjlinkEventsNotStored", "rjlink@hall.service")],
        "70m": [("RjlinkEventsNotStored", "rjlink@hall.service"), ("RjlinkStopped", "rjlink@gate.service")],
    }
    lines = ["rule_files:", "  - rjlink-alerts.yml", "evaluation_interval: 1m", "tests:",
             "  - interval: 1m", "    input_series:"]
    for selector, value in series:
        lines += [f"      - series: '{selector}'", f"        values: '{value}x90'"]
    lines.append("    promql_expr_test:")
    for at, alerts in expected.items():
        lines += [f"      - expr: '{firing}'", f"        eval_time: {at}", "        exp_samples:"]
        lines += [f"          - labels: '{{alertname=\"{a}\", name=\"{n}\"}}'\n            value: 1"
                  for a, n in alerts]
    rules_dir = os.path.join(work, "alerts")
    os.makedirs(rules_dir, exist_ok=True)
    subprocess.run(["cp", os.path.join(system.source, "packaging/rjlink-alerts.yml"), rules_dir], check=True)
    with open(os.path.join(rules_dir, "test.yml"), "w") as f:
        f.write("\n".join(lines) + "\n")
    result = subprocess.run(["promtool", "test", "rules", "test.yml"], cwd=rules_dir,
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise CheckFailed(f"the alert rules over the guest's rjlink.prom:\n{result.stdout}{result.stderr}\n"
                          f"rjlink.prom:\n{prom}")
    agent.check(f"systemctl start {unit('gate')}")
    return ("rjlink.prom from the timer; fired: EventsNotStored(hall) at 30 min, "
            "+ Stopped(gate) at 70 min, nothing else")


# ---- the sandbox, from inside the real units -------------------------------------


def sandbox_probes(system):
    """Each instance started with a drop-in that replaces only its ExecStart=
    by tests/system/sandbox-probe: the probe runs with all else of the unit."""
    agent = system.agent
    token = f"rjtest-probe-{int(time.time())}"
    units = " ".join(unit(n) for n in INSTANCES)
    dropins = {name: f"/etc/systemd/system/{unit(name)}.d" for name in INSTANCES}
    try:
        setup = [f"systemctl stop {units}"]
        for name, port in INSTANCES.items():
            setup.append(f"mkdir -p {dropins[name]} && printf '%s\\n' '[Service]' 'ExecStart=' "
                         f"'ExecStart={TEST_DISK_MOUNT}/sandbox-probe /dev/ttyS{port - 1} {token}-{name} "
                         f"/run/rjlink/{name}' >{dropins[name]}/probe.conf")
        setup.append(f"systemctl daemon-reload && systemctl start {units}")
        agent.check(" && ".join(setup))
        outputs = {}
        for name in INSTANCES:
            mine = f"journalctl -b -o cat -u {unit(name)} | grep '^{token}-{name} '"
            outputs[name] = wait_guest(system, f"{mine} | grep -q ' done: ' && {mine}", 60,
                                       f"the probe in {unit(name)}")
    finally:
        agent.run(f"rm -r {' '.join(dropins.values())}; systemctl daemon-reload; systemctl start {units}")
    results = []
    wrong_total = 0
    for name, output in outputs.items():
        lines = [line.split(" ", 1)[1] for line in output.splitlines()]
        wrong_total += sum(line.startswith("WRONG") for line in lines)
        results.append(f"{unit(name)}:\n      " + "\n      ".join(lines))
    text = "\n    ".join(results)
    if wrong_total:
        raise CheckFailed(f"{wrong_total} probe(s) found the sandbox wrong:\n    {text}")
    return "every probe as it should be\n    " + text


# ---- removal and purge ---------------------------------------------------------------


def remove(system):
    agent = system.agent
    agent.check("dpkg -r rjlink 2>&1")
    left = agent.run("ls -d /usr/bin/rjlink /usr/bin/rjstatus /usr/lib/systemd/system/rjlink@.service "
                     f"/lib/systemd/system/rjlink@.service {METRICS_DIR}/rjlink.prom {METRICS_RUN_DIR} "
                     f"/etc/systemd/system/paths.target.wants/{TRIGGER_PATH_UNIT} 2>/dev/null")[1].strip()
    running = agent.run("for c in /proc/[0-9]*/comm; do [ \"$(cat $c 2>/dev/null)\" = rjlink ] && echo $c; done"
                        )[1].strip()
    # The guide: removal keeps the instances' enablement links (a reinstall
    # goes on); only the path unit's, which the package made, goes.
    links = agent.run("ls /etc/systemd/system/multi-user.target.wants/ | grep rjlink")[1].split()
    problems = []
    if left:
        problems.append(f"files left: {left}")
    if running:
        problems.append(f"rjlink still runs: {running}")
    if sorted(links) != sorted(unit(n) for n in INSTANCES):
        problems.append(f"enablement links after removal: {links}, should be the instances'")
    if problems:
        raise CheckFailed("; ".join(problems))
    return ("binaries, units, rjlink.prom and the path unit's link gone, no rjlink runs; "
            "the instances' enablement links kept")


def purge(system):
    agent = system.agent
    agent.check("dpkg -P rjlink 2>&1")
    agent.check(f"{SNAPSHOT} >/run/rjtest/files-after", 180)
    diff = agent.run("diff /run/rjtest/files-before /run/rjtest/files-after")[1]
    added = [line[2:] for line in diff.splitlines() if line.startswith("> ")]
    removed = [line[2:] for line in diff.splitlines() if line.startswith("< ")]
    added = [p for p in added if not any(p == k or p.startswith(k + "/") for k in KEPT_AFTER_PURGE)]
    users = agent.run("diff /run/rjtest/passwd-before /etc/passwd; diff /run/rjtest/group-before /etc/group")[1].strip()
    problems = []
    if added:
        problems.append("left behind:\n      " + "\n      ".join(added))
    if removed:
        problems.append("gone that was there before:\n      " + "\n      ".join(removed))
    if users:
        problems.append(f"users or groups changed:\n{users}")
    if problems:
        raise CheckFailed("\n    ".join(problems))
    return f"no file, link, user or group left (kept on purpose: {', '.join(KEPT_AFTER_PURGE)})"


CHECKS = [
    ("the package installs with dpkg, nothing started", install),
    ("two instances set up as the operator guide says and started", set_up_instances),
    ("ClockSet at each terminal; each line 2400 baud 8N2 as the 8250 driver set it", clock_set_and_line),
    ("a table transfer at each terminal", table_transfer),
    ("events with and without text stored and acknowledged", events),
    ("a trigger file reaches both terminals", trigger_file),
    ("systemctl stop: rjstatus says stopped, not critical", clean_stop),
    ("kill -9: systemd restarts, the stale lock taken over, rjstatus counts it", kill_and_restart),
    ("web server down: event unacknowledged, rjstatus critical after the threshold", dead_web_server),
    ("rjstatus-metrics.timer writes rjlink.prom; the alert rules fire as they should", metrics_and_alerts),
    ("probes in each unit: what its sandbox allows and refuses", sandbox_probes),
    ("dpkg -r: stopped and removed, enablement kept", remove),
    ("dpkg -P: nothing left behind", purge),
]
