#pragma once

// The reference of the root's-rules check. At each step of a path, the
// entry answers to those the kernel lets write its folder, asked as each
// party in turn:
//   - nobody but root or the caller: the entry's own owner (a thing the
//     case gave a second name, a file with a name root made there: root);
//   - one user: that user, for the rest, whoever owns the entry; a second
//     user behind the first, or one who can't be acted as (no account, or
//     a run whose kernel won't change its ids), leaves nobody responsible;
//   - several: everyone, each later step done only where every party may
//     do it (in a sticky folder, a folder answers to its owner: moving it
//     in asks to write it too);
//   - on a FUSE mount a user made, whose daemon says what each thing is:
//     that user, for everything on it.
// How many names a thing has is the case's own count of the names it gave
// it, less those a run removed.
// Everything else is the kernel's: each step is done by a process that is
// the responsible party wholly (its account's groups, no capability), and
// what that process may do, the run may.

#include <string>

#include "rootRulesCase.h"

// What the cases exercised, counted by the reference as it meets it.
struct Met {
    int crossings = 0;         // users the reference took its rights from, this run
    bool groups = false;       // a user's own groups decided on an object of theirs
    bool capability = false;   // a user the run acts as was refused something
    bool sticky = false;       // a user removed, or was refused, a target in a sticky folder
    bool nosymfollow = false;  // the kernel refused to follow a link on its mount
    bool hardLink = false;     // an entry with several names was met
    bool folderOwner = false;  // an entry of another's answered for by the one user who may write its folder
    bool stickyOwner = false;  // a folder in a sticky folder several may write answered for by its owner
    bool everyone = false;     // an entry several could have put there: the rest asked of everyone
    bool sizeless = false;     // the chosen file reads as size 0 and has bytes
    bool madeAsUser = false;   // the new target was made by a user the run acts as
    bool fuseUser = false;     // an entry on a user's FUSE mount answered for by that user
    bool full = false;         // no inode or no block left for the new target
    // What two runs of a case met between them.
    void add(const Met &now)
    {
        crossings += now.crossings;
        groups = groups || now.groups;
        capability = capability || now.capability;
        sticky = sticky || now.sticky;
        nosymfollow = nosymfollow || now.nosymfollow;
        hardLink = hardLink || now.hardLink;
        folderOwner = folderOwner || now.folderOwner;
        stickyOwner = stickyOwner || now.stickyOwner;
        everyone = everyone || now.everyone;
        sizeless = sizeless || now.sizeless;
        madeAsUser = madeAsUser || now.madeAsUser;
        fuseUser = fuseUser || now.fuseUser;
        full = full || now.full;
    }
};

struct Outcome {
    std::string out;
    int status;
};

// Memory shared with the reference's children; false when it can't be had.
bool startReference();
Met &met();

// The run's credentials for the case, taken in a child before the tool,
// the control or the reference starts: root with its own groups, or the
// run's user wholly. starting: the tool or the control is exec'd next (an
// ambient capability raised for it).
bool takeSetting(const Case &c, bool starting);

// What the case made on the twin at root, from its own record: which names
// it gave each thing (a hard link a second one, a move a new one in place
// of the old), and which user made each FUSE mount.
void learnPlanted(const Case &c, const std::string &root);

// Who may write each folder of the twin, asked of the kernel as each party
// that could be there.
void learnWriters(const std::string &root);

// The request done as the responsible parties, on the twin at root; the
// first value rand() gives after srand(0).
Outcome reference(const Case &c, const std::string &root, const std::string &target, const std::string &dir,
                  unsigned firstRand);
