// The control for vm/crashStates: replaces TARGET with DIR/f the way that
// tears it, on every file system: it overwrites TARGET in place with the
// first half of the new bytes, flushes them (fdatasync), then writes the
// rest and flushes nothing. The state at its own flush holds the first
// half over the old file: a replay that does not find that torn is blind.
//   tornReplace TARGET DIR
#include <cstdio>

#include "controlFiles.h"

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fputs("usage: tornReplace TARGET DIR\n", stderr);
        return 2;
    }
    std::vector<char> bytes;
    if (!readWhole(std::string(argv[2]) + "/f", bytes) || bytes.size() < 2)
        return 1;
    int out = open(argv[1], O_WRONLY | O_CLOEXEC);
    std::size_t half = bytes.size() / 2;
    bool written = out >= 0 && writeAll(out, bytes.data(), half) && fdatasync(out) == 0 &&
                   writeAll(out, bytes.data() + half, bytes.size() - half);
    return written && close(out) == 0 ? 0 : 1;
}
