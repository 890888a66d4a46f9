// The target's directory, opened once, and the target's removal.

#include "targetPlace.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "siblingNames.h"
#include "userPath.h"

namespace {

// A FAT rename writes the target's new entry and wipes the sibling's old one
// in one flush; where they lie in two sectors of the directory, a cut
// between can leave both naming the same clusters: the sibling under its
// name, or, its long name wiped, under its short one ("NAME~1.TOS").
// Removing the target would free clusters the other still names; removing
// or reading that one, or writing a file where they were, would then have
// the kernel find the card damaged (and make it read-only) or overwrite
// another file. Such an entry, told by the target's size and time, is
// looked for among the leftovers and the short names (a "~") beside a
// target on vfat or exFAT; where one is, both are moved aside, under names
// no run takes away, neither removed nor read, for fsck to set apart.
constexpr int sharersMax = 4;
using Names = char[sharersMax][NAME_MAX + 1];

bool onFat(const TargetPlace &place)
{
    return place.kind == FileSystem::Vfat || place.kind == FileSystem::Exfat;
}

// FAT keeps no owner of its own: every file shows the mount's uid, which
// need not be the run's. What has another owner than the target is not
// what is left of its sibling.
bool mayShare(const struct stat &target, const struct stat &other)
{
    return S_ISREG(other.st_mode) && other.st_uid == target.st_uid && other.st_ino != target.st_ino &&
           other.st_size == target.st_size && other.st_mtim.tv_sec == target.st_mtim.tv_sec;
}

void addSharer(Names &names, int &count, const char *name)
{
    std::size_t length = std::strlen(name);
    if (count < sharersMax && length <= NAME_MAX)
        std::memcpy(names[count++], name, length + 1);
}

// The short names beside the target that may share its clusters; a folder
// that can't be listed has none to find.
void shortNamesSharing(const TargetPlace &place, const struct stat &target, Names &names, int &count)
{
    int fd = openat(place.dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *listing = fd < 0 ? nullptr : fdopendir(fd);
    if (listing == nullptr) {
        if (fd >= 0)
            close(fd);
        return;
    }
    while (const dirent *entry = readdir(listing)) {
        struct stat other;
        if (std::strchr(entry->d_name, '~') != nullptr &&
            fstatat(place.dir, entry->d_name, &other, AT_SYMLINK_NOFOLLOW) == 0 && mayShare(target, other))
            addSharer(names, count, entry->d_name);
    }
    closedir(listing);
}

bool moveAside(const TargetPlace &place, const char *name)
{
    char aside[NAME_MAX + 1];
    for (int tries = 0; tries < unforeseenNames; tries++) {
        if (!unforeseenNameOf(place.name, "shared", aside))
            return false;
        if (renameat2(place.dir, name, place.dir, aside, RENAME_NOREPLACE) == 0)
            return true;
        if (errno != EEXIST)
            return false;
    }
    return false;
}

// The entries that may share the clusters of the target held, on vfat or
// exFAT: a leftover at a sibling name (then no longer one to remove) or a
// short name. How many, in sharers.
int sharersOf(const TargetPlace &place, int held, AtSibling (&siblings)[siblingNames], Names &sharers)
{
    int sharing = 0;
    struct stat target;
    if (held < 0 || fstat(held, &target) != 0 || !S_ISREG(target.st_mode) || target.st_size <= 0 || !onFat(place))
        return sharing;
    for (AtSibling &at : siblings) {
        struct stat other;
        if (at.leftover >= 0 && fstat(at.leftover, &other) == 0 && mayShare(target, other)) {
            addSharer(sharers, sharing, at.name);
            close(at.leftover);
            at.leftover = -1;
        }
    }
    shortNamesSharing(place, target, sharers, sharing);
    return sharing;
}

// Each sharer, then the target: true once all are aside.
bool allMovedAside(const TargetPlace &place, const Names &sharers, int sharing)
{
    bool aside = true;
    for (int which = 0; which < sharing; which++)
        aside = moveAside(place, sharers[which]) && aside;
    return aside && moveAside(place, place.name);
}

} // namespace

bool openTargetPlace(const char *targetPath, TargetPlace &place)
{
    const char *slash = std::strrchr(targetPath, '/');
    place.name = slash == nullptr ? targetPath : slash + 1;
    if (place.name[0] == '\0' || std::strcmp(place.name, ".") == 0 || std::strcmp(place.name, "..") == 0)
        return false;
    char dirPath[PATH_MAX] = "/";
    const char *dir = slash == nullptr ? "." : dirPath;
    if (slash != nullptr && slash != targetPath) {
        auto length = static_cast<std::size_t>(slash - targetPath);
        if (length >= sizeof dirPath)
            return false;
        std::memcpy(dirPath, targetPath, length);
        dirPath[length] = '\0';
    }
    struct stat status;
    bool pathOnly = false;
    place.dir = openUserPath(AT_FDCWD, dir, Want::TargetDirectory, place.rights, status, &pathOnly);
    place.readable = !pathOnly;
    struct statfs kind;
    if (place.dir >= 0 && fstatfs(place.dir, &kind) == 0)
        place.kind = kind.f_type == MSDOS_SUPER_MAGIC ? FileSystem::Vfat
                     : kind.f_type == static_cast<decltype(kind.f_type)>(EXFAT_SUPER_MAGIC) ? FileSystem::Exfat
                     : kind.f_type == NFS_SUPER_MAGIC ? FileSystem::Nfs
                                                      : FileSystem::Other;
    return place.dir >= 0;
}

bool removeTarget(TargetPlace &place)
{
    AtSibling siblings[siblingNames];
    // Through a user's link only what that user could remove goes: the
    // kernel asks the sticky rule and the directory's bits of them, and a
    // leftover is opened with their rights. The run's siblings are made
    // with the same rights, so a leftover is a file of that uid.
    bool removed = false;
    if (takeOnRights(place.rights)) {
        uid_t maker = geteuid();
        for (int which = 0; which < siblingNames; which++)
            siblings[which] = lookAtSibling(place.dir, place.name, which, maker);
        // A target that is missing already, perhaps after a run that
        // failed, does not keep this run from making it.
        int held = openat(place.dir, place.name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        Names sharers;
        int sharing = sharersOf(place, held, siblings, sharers);
        if (sharing == 0) {
            place.removedOne = unlinkat(place.dir, place.name, 0) == 0;
            removed = place.removedOne || errno == ENOENT;
        } else {
            place.removedOne = removed = allMovedAside(place, sharers, sharing);
        }
        if (place.removedOne)
            place.removed = held;
        else if (held >= 0)
            close(held);
        for (const AtSibling &at : siblings) {
            if (removed && at.leftover >= 0)
                (void)unlinkat(place.dir, at.name, 0);
        }
        // Rights not had back leave nothing more to be made (holdingOwnRights).
        (void)giveBackRights();
    }
    for (const AtSibling &at : siblings) {
        if (at.leftover >= 0)
            close(at.leftover);
    }
    return removed;
}

void letGoOfRemoved(TargetPlace &place)
{
    if (place.removed >= 0)
        close(place.removed);
    place.removed = -1;
}

bool flushDirectory(const TargetPlace &place, int file)
{
    return place.readable ? fsync(place.dir) == 0 : syncfs(file) == 0;
}
