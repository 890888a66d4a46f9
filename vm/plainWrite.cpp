// A control for vm/crashStates whose fault only the rule that no entry may
// name free clusters sees as such: it writes NEW, a copy of SOURCE, the
// plain way (made, written, fsync), after a sync, so that its writes are a
// stretch of their own. vfat's fsync writes the entry, then the FAT, with
// no flush between: the state with the first alone holds NEW's entry over
// clusters the FAT shows free.
//   plainWrite NEW SOURCE
#include <cstdio>

#include "controlFiles.h"

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fputs("usage: plainWrite NEW SOURCE\n", stderr);
        return 2;
    }
    std::vector<char> bytes;
    if (!readWhole(argv[2], bytes))
        return 1;
    sync();
    int out = open(argv[1], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    bool written = out >= 0 && writeAll(out, bytes.data(), bytes.size()) && fsync(out) == 0;
    return out >= 0 && close(out) == 0 && written ? 0 : 1;
}
