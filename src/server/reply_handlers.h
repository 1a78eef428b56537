// Reading a server reply into frames and state.
#pragma once

#include <cstddef>
#include <string>

#include "instance/service_state.h"

namespace rjlink {

// The most of a reply line the handlers read: 64 KiB; the rest of a longer
// line, up to its line end, is read and dropped (LineReader::ReadLine's
// `keep`), and the next line begins after that line end. The longest line a
// handler uses is far shorter: a table line of a real site has a few dozen
// bytes, and of it the handlers use the first field and at most 200 bytes
// after each "|"; an event's text line is used for 15 bytes. So no real line
// is ever cut, and a line without end (a server that sends megabytes without
// LF) costs at most this much memory. A table line whose first "|" lies past
// the bound has an empty first field, which ends the service with the
// conversion error as a line without "|" does.
constexpr std::size_t kMaxReplyLineBytes = std::size_t{64} * 1024;

// Each handler reads the reply through CopyReply(env, state.replyInHand): a
// reply not in hand counts as one of 30 bytes or fewer (Service's state must
// say the reply files are this exchange's; see ServiceState::replyInHand).

// Cuts the next field from `rest` at the first "|": returns the text before it
// and leaves at most 200 characters after it in `rest`. Without a "|" returns
// the empty field and cuts `rest` to 200 characters.
std::string NextField(std::string& rest);

// The most records of one kind that a table transfer may carry: 65,536.
// A SubjectRecord is addressed by its 16-bit index (bytes 2-3), so a terminal
// holds at most 65,536 employees, and a reply with more employee lines must
// repeat an index: later records would overwrite earlier ones. A
// PermissionRecord carries no index of its own; what tells two apart is its
// category (byte 2) and the number beside it (byte 3), 8 bits each, again
// 65,536 different records at most. Counted by lines, not by the values they
// hold (those are read, and may end the service, only while records go out).
// At 2400 baud a transfer at this bound already takes about 95 minutes.
constexpr std::size_t kMaxRecordsOfAKind = std::size_t{1} << 16;

// The records a table reply in "get.tmp" makes, by kind, read by the rules of
// HandleTablesReply (the separator line, permission lines under 6 characters
// skipped, lines read up to kMaxReplyLineBytes). Throws EInOutError when the
// file cannot be read.
struct TableRecordCounts {
  std::size_t subjects = 0;
  std::size_t permissions = 0;
};
TableRecordCounts CountTableRecords(Env& env);

// TablesBegin; then, for a reply of more than 30 bytes, one SubjectRecord per
// employee line and, after the "-------" line, one PermissionRecord per line
// of 6 characters or more; then TablesEnd and changeNotice := 0. A field that
// is not a number throws EConvertError: nothing is sent for that line and no
// TablesEnd follows. A reply with more than kMaxRecordsOfAKind records of
// one kind is counted first and refused before any record goes out: after
// TablesBegin only the log line "Tabulky RJ neodeslany, prilis mnoho zaznamu:
// ..." (LogTablesRefused, employees judged first), no TablesEnd, and
// changeNotice keeps its value, as for a reply of 30 bytes or fewer.
void HandleTablesReply(Service& service);

// Sets bytes 1-2 to 6, 0; for a reply of more than 30 bytes reads the
// "---OK---" / "---Err--" blocks into displayText (the first 15 bytes of the
// text line, all that FoldDisplayText uses), and sends EventAck (with the
// folded text when wantText is 1) only when OK was seen.
void HandleEventReply(Service& service);

// For a reply of more than 30 bytes: a line that is exactly "tabsync" is
// logged, its next line discarded, and changeNotice := 1. Sends nothing.
void HandleChangeReply(Service& service);

}  // namespace rjlink
