// The floor of a durable copy, without the pick: remove the target, fill a
// file with no name in its directory by the kernel's copy (file to file, or
// sendfile where the file systems differ), flush it, give it the target's
// name, flush it again (btrfs skips the flush of a file with no name) and
// flush the directory. Where the file system has no unnamed files
// the target is made in place and flushed with its directory.
// Built with WITHOUT_FLUSH_AFTER_NAME, it leaves out the flush after the
// name, to measure what that costs (bench/flushCost).
//   durableCopy SOURCE TARGET
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    std::string target = argv[2];
    std::size_t slash = target.rfind('/');
    std::string dirPath = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    unlink(argv[2]);
    int in = open(argv[1], O_RDONLY);
    int dir = open(dirPath.c_str(), O_RDONLY | O_DIRECTORY);
    if (in < 0 || dir < 0)
        return 1;
    int out = open(dirPath.c_str(), O_TMPFILE | O_WRONLY, 0666);
    bool unnamed = out >= 0;
    if (!unnamed)
        out = open(argv[2], O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (out < 0)
        return 1;
    ssize_t copied;
    while ((copied = copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0)) > 0) {
    }
    if (copied < 0) {
        while ((copied = sendfile(out, in, nullptr, 1 << 30)) > 0) {
        }
    }
    if (copied != 0 || fdatasync(out) != 0)
        return 1;
    if (unnamed) {
        char self[32];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", out);
        if (linkat(AT_FDCWD, self, AT_FDCWD, argv[2], AT_SYMLINK_FOLLOW) != 0)
            return 1;
#ifndef WITHOUT_FLUSH_AFTER_NAME
        if (fsync(out) != 0)
            return 1;
#endif
    }
    return fsync(dir) == 0 && close(out) == 0 ? 0 : 1;
}
