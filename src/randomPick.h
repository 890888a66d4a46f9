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
    NoMemory,  // the names could not all be held
};

struct PickResult {
    PickStatus status;
    char randChosenFileName[chosenPathCapacity];
};

// Picks one entry other than "." and ".." of the directory, with rand() seeded
// from the battery device, and composes the path under which it is opened.
// The directory is read once: the count and the chosen name come from the
// same listing.
PickResult pickRandomEntry(const char *dirWithFilesToChooseFrom,
                           const char *devicePath = batteryDevicePath);

// "./" DIR "/" NAME for a relative DIR, DIR "/" NAME for an absolute one.
// False, with path left empty, when that does not fit chosenPathCapacity.
bool composeChosenPath(char (&path)[chosenPathCapacity], const char *dir, const char *name);
