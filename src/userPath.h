#pragma once

// Resolving a path each step of which answers to whoever could have put it there.

#include <sys/stat.h>

#include "userRights.h"

// What the path must lead to, and how it is opened once reached.
enum class Want {
    Directory,          // opened for reading
    TargetDirectory,    // opened for reading, or as a path only where it can't be read: what
                        // is made there is made with the rights it was reached with, which
                        // the kernel judges
    RegularFile,        // opened for reading; anything else is refused unopened
};

// Opens path, relative to the directory at (or AT_FDCWD), resolving it once:
// the object is reached as a path only (O_PATH), checked, then opened through
// that descriptor, so that a FIFO or a device is never opened. While the run
// is privileged (root, or holding a capability that passes file
// permissions), each part is looked up here, each link read here, and each
// step taken with the rights of whoever could have put its entry there
// (userPath.cpp): the one user who may write its folder, or its own owner
// where only root or the caller may, from then on wholly, which rights then
// holds, the kernel judging each directory, the object and its opening as
// it would for them; where several may, only as far as the access is the
// same for everyone (rights.anyone). A second user behind the first, a user
// whose rights can't be had whole (EACCES, EPERM), a link on a mount that
// follows none (ELOOP) and a step not the same for everyone (EACCES) are
// refused. Without privilege a directory is simply opened (O_DIRECTORY
// opens nothing else). status is a regular file's (a directory's is left
// unspecified); pathOnly, where given, says a directory came as a path
// only. -1 with errno when it can't be reached, is not what is wanted
// (EINVAL), or a credential can't be taken on or given up (EPERM).
int openUserPath(int at, const char *path, Want want, Rights &rights, struct stat &status,
                 bool *pathOnly = nullptr);

// "/proc/self/fd/N": the object open as fd, to open again, link or check.
struct FdPath {
    char text[32];
};
FdPath fdPath(int fd);

// The user_id= among the super options of a line of /proc/self/mountinfo:
// who made a FUSE mount. False where the line has none.
bool mountUserIdIn(const char *line, unsigned long &value);
