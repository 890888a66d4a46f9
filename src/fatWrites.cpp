// A FAT card's order of writes.

#include "fatWrites.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

// FAT keeps no journal: the clusters the old target held may be the
// sibling's first, and the old entry must not name them after a cut. The
// sibling's fsync flushes the storage.
bool removalFirst(const TargetPlace &place, int file)
{
    return !place.removedOne || (writeEntries(place, file) && fsync(file) == 0);
}

// vfat puts a file's entry and the FAT it names on the storage in one flush,
// in either order: a cut between them leaves the entry over clusters the FAT
// shows free, and the next removal or read of it has the kernel find the
// card damaged and make it read-only. The sibling's clusters are taken
// first, its size kept at 0, and the FAT flushed through the directory,
// which writes no file's entry: the sibling's entry names them only from
// its own flush on. Cut between, the clusters are lost until fsck, and the
// sibling, empty, is removed safely. Elsewhere (exFAT has no fallocate)
// nothing is done.
bool takeClustersFirst(const TargetPlace &place, int file, off_t size)
{
    if (size <= 0 || place.kind != FileSystem::Vfat)
        return true;
    if (fallocate(file, FALLOC_FL_KEEP_SIZE, 0, size) != 0)
        return errno == EOPNOTSUPP || errno == ENOSYS;
    return flushDirectory(place, file);
}

// exFAT has no fallocate, and the file's own flush writes its entry before
// the allocation bitmap, with no flush between: a cut there leaves the entry
// over clusters the bitmap shows free, which the next removal of it has the
// kernel take for damage (the card made read-only). The bitmap and the FAT
// the copy filled go on the storage first, through the directory, whose
// flush writes the file system's own sectors and no file's entry: cut
// between, the clusters are lost until fsck and the entry names none. A
// directory opened only as a path goes without.
bool bitmapFirst(const TargetPlace &place)
{
    return place.kind != FileSystem::Exfat || !place.readable || fsync(place.dir) == 0;
}

// vfat writes with a file or a directory only the entries it has tied to
// it, and those in a directory's first cluster stay tied to its parent:
// there the whole file system is written before a flush (and where the
// file system is not known). exFAT's flush writes all of its own already.
bool writeEntries(const TargetPlace &place, int file)
{
    return (place.kind != FileSystem::Vfat && place.kind != FileSystem::Unknown) || syncfs(file) == 0;
}
