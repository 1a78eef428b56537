#include "check.h"

#include <gtest/gtest.h>

#include "server/posix_env.h"

namespace rjcheck {
namespace {

TEST(RjcheckTest, Placeholder) { EXPECT_EQ(TestEventFrame(true)[kWantTextByte], 1); }

}  // namespace
}  // namespace rjcheck
