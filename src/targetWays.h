#pragma once

// The ways a new target is made: unnamed, sibling, in place.

#include "targetPlace.h"
#include "userRights.h"

enum class CopyStatus {
    Copied,
    NotOpened,  // the target could not be made, a name took its place meanwhile, or the
                // chosen entry is no readable regular file
    NotCopied,  // reading, writing, a flush or the naming failed part way
};

// Creates the target anew with the bytes of the regular file chosenName in
// the directory chosenDir, opened with rights (see openUserPath: nothing but
// a regular file is opened), its permission bits those of the chosen file
// within 0666, less the umask, and as many bytes as it held when opened (one
// found shorter before then is a failed copy). The target is made with the
// rights its directory was reached with: through a user's link, as that
// user. The first of these ways that the file system allows is taken; each
// starts the copy from the beginning.
//
// 1. Unnamed: a file with no name in the target's directory (O_TMPFILE),
//    filled, fdatasync, named (linkat), fsync of the file, then of the
//    directory. The target does not exist until it is whole and on the
//    storage: a power cut, SIGKILL or any signal before leaves none.
// 2. Sibling, where there are no unnamed files but a name can be moved in
//    one step without replacing another (vfat, exFAT), in these steps:
//    1. A hidden file beside the target made O_EXCL and locked, at the
//       first of its names that can be had (siblingNames.h).
//    2. The old target's removal put on the storage (on vfat the file
//       system written, syncfs; then the sibling's fsync); only then is the
//       old target, held as a path till now, let go, and its clusters freed.
//    3. On vfat, the sibling's clusters taken (fallocate) and the FAT
//       flushed through the directory before its entry names them.
//    4. The sibling filled; on exFAT the bitmap and the FAT flushed through
//       the directory before the file's own flush writes its entry;
//       fdatasync.
//    5. Renamed to the target (renameat2, RENAME_NOREPLACE).
//    6. On vfat the file system written; fsync of the file, then of the
//       directory.
//    A termination signal removes the sibling; a power cut or SIGKILL
//    leaves the old target or none, and the sibling, which the next run's
//    removal takes away (one under random digits stays). What a cut would
//    leave without each FAT step: fatWrites.h.
// 3. In place, where neither can be had (NFS, old kernels: known before a
//    byte is written, whatever stands at the hidden names): the target made
//    O_EXCL under its own name, filled, fdatasync, fsync of the directory. A
//    termination signal empties it; a power cut or SIGKILL can leave a part.
//
// A name that appears at the target meanwhile is never replaced nor
// followed. After a failure the target is empty, or missing when it could
// not be made or named.
CopyStatus copyWholeFile(TargetPlace &place, int chosenDir, const char *chosenName, Rights rights);
