// The copy loop: a file's bytes onto another, holes kept.

#include "fileCopy.h"

#include <cerrno>
#include <cstddef>
#include <limits>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <sys/sendfile.h>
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

struct Copy {
    CopyWay way;
    bool kernelCopied = false;
    std::size_t sinceWriteback = 0;
};

enum class Stretch { Copied, EndOfFile, Failed };

// Up to length bytes from in's offset onto out's, by the ways in turn.
Stretch copyStretch(Copy &copy, int in, int out, off_t length)
{
    while (length > 0) {
        std::size_t request = length < static_cast<off_t>(kernelRequest) ? static_cast<std::size_t>(length)
                                                                         : kernelRequest;
        ssize_t moved;
        if (copy.way == CopyWay::KernelCopy) {
            moved = copy_file_range(in, nullptr, out, nullptr, request, 0);
            // Refused across file systems, on an old kernel or a file system
            // without it. Some kernels also answer 0 at once for files whose
            // size they don't know, so a first 0 is checked by the next way.
            if ((moved < 0 && errno != EINTR) || (moved == 0 && !copy.kernelCopied)) {
                copy.way = CopyWay::SendFile;
                continue;
            }
            copy.kernelCopied = copy.kernelCopied || moved > 0;
        } else if (copy.way == CopyWay::SendFile) {
            moved = sendfile(out, in, nullptr, request);
            if (moved < 0 && errno != EINTR) {
                copy.way = CopyWay::ReadWrite;
                continue;
            }
        } else {
            moved = read(in, buffer, request < bufferSize ? request : bufferSize);
            if (moved > 0 && !writeAll(out, buffer, static_cast<std::size_t>(moved)))
                return Stretch::Failed;
            if (moved < 0 && errno != EINTR)
                return Stretch::Failed;
        }
        if (moved == 0)
            return Stretch::EndOfFile;
        if (moved < 0)
            continue;
        length -= moved;
        if ((copy.sinceWriteback += static_cast<std::size_t>(moved)) >= writebackEvery) {
            // Only a hint: refused on a pipe or a file system without it.
            (void)sync_file_range(out, 0, 0, SYNC_FILE_RANGE_WRITE);
            copy.sinceWriteback = 0;
        }
    }
    return Stretch::Copied;
}

} // namespace

off_t lengthToCopy(int fd, const struct stat &status)
{
    struct statfs kind;
    if (status.st_size != 0 || fstatfs(fd, &kind) != 0)
        return status.st_size;
    switch (kind.f_type) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
        return toItsEnd;
    default:
        return status.st_size;
    }
}

Holes holesIn(const struct stat &status)
{
    return status.st_blocks < (status.st_size + 511) / 512 ? Holes::LookedFor : Holes::None;
}

bool copyLength(int in, int out, off_t length, CopyWay start, Holes holes)
{
    Copy copy{start};
    if (length == toItsEnd)
        return copyStretch(copy, in, out, std::numeric_limits<off_t>::max()) != Stretch::Failed;
    if (holes == Holes::None)
        return copyStretch(copy, in, out, length) == Stretch::Copied;
    off_t inAt = lseek(in, 0, SEEK_CUR);
    off_t outAt = inAt < 0 ? -1 : lseek(out, 0, SEEK_CUR);
    // A pipe at either end: no offsets, no holes, the bytes as they come.
    if (inAt < 0 || outAt < 0)
        return copyStretch(copy, in, out, length) == Stretch::Copied;
    const off_t end = inAt + length;
    while (inAt < end) {
        off_t data = lseek(in, inAt, SEEK_DATA);
        if ((data < 0 && errno == ENXIO) || data >= end) {
            // No data from here to the end: the rest is a hole, which the
            // file must still reach.
            struct stat status;
            return fstat(in, &status) == 0 && status.st_size >= end &&
                   ftruncate(out, outAt + (end - inAt)) == 0;
        }
        off_t hole = data < 0 ? -1 : lseek(in, data, SEEK_HOLE);
        if (data < 0 || hole < 0) {
            // Holes the file system can't tell: one stretch to the end.
            data = inAt;
            hole = end;
        }
        if (hole > end)
            hole = end;
        outAt += data - inAt;
        if (lseek(in, data, SEEK_SET) != data || lseek(out, outAt, SEEK_SET) != outAt ||
            copyStretch(copy, in, out, hole - data) != Stretch::Copied)
            return false;
        inAt = hole;
        outAt += hole - data;
    }
    return true;
}
