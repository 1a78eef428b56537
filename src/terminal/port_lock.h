// The UUCP lock file of a serial line (HDB form): the holder's PID
// right-aligned in ten characters and a LF, mode 0644 whatever the umask (read
// by all, written only by its owner), in the shared lock directory where
// every local user may create files.
#pragma once

#include <string>

namespace rjlink {

// The PID that the lock file at `lockPath` records when it is a regular file
// naming a live process other than ourselves; 0 otherwise (no file, a stale
// lock, anything but a regular file). Only reads, and at most the first
// kLockReadLimit bytes, so a huge (sparse) lock file costs nothing; a link is
// not followed. Throws EInOutError when the file exists but cannot be read.
int LiveLockOwner(const std::string& lockPath);

// How much of a lock file is read: the HDB form is eleven bytes.
constexpr std::size_t kLockReadLimit = 64;

// Takes the lock at `lockPath` for this process, or throws ESynaSerError 9991
// when a live process other than ourselves holds it (the file is left as it
// was).
//
// An existing regular file whose first line (leading blanks skipped) is not a
// number, names no process (getsid fails) or names ourselves is stale and
// deleted; anything else at the lock path (a symbolic link, a FIFO, a socket,
// a device, an empty directory) is no lock and is removed without being
// opened, and a link is never followed. The new file is created exclusively.
// A stale regular file that cannot be deleted (another user's, in a
// directory with the sticky bit) is taken over in place instead when it may
// be written (an older lock of mode 0666): opened for writing without
// following a link, checked to be a regular file, emptied and rewritten. A
// directory that holds something is a file error. The lock written, new or
// taken over, has mode 0644.
//
// Throws EInOutError when the lock file cannot be read, created or written.
void LockDevice(const std::string& lockPath);

// Creates the lock directory when it is missing (mode 0755). Throws EInOutError.
void EnsureLockDir(const std::string& dir);

}  // namespace rjlink
