/*
 * Test doubles and helpers: scratch directories, a serial line on a simulated clock, environments
 * that fail on request, and child processes that meet signals or failing system calls. FakeLine
 * never sleeps: Wait and Drain move nowMs forward, and Wait, Read and TryWrite decide from nowMs,
 * the due times in arrivals_ and the end of queued output in outputBusyUntilMs_. FakePort puts
 * such a line under a TerminalPort, while FakeEnv and FaultEnv answer file and HTTP requests from
 * what the test has set. A filter from FailSyscall cannot be taken off again, so it belongs in a
 * body given to RunInChild.
 */
#include "test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "common/errors.h"

namespace rjlink::testing {

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a string literal.
  char tmpl[] = "/tmp/rjlink-test-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  previous_ = std::filesystem::current_path();
  // The working directory belongs to the whole process, so nested TempDirs must end in reverse
  // order for each to restore the right one.
  std::filesystem::current_path(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Leave the directory before deleting it. Both calls take an error code because a destructor
  // must not throw.
  std::filesystem::current_path(previous_, ec);
  std::filesystem::remove_all(path_, ec);
}

ScopedUmask::ScopedUmask(mode_t mask) : previous_(umask(mask)) {}
ScopedUmask::~ScopedUmask() { umask(previous_); }

// An existing dev directory is accepted, so a test may call this twice for one TempDir. The lock
// directory is only named here, not created.
PortPaths ScratchPortPaths(const TempDir& dir) {
  const std::string devices = dir.Join("dev");
  if (mkdir(devices.c_str(), 0755) != 0 && errno != EEXIST)
    throw std::runtime_error("cannot make " + devices);
  PortPaths paths;
  paths.devicePrefix = devices + "/ttyS";
  paths.lockDir = dir.Join("lock");
  return paths;
}

// Number 3 gives dev/ttyS3 under ScratchPortPaths. The target need not exist, but a link already
// there makes this throw.
void LinkDevice(const PortPaths& paths, int number, const std::string& target) {
  const std::string link = paths.devicePrefix + std::to_string(number);
  if (symlink(target.c_str(), link.c_str()) != 0) throw std::runtime_error("cannot link " + link);
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// A file that cannot be opened reads as an empty string, so a caller that cares must check Exists
// as well.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Collects the complete frames in written, each being three preamble bytes and 16 frame bytes. A
// frame cut short at the end is left out, and other bytes between frames are skipped.
std::vector<FrameBuffer> FakeLine::SentFrames() const {
  std::vector<FrameBuffer> frames;
  const std::string preamble = "\xF0\xF0\xA5";
  std::size_t pos = 0;
  while ((pos = written.find(preamble, pos)) != std::string::npos &&
         pos + 3 + 16 <= written.size()) {
    FrameBuffer f;
    for (int i = 0; i < 16; ++i)
      f.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(written[pos + 3 + i]);
    frames.push_back(f);
    // Going past the whole frame keeps preamble bytes inside its content from being taken for the
    // start of another.
    pos += 3 + 16;
  }
  return frames;
}

// The number is right-aligned in ten columns: 1234 becomes six spaces, "1234" and a newline, 11
// bytes in all.
std::string HdbLock(long pid) {
  char text[32];
  std::snprintf(text, sizeof text, "%10ld\n", pid);
  return text;
}

pid_t DeadPid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  // Until it is waited for, the child stays a zombie and its number still counts as a live
  // process.
  waitpid(pid, nullptr, 0);
  return pid;
}

void FakeLine::MaybeFail(Op op) {
  if (failArmed_ && failOp_ == op) {
    // Disarmed before the throw, so one arming fails one call and a retry goes through.
    failArmed_ = false;
    ThrowSerialError(failCode_);
  }
}

long long FakeLine::PendingOutputAt(long long t) const {
  if (outputBusyUntilMs_ <= t) return 0;
  // Rounds up, so a byte partly sent still takes its place in the queue: with 1 ms left the result
  // is 1, with kByteTimeMs + 1 left it is 2.
  return (outputBusyUntilMs_ - t + kByteTimeMs - 1) / kByteTimeMs;
}

// Moves the clock to the earliest moment at which input is due or output has room, or by the whole
// timeout if neither comes in time. A negative timeout counts as zero.
LineReadiness FakeLine::Wait(int timeoutMs, bool forOutput) {
  MaybeFail(Op::kWait);
  ++waits;
  // Runs before arrivals_ is looked at, so input queued by the hook can end this same wait. A mere
  // look with timeout 0 does not run it.
  if (timeoutMs > 0 && onWait) onWait();
  constexpr long long kNever = std::numeric_limits<long long>::max();
  // Input overdue since an earlier time counts as due now; otherwise the clock would run
  // backwards.
  const long long inputAt = arrivals_.empty() ? kNever : std::max(nowMs, arrivals_.front().atMs);
  long long outputAt = kNever;
  if (forOutput && writable) {
    outputAt = nowMs;
    // A full queue has room again once outputCapacity - 1 bytes are left. With a capacity of 3
    // that is two byte times before outputBusyUntilMs_.
    if (outputCapacity > 0 && PendingOutputAt(nowMs) >= outputCapacity)
      outputAt = outputBusyUntilMs_ - (outputCapacity - 1) * kByteTimeMs;
  }
  const long long readyAt = std::min(inputAt, outputAt);
  if (readyAt != kNever && readyAt <= nowMs + std::max(timeoutMs, 0)) {
    nowMs = readyAt;
    return LineReadiness{inputAt <= nowMs, outputAt <= nowMs};
  }
  nowMs += std::max(timeoutMs, 0);
  if (timeoutMs > 0) ++quietWaits;
  return LineReadiness{};
}

std::string FakeLine::Read() {
  MaybeFail(Op::kRead);
  std::string bytes;
  // Only the front is checked, so arrivals_ must be in order of time. Pieces already due are
  // joined into one read, and with none due the result is empty.
  while (!arrivals_.empty() && arrivals_.front().atMs <= nowMs) {
    bytes += arrivals_.front().bytes;
    arrivals_.pop_front();
  }
  return bytes;
}

bool FakeLine::TryWrite(std::uint8_t byte) {
  MaybeFail(Op::kWrite);
  if (outputCapacity > 0) {
    if (PendingOutputAt(nowMs) >= outputCapacity) return false;
    // A byte put on an idle line starts now, one put behind others starts when they are out. With
    // outputCapacity 0 no queue is kept and bytes take no time.
    outputBusyUntilMs_ = std::max(outputBusyUntilMs_, nowMs) + kByteTimeMs;
  }
  written.push_back(static_cast<char>(byte));
  if (afterWrite) afterWrite();
  return true;
}

int FakeLine::OutputPending() {
  return reportsOutputQueue ? static_cast<int>(PendingOutputAt(nowMs)) : 0;
}

// The hook sees the clock as it was before the output left; with drainTakesTime unset the clock
// stays put.
void FakeLine::Drain() {
  MaybeFail(Op::kDrain);
  ++drains;
  if (onDrain) onDrain();
  if (drainTakesTime) nowMs = std::max(nowMs, outputBusyUntilMs_);
}

namespace {

// The clock is set before TerminalPort receives the line, so the port never sees a time later than
// its opening.
std::unique_ptr<FakeLine> LineAt(long long nowMs) {
  auto line = std::make_unique<FakeLine>();
  line->nowMs = nowMs;
  return line;
}

}  // namespace

FakePort::FakePort()
    : TerminalPort(LineAt(-kFakePortOpenedMs)), line(static_cast<FakeLine&>(Device())) {
  // Opened a while before line time 0, and the line watched since: what
  // comes from 0 on begins after a silence.
  Pause(static_cast<int>(kFakePortOpenedMs));
  // Counting starts afresh, so that a test sees only the waits made after construction.
  line.waits = 0;
  line.quietWaits = 0;
}

bool FakeEnv::PathExists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling link exists here, whereas Exists would deny it.
  return lstat(path.c_str(), &st) == 0;
}

bool FakeEnv::RemoveFile(const std::string& path) {
  for (const auto& p : undeletable)
    if (p == path) return false;
  return unlink(path.c_str()) == 0;
}

bool FakeEnv::RenameFile(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0;
}

void FakeEnv::WriteOut(std::string_view piece) {
  if (failWriteCode_ != 0) {
    int code = failWriteCode_;
    // Fails once: the piece is lost, and the next call appends to out as usual.
    failWriteCode_ = 0;
    ThrowFileError(code);
  }
  out.append(piece);
}

void FakeEnv::HttpGet(const std::string& url, File& body, LineWatch* watch) {
  urls.push_back(url);
  lastWatch = watch;
  // The hook runs before the reply is chosen, so it can still queue one. With no reply queued the
  // body stays empty.
  if (duringHttp) duringHttp();
  std::string reply;
  if (!replies.empty()) {
    reply = replies.front();
    replies.pop_front();
  }
  WriteAll(body.Fd(), reply);
}

// Unlike the one-time failures of FakeLine and FakeEnv, an entry here fails every call for its
// path while it stays in the map.
bool FaultEnv::RemoveFile(const std::string& path) {
  auto error = removeErrors.find(path);
  if (error == removeErrors.end()) return EnvWrapper::RemoveFile(path);
  errno = error->second;
  return false;
}

bool FaultEnv::RenameFile(const std::string& from, const std::string& to) {
  // Looked up by the destination, not by the file being renamed.
  auto error = renameErrors.find(to);
  if (error == renameErrors.end()) return EnvWrapper::RenameFile(from, to);
  errno = error->second;
  return false;
}

File FaultEnv::CreateFile(const std::string& path, FileCreation creation) {
  auto error = createErrors.find(path);
  if (error != createErrors.end()) ThrowFileError(error->second);
  if (fullDisk.count(path) != 0) {
    // The file is really created, so its name appears on disk, but the caller gets /dev/full
    // instead, where writes fail with ENOSPC.
    File made = EnvWrapper::CreateFile(path, creation);
    made.Close();
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full < 0) throw std::runtime_error("/dev/full cannot be opened");
    return File(full);
  }
  return EnvWrapper::CreateFile(path, creation);
}

// Runs body in a forked child and gathers its standard error, followed by the string it returns,
// until the pipe closes or limitMs has passed.
ChildOutcome RunInChild(const std::function<std::string()>& body, int limitMs) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    close(fds[0]);
    // A limit of zero keeps a child ended by SIGQUIT from leaving a core file.
    struct rlimit noCore {};
    setrlimit(RLIMIT_CORE, &noCore);
    // Ignored and blocked signals are inherited through fork, so both are reset for SIGINT and
    // SIGQUIT to end the child by default.
    signal(SIGINT, SIG_DFL);
    signal(SIGQUIT, SIG_DFL);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, SIGINT);
    sigaddset(&unblock, SIGQUIT);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    std::string result;
    try {
      result = body();
    } catch (const std::exception& e) {
      result = std::string("unexpected exception: ") + e.what();
    }
    std::string_view rest = result;
    while (!rest.empty()) {
      ssize_t n = write(STDERR_FILENO, rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // _exit skips exit handlers and the stdio buffers copied from the parent, which would
    // otherwise be flushed twice.
    _exit(0);
  }
  // While the parent held its own write end, read would never report the end of the pipe.
  close(fds[1]);
  ChildOutcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      outcome.finished = false;
      kill(pid, SIGKILL);
      break;
    }
    struct pollfd p {
      fds[0], POLLIN, 0
    };
    int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    // A poll that timed out goes back to the deadline check above, which kills the child.
    if (ready <= 0) continue;
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    outcome.output.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  // Reaps the child after a kill too, so no zombie is left and status tells how it ended.
  while (waitpid(pid, &outcome.status, 0) < 0 && errno == EINTR) {
  }
  return outcome;
}

void RaiseRepeatedly(int signo, int intervalMs) { RaiseAfter(signo, intervalMs, true); }

void RaiseAfter(int signo, int delayMs, bool repeat) {
  struct sigevent event {};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = signo;
  timer_t timer;
  if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) throw std::runtime_error("timer_create");
  struct itimerspec period {};
  period.it_value.tv_sec = delayMs / 1000;
  // 1500 ms becomes 1 s and 500000000 ns. A delay of 0 would leave the timer unarmed.
  period.it_value.tv_nsec = (delayMs % 1000) * 1000000L;
  if (repeat) period.it_interval = period.it_value;
  if (timer_settime(timer, 0, &period, nullptr) != 0) throw std::runtime_error("timer_settime");
}

// Makes system call nr fail with error in this thread and in what it later starts. With argIndex 0
// or more, only calls whose argument, masked with mask, equals value fail, so value must have no
// bits outside mask.
void FailSyscall(long nr, int error, int argIndex, std::uint32_t mask, std::uint32_t value) {
  const auto ret = [](std::uint32_t action) {
    sock_filter statement = BPF_STMT(BPF_RET | BPF_K, action);
    return statement;
  };
  const std::uint32_t fail =
      SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA);
  // Jumps count the instructions to skip. Another call number skips just the failing return when
  // no argument is tested, or three test instructions and that return, 4 in all, to reach the
  // allowing one.
  std::vector<sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0,
               static_cast<std::uint8_t>(argIndex < 0 ? 1 : 4)),
  };
  if (argIndex >= 0) {
    // The low half of the 64-bit argument (little-endian).
    const std::uint32_t offset = static_cast<std::uint32_t>(offsetof(struct seccomp_data, args) +
                                                            static_cast<std::size_t>(argIndex) * 8);
    filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset));
    filter.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, mask));
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 1));
  }
  filter.push_back(ret(fail));
  filter.push_back(ret(SECCOMP_RET_ALLOW));
  struct sock_fprog program {};
  program.len = static_cast<unsigned short>(filter.size());
  program.filter = filter.data();
  // Without this flag the kernel refuses a filter from an unprivileged process, so it has to come
  // first.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    throw std::runtime_error("seccomp filter refused");
  }
}

std::string ReadFixture(const std::string& name) {
  const std::string path = std::string(RJLINK_SOURCE_DIR) + "/tests/fixtures/" + name;
  // A missing fixture fails the test but does not stop it; the text is then empty.
  EXPECT_TRUE(Exists(path)) << path;
  return ReadFile(path);
}

std::string FixtureWire(const FrameBuffer& clock) {
  std::istringstream lines(ReadFixture("sample-tables-frames.txt"));
  std::string wire;
  for (std::string line; std::getline(lines, line);) {
    // Drops a comment from # on; a line without one is kept whole.
    std::istringstream words(line.substr(0, line.find('#')));
    int clockByte = 0;
    for (std::string word; words >> word;) {
      if (word == "xx") {
        // Each xx takes the next of clock bytes 2 to 9, starting again at 2 on a new line and
        // after eight.
        wire += static_cast<char>(clock[2 + clockByte++ % 8]);
      } else {
        wire += static_cast<char>(std::stoi(word, nullptr, 16));
      }
    }
  }
  return wire;
}

time_t ClockBlockTime(const FrameBuffer& frame) {
  struct tm tm {};
  tm.tm_hour = frame[2];
  tm.tm_min = frame[3];
  tm.tm_sec = frame[4];
  tm.tm_mday = frame[5];
  tm.tm_mon = frame[6] - 1;
  // The frame counts years from 2000 and struct tm from 1900: 24 becomes 124, which is 2024.
  tm.tm_year = frame[7] + 100;
  // Lets mktime work out whether summer time applies to this local time.
  tm.tm_isdst = -1;
  return mktime(&tm);
}

// The list must not be longer than a frame; bytes it does not reach keep the value FrameBuffer
// gives them.
FrameBuffer MakeFrame(std::initializer_list<int> bytes) {
  FrameBuffer f;
  std::size_t i = 0;
  for (int b : bytes) f.bytes[i++] = static_cast<std::uint8_t>(b);
  return f;
}

std::string TerminalFrame(const FrameBuffer& frame) {
  std::string s(1, kFrameMarker);
  for (auto b : frame.bytes) s.push_back(static_cast<char>(b));
  return s;
}

}  // namespace rjlink::testing
