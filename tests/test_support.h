// Shared fixtures of the unit tests: a fake port, a fake Env and a temporary
// working directory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "common/env.h"
#include "terminal/frames.h"
#include "terminal/terminal_port.h"

namespace rjlink::testing {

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

void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);  // "" when missing
bool Exists(const std::string& path);

// A port whose input is a script of arrivals and whose output is recorded.
// WaitReadable is true while an arrival is queued; ReadAvailable returns the
// next arrival whole; DiscardBuffers drops every queued arrival.
//
// Arrivals may also be timed on the line's own clock (QueueInputAt), so that
// a script can hold silences: a readiness wait that finds nothing queued and
// no timed arrival within its time-out is quiet and passes its whole time-out
// on the line.
class FakePort : public TerminalPort {
 public:
  enum class Op { kWaitWritable, kWaitReadable, kReadAvailable, kWriteByte, kDrain, kDiscard };

  void QueueInput(const std::string& bytes) { input.push_back(bytes); }
  // Queues `bytes` to arrive when lineMs reaches `atMs`, after the timed
  // arrivals queued before it (queue them in the order of their times).
  void QueueInputAt(long atMs, const std::string& bytes) { timed_.push_back({atMs, bytes}); }
  // The next call of `op` throws ESynaSerError with `code`.
  void FailNext(Op op, int code) {
    failOp_ = op;
    failCode_ = code;
    failArmed_ = true;
  }
  // Frames written so far: the sixteen bytes after each F0 F0 A5.
  std::vector<FrameBuffer> SentFrames() const;

  bool WaitWritable(int timeoutMs) override;
  bool WaitReadable(int timeoutMs) override;
  std::string ReadAvailable(int timeoutMs) override;
  void WriteByte(std::uint8_t byte) override;
  void DrainOutput() override;
  void DiscardBuffers() override;

  std::deque<std::string> input;
  std::string written;
  bool writable = true;
  int drains = 0;
  int discards = 0;
  int readinessWaits = 0;
  // Called at every WaitReadable before it answers (may queue input).
  std::function<void()> onWaitReadable;
  // The line's clock in ms. Only the input waits move it: a quiet one by its
  // whole time-out, one that meets a timed arrival up to the arrival's time.
  // Nothing else (the Env's sleep included) passes time on the line.
  long lineMs = 0;
  int quietWaits = 0;  // readiness waits that found the line silent

 private:
  struct TimedInput {
    long atMs;
    std::string bytes;
  };
  // Waits up to `timeoutMs` for the next timed arrival; true when it came
  // (it is then queued as input).
  bool AwaitTimedInput(int timeoutMs);
  void MaybeFail(Op op);
  std::deque<TimedInput> timed_;
  Op failOp_ = Op::kWriteByte;
  int failCode_ = 0;
  bool failArmed_ = false;
};

// An Env with a settable clock, instant sleep, captured standard output and
// scripted HTTP replies. File calls go to the real file system.
class FakeEnv : public Env {
 public:
  LocalTime Now() override { return now; }
  void SleepMs(int ms) override { sleptMs += ms; }
  bool PathExists(const std::string& path) override;
  bool RemoveFile(const std::string& path) override;
  bool RenameFile(const std::string& from, const std::string& to) override;
  void WriteOut(std::string_view piece) override;
  // Writes the next scripted body (or, when none is queued, an empty file as a
  // refused connection leaves) to bodyPath and records the URL.
  void HttpGet(const std::string& url, const std::string& bodyPath) override;

  // The next WriteOut throws EInOutError with `code`.
  void FailNextWrite(int code) { failWriteCode_ = code; }

  LocalTime now{2024, 3, 10, 7, 5, 9, 7};
  long sleptMs = 0;
  std::string out;
  std::deque<std::string> replies;
  std::vector<std::string> urls;
  // Paths for which RemoveFile fails.
  std::vector<std::string> undeletable;

 private:
  int failWriteCode_ = 0;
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
