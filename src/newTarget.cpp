#include "newTarget.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "fileCopy.h"

namespace {

// What a way came to; Refused: the file system does not allow it, and the
// next way is tried.
enum class Made { Copied, NotOpened, NotCopied, Refused };

// While a target made in place is filled, a signal that would end the run
// empties it; while a sibling is filled, it removes the sibling. The run
// then ends by that signal, as it would have without the handler.
volatile sig_atomic_t guardedFile = -1;
volatile sig_atomic_t guardedDir = -1;
char guardedName[NAME_MAX + 1];

extern "C" void undoAndStop(int signal)
{
    if (guardedFile >= 0)
        (void)ftruncate(guardedFile, 0);
    if (guardedDir >= 0)
        (void)unlinkat(guardedDir, guardedName, 0);
    // SA_RESETHAND has restored the default action; it is taken on return.
    (void)raise(signal);
}

// Every signal whose default action ends the process, but SIGKILL and
// SIGSTOP, which can't be caught, and SIGPIPE and SIGXFSZ, which the run
// ignores.
void forEachEndingSignal(void (*each)(int signal, struct sigaction &action), struct sigaction &action)
{
    const int listed[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGILL,  SIGTRAP,   SIGABRT, SIGBUS,
                          SIGFPE,  SIGUSR1,   SIGSEGV, SIGUSR2, SIGALRM,   SIGTERM, SIGSTKFLT,
                          SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,    SIGSYS};
    for (int signal : listed)
        each(signal, action);
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; signal++)
        each(signal, action);
}

// The handler stays: once nothing is guarded, a signal ends the run by its
// default action, as it would have without it.
void guardTarget()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    struct sigaction action {};
    action.sa_handler = undoAndStop;
    action.sa_flags = static_cast<int>(SA_RESETHAND);
    sigemptyset(&action.sa_mask);
    forEachEndingSignal([](int signal, struct sigaction &a) { sigaddset(&a.sa_mask, signal); }, action);
    forEachEndingSignal(
        [](int signal, struct sigaction &a) {
            struct sigaction before {};
            // A signal the caller has the run ignore stays ignored.
            if (sigaction(signal, &a, &before) == 0 && before.sa_handler == SIG_IGN)
                (void)sigaction(signal, &before, nullptr);
        },
        action);
}

// The hidden names beside the target that a sibling is filled under, the
// first that can be had: ".NAME.tossfile-new", or, where that would be too
// long for a name, ".tossfile-new-" and a hash of NAME, so that every run on
// one target meets at the same name; then ".tossfile-new-HASH-2", where
// something that can't be removed stands at the first. Where something
// stands at both, a name nobody can foresee, ".tossfile-new-HASH-" and
// random digits: what is planted never keeps a run from its target.
constexpr int siblingNames = 2;
constexpr int unforeseenNames = 8;

std::uint64_t hashOf(const char *name)
{
    // FNV-1a, 64 bits.
    std::uint64_t hash = 14695981039346656037u;
    for (const char *c = name; *c != '\0'; c++)
        hash = (hash ^ static_cast<unsigned char>(*c)) * 1099511628211u;
    return hash;
}

bool siblingOf(const char *name, int which, char (&sibling)[NAME_MAX + 1])
{
    int length = std::snprintf(sibling, sizeof sibling, ".%s.tossfile-new", name);
    if (which == 0 && length > 0 && static_cast<std::size_t>(length) < sizeof sibling)
        return true;
    length = std::snprintf(sibling, sizeof sibling, ".tossfile-new-%016llx%s",
                           static_cast<unsigned long long>(hashOf(name)), which == 0 ? "" : "-2");
    return length > 0 && static_cast<std::size_t>(length) < sizeof sibling;
}

// The random digits come from the kernel; where it gives none, from the
// clock and the process, which a planter in the same directory can't hold
// all of in advance either.
bool unforeseenNameOf(const char *name, const char *kind, char (&sibling)[NAME_MAX + 1])
{
    std::uint64_t digits = 0;
    if (getrandom(&digits, sizeof digits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof digits)) {
        struct timespec now {};
        (void)clock_gettime(CLOCK_MONOTONIC, &now);
        digits = (static_cast<std::uint64_t>(now.tv_nsec) << 20) ^ static_cast<std::uint64_t>(now.tv_sec) ^
                 (static_cast<std::uint64_t>(getpid()) << 44);
    }
    int length = std::snprintf(sibling, sizeof sibling, ".tossfile-%s-%016llx-%016llx", kind,
                               static_cast<unsigned long long>(hashOf(name)), static_cast<unsigned long long>(digits));
    return length > 0 && static_cast<std::size_t>(length) < sizeof sibling;
}

// Whether name in dir is, itself, the file open as fd.
bool namesFile(int dir, const char *name, int fd)
{
    struct stat named, open;
    return fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &open) == 0 &&
           named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

// What stands at a sibling name. A leftover of a run cut short is a
// regular file with one link, of the uid that makes the run's siblings,
// that no live run holds locked: only that is removed, held locked here
// until then. Anything else (a link, a FIFO, a directory, another user's
// file, a hard link to one) stays, unopened, and the next name is used.
struct AtSibling {
    char name[NAME_MAX + 1];
    int leftover = -1;
};

bool mayBeLeftover(const struct stat &status, uid_t maker)
{
    return S_ISREG(status.st_mode) && status.st_nlink == 1 && status.st_uid == maker;
}

// Called with the rights the directory was reached with: the file is opened
// with them, only through the descriptor it was checked by, and only its
// lock is asked.
AtSibling lookAtSibling(const TargetPlace &place, int which, uid_t maker)
{
    AtSibling at;
    int reached = siblingOf(place.name, which, at.name) ? openat(place.dir, at.name, O_PATH | O_NOFOLLOW | O_CLOEXEC)
                                                        : -1;
    struct stat status;
    int fd = reached >= 0 && fstat(reached, &status) == 0 && mayBeLeftover(status, maker)
                 ? open(fdPath(reached).text, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)
                 : -1;
    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 && namesFile(place.dir, at.name, fd))
        at.leftover = fd;
    else if (fd >= 0)
        close(fd);
    if (reached >= 0)
        close(reached);
    return at;
}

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

// FAT frees a removed file's clusters when its last holder lets go: until
// its removal is on the storage, so that no state of the storage has its
// entry over clusters that are free, or another file's.
void letGoOfRemoved(TargetPlace &place)
{
    if (place.removed >= 0)
        close(place.removed);
    place.removed = -1;
}

// vfat writes with a file or a directory only the entries it has tied to
// it, and those in a directory's first cluster stay tied to its parent:
// there the whole file system is written before a flush (and where the
// file system is not known). exFAT's flush writes all of its own already.
bool writeEntries(const TargetPlace &place, int file)
{
    return (place.kind != FileSystem::Vfat && place.kind != FileSystem::Unknown) || syncfs(file) == 0;
}

// The new name is on the storage once its directory is; a directory that
// can't be opened to flush it has its whole file system flushed instead.
bool flushDirectory(const TargetPlace &place, int file)
{
    return place.readable ? fsync(place.dir) == 0 : syncfs(file) == 0;
}

// A close can report a write the kernel had deferred (NFS, quota); the target
// is then emptied through a descriptor kept for it, never by its name, which
// may lead elsewhere by then.
bool closeTarget(int file)
{
    int kept = fcntl(file, F_DUPFD_CLOEXEC, 0);
    if (kept < 0) {
        (void)ftruncate(file, 0);
        close(file);
        return false;
    }
    bool closed = close(file) == 0;
    if (!closed)
        (void)ftruncate(kept, 0);
    close(kept);
    return closed;
}

// The target has its name: it is done once the file (when named after its
// flush), then its directory, are flushed and it is closed; when any of
// these fails, it is emptied.
Made settle(const TargetPlace &place, int file, Made made, bool flushFileAgain, bool entriesFirst = false)
{
    bool flushed = (!entriesFirst || writeEntries(place, file)) && (!flushFileAgain || fsync(file) == 0) &&
                   flushDirectory(place, file);
    if (!flushed && made == Made::Copied) {
        (void)ftruncate(file, 0);
        made = Made::NotCopied;
    }
    if (!closeTarget(file) && made == Made::Copied)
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

// exFAT has no fallocate, and the file's own flush writes its entry before
// the allocation bitmap, with no flush between: a cut there leaves the entry
// over clusters the bitmap shows free, which the next removal of it has the
// kernel take for damage (the card made read-only). The bitmap and the FAT
// the copy filled go on the storage first, through the directory, whose
// flush writes the file system's own sectors and no file's entry: cut
// between, the clusters are lost until fsck and the entry names none. A
// directory opened only as a path goes without.
bool bitmapFirst(const TargetPlace &place)
{
    return place.kind != FileSystem::Exfat || !place.readable || fsync(place.dir) == 0;
}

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
        return naming == Naming::Impossible ? Made::Refused
               : naming == Naming::Taken    ? Made::NotOpened
                                            : Made::NotCopied;
    }
    // btrfs skips the flush of a file that has no name (and within one btrfs
    // the kernel's copy shares the chosen file's extents rather than writing):
    // the file is flushed again under its name, before its directory.
    return settle(place, file, made, true);
}

// The sibling made O_EXCL at the first hidden name that can be had, locked
// and still under its name; -1 when none can be.
int makeSibling(const TargetPlace &place, mode_t mode, char (&sibling)[NAME_MAX + 1])
{
    for (int which = 0; which < siblingNames + unforeseenNames; which++) {
        bool named = which < siblingNames ? siblingOf(place.name, which, sibling)
                                          : unforeseenNameOf(place.name, "new", sibling);
        if (!named)
            return -1;
        int file = openat(place.dir, sibling, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
        if (file < 0 && errno == EEXIST)
            continue;
        if (file < 0)
            return -1;
        if (flock(file, LOCK_EX | LOCK_NB) == 0 && namesFile(place.dir, sibling, file))
            return file;
        close(file);
        return -1;
    }
    return -1;
}

// vfat puts a file's entry and the FAT it names on the storage in one flush,
// in either order: a cut between them leaves the entry over clusters the FAT
// shows free, and the next removal or read of it has the kernel find the
// card damaged and make it read-only. The sibling's clusters are taken
// first, its size kept at 0, and the FAT flushed through the directory,
// which writes no file's entry: the sibling's entry names them only from
// its own flush on. Cut between, the clusters are lost until fsck, and the
// sibling, empty, is removed safely. Elsewhere (exFAT has no fallocate)
// nothing is done.
bool takeClustersFirst(const TargetPlace &place, int file, off_t size)
{
    if (size <= 0 || place.kind != FileSystem::Vfat)
        return true;
    if (fallocate(file, FALLOC_FL_KEEP_SIZE, 0, size) != 0)
        return errno == EOPNOTSUPP || errno == ENOSYS;
    return flushDirectory(place, file);
}

// 2. Sibling. The lock tells a live run's sibling from a leftover: one made
// here is used only once it is locked and still under its name, so a run
// that took it for a leftover and removed it meanwhile is noticed.
Made siblingWay(TargetPlace &place, Chosen chosen, mode_t mode)
{
    char sibling[NAME_MAX + 1];
    int file = makeSibling(place, mode, sibling);
    if (file < 0)
        return Made::NotOpened;
    guardTarget();
    std::memcpy(guardedName, sibling, sizeof sibling);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    guardedDir = place.dir;
    // FAT keeps no journal: the clusters the old target held may be the
    // sibling's first, and the old entry must not name them after a cut.
    // The removal is on the storage before a byte is written (the
    // sibling's fsync flushes the storage).
    Made made = Made::NotCopied;
    bool flushed = !place.removedOne || (writeEntries(place, file) && fsync(file) == 0);
    letGoOfRemoved(place);
    flushed = flushed && takeClustersFirst(place, file, chosen.size);
    bool filled = flushed && fill(place, chosen, file, made);
    int renamed = filled ? renameat2(place.dir, sibling, place.dir, place.name, RENAME_NOREPLACE) : -1;
    int error = errno;
    guardedDir = -1;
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
    // The rename's entries, the same.
    return settle(place, file, made, true, true);
}

// 3. In place: the target exists from the start.
Made inPlaceWay(TargetPlace &place, Chosen chosen, mode_t mode)
{
    letGoOfRemoved(place);
    guardTarget();
    int file = openat(place.dir, place.name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
    if (file < 0)
        return Made::NotOpened;
    guardedFile = file;
    Made made;
    (void)fill(place, chosen, file, made);
    guardedFile = -1;
    return settle(place, file, made, false);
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
            siblings[which] = lookAtSibling(place, which, maker);
        // A target that is missing already, perhaps after a run that
        // failed, does not keep this run from making it.
        int held = openat(place.dir, place.name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        Names sharers;
        int sharing = 0;
        struct stat target;
        if (held >= 0 && fstat(held, &target) == 0 && S_ISREG(target.st_mode) && target.st_size > 0 &&
            onFat(place)) {
            for (AtSibling &at : siblings) {
                struct stat other;
                if (at.leftover >= 0 && fstat(at.leftover, &other) == 0 && mayShare(target, other)) {
                    addSharer(sharers, sharing, at.name);
                    close(at.leftover);
                    at.leftover = -1;
                }
            }
            shortNamesSharing(place, target, sharers, sharing);
        }
        if (sharing == 0) {
            place.removedOne = unlinkat(place.dir, place.name, 0) == 0;
            removed = place.removedOne || errno == ENOENT;
        } else {
            bool aside = true;
            for (int which = 0; which < sharing; which++)
                aside = moveAside(place, sharers[which]) && aside;
            place.removedOne = removed = aside && moveAside(place, place.name);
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

CopyStatus copyWholeFile(TargetPlace &place, int chosenDir, const char *chosenName, Rights rights)
{
    struct stat status;
    int fd = openUserPath(chosenDir, chosenName, Want::RegularFile, rights, status);
    if (!holdingOwnRights())
        return CopyStatus::NotOpened;
    Chosen chosen{fd, fd >= 0 ? status.st_size : 0, fd >= 0 ? holesIn(status) : Holes::None};
    auto mode = static_cast<mode_t>(fd >= 0 ? status.st_mode & 0666 : 0666);
    // Through a user's link the new target, and whatever a cut run leaves,
    // is that user's: made with their rights, in their quota, without
    // root's reserve, for them and their next run to remove.
    Made made = Made::NotOpened;
    if (takeOnRights(place.rights)) {
        made = unnamedWay(place, chosen, mode);
        if (made == Made::Refused && renameKeepsNames(place))
            made = siblingWay(place, rewound(chosen), mode);
        if (made == Made::Refused)
            made = inPlaceWay(place, rewound(chosen), mode);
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
        break;
    }
    return CopyStatus::NotOpened;
}
