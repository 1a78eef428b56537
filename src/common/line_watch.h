// LineWatch: the terminal's line, seen from a wait that is not the port's own
// (the HTTP exchange). Such a wait adds the watched descriptor to the
// descriptors it waits on, so that bytes from the terminal are taken in as
// they arrive, with their arrival times, instead of piling up in the driver
// while the service is busy elsewhere. TerminalPort is the one implementation.
#pragma once

namespace rjlink {

class LineWatch {
 public:
  virtual ~LineWatch() = default;

  // The descriptor to wait on for input beside one's own; -1 when there is
  // nothing to watch (then the other two calls need not be made).
  virtual int WatchedDescriptor() = 0;
  // Right before each wait: takes in what arrived while nobody waited on the
  // descriptor. Never blocks.
  virtual void CatchUp() = 0;
  // Right after a wait that found the descriptor readable: takes in what has
  // just arrived. Never blocks.
  //
  // Both throw ESynaSerError when reading the line fails, and EControlC/EQuit
  // when a signal is pending; a caller inside a C library must store the
  // exception and rethrow it outside.
  virtual void TakeArrivals() = 0;
};

}  // namespace rjlink
