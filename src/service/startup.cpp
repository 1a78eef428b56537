/*
 * Prepares the service and then polls until an exception ends the loop. Start-up checks the
 * working directory before loading settings, and the loaded port number then selects the port to
 * open. All steps share one Service, whose port must be open before the clock is set or the loop
 * runs.
 */
#include "service/startup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>

#include "common/errors.h"
#include "instance/log.h"
#include "service/poll.h"
#include "terminal/encodings.h"

namespace rjlink {

namespace {

// How long start-up waits for the port to accept output before it gives up
// setting the terminal's clock.
constexpr int kPortReadyWaitMs = 1000;

// Group or others may write: create, remove or rename entries.
constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;

}  // namespace

void CheckWorkingDirectory() {
  struct stat st {};
  if (stat(".", &st) != 0) ThrowFileError(errno);
  if ((st.st_mode & kWritableByOthers) == 0) return;
  char path[PATH_MAX];
  // If getcwd fails, the message falls back to "." and the directory is still refused.
  const std::string dir = getcwd(path, sizeof path) != nullptr ? path : ".";
  char mode[8];
  // The mask drops the file-type bits: 041777 prints as "1777", which fits the buffer with its
  // terminator.
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  throw ServiceError(ErrorKind::kUnsafeDirectory, "Working directory " + dir +
                                                      " is writable by other users (mode " + mode +
                                                      "): chmod go-w " + dir);
}

void StartService(Service& service) {
  LogBanner(*service.env);
  CheckWorkingDirectory();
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
  // A port that isn't ready in time isn't an error: start-up goes on, with the frame and
  // clockWatch untouched.
  if (!service.port->WaitWritable(kPortReadyWaitMs)) return;
  service.port->DrainOutput();
  Env& env = *service.env;
  if (env.PathExists(service.paths.staleSendFile)) env.RemoveFile(service.paths.staleSendFile);
  service.frame[1] = kClockSet;
  FillClock(env.Now(), service.frame);
  SendFrame(*service.port, service.frame);
  // Runs after SendFrame, so a send that throws leaves no clock setting noted.
  NoteClockSet(service.clockWatch, env.ReadClock());
}

void RunMainLoop(Service& service) {
  for (;;) {
    // Checked on every pass, before polling begins.
    CheckInterrupt();
    PollOnce(service);
    service.port->Pause(kPassSleepMs);
  }
}

}  // namespace rjlink
