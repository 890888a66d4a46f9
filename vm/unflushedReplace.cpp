// The control for vm/crashStates: replaces TARGET with DIR/f the way that
// promises nothing after a power cut, removal, creation and write with no
// flush anywhere, so that the replay must find it torn or empty.
//   unflushedReplace TARGET DIR
#include <cerrno>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fputs("usage: unflushedReplace TARGET DIR\n", stderr);
        return 2;
    }
    std::string source = std::string(argv[2]) + "/f";
    int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0 || (unlink(argv[1]) != 0 && errno != ENOENT))
        return 1;
    int out = open(argv[1], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    static char buffer[1 << 16];
    ssize_t got = 0;
    while (out >= 0 && (got = read(in, buffer, sizeof buffer)) > 0) {
        if (write(out, buffer, static_cast<std::size_t>(got)) != got)
            return 1;
    }
    return out >= 0 && got == 0 && close(out) == 0 ? 0 : 1;
}
