// A control for vm/crashStates whose fault only an allocator that hands out
// freed clusters at once can show: it removes TARGET, then writes NEW, a
// copy of SOURCE, and flushes NEW alone. The new bytes reach the storage
// before the removal does: where they went into the clusters TARGET held
// (exFAT, on a file system mounted afresh, allocates from its start), the
// state between holds TARGET's entry over them, TARGET torn.
//   unflushedRemoval TARGET NEW SOURCE
#include <cstdio>

#include "controlFiles.h"

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fputs("usage: unflushedRemoval TARGET NEW SOURCE\n", stderr);
        return 2;
    }
    std::vector<char> bytes;
    if (!readWhole(argv[3], bytes) || unlink(argv[1]) != 0)
        return 1;
    int out = open(argv[2], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    bool written = out >= 0 && writeAll(out, bytes.data(), bytes.size()) && fsync(out) == 0;
    return out >= 0 && close(out) == 0 && written ? 0 : 1;
}
