// The real Env: system clock, POSIX file calls, standard output and the
// libcurl HTTP exchange.
#pragma once

#include <time.h>

#include "common/env.h"

namespace rjlink {

// A broken-down time as localtime_r() gives it, as a LocalTime: the year
// counted from 1900 and the month from 0 become plain numbers, and the day of
// the week (tm_wday, Sunday = 0) becomes 1 = Monday ... 7 = Sunday. Pure.
LocalTime LocalTimeFromTm(const struct tm& tm);

class PosixEnv : public Env {
 public:
  LocalTime Now() override;
  ClockReading ReadClock() override;
  bool PathExists(const std::string& path) override;
  bool RemoveFile(const std::string& path) override;
  bool RenameFile(const std::string& from, const std::string& to) override;
  File OpenFile(const std::string& path, LinkRule links) override;
  File CreateFile(const std::string& path, FileCreation creation) override;
  void WriteOut(std::string_view piece) override;
  void HttpGet(const std::string& url, File& body, LineWatch* watch) override;
};

}  // namespace rjlink
