// Start-up and the endless main loop.
#pragma once

#include "instance/service_state.h"

namespace rjlink {

// The empty line and banner, CheckWorkingDirectory, LoadSettings,
// OpenTerminalPort, the reset of ServiceState. Throws on any failure; the
// caller ends the service.
void StartService(Service& service);

// Refuses a working directory that users other than its owner may write
// (group- or other-writable, with the sticky bit or without): there another
// user could leave a "terminal.cfg" or reply files that rjlink would read, or
// that it could neither remove nor replace. Throws EUnsafeDirectory "Working
// directory <dir> is writable by other users (mode <octal>): chmod go-w
// <dir>", or EInOutError when the directory cannot be looked at.
void CheckWorkingDirectory();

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
