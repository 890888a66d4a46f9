#pragma once

// Resolving a path that users may have planted links in.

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
// permissions), each part is looked up here and each link read here: a link
// owned by a user other than root and the caller is followed, from it on,
// with that user's rights, which rights then holds, and the kernel checks
// every directory, the object and its opening as it would for that user;
// where those rights can't be had whole, it is refused (EACCES). A link of
// a third user behind it is refused (EACCES), and so is a link on a mount
// that follows none (ELOOP). Links of root's or of the caller's are
// followed as the kernel does. A hard link (a file or a link with more than
// one name) may have been put where it lies by anyone who may write that
// folder, whoever owns it: it is taken for the folder owner's where only
// they may write it, as if it had one name where only root may, and
// refused (EACCES) where others may too. A link or a hard link on a FUSE
// mount a user made is taken for theirs, whatever owner it reports.
// Without privilege a directory is simply opened (O_DIRECTORY opens nothing
// else). status is a regular file's (a directory's is left unspecified);
// pathOnly, where given, says a directory came as a path only. -1 with errno when it can't be reached, is not what
// is wanted (EINVAL), or a credential can't be taken on or given up (EPERM).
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
