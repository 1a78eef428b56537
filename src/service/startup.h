// Start-up and the endless main loop.
#pragma once

#include "instance/service_state.h"

namespace rjlink {

// The empty line and banner, LoadSettings, OpenTerminalPort, the reset of
// ServiceState. Throws on any failure; the caller ends the service.
void StartService(Service& service);

// Opens "COM<portNumber>" into service.port (OpenPort with service.paths.port),
// then SetTerminalClock. Throws what OpenPort throws.
void OpenTerminalPort(Service& service);

// When service.port accepts output within 1000 ms: drains it, removes a
// left-over service.paths.staleSendFile (a failed removal is ignored) and sends
// ClockSet (byte 1 := 11, the clock from env->Now() in bytes 2-9, the other
// bytes as the frame buffer holds them). Otherwise does nothing at all.
void SetTerminalClock(Service& service);

// PollOnce, then 200 ms of sleep (in which the port takes in what the
// terminal sends, and nothing else happens), for ever. Returns only by
// exception.
[[noreturn]] void RunMainLoop(Service& service);

}  // namespace rjlink
