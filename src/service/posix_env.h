// The real Env: system clock, nanosleep, POSIX file calls, standard output and
// the libcurl HTTP exchange.
#pragma once

#include "common/env.h"

namespace rjlink {

class PosixEnv : public Env {
 public:
  LocalTime Now() override;
  void SleepMs(int ms) override;
  bool PathExists(const std::string& path) override;
  bool RemoveFile(const std::string& path) override;
  bool RenameFile(const std::string& from, const std::string& to) override;
  void WriteOut(std::string_view piece) override;
  void HttpGet(const std::string& url, const std::string& bodyPath) override;
};

}  // namespace rjlink
