// The journal as rjstatus reads it: the entries of the rjlink units, from the
// system journal or journal files through libsystemd's sd-journal (matched by
// unit as journalctl -u matches), or from an export that support saved
// (journalctl -o json, one entry a line, read with nlohmann-json).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "judge.h"

namespace rjlink::status {

// One journal entry, the fields rjstatus uses; each empty when absent.
struct JournalEntry {
  std::string systemdUnit;                 // _SYSTEMD_UNIT: the unit whose process wrote it
  std::string unit;                        // UNIT: the unit the service manager speaks of
  std::string pid;                         // _PID
  std::optional<std::int64_t> realtimeUs;  // __REALTIME_TIMESTAMP, microseconds since the epoch
  std::string message;                     // MESSAGE, any bytes
  std::string messageId;                   // MESSAGE_ID
  std::string jobType;                     // JOB_TYPE of the service manager's job messages
};

// Parses one line of a journal export. False for anything but one JSON object
// with a MESSAGE that is a string or an array of byte values 0-255 (as
// journalctl writes a field that is not UTF-8); the other fields are taken
// when they are strings or such arrays.
bool ParseJournalLine(std::string_view line, JournalEntry* entry);

// Whether a unit name is one of rjlink's: "rjlink.service" or
// "rjlink@<name>.service".
bool IsRjlinkUnit(std::string_view unit);

// The working directory the packaged units give an rjlink unit:
// /var/lib/rjlink for rjlink.service, /var/lib/rjlink/<name> for
// rjlink@<name>.service; empty for anything else.
std::string UnitDirectory(std::string_view unit);

// What an entry means for an instance: a line of an rjlink unit's own
// output, or the service manager (PID 1) stopping an rjlink unit (a stop job
// starting or done: systemctl stop, a shutdown; not a restart). Empty for
// every other entry (other units, the manager's other messages about the
// unit). `toLocal` turns epoch seconds into local seconds.
struct InstanceEntry {
  std::string unit;
  LogLine line;
};
std::optional<InstanceEntry> InstanceEntryOf(const JournalEntry& entry,
                                             std::int64_t (*toLocal)(std::int64_t));

// Where sd-journal reads: the local system journal (as journalctl without
// -D or --file; every unit's entries need root or the group systemd-journal),
// one directory of journal files (journalctl -D), or journal files
// (journalctl --file).
struct JournalSource {
  enum class Kind { kSystem, kDirectory, kFiles };
  Kind kind = Kind::kSystem;
  std::vector<std::string> paths;  // one directory, or the files
};

// Appends the entries of every rjlink unit of `source` in the journal's
// order: each unit's own output and the service manager's messages about it.
// False, with `error` set, when the journal cannot be opened or read.
bool ReadJournal(const JournalSource& source, std::vector<JournalEntry>* entries,
                 std::string* error);

}  // namespace rjlink::status
