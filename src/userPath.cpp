// Resolving a path each step of which answers to whoever could have put it there.

#include "userPath.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// As many links in one path as the kernel follows.
constexpr int linkLimit = 40;
// ST_NOSYMFOLLOW (Linux 5.10) in a mount's flags, which the C library may
// not name yet.
constexpr unsigned long mountFollowsNoLinks = 0x2000;

// Who answers for an entry: whoever could have put it where it lies. Only
// those who may write a folder make, move or link entries into it, so where
// only its owner may (no other class may write and search it) that owner
// answers for all that stands there, whoever owns it; in a folder of root's
// or of the caller's, an entry with one name answers to its own owner (a
// hard link, which root made there, to root, a link's to that link's owner).
// Where the folder's group class (which ACL entries widen) or anyone may
// write it too, several could have put it there: the rest is done only as
// far as it is the same for all of them (Anyone). A sticky folder keeps
// others from removing or replacing an entry, not from moving another's
// file or link in from a folder they may write; a folder is moved only by
// someone who may write it as well, so one in a sticky folder answers to
// its owner.
enum class Answers { Run, User, Anyone };

struct Answerer {
    Answers who;
    uid_t uid;
};

bool runsOwn(uid_t uid) { return uid == 0 || uid == getuid(); }

Answerer ownerOf(uid_t uid) { return runsOwn(uid) ? Answerer{Answers::Run, 0} : Answerer{Answers::User, uid}; }

bool hardLinked(const struct stat &seen) { return !S_ISDIR(seen.st_mode) && seen.st_nlink > 1; }

bool othersMayWrite(const struct stat &folder)
{
    constexpr mode_t groupMayPlant = S_IWGRP | S_IXGRP, othersMayPlant = S_IWOTH | S_IXOTH;
    return (folder.st_mode & groupMayPlant) == groupMayPlant || (folder.st_mode & othersMayPlant) == othersMayPlant;
}

Answerer answererOf(const struct stat &folder, const struct stat &seen)
{
    if (othersMayWrite(folder)) {
        if ((folder.st_mode & S_ISVTX) != 0 && S_ISDIR(seen.st_mode))
            return ownerOf(seen.st_uid);
        return {Answers::Anyone, 0};
    }
    if (!runsOwn(folder.st_uid))
        return {Answers::User, folder.st_uid};
    if (hardLinked(seen) && !S_ISLNK(seen.st_mode))
        return {Answers::Run, 0};
    return ownerOf(seen.st_uid);
}

// The access is the same for every user, whoever they are and whatever
// their groups: the kernel grants it to the owner (aside where that is
// root, who is no one the run acts for), to each user an ACL names, to one
// in any single group it names, the file's own among them, and to others.
// Asked through /proc, without which nothing is.
constexpr mode_t readAll = S_IRUSR | S_IRGRP | S_IROTH;
constexpr mode_t searchAll = S_IXUSR | S_IXGRP | S_IXOTH;
constexpr mode_t writeAll = S_IWUSR | S_IWGRP | S_IWOTH;

// An ACL in the kernel's format: a version, then entries of a tag, bits
// and an id.
struct AclEntry {
    std::uint16_t tag, perm;
    std::uint32_t id;
};
constexpr std::uint16_t aclUserObj = 0x01, aclUser = 0x02, aclGroupObj = 0x04, aclGroup = 0x08, aclMask = 0x10;
constexpr std::size_t aclMax = 64;

bool sameForAll(int fd, const struct stat &seen, mode_t access)
{
    bool rootOwns = seen.st_uid == 0;
    unsigned char acl[4 + aclMax * sizeof(AclEntry)];
    ssize_t size = getxattr(fdPath(fd).text, "system.posix_acl_access", acl, sizeof acl);
    if (size < 0) {
        if (errno != ENODATA && errno != EOPNOTSUPP)
            return false;
        mode_t classes = (rootOwns ? 0 : S_IRWXU) | S_IRWXG | S_IRWXO;
        return (seen.st_mode & classes & access) == (classes & access);
    }
    // Each class's bit for the access, as an ACL entry holds them (4, 2, 1).
    unsigned want = ((access & readAll) != 0 ? 4 : 0) | ((access & writeAll) != 0 ? 2 : 0) |
                    ((access & searchAll) != 0 ? 1 : 0);
    std::size_t count = size < 4 ? 0 : (static_cast<std::size_t>(size) - 4) / sizeof(AclEntry);
    AclEntry entries[aclMax];
    std::memcpy(entries, acl + 4, count * sizeof(AclEntry));
    unsigned mask = 7;
    for (std::size_t i = 0; i < count; i++) {
        if (entries[i].tag == aclMask)
            mask = entries[i].perm;
    }
    for (std::size_t i = 0; i < count; i++) {
        const AclEntry &entry = entries[i];
        unsigned granted = entry.perm;
        if (entry.tag == aclGroupObj || entry.tag == aclGroup) {
            // One in this group alone: any entry for it grants.
            gid_t gid = entry.tag == aclGroupObj ? seen.st_gid : entry.id;
            for (std::size_t j = 0; j < count; j++) {
                if ((entries[j].tag == aclGroupObj && seen.st_gid == gid) ||
                    (entries[j].tag == aclGroup && entries[j].id == gid))
                    granted |= entries[j].perm;
            }
        }
        if (entry.tag == aclUser || entry.tag == aclGroupObj || entry.tag == aclGroup)
            granted &= mask;
        // The owner is judged by the owner's entry alone, and root is no
        // one the run acts for: an entry naming either is never asked.
        bool neverAsked = (entry.tag == aclUserObj && rootOwns) ||
                          (entry.tag == aclUser && (entry.id == seen.st_uid || entry.id == 0));
        if (neverAsked || entry.tag == aclMask || (granted & want) == want)
            continue;
        return false;
    }
    return true;
}

// A FUSE mount's daemon reports every owner it likes: who mounted it (its
// user_id, which /proc/self/mountinfo tells) answers for all on it, unless
// that is root, and where that can't be known it is refused (EACCES).
constexpr decltype(statfs::f_type) fuseMagic = 0x65735546;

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
        found = deviceIn(line) == seen.st_dev && mountUserIdIn(line, value);
    }
    std::free(line);
    if (table != nullptr)
        std::fclose(table);
    user = static_cast<uid_t>(value);
    if (!found)
        errno = EACCES;
    return found;
}

// The mount's rules for an entry: a mount with nosymfollow follows no link
// on it; on a FUSE mount a user made, their daemon reports whatever owners
// and bits it likes, so everything on it answers to them.
bool mountRules(int entry, const struct stat &seen, Answerer &answerer)
{
    struct statfs mount;
    if (fstatfs(entry, &mount) != 0)
        return false;
    if (S_ISLNK(seen.st_mode) && (static_cast<unsigned long>(mount.f_flags) & mountFollowsNoLinks) != 0) {
        errno = ELOOP;
        return false;
    }
    uid_t user = 0;
    if (mount.f_type != fuseMagic)
        return true;
    if (!mountUserOf(seen, user))
        return false;
    if (user != 0)
        answerer = ownerOf(user);
    return true;
}

// The entry next, found in the folder cur, answered for: what follows it is
// done with the rights of the one who answers for it, or, where several
// could, only as far as it is the same for all of them (rights.anyone); a
// second user behind the first is refused. False, with errno, when it is
// refused.
bool takeOn(const Answerer &answerer, Rights &rights, bool &heldRights);

bool answerFor(int cur, int next, const struct stat &seen, Rights &rights, bool &heldRights)
{
    struct stat folder;
    if (fstatat(cur, ".", &folder, 0) != 0)
        return false;
    Answerer answerer = answererOf(folder, seen);
    return mountRules(next, seen, answerer) && takeOn(answerer, rights, heldRights);
}

// What follows is done as the answerer says: with a new user's rights, or,
// where several answer, only as far as it is the same for everyone.
bool takeOn(const Answerer &answerer, Rights &rights, bool &heldRights)
{
    if (answerer.who == Answers::Anyone)
        rights.anyone = true;
    if (answerer.who != Answers::User || rights.anyone || (rights.asUser && answerer.uid == rights.uid))
        return true;
    if (rights.asUser) {
        errno = EACCES;
        return false;
    }
    if (!becomeUser(answerer.uid, rights))
        return false;
    heldRights = true;
    return true;
}

// A path that names the folder it starts in (the working one, for ".")
// reaches no entry to answer for: what is made there answers to the one
// user who may write that folder, where only one may.
bool answerForStart(int start, Rights &rights, bool &heldRights)
{
    struct stat folder;
    if (fstat(start, &folder) != 0)
        return false;
    if (othersMayWrite(folder) || runsOwn(folder.st_uid))
        return true;
    return takeOn({Answers::User, folder.st_uid}, rights, heldRights);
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
        bool answered = answerFor(cur, next, seen, rights, heldRights);
        // A folder passed through while several answer must be one all may search.
        if (answered && rights.anyone && S_ISDIR(seen.st_mode) && !sameForAll(next, seen, searchAll)) {
            answered = false;
            errno = EACCES;
        }
        if (!answered) {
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
        bool spliced = links <= linkLimit && spliceLink(next, rest, pos);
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
    if (cur == at) {
        if ((cur = openat(at, ".", O_PATH | O_DIRECTORY | O_CLOEXEC)) < 0)
            return -1;
        if (!answerForStart(cur, rights, heldRights))
            return giveUp(cur, -1);
    }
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
                bool anyone, bool *pathOnly)
{
    int fd = -1;
    mode_t access = want == Want::RegularFile ? readAll
                    : want == Want::Directory ? readAll | searchAll
                                              : writeAll | searchAll;
    if (anyone && !sameForAll(reached, status, access)) {
        errno = EACCES;
    } else if (want == Want::RegularFile) {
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

// The third field after " - ": the type and the source, which a user may
// name, come first; the kernel escapes spaces within fields.
bool mountUserIdIn(const char *line, unsigned long &value)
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
    int fd = reached < 0 ? -1 : openReached(reached, at, path, want, status, privileged, rights.anyone, pathOnly);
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
