// The shared table fixture as the service reads it: the reply that the sample
// web application answers must become exactly the frames that the simulator
// decodes (tests/fixtures). Together with the simulator's and the sample
// server's own checks of the same files, the three pieces agree.
#include <gtest/gtest.h>

#include "server/reply_files.h"
#include "server/reply_handlers.h"
#include "terminal/encodings.h"
#include "test_support.h"

namespace rjlink {
namespace {

using testing::FakeEnv;
using testing::FakePort;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

TEST(FixtureTablesTest, ServiceSendsTheFixtureFramesForTheFixtureReply) {
  TempDir dir;
  const std::string reply = testing::ReadFixture("sample-tables-reply.txt");
  ASSERT_GT(reply.size(), 30u);
  FakeEnv env;
  auto port = std::make_unique<FakePort>();
  FakePort* wire = port.get();
  Service service;
  service.env = &env;
  service.port = std::move(port);
  service.frame[1] = kTableRequest;  // bytes 2-16 zero, as the fixture assumes

  WriteFile(kReplyTxt, reply);
  service.state.replyInHand = true;
  HandleTablesReply(service);

  FrameBuffer clock;
  FillClock(env.now, clock);
  EXPECT_EQ(wire->line.written, testing::FixtureWire(clock));
}

}  // namespace
}  // namespace rjlink
