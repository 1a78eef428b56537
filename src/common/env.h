// Env: the operating-system services that tests must be able to fake (the
// clock, sleeping, the file-system tests of the polling pass, standard output,
// and the HTTP exchange). PosixEnv (server/posix_env.h) is the real one;
// EnvWrapper forwards every call so that a test can override just one.
#pragma once

#include <string>
#include <string_view>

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

class Env {
 public:
  virtual ~Env() = default;

  // The machine's local time, read once per call.
  virtual LocalTime Now() = 0;
  // Pauses the whole process; throws EControlC/EQuit when a signal cuts it short.
  virtual void SleepMs(int ms) = 0;
  // Whether a directory entry of any kind exists at `path` for the effective user.
  virtual bool PathExists(const std::string& path) = 0;
  // Deletes a file; false when that failed (callers ignore it).
  virtual bool RemoveFile(const std::string& path) = 0;
  // Renames, replacing an existing target; false when that failed.
  virtual bool RenameFile(const std::string& from, const std::string& to) = 0;
  // Writes one piece of the console log to standard output before returning;
  // a failed write throws EInOutError.
  virtual void WriteOut(std::string_view piece) = 0;
  // One HTTP GET of `url`; the reply body goes to the file `bodyPath`, which is
  // created in every case. Exchange failures are not errors (the file stays
  // short); a file that cannot be created throws EFCreateError, a short write
  // EWriteError, a signal EControlC/EQuit.
  virtual void HttpGet(const std::string& url, const std::string& bodyPath) = 0;
};

// Forwards every call to `target`, which must outlive the wrapper.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env* target) : target_(target) {}
  Env* Target() const { return target_; }

  LocalTime Now() override { return target_->Now(); }
  void SleepMs(int ms) override { target_->SleepMs(ms); }
  bool PathExists(const std::string& path) override { return target_->PathExists(path); }
  bool RemoveFile(const std::string& path) override { return target_->RemoveFile(path); }
  bool RenameFile(const std::string& from, const std::string& to) override {
    return target_->RenameFile(from, to);
  }
  void WriteOut(std::string_view piece) override { target_->WriteOut(piece); }
  void HttpGet(const std::string& url, const std::string& bodyPath) override {
    target_->HttpGet(url, bodyPath);
  }

 private:
  Env* target_;
};

}  // namespace rjlink
