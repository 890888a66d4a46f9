// The hidden names beside a target, and what stands at them.

#include "siblingNames.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "userPath.h"

namespace {

// Runs meet at the same hidden name only if this value stays the same for the same name. The cast
// keeps bytes above 127 from being sign-extended where char is signed; the product wraps modulo
// 2^64.
std::uint64_t hashOf(const char *name)
{
    // FNV-1a, 64 bits.
    std::uint64_t hash = 14695981039346656037u;
    for (const char *c = name; *c != '\0'; c++)
        hash = (hash ^ static_cast<unsigned char>(*c)) * 1099511628211u;
    return hash;
}

// The plain form adds 14 characters, so with a NAME_MAX of 255 a name of up to 241 fits it; a
// longer one falls through to the hash form. which 1 always takes the hash form, ending in "-2".
bool siblingOf(const char *name, int which, char (&sibling)[NAME_MAX + 1])
{
    int length = std::snprintf(sibling, sizeof sibling, ".%s.tossfile-new", name);
    if (which == 0 && length > 0 && static_cast<std::size_t>(length) < sizeof sibling)
        return true;
    length = std::snprintf(sibling, sizeof sibling, ".tossfile-new-%016llx%s",
                           static_cast<unsigned long long>(hashOf(name)), which == 0 ? "" : "-2");
    return length > 0 && static_cast<std::size_t>(length) < sizeof sibling;
}

// Whether name in dir is, itself, the file open as fd.
bool namesFile(int dir, const char *name, int fd)
{
    struct stat named, open;
    // Device and inode together identify a file. With AT_SYMLINK_NOFOLLOW, a link put at the name
    // is compared as itself, not as the file it points to.
    return fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &open) == 0 &&
           named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

bool mayBeLeftover(const struct stat &status, uid_t maker)
{
    return S_ISREG(status.st_mode) && status.st_nlink == 1 && status.st_uid == maker;
}

} // namespace

// The random digits come from the kernel; where it gives none, from the
// clock and the process, which a planter in the same directory can't hold
// all of in advance either.
bool unforeseenNameOf(const char *name, const char *kind, char (&sibling)[NAME_MAX + 1])
{
    std::uint64_t digits = 0;
    // GRND_NONBLOCK makes the call fail rather than wait while the kernel's random source is not
    // ready; a short result counts as failure too.
    if (getrandom(&digits, sizeof digits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof digits)) {
        struct timespec now {};
        (void)clock_gettime(CLOCK_MONOTONIC, &now);
        // The nanoseconds, below 2^30, land in bits 20 to 49, the process number starts at bit 44,
        // and the seconds fill the low end.
        digits = (static_cast<std::uint64_t>(now.tv_nsec) << 20) ^ static_cast<std::uint64_t>(now.tv_sec) ^
                 (static_cast<std::uint64_t>(getpid()) << 44);
    }
    int length = std::snprintf(sibling, sizeof sibling, ".tossfile-%s-%016llx-%016llx", kind,
                               static_cast<unsigned long long>(hashOf(name)), static_cast<unsigned long long>(digits));
    return length > 0 && static_cast<std::size_t>(length) < sizeof sibling;
}

AtSibling lookAtSibling(int dir, const char *name, int which, uid_t maker)
{
    AtSibling at;
    // O_PATH gives a handle on whatever stands there without opening it for reading, so a FIFO or
    // device is not touched before its type is known.
    int reached = siblingOf(name, which, at.name) ? openat(dir, at.name, O_PATH | O_NOFOLLOW | O_CLOEXEC) : -1;
    struct stat status;
    int fd = reached >= 0 && fstat(reached, &status) == 0 && mayBeLeftover(status, maker)
                 ? open(fdPath(reached).text, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)
                 : -1;
    // The lock comes first, then the name is checked again: before the lock was had, another run
    // could have renamed or removed the file. A lock held elsewhere fails at once and leaves
    // leftover at -1.
    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 && namesFile(dir, at.name, fd))
        at.leftover = fd;
    else if (fd >= 0)
        close(fd);
    // Only the path handle ends here. leftover is a separate descriptor that the caller must
    // close, and its lock lasts while it stays open.
    if (reached >= 0)
        close(reached);
    return at;
}

int makeSibling(int dir, const char *name, mode_t mode, char (&sibling)[NAME_MAX + 1])
{
    // Passes 0 and 1 try the fixed names, 2 to 9 draw fresh random digits each time.
    for (int which = 0; which < siblingNames + unforeseenNames; which++) {
        bool named =
            which < siblingNames ? siblingOf(name, which, sibling) : unforeseenNameOf(name, "new", sibling);
        if (!named)
            return -1;
        int file = openat(dir, sibling, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
        // Only a taken name is worth another try; O_EXCL reports it for a symbolic link too, even
        // a dangling one. Other errors end the search.
        if (file < 0 && errno == EEXIST)
            continue;
        if (file < 0)
            return -1;
        // Between creation and lock, another run's lookAtSibling may take the new file for a
        // leftover, so it counts only once it is locked and still under its name.
        if (flock(file, LOCK_EX | LOCK_NB) == 0 && namesFile(dir, sibling, file))
            return file;
        close(file);
        return -1;
    }
    return -1;
}
