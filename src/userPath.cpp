#include "userPath.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

namespace {

// As many links in one path as the kernel follows.
constexpr int linkLimit = 40;

// What is given up while a user's rights are held. The effective uid stays
// 0 in the saved set, so it can be had again; the capabilities go with it
// (procfs, kallsyms and ptrace checks see the user, not root).
gid_t ownGid = 0;
gid_t *ownGroups = nullptr;
int ownGroupCount = 0;
bool ownRightsLost = false;

bool backToOwnRights()
{
    bool back = seteuid(0) == 0 && setegid(ownGid) == 0 &&
                setgroups(static_cast<std::size_t>(ownGroupCount), ownGroups) == 0 && geteuid() == 0 &&
                getegid() == ownGid;
    std::free(ownGroups);
    ownGroups = nullptr;
    ownRightsLost = ownRightsLost || !back;
    return back;
}

// setgroups, setegid and seteuid each report a refusal; each is checked
// again by reading the ids back, and a refusal undoes what was taken.
bool takeOn(const Rights &rights)
{
    ownGid = getegid();
    int count = getgroups(0, nullptr);
    auto size = sizeof(gid_t) * static_cast<std::size_t>(count + 1);
    ownGroups = count < 0 ? nullptr : static_cast<gid_t *>(std::malloc(size));
    if (ownGroups == nullptr)
        return false;
    ownGroupCount = getgroups(count, ownGroups);
    if (ownGroupCount < 0 || setgroups(0, nullptr) != 0) {
        std::free(ownGroups);
        ownGroups = nullptr;
        return false;
    }
    if (setegid(rights.gid) != 0 || seteuid(rights.uid) != 0 || geteuid() != rights.uid ||
        getegid() != rights.gid || getgroups(0, nullptr) != 0) {
        (void)backToOwnRights();
        return false;
    }
    return true;
}

// A link that a user other than root and the caller owns: what lies beyond
// it is theirs to reach, not root's.
bool usersLink(const struct stat &link) { return link.st_uid != 0 && link.st_uid != getuid(); }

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

// Looks path up part by part from at, as a path only, reading each link
// here; takes on the rights of the first user's link met. Returns the
// object's descriptor and status, or -1.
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
    for (;;) {
        while (rest[pos] == '/')
            pos++;
        if (rest[pos] == '\0')
            break;
        std::size_t end = pos;
        while (rest[end] != '\0' && rest[end] != '/')
            end++;
        char part[NAME_MAX + 1];
        if (end - pos > NAME_MAX) {
            errno = ENAMETOOLONG;
            return giveUp(cur, at);
        }
        std::memcpy(part, rest + pos, end - pos);
        part[end - pos] = '\0';
        pos = end;
        if (std::strcmp(part, ".") == 0)
            continue;
        int next = openat(cur, part, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat seen;
        if (next < 0 || fstat(next, &seen) != 0) {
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
        if (++links > linkLimit) {
            close(next);
            errno = ELOOP;
            return giveUp(cur, at);
        }
        if (!rights.asUser && usersLink(seen)) {
            Rights users{true, seen.st_uid, seen.st_gid};
            if (!takeOn(users)) {
                close(next);
                errno = EPERM;
                return giveUp(cur, at);
            }
            rights = users;
            heldRights = true;
        }
        char target[PATH_MAX];
        ssize_t got = readlinkat(next, "", target, sizeof target);
        giveUp(next, -1);
        std::size_t tail = std::strlen(rest + pos);
        if (got <= 0 || static_cast<std::size_t>(got) + tail >= sizeof rest) {
            if (got >= 0)
                errno = got == 0 ? ENOENT : ENAMETOOLONG;
            return giveUp(cur, at);
        }
        // The link's text takes its place: what follows it is looked up from there.
        std::memmove(rest + got, rest + pos, tail + 1);
        std::memcpy(rest, target, static_cast<std::size_t>(got));
        pos = 0;
        if (rest[0] == '/') {
            int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
            giveUp(cur, at);
            if ((cur = root) < 0)
                return -1;
        }
    }
    // The path named at itself: its own descriptor.
    if (cur == at && (cur = openat(at, ".", O_PATH | O_DIRECTORY | O_CLOEXEC)) < 0)
        return -1;
    if (!known && fstat(cur, &status) != 0)
        return giveUp(cur, -1);
    return cur;
}

// The object reached opened anew, through its descriptor, with the rights
// held now. Where there is no /proc, the path is opened once more and must
// lead to the same object.
int reopen(int reached, int at, const char *path, int flags, const struct stat &status)
{
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", reached);
    int fd = open(self, flags | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT)
        return fd;
    fd = openat(at, path, flags | O_CLOEXEC);
    struct stat now;
    if (fd >= 0 && (fstat(fd, &now) != 0 || now.st_dev != status.st_dev || now.st_ino != status.st_ino)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// Whether the rights held now may write and search the directory.
bool writable(int reached)
{
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", reached);
    return faccessat(AT_FDCWD, self, W_OK | X_OK, AT_EACCESS) == 0;
}

} // namespace

int openUserPath(int at, const char *path, Want want, Rights &rights, struct stat &status, bool *pathOnly)
{
    if (pathOnly != nullptr)
        *pathOnly = false;
    bool privileged = geteuid() == 0;
    // Without privilege nobody's rights are taken on: a directory is opened
    // as the kernel resolves it, once; O_DIRECTORY opens nothing else.
    if (!privileged && want != Want::RegularFile) {
        int fd = openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 && errno == EACCES && want == Want::WritableDirectory) {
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
    int fd = -1;
    if (reached >= 0) {
        bool directory = S_ISDIR(status.st_mode);
        if (want == Want::RegularFile) {
            if (S_ISREG(status.st_mode))
                fd = reopen(reached, at, path, O_RDONLY | O_NONBLOCK | O_NOCTTY, status);
            else
                errno = EINVAL;
        } else if (!directory) {
            errno = ENOTDIR;
        } else if (want == Want::WritableDirectory && heldRights && !writable(reached)) {
            errno = EACCES;
        } else {
            fd = reopen(reached, at, path, O_RDONLY | O_DIRECTORY, status);
            // A directory that may be written but not read still takes a target.
            if (fd < 0 && errno == EACCES && want == Want::WritableDirectory) {
                fd = reached;
                reached = -1;
                if (pathOnly != nullptr)
                    *pathOnly = true;
            }
        }
        giveUp(reached, -1);
    }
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

bool holdingOwnRights() { return !ownRightsLost; }
