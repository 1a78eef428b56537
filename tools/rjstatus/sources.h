// rjstatus's instances: the lines of each rjlink instance gathered from every
// source named on the command line (journal entries grouped by unit, console
// logs named after their instance). Pure: the program reads the files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "journal.h"
#include "judge.h"

namespace rjlink::status {

struct Instance {
  std::string name;
  std::string directory;  // its working directory where known, else empty
  std::vector<LogLine> lines;
  // A saved console log: nothing in it tells when its process ended without
  // a word, so the caller checks the process (process_check.h).
  bool consoleLog = false;
};

// Instances by name, in the order first seen.
struct Sources {
  std::vector<Instance> instances;
  int unreadableEntries = 0;  // lines of a journal export that are no entry
};

// The entries of a journal, each to its unit's instance (created when new,
// with the unit's working directory). Entries of no rjlink unit are left out.
// `toLocal` turns epoch seconds into local seconds.
void AddJournalEntries(const std::vector<JournalEntry>& entries,
                       std::int64_t (*toLocal)(std::int64_t), Sources* sources);

// A journal export, one entry a line; empty lines are skipped, other lines
// that are no entry counted in `unreadableEntries`.
void AddJournalExport(std::string_view text, std::int64_t (*toLocal)(std::int64_t),
                      Sources* sources);

// A saved console log (lines ended by line feeds) as one instance of its own.
// `name` is taken when no instance has it yet; else `fallback` (the path as
// given); else `fallback` with " #2", " #3", ... Returns the name given.
std::string AddConsoleLog(std::string_view name, std::string_view fallback, std::string directory,
                          std::string_view text, Sources* sources);

// The instance a console log at `absolutePath` belongs to: the name of the
// directory it lies in (/var/lib/rjlink/hall/rjlink.log -> "hall"); the
// file's own name when it lies in "/".
std::string ConsoleLogName(std::string_view absolutePath);
// The directory of `absolutePath` ("/" for a file in the root).
std::string DirectoryOf(std::string_view absolutePath);

}  // namespace rjlink::status
