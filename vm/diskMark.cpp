// Run on the emulated machine by vm/crashStates: writes "tossfile-mark TEXT"
// into the 512-byte sector SECTOR of the disk DEVICE, beyond its file
// system's end, past the page cache and on the storage before it returns, so
// that the disk's write log shows where in the run it was written.
//   diskMark DEVICE SECTOR TEXT
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fputs("usage: diskMark DEVICE SECTOR TEXT\n", stderr);
        return 2;
    }
    alignas(4096) static char sector[4096];
    std::snprintf(sector, 512, "tossfile-mark %s\n", argv[3]);
    int fd = open(argv[1], O_WRONLY | O_DIRECT | O_DSYNC | O_CLOEXEC);
    off_t at = static_cast<off_t>(std::strtoull(argv[2], nullptr, 10)) * 512;
    bool written = fd >= 0 && pwrite(fd, sector, 512, at) == 512;
    if (fd < 0 || close(fd) != 0 || !written) {
        std::perror("diskMark");
        return 1;
    }
    return 0;
}
