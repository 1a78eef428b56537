#include <gtest/gtest.h>

#include <string>

#include "common/errors.h"
#include "pty_pair.h"
#include "service/startup.h"
#include "test_support.h"

namespace rjlink {
namespace {

using testing::Exists;
using testing::FakeEnv;
using testing::FakeLine;
using testing::FakePort;
using testing::LinkDevice;
using testing::MakeFrame;
using testing::PtyPair;
using testing::ScratchPortPaths;
using testing::TempDir;
using testing::WriteFile;

// The ClockSet for FakeEnv's clock (Sunday 10 March 2024, 07:05:09) on an
// all-zero buffer, as it goes on the wire.
const std::string kClockSetWire =
    std::string("\xF0\xF0\xA5\x0B\x07\x05\x09\x0A\x03\x18\x07\x00", 12) + std::string(7, '\0');

// Notes what the start-up had done when it drained the port.
class DrainWatchingPort : public FakePort {
 public:
  DrainWatchingPort() {
    line.onDrain = [this] {
      writtenAtDrain = line.written.size();
      sendFileAtDrain = Exists("send.tmp");
    };
  }
  std::size_t writtenAtDrain = 99;
  bool sendFileAtDrain = false;
};

struct ClockFixture {
  TempDir dir;
  FakeEnv env;
  Service service;
  DrainWatchingPort* port = nullptr;

  ClockFixture() {
    auto owned = std::make_unique<DrainWatchingPort>();
    port = owned.get();
    service.port = std::move(owned);
    service.env = &env;
  }
};

TEST(SetTerminalClockTest, DrainsRemovesSendFileAndSendsClockSet) {
  ClockFixture f;
  WriteFile("send.tmp", "left over");
  SetTerminalClock(f.service);
  EXPECT_EQ(f.port->line.written, kClockSetWire);
  EXPECT_EQ(f.port->line.drains, 1);
  EXPECT_EQ(f.port->writtenAtDrain, 0u) << "the frame went out before the drain";
  EXPECT_TRUE(f.port->sendFileAtDrain) << "send.tmp removed before the drain";
  EXPECT_FALSE(Exists("send.tmp"));
}

TEST(SetTerminalClockTest, CarriesOverBytesTenToSixteen) {
  ClockFixture f;
  f.service.frame = MakeFrame({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  SetTerminalClock(f.service);
  auto frames = f.port->SentFrames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].bytes,
            MakeFrame({11, 7, 5, 9, 10, 3, 24, 7, 0, 10, 11, 12, 13, 14, 15, 16}).bytes);
}

TEST(SetTerminalClockTest, SendsAlsoWithoutOrWithAnUndeletableSendFile) {
  for (bool undeletable : {false, true}) {
    ClockFixture f;
    if (undeletable) {
      WriteFile("send.tmp", "");
      f.env.undeletable.push_back("send.tmp");
    }
    SetTerminalClock(f.service);
    EXPECT_EQ(f.port->line.written, kClockSetWire) << undeletable;
  }
}

TEST(SetTerminalClockTest, DoesNothingWhenThePortIsNotWritable) {
  ClockFixture f;
  f.port->line.writable = false;
  WriteFile("send.tmp", "left over");
  SetTerminalClock(f.service);
  EXPECT_TRUE(f.port->line.written.empty());
  EXPECT_EQ(f.port->line.drains, 0);
  EXPECT_TRUE(Exists("send.tmp"));
  EXPECT_EQ(f.service.frame.bytes, FrameBuffer{}.bytes);
}

TEST(SetTerminalClockTest, PortErrorsPropagate) {
  for (auto op : {FakeLine::Op::kWait, FakeLine::Op::kDrain, FakeLine::Op::kWrite}) {
    ClockFixture f;
    f.port->line.FailNext(op, 5);
    EXPECT_THROW(SetTerminalClock(f.service), ServiceError);
  }
}

// The whole start-up step on a pseudo-terminal (the modem lines come from the
// shim linked into the test binary), linked as device 3 of a scratch device
// directory: port 4 opens it, and a port number mapped wrongly names no file.
TEST(OpenTerminalPortTest, OpensThePortAndSetsTheClock) {
  TempDir dir;
  PtyPair pty;
  FakeEnv env;
  Service service;
  service.env = &env;
  service.paths.port = ScratchPortPaths(dir);
  LinkDevice(service.paths.port, 3, pty.SlavePath());
  service.settings.portNumber = 4;
  WriteFile("send.tmp", "");
  OpenTerminalPort(service);
  ASSERT_NE(service.port, nullptr);
  EXPECT_EQ(pty.ReadExactly(19, 2000), kClockSetWire);
  EXPECT_EQ(pty.ReadFor(100), "") << "nothing after the frame";
  EXPECT_FALSE(Exists("send.tmp"));
  EXPECT_TRUE(Exists(dir.Join("lock/LCK..ttyS3")));
}

// Port 0 names no device. A pty stands as device 0 of the scratch directory,
// where a port number taken as the device's own would lead: nothing reaches it.
TEST(OpenTerminalPortTest, PortZeroFailsBeforeAnythingIsSent) {
  TempDir dir;
  PtyPair pty;
  FakeEnv env;
  Service service;
  service.env = &env;
  service.paths.port = ScratchPortPaths(dir);
  LinkDevice(service.paths.port, 0, pty.SlavePath());
  service.settings.portNumber = 0;
  WriteFile("send.tmp", "");
  try {
    OpenTerminalPort(service);
    ADD_FAILURE() << "no error";
  } catch (const ServiceError& e) {
    EXPECT_STREQ(e.what(), "Communication error 9993: Wrong paramter at call");
  }
  EXPECT_EQ(service.port, nullptr);
  EXPECT_TRUE(Exists("send.tmp"));
  EXPECT_EQ(pty.ReadFor(100), "") << "something went out on device 0";
  EXPECT_FALSE(Exists(service.paths.port.lockDir)) << "something was locked";
}

}  // namespace
}  // namespace rjlink
