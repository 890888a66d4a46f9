#pragma once

// A FAT card's order of writes. vfat and exFAT keep no journal, and one
// flush puts a file's entry and the map of the clusters it names (the FAT,
// exFAT's bitmap) on the storage in either order: a cut between them
// leaves the entry over clusters the map shows free, which the kernel
// later finds damaged (making the card read-only) or hands to another
// file. Each step here puts what must come first on the storage first;
// on other file systems each does nothing.

#include <sys/types.h>

#include "targetPlace.h"

// Without it, a cut could leave the old target's entry over clusters the
// sibling is filled into: the old target's removal is put on the storage
// (through file, the sibling) before a byte is written.
bool removalFirst(const TargetPlace &place, int file);

// Without it, a cut could leave vfat's sibling's entry over clusters the
// FAT shows free: they are taken for file (size bytes) and the FAT flushed
// before its entry names them.
bool takeClustersFirst(const TargetPlace &place, int file, off_t size);

// Without it, a cut could leave exFAT's new entry over clusters the bitmap
// shows free: the bitmap and the FAT the copy filled go on the storage
// before the file's own flush writes its entry.
bool bitmapFirst(const TargetPlace &place);

// Without it, a cut could leave vfat's entries in a directory's first
// cluster unwritten after the flush that was to write them: the whole file
// system is written (through file).
bool writeEntries(const TargetPlace &place, int file);
