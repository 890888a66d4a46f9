// The control for vm/crashStates: replaces TARGET with DIR/f the way that
// tears it, on every file system: it overwrites TARGET in place with the
// first half of the new bytes, flushes them (fdatasync), then writes the
// rest and flushes nothing. The state at its own flush holds the first
// half over the old file: a replay that does not find that torn is blind.
//   tornReplace TARGET DIR
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool writeAll(int fd, const char *bytes, std::size_t size)
{
    while (size > 0) {
        ssize_t wrote = write(fd, bytes, size);
        if (wrote <= 0)
            return false;
        bytes += wrote;
        size -= static_cast<std::size_t>(wrote);
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fputs("usage: tornReplace TARGET DIR\n", stderr);
        return 2;
    }
    std::string source = std::string(argv[2]) + "/f";
    int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status;
    if (in < 0 || fstat(in, &status) != 0 || status.st_size < 2)
        return 1;
    std::vector<char> bytes(static_cast<std::size_t>(status.st_size));
    if (read(in, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        return 1;
    int out = open(argv[1], O_WRONLY | O_CLOEXEC);
    std::size_t half = bytes.size() / 2;
    bool written = out >= 0 && writeAll(out, bytes.data(), half) && fdatasync(out) == 0 &&
                   writeAll(out, bytes.data() + half, bytes.size() - half);
    return written && close(out) == 0 ? 0 : 1;
}
