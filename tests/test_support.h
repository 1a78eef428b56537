// Shared fixtures of the unit tests: a fake port, a fake Env and a temporary
// working directory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/env.h"
#include "terminal/frames.h"
#include "terminal/line_device.h"
#include "terminal/terminal_port.h"

namespace rjlink::testing {

// Whether this binary, and the service under test built like it, runs under
// AddressSanitizer, whose shadow memory cannot be mapped under an
// address-space limit: tests that set one do without it, or skip, there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif
#else
constexpr bool kSanitizedBuild = false;
#endif

// Makes a fresh directory under /tmp, changes into it, and on destruction goes
// back and removes it with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  // Path of `name` inside the directory.
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  std::string previous_;
};

// Sets the process's umask for a scope and puts the previous one back.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

// The port layer's paths inside a test's own directory: devices
// <dir>/dev/ttyS<n> (dev/ made here, empty) and lock files in <dir>/lock (not
// made). A port opened with them finds what the test links there
// (LinkDevice) or nothing: a port number mapped wrongly names no file, never
// a serial device of the machine. Every in-process test that opens a port
// uses them; runs of the real binary with the default paths are masked
// (tests/service_runner.h).
PortPaths ScratchPortPaths(const TempDir& dir);
// Links device `number` of `paths` (<devicePrefix><number>) to `target`, a
// pty's slave.
void LinkDevice(const PortPaths& paths, int number, const std::string& target);

void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);  // "" when missing
bool Exists(const std::string& path);

// The lock file content for `pid`: right-aligned in ten characters and LF.
std::string HdbLock(long pid);
// A PID that names no process: a child that has been reaped.
pid_t DeadPid();

// A serial device with a line clock of its own (nowMs), for TerminalPort.
// Input is a script of arrivals, each at a time on that clock; output is
// recorded. Time passes only in the device's waits: a wait that meets an
// arrival (or, for output, room in the output queue) within its time-out
// moves the clock to it, one that meets nothing passes its whole time-out
// (a quiet wait). Everything else the port does takes no line time, unless a
// test moves the clock itself (Advance: the service busy without watching).
//
// The output queue: without a capacity, every byte is taken at once and no
// time passes. With outputCapacity set, the queue takes that many bytes, one
// leaves every kByteTimeMs of line time, and a write to a full queue is
// refused until a byte has left (the port then waits for room);
// reportsOutputQueue makes OutputPending tell the queue's length, and
// drainTakesTime lets Drain pass the time the queue needs to empty, unwatched.
class FakeLine : public LineDevice {
 public:
  enum class Op { kWait, kRead, kWrite, kDrain };

  // `bytes` arrive at line time `atMs` (queue them in the order of their times).
  void Arrive(long long atMs, const std::string& bytes) { arrivals_.push_back({atMs, bytes}); }
  // Moves the clock without any wait of the port: bytes that arrive meanwhile
  // wait in the driver.
  void Advance(long long ms) { nowMs += ms; }
  bool HasPendingArrivals() const { return !arrivals_.empty(); }
  // The next call of `op` throws ESynaSerError with `code`.
  void FailNext(Op op, int code) {
    failOp_ = op;
    failCode_ = code;
    failArmed_ = true;
  }
  // Frames written so far: the sixteen bytes after each F0 F0 A5.
  std::vector<FrameBuffer> SentFrames() const;

  long long NowMs() override { return nowMs; }
  LineReadiness Wait(int timeoutMs, bool forOutput) override;
  std::string Read() override;
  bool TryWrite(std::uint8_t byte) override;
  int OutputPending() override;
  void Drain() override;
  int Descriptor() override { return -1; }

  long long nowMs = 0;
  std::string written;
  bool writable = true;          // false: no output is ever accepted (WaitWritable)
  long long outputCapacity = 0;  // 0: no limit, and no line time for output
  bool reportsOutputQueue = false;
  bool drainTakesTime = false;
  int drains = 0;
  int waits = 0;       // every Wait, looks included
  int quietWaits = 0;  // waits with a time-out that met nothing
  // Called at every Wait with a time-out, before it answers (may queue input).
  std::function<void()> onWait;
  // Called after every byte written, and at every Drain.
  std::function<void()> afterWrite;
  std::function<void()> onDrain;

 private:
  struct Timed {
    long long atMs;
    std::string bytes;
  };
  long long PendingOutputAt(long long t) const;
  void MaybeFail(Op op);
  std::deque<Timed> arrivals_;
  long long outputBusyUntilMs_ = 0;
  Op failOp_ = Op::kWrite;
  int failCode_ = 0;
  bool failArmed_ = false;
};

// A TerminalPort over its own FakeLine, for the tests of everything above
// the port. It was opened kFakePortOpenedMs before line time 0 and has
// watched the line since, so bytes from line time 0 on begin a burst.
constexpr long long kFakePortOpenedMs = 1000;
class FakePort : public TerminalPort {
 public:
  FakePort();
  // Bytes arriving now, or at line time `atMs`.
  void QueueInput(const std::string& bytes) { line.Arrive(line.nowMs, bytes); }
  void QueueInputAt(long long atMs, const std::string& bytes) { line.Arrive(atMs, bytes); }
  std::vector<FrameBuffer> SentFrames() const { return line.SentFrames(); }

  FakeLine& line;  // owned by the port
};

// An Env with a settable clock, captured standard output and scripted HTTP
// replies. File calls go to the real file system.
class FakeEnv : public Env {
 public:
  LocalTime Now() override { return now; }
  ClockReading ReadClock() override { return clock; }
  bool PathExists(const std::string& path) override;
  bool RemoveFile(const std::string& path) override;
  bool RenameFile(const std::string& from, const std::string& to) override;
  File OpenFile(const std::string& path, LinkRule links) override {
    return OpenForReading(path, links);
  }
  File CreateFile(const std::string& path, FileCreation creation) override {
    return CreateForWriting(path, creation);
  }
  void WriteOut(std::string_view piece) override;
  // Runs duringHttp (the time the exchange takes, say), then writes the next
  // scripted body (or, when none is queued, nothing, as a refused connection
  // leaves) to `body` and records the URL.
  void HttpGet(const std::string& url, File& body, LineWatch* watch) override;

  // The next WriteOut throws EInOutError with `code`.
  void FailNextWrite(int code) { failWriteCode_ = code; }

  LocalTime now{2024, 3, 10, 7, 5, 9, 7};
  ClockReading clock;  // set by the tests that move the clocks; still otherwise
  std::string out;
  std::deque<std::string> replies;
  std::vector<std::string> urls;
  // Paths for which RemoveFile fails.
  std::vector<std::string> undeletable;
  std::function<void()> duringHttp;
  LineWatch* lastWatch = nullptr;  // what the last exchange was given to watch

 private:
  int failWriteCode_ = 0;
};

// Fault injection at the file door: creating a chosen file fails with a
// chosen errno (an unwritable directory, say), or succeeds on a full disk
// (writes fail with ENOSPC); removing or renaming onto a chosen name fails
// with a chosen errno and leaves every file as it was (another user's file in
// a sticky directory, an immutable file, a mount point). Everything else goes
// to `target`.
class FaultEnv : public EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;
  File CreateFile(const std::string& path, FileCreation creation) override;
  bool RemoveFile(const std::string& path) override;
  bool RenameFile(const std::string& from, const std::string& to) override;

  std::map<std::string, int> createErrors;  // path -> errno
  std::set<std::string> fullDisk;           // paths whose writes find the disk full
  std::map<std::string, int> removeErrors;  // path -> errno
  std::map<std::string, int> renameErrors;  // target path -> errno
};

// What a forked child left: everything it wrote to standard error followed by
// the text its body returned, and its wait status. `finished` is false when the
// child had to be killed because it outran its time limit (a hang).
struct ChildOutcome {
  std::string output;
  int status = 0;
  bool finished = true;
};

// Runs `body` in a forked child, so that signal handlers, the pending-signal
// flag and redirections of standard streams never touch the test process.
// In the child SIGINT and SIGQUIT start with their default dispositions and
// unblocked, core dumps are off, and standard error goes to a pipe that the
// parent collects; the text `body` returns is written to the same pipe and the
// child exits 0. A child still running after `limitMs` is killed.
ChildOutcome RunInChild(const std::function<std::string()>& body, int limitMs = 10000);

// Starts a timer in the calling process that raises `signo` every
// `intervalMs`, so that a blocking call is interrupted however late it starts.
// Meant for forked children (RunInChild); the timer dies with the process.
void RaiseRepeatedly(int signo, int intervalMs);
// Raises `signo` once after `delayMs`, or every `delayMs` when `repeat`.
void RaiseAfter(int signo, int delayMs, bool repeat = false);

// Makes every later call of system call `nr` (a SYS_... number) fail with
// `error` in the calling process, or only those whose argument `argIndex`
// (0-5), masked with `mask`, equals `value`; argIndex -1 fails them all. Only
// the low 32 bits of the argument count. A seccomp filter: it cannot be
// lifted, so meant for forked children (RunInChild). Throws when the kernel
// refuses the filter.
void FailSyscall(long nr, int error, int argIndex = -1, std::uint32_t mask = 0,
                 std::uint32_t value = 0);

// A file of tests/fixtures, whole ("" and a test failure when missing).
std::string ReadFixture(const std::string& name);
// The fixture "sample-tables-frames.txt" as the bytes on the line, with the
// clock block (bytes 2-9) of `clock` in place of each run of "xx".
std::string FixtureWire(const FrameBuffer& clock);
// The clock block (bytes 2-9) of a frame as a local time.
time_t ClockBlockTime(const FrameBuffer& frame);

// Builds a frame from up to sixteen byte values (the rest zero).
FrameBuffer MakeFrame(std::initializer_list<int> bytes);
// The wire form of a frame from the terminal: 'Z' and the sixteen bytes.
std::string TerminalFrame(const FrameBuffer& frame);

}  // namespace rjlink::testing
