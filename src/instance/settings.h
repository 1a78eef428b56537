// The settings file "terminal.cfg" in the working directory: eight lines, the
// values on lines 2, 4, 6 and 8, the others comments.
#pragma once

#include <cstdint>
#include <string>

#include "common/env.h"

namespace rjlink {

struct Settings {
  std::int32_t portNumber = 0;  // serial port "COM<n>" = /dev/ttyS<n-1>
  std::string serverUrl;        // base URL of the web application, used unchanged
  std::string httpHost;         // sent as httphost unless empty or "localhost"
  std::uint16_t companyId = 0;  // sent as firma unless 0
};

constexpr char kSettingsFile[] = "terminal.cfg";

// The template written when the file is missing: eight lines, one LF each.
extern const char kSettingsTemplate[];

// Writes the template when "terminal.cfg" does not exist, then reads it.
// Returns all four values or throws: EInOutError for a file that cannot be
// created, written, opened or read; EConvertError for line 2 or 8.
Settings LoadSettings(Env& env);

}  // namespace rjlink
