/*
 * Carries out the Env calls with system calls or shared helpers, keeping nothing between calls.
 * Removal and renaming report failure as false, while opening, creating, writing and fetching go
 * straight to the helpers.
 */
#include "server/posix_env.h"

#include <fcntl.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/errors.h"
#include "common/line_io.h"
#include "server/http_client.h"

namespace rjlink {

namespace {

constexpr int kTmYearBase = 1900;
constexpr int kTmSunday = 0;
constexpr int kSunday = 7;

}  // namespace

LocalTime LocalTimeFromTm(const struct tm& tm) {
  LocalTime t;
  // A tm_year of 124 with a tm_mon of 2 gives March 2024.
  t.year = tm.tm_year + kTmYearBase;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  t.second = tm.tm_sec;
  t.weekday = tm.tm_wday == kTmSunday ? kSunday : tm.tm_wday;
  return t;
}

LocalTime PosixEnv::Now() {
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  time_t seconds = tv.tv_sec;
  struct tm tm {};
  localtime_r(&seconds, &tm);
  return LocalTimeFromTm(tm);
}

ClockReading PosixEnv::ReadClock() {
  constexpr std::int64_t kMsPerSecond = 1000;
  constexpr std::int64_t kNsPerMs = 1000000;
  ClockReading reading;
  struct timespec wall {};
  clock_gettime(CLOCK_REALTIME, &wall);
  time_t seconds = wall.tv_sec;
  struct tm tm {};
  localtime_r(&seconds, &tm);
  reading.wallSeconds = wall.tv_sec;
  // Worked out for the same instant as wallSeconds, so it includes any daylight saving then in
  // force.
  reading.utcOffsetSeconds = static_cast<int>(tm.tm_gmtoff);
  struct timespec steady {};
  // Keeps counting through suspend and does not jump when the wall clock is set.
  clock_gettime(CLOCK_BOOTTIME, &steady);
  // Rounds down: 5 s and 1999999 ns give 5001 ms.
  reading.steadyMs = steady.tv_sec * kMsPerSecond + steady.tv_nsec / kNsPerMs;
  return reading;
}

bool PosixEnv::PathExists(const std::string& path) {
  // Looks at the entry itself, so a dangling link counts as existing.
  return faccessat(AT_FDCWD, path.c_str(), F_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0;
}

bool PosixEnv::RemoveFile(const std::string& path) { return unlink(path.c_str()) == 0; }

// An existing file at `to` is replaced in one step; across file systems the rename fails.
bool PosixEnv::RenameFile(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0;
}

File PosixEnv::OpenFile(const std::string& path, LinkRule links) {
  return OpenForReading(path, links);
}

File PosixEnv::CreateFile(const std::string& path, FileCreation creation) {
  return CreateForWriting(path, creation);
}

void PosixEnv::WriteOut(std::string_view piece) { WriteAll(STDOUT_FILENO, piece); }

void PosixEnv::HttpGet(const std::string& url, File& body, LineWatch* watch) {
  FetchUrl(url, body.Fd(), HttpOptions{}, watch);
}

}  // namespace rjlink
