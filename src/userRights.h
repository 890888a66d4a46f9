#pragma once

// A user's rights, taken on wholly, and the run's own had back.

#include <sys/types.h>

// Whose rights a path is followed with. Once a step of it answers to a
// user (userPath.h), the rest of it, and what is done there, is done with
// that user's rights, wholly: their uid, their primary group as /etc/passwd
// lists it, the groups /etc/group gives them (as initgroups would), and no
// capability at all. A run that can't take them on (no CAP_SETUID or
// CAP_SETGID), or a user the files do not list, refuses the step instead. The groups, as
// many as the kernel lets a process have, are read once for the run and
// shared by every copy of the rights.
struct Rights {
    bool asUser = false;
    uid_t uid = 0;
    gid_t gid = 0;
    int groupCount = 0;
    const gid_t *groups = nullptr;
    // The path passed an entry several users could have put there: what
    // follows is done only where it is the same for every user.
    bool anyone = false;
};

// Root, or a run holding a capability that passes file permissions (a
// service given one by its manager); Unknown where that can't be read.
enum class Privilege { None, Held, Unknown };
Privilege privilege();

// Takes on the rights of the user uid, as the files list them, for what the
// caller does next, and puts them in rights. False, with nothing taken on,
// when the files do not list the user or the run can't change its ids
// (EACCES), or when a file can't be read, the groups are more than the
// kernel allows a process (then overGroupLimit names the user) or an id
// can't be taken on (EPERM).
bool becomeUser(uid_t uid, Rights &rights);

// The user refused for being in more groups than the kernel allows; false
// while none was.
bool overGroupLimit(uid_t &uid);

// Takes on rights for what the caller does next, until giveBackRights; with
// rights that are the run's own, or without privilege, does nothing. False,
// with nothing taken on, when they can't all be had. A caller that has
// asked privilege() already passes what it said.
bool takeOnRights(const Rights &rights);
bool takeOnRights(const Rights &rights, Privilege held);
bool giveBackRights();

// False once the run's own credentials could not all be had back after a
// user's rights: nothing more may be made.
bool holdingOwnRights();

// A start the kernel marks secure (setuid, setgid or file capabilities)
// gives up effective ids other than the real ones for good, and every
// capability where the caller is not root: it does for the caller only
// what the caller could. False when they can't all be given up.
bool becomeCaller();
