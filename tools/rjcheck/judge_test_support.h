// What rjcheck's unit tests share: a reply judged on a fake clock, and the
// filler that lifts a reply past the 30 bytes the service ignores.
#pragma once

#include <string>

#include "check.h"
#include "test_support.h"

namespace rjcheck::testing {

inline const std::string kPad = "# padding line for the thirty bytes\n";

inline Verdict Judge(ReplyKind kind, const std::string& body, bool wantText = false) {
  rjlink::testing::FakeEnv env;
  return JudgeReply(kind, body, wantText, env);
}

inline std::string Hex(const Verdict& v, std::size_t n) { return FrameHex(v.frames.at(n).frame); }

}  // namespace rjcheck::testing
