// Whether the rjlink process behind a console log still runs. A log kept by
// redirection (rjlink >>rjlink.log 2>&1) says nothing once its process is
// killed, and without "2>&1" not even its end report is in it; the serial
// line's lock file tells. rjlink locks "COM<n>" of line 2 of its terminal.cfg
// as <lock directory>/LCK..ttyS<n-1>, holding its PID, and leaves the file
// when it ends; the PID then names no process, or one that is not rjlink.
// Reads the files only; the platform's directories are passed in.
#pragma once

#include <optional>
#include <string>

namespace rjlink::status {

// Where the lock files and the process table are. The program uses the
// defaults; tests point them at scratch directories.
struct PlatformPaths {
  std::string lockDir = "/var/lock";
  std::string procDir = "/proc";
};

// The name the kernel gives the service's process (/proc/<pid>/comm), and
// that of its executable.
constexpr char kServiceProcessName[] = "rjlink";

enum class ProcessFinding {
  kRuns,       // the lock names a live process that is rjlink
  kNoLock,     // no lock file: the line was never locked, or the lock was removed
  kDead,       // the lock names no live process (or no process at all)
  kNotRjlink,  // the lock names a live process that is not rjlink
  kUnknown,    // the instance's lock cannot be found or read (no terminal.cfg, ...)
};

struct ProcessCheck {
  ProcessFinding finding = ProcessFinding::kUnknown;
  int pid = 0;           // the lock's PID, when it holds one
  std::string lockPath;  // the lock file looked at, when known
  std::string detail;    // why, for people: "PID 4321 is not running", ...
};

// Checks the instance whose working directory is `directory` (where its
// terminal.cfg is). Never throws for what it finds; a file that cannot be
// read is kUnknown with the reason in `detail`.
ProcessCheck CheckInstanceProcess(const std::string& directory, const PlatformPaths& paths);

// The PID of a lock file's text in the HDB form (leading blanks, decimal
// digits, a line end); 0 when it holds none. Pure.
int LockPid(const std::string& text);

// The port number on line 2 of a terminal.cfg's text, read as rjlink reads
// it (LF or CR LF line ends, a CR elsewhere dropped); none when line 2 is no
// number. Pure.
std::optional<int> SettingsPortNumber(const std::string& text);

}  // namespace rjlink::status
