/*
 * Runs RJLINK_BINARY as a child process in a mount namespace of its own and collects its output
 * and the way it ended. Start prepares arguments, environment and files, forks, and learns over a
 * close-on-exec pipe whether the set-up reached exec. After that the pump methods move output from
 * two pipes into stdout_ and stderr_, Reap records the exit status once, and Wait joins both under
 * a deadline. An object runs one service: a second Start is refused. LinkedPty is separate and
 * lends a pty a /dev/ttyS name for as long as it lives.
 */
#include "service_runner.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>

extern char** environ;

namespace rjlink::testing {

namespace {

constexpr int kLastTestDevice = kFirstTestDevice + 1000;
constexpr char kLockDir[] = "/var/lock";
constexpr char kUnprivilegedUser[] = "nobody";

// Zero or negative once the deadline is reached, and 0 already in the last partial millisecond.
// Callers test for that before they hand the value to poll, where a negative timeout would wait
// without end.
long long LeftMs(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                               std::chrono::steady_clock::now())
      .count();
}

std::string DevicePath(int n) { return "/dev/ttyS" + std::to_string(n); }
std::string LockPathOf(int n) { return std::string(kLockDir) + "/LCK..ttyS" + std::to_string(n); }

// Reports a failed set-up step of the child to the parent and ends the child.
[[noreturn]] void ChildFail(int statusFd, const char* stage) {
  int error = errno;
  char text[256];
  int n = snprintf(text, sizeof text, "%s: %s", stage, strerror(error));
  if (n > 0) (void)!write(statusFd, text, static_cast<std::size_t>(n));
  // _exit, not exit: the exit handlers and unflushed stdio buffers copied from the test process
  // must not run or be written a second time.
  _exit(127);
}

std::string RegexEscape(const std::string& text) {
  static const std::string kSpecial = R"(\^$.|?*+()[]{})";
  std::string out;
  for (char c : text) {
    if (kSpecial.find(c) != std::string::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

const char kBanner[] = "\nObsluha terminalu spustena ...\n";

// The whole text must match, so a second report or a stray line makes this false. Only the address
// is free: eight upper-case hex digits, as in 0040A1F0; kind and message are escaped, so that a
// dot in them matches only a dot.
bool IsReport(const std::string& text, const std::string& kind, const std::string& message) {
  std::regex pattern("Exception " + RegexEscape(kind) + " in module rjlink at [0-9A-F]{8}\\.\n" +
                     RegexEscape(message) + "\n");
  return std::regex_match(text, pattern);
}

LinkedPty::LinkedPty() {
  for (int n = kFirstTestDevice; n <= kLastTestDevice; ++n) {
    // symlink fails with EEXIST when the name is taken, so trying it both tests and claims a
    // number in one step, even when several test processes run at once.
    if (symlink(SlavePath().c_str(), testing::DevicePath(n).c_str()) == 0) {
      device_ = n;
      // The number was free, so a lock file for it is a left-over.
      unlink(LockPathOf(n).c_str());
      return;
    }
    if (errno != EEXIST) break;
  }
  throw std::runtime_error("no free /dev/ttyS<N> for a test device");
}

LinkedPty::~LinkedPty() {
  struct stat st {};
  std::string link = DevicePath();
  // Removes only a link: nothing is left to do after RemoveLink, and a device node that took the
  // name stays.
  if (lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) unlink(link.c_str());
  unlink(LockPath().c_str());
}

std::string LinkedPty::DevicePath() const { return testing::DevicePath(device_); }
std::string LinkedPty::LockPath() const { return LockPathOf(device_); }
void LinkedPty::RemoveLink() { unlink(DevicePath().c_str()); }

std::string FaketimeLibrary() {
  // Where Debian's faketime package puts the library.
  static const char* const kLibraries[] = {
      "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
      "/usr/lib/aarch64-linux-gnu/faketime/libfaketime.so.1",
      "/usr/lib/faketime/libfaketime.so.1",
  };
  for (const char* path : kLibraries) {
    if (Exists(path)) return path;
  }
  return "";
}

std::string SettingsFile(int portNumber, const std::string& serverUrl, const std::string& httpHost,
                         int companyId) {
  return "[Port]\n" + std::to_string(portNumber) + "\n[WWWserver]\n" + serverUrl +
         "\n[HTTPhost]\n" + httpHost + "\n[Firma]\n" + std::to_string(companyId) + "\n";
}

ServiceRunner::ServiceRunner() {
  char tmpl[] = "/tmp/rjlink-run-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  scratch_ = tmpl;
  work_ = scratch_ + "/work";
  if (mkdir(work_.c_str(), 0755) != 0) throw std::runtime_error("cannot make the work directory");
}

ServiceRunner::~ServiceRunner() {
  // The child is killed and reaped before its directory goes. Its mounts exist only in its own
  // namespace, so remove_all finds the plain directories here and does not reach into /dev/pts
  // through the scratch copy.
  if (Running()) {
    kill(pid_, SIGKILL);
    Reap(0);
  }
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
  std::error_code ec;
  std::filesystem::remove_all(scratch_, ec);
}

void ServiceRunner::WriteWorkFile(const std::string& name, const std::string& content) const {
  std::ofstream out(WorkPath(name), std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + name);
}

std::string ServiceRunner::Start(const RunOptions& options) {
  if (pid_ > 0) return "start: already started";
  std::string binary = RJLINK_BINARY;

  uid_t uid = 0;
  gid_t gid = 0;
  if (options.unprivileged) {
    struct passwd* user = getpwnam(kUnprivilegedUser);
    if (!user) return "user: no user nobody";
    uid = user->pw_uid;
    gid = user->pw_gid;
    // mkdtemp gave the scratch directory mode 0700, and the build's files may lie where the user
    // cannot go, so both are opened up: the directories by chmod, the files by copying them here.
    std::string binDir = scratch_ + "/bin";
    std::error_code ec;
    std::filesystem::create_directory(binDir, ec);
    chmod(binDir.c_str(), 0755);
    chmod(scratch_.c_str(), 0755);
  }
  // For an unprivileged run: a copy of `path` in the scratch directory that
  // nobody may read and run, or "" when the copy failed.
  auto reachable = [&](const std::string& path) -> std::string {
    if (!options.unprivileged) return path;
    std::string copy = scratch_ + "/bin/" + std::filesystem::path(path).filename().string();
    std::error_code ec;
    std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec || chmod(copy.c_str(), 0755) != 0) return "";
    return copy;
  };
  binary = reachable(binary);
  if (binary.empty()) return "copy: " + std::string(RJLINK_BINARY);

  // Everything the child needs is prepared here: after fork it only makes
  // system calls.
  std::vector<std::string> args{binary};
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (entry.rfind("LD_PRELOAD=", 0) == 0 || entry.rfind("RJLINK_MODEM_LOG=", 0) == 0 ||
        entry.rfind("RJLINK_WRITE_LOG=", 0) == 0 || entry.rfind("RJLINK_TRIGGER_DIR=", 0) == 0)
      continue;
    env.push_back(entry);
  }
  std::vector<std::string> preload;
  if (options.preloadShim) preload.push_back(RJLINK_MODEM_SHIM);
  if (!options.writeLog.empty()) preload.push_back(RJLINK_WRITE_RECORDER);
  preload.insert(preload.end(), options.preload.begin(), options.preload.end());
  bool ownTriggerDir = false;
  // The caller's entries are appended last and getenv takes the first match, so the default
  // directory may be added only when the caller names none.
  for (const std::string& entry : options.env)
    ownTriggerDir |= entry.rfind("RJLINK_TRIGGER_DIR=", 0) == 0;
  if (!options.machineTriggers) {
    if (std::find(preload.begin(), preload.end(), RJLINK_FAST_PASSES) == preload.end())
      preload.push_back(RJLINK_FAST_PASSES);
    if (!ownTriggerDir) env.push_back("RJLINK_TRIGGER_DIR=" + scratch_);
  }
  for (std::string& library : preload) {
    std::string path = reachable(library);
    if (path.empty()) return "copy: " + library;
    library = path;
  }
  if (!preload.empty()) {
    std::string list = "LD_PRELOAD=";
    for (std::size_t i = 0; i < preload.size(); ++i) list += (i ? ":" : "") + preload[i];
    env.push_back(list);
  }
  if (!options.modemLog.empty()) env.push_back("RJLINK_MODEM_LOG=" + options.modemLog);
  if (!options.writeLog.empty()) env.push_back("RJLINK_WRITE_LOG=" + options.writeLog);
  env.insert(env.end(), options.env.begin(), options.env.end());
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  const bool isolate = true;  // the machine's serial devices are masked in every run
  // The files to copy into a tmpfs working directory.
  std::vector<std::pair<std::string, std::string>> workFiles;
  // The tmpfs will cover work_, so its regular files are read into memory first and written back
  // at the same paths after the mount. Subdirectories are not carried over.
  if (!options.workTmpfs.empty()) {
    for (const auto& entry : std::filesystem::directory_iterator(work_)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      workFiles.emplace_back(entry.path().string(), content);
    }
  }
  std::string ptsCopy = scratch_ + "/pts";
  std::vector<std::pair<std::string, std::string>> links;  // /dev/ttyS<n> -> slave in pts_copy
  if (isolate) {
    mkdir(ptsCopy.c_str(), 0755);
    // With number 3 and slave /dev/pts/5, the link /dev/ttyS3 leads to pts/5 in the scratch
    // directory, since /dev/pts disappears when /dev is covered.
    for (const auto& [number, slave] : options.privateDevices) {
      std::string name = slave.substr(slave.rfind('/') + 1);
      links.emplace_back(DevicePath(number), ptsCopy + "/" + name);
    }
  }

  // The machine's own serial devices (not the links of LinkedPty, which
  // start at kFirstTestDevice), to be masked in the service's namespace.
  std::vector<std::string> masked;
  for (int n = 0; n < kFirstTestDevice && options.privateDevices.empty(); ++n) {
    struct stat st {};
    if (lstat(DevicePath(n).c_str(), &st) == 0 && S_ISCHR(st.st_mode))
      masked.push_back(DevicePath(n));
  }

  // Close-on-exec on all ends: dup2 gives the child copies 1 and 2 without the flag, so of these
  // pipes only the copies pass to the service, and a successful exec closes the status pipe.
  int outPipe[2], errPipe[2], statusPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0 ||
      pipe2(statusPipe, O_CLOEXEC) != 0)
    return "pipe: " + std::string(strerror(errno));
  int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);

  pid_t child = fork();
  if (child < 0) return "fork: " + std::string(strerror(errno));
  if (child == 0) {
    int statusFd = statusPipe[1];
    if (dup2(nullFd, STDIN_FILENO) < 0 || dup2(outPipe[1], STDOUT_FILENO) < 0 ||
        dup2(errPipe[1], STDERR_FILENO) < 0)
      ChildFail(statusFd, "dup2");
    // Default dispositions and an empty mask, whatever the test runner had.
    for (int signo : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE}) signal(signo, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // No core file in the working directory when SIGQUIT ends the service.
    struct rlimit noCore {};
    setrlimit(RLIMIT_CORE, &noCore);
    if (options.addressSpaceLimit != 0) {
      struct rlimit limit {};
      limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(options.addressSpaceLimit);
      if (setrlimit(RLIMIT_AS, &limit) != 0) ChildFail(statusFd, "setrlimit");
    }
    if (isolate) {
      if (unshare(CLONE_NEWNS) != 0) ChildFail(statusFd, "namespace: unshare");
      // Where / is a shared mount, as systemd sets it up, the mounts below would otherwise spread
      // to the whole machine.
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        ChildFail(statusFd, "namespace: private /");
      for (const std::string& device : masked) {
        if (mount("/dev/null", device.c_str(), nullptr, MS_BIND, nullptr) != 0)
          ChildFail(statusFd, "namespace: mask the machine's serial device");
      }
    }
    for (const auto& [source, target] : options.bindFiles)
      if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
        ChildFail(statusFd, "namespace: bind file");
    // Bound onto itself, the directory becomes a mount of its own, which RemountWorkDirReadOnly
    // needs: a remount fails on a path that is no mount point.
    if (options.workBindMount &&
        mount(work_.c_str(), work_.c_str(), nullptr, MS_BIND, nullptr) != 0)
      ChildFail(statusFd, "namespace: bind the working directory");
    if (!options.workTmpfs.empty()) {
      if (mount("tmpfs", work_.c_str(), "tmpfs", 0, options.workTmpfs.c_str()) != 0)
        ChildFail(statusFd, "namespace: tmpfs working directory");
      for (const auto& [path, content] : workFiles) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 ||
            write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
          ChildFail(statusFd, "copy into the tmpfs");
        close(fd);
      }
    }
    // The order matters: /dev/pts is bound to the scratch directory while it can still be reached,
    // then an empty tmpfs covers /dev, and the links go into that. Nothing else is in the new
    // /dev.
    if (!options.privateDevices.empty()) {
      if (mount("tmpfs", kLockDir, "tmpfs", 0, "mode=1777") != 0)
        ChildFail(statusFd, "namespace: /var/lock");
      if (mount("/dev/pts", ptsCopy.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        ChildFail(statusFd, "namespace: bind /dev/pts");
      if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") != 0)
        ChildFail(statusFd, "namespace: /dev");
      for (const auto& [link, target] : links)
        if (symlink(target.c_str(), link.c_str()) != 0) ChildFail(statusFd, "namespace: link");
    }
    // After the mounts, since a working directory entered earlier would stay on the directory
    // beneath them.
    if (chdir(work_.c_str()) != 0) ChildFail(statusFd, "chdir");
    // Last before exec, because mounting needs the privileges given up here. Groups go before the
    // user for the same reason: after setuid the process may no longer change them.
    if (options.unprivileged) {
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
        ChildFail(statusFd, "setuid");
    }
    execve(argv[0], argv.data(), envp.data());
    ChildFail(statusFd, "exec");
  }

  close(nullFd);
  // The parent must drop its write ends, or the reads would never see the end of the pipes.
  close(outPipe[1]);
  close(errPipe[1]);
  close(statusPipe[1]);
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  pid_ = child;
  std::string failure;
  char buffer[256];
  // Blocks until exec closes the pipe without a byte or ChildFail has written and exited. So after
  // a good start, signals reach the service's program, not the set-up code.
  for (ssize_t n; (n = read(statusPipe[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    failure.append(buffer, static_cast<std::size_t>(n));
  }
  close(statusPipe[0]);
  if (!failure.empty()) Reap(0);
  return failure;
}

void ServiceRunner::Signal(int signo) const {
  if (pid_ > 0 && !finished_) kill(pid_, signo);
}

std::string ServiceRunner::RemountWorkDirReadOnly() const {
  if (!Running()) return "not running";
  std::string nsPath = "/proc/" + std::to_string(pid_) + "/ns/mnt";
  int ns = open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0) return "open " + nsPath + ": " + strerror(errno);
  // setns() into a mount namespace needs a single-threaded caller: a child.
  pid_t child = fork();
  if (child == 0) {
    if (setns(ns, CLONE_NEWNS) != 0) _exit(1);
    // With MS_BIND the remount changes only this mount's flags, not the file system's, so a bound
    // directory stays writable outside the namespace.
    if (mount(nullptr, work_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      _exit(2);
    _exit(0);
  }
  close(ns);
  if (child < 0) return "fork: " + std::string(strerror(errno));
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return WIFEXITED(status) && WEXITSTATUS(status) == 1 ? "setns failed" : "remount failed";
  return "";
}

// Flags 0 blocks until the child ends; WNOHANG returns false while it runs. finished_ makes later
// calls return at once, as a child can be waited for only once.
bool ServiceRunner::Reap(int flags) {
  if (finished_) return true;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, flags);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return false;
  finished_ = true;
  if (WIFEXITED(status)) {
    result_.exited = true;
    result_.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result_.signaled = true;
    result_.signal = WTERMSIG(status);
  }
  return true;
}

// False means only that both pipes are closed; a timeout or an interrupted poll gives true, so
// callers keep their own deadline. Closed pipes stay in the array as -1, which poll ignores.
bool ServiceRunner::PumpOnce(int timeoutMs) {
  struct pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  int count = 0;
  for (auto& p : fds) count += p.fd >= 0;
  if (count == 0) return false;
  int ready = poll(fds, 2, timeoutMs);
  if (ready <= 0) return true;
  std::string* sinks[2] = {&stdout_, &stderr_};
  int* owners[2] = {&outFd_, &errFd_};
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    char buffer[4096];
    ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      sinks[i]->append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      close(*owners[i]);
      *owners[i] = -1;
    }
  }
  return true;
}

void ServiceRunner::Pump(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (long long left; (left = LeftMs(deadline)) > 0;)
    if (!PumpOnce(static_cast<int>(left))) break;
}

// A pass that adds no text and closes no pipe shows that nothing is waiting. Closing counts as
// progress too, so the loop takes another look after it.
void ServiceRunner::Drain() {
  for (;;) {
    std::size_t before = stdout_.size() + stderr_.size();
    int openBefore = (outFd_ >= 0) + (errFd_ >= 0);
    if (!PumpOnce(0)) return;
    int openAfter = (outFd_ >= 0) + (errFd_ >= 0);
    if (stdout_.size() + stderr_.size() == before && openAfter == openBefore) return;
  }
}

bool ServiceRunner::PumpAlong(int fd, int timeoutMs, std::string* fromFd) {
  struct pollfd fds[3] = {{fd, POLLIN, 0}, {outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  if (poll(fds, 3, timeoutMs) < 0 && errno != EINTR) return false;
  bool alive = true;
  if (fds[0].revents != 0) alive = ReadSome(fd, 0, fromFd);
  Drain();
  return alive;
}

// Searches all output since the start, so text printed before the call is found at once, and
// waiting for a second copy of the same line does not work.
bool ServiceRunner::WaitForStdout(const std::string& text, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (stdout_.find(text) == std::string::npos) {
    long long left = LeftMs(deadline);
    if (left <= 0 || !PumpOnce(static_cast<int>(left)))
      return stdout_.find(text) != std::string::npos;
  }
  return true;
}

std::string ServiceRunner::StopQuietService(int timeoutMs) {
  if (!Running()) return "the service had already ended";
  Signal(SIGTERM);
  // On a timeout Wait kills with SIGKILL, so the check below fails for a service that ignores
  // SIGTERM as well as for one that catches it and exits normally.
  RunResult r = Wait(timeoutMs);
  if (!r.signaled || r.signal != SIGTERM)
    return "the service did not end by the SIGTERM sent to it";
  if (!stderr_.empty()) return "the service reported: " + stderr_;
  return "";
}

RunResult ServiceRunner::Wait(int timeoutMs) {
  if (pid_ <= 0) return result_;
  constexpr int kPollStepMs = 10;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Output is read while waiting, because a service blocked on a full pipe would never end.
  while (!Reap(WNOHANG)) {
    if (LeftMs(deadline) <= 0) {
      kill(pid_, SIGKILL);
      Reap(0);
      result_.timedOut = true;
      break;
    }
    // With both pipes closed PumpOnce returns at once; the sleep keeps the loop from spinning.
    if (!PumpOnce(kPollStepMs)) usleep(kPollStepMs * 1000);
  }
  // The pipes reach their end once the service has gone.
  constexpr int kDrainMs = 1000;
  // Limited to a second, since a process forked by the service may hold the pipes open after it
  // has gone.
  const auto drainDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDrainMs);
  for (long long left; (left = LeftMs(drainDeadline)) > 0;)
    if (!PumpOnce(static_cast<int>(left))) break;
  return result_;
}

}  // namespace rjlink::testing
