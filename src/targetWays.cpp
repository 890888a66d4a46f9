// The ways a new target is made: unnamed, sibling, in place.

#include "targetWays.h"

#include <cerrno>
#include <climits>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fatWrites.h"
#include "fileCopy.h"
#include "siblingNames.h"
#include "signalGuard.h"
#include "userPath.h"

namespace {

// What a way came to; Refused: the file system does not allow it, and the
// next way is tried; RefusedAfterFailure: the same, after the copy failed.
enum class Made { Copied, NotOpened, NotCopied, Refused, RefusedAfterFailure };

// A named target whose copy failed is emptied; one that can't be emptied
// loses its name, where that still leads to it: an unflushed file never
// stays under the target's name. Whoever could have put something else
// there meanwhile could have removed that too.
void unname(const TargetPlace &place, int file)
{
    struct stat made, named;
    if (fstat(file, &made) == 0 && fstatat(place.dir, place.name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        made.st_dev == named.st_dev && made.st_ino == named.st_ino)
        (void)unlinkat(place.dir, place.name, 0);
}

void emptyOrUnname(const TargetPlace &place, int file)
{
    if (ftruncate(file, 0) != 0)
        unname(place, file);
}

// A close can report a write the kernel had deferred (NFS, quota); the target
// is then emptied through a descriptor kept for it, never opened by its
// name, which may lead elsewhere by then.
bool closeTarget(const TargetPlace &place, int file)
{
    int kept = fcntl(file, F_DUPFD_CLOEXEC, 0);
    if (kept < 0) {
        emptyOrUnname(place, file);
        close(file);
        return false;
    }
    bool closed = close(file) == 0;
    if (!closed)
        emptyOrUnname(place, kept);
    close(kept);
    return closed;
}

// How the target got its name, which says what it still needs.
enum class HowNamed {
    InPlace,  // made under it: its directory flushed
    Linked,   // given it after its flush: the file flushed again, then its directory
    Renamed,  // the same, after vfat's entries are written (writeEntries)
};

// The target has its name: it is done once what it still needs is flushed
// and it is closed; when any of these fails, it is emptied.
Made settle(const TargetPlace &place, int file, Made made, HowNamed named)
{
    bool flushed = (named != HowNamed::Renamed || writeEntries(place, file)) &&
                   (named == HowNamed::InPlace || fsync(file) == 0) && flushDirectory(place, file);
    if (!flushed && made == Made::Copied) {
        emptyOrUnname(place, file);
        made = Made::NotCopied;
    }
    if (!closeTarget(place, file) && made == Made::Copied)
        made = Made::NotCopied;
    return made;
}

// The chosen file's descriptor, its size when opened, and whether it may
// have holes.
struct Chosen {
    int fd;
    off_t size;
    Holes holes;
};

// What the copy came to, before the target has its name. On a failure the
// file is emptied; false when even that failed.
bool fill(const TargetPlace &place, Chosen chosen, int file, Made &made)
{
    if (chosen.fd < 0)
        made = Made::NotOpened;
    else if (!copyLength(chosen.fd, file, chosen.size, CopyWay::KernelCopy, chosen.holes) || !bitmapFirst(place) ||
             fdatasync(file) != 0)
        made = Made::NotCopied;
    else
        made = Made::Copied;
    return made == Made::Copied || ftruncate(file, 0) == 0;
}

enum class Naming { Named, Taken, Impossible, Failed };

// linkat never replaces a name: one that appeared meanwhile is left alone.
Naming giveName(int file, const TargetPlace &place)
{
    if (linkat(AT_FDCWD, fdPath(file).text, place.dir, place.name, AT_SYMLINK_FOLLOW) == 0)
        return Naming::Named;
    if (errno == ENOENT) {
        // No /proc: the descriptor itself, with the privilege for that.
        if (linkat(file, "", place.dir, place.name, AT_EMPTY_PATH) == 0)
            return Naming::Named;
        if (errno == ENOENT)
            return Naming::Impossible;
    }
    return errno == EEXIST ? Naming::Taken : Naming::Failed;
}

// 1. Unnamed. Old kernels and file systems without such files (vfat, NFS)
// refuse them with EOPNOTSUPP, EISDIR or EINVAL.
Made unnamedWay(TargetPlace &place, Chosen chosen, mode_t mode)
{
    int file = openat(place.dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    // The removed target, held, may keep the last free inode or the blocks
    // the new file needs: let go, it is tried once more, as rm then cp would.
    if (file < 0 && (errno == ENOSPC || errno == EDQUOT) && place.removed >= 0) {
        letGoOfRemoved(place);
        file = openat(place.dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    }
    if (file < 0)
        return errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL ? Made::Refused : Made::NotOpened;
    letGoOfRemoved(place);
    Made made;
    if (!fill(place, chosen, file, made)) {
        close(file);
        return made;
    }
    Naming naming = giveName(file, place);
    if (naming != Naming::Named) {
        close(file);
        // A copy that failed is not made again another way: the next one
        // only gives the target, empty, as this one would have.
        if (naming == Naming::Impossible && made == Made::NotCopied)
            return Made::RefusedAfterFailure;
        return naming == Naming::Impossible ? Made::Refused
               : naming == Naming::Taken    ? Made::NotOpened
                                            : Made::NotCopied;
    }
    // btrfs skips the flush of a file that has no name (and within one btrfs
    // the kernel's copy shares the chosen file's extents rather than writing):
    // the file is flushed again under its name, before its directory.
    return settle(place, file, made, HowNamed::Linked);
}

// 2. Sibling, step by step as copyWholeFile tells. The lock tells a live
// run's sibling from a leftover: one made here is used only once it is
// locked and still under its name, so a run that took it for a leftover
// and removed it meanwhile is noticed.
Made siblingWay(TargetPlace &place, Chosen chosen, mode_t mode)
{
    char sibling[NAME_MAX + 1];
    int file = makeSibling(place.dir, place.name, mode, sibling);
    if (file < 0)
        return Made::NotOpened;
    installGuard();
    guardSibling(place.dir, sibling);
    Made made = Made::NotCopied;
    bool flushed = removalFirst(place, file);
    letGoOfRemoved(place);
    flushed = flushed && takeClustersFirst(place, file, chosen.size);
    bool filled = flushed && fill(place, chosen, file, made);
    int renamed = filled ? renameat2(place.dir, sibling, place.dir, place.name, RENAME_NOREPLACE) : -1;
    int error = errno;
    unguard();
    if (renamed != 0) {
        (void)unlinkat(place.dir, sibling, 0);
        close(file);
        if (!filled)
            return made;
        // Refused by file systems that can't keep the name that is there
        // and were not known for it (FUSE without it).
        if (error == EINVAL || error == ENOSYS)
            return Made::Refused;
        return error == EEXIST ? Made::NotOpened : Made::NotCopied;
    }
    // The rename's entries, written as the removal's were.
    return settle(place, file, made, HowNamed::Renamed);
}

// 3. In place: the target exists from the start.
Made inPlaceWay(TargetPlace &place, Chosen chosen, mode_t mode)
{
    letGoOfRemoved(place);
    installGuard();
    int file = openat(place.dir, place.name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
    if (file < 0)
        return Made::NotOpened;
    guardFile(file);
    Made made;
    if (!fill(place, chosen, file, made))
        unname(place, file);
    unguard();
    return settle(place, file, made, HowNamed::InPlace);
}

// Whether a rename can keep the name that is there, known before a byte is
// written: NFS can't, nor a kernel before 3.15, which has no renameat2 (an
// empty name is refused with ENOENT where it has).
bool renameKeepsNames(const TargetPlace &place)
{
    if (place.kind == FileSystem::Nfs)
        return false;
    return renameat2(AT_FDCWD, "", AT_FDCWD, "", RENAME_NOREPLACE) != 0 && errno == ENOENT;
}

// The chosen file read again from its start by the next way; -1 when it
// can't be.
Chosen rewound(Chosen chosen)
{
    if (chosen.fd >= 0 && lseek(chosen.fd, 0, SEEK_SET) != 0)
        chosen.fd = -1;
    return chosen;
}

} // namespace

CopyStatus copyWholeFile(TargetPlace &place, int chosenDir, const char *chosenName, Rights rights)
{
    struct stat status;
    int fd = openUserPath(chosenDir, chosenName, Want::RegularFile, rights, status);
    if (!holdingOwnRights())
        return CopyStatus::NotOpened;
    Chosen chosen{fd, fd >= 0 ? lengthToCopy(fd, status) : 0, fd >= 0 ? holesIn(status) : Holes::None};
    auto mode = static_cast<mode_t>(fd >= 0 ? status.st_mode & 0666 : 0666);
    // Through a user's link the new target, and whatever a cut run leaves,
    // is that user's: made with their rights, in their quota, without
    // root's reserve, for them and their next run to remove.
    Made made = Made::NotOpened;
    if (takeOnRights(place.rights)) {
        made = unnamedWay(place, chosen, mode);
        bool failed = made == Made::RefusedAfterFailure;
        if (failed) {
            chosen.fd = -1;
            made = Made::Refused;
        }
        if (made == Made::Refused && renameKeepsNames(place))
            made = siblingWay(place, rewound(chosen), mode);
        if (made == Made::Refused)
            made = inPlaceWay(place, rewound(chosen), mode);
        if (failed)
            made = Made::NotCopied;
        (void)giveBackRights();
    }
    letGoOfRemoved(place);
    if (fd >= 0)
        close(fd);
    switch (made) {
    case Made::Copied:
        return CopyStatus::Copied;
    case Made::NotCopied:
        return CopyStatus::NotCopied;
    case Made::NotOpened:
    case Made::Refused:
    case Made::RefusedAfterFailure:
        break;
    }
    return CopyStatus::NotOpened;
}
