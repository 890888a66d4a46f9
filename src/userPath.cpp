#include "userPath.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// As many links in one path as the kernel follows.
constexpr int linkLimit = 40;
// ST_NOSYMFOLLOW (Linux 5.10) in a mount's flags, which the C library may
// not name yet.
constexpr unsigned long mountFollowsNoLinks = 0x2000;

// The capabilities that pass file permissions, and those that change ids.
constexpr __u32 passPermissions =
    CAP_TO_MASK(CAP_DAC_OVERRIDE) | CAP_TO_MASK(CAP_DAC_READ_SEARCH) | CAP_TO_MASK(CAP_FOWNER);
constexpr __u32 changeIds = CAP_TO_MASK(CAP_SETUID) | CAP_TO_MASK(CAP_SETGID);

struct Capabilities {
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3];
};

bool readCapabilities(Capabilities &capabilities)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(SYS_capget, &header, capabilities.data) == 0;
}

bool writeCapabilities(Capabilities &capabilities)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(SYS_capset, &header, capabilities.data) == 0;
}

enum class Privilege { None, Held, Unknown };

// Root, or a run holding a capability that passes file permissions (a
// service given one by its manager).
Privilege privilege()
{
    if (geteuid() == 0)
        return Privilege::Held;
    Capabilities capabilities;
    if (!readCapabilities(capabilities))
        return Privilege::Unknown;
    return (capabilities.data[0].effective & passPermissions) != 0 ? Privilege::Held : Privilege::None;
}

// What is given up while a user's rights are held, to be had back. The
// effective uid stays in the saved set, so it can be had again; the whole
// effective capability set is emptied, whatever the secure bits let the
// kernel keep, and stays in the permitted set to be raised again.
struct Own {
    uid_t euid = 0;
    gid_t egid = 0;
    gid_t *groups = nullptr;
    int groupCount = 0;
    bool idsChanged = false;
    Capabilities capabilities{};
    bool taken = false;  // something is to be had back
};
Own own;
bool ownRightsLost = false;

bool sameEffective(const Capabilities &a, const Capabilities &b)
{
    for (int word = 0; word < _LINUX_CAPABILITY_U32S_3; word++) {
        if (a.data[word].effective != b.data[word].effective)
            return false;
    }
    return true;
}

// The effective set first, since setgroups needs CAP_SETGID in it; going
// back to uid 0 raises the whole permitted set, so the run's own effective
// set is written once more, and read back.
bool backToOwnRights()
{
    if (!own.taken)
        return true;
    own.taken = false;
    Capabilities now;
    bool back = writeCapabilities(own.capabilities);
    back = back && (!own.idsChanged ||
                    (seteuid(own.euid) == 0 && setegid(own.egid) == 0 &&
                     setgroups(static_cast<std::size_t>(own.groupCount), own.groups) == 0 &&
                     geteuid() == own.euid && getegid() == own.egid && getgroups(0, nullptr) == own.groupCount));
    back = back && writeCapabilities(own.capabilities) && readCapabilities(now) && sameEffective(now, own.capabilities);
    std::free(own.groups);
    own.groups = nullptr;
    ownRightsLost = ownRightsLost || !back;
    return back;
}

// setgroups, setegid and seteuid each report a refusal; each is checked
// again by reading the ids back.
bool takeOnIds(const Rights &rights)
{
    int count = getgroups(0, nullptr);
    auto size = sizeof(gid_t) * static_cast<std::size_t>(count + 1);
    own.groups = count < 0 ? nullptr : static_cast<gid_t *>(std::malloc(size));
    if (own.groups == nullptr)
        return false;
    own.groupCount = getgroups(count, own.groups);
    if (own.groupCount < 0 || setgroups(static_cast<std::size_t>(rights.groupCount), rights.groups) != 0)
        return false;
    own.idsChanged = true;
    return setegid(rights.gid) == 0 && seteuid(rights.uid) == 0 && geteuid() == rights.uid &&
           getegid() == rights.gid && getgroups(0, nullptr) == rights.groupCount;
}

// No capability at all while a user's rights are held, read back to be sure.
bool emptyEffectiveSet()
{
    Capabilities none;
    if (!readCapabilities(none))
        return false;
    for (auto &word : none.data)
        word.effective = 0;
    Capabilities now;
    return writeCapabilities(none) && readCapabilities(now) && sameEffective(now, none);
}

// Whether the run may take on another user's ids: a run that can't be the
// user does not act for them.
bool mayChangeIds()
{
    Capabilities capabilities;
    return readCapabilities(capabilities) && (capabilities.data[0].effective & changeIds) == changeIds;
}

// The user's uid, gid and no groups, and no capability, or nothing: a
// refusal (a run without CAP_SETUID or CAP_SETGID meets one in takeOnIds)
// undoes what was taken.
bool takeOn(const Rights &rights)
{
    own = Own{};
    own.euid = geteuid();
    own.egid = getegid();
    if (!readCapabilities(own.capabilities))
        return false;
    own.taken = true;
    bool taken = takeOnIds(rights) && emptyEffectiveSet();
    if (!taken)
        (void)backToOwnRights();
    return taken;
}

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

// The user's primary group and name, from /etc/passwd itself, and the
// groups /etc/group lists them in: a static binary can't load the name
// service, and the device has none. No when the files do not name the uid,
// Unreadable when one can't be read or the groups don't fit.
enum class Listed { Yes, No, Unreadable };

Listed userOf(uid_t uid, Rights &rights, char (&name)[LOGIN_NAME_MAX + 1])
{
    std::FILE *file = std::fopen("/etc/passwd", "re");
    if (file == nullptr)
        return Listed::Unreadable;
    bool found = false, fits = true;
    while (const passwd *entry = fgetpwent(file)) {
        if (entry->pw_uid == uid) {
            std::size_t length = std::strlen(entry->pw_name);
            fits = length < sizeof name;
            if (fits)
                std::memcpy(name, entry->pw_name, length + 1);
            rights.gid = entry->pw_gid;
            found = true;
            break;
        }
    }
    bool read = !std::ferror(file);
    if (std::fclose(file) != 0 || !read || !fits)
        return Listed::Unreadable;
    return found ? Listed::Yes : Listed::No;
}

bool addGroup(Rights &rights, gid_t gid)
{
    for (int i = 0; i < rights.groupCount; i++) {
        if (rights.groups[i] == gid)
            return true;
    }
    if (rights.groupCount == groupsMax)
        return false;
    rights.groups[rights.groupCount++] = gid;
    return true;
}

// The primary group, then each group that lists the name as a member.
bool groupsOf(const char *name, Rights &rights)
{
    rights.groupCount = 0;
    std::FILE *file = std::fopen("/etc/group", "re");
    if (file == nullptr)
        return false;
    bool fits = addGroup(rights, rights.gid);
    while (const group *entry = fgetgrent(file)) {
        for (char *const *member = entry->gr_mem; fits && *member != nullptr; member++) {
            if (std::strcmp(*member, name) == 0)
                fits = addGroup(rights, entry->gr_gid);
        }
    }
    bool read = !std::ferror(file);
    return std::fclose(file) == 0 && read && fits;
}

// Whose rights the rest of the path is followed with, once past the link of
// a user the run is not: that user's, wholly, or the link is refused. A
// user the files do not list has no groups to take on; a run that can't
// change its ids can't be them.
bool becomeOwnerOf(uid_t owner, Rights &rights)
{
    Rights users;
    users.asUser = true;
    users.uid = owner;
    char name[LOGIN_NAME_MAX + 1];
    switch (userOf(owner, users, name)) {
    case Listed::Yes:
        break;
    case Listed::No:
        errno = EACCES;
        return false;
    case Listed::Unreadable:
        errno = EPERM;
        return false;
    }
    if (!groupsOf(name, users)) {
        errno = EPERM;
        return false;
    }
    if (!mayChangeIds()) {
        errno = EACCES;
        return false;
    }
    if (!takeOn(users)) {
        errno = EPERM;
        return false;
    }
    rights = users;
    return true;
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
    if (!becomeOwnerOf(owner, rights))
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
        if (!takeOn(rights)) {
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
        if (!backToOwnRights()) {
            closeOwn(fd);
            fd = -1;
            error = EPERM;
        }
        errno = error;
    }
    return fd;
}

bool takeOnRights(const Rights &rights)
{
    if (!rights.asUser)
        return true;
    Privilege held = privilege();
    if (held == Privilege::None)
        return true;
    return held == Privilege::Held && takeOn(rights);
}

bool giveBackRights() { return backToOwnRights(); }

bool holdingOwnRights() { return !ownRightsLost; }

bool becomeCaller()
{
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (uid == geteuid() && gid == getegid())
        return true;
    if (setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0)
        return false;
    uid_t realUid, effectiveUid, savedUid;
    gid_t realGid, effectiveGid, savedGid;
    if (getresuid(&realUid, &effectiveUid, &savedUid) != 0 || getresgid(&realGid, &effectiveGid, &savedGid) != 0 ||
        effectiveUid != uid || savedUid != uid || effectiveGid != gid || savedGid != gid)
        return false;
    if (uid == 0)
        return true;
    // The kernel clears them on leaving uid 0, unless the secure bits keep
    // them: nothing of root's stays with an ordinary caller.
    Capabilities none{};
    Capabilities now;
    if (!writeCapabilities(none) || !readCapabilities(now))
        return false;
    for (const auto &word : now.data) {
        if (word.effective != 0 || word.permitted != 0)
            return false;
    }
    return true;
}
