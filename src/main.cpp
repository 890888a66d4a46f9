// tossfile: replace a file with a copy of a randomly chosen entry of a directory.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "randomPick.h"

static_assert(sizeof(off_t) == 8, "tossfile needs 64-bit file offsets");

namespace {

constexpr std::size_t pieceSize = std::size_t{256} * 1024;
constexpr std::size_t hugePageSize = std::size_t{2} * 1024 * 1024;

// Bytes of memory the system reports available; 0 when it does not say.
std::uint64_t memAvailable()
{
    int fd = open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[4096];
    ssize_t length = read(fd, text, sizeof text - 1);
    close(fd);
    if (length <= 0)
        return 0;
    text[length] = '\0';
    const char *field = std::strstr(text, "MemAvailable:");
    if (field == nullptr)
        return 0;
    return std::strtoull(field + std::strlen("MemAvailable:"), nullptr, 10) * 1024;
}

// Faulting in a large buffer a 4 KiB page at a time costs more than copying
// into it, so its whole 2 MiB spans are asked for as huge pages and faulted
// in at once. The tail keeps small pages: the buffer holds no more memory than
// the file. Where the kernel offers neither, the advice is simply refused.
unsigned char *allocateBuffer(std::size_t count)
{
    if (count < hugePageSize || count > SIZE_MAX - hugePageSize)
        return static_cast<unsigned char *>(std::malloc(count));
    std::size_t spans = count / hugePageSize * hugePageSize;
    void *buffer = std::aligned_alloc(hugePageSize, spans + hugePageSize);
    if (buffer != nullptr) {
        (void)madvise(buffer, spans, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
        (void)madvise(buffer, spans, MADV_POPULATE_WRITE);
#endif
    }
    return static_cast<unsigned char *>(buffer);
}

// A buffer for the whole file, or none when it would not fit comfortably: an
// allocation of more than half the available memory is granted on paper and
// then brings the out-of-memory killer.
unsigned char *wholeFileBuffer(off_t size)
{
    auto wanted = static_cast<std::uintmax_t>(size);
    if constexpr (sizeof(off_t) > sizeof(std::size_t)) {
        if (wanted > SIZE_MAX)
            return nullptr;
    }
    if (wanted > pieceSize) {
        std::uint64_t available = memAvailable();
        if (available != 0 && wanted > available / 2)
            return nullptr;
    }
    return allocateBuffer(static_cast<std::size_t>(wanted));
}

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

bool copyThroughPieces(int in, int out, off_t size)
{
    auto *piece = static_cast<unsigned char *>(std::malloc(pieceSize));
    if (piece == nullptr)
        return false;
    bool copied = true;
    for (off_t left = size; left > 0;) {
        std::size_t wanted = left < static_cast<off_t>(pieceSize) ? static_cast<std::size_t>(left) : pieceSize;
        ssize_t got = read(in, piece, wanted);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0 || !writeAll(out, piece, static_cast<std::size_t>(got))) {
            copied = false;
            break;
        }
        left -= got;
    }
    std::free(piece);
    return copied;
}

// Without a whole-file buffer: the kernel copies file to file where the file
// systems allow it, a read/write loop through one piece does it elsewhere.
bool copyWithoutBuffer(int in, int out, off_t size)
{
    constexpr off_t maxRequest = 1 << 30;
    for (off_t left = size; left > 0;) {
        ssize_t copied = copy_file_range(in, nullptr, out, nullptr,
                                         static_cast<std::size_t>(left < maxRequest ? left : maxRequest), 0);
        if (copied > 0) {
            left -= copied;
            continue;
        }
        if (copied < 0 && errno == EINTR)
            continue;
        if (copied < 0 && left == size &&
            (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP))
            return copyThroughPieces(in, out, size);
        return false;
    }
    return true;
}

bool copyBytes(FILE *chosen, FILE *target, off_t size)
{
    if (size == 0)
        return true;
    unsigned char *buffer = wholeFileBuffer(size);
    if (buffer == nullptr)
        return copyWithoutBuffer(fileno(chosen), fileno(target), size);
    auto count = static_cast<std::size_t>(size);
    bool copied = std::fread(buffer, 1, count, chosen) == count && std::fwrite(buffer, 1, count, target) == count;
    std::free(buffer);
    return copied;
}

// The target is made afresh and never through a name planted at its path.
FILE *openTarget(const char *targetPath)
{
    int fd = open(targetPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    FILE *target = fd < 0 ? nullptr : fdopen(fd, "wb");
    if (target == nullptr) {
        if (fd >= 0)
            close(fd);
        return nullptr;
    }
    // The file moves in one request; stream buffering would only copy it twice.
    setvbuf(target, nullptr, _IONBF, 0);
    return target;
}

// Only a regular file counts as opened: a FIFO would block, and a directory's
// end position is no length.
FILE *openChosen(const char *chosenPath, off_t *size)
{
    int fd = open(chosenPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat status;
    FILE *chosen = nullptr;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode))
        chosen = fdopen(fd, "rb");
    if (chosen == nullptr) {
        close(fd);
        return nullptr;
    }
    setvbuf(chosen, nullptr, _IONBF, 0);
    *size = status.st_size;
    return chosen;
}

// A close can report a write the kernel had deferred (NFS, quota); the target
// is then emptied, if its name still holds the file made here.
bool closeTarget(FILE *target, const char *targetPath)
{
    struct stat made;
    bool known = fstat(fileno(target), &made) == 0;
    if (std::fclose(target) == 0)
        return true;
    int fd = open(targetPath, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        struct stat now;
        if (known && fstat(fd, &now) == 0 && now.st_dev == made.st_dev && now.st_ino == made.st_ino)
            (void)ftruncate(fd, 0);
        close(fd);
    }
    return false;
}

// Leaves the target empty unless the whole chosen file has been copied into it.
bool copyWholeFile(const char *targetPath, const char *chosenPath)
{
    off_t size = 0;
    FILE *target = openTarget(targetPath);
    FILE *chosen = target == nullptr ? nullptr : openChosen(chosenPath, &size);
    if (chosen == nullptr) {
        if (target != nullptr)
            std::fclose(target);
        std::puts("couldn't open randChosenFile or targetFile ");
        return false;
    }
    bool copied = copyBytes(chosen, target, size);
    std::fclose(chosen);
    if (copied) {
        copied = closeTarget(target, targetPath);
    } else {
        (void)ftruncate(fileno(target), 0);
        std::fclose(target);
    }
    if (!copied)
        std::puts("couldn't copy randChosenFile to targetFile ");
    return copied;
}

// Standard output is done only when it has been flushed and closed cleanly.
int finish(int status)
{
    bool written = std::fflush(stdout) == 0 && !std::ferror(stdout);
    if (std::fclose(stdout) != 0 || !written)
        return -1;
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::puts("proper usage: $tossfile fileToRandomize dirWithFilesToChooseFrom");
        return finish(-1);
    }
    const char *fileToRandomize = argv[1];
    const char *dirWithFilesToChooseFrom = argv[2];

    if (unlink(fileToRandomize) == -1) {
        std::printf("couldn't delete %s \n", fileToRandomize);
        return finish(-1);
    }

    PickResult pick = pickRandomEntry(dirWithFilesToChooseFrom);
    switch (pick.status) {
    case PickStatus::Chosen:
        break;
    case PickStatus::DirectoryNotOpened:
        std::printf("Error opening directory: %s \n", dirWithFilesToChooseFrom);
        return finish(-1);
    case PickStatus::NoCandidate:
        std::printf("no file to choose from in %s \n", dirWithFilesToChooseFrom);
        return finish(-1);
    case PickStatus::PathTooLong:
        std::printf("chosen path too long in %s \n", dirWithFilesToChooseFrom);
        return finish(-1);
    case PickStatus::DirectoryChanged:
        std::printf("directory changed while choosing: %s \n", dirWithFilesToChooseFrom);
        return finish(-1);
    }

    std::printf("randChosenFileName: %s \n", pick.randChosenFileName);
    // The name is out before a long copy starts; a failed write still counts at the end.
    std::fflush(stdout);
    return finish(copyWholeFile(fileToRandomize, pick.randChosenFileName) ? 0 : -1);
}
