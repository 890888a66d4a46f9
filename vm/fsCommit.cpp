// Run on the emulated machine by vm/crashStates: asks f2fs, now, for the
// checkpoint it makes on its own once a minute (F2FS_IOC_WRITE_CHECKPOINT),
// which commits the metadata and not the data of regular files, so that a
// replay does not hang on the timer's moment. Elsewhere it does nothing:
// ext4's, btrfs's and xfs's own commits come within the wait.
//   fsCommit DIR
#include <cstdio>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

constexpr unsigned long f2fsMagic = 0xF2F52010;
constexpr unsigned long f2fsWriteCheckpoint = _IO(0xf5, 7);

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fputs("usage: fsCommit DIR\n", stderr);
        return 2;
    }
    int fd = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct statfs kind;
    if (fd < 0 || fstatfs(fd, &kind) != 0) {
        std::perror("fsCommit");
        return 1;
    }
    bool done = static_cast<unsigned long>(kind.f_type) != f2fsMagic || ioctl(fd, f2fsWriteCheckpoint) == 0;
    if (!done)
        std::perror("fsCommit");
    close(fd);
    return done ? 0 : 1;
}
