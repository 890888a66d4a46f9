#include "fileCopy.h"

#include <cerrno>
#include <csignal>
#include <cstddef>

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The kernel's copy stops part way through a request when a signal comes, so
// large requests still stop promptly.
constexpr std::size_t kernelRequest = std::size_t{1} << 30;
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

// While the target is being filled, a termination signal empties it before
// the run ends by that signal, as it would have without the handler.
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

// A close can report a write the kernel had deferred (NFS, quota); the target
// is then emptied, if its name still holds the file made here.
bool closeTarget(int fd, const char *targetPath)
{
    struct stat made;
    bool known = fstat(fd, &made) == 0;
    if (close(fd) == 0)
        return true;
    int again = open(targetPath, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (again >= 0) {
        struct stat now;
        if (known && fstat(again, &now) == 0 && now.st_dev == made.st_dev && now.st_ino == made.st_ino)
            (void)ftruncate(again, 0);
        close(again);
    }
    return false;
}

} // namespace

bool copyToEnd(int in, int out, CopyWay start)
{
    CopyWay way = start;
    bool kernelCopied = false;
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
    }
}

CopyStatus copyWholeFile(const char *targetPath, const char *chosenPath)
{
    guardTarget();
    int target = open(targetPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    filling = target;
    int chosen = target < 0 ? -1 : openChosen(chosenPath);
    if (chosen < 0) {
        filling = -1;
        if (target >= 0)
            close(target);
        return CopyStatus::NotOpened;
    }
    bool copied = copyToEnd(chosen, target);
    close(chosen);
    if (!copied)
        (void)ftruncate(target, 0);
    filling = -1;
    copied = closeTarget(target, targetPath) && copied;
    return copied ? CopyStatus::Copied : CopyStatus::NotCopied;
}
