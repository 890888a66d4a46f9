#pragma once

// Resolving a path that users may have planted links in.

#include <sys/stat.h>
#include <sys/types.h>

// The most supplementary groups a user's rights carry; a user /etc/group
// puts in more is refused, as one whose groups can't be read.
inline constexpr int groupsMax = 128;

// Whose rights a path is followed with. Once it has passed a link of a
// user's, the rest of it, and what is done there, is done with that user's
// rights, wholly: their uid, their primary group as /etc/passwd lists it,
// the groups /etc/group gives them (as initgroups would), and no capability
// at all. A run that can't take them on (no CAP_SETUID or CAP_SETGID), or a
// user the files do not list, refuses the link instead.
struct Rights {
    bool asUser = false;
    uid_t uid = 0;
    gid_t gid = 0;
    int groupCount = 0;
    gid_t groups[groupsMax] = {};
};

// What the path must lead to, and how it is opened once reached.
enum class Want {
    Directory,          // opened for reading
    TargetDirectory,    // opened for reading, or as a path only where it can't be read: what
                        // is made there is made with the rights it was reached with, which
                        // the kernel judges
    RegularFile,        // opened for reading; anything else is refused unopened
};

// A run started with real ids other than its effective ones (setuid or
// setgid) gives the effective ones up for good, and every capability where
// the caller is not root: it does for the caller only what the caller
// could. False when they can't all be given up.
bool becomeCaller();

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

// Takes on rights for what the caller does next, until giveBackRights; with
// rights that are the run's own, or without privilege, does nothing. False,
// with nothing taken on, when they can't all be had.
bool takeOnRights(const Rights &rights);
bool giveBackRights();

// False once the run's own credentials could not all be had back after a
// user's rights: nothing more may be made.
bool holdingOwnRights();

// "/proc/self/fd/N": the object open as fd, to open again, link or check.
struct FdPath {
    char text[32];
};
FdPath fdPath(int fd);
