/*
 * Counts the frames of a verdict by kind and works out how long they occupy the line, then puts
 * the sums into one sentence. All frames have the same size on the wire, so the time follows from
 * their number alone.
 */
#include "table_summary.h"

#include <tuple>

#include "reply_time.h"
#include "terminal/frames.h"

namespace rjcheck {

namespace {

// Every frame to the terminal: the preamble, then bytes 1-16.
constexpr std::size_t kFrameWireBytes =
    sizeof(rjlink::kPreamble) + std::tuple_size_v<decltype(rjlink::FrameBuffer::bytes)>;
constexpr double kMsPerSecond = 1000;

}  // namespace

TableSummary SumUpTables(const Verdict& v) {
  TableSummary s;
  for (const SentFrame& sent : v.frames) {
    if (sent.frame[1] == rjlink::kSubjectRecord) ++s.employees;
    if (sent.frame[1] == rjlink::kPermissionRecord) ++s.permissions;
  }
  s.frames = v.frames.size();
  s.bytes = s.frames * kFrameWireBytes;
  // Two frames make 38 bytes, or 418 bits, which take about 0.17 s.
  s.lineSeconds = static_cast<double>(s.bytes) * kBitsPerByte / kLineBaud;
  return s;
}

std::string FormatTableSummary(const TableSummary& s) {
  return std::to_string(s.employees) + " employee records, " + std::to_string(s.permissions) +
         " permission records: " + std::to_string(s.frames) + " frames, " +
         std::to_string(s.bytes) + " bytes, about " +
         FormatDuration(static_cast<long long>(s.lineSeconds * kMsPerSecond)) + " on the line at " +
         std::to_string(static_cast<int>(kLineBaud)) + " baud, while the terminal's events wait";
}

}  // namespace rjcheck
