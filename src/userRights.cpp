// A user's rights, taken on wholly, and the run's own had back.

#include "userRights.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The capabilities that pass file permissions, and those that change ids.
constexpr __u32 passPermissions =
    CAP_TO_MASK(CAP_DAC_OVERRIDE) | CAP_TO_MASK(CAP_DAC_READ_SEARCH) | CAP_TO_MASK(CAP_FOWNER);
constexpr __u32 changeIds = CAP_TO_MASK(CAP_SETUID) | CAP_TO_MASK(CAP_SETGID);

struct Capabilities {
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3];
};

bool readCapabilities(Capabilities &capabilities)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(SYS_capget, &header, capabilities.data) == 0;
}

bool writeCapabilities(Capabilities &capabilities)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(SYS_capset, &header, capabilities.data) == 0;
}

// What is given up while a user's rights are held, to be had back. The
// effective uid stays in the saved set, so it can be had again; the whole
// effective capability set is emptied, whatever the secure bits let the
// kernel keep, and stays in the permitted set to be raised again.
struct Own {
    uid_t euid = 0;
    gid_t egid = 0;
    gid_t *groups = nullptr;
    int groupCount = 0;
    bool idsChanged = false;
    Capabilities capabilities{};
    bool taken = false;  // something is to be had back
};
Own own;
bool ownRightsLost = false;

bool sameEffective(const Capabilities &a, const Capabilities &b)
{
    for (int word = 0; word < _LINUX_CAPABILITY_U32S_3; word++) {
        if (a.data[word].effective != b.data[word].effective)
            return false;
    }
    return true;
}

// The effective set first, since setgroups needs CAP_SETGID in it; going
// back to uid 0 raises the whole permitted set, so the run's own effective
// set is written once more, and read back.
bool backToOwnRights()
{
    if (!own.taken)
        return true;
    own.taken = false;
    Capabilities now;
    bool back = writeCapabilities(own.capabilities);
    back = back && (!own.idsChanged ||
                    (seteuid(own.euid) == 0 && setegid(own.egid) == 0 &&
                     setgroups(static_cast<std::size_t>(own.groupCount), own.groups) == 0 &&
                     geteuid() == own.euid && getegid() == own.egid && getgroups(0, nullptr) == own.groupCount));
    back = back && writeCapabilities(own.capabilities) && readCapabilities(now) && sameEffective(now, own.capabilities);
    std::free(own.groups);
    own.groups = nullptr;
    ownRightsLost = ownRightsLost || !back;
    return back;
}

// setgroups, setegid and seteuid each report a refusal; each is checked
// again by reading the ids back.
bool takeOnIds(const Rights &rights)
{
    int count = getgroups(0, nullptr);
    auto size = sizeof(gid_t) * static_cast<std::size_t>(count + 1);
    own.groups = count < 0 ? nullptr : static_cast<gid_t *>(std::malloc(size));
    if (own.groups == nullptr)
        return false;
    own.groupCount = getgroups(count, own.groups);
    if (own.groupCount < 0 || setgroups(static_cast<std::size_t>(rights.groupCount), rights.groups) != 0)
        return false;
    own.idsChanged = true;
    return setegid(rights.gid) == 0 && seteuid(rights.uid) == 0 && geteuid() == rights.uid &&
           getegid() == rights.gid && getgroups(0, nullptr) == rights.groupCount;
}

// No capability at all while a user's rights are held, read back to be sure.
bool emptyEffectiveSet()
{
    Capabilities none;
    if (!readCapabilities(none))
        return false;
    for (auto &word : none.data)
        word.effective = 0;
    Capabilities now;
    return writeCapabilities(none) && readCapabilities(now) && sameEffective(now, Capabilities{});
}

// Whether the run may take on another user's ids: a run that can't be the
// user does not act for them.
bool mayChangeIds()
{
    Capabilities capabilities;
    return readCapabilities(capabilities) && (capabilities.data[0].effective & changeIds) == changeIds;
}

// The user's uid, gid and no groups, and no capability, or nothing: a
// refusal (a run without CAP_SETUID or CAP_SETGID meets one in takeOnIds)
// undoes what was taken.
bool takeOn(const Rights &rights)
{
    own = Own{};
    own.euid = geteuid();
    own.egid = getegid();
    if (!readCapabilities(own.capabilities))
        return false;
    own.taken = true;
    bool taken = takeOnIds(rights) && emptyEffectiveSet();
    if (!taken)
        (void)backToOwnRights();
    return taken;
}

// The user's primary group and name, from /etc/passwd itself, and the
// groups /etc/group lists them in: a static binary can't load the name
// service, and the device has none. No when the files do not name the uid,
// Unreadable when one can't be read or the groups don't fit.
enum class Listed { Yes, No, Unreadable };

Listed userOf(uid_t uid, Rights &rights, char (&name)[LOGIN_NAME_MAX + 1])
{
    std::FILE *file = std::fopen("/etc/passwd", "re");
    if (file == nullptr)
        return Listed::Unreadable;
    bool found = false, fits = true;
    while (const passwd *entry = fgetpwent(file)) {
        if (entry->pw_uid == uid) {
            std::size_t length = std::strlen(entry->pw_name);
            fits = length < sizeof name;
            if (fits)
                std::memcpy(name, entry->pw_name, length + 1);
            rights.gid = entry->pw_gid;
            found = true;
            break;
        }
    }
    bool read = !std::ferror(file);
    if (std::fclose(file) != 0 || !read || !fits)
        return Listed::Unreadable;
    return found ? Listed::Yes : Listed::No;
}

bool overLimit = false;
uid_t overLimitUser = 0;

// A user's groups as they are read: a file may list one twice, so they are
// sorted and told apart whenever the list is full, and it is too long only
// when that leaves no room.
struct GroupList {
    gid_t *gids = nullptr;
    std::size_t count = 0;
    std::size_t capacity = 0;
    std::size_t limit = 0;
};

int byId(const void *a, const void *b)
{
    gid_t x = *static_cast<const gid_t *>(a), y = *static_cast<const gid_t *>(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

void withoutRepeats(GroupList &list)
{
    if (list.count == 0)
        return;
    std::qsort(list.gids, list.count, sizeof(gid_t), byId);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < list.count; i++) {
        if (kept == 0 || list.gids[kept - 1] != list.gids[i])
            list.gids[kept++] = list.gids[i];
    }
    list.count = kept;
}

// False when memory can't be had, or the groups are more than the limit.
bool addGroup(GroupList &list, gid_t gid)
{
    if (list.count == list.capacity) {
        withoutRepeats(list);
        if (list.count > list.limit)
            return false;
    }
    if (list.count == list.capacity) {
        std::size_t grown = list.capacity == 0 ? 32 : list.capacity * 2;
        if (grown > list.limit + 1)
            grown = list.limit + 1;
        auto *gids = static_cast<gid_t *>(std::realloc(list.gids, grown * sizeof(gid_t)));
        if (gids == nullptr)
            return false;
        list.gids = gids;
        list.capacity = grown;
    }
    list.gids[list.count++] = gid;
    return true;
}

// The kernel's limit on a process's supplementary groups.
std::size_t groupLimit()
{
    long limit = sysconf(_SC_NGROUPS_MAX);
    return limit > 0 ? static_cast<std::size_t>(limit) : NGROUPS_MAX;
}

// The primary group, then each group that lists the name as a member.
bool groupsOf(const char *name, Rights &rights)
{
    GroupList list;
    list.limit = groupLimit();
    std::FILE *file = std::fopen("/etc/group", "re");
    if (file == nullptr)
        return false;
    bool fits = addGroup(list, rights.gid);
    while (const group *entry = fgetgrent(file)) {
        for (char *const *member = entry->gr_mem; fits && *member != nullptr; member++) {
            if (std::strcmp(*member, name) == 0)
                fits = addGroup(list, entry->gr_gid);
        }
    }
    bool read = !std::ferror(file);
    if (std::fclose(file) != 0 || !read || list.gids == nullptr) {
        std::free(list.gids);
        return false;
    }
    withoutRepeats(list);
    if (!fits || list.count > list.limit) {
        if (list.count > list.limit) {
            overLimit = true;
            overLimitUser = rights.uid;
        }
        std::free(list.gids);
        return false;
    }
    rights.groups = list.gids;
    rights.groupCount = static_cast<int>(list.count);
    return true;
}

// The users read so far, each once for the run, their groups held here
// for every copy of their rights: a run meets two at most, one on TARGET's
// path and one on DIR's.
constexpr int usersKept = 4;
Rights kept[usersKept];
int keptCount = 0;

// users.uid's gid and groups, as the files list them; false, with errno,
// where they can't be had.
bool knownUser(Rights &users)
{
    for (int i = 0; i < keptCount; i++) {
        if (kept[i].uid == users.uid) {
            users = kept[i];
            return true;
        }
    }
    char name[LOGIN_NAME_MAX + 1];
    switch (userOf(users.uid, users, name)) {
    case Listed::Yes:
        break;
    case Listed::No:
        errno = EACCES;
        return false;
    case Listed::Unreadable:
        errno = EPERM;
        return false;
    }
    if (keptCount == usersKept || !groupsOf(name, users)) {
        errno = EPERM;
        return false;
    }
    kept[keptCount++] = users;
    return true;
}

} // namespace

// The user wholly or not at all: one the files do not list has no groups
// to take on; a run that can't change its ids can't be them.
bool becomeUser(uid_t uid, Rights &rights)
{
    Rights users;
    users.asUser = true;
    users.uid = uid;
    if (!knownUser(users))
        return false;
    if (!mayChangeIds()) {
        errno = EACCES;
        return false;
    }
    if (!takeOn(users)) {
        errno = EPERM;
        return false;
    }
    rights = users;
    return true;
}

Privilege privilege()
{
    if (geteuid() == 0)
        return Privilege::Held;
    Capabilities capabilities;
    if (!readCapabilities(capabilities))
        return Privilege::Unknown;
    return (capabilities.data[0].effective & passPermissions) != 0 ? Privilege::Held : Privilege::None;
}

bool takeOnRights(const Rights &rights) { return !rights.asUser || takeOnRights(rights, privilege()); }

bool takeOnRights(const Rights &rights, Privilege held)
{
    if (!rights.asUser || held == Privilege::None)
        return true;
    return held == Privilege::Held && takeOn(rights);
}

bool giveBackRights() { return backToOwnRights(); }

bool holdingOwnRights() { return !ownRightsLost; }

bool overGroupLimit(uid_t &uid)
{
    uid = overLimitUser;
    return overLimit;
}

bool becomeCaller()
{
    uid_t uid = getuid();
    gid_t gid = getgid();
    // The kernel marks a start secure alike for setuid, setgid and file
    // capabilities (and an ordinary user's ambient set does not): each is
    // privilege the caller did not hold.
    if (getauxval(AT_SECURE) == 0 && uid == geteuid() && gid == getegid())
        return true;
    if (setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0)
        return false;
    uid_t realUid, effectiveUid, savedUid;
    gid_t realGid, effectiveGid, savedGid;
    if (getresuid(&realUid, &effectiveUid, &savedUid) != 0 || getresgid(&realGid, &effectiveGid, &savedGid) != 0 ||
        effectiveUid != uid || savedUid != uid || effectiveGid != gid || savedGid != gid)
        return false;
    if (uid == 0)
        return true;
    // The kernel clears them on leaving uid 0, unless the secure bits keep
    // them: nothing of root's stays with an ordinary caller.
    Capabilities none{};
    Capabilities now;
    if (!writeCapabilities(none) || !readCapabilities(now))
        return false;
    for (const auto &word : now.data) {
        if (word.effective != 0 || word.permitted != 0)
            return false;
    }
    return true;
}
