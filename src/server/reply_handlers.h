// Reading a server reply into frames and state.
#pragma once

#include <string>

#include "instance/service_state.h"

namespace rjlink {

// Cuts the next field from `rest` at the first "|": returns the text before it
// and leaves at most 200 characters after it in `rest`. Without a "|" returns
// the empty field and cuts `rest` to 200 characters.
std::string NextField(std::string& rest);

// TablesBegin; then, for a reply of more than 30 bytes, one SubjectRecord per
// employee line and, after the "-------" line, one PermissionRecord per line
// of 6 characters or more; then TablesEnd and changeNotice := 0. A field that
// is not a number throws EConvertError: nothing is sent for that line and no
// TablesEnd follows.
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
