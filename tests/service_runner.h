// Black-box harness: runs the real rjlink binary as a child process, in a
// fresh scratch working directory, with its serial port on a pseudo-terminal.
//
// Typical use:
//
//   LinkedPty line;                                  // /dev/ttyS<N> -> a pty slave
//   ServiceRunner runner;                            // scratch dir, service's cwd
//   runner.WriteWorkFile("terminal.cfg", SettingsFile(line.portNumber()));
//   ASSERT_EQ(runner.Start(), "");                   // "" or why it could not start
//   FrameReader frames(line.master());
//   auto clock = frames.Next(2000);                  // the ClockSet
//   line.Write(TerminalFrameBytes...);               // play the terminal
//   runner.Signal(SIGINT);
//   RunResult r = runner.Wait(2000);                 // kills on time-out
//   EXPECT_EQ(runner.stderrText(), ...);
//
// Device links and lock files: LinkedPty claims a device number N >= 40 that
// no other test (also in another test process) holds, by creating the link
// /dev/ttyS<N> atomically; its destructor removes the link and
// /var/lock/LCK..ttyS<N> also when the test failed. Tests never touch a real
// serial device. For a run that must use a low device number (the settings
// template names port 2 = /dev/ttyS1), RunOptions::privateDevices runs the
// service in a private mount namespace whose /dev holds only the given links
// and whose /var/lock is empty and private; nothing outside the child sees it.
//
// Standard output and standard error are captured through pipes and collected
// whenever the runner waits (Wait, WaitForStdout, Pump), so a chatty service
// never blocks on a full pipe while the test is waiting.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "pty_pair.h"
#include "test_support.h"

namespace rjlink::testing {

// First device number a test may link; lower numbers may be real ports.
constexpr int kFirstTestDevice = 40;

// A pty pair whose slave is linked as /dev/ttyS<N> (see above).
class LinkedPty : public PtyPair {
 public:
  LinkedPty();
  ~LinkedPty();

  int DeviceNumber() const { return device_; }
  // The settings' port number for this device: N + 1.
  int PortNumber() const { return device_ + 1; }
  std::string DevicePath() const;  // "/dev/ttyS<N>"
  std::string LockPath() const;    // "/var/lock/LCK..ttyS<N>"
  // Removes the device link early (the number stays reserved by this object
  // only by convention), for tests of a missing device.
  void RemoveLink();

 private:
  int device_ = -1;
};

// Debian's libfaketime (package faketime) for RunOptions::preload, or "" when
// it is not installed.
std::string FaketimeLibrary();

// A settings file: port number on line 2, then URL, host and company number.
std::string SettingsFile(int portNumber, const std::string& serverUrl = "http://127.0.0.1:9/",
                         const std::string& httpHost = "localhost", int companyId = 0);

struct RunOptions {
  // LD_PRELOAD the modem-line shim, which lets the service raise RTS and DTR
  // on a pty (without it TIOCMGET fails there with ENOTTY).
  bool preloadShim = true;
  // Value of RJLINK_MODEM_LOG for the shim ("" = unset): every emulated
  // modem-line change is appended there ("TIOCMSET 0x006").
  std::string modemLog;
  // When not empty: LD_PRELOAD the write recorder as well, with
  // RJLINK_WRITE_LOG set to this path: it logs the order of the service's
  // writes to standard output ("O n") and to its terminal ("T n"), see
  // tests/support/write_recorder.c.
  std::string writeLog;
  // Further libraries to LD_PRELOAD (paths), after the ones above.
  std::vector<std::string> preload;
  // Run as user nobody. The binary and the libraries to preload are copied
  // into the scratch directory so that nobody can reach them wherever the
  // build lives (root's home and mktemp -d folders are 0700); the working
  // directory stays owned by root with mode 0755 (so nobody cannot write
  // there) unless the test changes it.
  bool unprivileged = false;
  // When not 0: the service's address-space limit (RLIMIT_AS) in bytes, so
  // that running out of memory comes soon and costs the machine little. Not
  // in a sanitizer build (see kSanitizedBuild).
  unsigned long long addressSpaceLimit = 0;
  // Command-line arguments after the program name.
  std::vector<std::string> args;
  // Extra environment entries "NAME=VALUE" (the test's environment is
  // inherited, less LD_PRELOAD, RJLINK_MODEM_LOG, RJLINK_WRITE_LOG and
  // RJLINK_TRIGGER_DIR).
  std::vector<std::string> env;
  // Watch the machine's own trigger files "/zamestnanci" and "/kategorie".
  // By default the service looks for them in the scratch directory instead
  // (ServiceRunner::TriggerPath; the preload tests/support/fast_passes.c), so
  // that a run neither takes another rjlink's trigger nor gives it one.
  bool machineTriggers = false;
  // Every run is in a private mount namespace in which the machine's serial
  // devices /dev/ttyS0 to /dev/ttyS39 are /dev/null: a build under test that
  // maps its port wrongly can never reach a real line (/dev/ttyS0 is often
  // the console). Start() fails with a text beginning "namespace:" where the
  // system refuses it; nothing outside the service sees its mounts, and they
  // vanish with it.
  //
  // When not empty: /var/lock is an empty tmpfs and /dev holds only the
  // links /dev/ttyS<number> -> pty slave path given here.
  std::map<int, std::string> privateDevices;
  //
  // The working directory is bind-mounted on itself, so that
  // RemountWorkDirReadOnly() can take write access from the running service.
  bool workBindMount = false;
  // When not empty: the working directory is a fresh tmpfs mounted with these
  // options ("size=64k"), holding copies of the files written to workDir()
  // before Start(): a small disk that fills up.
  std::string workTmpfs;
  // Files bind-mounted over others: {source, target}, e.g. a CA bundle over
  // /etc/ssl/certs/ca-certificates.crt.
  std::vector<std::pair<std::string, std::string>> bindFiles;
};

struct RunResult {
  bool exited = false;  // ended by exit(); exitCode holds the status
  int exitCode = -1;
  bool signaled = false;  // ended by a signal; signal holds it
  int signal = 0;
  bool timedOut = false;  // still running at the time-out and killed
};

class ServiceRunner {
 public:
  // Makes the scratch directory /tmp/rjlink-run-XXXXXX with work/ in it.
  ServiceRunner();
  // Kills a service that still runs (SIGKILL) and removes the scratch directory.
  ~ServiceRunner();
  ServiceRunner(const ServiceRunner&) = delete;
  ServiceRunner& operator=(const ServiceRunner&) = delete;

  const std::string& ScratchDir() const { return scratch_; }
  // The service's working directory.
  const std::string& WorkDir() const { return work_; }
  std::string WorkPath(const std::string& name) const { return work_ + "/" + name; }
  // Where the service looks for the trigger file `name` ("zamestnanci" or
  // "kategorie") unless RunOptions::machineTriggers.
  std::string TriggerPath(const std::string& name) const { return scratch_ + "/" + name; }
  void WriteWorkFile(const std::string& name, const std::string& content) const;

  // Starts the binary (RJLINK_BINARY). Returns "" when it runs, otherwise
  // what failed ("fork: ...", "exec: ...", "namespace: ...").
  std::string Start(const RunOptions& options = {});
  pid_t Pid() const { return pid_; }
  bool Running() const { return pid_ > 0 && !finished_; }

  void Signal(int signo) const;
  // With RunOptions::workBindMount: makes the working directory read-only for
  // the running service (a remount inside its namespace; root is refused too).
  // Returns "" or what failed.
  std::string RemountWorkDirReadOnly() const;
  // Waits for the end, collecting output; kills the service when it still
  // runs after `timeoutMs` (RunResult::timedOut).
  RunResult Wait(int timeoutMs);
  // Ends with SIGTERM a service that must still be running and must have
  // reported nothing. Returns "" when so, otherwise what was wrong.
  std::string StopQuietService(int timeoutMs);
  // Collects output until standard output contains `text`; false on time-out.
  bool WaitForStdout(const std::string& text, int timeoutMs);
  // Collects whatever output arrives within `timeoutMs`.
  void Pump(int timeoutMs);
  // Waits up to `timeoutMs` until the service has written output or `fd` (the
  // terminal side of its line, say) is readable; then reads what `fd` holds,
  // appending it to `*fromFd`, and everything that standard output and
  // standard error hold. Returns false when `fd` reports its end or an error.
  bool PumpAlong(int fd, int timeoutMs, std::string* fromFd);

  const std::string& StdoutText() const { return stdout_; }
  const std::string& StderrText() const { return stderr_; }

 private:
  // Reads from the pipes for up to `timeoutMs`; false when both are at end.
  bool PumpOnce(int timeoutMs);
  // Reads from the pipes until neither holds anything more.
  void Drain();
  bool Reap(int flags);

  std::string scratch_;
  std::string work_;
  pid_t pid_ = -1;
  bool finished_ = false;
  RunResult result_;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string stdout_;
  std::string stderr_;
};

// The start of a line the service writes before anything else: an empty line
// and the banner.
extern const char kBanner[];

// Matches the whole two-line report on standard error for `kind` (e.g.
// "EConvertError") and `message` (the second line without its LF), any code
// address allowed.
bool IsReport(const std::string& text, const std::string& kind, const std::string& message);

}  // namespace rjlink::testing
