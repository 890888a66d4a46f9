#pragma once

#include <cstddef>

#include "batterySeed.h"

// The longest chosen path is chosenPathCapacity - 1 characters.
inline constexpr std::size_t chosenPathCapacity = 320;

enum class PickStatus {
    Chosen,
    DirectoryNotOpened,
    NoCandidate,
    PathTooLong,
    DirectoryChanged,
};

struct PickResult {
    PickStatus status;
    char randChosenFileName[chosenPathCapacity];
};

// Picks one entry other than "." and ".." of the directory, with rand() seeded
// from the battery device, and composes the path under which it is opened.
PickResult pickRandomEntry(const char *dirWithFilesToChooseFrom,
                           const char *devicePath = batteryDevicePath);

// "./" DIR "/" NAME for a relative DIR, DIR "/" NAME for an absolute one.
// False, with path left empty, when that does not fit chosenPathCapacity.
bool composeChosenPath(char (&path)[chosenPathCapacity], const char *dir, const char *name);
