// Journal files for the tests of rjstatus's sd-journal reading: a journal
// export as journalctl -o json writes it (the fixtures' form) turned into
// the journal export format and stored by systemd-journal-remote (Debian's
// package systemd-journal-remote) into a journal file of the test's own.
#pragma once

#include <string>

namespace rjlink::testing {

// Where systemd-journal-remote is on Debian.
inline constexpr char kJournalRemote[] = "/lib/systemd/systemd-journal-remote";

// The journal export format of `jsonLines` (one JSON object a line): every
// field but the cursor and the other "__" address fields, in its object's
// order; a value that is not a plain line (a byte array, a text with a line
// feed or a control byte) in the binary form.
std::string ExportFormatOf(const std::string& jsonLines);

// Stores `jsonLines` in a new journal file `path` (it must end in
// ".journal"). Fails the current test, with systemd-journal-remote's word,
// when it cannot.
void WriteJournalFile(const std::string& jsonLines, const std::string& path);

}  // namespace rjlink::testing
