// The control of the root's-rules check: the same request as the tool,
// done the plain way with whatever rights the run has, and no rules of its
// own: it removes TARGET, picks as the tool picks, and copies the pick
// through every link the kernel follows. The check must find it out.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "batterySeed.h"
#include "randomPick.h"

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fputs("usage: naiveToss TARGET DIR\n", stdout);
        return 255;
    }
    const char *target = argv[1];
    const char *dir = argv[2];
    if (unlink(target) != 0 && errno != ENOENT) {
        std::printf("couldn't delete %s \n", target);
        return 255;
    }
    DIR *stream = opendir(dir);
    if (stream == nullptr) {
        std::printf("Error opening directory: %s \n", dir);
        return 255;
    }
    std::vector<std::string> names;
    while (const dirent *entry = readdir(stream)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    closedir(stream);
    if (names.empty()) {
        std::printf("no file to choose from in %s \n", dir);
        return 255;
    }
    seedFromBattery();
    const std::string &name = names[static_cast<std::size_t>(rand()) % names.size()];
    char path[chosenPathCapacity];
    if (!composeChosenPath(path, dir, name.c_str()))
        return 255;
    std::printf("randChosenFileName: %s \n", path);
    std::string source = std::string(dir) + "/" + name;
    int in = open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat status;
    int out = in >= 0 && fstat(in, &status) == 0
                  ? open(target, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, status.st_mode & 0666)
                  : -1;
    if (in < 0 || out < 0) {
        std::fputs("couldn't open randChosenFile or targetFile \n", stdout);
        return 255;
    }
    char buffer[65536];
    ssize_t got;
    while ((got = read(in, buffer, sizeof buffer)) > 0) {
        if (write(out, buffer, static_cast<std::size_t>(got)) != got)
            return 255;
    }
    return got == 0 && close(out) == 0 ? 0 : 255;
}
