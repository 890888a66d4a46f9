#pragma once

// The target's directory, opened once, and the target's removal.

#include "userRights.h"

// Those whose writes the new target's making orders by hand (fatWrites.h),
// or that can't keep a name through a rename; Unknown where the kernel did
// not say.
enum class FileSystem { Unknown, Other, Vfat, Exfat, Nfs };

// The target's directory, opened once before the target is removed, and the
// target's name in it: the removal, the new file and its name all go
// through this descriptor, so the path is resolved once.
struct TargetPlace {
    int dir = -1;
    bool readable = true;  // else opened only as a path, which can't be flushed itself
    FileSystem kind = FileSystem::Unknown;
    const char *name = nullptr;
    bool removedOne = false;  // the removal took a target away
    int removed = -1;         // the target removed, held as a path until its removal is flushed
    Rights rights;            // what the directory was reached with
};

// Opens the directory of targetPath, reached with the rights its path allows
// (through a user's link, that user's, with which the target is removed
// and made there). False when it can't be opened, or when targetPath names
// nothing that could be removed as a file (it ends in '/', ".", or "..").
bool openTargetPlace(const char *targetPath, TargetPlace &place);

// Removes the target, and what a run cut short left at its sibling names
// (a regular file of the uid that makes the siblings, with one link, that
// no live run holds locked), with the rights the directory was reached
// with; true once the target is gone, also when it was missing already.
// On vfat and exFAT, where a cut rename may have left an entry naming the
// target's clusters (a leftover, or a short name with "~", of the target's
// owner, size and time), both are moved aside to
// ".tossfile-shared-HASH-DIGITS" instead, neither removed.
bool removeTarget(TargetPlace &place);

// The target removeTarget took away is held until its removal is on the
// storage, then let go: FAT frees a removed file's clusters when its last
// holder lets go, and so no state of the storage has its entry over
// clusters that are free, or another file's.
void letGoOfRemoved(TargetPlace &place);

// Puts the directory on the storage, and with it the names made there
// (where it was opened only as a path, the whole file system, through
// file).
bool flushDirectory(const TargetPlace &place, int file);
