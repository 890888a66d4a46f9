// A control for vm/crashStates whose fault only the rule against damage at
// a flush sees: it renames OLD to NEW, whose entry lands in another sector
// of the folder, and flushes NEW alone. vfat's fsync writes the file's new
// entry and leaves the folder's wipe of the old one for later: the state at
// that flush holds both entries over the same clusters, cross-linked.
//   unsyncedRename OLD NEW
#include <cstdio>

#include "controlFiles.h"

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fputs("usage: unsyncedRename OLD NEW\n", stderr);
        return 2;
    }
    if (rename(argv[1], argv[2]) != 0)
        return 1;
    int file = open(argv[2], O_RDONLY | O_CLOEXEC);
    bool flushed = file >= 0 && fsync(file) == 0;
    return file >= 0 && close(file) == 0 && flushed ? 0 : 1;
}
