/*
 * Finds character devices of forbidden number ranges that the process has open or has opened, and
 * turns each finding into a GoogleTest failure. A guard first notes the descriptors already open
 * on such devices, then sets inotify watches on the matching nodes of one directory. A look
 * compares the open descriptors with that note and empties the queue of open events. The listener
 * looks as each test ends and the environment after the last one; both borrow one guard, so an
 * open event reported by one look does not come up in the next.
 */
#include "serial_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

namespace rjlink::testing {

namespace {

constexpr unsigned kAllMinors = (1u << 20) - 1;  // the kernel's minor numbers

// The fixed numbers (see SerialDeviceRanges).
const DeviceRange kSerialMajors[] = {
    {4, 0, kAllMinors},    // tty0-63 (virtual consoles), ttyS0-191
    {5, 1, 1},             // /dev/console
    {5, 64, kAllMinors},   // cua0-191, the callout devices of ttyS
    {166, 0, kAllMinors},  // ttyACM
    {188, 0, kAllMinors},  // ttyUSB
    {204, 0, kAllMinors},  // ttyAMA, ttySAC, ... (low-density serial ports)
    {229, 0, kAllMinors},  // hvc
};

// An open seen by the watch on a node, which does not tell the process.
constexpr char kByWhom[] = " (by this test, a child of it or, rarely, another program)";

std::string DeviceText(const std::string& path, dev_t device) {
  return path + " (character device " + std::to_string(major(device)) + ":" +
         std::to_string(minor(device)) + ")";
}

// Reads to the end of the stream instead of asking for a size, since files in /proc report a size
// of 0. A file that cannot be opened gives an empty string, which leaves MachineScope with the
// fixed ranges alone.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

bool InRanges(const std::vector<DeviceRange>& ranges, dev_t device) {
  const unsigned ma = major(device), mi = minor(device);
  return std::any_of(ranges.begin(), ranges.end(), [&](const DeviceRange& r) {
    return r.major == ma && mi >= r.firstMinor && mi <= r.lastMinor;
  });
}

std::vector<DeviceRange> SerialDeviceRanges(const std::string& ttyDrivers) {
  // Ranges may overlap: a drivers line for 4:64-111 lies inside the fixed entry for major 4, which
  // does no harm because InRanges asks only whether one of them matches.
  std::vector<DeviceRange> ranges(std::begin(kSerialMajors), std::end(kSerialMajors));
  // "name  node  major  minor[-last]  type", the name and node without blanks.
  std::istringstream lines(ttyDrivers);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string name, node, minors, type;
    unsigned major = 0;
    if (!(fields >> name >> node >> major >> minors >> type)) continue;
    if (type.rfind("pty", 0) == 0) continue;
    DeviceRange range{major, 0, 0};
    // "64-111" gives 64 and 111. "0" has no dash, so substr takes the whole text and the last
    // minor equals the first.
    const std::size_t dash = minors.find('-');
    try {
      range.firstMinor = static_cast<unsigned>(std::stoul(minors.substr(0, dash)));
      range.lastMinor = dash == std::string::npos
                            ? range.firstMinor
                            : static_cast<unsigned>(std::stoul(minors.substr(dash + 1)));
    } catch (const std::exception&) {
      continue;
    }
    // /dev/tty, the caller's own terminal, and /dev/ptmx, where ptys come from.
    if (major == 5 && range.firstMinor == range.lastMinor &&
        (range.firstMinor == 0 || range.firstMinor == 2))
      continue;
    ranges.push_back(range);
  }
  return ranges;
}

GuardScope MachineScope() {
  return GuardScope{SerialDeviceRanges(ReadWhole("/proc/tty/drivers")), "/dev"};
}

SerialGuard::SerialGuard(GuardScope scope) : scope_(std::move(scope)) {
  // Must come before a test can open anything, and after scope_ is set, because the search reads
  // its ranges.
  inherited_ = OpenOnForbidden();
  // Non-blocking, so that Findings can read until the queue is empty without hanging;
  // close-on-exec, so that programs started by tests do not inherit the queue.
  watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch_ < 0) {
    watchProblem_ = std::string("inotify: ") + std::strerror(errno);
    return;
  }
  DIR* dir = opendir(scope_.deviceDir.c_str());
  if (!dir) {
    watchProblem_ = scope_.deviceDir + ": " + std::strerror(errno);
    return;
  }
  while (const dirent* entry = readdir(dir)) {
    const std::string path = scope_.deviceDir + "/" + entry->d_name;
    struct stat st {};
    // lstat: a link is no node; what it names is watched where it lies.
    if (lstat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode) ||
        !InRanges(scope_.forbidden, st.st_rdev))
      continue;
    const int id = inotify_add_watch(watch_, path.c_str(), IN_OPEN | IN_DONT_FOLLOW);
    if (id < 0) {
      watchProblem_ = path + ": " + std::strerror(errno);
      continue;
    }
    watchIds_.push_back(id);
    watched_.push_back(path);
    watchedDevices_.push_back(st.st_rdev);
  }
  closedir(dir);
}

SerialGuard::~SerialGuard() {
  if (watch_ >= 0) close(watch_);
}

std::vector<SerialGuard::Open> SerialGuard::OpenOnForbidden() const {
  std::vector<Open> found;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return found;
  // The listing contains the descriptor that opendir itself uses, which is left out below along
  // with the guard's own inotify descriptor.
  const int self = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    struct stat st {};
    // Follows the descriptor's link to the open file without opening it.
    if (fd == self || fd == watch_ || fstatat(self, entry->d_name, &st, 0) != 0) continue;
    if (S_ISCHR(st.st_mode) && InRanges(scope_.forbidden, st.st_rdev))
      found.push_back(Open{fd, st.st_rdev, st.st_ino});
  }
  closedir(dir);
  return found;
}

// A descriptor is reported at every call while it stays open, whereas an open event is reported
// once, because reading takes it out of the queue.
std::vector<std::string> SerialGuard::Findings() {
  std::vector<std::string> findings;
  for (const Open& open : OpenOnForbidden()) {
    // All three must agree: when an inherited descriptor is closed and its number comes back on
    // another node, it is reported.
    const bool inherited = std::any_of(inherited_.begin(), inherited_.end(), [&](const Open& o) {
      return o.fd == open.fd && o.rdev == open.rdev && o.inode == open.inode;
    });
    if (inherited) continue;
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(open.fd);
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    const std::string path = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?";
    findings.push_back("descriptor " + std::to_string(open.fd) + " is open on " +
                       DeviceText(path, open.rdev));
  }
  if (watch_ < 0) return findings;
  std::vector<bool> opened(watched_.size(), false);
  // Aligned for the cast to inotify_event below. One read may return several events, each followed
  // by len bytes of name, so the inner loop steps by header plus len; the outer one ends when read
  // fails on the empty queue.
  alignas(inotify_event) char buffer[4096];
  for (ssize_t n; (n = read(watch_, buffer, sizeof buffer)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      // The kernel also queues events nobody asked for, such as IN_IGNORED when a node is removed;
      // those are no opens.
      if ((event->mask & IN_OPEN) == 0) continue;
      for (std::size_t i = 0; i < watchIds_.size(); ++i)
        if (watchIds_[i] == event->wd) opened[i] = true;
    }
  }
  for (std::size_t i = 0; i < watched_.size(); ++i)
    if (opened[i])
      findings.push_back(DeviceText(watched_[i], watchedDevices_[i]) + " was opened" + kByWhom);
  return findings;
}

namespace {

std::string Report(const std::vector<std::string>& findings) {
  std::string text =
      "the serial guard: a real serial device was reached (a port mapped to a device of the "
      "machine?)";
  for (const std::string& f : findings) text += "\n  " + f;
  return text;
}

class Listener : public ::testing::EmptyTestEventListener {
 public:
  explicit Listener(SerialGuard* guard) : guard_(guard) {}
  void OnTestEnd(const ::testing::TestInfo& /*test*/) override {
    const std::vector<std::string> findings = guard_->Findings();
    if (findings.empty()) return;
    // Counted against the test that ends; the tests after it do not run.
    ADD_FAILURE() << Report(findings);
    GTEST_FLAG_SET(fail_fast, true);
  }

 private:
  SerialGuard* guard_;
};

// The look after the last test (and after the test suites' own tear-down).
class GuardEnvironment : public ::testing::Environment {
 public:
  explicit GuardEnvironment(SerialGuard* guard) : guard_(guard) {}
  void TearDown() override {
    const std::vector<std::string> findings = guard_->Findings();
    if (!findings.empty()) ADD_FAILURE() << Report(findings);
  }

 private:
  SerialGuard* guard_;
};

}  // namespace

std::unique_ptr<::testing::TestEventListener> GuardListener(SerialGuard* guard) {
  return std::make_unique<Listener>(guard);
}

// Call it before the tests run: descriptors open at that moment count as inherited. Appended
// listeners get end events before those added earlier, so the failure is recorded before the
// default printer reports the test.
void InstallSerialGuard() {
  // Lives as long as the process.
  static SerialGuard guard(MachineScope());
  if (!guard.WatchProblem().empty())
    std::fprintf(stderr, "serial guard: cannot watch every serial device for opens (%s)\n",
                 guard.WatchProblem().c_str());
  ::testing::UnitTest::GetInstance()->listeners().Append(GuardListener(&guard).release());
  ::testing::AddGlobalTestEnvironment(new GuardEnvironment(&guard));
}

}  // namespace rjlink::testing
