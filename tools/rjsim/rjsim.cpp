// rjsim: a simulated attendance terminal for trying rjlink without the device.
//
// It opens a pseudo-terminal, links it where rjlink looks for its serial port
// (/dev/ttyS<portNumber-1>), and plays the terminal's side of the line: it
// sends the terminal's frames ('Z' and sixteen bytes) as a script or a person
// at the prompt asks, and prints every frame rjlink sends (F0 F0 A5 and
// sixteen bytes) decoded by name and field. It keeps the tables it received.
//
//   rjsim [--port N | --link PATH] [--script FILE] [--stay] [--hex] [--line-speed]
//   rjsim --trace PID [--output FILE] [--hex] [--blank-pins] [--rjlink PATH]   (see trace_run.h)
//   rjsim --replay FILE [--port N] [--rjlink PATH] [--reply N=BODY]...
//   rjsim --decode FILE
//   rjsim --version
//
// rjlink opens the port with modem-line ioctls that a pseudo-terminal rejects;
// run it under the modem shim (LD_PRELOAD=.../librjlink_modem_shim.so) when
// the terminal is this simulator.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "script.h"
#include "trace_run.h"

namespace rjsim {
namespace {

constexpr int kDefaultPortNumber = 41;  // COM41 = /dev/ttyS40: well above real serial ports
constexpr char kDevicePrefix[] = "/dev/ttyS";
constexpr char kLockPrefix[] = "/var/lock/LCK..ttyS";
constexpr char kPtsPrefix[] = "/dev/pts/";
constexpr std::size_t kReadChunk = 512;
// One byte on the terminal's line: 2400 baud, a start bit, 8 data bits and
// two stop bits.
constexpr long kByteMicros = 1000000L * 11 / 2400;

volatile sig_atomic_t gStopSignal = 0;

void OnStopSignal(int sig) { gStopSignal = sig; }

void InstallStopHandlers() {
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: poll() returns EINTR so the loop sees the flag
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

struct Stopped {};  // thrown when a stop signal arrived; unwinds to main

std::string SysError(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string Stamp() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tm local{};
  localtime_r(&tv.tv_sec, &local);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03ld", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<long>(tv.tv_usec / 1000));
  return buf;
}

void Say(const std::string& line) {
  std::printf("%s %s\n", Stamp().c_str(), line.c_str());
  std::fflush(stdout);
}

LocalTime NowLocal() {
  std::time_t t = std::time(nullptr);
  tm local{};
  localtime_r(&t, &local);
  return LocalTime{local.tm_year + 1900,
                   local.tm_mon + 1,
                   local.tm_mday,
                   local.tm_hour,
                   local.tm_min,
                   local.tm_sec,
                   local.tm_wday == 0 ? 7 : local.tm_wday};
}

// The pseudo-terminal: the master is the terminal's end of the line; the
// slave is the device rjlink opens. The simulator keeps the slave open too, so
// the line stays up while rjlink starts or restarts.
class Pty {
 public:
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0) throw std::runtime_error(SysError("posix_openpt"));
    char name[128];
    if (grantpt(master_) != 0 || unlockpt(master_) != 0 ||
        ptsname_r(master_, name, sizeof name) != 0) {
      throw std::runtime_error(SysError("preparing the pseudo-terminal"));
    }
    slaveName_ = name;
    slave_ = open(name, O_RDWR | O_NOCTTY);
    if (slave_ < 0) throw std::runtime_error(SysError("open " + slaveName_));
    // Raw mode on the line, so nothing is echoed or translated before rjlink
    // sets its own modes.
    termios t{};
    if (tcgetattr(slave_, &t) != 0) throw std::runtime_error(SysError("tcgetattr"));
    cfmakeraw(&t);
    if (tcsetattr(slave_, TCSANOW, &t) != 0) throw std::runtime_error(SysError("tcsetattr"));
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  ~Pty() {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  int Master() const { return master_; }
  const std::string& SlaveName() const { return slaveName_; }

  void Write(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EAGAIN) {
        pollfd p{master_, POLLOUT, 0};
        poll(&p, 1, 100);
      } else if (n < 0 && errno != EINTR) {
        throw std::runtime_error(SysError("write to the pseudo-terminal"));
      }
      if (gStopSignal) throw Stopped{};
    }
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slaveName_;
};

// The device link /dev/ttyS<n> -> /dev/pts/<m>. Made only where nothing is, or
// over a dangling link into /dev/pts (left by a simulator that was killed);
// removed on destruction only while it still points to this simulator's pty.
class DeviceLink {
 public:
  DeviceLink(const std::string& path, const std::string& target) : path_(path), target_(target) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
      std::string old = ReadLink(path);
      struct stat targetStat {};
      bool dangling = S_ISLNK(st.st_mode) && old.rfind(kPtsPrefix, 0) == 0 &&
                      stat(path.c_str(), &targetStat) != 0;
      if (!dangling) {
        throw std::runtime_error(path + " exists and is not a link left by rjsim" +
                                 (S_ISLNK(st.st_mode) ? " (it points to " + old + ")" : "") +
                                 "; it is not touched. Choose another --port.");
      }
      Say("rjsim: replacing the stale link " + path + " -> " + old);
      if (unlink(path.c_str()) != 0) throw std::runtime_error(SysError("unlink " + path));
    }
    if (symlink(target.c_str(), path.c_str()) != 0) {
      throw std::runtime_error(SysError("symlink " + path + " -> " + target));
    }
  }
  ~DeviceLink() {
    if (ReadLink(path_) == target_) unlink(path_.c_str());
  }
  DeviceLink(const DeviceLink&) = delete;
  DeviceLink& operator=(const DeviceLink&) = delete;

 private:
  static std::string ReadLink(const std::string& path) {
    char buf[256];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
  std::string path_;
  std::string target_;
};

// One received frame, with whether an expect has passed over it yet.
struct Received {
  FrameBuffer frame;
  Incoming kind;
};

class Simulator {
 public:
  Simulator(Pty& pty, bool hex, bool lineSpeed) : pty_(pty), hex_(hex), lineSpeed_(lineSpeed) {}

  enum class Woke { kTimeout, kLine, kOther };

  // Waits up to `ms` (-1: no limit) for input from the line or from `otherFd`;
  // reads and prints every frame the line brought. Throws Stopped on a stop
  // signal.
  Woke PollOnce(int ms, int otherFd = -1) {
    for (;;) {
      if (gStopSignal) throw Stopped{};
      pollfd fds[2] = {{pty_.Master(), POLLIN, 0}, {otherFd, POLLIN, 0}};
      int n = poll(fds, otherFd >= 0 ? 2 : 1, ms);
      if (n < 0) {
        if (errno == EINTR) continue;  // the loop head checks for a stop signal
        throw std::runtime_error(SysError("poll"));
      }
      if (n == 0) return Woke::kTimeout;
      if (fds[0].revents & POLLIN) ReadLine();
      if (otherFd >= 0 && fds[1].revents) return Woke::kOther;
      return Woke::kLine;
    }
  }

  // Prints what arrives for `ms` (-1: until a stop signal).
  void Listen(int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      int left = ms < 0 ? -1 : MsUntil(deadline);
      if (left == 0) return;
      PollOnce(left);
    }
  }

  void SendFrame(const FrameBuffer& frame) {
    Listen(0);  // print what came before, so the log keeps the order of events
    const std::string timing = WriteLine(TerminalWire(frame));
    ++sentCounts_[OutgoingName(frame)];
    if (frame[1] == rjlink::kEventReport) lastEvent_ = frame;
    // An answer to this frame can only come after it.
    cursor_ = received_.size();
    Say("-> " + DescribeOutgoing(frame));
    if (hex_) Say("   5A " + HexBytes(frame));
    if (!timing.empty()) Say(timing);
  }

  // Writes bytes as they are: no 'Z', no frame of sixteen.
  void SendRaw(const std::string& bytes) {
    Listen(0);
    const std::string timing = WriteLine(bytes);
    ++sentCounts_["raw"];
    cursor_ = received_.size();
    std::string hex;
    for (unsigned char b : bytes) {
      char two[4];
      std::snprintf(two, sizeof two, hex.empty() ? "%02X" : " %02X", b);
      hex += two;
    }
    Say("-> raw " + std::to_string(bytes.size()) + " byte(s): " + hex);
    if (!timing.empty()) Say(timing);
  }

  // Waits until a frame of `kind` has arrived after the cursor. True when
  // one did within `ms`.
  bool Expect(Incoming kind, int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      for (std::size_t i = cursor_; i < received_.size(); ++i) {
        if (received_[i].kind == kind) {
          cursor_ = i + 1;
          return true;
        }
      }
      int left = MsUntil(deadline);
      if (left == 0) return false;
      PollOnce(left);
    }
  }

  const TableStore& Store() const { return store_; }

  std::string Summary() const {
    std::string text = "received " + std::to_string(received_.size()) + " frame(s)";
    std::map<std::string_view, int> counts;
    for (const Received& r : received_) ++counts[IncomingName(r.kind)];
    const char* sep = ": ";
    for (const auto& [name, n] : counts) {
      text += sep + std::string(name) + " " + std::to_string(n);
      sep = ", ";
    }
    int sent = 0;
    for (const auto& [name, n] : sentCounts_) sent += n;
    text += "; sent " + std::to_string(sent) + " frame(s)";
    sep = ": ";
    for (const auto& [name, n] : sentCounts_) {
      text += sep + name + " " + std::to_string(n);
      sep = ", ";
    }
    if (strayBytes_ > 0) text += "; " + std::to_string(strayBytes_) + " stray byte(s)";
    return text;
  }

 private:
  static int MsUntil(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    return left > 0 ? static_cast<int>(left) : 0;
  }

  // Puts bytes on the line: all in one write, or with --line-speed one byte
  // per kByteMicros as a terminal's UART sends them, back to back, reading
  // the line between the bytes. At line speed it returns how long the bytes
  // took and the longest pause between two of them (more than a byte's time
  // when this process was kept from running), else nothing.
  std::string WriteLine(const std::string& bytes) {
    if (!lineSpeed_) {
      pty_.Write(bytes);
      return {};
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    Clock::time_point last = start;
    long long longestMicros = 0;
    std::size_t longestBefore = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      // Byte i is due i byte times after the first: a late byte does not
      // delay the ones after it.
      const Clock::time_point due =
          start + std::chrono::microseconds(kByteMicros * static_cast<long long>(i));
      for (;;) {
        const long long left =
            std::chrono::duration_cast<std::chrono::microseconds>(due - Clock::now()).count();
        if (left <= 0) break;
        PollOnce(static_cast<int>((left + 999) / 1000));
      }
      pty_.Write(bytes.substr(i, 1));
      const Clock::time_point now = Clock::now();
      const long long pause =
          std::chrono::duration_cast<std::chrono::microseconds>(now - last).count();
      if (i > 0 && pause > longestMicros) {
        longestMicros = pause;
        longestBefore = i;
      }
      last = now;
    }
    const long long totalMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(last - start).count();
    return "   line time " + std::to_string(totalMs) + " ms, longest pause " +
           std::to_string(longestMicros / 1000) + " ms (before byte " +
           std::to_string(longestBefore + 1) + ")";
  }

  static std::string OutgoingName(const FrameBuffer& frame) {
    switch (frame[1]) {
      case rjlink::kTableRequest:
        return "TableRequest";
      case rjlink::kEventReport:
        return "EventReport";
      case rjlink::kChipReport:
        return "ChipReport";
      default:
        return "other";
    }
  }

  void ReadLine() {
    char buf[kReadChunk];
    for (;;) {
      ssize_t n = read(pty_.Master(), buf, sizeof buf);
      if (n > 0) {
        reader_.Feed(std::string_view(buf, static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;  // EAGAIN: all read; EIO cannot happen while our own slave is open
    }
    while (std::optional<FrameBuffer> frame = reader_.Next()) {
      if (std::size_t stray = reader_.TakeStrayCount()) NoteStray(stray);
      Incoming kind = ClassifyIncoming(*frame);
      received_.push_back({*frame, kind});
      store_.Apply(*frame);
      Say("<- " + DescribeIncoming(*frame, lastEvent_));
      if (hex_) Say("   F0 F0 A5 " + HexBytes(*frame));
      if (kind == Incoming::kTablesEnd) {
        Say("   store: " + std::to_string(store_.Subjects().size()) + " subjects, " +
            std::to_string(store_.ReplyLines().size() - 1 - store_.Subjects().size()) +
            " permissions");
      }
    }
    if (std::size_t stray = reader_.TakeStrayCount()) NoteStray(stray);
  }

  void NoteStray(std::size_t n) {
    strayBytes_ += n;
    Say("<- " + std::to_string(n) + " byte(s) outside any frame");
  }

  Pty& pty_;
  bool hex_;
  bool lineSpeed_;
  WireReader reader_;
  TableStore store_;
  std::vector<Received> received_;
  std::size_t cursor_ = 0;
  std::optional<FrameBuffer> lastEvent_;
  std::map<std::string, int> sentCounts_;
  std::size_t strayBytes_ = 0;
};

// Runs one command. Returns false for quit; sets `failed` when an expect is
// not met or a command could not be carried out.
bool RunCommand(Simulator& sim, const Command& cmd, bool* failed) {
  switch (cmd.kind) {
    case Command::Kind::kNone:
      break;
    case Command::Kind::kTables:
    case Command::Kind::kChip:
    case Command::Kind::kSend:
      sim.SendFrame(cmd.frame);
      break;
    case Command::Kind::kRaw:
      sim.SendRaw(cmd.text);
      break;
    case Command::Kind::kEvent: {
      FrameBuffer frame = cmd.frame;
      if (cmd.eventAtNow) SetEventTime(frame, NowLocal());
      sim.SendFrame(frame);
      break;
    }
    case Command::Kind::kWait:
      sim.Listen(cmd.ms);
      break;
    case Command::Kind::kExpect:
      if (sim.Expect(cmd.expected, cmd.ms)) {
        Say("ok: " + std::string(IncomingName(cmd.expected)));
      } else {
        Say("EXPECT FAILED: no " + std::string(IncomingName(cmd.expected)) + " within " +
            std::to_string(cmd.ms) + " ms");
        *failed = true;
      }
      break;
    case Command::Kind::kStore:
      sim.Listen(0);
      std::fputs(sim.Store().Format().c_str(), stdout);
      std::fflush(stdout);
      break;
    case Command::Kind::kTouch: {
      int fd = open(cmd.text.c_str(), O_WRONLY | O_CREAT, 0644);
      if (fd < 0) {
        Say("touch failed: " + SysError(cmd.text));
        *failed = true;
      } else {
        close(fd);
        Say("touched " + cmd.text);
      }
      break;
    }
    case Command::Kind::kSay:
      Say("# " + cmd.text);
      break;
    case Command::Kind::kHelp:
      std::fputs(kCommandHelp, stdout);
      std::fflush(stdout);
      break;
    case Command::Kind::kQuit:
      return false;
  }
  return true;
}

// A script: each line in turn; the first failed expect or bad line ends it.
bool RunScript(Simulator& sim, const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read the script " + path);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    std::string error;
    std::optional<Command> cmd = ParseCommand(line, &error);
    if (!cmd) {
      Say("script " + path + ":" + std::to_string(number) + ": " + error);
      return false;
    }
    if (cmd->kind != Command::Kind::kNone && cmd->kind != Command::Kind::kSay) Say("> " + line);
    bool failed = false;
    if (!RunCommand(sim, *cmd, &failed)) return true;
    if (failed) {
      Say("script stopped at line " + std::to_string(number));
      return false;
    }
  }
  return true;
}

// Commands from standard input, one per line, while printing what arrives.
bool RunInteractive(Simulator& sim) {
  bool tty = isatty(STDIN_FILENO);
  bool allOk = true;
  std::string pending;
  for (;;) {
    if (tty) {
      std::fputs("rjsim> ", stdout);
      std::fflush(stdout);
    }
    std::size_t nl;
    while ((nl = pending.find('\n')) == std::string::npos) {
      if (sim.PollOnce(-1, STDIN_FILENO) != Simulator::Woke::kOther) continue;
      char buf[256];
      ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (pending.empty()) return allOk;
        pending += '\n';
        continue;
      }
      pending.append(buf, static_cast<std::size_t>(n));
    }
    std::string line = pending.substr(0, nl);
    pending.erase(0, nl + 1);
    std::string error;
    std::optional<Command> cmd = ParseCommand(line, &error);
    if (!cmd) {
      Say(error);
      continue;
    }
    bool failed = false;
    if (!RunCommand(sim, *cmd, &failed)) return allOk;
    allOk = allOk && !failed;
  }
}

struct Options {
  int portNumber = kDefaultPortNumber;
  bool portGiven = false;
  std::string link;
  std::string script;
  bool stay = false;
  bool hex = false;
  bool lineSpeed = false;
  std::string tracePid;                              // --trace
  std::string output;                                // --output, with --trace
  bool blankPins = false;                            // --blank-pins, with --trace
  std::string replay;                                // --replay
  std::string decode;                                // --decode
  std::string rjlink;                                // --rjlink, with --trace or --replay
  std::vector<std::pair<int, std::string>> replies;  // --reply, with --replay
};

[[noreturn]] void Usage(int status) {
  std::fprintf(status == 0 ? stdout : stderr,
               "usage: rjsim [--port N | --link PATH] [--script FILE] [--stay] [--hex]\n"
               "             [--line-speed]\n"
               "       rjsim --trace PID [--output FILE] [--hex] [--blank-pins] [--rjlink PATH]\n"
               "       rjsim --replay FILE [--port N] [--rjlink PATH] [--reply N=BODY]...\n"
               "       rjsim --decode FILE\n"
               "       rjsim --version\n"
               "  --port N       portNumber of rjlink's terminal.cfg: the pseudo-terminal is\n"
               "                 linked as /dev/ttyS<N-1> (default %d, /dev/ttyS%d); needs root;\n"
               "                 also given as the device, /dev/ttyS<N-1>. With --replay:\n"
               "                 /dev/ttyS40 to /dev/ttyS99 (default the first free one)\n"
               "  --link PATH    link the pseudo-terminal at PATH instead\n"
               "  --script FILE  run the commands of FILE, then quit (default: read commands\n"
               "                 from standard input)\n"
               "  --stay         after the script, go on printing frames until Ctrl-C or SIGTERM\n"
               "  --hex          also print every frame's bytes\n"
               "  --line-speed   send at the terminal's line speed (2400 baud 8N2: a byte\n"
               "                 every 4.6 ms, 17 bytes a frame in 78 ms) instead of all at\n"
               "                 once, and print each write's line time and longest pause\n"
               "  --trace PID    attach to the running rjlink PID with strace (as root), print\n"
               "                 its line, HTTP and console traffic decoded (--hex: as\n"
               "                 recorded) and record it in the new file FILE (--output,\n"
               "                 default rjlink-PID.trace); Ctrl-C detaches\n"
               "  --blank-pins   with --trace: record the employees' PINs of a table transfer\n"
               "                 (field 3 of the reply's employee lines, bytes 10-11 of each\n"
               "                 SubjectRecord) as zeros\n"
               "  --replay FILE  run rjlink against the recording: play the terminal's side,\n"
               "                 answer the recorded replies (--reply N=BODY: the N-th with\n"
               "                 the body in file BODY), print what differs; exit 0 when\n"
               "                 nothing does, 1 when something does\n"
               "  --rjlink PATH  the rjlink binary traced or replayed (default: beside rjsim)\n"
               "  --decode FILE  print what a recording's records mean, without the bytes\n"
               "  See rjsim(1).\n\n%s",
               kDefaultPortNumber, kDefaultPortNumber - 1, kCommandHelp);
  std::exit(status);
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(2);
      return argv[++i];
    };
    if (arg == "--port") {
      char* end = nullptr;
      std::string v = value();
      const bool device = v.rfind(kDevicePrefix, 0) == 0;  // /dev/ttyS<n>: portNumber n+1
      if (device) v.erase(0, std::strlen(kDevicePrefix));
      long n = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || n < (device ? 0 : 1) || n > 100000) Usage(2);
      o.portNumber = static_cast<int>(device ? n + 1 : n);
      o.portGiven = true;
    } else if (arg == "--link") {
      o.link = value();
    } else if (arg == "--script") {
      o.script = value();
    } else if (arg == "--stay") {
      o.stay = true;
    } else if (arg == "--hex") {
      o.hex = true;
    } else if (arg == "--line-speed") {
      o.lineSpeed = true;
    } else if (arg == "--trace") {
      o.tracePid = value();
    } else if (arg == "--output") {
      o.output = value();
    } else if (arg == "--blank-pins") {
      o.blankPins = true;
    } else if (arg == "--replay") {
      o.replay = value();
    } else if (arg == "--decode") {
      o.decode = value();
    } else if (arg == "--rjlink") {
      o.rjlink = value();
    } else if (arg == "--reply") {
      std::string v = value();
      std::size_t eq = v.find('=');
      const std::string number = v.substr(0, eq);
      char* end = nullptr;
      long n = std::strtol(number.c_str(), &end, 10);
      if (eq == std::string::npos || eq == 0 || *end != '\0' || n < 1 || n > 100000 ||
          eq + 1 == v.size()) {
        std::fprintf(stderr, "rjsim: --reply takes N=FILE, the exchange's number from 1\n");
        Usage(2);
      }
      o.replies.emplace_back(static_cast<int>(n), v.substr(eq + 1));
    } else if (arg == "--version") {
      std::printf("rjsim %s\n", RJLINK_VERSION);
      std::exit(std::fflush(stdout) == 0 ? 0 : 1);
    } else if (arg == "--help" || arg == "-h") {
      Usage(0);
    } else {
      Usage(2);
    }
  }
  return o;
}

// A lock file for the device that names a running process: some program holds
// the line, and a new rjlink would end with "Port owned by other process".
void WarnAboutLock(int deviceNumber) {
  std::string lock = kLockPrefix + std::to_string(deviceNumber);
  std::ifstream in(lock);
  long pid = 0;
  if (in >> pid && pid > 0 && getsid(static_cast<pid_t>(pid)) >= 0) {
    Say("rjsim: note: " + lock + " names the running process " + std::to_string(pid));
  }
}

int Run(const Options& o) {
  std::string link = o.link;
  int deviceNumber = o.portNumber - 1;
  if (link.empty()) link = kDevicePrefix + std::to_string(deviceNumber);
  if (link.rfind("/dev/", 0) == 0 && geteuid() != 0) {
    std::fprintf(stderr,
                 "rjsim: must run as root: it creates %s, a link to its pseudo-terminal.\n"
                 "       Run it with sudo, or give --link PATH outside /dev.\n",
                 link.c_str());
    return 2;
  }
  InstallStopHandlers();
  Pty pty;
  DeviceLink deviceLink(link, pty.SlaveName());
  Say("rjsim: terminal on " + pty.SlaveName() + ", linked as " + link +
      (o.link.empty() ? " (portNumber " + std::to_string(o.portNumber) + " in terminal.cfg)" : ""));
  if (o.link.empty()) WarnAboutLock(deviceNumber);

  Simulator sim(pty, o.hex, o.lineSpeed);
  bool ok = false;
  bool finished = false;
  try {
    ok = o.script.empty() ? RunInteractive(sim) : RunScript(sim, o.script);
    finished = true;
    if (!o.script.empty()) Say(std::string("rjsim: script ") + (ok ? "done" : "FAILED"));
    sim.Listen(o.stay ? -1 : 0);  // --stay: until a stop signal
  } catch (const Stopped&) {
    Say("rjsim: stopped by signal " + std::to_string(gStopSignal));
    // Ctrl-C is the ordinary way to leave the prompt.
    if (o.script.empty()) finished = ok = true;
  }
  Say("rjsim: " + sim.Summary());
  return finished && ok ? 0 : 1;
}

}  // namespace
}  // namespace rjsim

int main(int argc, char** argv) {
  rjsim::Options options = rjsim::ParseOptions(argc, argv);
  const bool trace = !options.tracePid.empty();
  const bool replay = !options.replay.empty();
  const bool decode = !options.decode.empty();
  const bool simulate = !options.link.empty() || !options.script.empty() || options.stay ||
                        (options.portGiven && !replay) || options.lineSpeed;
  int modes = 0;
  for (bool mode : {trace, replay, decode, simulate}) modes += mode ? 1 : 0;
  if (modes > 1) rjsim::Usage(2);
  if ((!options.output.empty() || options.blankPins) && !trace) rjsim::Usage(2);
  if (!options.rjlink.empty() && !trace && !replay) rjsim::Usage(2);
  if (!options.replies.empty() && !replay) rjsim::Usage(2);
  if (options.hex && (replay || decode)) rjsim::Usage(2);
  try {
    if (trace)
      return rjsim::RunTrace(
          {options.tracePid, options.output, options.rjlink, options.hex, options.blankPins});
    if (replay) {
      const int device = options.portGiven ? options.portNumber - 1 : -1;
      if (options.portGiven &&
          (device < rjsim::kFirstReplayDevice || device > rjsim::kLastReplayDevice)) {
        std::fprintf(stderr,
                     "rjsim: --replay --port: only /dev/ttyS%d to /dev/ttyS%d (portNumber %d to "
                     "%d), never a real port\n",
                     rjsim::kFirstReplayDevice, rjsim::kLastReplayDevice,
                     rjsim::kFirstReplayDevice + 1, rjsim::kLastReplayDevice + 1);
        return 2;
      }
      return rjsim::RunReplay({options.replay, options.rjlink, device, options.replies});
    }
    if (decode) return rjsim::RunDecode(options.decode);
    return rjsim::Run(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "rjsim: %s\n", e.what());
    return 2;
  } catch (const rjsim::Stopped&) {  // a signal while setting up the line
    return 1;
  }
}
