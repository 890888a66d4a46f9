#pragma once

// The pick: one entry of a directory, chosen with rand, and its path.

#include <climits>
#include <cstddef>

#include <dirent.h>

#include "batterySeed.h"
#include "userPath.h"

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
    // The chosen entry's name, and its directory, left open when one is
    // chosen (closePick closes it), with the rights it was reached with: the
    // entry is opened there, its path never resolved again.
    char chosenName[NAME_MAX + 1];
    DIR *directory;
    Rights rights;
};

// Picks one entry other than "." and ".." of the directory, with rand() seeded
// from the battery device, and composes the path under which it is reported.
// The directory is reached with the rights its path allows (a user's link in
// it, with that user's), and read once: the count and the chosen name come
// from the same listing.
PickResult pickRandomEntry(const char *dirWithFilesToChooseFrom,
                           const char *devicePath = batteryDevicePath);

void closePick(PickResult &pick);

// "./" DIR "/" NAME for a relative DIR, DIR "/" NAME for an absolute one.
// False, with path left empty, when that does not fit chosenPathCapacity.
bool composeChosenPath(char (&path)[chosenPathCapacity], const char *dir, const char *name);
