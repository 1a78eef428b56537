/*
 * Brings journal entries into one form, JournalEntry, by two routes: ParseJournalLine takes a line
 * of exported JSON, and ReadJournal asks libsystemd for the matching entries of a journal.
 * InstanceEntryOf then treats either result alike, keeping an rjlink unit's output and the service
 * manager's stop messages and dropping the rest. IsRjlinkUnit decides which names count, except in
 * the parsing, which accepts entries of any unit. No state is kept between calls.
 */
#include "journal.h"

#include <systemd/sd-journal.h>
#include <systemd/sd-messages.h>

#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

namespace rjlink::status {

namespace {

constexpr std::uint64_t kMaxByte = 255;
constexpr std::size_t kMaxTimestampDigits = 18;  // microseconds up to the year 33658
constexpr std::int64_t kMicrosecondsPerSecond = 1000000;
constexpr std::string_view kManagerPid = "1";
constexpr std::string_view kStopJob = "stop";
constexpr std::string_view kUnitSuffix = ".service";
constexpr std::string_view kTemplatePrefix = "rjlink@";
constexpr std::string_view kStateDirectory = "/var/lib/rjlink";

// substr clips at the end of a shorter text, which then compares unequal instead of throwing.
bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// A field of an export: a string, or an array of byte values.
std::optional<std::string> FieldText(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (!value.is_array()) return std::nullopt;
  std::string bytes;
  for (const nlohmann::json& b : value) {
    // Negative numbers and fractions are not unsigned numbers to nlohmann-json, so they are
    // refused before get() could convert them. An empty array gives an empty string, not nullopt.
    if (!b.is_number_unsigned() || b.get<std::uint64_t>() > kMaxByte) return std::nullopt;
    bytes.push_back(static_cast<char>(b.get<std::uint64_t>()));
  }
  return bytes;
}

// Digits only, no sign. The largest 18-digit value, 999999999999999999, is below the 64-bit limit
// of about 9.22e18, so the multiplication cannot overflow.
std::optional<std::int64_t> Microseconds(std::string_view text) {
  if (text.empty() || text.size() > kMaxTimestampDigits) return std::nullopt;
  std::int64_t us = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    us = us * 10 + (c - '0');
  }
  return us;
}

// sd-journal: the value of `field` in the current entry, empty when absent.
std::string CurrentField(sd_journal* journal, const char* field) {
  const void* data = nullptr;
  std::size_t length = 0;
  if (sd_journal_get_data(journal, field, &data, &length) < 0) return {};
  // For "_PID" the prefix is 5 bytes, so "_PID=42" of length 7 leaves "42". The length, not a NUL,
  // ends the value, and it is copied because sd-journal's pointer does not outlive later calls on
  // the journal.
  const std::size_t prefix = std::strlen(field) + 1;  // "FIELD="
  if (length < prefix) return {};
  return std::string(static_cast<const char*>(data) + prefix, length - prefix);
}

// sd-journal returns a negative errno on failure; zero and positive results are successes and
// leave `error` alone.
bool Failed(int r, const std::string& what, std::string* error) {
  if (r >= 0) return false;
  *error = what + ": " + std::strerror(-r);
  return true;
}

struct JournalCloser {
  void operator()(sd_journal* j) const { sd_journal_close(j); }
};

}  // namespace

// On false `entry` keeps its old content. On success it is reset before it is filled, so a caller
// can reuse one entry without fields of the previous line showing through.
bool ParseJournalLine(std::string_view line, JournalEntry* entry) {
  const nlohmann::json object = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (object.is_discarded() || !object.is_object()) return false;
  const auto message = object.find("MESSAGE");
  if (message == object.end()) return false;
  std::optional<std::string> text = FieldText(*message);
  if (!text) return false;
  *entry = JournalEntry{};
  entry->message = std::move(*text);
  // A field that is absent or of another type leaves its target empty and does not fail the entry.
  auto take = [&](const char* name, std::string* out) {
    const auto field = object.find(name);
    if (field == object.end()) return;
    if (std::optional<std::string> value = FieldText(*field)) *out = std::move(*value);
  };
  take("_SYSTEMD_UNIT", &entry->systemdUnit);
  take("UNIT", &entry->unit);
  take("_PID", &entry->pid);
  take("MESSAGE_ID", &entry->messageId);
  take("JOB_TYPE", &entry->jobType);
  std::string realtime;
  take("__REALTIME_TIMESTAMP", &realtime);
  entry->realtimeUs = Microseconds(realtime);
  return true;
}

bool IsRjlinkUnit(std::string_view unit) {
  if (unit == "rjlink.service") return true;
  // The length must exceed 7 + 8 characters, so "rjlink@.service" with its empty name is refused.
  // The check also keeps the subtraction for the suffix from wrapping below zero.
  return StartsWith(unit, kTemplatePrefix) &&
         unit.size() > kTemplatePrefix.size() + kUnitSuffix.size() &&
         unit.substr(unit.size() - kUnitSuffix.size()) == kUnitSuffix;
}

std::string UnitDirectory(std::string_view unit) {
  if (!IsRjlinkUnit(unit)) return {};
  if (unit == "rjlink.service") return std::string(kStateDirectory);
  const std::string_view instance = unit.substr(
      kTemplatePrefix.size(), unit.size() - kTemplatePrefix.size() - kUnitSuffix.size());
  return std::string(kStateDirectory) + "/" + std::string(instance);
}

std::optional<InstanceEntry> InstanceEntryOf(const JournalEntry& entry,
                                             std::int64_t (*toLocal)(std::int64_t)) {
  std::optional<std::int64_t> time;
  if (entry.realtimeUs) time = toLocal(*entry.realtimeUs / kMicrosecondsPerSecond);
  if (IsRjlinkUnit(entry.systemdUnit))
    return InstanceEntry{entry.systemdUnit, LogLine{entry.pid, time, entry.message, false}};
  // A restart logs the same message IDs, so the job type has to tell it from a stop.
  const bool stopJob = entry.pid == kManagerPid && IsRjlinkUnit(entry.unit) &&
                       entry.jobType == kStopJob &&
                       (entry.messageId == SD_MESSAGE_UNIT_STOPPING_STR ||
                        entry.messageId == SD_MESSAGE_UNIT_STOPPED_STR);
  if (stopJob) return InstanceEntry{entry.unit, LogLine{entry.pid, time, "", true}};
  return std::nullopt;
}

bool ReadJournal(const JournalSource& source, std::vector<JournalEntry>* entries,
                 std::string* error) {
  sd_journal* opened = nullptr;
  int r = 0;
  std::string what;
  switch (source.kind) {
    case JournalSource::Kind::kSystem:
      r = sd_journal_open(&opened, SD_JOURNAL_LOCAL_ONLY | SD_JOURNAL_SYSTEM);
      what = "the system journal";
      break;
    case JournalSource::Kind::kDirectory:
      // sd_journal_open_directory takes a single path, so none or several are refused here.
      if (source.paths.size() != 1) {
        *error = "one journal directory at a time";
        return false;
      }
      r = sd_journal_open_directory(&opened, source.paths[0].c_str(), 0);
      what = source.paths[0];
      break;
    case JournalSource::Kind::kFiles: {
      std::vector<const char*> paths;
      // The pointers borrow from source.paths, which outlives the call; the nullptr after them
      // ends the list for sd-journal.
      for (const std::string& p : source.paths) paths.push_back(p.c_str());
      paths.push_back(nullptr);
      r = sd_journal_open_files(&opened, paths.data(), 0);
      what = source.paths.empty() ? "no journal file" : source.paths[0];
      break;
    }
  }
  if (Failed(r, what, error)) return false;
  const std::unique_ptr<sd_journal, JournalCloser> journal(opened);
  // MESSAGE whole, however long (the default cuts fields at 64 KiB).
  if (Failed(sd_journal_set_data_threshold(journal.get(), 0), what, error)) return false;

  // The rjlink units that wrote anything, as journalctl expands a unit
  // pattern; then their own output, and the service manager's messages about
  // them (journalctl -u's match).
  std::vector<std::string> units;
  if (Failed(sd_journal_query_unique(journal.get(), "_SYSTEMD_UNIT"), what, error)) return false;
  const void* data = nullptr;
  std::size_t length = 0;
  constexpr std::string_view kUnitField = "_SYSTEMD_UNIT=";
  SD_JOURNAL_FOREACH_UNIQUE(journal.get(), data, length) {
    const std::string_view field(static_cast<const char*>(data), length);
    if (!StartsWith(field, kUnitField)) continue;
    const std::string_view unit = field.substr(kUnitField.size());
    if (IsRjlinkUnit(unit)) units.emplace_back(unit);
  }
  // Without units the only match left below would be _PID=1, which would bring the manager's
  // messages about every unit. Finding none is a success with nothing appended.
  if (units.empty()) return true;
  // sd-journal joins matches on one field with OR and on different fields with AND, and the
  // disjunction splits the groups: (_SYSTEMD_UNIT is a or b) or (_PID is 1 and UNIT is a or b).
  // The order of these calls therefore matters.
  for (const std::string& unit : units)
    if (Failed(sd_journal_add_match(journal.get(), ("_SYSTEMD_UNIT=" + unit).c_str(), 0), what,
               error))
      return false;
  if (Failed(sd_journal_add_disjunction(journal.get()), what, error) ||
      Failed(sd_journal_add_match(journal.get(), "_PID=1", 0), what, error))
    return false;
  for (const std::string& unit : units)
    if (Failed(sd_journal_add_match(journal.get(), ("UNIT=" + unit).c_str(), 0), what, error))
      return false;

  for (;;) {
    // Returns 1 after moving to an entry and 0 at the end. Entries appended before a failure stay
    // in `entries`.
    r = sd_journal_next(journal.get());
    if (Failed(r, what, error)) return false;
    if (r == 0) break;
    JournalEntry entry;
    entry.systemdUnit = CurrentField(journal.get(), "_SYSTEMD_UNIT");
    entry.unit = CurrentField(journal.get(), "UNIT");
    entry.pid = CurrentField(journal.get(), "_PID");
    entry.message = CurrentField(journal.get(), "MESSAGE");
    entry.messageId = CurrentField(journal.get(), "MESSAGE_ID");
    entry.jobType = CurrentField(journal.get(), "JOB_TYPE");
    std::uint64_t us = 0;
    // An entry whose time cannot be had is still kept, with realtimeUs unset.
    if (sd_journal_get_realtime_usec(journal.get(), &us) >= 0)
      entry.realtimeUs = static_cast<std::int64_t>(us);
    entries->push_back(std::move(entry));
  }
  return true;
}

}  // namespace rjlink::status
