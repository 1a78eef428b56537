#include "trace_run.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "text.h"
#include "trace.h"

namespace rjsim {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Debian's strace, by its full path: root must not run whatever "strace" a
// PATH finds first.
constexpr char kStrace[] = "/usr/bin/strace";
// Large enough for any one read or write of the service: libcurl receives at
// most 16 kB at once, the line is read a driver buffer at a time.
constexpr char kStraceStringLimit[] = "1048576";
// The service's reads and writes of its line, its sockets and its console
// (the report is one writev), the close that ends an exchange and the unlink
// of a trigger file, and the connects that fail (at once, or as the SO_ERROR
// that libcurl asks for after a non-blocking connect). All of them happen on
// its main thread (the resolver threads of libcurl only look up names), so
// strace follows only that thread: no -f.
constexpr char kStraceCalls[] =
    "trace=read,write,writev,sendto,recvfrom,close,unlink,unlinkat,connect,getsockopt";
constexpr char kProcessName[] = "rjlink";
constexpr char kModemShim[] = "librjlink_modem_shim.so";
// Where an installed rjsim finds the shim, from its own directory (bin/).
constexpr char kInstalledShimDir[] = "/../lib/rjlink/";
constexpr mode_t kRecordingMode = 0600;  // the replies hold personal data
// A console that takes no output for this long (a terminal paused with
// Ctrl-S, a pipe nobody reads) ends the trace: the recording goes on only
// while someone can watch it, and the service is never held up meanwhile.
constexpr int kConsoleStallMs = 5000;
constexpr int kConsoleDrainMs = 2000;  // at the end, for the console to take the rest
constexpr char kDevicePrefix[] = "/dev/ttyS";
constexpr char kLockPrefix[] = "/var/lock/LCK..ttyS";
constexpr int kStartupWaitMs = 5000;  // for the service's first frame, the ClockSet
// After it, before the terminal's first bytes: rjlink is in its loop, watching
// the line (what it reads after a stretch it did not watch, it drops).
constexpr int kSettleMs = 1000;
// A trigger file is made this long before its recorded deletion (two passes
// of the service, so that it is found in time), but not before the record
// that came ahead of the deletion.
constexpr int kTriggerLeadMs = 500;
// The replayed rjlink's trigger directory, in the replay's scratch directory.
constexpr char kTriggerDirOption[] = "--trigger-dir";
constexpr char kReplayTriggerDir[] = "triggers";
constexpr mode_t kTriggerDirMode = 0700;
constexpr int kTailMs = 2000;         // listening on after the recording's last record
constexpr int kCatchUpMs = 10000;     // at most this much longer for missing frames
constexpr int kStopWaitMs = 3000;     // after SIGINT, before SIGKILL
constexpr int kRequestReadMs = 5000;  // a request's header, at most
// The settings file's lines with the server URL, httphost and firma (from 1).
constexpr int kServerUrlLine = 4;
constexpr int kHttpHostLine = 6;
constexpr int kCompanyLine = 8;

volatile sig_atomic_t gSignal = 0;
void OnSignal(int sig) { gSignal = sig; }

// Ctrl-C, SIGTERM and SIGHUP end a trace or a replay; Ctrl-Z and the stops of
// a background job end a trace too (a stopped rjsim would leave strace
// blocked on its full pipe, and the traced service stopped at its next
// system call).
void CatchStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGTSTP, SIGTTIN, SIGTTOU}) sigaction(sig, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

bool IsStopKey(int sig) { return sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU; }

std::string SysError(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string ReadLink(const std::string& path) {
  char buf[512];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string OwnDirectory() {
  std::string self = ReadLink("/proc/self/exe");
  std::size_t slash = self.rfind('/');
  return slash == std::string::npos ? "." : self.substr(0, slash);
}

// The rjlink the trace and the replay mean: `given`, or the one beside rjsim.
std::string RjlinkBinary(const std::string& given) {
  return given.empty() ? OwnDirectory() + "/" + kProcessName : given;
}

// The modem shim: beside rjsim in a build tree, in lib/rjlink/ when installed.
std::string ModemShim() {
  const std::string dir = OwnDirectory();
  for (const std::string& path : {dir + "/" + kModemShim, dir + kInstalledShimDir + kModemShim}) {
    if (access(path.c_str(), R_OK) == 0) return path;
  }
  return dir + "/" + kModemShim;
}

int MsSince(SteadyClock::time_point t) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t).count());
}

// "07:05:09.313": a record's local time, for the decoded view.
std::string ClockOf(std::int64_t micros) {
  constexpr std::int64_t kMicrosPerSecond = 1000000;
  std::time_t seconds = static_cast<std::time_t>(micros / kMicrosPerSecond);
  tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(micros % kMicrosPerSecond / 1000));
  return text;
}

// A decoded line ("#   terminal -> ...") as the decoded view shows it.
std::string DecodedView(std::int64_t micros, const std::string& decoded) {
  std::string_view text = decoded;
  if (text.rfind(kDecodedPrefix, 0) == 0) text.remove_prefix(std::strlen(kDecodedPrefix));
  return ClockOf(micros) + " " + std::string(text) + "\n";
}

// ---- --trace ------------------------------------------------------------------

// The descriptor of the service's serial line: the lowest one from 3 up that
// is open on a terminal device (its standard streams may be a terminal too).
int FindSerialFd(const std::string& pid, std::string* path) {
  int best = -1;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + pid + "/fd", ec)) {
    std::string name = entry.path().filename();
    char* end = nullptr;
    long fd = std::strtol(name.c_str(), &end, 10);
    if (*end != '\0' || fd < 3) continue;
    std::string target = ReadLink(entry.path());
    if (target.rfind("/dev/tty", 0) != 0 && target.rfind("/dev/pts/", 0) != 0) continue;
    if (best < 0 || fd < best) {
      best = static_cast<int>(fd);
      *path = target;
    }
  }
  return best;
}

// Whether process `pid` runs the executable `binary` (the same file, not
// merely the same name).
bool RunsBinary(long pid, const struct stat& binary) {
  struct stat exe {};
  return stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &exe) == 0 &&
         exe.st_dev == binary.st_dev && exe.st_ino == binary.st_ino;
}

// Whether the process of `pidfd` has ended (its pidfd turns readable).
bool Ended(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return poll(&p, 1, 0) != 0;
}

// Text for the person at the console, written by a thread of its own, so that
// a console that takes no output never holds up the reading of strace's
// output, and with it the traced service. Owned by RunTrace; see Drain for its
// end.
class Console {
 public:
  Console() : thread_([this] { Run(); }) {}
  // Joins the writer; only for a console that Drain found drained.
  ~Console() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  void Write(int fd, std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.empty()) lastProgress_ = SteadyClock::now();
    queue_.emplace_back(fd, std::move(text));
    wake_.notify_one();
  }
  // How long text has waited without the console taking any; 0 when none waits.
  int StalledMs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.empty() ? 0 : MsSince(lastProgress_);
  }
  // Waits up to `ms` until everything has been written. When it has not, the
  // writer is still blocked in a write: the caller must then leave the object
  // (and its thread) to the end of the process instead of destroying it.
  bool Drain(int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return drained_.wait_for(lock, std::chrono::milliseconds(ms),
                             [this] { return queue_.empty(); });
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stop_
      auto [fd, text] = queue_.front();
      lock.unlock();
      std::size_t done = 0;
      while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // a console gone away: the text is dropped
        done += static_cast<std::size_t>(n);
      }
      lock.lock();
      queue_.pop_front();
      lastProgress_ = SteadyClock::now();
      if (queue_.empty()) drained_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<std::pair<int, std::string>> queue_;  // the front is being written
  SteadyClock::time_point lastProgress_ = SteadyClock::now();
  bool stop_ = false;
  std::thread thread_;
};

// The recording and the console: every record with its decoding into the
// file; to the console the decoded view (with `hex`, the file's lines).
class Recorder {
 public:
  Recorder(std::FILE* file, Console* console, bool hex, bool blankPins)
      : file_(file), console_(console), hex_(hex), blankPins_(blankPins) {}
  // A line of the file's own (the header, comments), also shown on the console.
  void Note(const std::string& text) {
    std::fputs(text.c_str(), file_);
    console_->Write(STDOUT_FILENO, text);
  }
  void Records(std::vector<TraceRecord> records) {
    for (TraceRecord& r : records) {
      if (blankPins_) blanker_.Apply(r);
      std::string lines = FormatRecord(r);
      std::string view = hex_ ? lines : "";
      for (const std::string& d : decoder_.Decode(r)) {
        lines += d + "\n";
        view += hex_ ? d + "\n" : DecodedView(r.micros, d);
      }
      std::fputs(lines.c_str(), file_);
      if (!view.empty()) console_->Write(STDOUT_FILENO, view);
      lastMicros_ = r.micros;
      if (r.flow == Flow::kLineIn) ++chunksIn_;
      if (r.flow == Flow::kHttpClose) ++exchanges_;
      if (r.flow == Flow::kHttpFail) ++failed_;
    }
    std::fflush(file_);
  }
  void Finish(const std::string& how) {
    std::string lines, view;
    for (const std::string& d : decoder_.Finish()) {
      lines += d + "\n";
      view += hex_ ? d + "\n" : DecodedView(lastMicros_, d);
    }
    std::fputs(lines.c_str(), file_);
    if (!view.empty()) console_->Write(STDOUT_FILENO, view);
    Note("# end of the trace (" + how + "): " + std::to_string(chunksIn_) +
         " read(s) from the line, " + std::to_string(exchanges_) + " HTTP exchange(s) closed, " +
         std::to_string(failed_) + " HTTP connection(s) failed\n");
    std::fflush(file_);
  }
  // Whether every line so far reached the file.
  bool Written() { return std::fflush(file_) == 0 && !std::ferror(file_); }

 private:
  std::FILE* file_;
  Console* console_;
  bool hex_;
  bool blankPins_;
  PinBlanker blanker_;
  TraceDecoder decoder_;
  std::int64_t lastMicros_ = 0;
  int chunksIn_ = 0;
  int exchanges_ = 0;
  int failed_ = 0;
};

// The settings record for the settings file in the working directory of
// process `pid` ("terminal.cfg", read by the service at its start): the
// server URL's path, httphost and firma that its requests carry. Nothing when
// the file cannot be read or a value cannot stand in a record.
std::optional<TraceRecord> SettingsRecord(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/cwd/terminal.cfg", std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::string> lines;
  for (std::string line; lines.size() < kCompanyLine && std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  if (lines.size() < kCompanyLine) return std::nullopt;
  const std::string& firma = lines[kCompanyLine - 1];
  long company = 0;
  if (!firma.empty() && firma.size() <= 5 &&
      firma.find_first_not_of("0123456789") == std::string::npos) {
    company = std::stol(firma);
  }
  std::optional<std::string> text =
      SettingsRecordText(lines[kServerUrlLine - 1], lines[kHttpHostLine - 1], company);
  if (!text) return std::nullopt;
  timeval now{};
  gettimeofday(&now, nullptr);
  return TraceRecord{static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_usec, Flow::kSettings,
                     0, *text};
}

// Creates the recording: a new file, never one that is there already nor
// through a link planted at its name (rjsim runs as root, often in a
// directory others can write), readable by root alone.
std::FILE* CreateRecording(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kRecordingMode);
  if (fd < 0) {
    if (errno == EEXIST) {
      std::fprintf(stderr,
                   "rjsim: %s exists (a file or a link): nothing is overwritten; remove it or "
                   "give --output a new name\n",
                   path.c_str());
    } else {
      std::fprintf(stderr, "rjsim: %s\n", SysError("cannot create " + path).c_str());
    }
    return nullptr;
  }
  std::FILE* file = fdopen(fd, "w");
  if (!file) close(fd);
  return file;
}

// Why a trace ended, for the recording and the last message.
enum class TraceEnd { kDetached, kServiceEnded, kStopKey, kConsoleStalled, kFileFailed, kLost };

}  // namespace

int RunTrace(const TraceOptions& o) {
  const std::string& pid = o.pid;
  char* end = nullptr;
  long number = std::strtol(pid.c_str(), &end, 10);
  if (pid.empty() || *end != '\0' || number <= 0 || pid.size() > 9) {
    std::fprintf(stderr, "rjsim: --trace takes the process id of a running rjlink, not '%s'\n",
                 pid.c_str());
    return 2;
  }
  const std::string pidText = std::to_string(number);
  // Held from the check to the end: while it does not turn readable, process
  // `number` is the one checked, whatever becomes of the number.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(number), 0));
  if (pidfd < 0) {
    if (errno == ESRCH) {
      std::fprintf(stderr, "rjsim: there is no process %ld\n", number);
    } else {
      std::fprintf(stderr, "rjsim: %s\n", SysError("pidfd_open " + pidText).c_str());
    }
    return 2;
  }
  struct CloseFd {
    int fd;
    ~CloseFd() { close(fd); }
  } closePidfd{pidfd};
  if (geteuid() != 0) {
    std::fprintf(stderr,
                 "rjsim: --trace must run as root: it attaches to rjlink with strace, which "
                 "needs ptrace\n       rights over the service. Run it with sudo.\n");
    return 2;
  }
  const std::string binary = RjlinkBinary(o.rjlink);
  struct stat binaryStat {};
  if (stat(binary.c_str(), &binaryStat) != 0) {
    std::fprintf(stderr, "rjsim: %s; give the rjlink the service runs with --rjlink PATH\n",
                 SysError("cannot find " + binary).c_str());
    return 2;
  }
  if (!RunsBinary(number, binaryStat) || Ended(pidfd)) {
    std::string exe = ReadLink("/proc/" + pidText + "/exe");
    std::fprintf(stderr, "rjsim: process %ld is not rjlink: it runs %s, not %s; nothing traced\n",
                 number, exe.empty() ? "(unknown)" : Printable(exe).c_str(), binary.c_str());
    return 2;
  }
  std::string serialPath;
  int serialFd = FindSerialFd(pidText, &serialPath);
  if (serialFd < 0) {
    std::fprintf(stderr, "rjsim: rjlink %ld has no serial line open (yet); nothing traced\n",
                 number);
    return 2;
  }
  if (access(kStrace, X_OK) != 0) {
    std::fprintf(stderr, "rjsim: %s is missing: install the package strace\n", kStrace);
    return 2;
  }
  const std::string path = o.output.empty() ? "rjlink-" + pidText + ".trace" : o.output;
  std::FILE* file = CreateRecording(path);
  if (!file) return 2;

  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "rjsim: %s\n", SysError("pipe").c_str());
    std::fclose(file);
    return 2;
  }
  CatchStopSignals();
  const pid_t self = getpid();
  pid_t child = fork();
  if (child < 0) {
    std::fprintf(stderr, "rjsim: %s\n", SysError("fork").c_str());
    std::fclose(file);
    return 2;
  }
  if (child == 0) {
    // A process group of its own: Ctrl-C and Ctrl-Z at the terminal reach
    // rjsim alone, which detaches strace in order. Should rjsim die, strace
    // detaches too.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGINT);
    if (getppid() != self) _exit(1);
    dup2(pipeFds[1], STDERR_FILENO);
    int devNull = open("/dev/null", O_WRONLY);
    if (devNull >= 0) dup2(devNull, STDOUT_FILENO);
    // strace names itself by argv[0] in its messages ("strace: Process 42
    // attached"), which the loop below reads.
    const char* argv[] = {"strace",           "-p", pidText.c_str(), "-ttt", "-xx", "-yy", "-s",
                          kStraceStringLimit, "-e", kStraceCalls,    nullptr};
    char* const env[] = {nullptr};
    execve(kStrace, const_cast<char* const*>(argv), env);
    std::fprintf(stderr, "strace: cannot start %s: %s\n", kStrace, std::strerror(errno));
    _exit(127);
  }
  close(pipeFds[1]);

  // Left to the end of the process instead of destroyed when its writer is
  // blocked (see Console::Drain).
  auto* console = new Console;
  Recorder recorder(file, console, o.hex, o.blankPins);
  if (o.hex)
    recorder.Note(std::string(kRecordingHeader) + "\n");
  else
    std::fputs((std::string(kRecordingHeader) + "\n").c_str(), file);
  {
    std::time_t now = std::time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S %z", &local);
    recorder.Note("# rjlink " + pidText + ", serial line on descriptor " +
                  std::to_string(serialFd) + " (" + Printable(serialPath) + "), traced from " +
                  stamp + "\n");
  }
  StraceTracker tracker(serialFd);
  std::string pending;
  std::string ended;  // how the service ended, from strace
  bool attached = false;
  bool detaching = false;
  TraceEnd why = TraceEnd::kDetached;
  auto detach = [&](TraceEnd reason) {
    if (detaching) return;
    detaching = true;
    why = reason;
    kill(child, SIGINT);  // strace detaches on SIGINT; the service runs on
  };
  for (;;) {
    if (gSignal) detach(IsStopKey(gSignal) ? TraceEnd::kStopKey : TraceEnd::kDetached);
    if (console->StalledMs() > kConsoleStallMs) detach(TraceEnd::kConsoleStalled);
    pollfd p{pipeFds[0], POLLIN, 0};
    int n = poll(&p, 1, 200);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char buf[65536];
    ssize_t got = read(pipeFds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(buf, static_cast<std::size_t>(got));
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line.rfind("strace: ", 0) == 0) {
        if (!attached && line.find("attached") != std::string::npos) {
          attached = true;
          // The process strace took is the one checked: it has not ended
          // since (so its number is still its own) and still runs rjlink.
          if (Ended(pidfd) || !RunsBinary(number, binaryStat)) {
            detach(TraceEnd::kLost);
            continue;
          }
          console->Write(STDERR_FILENO, "rjsim: tracing rjlink " + pidText + ", recording to " +
                                            path + "; Ctrl-C detaches\n");
          // What a request that cannot connect would have carried: no bytes of
          // it reach the trace.
          if (std::optional<TraceRecord> settings = SettingsRecord(pidText))
            recorder.Records({*settings});
          else
            recorder.Note("# the service's settings file could not be read\n");
        } else {
          console->Write(STDERR_FILENO, "rjsim: " + Printable(line) + "\n");
        }
        continue;
      }
      if (why == TraceEnd::kLost) continue;
      if (std::optional<TraceRecord> last = ParseStraceEnd(line)) {
        recorder.Records(tracker.Flush());
        recorder.Records({*last});
        ended = last->bytes;
        why = TraceEnd::kServiceEnded;
        detaching = true;  // nothing left to detach from: strace ends by itself
        continue;
      }
      if (std::optional<SyscallLine> call = ParseStraceLine(line))
        recorder.Records(tracker.Take(*call));
    }
    if (!recorder.Written()) detach(TraceEnd::kFileFailed);
  }
  close(pipeFds[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!attached || why == TraceEnd::kLost) {
    std::fclose(file);
    unlink(path.c_str());  // made by this run (O_EXCL), and of no use
    if (console->Drain(kConsoleDrainMs)) delete console;
    if (!attached) {
      std::fprintf(stderr, "rjsim: strace could not attach to rjlink %s\n", pidText.c_str());
      return 1;
    }
    std::fprintf(stderr,
                 "rjsim: process %s ended or stopped running rjlink while strace attached: "
                 "detached, nothing recorded\n",
                 pidText.c_str());
    return 2;
  }
  recorder.Records(tracker.Flush());
  const char* how = "detached";
  std::string message = "detached from rjlink " + pidText;
  switch (why) {
    case TraceEnd::kServiceEnded:
      how = "the service ended";
      message = "rjlink " + pidText + " ended (" + ended + ")";
      break;
    case TraceEnd::kStopKey:
      how = "detached on a stop key";
      message = "detached from rjlink " + pidText +
                " on Ctrl-Z: a stopped trace would have stopped rjlink too";
      break;
    case TraceEnd::kConsoleStalled:
      how = "detached: the console took no output";
      message = "the console took no output for " + std::to_string(kConsoleStallMs / 1000) +
                " s: detached from rjlink " + pidText + ", which runs on unhindered";
      break;
    case TraceEnd::kFileFailed:
      how = "detached: the recording could not be written";
      message = "the recording " + path +
                " could not be written (a full disk?): detached from rjlink " + pidText;
      break;
    case TraceEnd::kDetached:
    case TraceEnd::kLost:
      break;
  }
  recorder.Finish(how);
  const bool written = recorder.Written();
  std::fclose(file);
  if (console->Drain(kConsoleDrainMs)) delete console;
  std::fprintf(stderr, "rjsim: %s; the recording is %s\n", message.c_str(), path.c_str());
  return written && why != TraceEnd::kConsoleStalled && why != TraceEnd::kFileFailed ? 0 : 1;
}

// ---- --replay -------------------------------------------------------------------

namespace {

// Answers the n-th connection with replies[n], then closes it; the n-th
// connection with failed[n] set (one that could not be made when recorded),
// and connections beyond the recorded replies, are reset unanswered once the
// request is read. Records each request.
class ReplyServer {
 public:
  ReplyServer(std::vector<std::string> replies, std::vector<bool> failed)
      : replies_(std::move(replies)), failed_(std::move(failed)) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_ < 0) throw std::runtime_error(SysError("socket"));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_, 8) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error(SysError("the reply server"));
    }
    port_ = ntohs(addr.sin_port);
    if (pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error(SysError("pipe"));
    thread_ = std::thread([this] { Run(); });
  }
  ~ReplyServer() {
    stopping_ = true;
    (void)!write(wake_[1], "x", 1);
    thread_.join();
    close(listen_);
    close(wake_[0]);
    close(wake_[1]);
  }
  ReplyServer(const ReplyServer&) = delete;
  ReplyServer& operator=(const ReplyServer&) = delete;

  int Port() const { return port_; }
  std::vector<std::string> Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  void Run() {
    while (!stopping_) {
      pollfd p[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      Serve(fd);
      close(fd);
    }
  }
  void Serve(int fd) {
    std::string request;
    auto start = SteadyClock::now();
    while (request.find("\r\n\r\n") == std::string::npos && MsSince(start) < kRequestReadMs) {
      pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(p, 2, 100) <= 0) continue;
      if (p[1].revents) return;
      char buf[4096];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t index;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      index = requests_.size();
      requests_.push_back(request);
    }
    if (index >= replies_.size() || (index < failed_.size() && failed_[index])) {
      linger reset{1, 0};  // closed with a reset: the service gets no reply at all
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      return;
    }
    const std::string& reply = replies_[index];
    std::size_t done = 0;
    while (done < reply.size()) {
      ssize_t n = send(fd, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    shutdown(fd, SHUT_WR);
  }

  std::vector<std::string> replies_;
  std::vector<bool> failed_;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// The terminal's end of the line: a pty master whose slave is linked as
// /dev/ttyS<n>: n = `device` when it is 0 or more (an error when that device
// has a lock file or exists), else the first free n from kFirstReplayDevice;
// the link and the lock file of that device are removed on destruction.
class ReplayLine {
 public:
  explicit ReplayLine(int device) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
        ptsname_r(master_, name, sizeof name) != 0) {
      throw std::runtime_error(SysError("preparing the pseudo-terminal"));
    }
    slaveName_ = name;
    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    if (slave_ < 0 || tcgetattr(slave_, &t) != 0) throw std::runtime_error(SysError(name));
    cfmakeraw(&t);
    tcsetattr(slave_, TCSANOW, &t);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    if (device >= 0) {
      const std::string path = kDevicePrefix + std::to_string(device);
      if (access((kLockPrefix + std::to_string(device)).c_str(), F_OK) == 0)
        throw std::runtime_error(path + " is locked (" + kLockPrefix + std::to_string(device) +
                                 "): another program holds it");
      if (symlink(name, path.c_str()) != 0)
        throw std::runtime_error(SysError("cannot link " + path));
      device_ = device;
      return;
    }
    for (int n = kFirstReplayDevice; n <= kLastReplayDevice && device_ < 0; ++n) {
      std::string lock = kLockPrefix + std::to_string(n);
      if (access(lock.c_str(), F_OK) == 0) continue;
      if (symlink(name, (kDevicePrefix + std::to_string(n)).c_str()) == 0) device_ = n;
    }
    if (device_ < 0) throw std::runtime_error("no free device number between 40 and 99");
  }
  ~ReplayLine() {
    std::string link = kDevicePrefix + std::to_string(device_);
    if (ReadLink(link) == slaveName_) unlink(link.c_str());
    unlink((kLockPrefix + std::to_string(device_)).c_str());
    close(slave_);
    close(master_);
  }
  ReplayLine(const ReplayLine&) = delete;
  ReplayLine& operator=(const ReplayLine&) = delete;

  int Master() const { return master_; }
  int Device() const { return device_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  int device_ = -1;
  std::string slaveName_;
};

class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/rjsim-replay-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error(SysError("mkdtemp"));
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The service under replay: started in `dir` with the modem shim preloaded
// and `triggerDir` as its trigger directory (--trigger-dir), standard output
// and error into files there; stopped by SIGINT (then SIGKILL) on destruction
// at the latest.
class ReplayedService {
 public:
  ReplayedService(const std::string& binary, const std::string& shim, const std::string& dir,
                  const std::string& triggerDir) {
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error(SysError("fork"));
    if (pid_ == 0) {
      if (chdir(dir.c_str()) != 0) _exit(127);
      int out = open("rjlink.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = open("rjlink.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || err < 0) _exit(127);
      dup2(out, STDOUT_FILENO);
      dup2(err, STDERR_FILENO);
      int in = open("/dev/null", O_RDONLY);
      if (in >= 0) dup2(in, STDIN_FILENO);
      // The shim joins what the user preloads; it replaces nothing.
      const char* preload = getenv("LD_PRELOAD");
      std::string preloads = preload && *preload ? std::string(preload) + ":" + shim : shim;
      setenv("LD_PRELOAD", preloads.c_str(), 1);
      const char* argv[] = {binary.c_str(), kTriggerDirOption, triggerDir.c_str(), nullptr};
      execv(binary.c_str(), const_cast<char* const*>(argv));
      _exit(127);
    }
  }
  ~ReplayedService() { Stop(); }
  ReplayedService(const ReplayedService&) = delete;
  ReplayedService& operator=(const ReplayedService&) = delete;

  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }
  void Stop() {
    if (!Running()) return;
    kill(pid_, SIGINT);
    auto start = SteadyClock::now();
    while (Running() && MsSince(start) < kStopWaitMs) usleep(20000);
    if (Running()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
};

// Frames from the service, read from the pty master as they come.
class LineListener {
 public:
  explicit LineListener(int fd) : fd_(fd) {}
  // Reads what the line holds, waiting up to `ms` for it.
  void Poll(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return;
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      reader_.Feed(std::string_view(buf, static_cast<std::size_t>(n)));
    }
    while (std::optional<FrameBuffer> f = reader_.Next()) frames.push_back(*f);
    reader_.TakeStrayCount();
  }
  std::vector<FrameBuffer> frames;

 private:
  int fd_;
  WireReader reader_;
};

void WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
      throw std::runtime_error(SysError("write to the pseudo-terminal"));
    } else {
      usleep(1000);
    }
  }
}

// The records of the recording at `path`, or nothing after saying on
// standard error why it cannot be read or parsed.
std::optional<std::vector<TraceRecord>> LoadRecording(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "rjsim: cannot read %s\n", path.c_str());
    return std::nullopt;
  }
  std::string error;
  std::optional<std::vector<TraceRecord>> records = ParseRecording(ReadFile(path), &error);
  if (!records) std::fprintf(stderr, "rjsim: %s: %s\n", path.c_str(), error.c_str());
  return records;
}

struct Action {
  int atMs = 0;  // from the start of play
  bool trigger = false;
  std::string bytes;  // the terminal's bytes, or the trigger file's path
};

}  // namespace

int RunReplay(const ReplayOptions& o) {
  const std::string& recordingPath = o.recording;
  std::optional<std::vector<TraceRecord>> records = LoadRecording(recordingPath);
  if (!records) return 2;
  if (geteuid() != 0) {
    std::fprintf(stderr,
                 "rjsim: --replay must run as root: it links /dev/ttyS<n> to its "
                 "pseudo-terminal,\n       and rjlink writes /var/lock/LCK..ttyS<n>.\n");
    return 2;
  }
  const Session session = SessionOf(*records);
  std::vector<std::string> replies;
  std::vector<bool> failed;
  std::vector<std::string> recordedRequests;
  for (const RecordedExchange& x : session.exchanges) {
    replies.push_back(x.reply);
    failed.push_back(!x.failure.empty());
    recordedRequests.emplace_back(x.failure.empty() ? RequestLine(x.request) : kFailedRequest);
  }
  for (const auto& [index, bodyPath] : o.replies) {
    if (index < 1 || static_cast<std::size_t>(index) > replies.size()) {
      std::fprintf(stderr, "rjsim: --reply %d: the recording has %zu exchange(s)\n", index,
                   replies.size());
      return 2;
    }
    if (failed[static_cast<std::size_t>(index) - 1]) {
      std::fprintf(stderr,
                   "rjsim: --reply %d: that exchange's connection could not be made; it has no "
                   "reply to change\n",
                   index);
      return 2;
    }
    std::ifstream body(bodyPath, std::ios::binary);
    if (!body) {
      std::fprintf(stderr, "rjsim: --reply %d: cannot read %s\n", index, bodyPath.c_str());
      return 2;
    }
    replies[static_cast<std::size_t>(index) - 1] =
        WithBody(replies[static_cast<std::size_t>(index) - 1], ReadFile(bodyPath));
  }
  const std::string binary = RjlinkBinary(o.rjlink);
  const std::string shim = ModemShim();
  if (access(binary.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "rjsim: %s; give the rjlink to replay with --rjlink PATH\n",
                 SysError("cannot run " + binary).c_str());
    return 2;
  }
  if (access(shim.c_str(), R_OK) != 0) {
    std::fprintf(stderr, "rjsim: the replay needs the modem shim %s\n", shim.c_str());
    return 2;
  }
  CatchStopSignals();
  // Frames before the terminal's first bytes that are no start-up ClockSet
  // cannot come from a service started afresh; the start-up ClockSet of the
  // replay is compared only when the recording holds one.
  const bool recordedStartup =
      !session.toTerminal.empty() && session.toTerminal.front()[1] == rjlink::kClockSet;

  std::vector<FrameBuffer> replayed;
  std::vector<std::string> replayedRequests;
  std::string report;
  bool startupClockSet = false;
  std::vector<std::string> createdTriggers;
  try {
    ReplyServer server(replies, failed);
    ReplayLine line(o.device);
    ScratchDir scratch;
    const ReplaySettings settings = SettingsFor(session);
    {
      std::ofstream cfg(scratch.Path() + "/terminal.cfg");
      cfg << "[Port]\n"
          << line.Device() + 1 << "\n[WWWserver]\nhttp://127.0.0.1:" << server.Port()
          << settings.urlPath << "\n[HTTPhost]\n"
          << settings.httpHost << "\n[Firma]\n"
          << settings.companyId << "\n";
    }
    std::printf(
        "rjsim: replaying %s: %zu read(s) from the line, %zu frame(s) to the terminal, "
        "%zu exchange(s); %s on /dev/ttyS%d\n",
        recordingPath.c_str(), session.fromTerminal.size(), session.toTerminal.size(),
        session.exchanges.size(), binary.c_str(), line.Device());
    for (const auto& [index, bodyPath] : o.replies)
      std::printf("rjsim: reply %d with the body of %s\n", index, bodyPath.c_str());
    for (std::size_t i = 0; i < session.exchanges.size(); ++i) {
      if (!failed[i]) continue;
      std::printf("rjsim: exchange %zu could not connect when recorded (%s): refused now\n", i + 1,
                  PrintableText(session.exchanges[i].failure).c_str());
    }
    if (!session.ended.empty())
      std::printf("rjsim: the recorded rjlink ended (%s)\n", session.ended.c_str());
    std::fflush(stdout);

    // The replay's own trigger files: the recorded ones are made there, never
    // in / where another rjlink (or the path unit) would take them.
    const std::string triggerDir = scratch.Path() + "/" + kReplayTriggerDir;
    if (mkdir(triggerDir.c_str(), kTriggerDirMode) != 0)
      throw std::runtime_error(SysError("mkdir " + triggerDir));
    ReplayedService service(binary, shim, scratch.Path(), triggerDir);
    LineListener listener(line.Master());
    auto started = SteadyClock::now();
    while (listener.frames.empty() && MsSince(started) < kStartupWaitMs && !gSignal &&
           service.Running()) {
      listener.Poll(50);
    }
    if (!listener.frames.empty() && listener.frames.front()[1] == rjlink::kClockSet)
      startupClockSet = true;
    usleep(kSettleMs * 1000);

    // The plan: the terminal's bytes and the trigger files at their recorded
    // offsets from the terminal's first bytes (or from the first record).
    const std::int64_t anchor =
        session.fromTerminal.empty() ? session.firstMicros : session.fromTerminal.front().micros;
    std::vector<Action> plan;
    for (const TimedBytes& t : session.fromTerminal)
      plan.push_back({static_cast<int>((t.micros - anchor) / 1000), false, t.bytes});
    for (std::size_t i = 0; i < records->size(); ++i) {
      const TraceRecord& r = (*records)[i];
      if (r.flow != Flow::kTrigger) continue;
      std::int64_t ahead = i > 0 ? (*records)[i - 1].micros : anchor;
      int at = std::max(static_cast<int>((r.micros - anchor) / 1000) - kTriggerLeadMs,
                        static_cast<int>((ahead - anchor) / 1000));
      plan.push_back({std::max(at, 0), true, r.bytes});
    }
    std::stable_sort(plan.begin(), plan.end(),
                     [](const Action& a, const Action& b) { return a.atMs < b.atMs; });
    const int tailMs = static_cast<int>((session.lastMicros - anchor) / 1000) + kTailMs;

    auto play = SteadyClock::now();
    std::size_t next = 0;
    const std::size_t wantedFrames = session.toTerminal.size() + (recordedStartup ? 0 : 1);
    while (!gSignal && service.Running()) {
      int now = MsSince(play);
      while (next < plan.size() && plan[next].atMs <= now) {
        const Action& a = plan[next++];
        if (a.trigger) {
          const std::string path = triggerDir + a.bytes;  // a.bytes: "/zamestnanci" or "/kategorie"
          int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
          if (fd >= 0) {
            close(fd);
            createdTriggers.push_back(path);
          }
        } else {
          WriteAll(line.Master(), a.bytes);
        }
      }
      bool caughtUp =
          listener.frames.size() >= (startupClockSet ? wantedFrames : session.toTerminal.size()) &&
          server.Requests().size() >= recordedRequests.size();
      if (next >= plan.size() && now >= tailMs && (caughtUp || now >= tailMs + kCatchUpMs)) break;
      int wait = next < plan.size() ? std::max(0, std::min(50, plan[next].atMs - now)) : 50;
      listener.Poll(wait);
    }
    service.Stop();
    listener.Poll(0);
    replayed = listener.frames;
    for (const std::string& r : server.Requests()) replayedRequests.emplace_back(RequestLine(r));
    report = ReadFile(scratch.Path() + "/rjlink.err");
  } catch (const std::exception& e) {
    for (const std::string& t : createdTriggers) unlink(t.c_str());
    std::fprintf(stderr, "rjsim: %s\n", e.what());
    return 2;
  }
  for (const std::string& t : createdTriggers) unlink(t.c_str());  // when the service missed it
  if (gSignal) {
    std::fprintf(stderr, "rjsim: replay stopped by signal %d\n", static_cast<int>(gSignal));
    return 2;
  }
  if (startupClockSet && !recordedStartup) {
    std::printf(
        "rjsim: the start-up ClockSet of the replay is not compared: the recording began "
        "after rjlink's start\n");
    replayed.erase(replayed.begin());
  }
  // The replay ends the service with Ctrl-C; any other report is news.
  if (!report.empty() && report.find("EControlC") == std::string::npos) {
    std::printf("rjsim: rjlink ended before the replay was over:\n");
    std::string_view rest = report;
    while (!rest.empty()) {
      std::size_t nl = rest.find('\n');
      std::printf("%s\n", PrintableText(rest.substr(0, nl)).c_str());
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    }
  }
  std::vector<std::string> differences =
      CompareSessions(session.toTerminal, replayed, recordedRequests, replayedRequests);
  for (const std::string& d : differences) std::printf("difference: %s\n", d.c_str());
  if (differences.empty()) {
    std::printf("rjsim: replay: no difference (%zu frame(s) to the terminal, %zu request(s))\n",
                replayed.size(), replayedRequests.size());
  } else {
    std::printf("rjsim: replay: %zu difference(s)\n", differences.size());
  }
  std::fflush(stdout);
  return differences.empty() ? 0 : 1;
}

int RunDecode(const std::string& recordingPath) {
  std::optional<std::vector<TraceRecord>> records = LoadRecording(recordingPath);
  if (!records) return 2;
  TraceDecoder decoder;
  for (const TraceRecord& r : *records) {
    for (const std::string& d : decoder.Decode(r))
      std::fputs(DecodedView(r.micros, d).c_str(), stdout);
  }
  const std::int64_t last = records->empty() ? 0 : records->back().micros;
  for (const std::string& d : decoder.Finish()) std::fputs(DecodedView(last, d).c_str(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace rjsim
