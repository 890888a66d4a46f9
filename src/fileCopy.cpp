#include "fileCopy.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The kernel's copy stops part way through a request when a signal comes, so
// requests of any size stop promptly. After each 4 MiB the kernel is asked
// to start writing the copy back, so that less is left for the flush at
// the end (about a tenth less time for 8 and 64 MiB on ext4) and less of a
// small device's memory is held by dirty pages.
constexpr std::size_t kernelRequest = std::size_t{4} << 20;
constexpr std::size_t writebackEvery = std::size_t{4} << 20;
constexpr std::size_t bufferSize = std::size_t{256} << 10;

unsigned char buffer[bufferSize];

bool writeAll(int fd, const unsigned char *bytes, std::size_t count)
{
    while (count > 0) {
        ssize_t written = write(fd, bytes, count);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes += written;
        count -= static_cast<std::size_t>(written);
    }
    return true;
}

// While a named target is being filled (the fallback below), a termination
// signal empties it before the run ends by that signal, as it would have
// without the handler.
volatile sig_atomic_t filling = -1;
constexpr int terminationSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

extern "C" void emptyTargetAndStop(int signal)
{
    if (filling >= 0)
        (void)ftruncate(filling, 0);
    // SA_RESETHAND has restored the default action; it is taken on return.
    (void)raise(signal);
}

// The handler stays: once the target is complete, filling is -1 and a
// signal ends the run by its default action, as it would have without it.
void guardTarget()
{
    struct sigaction action {};
    action.sa_handler = emptyTargetAndStop;
    action.sa_flags = static_cast<int>(SA_RESETHAND);
    sigemptyset(&action.sa_mask);
    for (int signal : terminationSignals)
        sigaddset(&action.sa_mask, signal);
    for (int signal : terminationSignals) {
        struct sigaction before {};
        // A signal the caller has the run ignore stays ignored.
        if (sigaction(signal, &action, &before) == 0 && before.sa_handler == SIG_IGN)
            (void)sigaction(signal, &before, nullptr);
    }
}

// Only a regular file counts as opened: a FIFO would block, a directory has
// no bytes to copy.
int openChosen(const char *chosenPath)
{
    int fd = open(chosenPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

// The target's directory and its name there.
struct Place {
    int dir = -1;
    bool readable = true;  // else opened only as a path, which can't be flushed
    const char *name = nullptr;
};

Place placeOf(const char *targetPath)
{
    Place place;
    const char *slash = std::strrchr(targetPath, '/');
    place.name = slash == nullptr ? targetPath : slash + 1;
    char dirPath[PATH_MAX] = "/";
    const char *dir = slash == nullptr ? "." : dirPath;
    if (slash != nullptr && slash != targetPath) {
        auto length = static_cast<std::size_t>(slash - targetPath);
        if (length >= sizeof dirPath)
            return place;
        std::memcpy(dirPath, targetPath, length);
        dirPath[length] = '\0';
    }
    place.dir = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A directory that may be written but not read still takes the target.
    if (place.dir < 0 && errno == EACCES) {
        place.dir = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
        place.readable = false;
    }
    return place;
}

// The new name is on the storage once its directory is; a directory that
// can't be opened to flush it has its whole file system flushed instead.
bool flushDirectory(const Place &place, int file)
{
    return place.readable ? fsync(place.dir) == 0 : syncfs(file) == 0;
}

// A close can report a write the kernel had deferred (NFS, quota); the target
// is then emptied, if its name still holds the file made here.
bool closeTarget(int fd, const Place &place)
{
    struct stat made;
    bool known = fstat(fd, &made) == 0;
    if (close(fd) == 0)
        return true;
    int again = openat(place.dir, place.name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (again >= 0) {
        struct stat now;
        if (known && fstat(again, &now) == 0 && now.st_dev == made.st_dev && now.st_ino == made.st_ino)
            (void)ftruncate(again, 0);
        close(again);
    }
    return false;
}

// The named target is done once its directory is flushed and it is closed;
// when either fails, it is emptied.
CopyStatus settle(const Place &place, int file, CopyStatus status)
{
    if (!flushDirectory(place, file) && status == CopyStatus::Copied) {
        (void)ftruncate(file, 0);
        status = CopyStatus::NotCopied;
    }
    if (!closeTarget(file, place) && status == CopyStatus::Copied)
        status = CopyStatus::NotCopied;
    return status;
}

// What the copy came to, before the target has its name.
CopyStatus fill(int chosen, int file)
{
    if (chosen < 0)
        return CopyStatus::NotOpened;
    if (!copyToEnd(chosen, file) || fdatasync(file) != 0)
        return CopyStatus::NotCopied;
    return CopyStatus::Copied;
}

enum class Naming { Named, Taken, Impossible, Failed };

// linkat never replaces a name: one that appeared meanwhile is left alone.
Naming giveName(int file, const Place &place)
{
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", file);
    if (linkat(AT_FDCWD, self, place.dir, place.name, AT_SYMLINK_FOLLOW) == 0)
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

// The target made in place, where the file system has no unnamed files or
// they can't be given a name: it exists from the start and a termination
// signal empties it; a power cut mid-copy can leave part of the file.
CopyStatus fillInPlace(const Place &place, int chosen)
{
    guardTarget();
    int file = openat(place.dir, place.name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    filling = file;
    if (file < 0)
        return CopyStatus::NotOpened;
    CopyStatus status = fill(chosen, file);
    if (status != CopyStatus::Copied)
        (void)ftruncate(file, 0);
    filling = -1;
    return settle(place, file, status);
}

// The new bytes go into a file with no name yet, which a power cut, SIGKILL
// or any signal leaves to the kernel to drop; it takes the target's name
// only once they are on the storage, and the name is flushed with its
// directory. On a failure the name is given to the file emptied.
CopyStatus fillUnnamed(const Place &place, int file, int chosen)
{
    CopyStatus status = fill(chosen, file);
    if (status != CopyStatus::Copied && ftruncate(file, 0) != 0) {
        close(file);
        return status;
    }
    switch (giveName(file, place)) {
    case Naming::Named:
        break;
    case Naming::Impossible:
        close(file);
        return fillInPlace(place, chosen >= 0 && lseek(chosen, 0, SEEK_SET) == 0 ? chosen : -1);
    case Naming::Taken:
        close(file);
        return CopyStatus::NotOpened;
    case Naming::Failed:
        close(file);
        return CopyStatus::NotCopied;
    }
    return settle(place, file, status);
}

// Old kernels and file systems without unnamed files (vfat, NFS) refuse
// them with one of these.
bool unnamedRefused(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

} // namespace

bool copyToEnd(int in, int out, CopyWay start)
{
    CopyWay way = start;
    bool kernelCopied = false;
    std::size_t sinceWriteback = 0;
    for (;;) {
        ssize_t moved;
        if (way == CopyWay::KernelCopy) {
            moved = copy_file_range(in, nullptr, out, nullptr, kernelRequest, 0);
            // Refused across file systems, on an old kernel or a file system
            // without it. Some kernels also answer 0 at once for files whose
            // size they don't know, so a first 0 is checked by the next way.
            if ((moved < 0 && errno != EINTR) || (moved == 0 && !kernelCopied)) {
                way = CopyWay::SendFile;
                continue;
            }
            kernelCopied = kernelCopied || moved > 0;
        } else if (way == CopyWay::SendFile) {
            moved = sendfile(out, in, nullptr, kernelRequest);
            if (moved < 0 && errno != EINTR) {
                way = CopyWay::ReadWrite;
                continue;
            }
        } else {
            moved = read(in, buffer, sizeof buffer);
            if (moved > 0 && !writeAll(out, buffer, static_cast<std::size_t>(moved)))
                return false;
            if (moved < 0 && errno != EINTR)
                return false;
        }
        if (moved == 0)
            return true;
        if (moved > 0 && (sinceWriteback += static_cast<std::size_t>(moved)) >= writebackEvery) {
            // Only a hint: refused on a pipe or a file system without it.
            (void)sync_file_range(out, 0, 0, SYNC_FILE_RANGE_WRITE);
            sinceWriteback = 0;
        }
    }
}

CopyStatus copyWholeFile(const char *targetPath, const char *chosenPath)
{
    Place place = placeOf(targetPath);
    if (place.dir < 0)
        return CopyStatus::NotOpened;
    int chosen = openChosen(chosenPath);
    int file = openat(place.dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    CopyStatus status = CopyStatus::NotOpened;
    if (file >= 0)
        status = fillUnnamed(place, file, chosen);
    else if (unnamedRefused(errno))
        status = fillInPlace(place, chosen);
    if (chosen >= 0)
        close(chosen);
    close(place.dir);
    return status;
}
