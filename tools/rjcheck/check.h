// rjcheck's judging: runs a server reply through the service's own reply
// handlers on a record whose port records frames and whose Env captures the
// log, then looks at what was sent against the lines of the reply.
#pragma once

#include <array>
#include <cstdint>

namespace rjcheck {

// The EventReport that an offline event check and a live --event post stand
// for. Byte 13 is set from --want-text (1 or 0); the rest never changes.
//
//   byte  1     2     command EventReport
//   bytes 2-3   0, 1  event record index 1
//   byte  4     1     code
//   byte  5     1     pass type
//   byte  6     1     place
//   bytes 7-9   8, 15, 30   08:15:30
//   bytes 10-12 17, 12, 26  17 December 2026 (year minus 2000)
//   byte  13    0     want-text flag (replaced)
//   bytes 14-16 0     not read; echoed in the EventAck
constexpr std::array<std::uint8_t, 16> kTestEventReport = {2,  0,  1,  1,  1, 1, 8, 15,
                                                           30, 17, 12, 26, 0, 0, 0, 0};
constexpr int kWantTextByte = 13;

}  // namespace rjcheck
