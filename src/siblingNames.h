#pragma once

// The hidden names beside a target, and what stands at them.

#include <climits>

#include <sys/types.h>

// The names, the first that can be had: ".NAME.tossfile-new", or, where
// that would be too long for a name, ".tossfile-new-" and a hash of NAME,
// so that every run on one target meets at the same name; then
// ".tossfile-new-HASH-2", where something that can't be removed stands at
// the first. Where something stands at both, one of unforeseenNames names
// nobody can foresee: what is planted never keeps a run from its target.
inline constexpr int siblingNames = 2;
inline constexpr int unforeseenNames = 8;

// ".tossfile-KIND-HASH-" and random digits, for name; false when it does
// not fit.
bool unforeseenNameOf(const char *name, const char *kind, char (&sibling)[NAME_MAX + 1]);

// What stands at a sibling name. A leftover of a run cut short is a
// regular file with one link, of the uid that makes the run's siblings,
// that no live run holds locked: only that is to be removed, held locked
// until then (leftover, its descriptor; -1 for anything else). Anything
// else (a link, a FIFO, a directory, another user's file, a hard link to
// one) stays, unopened, and the next name is used.
struct AtSibling {
    char name[NAME_MAX + 1];
    int leftover = -1;
};

// What stands at the sibling name which (below siblingNames) of name in
// dir, for siblings made by maker. Called with the rights the directory
// was reached with: the file is opened with them, only through the
// descriptor it was checked by, and only its lock is asked.
AtSibling lookAtSibling(int dir, const char *name, int which, uid_t maker);

// A sibling of name made O_EXCL in dir at the first hidden name that can
// be had, locked and still under its name, into sibling; -1 when none can
// be.
int makeSibling(int dir, const char *name, mode_t mode, char (&sibling)[NAME_MAX + 1]);
