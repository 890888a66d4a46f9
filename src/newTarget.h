#pragma once

// Where the new target comes to exist, and the ways it does.

#include "userPath.h"

// Those whose writes the ways below order by hand, or that can't keep a name
// through a rename; Unknown where the kernel did not say.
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
// and made there).
// False when it can't be opened, or when targetPath names nothing that could
// be removed as a file (it ends in '/', ".", or "..").
bool openTargetPlace(const char *targetPath, TargetPlace &place);

// Removes the target, and what a run cut short left at its sibling names
// (a regular file of the uid that makes the siblings, with one link, that
// no live run holds locked), with the rights the directory was reached
// with; true once the target is gone, also when it was missing already. On vfat and exFAT,
// where a cut rename may have left an entry naming the target's clusters
// (a leftover, or a short name with "~", of the target's owner, size and
// time), both are moved aside to ".tossfile-shared-HASH-DIGITS"
// instead, neither removed.
bool removeTarget(TargetPlace &place);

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
// 2. Sibling, where there are no unnamed files but a name can be moved in one
//    step without replacing another (vfat, exFAT): a hidden file beside the
//    target, ".NAME.tossfile-new" (".tossfile-new-HASH" where that is too
//    long, ".tossfile-new-HASH-2" where something not a leftover stands
//    there, a name with random digits where something stands at both),
//    made O_EXCL and locked; the removal of the old target put on
//    the storage (on vfat the file system written, syncfs; then the
//    sibling's fsync) before the sibling is filled and before the old
//    target's clusters are freed (it is held as a path till then); on
//    vfat the sibling's clusters taken (fallocate) and the FAT flushed
//    through the directory before its entry names them; filled; on exFAT
//    the bitmap and FAT flushed through the directory before the file's
//    own flush writes its entry; fdatasync, renamed to the target
//    (renameat2, RENAME_NOREPLACE), on
//    vfat the file system written, fsync of the file, then of the
//    directory. A termination signal removes the sibling; a power cut or
//    SIGKILL leaves the old target or none, and the sibling, which the
//    next run's removal takes away (one under random digits stays).
// 3. In place, where neither can be had (NFS, old kernels: known before a
//    byte is written, whatever stands at the hidden names): the target made
//    O_EXCL under its own name, filled, fdatasync, fsync of the directory. A
//    termination signal empties it; a power cut or SIGKILL can leave a part.
//
// A name that appears at the target meanwhile is never replaced nor
// followed. After a failure the target is empty, or missing when it could
// not be made or named.
CopyStatus copyWholeFile(TargetPlace &place, int chosenDir, const char *chosenName, Rights rights);
