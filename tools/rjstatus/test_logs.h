// Test support for rjstatus's unit tests: the fixtures of
// tests/fixtures/rjstatus/ as the lines the judgement reads, and times.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "calendar.h"
#include "journal.h"
#include "judge.h"

namespace rjlink::status::testing {

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string Fixture(const std::string& name) {
  return ReadText(std::string(RJLINK_SOURCE_DIR) + "/tests/fixtures/rjstatus/" + name);
}

// A console log as lines (no run ids: banners start runs).
inline std::vector<LogLine> ConsoleLines(const std::string& text) {
  std::vector<LogLine> lines;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(LogLine{"", std::nullopt, line, false});
  return lines;
}

inline std::int64_t Utc(std::int64_t t) { return t; }

// The lines of a journal export's rjlink units, as the program groups them
// (all units together; the fixtures hold one each), UTC as local time.
inline std::vector<LogLine> JournalLines(const std::string& text, int* unreadable = nullptr) {
  std::vector<LogLine> lines;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    JournalEntry e;
    if (line.empty()) continue;
    if (!ParseJournalLine(line, &e)) {
      if (unreadable) ++*unreadable;
      continue;
    }
    if (std::optional<InstanceEntry> mine = InstanceEntryOf(e, Utc)) lines.push_back(mine->line);
  }
  return lines;
}

inline std::int64_t At(const char* text) { return ParseLocalTime(text).value(); }

inline JudgeOptions Now(const char* text, int silentAfter = 0) {
  JudgeOptions o;
  o.now = At(text);
  o.silentAfterMinutes = silentAfter;
  return o;
}

inline const char kBanner[] = "\nObsluha terminalu spustena ...\n";
inline const char kControlCReport[] =
    "Exception EControlC in module rjlink at 0040A1F3.\nControl-C hit.\n";
inline const char kConvertReport[] =
    "Exception EConvertError in module rjlink at 0040A1F3.\n'3 ' is not a valid integer value.\n";

}  // namespace rjlink::status::testing
