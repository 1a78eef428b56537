// Start-up and the endless main loop.
#pragma once

#include "service/service_state.h"

namespace rjlink {

// The empty line and banner, LoadSettings, OpenTerminalPort, the reset of
// ServiceState. Throws on any failure; the caller ends the service.
void StartService(Service& service);

// Opens "COM<portNumber>"; when the port accepts output within 1000 ms,
// drains it, removes a left-over "send.tmp" and sends ClockSet.
void OpenTerminalPort(Service& service);

// PollOnce, then 200 ms of sleep, for ever. Returns only by exception.
[[noreturn]] void RunMainLoop(Service& service);

}  // namespace rjlink
