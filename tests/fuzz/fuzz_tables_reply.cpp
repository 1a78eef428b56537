// HandleTablesReply over arbitrary reply bodies. The conversion error is the
// only allowed failure. Checked against the lines as the line rule gives them:
// TablesBegin first; a reply of 30 bytes or less stops there; otherwise one
// SubjectRecord per employee line and one PermissionRecord per permission line
// of 6 characters or more, in order, then TablesEnd and changeNotice 0. After
// a conversion error the records sent are a strict prefix and no TablesEnd
// follows. Each record carries its first field's number. A reply of more
// than kMaxRecordsOfAKind records of one kind is refused whole: TablesBegin
// alone, one log line, changeNotice untouched (inputs that long are beyond
// the fuzzer's usual length; the unit tests hold the bound itself).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/parse_integer.h"
#include "fuzz_support.h"
#include "server/reply_handlers.h"

using namespace rjlink;
using rjlink::fuzz::Check;

namespace {

constexpr std::uint8_t kUntouchedNotice = 3;

struct ExpectedRecord {
  std::uint8_t command;
  std::optional<std::int32_t> first;  // the number of field 1, when it is one
};

std::vector<ExpectedRecord> ExpectedRecords(const std::vector<std::string>& lines) {
  std::vector<ExpectedRecord> records;
  bool permissions = false;
  for (const std::string& line : lines) {
    if (line.compare(0, 7, "-------") == 0) {
      permissions = true;
      continue;
    }
    if (permissions && line.size() < 6) continue;
    std::size_t bar = line.find('|');
    std::optional<std::int32_t> first =
        bar == std::string::npos ? TryParseInteger("") : TryParseInteger(line.substr(0, bar));
    records.push_back({permissions ? kPermissionRecord : kSubjectRecord, first});
  }
  return records;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::Bytes(data, size);
  fuzz::ReplyBench bench(body);
  bench.service.state.changeNotice = kUntouchedNotice;
  bool converted = true;
  try {
    HandleTablesReply(bench.service);
  } catch (const ServiceError& e) {
    Check(e.Kind() == ErrorKind::kConvertError, "a table reply failed with another error kind");
    converted = false;
  }

  const std::vector<FrameBuffer> frames = bench.port->Frames();
  Check(!frames.empty() && frames[0][1] == kTablesBegin, "no TablesBegin first");
  if (size < kMinReplySize) {
    Check(converted && frames.size() == 1, "a short table reply was read");
    Check(bench.service.state.changeNotice == kUntouchedNotice,
          "a short reply changed changeNotice");
    return 0;
  }

  const std::vector<ExpectedRecord> expected = ExpectedRecords(fuzz::ReferenceLines(body));
  std::size_t subjects = 0;
  std::size_t permissions = 0;
  for (const ExpectedRecord& r : expected) ++(r.command == kSubjectRecord ? subjects : permissions);
  if (subjects > kMaxRecordsOfAKind || permissions > kMaxRecordsOfAKind) {
    Check(converted && frames.size() == 1,
          "a table of more records of a kind than addressed went out");
    Check(bench.service.state.changeNotice == kUntouchedNotice,
          "a refused table changed changeNotice");
    Check(bench.env.logLines == 1, "a refused table without its one log line");
    return 0;
  }
  const std::size_t records = frames.size() - (converted ? 2 : 1);
  Check(records <= expected.size(), "more records than lines");
  for (std::size_t i = 0; i < records; ++i) {
    const FrameBuffer& f = frames[i + 1];
    Check(f[1] == expected[i].command, "a record of the wrong kind");
    Check(expected[i].first.has_value(), "a record sent for a line whose field 1 is not a number");
    const auto n = static_cast<std::uint16_t>(*expected[i].first);
    if (f[1] == kSubjectRecord)
      Check(f.Word(2) == n, "SubjectRecord bytes 2-3 are not field 1");
    else
      Check(f[2] == (n & 0xFF), "PermissionRecord byte 2 is not field 1");
  }
  if (converted) {
    Check(records == expected.size(), "a line without its record");
    Check(frames.back()[1] == kTablesEnd, "no TablesEnd after a whole reply");
    Check(bench.service.state.changeNotice == 0, "changeNotice not cleared after a whole reply");
  } else {
    Check(records < expected.size(), "a conversion error after every record was sent");
    Check(bench.service.state.changeNotice == kUntouchedNotice,
          "a failed transfer changed changeNotice");
  }
  // The line that fails is logged before its number is converted.
  Check(bench.env.logLines == records + (converted ? 0 : 1), "not one log line per record");
  return 0;
}
