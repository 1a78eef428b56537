// Env: the operating-system services that tests must be able to fake (the
// clock, the files of the working directory and the trigger files, standard
// output, and the HTTP exchange). PosixEnv (server/posix_env.h) is the real
// one; EnvWrapper forwards every call so that a test can override just one
// (a fault-injecting wrapper fails a chosen file's creation, say, or makes
// its disk full). The serial line is not here: it has its own seam
// (terminal/line_device.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/line_io.h"
#include "common/line_watch.h"

namespace rjlink {

// A local date and time to the second. weekday: 1 = Monday ... 7 = Sunday.
struct LocalTime {
  int year = 2000;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int weekday = 1;
};

// The clocks read together: the wall clock (seconds since the epoch), the
// local time's offset from UTC then (seconds east), and a clock that never
// steps and runs on through a suspend (milliseconds from an arbitrary start).
struct ClockReading {
  std::int64_t wallSeconds = 0;
  int utcOffsetSeconds = 0;
  std::int64_t steadyMs = 0;
};

class Env {
 public:
  virtual ~Env() = default;

  // The machine's local time, read once per call.
  virtual LocalTime Now() = 0;
  // The clocks, read once per call; the local time of `wallSeconds` is what
  // Now() gives at that moment.
  virtual ClockReading ReadClock() = 0;
  // Whether a directory entry of any kind exists at `path` for the effective
  // user. A symbolic link is an entry of its own, whether or not it leads
  // anywhere: it is not followed.
  virtual bool PathExists(const std::string& path) = 0;
  // Deletes a file (a link itself, never what it leads to); false when that
  // failed (callers ignore it).
  virtual bool RemoveFile(const std::string& path) = 0;
  // Renames, replacing an existing target; false when that failed.
  virtual bool RenameFile(const std::string& from, const std::string& to) = 0;
  // Opens `path` for reading; a symbolic link is followed or refused (ELOOP)
  // as `links` says (an administrator may link the settings file; the reply
  // files are the service's own). Throws EInOutError.
  virtual File OpenFile(const std::string& path, LinkRule links) = 0;
  // Creates `path` for writing only, mode 0666 less the umask, never through
  // a symbolic link (one at `path` fails with ELOOP). kReplace empties a file
  // that is there; kNew fails with EEXIST when anything is; kNewPrivate is
  // kNew with mode 0600. Throws EInOutError.
  virtual File CreateFile(const std::string& path, FileCreation creation) = 0;
  // Writes one piece of the console log to standard output before returning;
  // a failed write throws EInOutError.
  virtual void WriteOut(std::string_view piece) = 0;
  // One HTTP GET of `url`; the reply body is written to `body`, an empty file
  // open for writing, which the caller closes. Exchange failures are not
  // errors (the file stays short); a short write throws EWriteError, a signal
  // EControlC/EQuit. While it waits, the exchange reads the terminal's line
  // through `watch` (null: nothing to watch), whose errors it passes on.
  virtual void HttpGet(const std::string& url, File& body, LineWatch* watch) = 0;
};

// Forwards every call to `target`, which must outlive the wrapper.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env* target) : target_(target) {}
  Env* Target() const { return target_; }

  LocalTime Now() override { return target_->Now(); }
  ClockReading ReadClock() override { return target_->ReadClock(); }
  bool PathExists(const std::string& path) override { return target_->PathExists(path); }
  bool RemoveFile(const std::string& path) override { return target_->RemoveFile(path); }
  bool RenameFile(const std::string& from, const std::string& to) override {
    return target_->RenameFile(from, to);
  }
  File OpenFile(const std::string& path, LinkRule links) override {
    return target_->OpenFile(path, links);
  }
  File CreateFile(const std::string& path, FileCreation creation) override {
    return target_->CreateFile(path, creation);
  }
  void WriteOut(std::string_view piece) override { target_->WriteOut(piece); }
  void HttpGet(const std::string& url, File& body, LineWatch* watch) override {
    target_->HttpGet(url, body, watch);
  }

 private:
  Env* target_;
};

}  // namespace rjlink
