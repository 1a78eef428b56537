// Where and why a table reply ends the service: the line, the field whose
// conversion fails, and the likely cause for people (a byte-order mark, PHP's
// messages, HTML, a blank line, a field too few, ...).
#pragma once

#include <string>
#include <vector>

namespace rjcheck {

// Where and why a reply ends the service: the line, the field whose
// conversion failed, and the likely cause.
struct EndsAt {
  int line = 0;           // 0 when unknown
  std::string text;       // the line: bytes outside printable ASCII as \xHH, cut with "..."
                          // after 60 bytes
  int field = 0;          // 1-5; 0 when no field is known
  std::string fieldName;  // "index", "signed minutes", ...
  std::string cause;      // "bom", "php-message", "html", "blank-line", ... (docs/rjcheck.1)
  std::string hint;       // the cause for people
};

// Where and why the table reply `lines` ends the service at the 1-based
// `lineNumber`, a permission line when `permission`; `report` is the
// service's own report of the end, whose quoted text must match the field
// found for the field to be named.
EndsAt FindEnd(const std::vector<std::string>& lines, int lineNumber, bool permission,
               const std::string& report);

}  // namespace rjcheck
