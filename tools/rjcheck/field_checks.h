// The fields of a table line as the service cuts and converts them, checked
// against the frame the terminal gets; the field whose conversion ends the
// service; and a display text against what the terminal shows.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "terminal/frames.h"
#include "warning.h"

namespace rjcheck {

// The shape of a table line, as the reply format has it.
constexpr int kFieldsPerLine = 5;
constexpr std::size_t kRestLimit = 200;       // NextField keeps this much after a "|"
constexpr std::size_t kLastFieldLimit = 100;  // the fifth field of a table line
constexpr std::size_t kDigitsField3 = 4;      // an employee line's field 3

// The fields of each kind of table line, by position.
constexpr const char* kSubjectFields[kFieldsPerLine] = {"index", "chip", "four digits", "number",
                                                        "signed minutes"};
constexpr const char* kPermissionFields[kFieldsPerLine] = {"category", "number", "minutes",
                                                           "minutes", "number"};

// A line's fields taken as the service takes them (NextField), noting when
// the 200-character cut after a "|" dropped something.
class FieldCutter {
 public:
  explicit FieldCutter(const std::string& line) : rest_(line) {}
  std::string Next();
  // The last field as the handlers read it: the rest, at most 100 characters.
  std::string Last();
  bool Cut() const { return cut_; }
  bool LastCut() const { return lastCut_; }

 private:
  std::string rest_;
  bool cut_ = false;
  bool lastCut_ = false;
};

// The warnings of employee line `text` (reply line `line`) against the
// SubjectRecord `frame` the service made of it, appended to `out`.
void SubjectWarnings(const std::string& text, const rjlink::FrameBuffer& frame, int line,
                     std::vector<Warning>& out);
// The same for a permission line and its PermissionRecord.
void PermissionWarnings(const std::string& text, const rjlink::FrameBuffer& frame, int line,
                        std::vector<Warning>& out);

// The field of the line in `fields` whose conversion fails first, taken in
// the handler's own order, and the text it converts.
struct FieldFailure {
  int field = 0;
  std::string text;
  std::string raw;  // the field as cut from the line
};
std::optional<FieldFailure> FirstFailingField(bool permission, FieldCutter& fields);

// The warnings of display text `text` (reply line `line`): longer than the
// display, UTF-8 where the terminal expects Windows-1250, characters the
// fold maps to no plain letter.
void DisplayTextWarnings(const std::string& text, int line, std::vector<Warning>& out);

}  // namespace rjcheck
