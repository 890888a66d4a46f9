#pragma once

// What the replay's controls share: a file read whole, and bytes written
// whole. Each control does its writes in an order that a cut can tear.

#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

inline bool writeAll(int fd, const char *bytes, std::size_t size)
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

// The bytes of path, or false when it can't be read whole or is empty.
inline bool readWhole(const std::string &path, std::vector<char> &bytes)
{
    int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status;
    bool read = in >= 0 && fstat(in, &status) == 0 && status.st_size > 0;
    if (read) {
        bytes.resize(static_cast<std::size_t>(status.st_size));
        read = ::read(in, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    return in >= 0 && close(in) == 0 && read;
}
