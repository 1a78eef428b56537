#include "trace_run.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "trace.h"

extern char** environ;

namespace rjsim {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr char kStrace[] = "strace";
// Large enough for any one read or write of the service: libcurl receives at
// most 16 kB at once, the line is read a driver buffer at a time.
constexpr char kStraceStringLimit[] = "1048576";
// The service's reads and writes of its line and its sockets, the close that
// ends an exchange and the unlink of a trigger file. All of them happen on
// its main thread (the resolver threads of libcurl only look up names), so
// strace follows only that thread: no -f.
constexpr char kStraceCalls[] = "trace=read,write,sendto,recvfrom,close,unlink,unlinkat";
constexpr char kProcessName[] = "rjlink";
constexpr char kModemShim[] = "librjlink_modem_shim.so";
constexpr int kFirstReplayDevice = 40;  // device numbers below may be real ports
constexpr int kLastReplayDevice = 99;
constexpr char kDevicePrefix[] = "/dev/ttyS";
constexpr char kLockPrefix[] = "/var/lock/LCK..ttyS";
constexpr int kStartupWaitMs = 5000;  // for the service's first frame, the ClockSet
constexpr int kSettleMs = 300;        // after it, before the terminal's first bytes
// A trigger file is made this long before its recorded deletion (two passes
// of the service, so that it is found in time), but not before the record
// that came ahead of the deletion.
constexpr int kTriggerLeadMs = 500;
constexpr int kTailMs = 2000;         // listening on after the recording's last record
constexpr int kCatchUpMs = 10000;     // at most this much longer for missing frames
constexpr int kStopWaitMs = 3000;     // after SIGINT, before SIGKILL
constexpr int kRequestReadMs = 5000;  // a request's header, at most

volatile sig_atomic_t gSignal = 0;
void OnSignal(int sig) { gSignal = sig; }

void CatchStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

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

std::string Basename(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string OwnDirectory() {
  std::string self = ReadLink("/proc/self/exe");
  std::size_t slash = self.rfind('/');
  return slash == std::string::npos ? "." : self.substr(0, slash);
}

int MsSince(SteadyClock::time_point t) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t).count());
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

class Recorder {
 public:
  Recorder(std::FILE* file) : file_(file) {}
  void Line(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fputs(text.c_str(), file_);
  }
  void Records(const std::vector<TraceRecord>& records) {
    for (const TraceRecord& r : records) {
      Line(FormatRecord(r));
      for (const std::string& d : decoder_.Decode(r)) Line(d + "\n");
      if (r.flow == Flow::kLineIn) ++chunksIn_;
      if (r.flow == Flow::kHttpClose) ++exchanges_;
    }
    std::fflush(stdout);
    std::fflush(file_);
  }
  void Finish() {
    for (const std::string& d : decoder_.Finish()) Line(d + "\n");
    Line("# end of the trace: " + std::to_string(chunksIn_) + " read(s) from the line, " +
         std::to_string(exchanges_) + " HTTP exchange(s) closed\n");
    std::fflush(stdout);
    std::fflush(file_);
  }

 private:
  std::FILE* file_;
  TraceDecoder decoder_;
  int chunksIn_ = 0;
  int exchanges_ = 0;
};

}  // namespace

int RunTrace(const std::string& pid, const std::string& output) {
  char* end = nullptr;
  long number = std::strtol(pid.c_str(), &end, 10);
  if (pid.empty() || *end != '\0' || number <= 0 || pid.size() > 9) {
    std::fprintf(stderr, "rjsim: --trace takes the process id of a running rjlink, not '%s'\n",
                 pid.c_str());
    return 2;
  }
  const std::string proc = "/proc/" + std::to_string(number);
  std::string comm = ReadFile(proc + "/comm");
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  std::string exe = Basename(ReadLink(proc + "/exe"));
  if (exe.size() > 10 && exe.compare(exe.size() - 10, 10, " (deleted)") == 0)
    exe.resize(exe.size() - 10);
  if (comm.empty() && exe.empty() && access(proc.c_str(), F_OK) != 0) {
    std::fprintf(stderr, "rjsim: there is no process %ld\n", number);
    return 2;
  }
  if (geteuid() != 0) {
    std::fprintf(stderr,
                 "rjsim: --trace must run as root: it attaches to rjlink with strace, which "
                 "needs ptrace\n       rights over the service. Run it with sudo.\n");
    return 2;
  }
  if (comm != kProcessName && exe != kProcessName) {
    std::fprintf(stderr, "rjsim: process %ld is not rjlink (it is '%s'); nothing traced\n", number,
                 comm.c_str());
    return 2;
  }
  std::string serialPath;
  int serialFd = FindSerialFd(std::to_string(number), &serialPath);
  if (serialFd < 0) {
    std::fprintf(stderr, "rjsim: rjlink %ld has no serial line open (yet); nothing traced\n",
                 number);
    return 2;
  }
  const std::string path = output.empty() ? "rjlink-" + std::to_string(number) + ".trace" : output;
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (!file) {
    std::fprintf(stderr, "rjsim: %s\n", SysError("cannot write " + path).c_str());
    return 2;
  }

  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "rjsim: %s\n", SysError("pipe").c_str());
    std::fclose(file);
    return 2;
  }
  CatchStopSignals();
  const std::string pidText = std::to_string(number);
  pid_t child = fork();
  if (child < 0) {
    std::fprintf(stderr, "rjsim: %s\n", SysError("fork").c_str());
    std::fclose(file);
    return 2;
  }
  if (child == 0) {
    dup2(pipeFds[1], STDERR_FILENO);
    int devNull = open("/dev/null", O_WRONLY);
    if (devNull >= 0) dup2(devNull, STDOUT_FILENO);
    const char* argv[] = {kStrace, "-p", pidText.c_str(),    "-ttt", "-xx",
                          "-yy",   "-s", kStraceStringLimit, "-e",   kStraceCalls,
                          nullptr};
    execvp(kStrace, const_cast<char* const*>(argv));
    std::fprintf(stderr, "strace: cannot start strace: %s (install the package strace)\n",
                 std::strerror(errno));
    _exit(127);
  }
  close(pipeFds[1]);

  Recorder recorder(file);
  recorder.Line(std::string(kRecordingHeader) + "\n");
  {
    std::time_t now = std::time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S %z", &local);
    recorder.Line("# rjlink " + pidText + ", serial line on descriptor " +
                  std::to_string(serialFd) + " (" + serialPath + "), traced from " + stamp + "\n");
  }
  StraceTracker tracker(serialFd);
  std::string pending;
  bool attached = false;
  bool interruptSent = false;
  for (;;) {
    if (gSignal && !interruptSent) {
      kill(child, SIGINT);  // strace detaches on SIGINT; the service runs on
      interruptSent = true;
    }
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
          std::fprintf(stderr, "rjsim: tracing rjlink %s, recording to %s; Ctrl-C detaches\n",
                       pidText.c_str(), path.c_str());
        } else {
          std::fprintf(stderr, "rjsim: %s\n", line.c_str());
        }
        continue;
      }
      if (std::optional<SyscallLine> call = ParseStraceLine(line))
        recorder.Records(tracker.Take(*call));
    }
  }
  recorder.Records(tracker.Flush());
  recorder.Finish();
  std::fclose(file);
  close(pipeFds[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!attached) {
    std::fprintf(stderr, "rjsim: strace could not attach to rjlink %s\n", pidText.c_str());
    return 1;
  }
  std::fprintf(stderr, "rjsim: detached from rjlink %s; the recording is %s\n", pidText.c_str(),
               path.c_str());
  return 0;
}

// ---- --replay -------------------------------------------------------------------

namespace {

// Answers the n-th connection with replies[n], then closes it; connections
// beyond the recorded replies are closed unanswered. Records each request.
class ReplyServer {
 public:
  explicit ReplyServer(std::vector<std::string> replies) : replies_(std::move(replies)) {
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
    if (index >= replies_.size()) return;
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
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// The terminal's end of the line: a pty master whose slave is linked as
// /dev/ttyS<n>, with the first free n from kFirstReplayDevice; the link and
// the lock file of that device are removed on destruction.
class ReplayLine {
 public:
  ReplayLine() {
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

// The service under replay: started in `dir` with the modem shim preloaded,
// standard output and error into files there; stopped by SIGINT (then
// SIGKILL) on destruction at the latest.
class ReplayedService {
 public:
  ReplayedService(const std::string& binary, const std::string& shim, const std::string& dir) {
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
      setenv("LD_PRELOAD", shim.c_str(), 1);
      const char* argv[] = {binary.c_str(), nullptr};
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

struct Action {
  int atMs = 0;  // from the start of play
  bool trigger = false;
  std::string bytes;  // the terminal's bytes, or the trigger file's path
};

}  // namespace

int RunReplay(const std::string& recordingPath) {
  std::ifstream in(recordingPath, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "rjsim: cannot read %s\n", recordingPath.c_str());
    return 2;
  }
  std::string error;
  std::optional<std::vector<TraceRecord>> records = ParseRecording(ReadFile(recordingPath), &error);
  if (!records) {
    std::fprintf(stderr, "rjsim: %s: %s\n", recordingPath.c_str(), error.c_str());
    return 2;
  }
  if (geteuid() != 0) {
    std::fprintf(stderr,
                 "rjsim: --replay must run as root: it links /dev/ttyS<n> to its "
                 "pseudo-terminal,\n       and rjlink writes /var/lock/LCK..ttyS<n>.\n");
    return 2;
  }
  const Session session = SessionOf(*records);
  for (const TimedBytes& t : session.triggers) {
    if (access(t.bytes.c_str(), F_OK) == 0) {
      std::fprintf(stderr,
                   "rjsim: %s exists: another rjlink may be waiting for it; the replay needs "
                   "it free\n",
                   t.bytes.c_str());
      return 2;
    }
  }
  const std::string dir = OwnDirectory();
  const std::string binary = dir + "/" + kProcessName;
  const std::string shim = dir + "/" + kModemShim;
  if (access(binary.c_str(), X_OK) != 0 || access(shim.c_str(), R_OK) != 0) {
    std::fprintf(stderr, "rjsim: the replay needs %s and %s beside rjsim\n", binary.c_str(),
                 shim.c_str());
    return 2;
  }
  CatchStopSignals();

  std::vector<std::string> replies;
  std::vector<std::string> recordedRequests;
  for (const RecordedExchange& x : session.exchanges) {
    replies.push_back(x.reply);
    recordedRequests.emplace_back(RequestLine(x.request));
  }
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
    ReplyServer server(replies);
    ReplayLine line;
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
        "%zu exchange(s); rjlink on /dev/ttyS%d\n",
        recordingPath.c_str(), session.fromTerminal.size(), session.toTerminal.size(),
        session.exchanges.size(), line.Device());
    std::fflush(stdout);

    ReplayedService service(binary, shim, scratch.Path());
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
          int fd = open(a.bytes.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
          if (fd >= 0) {
            close(fd);
            createdTriggers.push_back(a.bytes);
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
  if (!report.empty() && report.find("EControlC") == std::string::npos)
    std::printf("rjsim: rjlink ended before the replay was over:\n%s", report.c_str());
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

}  // namespace rjsim
