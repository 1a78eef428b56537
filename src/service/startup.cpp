#include "service/startup.h"

#include "common/errors.h"
#include "instance/log.h"
#include "service/poll.h"
#include "terminal/encodings.h"

namespace rjlink {

namespace {

// How long start-up waits for the port to accept output before it gives up
// setting the terminal's clock.
constexpr int kPortReadyWaitMs = 1000;

}  // namespace

void StartService(Service& service) {
  LogBanner(*service.env);
  service.settings = LoadSettings(*service.env);
  OpenTerminalPort(service);
  service.state.pendingRequest = 0;
  service.state.idlePasses = 0;
  service.state.wantText = 0;
  service.state.changeNotice = 0;
}

void OpenTerminalPort(Service& service) {
  service.port =
      OpenPort(kPortNamePrefix + std::to_string(service.settings.portNumber), service.paths.port);
  SetTerminalClock(service);
}

void SetTerminalClock(Service& service) {
  if (!service.port->WaitWritable(kPortReadyWaitMs)) return;
  service.port->DrainOutput();
  Env& env = *service.env;
  if (env.PathExists(service.paths.staleSendFile)) env.RemoveFile(service.paths.staleSendFile);
  service.frame[1] = kClockSet;
  FillClock(env.Now(), service.frame);
  SendFrame(*service.port, service.frame);
  NoteClockSet(service.clockWatch, env.ReadClock());
}

void RunMainLoop(Service& service) {
  for (;;) {
    CheckInterrupt();
    PollOnce(service);
    service.port->Pause(kPassSleepMs);
  }
}

}  // namespace rjlink
