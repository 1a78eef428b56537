#include "service/startup.h"

#include "common/errors.h"
#include "service/log.h"
#include "service/poll.h"

namespace rjlink {

void StartService(Service& service) {
  LogBanner(*service.env);
  service.settings = LoadSettings(*service.env);
  service.state.pendingRequest = 0;
  service.state.idlePasses = 0;
  service.state.wantText = 0;
  service.state.changeNotice = 0;
}

void RunMainLoop(Service& service) {
  for (;;) {
    CheckInterrupt();
    PollOnce(service);
    service.env->SleepMs(kPassSleepMs);
  }
}

}  // namespace rjlink
