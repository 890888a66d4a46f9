// Resolving a path that users may have planted links in.

#include "userPath.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

// As many links in one path as the kernel follows.
constexpr int linkLimit = 40;
// ST_NOSYMFOLLOW (Linux 5.10) in a mount's flags, which the C library may
// not name yet.
constexpr unsigned long mountFollowsNoLinks = 0x2000;

// Whose rights a link, or a hard link, is followed with.
enum class LinkOwner { Kernel, NewUser, ThirdUser };

// A link of root's or of the caller's is the kernel's to follow, and so is
// one of the user whose rights are held; the first other user's link hands
// the rest of the path to that user; a third user's behind it is refused.
LinkOwner ownerOf(uid_t owner, const Rights &rights)
{
    if (owner == 0 || owner == getuid() || (rights.asUser && owner == rights.uid))
        return LinkOwner::Kernel;
    return rights.asUser ? LinkOwner::ThirdUser : LinkOwner::NewUser;
}

// Who is taken to have put an entry where it lies. A hard link can be made
// to another's file, or to another's link, by anyone who may write the
// folder (where the kernel's protected_hardlinks is off, its default): such
// an entry is the folder owner's where only they may write it; where only
// root may, a file is root's and a link its owner's, as if it had one name.
// Where others may make entries in it too (its group class, which ACL
// entries widen, or anyone, may write and search it), nobody can be held to
// it and it is refused. Anything else is its owner's.
bool hardLinked(const struct stat &seen) { return !S_ISDIR(seen.st_mode) && seen.st_nlink > 1; }

bool responsibleFor(int folder, const struct stat &seen, uid_t &owner)
{
    owner = seen.st_uid;
    if (!hardLinked(seen))
        return true;
    struct stat status;
    if (fstatat(folder, ".", &status, 0) != 0)
        return false;
    constexpr mode_t groupMayPlant = S_IWGRP | S_IXGRP, othersMayPlant = S_IWOTH | S_IXOTH;
    if ((status.st_mode & groupMayPlant) == groupMayPlant || (status.st_mode & othersMayPlant) == othersMayPlant) {
        errno = EACCES;
        return false;
    }
    if (status.st_uid != 0)
        owner = status.st_uid;
    else if (!S_ISLNK(seen.st_mode))
        owner = 0;
    return true;
}

// The mount's rules for an entry that may have been planted (a link, a
// hard link), read in one call: a mount with nosymfollow follows no link on
// it, as the kernel refuses (ELOOP); on FUSE the daemon reports every owner
// it likes, so the entry is taken for the one who mounted it (its user_id,
// which /proc/self/mountinfo tells), unless that is root, and refused
// (EACCES) where that can't be known.
constexpr decltype(statfs::f_type) fuseMagic = 0x65735546;

// The user_id= among a mountinfo line's super options, the third field
// after " - " (the type and the source, which a user may name, come
// first; the kernel escapes spaces within fields).
bool userIdIn(const char *line, unsigned long &value)
{
    const char *at = std::strstr(line, " - ");
    for (int field = 0; at != nullptr && field < 3; field++)
        at = std::strchr(at + 1, ' ');
    if (at == nullptr)
        return false;
    for (at++; *at != '\0' && *at != '\n'; at++) {
        if (std::strncmp(at, "user_id=", std::strlen("user_id=")) == 0) {
            const char *digits = at + std::strlen("user_id=");
            char *end = nullptr;
            value = std::strtoul(digits, &end, 10);
            return end != digits;
        }
        at = std::strpbrk(at, ",\n");
        if (at == nullptr || *at == '\n')
            return false;
    }
    return false;
}

// A mountinfo line's device, its third field ("MAJOR:MINOR"), after the
// mount's id and its parent's; 0 where it does not read as one.
dev_t deviceIn(const char *line)
{
    char *end = nullptr;
    std::strtoul(line, &end, 10);
    std::strtoul(end, &end, 10);
    unsigned long devMajor = std::strtoul(end, &end, 10);
    if (*end != ':')
        return 0;
    unsigned long devMinor = std::strtoul(end + 1, &end, 10);
    return *end == ' ' ? makedev(static_cast<unsigned>(devMajor), static_cast<unsigned>(devMinor)) : 0;
}

// The file system is told by its device, the third field of each line: a
// FUSE mount's is its own, and every mount of it has the same user_id.
bool mountUserOf(const struct stat &seen, uid_t &user)
{
    std::FILE *table = std::fopen("/proc/self/mountinfo", "re");
    // Whole lines only: a line cut at a buffer's end could be taken for
    // another mount's.
    char *line = nullptr;
    std::size_t capacity = 0;
    bool found = false;
    unsigned long value = 0;
    while (table != nullptr && !found && getline(&line, &capacity, table) >= 0) {
        found = deviceIn(line) == seen.st_dev && userIdIn(line, value);
    }
    std::free(line);
    if (table != nullptr)
        std::fclose(table);
    user = static_cast<uid_t>(value);
    if (!found)
        errno = EACCES;
    return found;
}

bool mountAllows(int entry, const struct stat &seen, uid_t &owner)
{
    bool link = S_ISLNK(seen.st_mode);
    struct statfs mount;
    if (fstatfs(entry, &mount) != 0)
        return false;
    if (link && (static_cast<unsigned long>(mount.f_flags) & mountFollowsNoLinks) != 0) {
        errno = ELOOP;
        return false;
    }
    uid_t user = 0;
    if (mount.f_type != fuseMagic)
        return true;
    if (!mountUserOf(seen, user))
        return false;
    if (user != 0)
        owner = user;
    return true;
}

// Whose an entry is taken to be, by the rules above; false, with errno,
// when it is refused.
bool ownerOfEntry(int folder, int entry, const struct stat &seen, uid_t &owner)
{
    return responsibleFor(folder, seen, owner) &&
           (!(S_ISLNK(seen.st_mode) || hardLinked(seen)) || mountAllows(entry, seen, owner));
}

// What lies beyond an entry of owner's is reached with owner's rights, or
// refused; takes on a new user's rights.
bool answerFor(uid_t owner, Rights &rights, bool &heldRights)
{
    switch (ownerOf(owner, rights)) {
    case LinkOwner::Kernel:
        return true;
    case LinkOwner::ThirdUser:
        errno = EACCES;
        return false;
    case LinkOwner::NewUser:
        break;
    }
    if (!becomeUser(owner, rights))
        return false;
    heldRights = true;
    return true;
}

void closeOwn(int fd)
{
    if (fd >= 0)
        close(fd);
}

// Gives up a walk: cur closed unless it is the caller's at, errno kept.
int giveUp(int cur, int at)
{
    int error = errno;
    if (cur != at)
        closeOwn(cur);
    errno = error;
    return -1;
}

// The next part of rest from pos, into part; pos moves past it. False at
// the end, or with errno when the part is too long.
bool nextPart(const char *rest, std::size_t &pos, char (&part)[NAME_MAX + 1], bool &tooLong)
{
    while (rest[pos] == '/')
        pos++;
    std::size_t end = pos;
    while (rest[end] != '\0' && rest[end] != '/')
        end++;
    tooLong = end - pos > NAME_MAX;
    if (end == pos || tooLong)
        return false;
    std::memcpy(part, rest + pos, end - pos);
    part[end - pos] = '\0';
    pos = end;
    return true;
}

// The link's text takes its place in rest: what follows it is looked up
// from there. False, with errno, when it is empty or does not fit.
bool spliceLink(int link, char (&rest)[PATH_MAX], std::size_t &pos)
{
    char target[PATH_MAX];
    ssize_t got = readlinkat(link, "", target, sizeof target);
    std::size_t tail = std::strlen(rest + pos);
    if (got <= 0 || static_cast<std::size_t>(got) + tail >= sizeof rest) {
        if (got >= 0)
            errno = got == 0 ? ENOENT : ENAMETOOLONG;
        return false;
    }
    std::memmove(rest + got, rest + pos, tail + 1);
    std::memcpy(rest, target, static_cast<std::size_t>(got));
    pos = 0;
    return true;
}

// Looks path up part by part from at, as a path only, reading each link
// here and following it by the rules above. Returns the object's
// descriptor and status, or -1.
int walk(int at, const char *path, Rights &rights, bool &heldRights, struct stat &status)
{
    char rest[PATH_MAX];
    std::size_t length = std::strlen(path);
    if (length == 0 || length >= sizeof rest) {
        errno = length == 0 ? ENOENT : ENAMETOOLONG;
        return -1;
    }
    std::memcpy(rest, path, length + 1);
    // at itself is the caller's, never closed here.
    int cur = at;
    if (rest[0] == '/' && (cur = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)) < 0)
        return -1;
    bool known = false;
    int links = 0;
    std::size_t pos = 0;
    char part[NAME_MAX + 1];
    bool tooLong = false;
    while (nextPart(rest, pos, part, tooLong)) {
        if (std::strcmp(part, ".") == 0)
            continue;
        int next = openat(cur, part, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat seen;
        if (next < 0 || fstat(next, &seen) != 0) {
            giveUp(next, -1);
            return giveUp(cur, at);
        }
        uid_t owner = seen.st_uid;
        // A hard link to a file: what it leads to is its responsible one's to open.
        if (!ownerOfEntry(cur, next, seen, owner) ||
            (!S_ISLNK(seen.st_mode) && hardLinked(seen) && !answerFor(owner, rights, heldRights))) {
            giveUp(next, -1);
            return giveUp(cur, at);
        }
        if (!S_ISLNK(seen.st_mode)) {
            if (cur != at)
                close(cur);
            cur = next;
            status = seen;
            known = true;
            continue;
        }
        known = false;
        if (++links > linkLimit)
            errno = ELOOP;
        bool spliced = links <= linkLimit && answerFor(owner, rights, heldRights) && spliceLink(next, rest, pos);
        giveUp(next, -1);
        if (!spliced)
            return giveUp(cur, at);
        if (rest[0] == '/') {
            int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
            giveUp(cur, at);
            if ((cur = root) < 0)
                return -1;
        }
    }
    if (tooLong) {
        errno = ENAMETOOLONG;
        return giveUp(cur, at);
    }
    // The path named at itself: its own descriptor.
    if (cur == at && (cur = openat(at, ".", O_PATH | O_DIRECTORY | O_CLOEXEC)) < 0)
        return -1;
    if (!known && fstat(cur, &status) != 0)
        return giveUp(cur, -1);
    return cur;
}

// The object reached opened anew, through its descriptor, with the rights
// held now. Where there is no /proc, a directory is opened as "." from its
// descriptor, which asks search permission of it as well; a file is not,
// while the run is privileged: it would be opened by its name, which may
// lead to a FIFO or a device by then, and the opening alone would reach it.
// Without privilege it is, and must be the same file.
int reopen(int reached, int at, const char *path, int flags, const struct stat &status, bool privileged)
{
    int fd = open(fdPath(reached).text, flags | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT)
        return fd;
    if ((flags & O_DIRECTORY) != 0)
        return openat(reached, ".", flags | O_CLOEXEC);
    if (privileged) {
        errno = EACCES;
        return -1;
    }
    fd = openat(at, path, flags | O_CLOEXEC);
    struct stat now;
    if (fd >= 0 && (fstat(fd, &now) != 0 || now.st_dev != status.st_dev || now.st_ino != status.st_ino)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// The object reached, opened as wanted, or -1 with errno; reached is
// closed, or handed over as the result.
int openReached(int reached, int at, const char *path, Want want, const struct stat &status, bool privileged,
                bool *pathOnly)
{
    int fd = -1;
    if (want == Want::RegularFile) {
        if (S_ISREG(status.st_mode))
            fd = reopen(reached, at, path, O_RDONLY | O_NONBLOCK | O_NOCTTY, status, privileged);
        else
            errno = EINVAL;
    } else if (!S_ISDIR(status.st_mode)) {
        errno = ENOTDIR;
    } else {
        fd = reopen(reached, at, path, O_RDONLY | O_DIRECTORY, status, privileged);
        // A directory that may be written but not read still takes a target.
        if (fd < 0 && errno == EACCES && want == Want::TargetDirectory) {
            if (pathOnly != nullptr)
                *pathOnly = true;
            return reached;
        }
    }
    giveUp(reached, -1);
    return fd;
}

} // namespace

FdPath fdPath(int fd)
{
    FdPath path;
    std::snprintf(path.text, sizeof path.text, "/proc/self/fd/%d", fd);
    return path;
}

int openUserPath(int at, const char *path, Want want, Rights &rights, struct stat &status, bool *pathOnly)
{
    if (pathOnly != nullptr)
        *pathOnly = false;
    Privilege held = privilege();
    if (held == Privilege::Unknown) {
        errno = EPERM;
        return -1;
    }
    bool privileged = held == Privilege::Held;
    // Without privilege nobody's rights are taken on: a directory is opened
    // as the kernel resolves it, once; O_DIRECTORY opens nothing else.
    if (!privileged && want != Want::RegularFile) {
        int fd = openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 && errno == EACCES && want == Want::TargetDirectory) {
            fd = openat(at, path, O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (fd >= 0 && pathOnly != nullptr)
                *pathOnly = true;
        }
        return fd;
    }
    bool heldRights = false;
    if (privileged && rights.asUser) {
        if (!takeOnRights(rights, held)) {
            errno = EPERM;
            return -1;
        }
        heldRights = true;
    }
    int reached;
    if (privileged) {
        reached = walk(at, path, rights, heldRights, status);
    } else {
        reached = openat(at, path, O_PATH | O_CLOEXEC);
        if (reached >= 0 && fstat(reached, &status) != 0)
            reached = giveUp(reached, -1);
    }
    int fd = reached < 0 ? -1 : openReached(reached, at, path, want, status, privileged, pathOnly);
    if (heldRights) {
        int error = errno;
        if (!giveBackRights()) {
            closeOwn(fd);
            fd = -1;
            error = EPERM;
        }
        errno = error;
    }
    return fd;
}
