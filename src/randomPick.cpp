#include "randomPick.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <dirent.h>

namespace {

bool isDotOrDotDot(const char *name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Entries come in the order the stream delivers them, which on ext4 is hash
// order: "." and ".." are told apart by name, not by position.
const dirent *nextCandidate(DIR *dir)
{
    const dirent *entry;
    while ((entry = readdir(dir)) != nullptr && isDotOrDotDot(entry->d_name)) {
    }
    return entry;
}

PickStatus pickFrom(DIR *dir, const char *dirPath, const char *devicePath, char (&path)[chosenPathCapacity])
{
    std::size_t count = 0;
    errno = 0;
    while (nextCandidate(dir) != nullptr)
        count++;
    if (errno != 0)
        return PickStatus::DirectoryNotOpened;
    if (count < 1)
        return PickStatus::NoCandidate;

    seedFromBattery(devicePath);
    std::size_t k = static_cast<std::size_t>(rand()) % count;

    rewinddir(dir);
    const dirent *entry = nextCandidate(dir);
    for (; entry != nullptr && k > 0; k--)
        entry = nextCandidate(dir);
    if (entry == nullptr)
        return PickStatus::DirectoryChanged;

    return composeChosenPath(path, dirPath, entry->d_name) ? PickStatus::Chosen : PickStatus::PathTooLong;
}

} // namespace

bool composeChosenPath(char (&path)[chosenPathCapacity], const char *dir, const char *name)
{
    const char *prefix = dir[0] == '/' ? "" : "./";
    int length = std::snprintf(path, chosenPathCapacity, "%s%s/%s", prefix, dir, name);
    if (length < 0 || static_cast<std::size_t>(length) >= chosenPathCapacity) {
        path[0] = '\0';
        return false;
    }
    return true;
}

PickResult pickRandomEntry(const char *dirWithFilesToChooseFrom, const char *devicePath)
{
    PickResult result{};
    DIR *dir = opendir(dirWithFilesToChooseFrom);
    if (dir == nullptr) {
        result.status = PickStatus::DirectoryNotOpened;
        return result;
    }
    result.status = pickFrom(dir, dirWithFilesToChooseFrom, devicePath, result.randChosenFileName);
    closedir(dir);
    return result;
}
