// A table reply summed up: the records of each kind the terminal gets, and
// how long sending them holds the serial line, during which the terminal's
// events wait.
#pragma once

#include <cstddef>
#include <string>

#include "check.h"

namespace rjcheck {

// The line: 2400 baud, 8N2 (a start bit, eight data bits, two stop bits).
constexpr double kLineBaud = 2400;
constexpr int kBitsPerByte = 1 + 8 + 2;

struct TableSummary {
  std::size_t employees = 0;    // SubjectRecord frames
  std::size_t permissions = 0;  // PermissionRecord frames
  std::size_t frames = 0;       // every frame, TablesBegin and TablesEnd included
  std::size_t bytes = 0;        // on the line: each frame with its preamble
  double lineSeconds = 0;       // bytes at the line's byte time
};

// The frames of a table verdict counted, and their time on the line.
TableSummary SumUpTables(const Verdict& verdict);

// "30000 employee records, 13 permission records: 30015 frames, 570285 bytes,
// about 43 min 34 s on the line at 2400 baud, while the terminal's events wait"
std::string FormatTableSummary(const TableSummary& summary);

}  // namespace rjcheck
