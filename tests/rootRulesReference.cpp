#include "rootRulesReference.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hiddenNames.h"

namespace {

// What the reference's children fill in for it.
struct Shared {
    Met met;
    // Names of the case's that the runs removed, in its folder, by its
    // device and inode.
    struct Gone {
        dev_t dev;
        ino_t ino;
        char name[256];
    } gone[8];
    int goneCount;
    mode_t mode;
    std::size_t size;
    char name[256];
    char bytes[1 << 20];
};
Shared *shared = nullptr;

// ---- Accounts, read here in a way of this check's own -----------------

std::vector<std::string> split(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return parts;
        start = end + 1;
    }
}

std::vector<std::vector<std::string>> records(const char *path)
{
    std::vector<std::vector<std::string>> all;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty())
            all.push_back(split(line, ':'));
    }
    return all;
}

struct Account {
    bool listed = false;
    gid_t gid = 0;
    std::string name;
};

Account accountOf(uid_t uid)
{
    for (const auto &fields : records("/etc/passwd")) {
        if (fields.size() >= 4 && fields[2] == std::to_string(uid))
            return {true, static_cast<gid_t>(std::stoul(fields[3])), fields[0]};
    }
    return {};
}

std::vector<gid_t> groupsOf(const Account &account)
{
    std::vector<gid_t> gids{account.gid};
    for (const auto &fields : records("/etc/group")) {
        if (fields.size() < 4)
            continue;
        std::vector<std::string> members = split(fields[3], ',');
        auto gid = static_cast<gid_t>(std::stoul(fields[2]));
        if (std::find(members.begin(), members.end(), account.name) != members.end() &&
            std::find(gids.begin(), gids.end(), gid) == gids.end())
            gids.push_back(gid);
    }
    return gids;
}

bool setCapabilities(__u32 effective, __u32 permitted, __u32 inheritable)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    data[0] = {effective, permitted, inheritable};
    return syscall(SYS_capset, &header, data) == 0;
}

// The capability taken from the bounding set, and, where no exec follows
// to apply it, from the sets this process holds too.
bool dropFromBounding(int capability, bool starting)
{
    if (prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0)
        return false;
    if (starting)
        return true;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    data[CAP_TO_INDEX(capability)].effective &= ~CAP_TO_MASK(capability);
    data[CAP_TO_INDEX(capability)].permitted &= ~CAP_TO_MASK(capability);
    return syscall(SYS_capset, &header, data) == 0;
}

bool setGroups(const std::vector<gid_t> &gids) { return setgroups(gids.size(), gids.empty() ? nullptr : gids.data()) == 0; }

// This process becomes the party wholly: its ids, its groups, no capability.
bool becomeParty(uid_t uid, gid_t gid, const std::vector<gid_t> &gids)
{
    return setGroups(gids) && setresgid(gid, gid, gid) == 0 && setresuid(uid, uid, uid) == 0 &&
           setCapabilities(0, 0, 0) && geteuid() == uid && getegid() == gid;
}

bool becomeUser(uid_t uid)
{
    Account account = accountOf(uid);
    return account.listed && becomeParty(uid, account.gid, groupsOf(account));
}

uid_t callerOf(const Case &c) { return c.setting == Setting::UserWithCap ? runUser : 0; }

// Whether a group of this process's own, not its primary one, is the
// object's: then its groups decide on it.
bool ownGroupDecides(const struct stat &object)
{
    if (geteuid() == 0 || object.st_gid == getegid())
        return false;
    gid_t gids[NGROUPS_MAX];
    int count = getgroups(NGROUPS_MAX, gids);
    return std::find(gids, gids + (count < 0 ? 0 : count), object.st_gid) != gids + (count < 0 ? 0 : count);
}

// ---- Who may write a folder, and what everyone may do ------------------

std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The parties the kernel is asked as: each listed user wholly, the unlisted
// one with no group, and someone else in each one group of the tree's, or
// in none, who stands for however many others there are.
struct Asked {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> gids;
};

std::vector<Asked> everyone()
{
    std::vector<Asked> parties;
    for (uid_t uid : {runUser, userA, userB}) {
        Account account = accountOf(uid);
        if (account.listed)
            parties.push_back({uid, account.gid, groupsOf(account)});
    }
    parties.push_back({unlistedUser, 64399, {}});
    std::vector<gid_t> gids(std::begin(treeGroups), std::end(treeGroups));
    gids.push_back(64399);
    for (gid_t gid : gids)
        parties.push_back({anyoneElse, gid, {gid}});
    return parties;
}

// Whether the party may do what mode asks of each object open as fds, one
// answer a byte, asked of the kernel in a child that is the party wholly.
std::vector<bool> mayAll(const Asked &party, const std::vector<int> &fds, int mode)
{
    std::vector<bool> answers(fds.size(), false);
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return answers;
    pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        bool became = becomeParty(party.uid, party.gid, party.gids);
        std::string bytes;
        for (int fd : fds)
            bytes += became && faccessat(AT_FDCWD, procPath(fd).c_str(), mode, AT_EACCESS) == 0 ? 'y' : 'n';
        _exit(write(pipeFds[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) ? 0 : 1);
    }
    close(pipeFds[1]);
    std::vector<char> bytes(fds.size());
    std::size_t got = 0;
    ssize_t n = 1;
    while (pid > 0 && got < bytes.size() && (n = read(pipeFds[0], bytes.data() + got, bytes.size() - got)) > 0)
        got += static_cast<std::size_t>(n);
    close(pipeFds[0]);
    int status = 0;
    if (pid > 0)
        waitpid(pid, &status, 0);
    for (std::size_t i = 0; i < got; i++)
        answers[i] = bytes[i] == 'y';
    return answers;
}

bool everyoneMayHere(int fd, int mode)
{
    for (const Asked &party : everyone()) {
        if (!mayAll(party, {fd}, mode)[0])
            return false;
    }
    return true;
}

// Whether everyone may do what mode asks of the object open as fd. Asked
// of the asker, a process of root's started before any case's settings,
// since the one asking may be a user by then and can't become the others.
int asker = -1;

// One ask: the access as its data, the object as a descriptor beside it.
struct Ask {
    int mode;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    iovec data{};
    msghdr message{};
    explicit Ask(int access) : mode(access)
    {
        data = {&mode, sizeof mode};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
    }
    Ask(const Ask &) = delete;
    Ask &operator=(const Ask &) = delete;
};

bool everyoneMay(int fd, int mode)
{
    // The object is handed over as this process's /proc shows it: without
    // /proc, nobody can be asked for.
    struct stat status;
    if (stat(procPath(fd).c_str(), &status) != 0)
        return false;
    Ask ask(mode);
    cmsghdr *header = CMSG_FIRSTHDR(&ask.message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    char answer = 0;
    return sendmsg(asker, &ask.message, 0) == static_cast<ssize_t>(sizeof mode) && read(asker, &answer, 1) == 1 &&
           answer == 'y';
}

[[noreturn]] void answerAsks(int socket)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;) {
        Ask ask(0);
        ssize_t got = recvmsg(socket, &ask.message, MSG_CMSG_CLOEXEC);
        if (got <= 0)
            _exit(0);
        int mode = ask.mode;
        cmsghdr *header = CMSG_FIRSTHDR(&ask.message);
        int fd = -1;
        if (header != nullptr && header->cmsg_type == SCM_RIGHTS)
            std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
        char answer = fd >= 0 && everyoneMayHere(fd, mode) ? 'y' : 'n';
        if (fd >= 0)
            close(fd);
        if (write(socket, &answer, 1) != 1)
            _exit(1);
    }
}

constexpr long rootOnly = -1;
constexpr long several = -2;
std::map<std::pair<dev_t, ino_t>, long> writers;

void foldersIn(const std::string &path, std::vector<std::string> &folders)
{
    folders.push_back(path);
    if (DIR *dir = opendir(path.c_str())) {
        while (const dirent *entry = readdir(dir)) {
            struct stat status;
            std::string name = entry->d_name;
            if (name != "." && name != ".." && lstat((path + "/" + name).c_str(), &status) == 0 &&
                S_ISDIR(status.st_mode))
                foldersIn(path + "/" + name, folders);
        }
        closedir(dir);
    }
}

long writerOf(int folder)
{
    struct stat status;
    if (fstat(folder, &status) != 0)
        return several;
    auto found = writers.find({status.st_dev, status.st_ino});
    if (found != writers.end())
        return found->second;
    return status.st_uid == 0 ? rootOnly : static_cast<long>(status.st_uid);
}

// ---- How many names a thing has, by the case's own record -------------

// Each name the case made, by its folder and its name, and the thing it
// names: a hard link's and a moved entry's is the one it was made from.
using NameAt = std::tuple<dev_t, ino_t, std::string>;
std::map<NameAt, std::string> thingNamed;

bool removedByRun(const NameAt &at)
{
    for (int i = 0; i < shared->goneCount; i++) {
        const Shared::Gone &gone = shared->gone[i];
        if (gone.dev == std::get<0>(at) && gone.ino == std::get<1>(at) && gone.name == std::get<2>(at))
            return true;
    }
    return false;
}

NameAt nameAt(int folder, const std::string &name)
{
    struct stat status;
    if (fstat(folder, &status) != 0)
        return {0, 0, name};
    return {status.st_dev, status.st_ino, name};
}

// How many names the thing named so in folder has, as the case made them,
// less those a run removed; what the case did not make (a run's own, the
// machine's) is a thing of one name.
int namesOf(int folder, const std::string &name)
{
    NameAt at = nameAt(folder, name);
    auto found = thingNamed.find(at);
    if (found == thingNamed.end() || removedByRun(at))
        return 1;
    int names = 0;
    for (const auto &[other, thing] : thingNamed) {
        if (thing == found->second && !removedByRun(other))
            names++;
    }
    return names;
}

// A name a run removed, for the record of its children to come.
void forgetName(int folder, const std::string &name)
{
    NameAt at = nameAt(folder, name);
    if (shared->goneCount >= static_cast<int>(std::size(shared->gone)) ||
        thingNamed.find(at) == thingNamed.end())
        return;
    Shared::Gone &gone = shared->gone[shared->goneCount++];
    gone.dev = std::get<0>(at);
    gone.ino = std::get<1>(at);
    std::snprintf(gone.name, sizeof gone.name, "%s", name.c_str());
}

// The FUSE mounts the case made, by their device, and who made each.
std::map<dev_t, uid_t> fuseMadeBy;

// ---- Looking a path up as whoever is responsible ----------------------

// Who the steps are done as: the run, or a user wholly; everyone: a step
// past an entry several could have put there, done only where every party
// the kernel is asked as may do it.
struct Party {
    bool user = false;
    uid_t uid = 0;
    bool everyone = false;
};

// What lies beyond an entry that owner answers for is owner's to reach: the
// party stays where owner is root, the caller or the party itself, or where
// everyone's answer is asked already; else this process becomes owner,
// unless a user is responsible already or owner can't be had.
bool handTo(uid_t owner, const Case &c, Party &party)
{
    if (party.everyone || owner == 0 || owner == callerOf(c) || (party.user && owner == party.uid))
        return true;
    if (party.user || !becomeUser(owner))
        return false;
    party.user = true;
    party.uid = owner;
    shared->met.crossings++;
    return true;
}

// Who answers for the entry name seen in the folder cur, by who the kernel
// lets write that folder: where nobody but root and the caller may, its own
// owner (a file the case gave several names, which root made there: root);
// where one user may, that user, whoever owns it; where several may,
// everyone, but for a folder in a sticky folder, which answers to its
// owner; on a FUSE mount a user made, that user. False when it is refused.
bool answerFor(int cur, const std::string &name, const struct stat &seen, const Case &c, Party &party)
{
    auto mount = fuseMadeBy.find(seen.st_dev);
    if (mount != fuseMadeBy.end()) {
        // Without /proc nothing tells the run who made a mount.
        if (c.setting == Setting::RootWithoutProc)
            return false;
        if (mount->second != 0) {
            shared->met.fuseUser = true;
            return handTo(mount->second, c, party);
        }
    }
    long writer = writerOf(cur);
    if (writer == static_cast<long>(callerOf(c)))
        writer = rootOnly;
    bool severalNames = !S_ISDIR(seen.st_mode) && namesOf(cur, name) > 1;
    shared->met.hardLink = shared->met.hardLink || severalNames;
    struct stat folder;
    if (writer == several) {
        if (fstat(cur, &folder) == 0 && (folder.st_mode & S_ISVTX) != 0 && S_ISDIR(seen.st_mode)) {
            shared->met.stickyOwner = true;
            return handTo(seen.st_uid, c, party);
        }
        shared->met.everyone = true;
        party.everyone = true;
        return true;
    }
    if (writer >= 0) {
        shared->met.folderOwner = shared->met.folderOwner || static_cast<uid_t>(writer) != seen.st_uid;
        return handTo(static_cast<uid_t>(writer), c, party);
    }
    if (severalNames && !S_ISLNK(seen.st_mode))
        return true;
    return handTo(seen.st_uid, c, party);
}

// The object at path from at, as an O_PATH descriptor, each step taken by
// the party responsible for it. A run without privilege is the kernel's
// from end to end.
int lookUp(int at, const std::string &path, const Case &c, Party &party, struct stat &status)
{
    if (!privileged(c.setting)) {
        int fd = openat(at, path.c_str(), O_PATH | O_CLOEXEC);
        if (fd >= 0 && fstat(fd, &status) != 0)
            return -1;
        return fd;
    }
    std::string rest = path;
    int cur = rest[0] == '/' ? open("/", O_PATH | O_DIRECTORY | O_CLOEXEC) : openat(at, ".", O_PATH | O_CLOEXEC);
    std::size_t pos = 0;
    int links = 0;
    while (cur >= 0) {
        while (pos < rest.size() && rest[pos] == '/')
            pos++;
        if (pos >= rest.size())
            break;
        std::size_t end = rest.find('/', pos);
        if (end == std::string::npos)
            end = rest.size();
        std::string part = rest.substr(pos, end - pos);
        pos = end;
        if (part == ".")
            continue;
        int next = openat(cur, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat seen;
        if (next < 0 || fstat(next, &seen) != 0 || !answerFor(cur, part, seen, c, party))
            return -1;
        if (party.everyone && S_ISDIR(seen.st_mode) && !everyoneMay(next, X_OK))
            return -1;
        if (!S_ISLNK(seen.st_mode)) {
            cur = next;
            continue;
        }
        // Whether the kernel follows it at all, asked of the kernel; where
        // the party may not search the folder to ask, the mount tells.
        int followed = openat(cur, part.c_str(), O_PATH | O_CLOEXEC);
        int why = errno;
        struct statvfs mount;
        bool mountFollowsNone = fstatvfs(next, &mount) == 0 && (mount.f_flag & 0x2000) != 0;
        if (followed < 0 && (why == ELOOP || mountFollowsNone)) {
            shared->met.nosymfollow = shared->met.nosymfollow || mountFollowsNone;
            return -1;
        }
        if (followed >= 0)
            close(followed);
        if (++links > 40)
            return -1;
        char text[PATH_MAX];
        ssize_t got = readlinkat(next, "", text, sizeof text);
        if (got <= 0)
            return -1;
        rest = std::string(text, static_cast<std::size_t>(got)) + rest.substr(pos);
        pos = 0;
        if (rest[0] == '/')
            cur = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    if (cur >= 0 && fstat(cur, &status) != 0)
        return -1;
    return cur;
}

// An object reached opened anew through its descriptor; without /proc, a
// folder from within itself.
int reopen(int reached, int flags)
{
    int fd = open(procPath(reached).c_str(), flags | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && (flags & O_DIRECTORY) != 0)
        fd = openat(reached, ".", flags | O_CLOEXEC);
    return fd;
}

void splitTarget(const std::string &target, std::string &dir, std::string &name)
{
    std::size_t slash = target.rfind('/');
    name = slash == std::string::npos ? target : target.substr(slash + 1);
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
}

// 0 when the target is gone (or was missing), with what a run cut short
// left at its hidden names: a regular file with one name, of whoever makes
// the target, that they may open.
int removeTargetAt(int dir, const std::string &name, const Party &party)
{
    std::vector<std::string> leftovers;
    for (const std::string &hidden : hiddenNamesOf(name)) {
        int at = openat(dir, hidden.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat status;
        if (at < 0 || fstat(at, &status) != 0 || !S_ISREG(status.st_mode) || namesOf(dir, hidden) != 1 ||
            status.st_uid != geteuid())
            continue;
        if (open(procPath(at).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC) >= 0)
            leftovers.push_back(hidden);
    }
    struct stat folder, target;
    bool present = fstatat(dir, name.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0;
    int removed = unlinkat(dir, name.c_str(), 0);
    int error = errno;
    if (party.user && present && fstat(dir, &folder) == 0 && (folder.st_mode & S_ISVTX) != 0)
        shared->met.sticky = true;
    if (party.user && removed != 0 && error != ENOENT)
        shared->met.capability = true;
    if (removed != 0 && error != ENOENT)
        return 1;
    if (removed == 0)
        forgetName(dir, name);
    for (const std::string &hidden : leftovers) {
        if (unlinkat(dir, hidden.c_str(), 0) == 0)
            forgetName(dir, hidden);
    }
    return 0;
}

enum Stage { DirRefused = 1, Empty, TooLong, EntryRefused, ReadFailed, Read };

// "./" DIR "/" NAME for a relative DIR, DIR "/" NAME for an absolute one,
// as the tool reports it; empty when it is longer than 319 characters.
std::string reported(const std::string &dir, const std::string &name)
{
    std::string path = (dir[0] == '/' ? "" : "./") + dir + "/" + name;
    return path.size() > 319 ? std::string() : path;
}

// DIR listed, the pick made as the tool makes it, and the entry read to its
// end, each step by the party responsible.
int readPickAsResponsible(const Case &c, const std::string &dirPath, unsigned firstRand)
{
    Party party;
    struct stat status;
    int reached = lookUp(AT_FDCWD, dirPath, c, party, status);
    if (reached >= 0 && party.everyone && !everyoneMay(reached, R_OK | X_OK))
        reached = -1;
    int fd = reached < 0 || !S_ISDIR(status.st_mode) ? -1 : reopen(reached, O_RDONLY | O_DIRECTORY);
    DIR *dir = fd < 0 ? nullptr : fdopendir(fd);
    if (dir == nullptr) {
        shared->met.capability = shared->met.capability || party.user;
        return DirRefused;
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent *entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    if (errno != 0)
        return DirRefused;
    if (names.empty())
        return Empty;
    const std::string &name = names[firstRand % names.size()];
    std::snprintf(shared->name, sizeof shared->name, "%s", name.c_str());
    if (reported(dirPath, name).empty())
        return TooLong;
    struct stat entry;
    int at = lookUp(dirfd(dir), name, c, party, entry);
    bool forAll = at < 0 || !party.everyone || everyoneMay(at, R_OK);
    int in = at < 0 || !S_ISREG(entry.st_mode) || !forAll ? -1 : reopen(at, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (in >= 0 || at >= 0)
        shared->met.groups = shared->met.groups || ownGroupDecides(entry);
    if (in < 0) {
        shared->met.capability = shared->met.capability || party.user;
        return EntryRefused;
    }
    shared->mode = entry.st_mode & 0666;
    // The file's content is all it gives to its end, whatever size it reports.
    shared->size = 0;
    ssize_t got = 1;
    while (shared->size < sizeof shared->bytes &&
           (got = read(in, shared->bytes + shared->size, sizeof shared->bytes - shared->size)) > 0)
        shared->size += static_cast<std::size_t>(got);
    shared->met.sizeless = shared->met.sizeless || (entry.st_size == 0 && shared->size > 0);
    return got == 0 ? Read : ReadFailed;
}

// TARGET's side in one child, which holds its folder from the removal to
// the making, as a run does: it says whether the removal was allowed, then
// waits to be told to make the target, with the chosen file's bits.
struct TargetSide {
    pid_t pid = -1;
    int said = -1;
    int told = -1;
};

TargetSide startTargetSide(const Case &c, const std::string &root, const std::string &target)
{
    int said[2], told[2];
    TargetSide side;
    if (pipe2(said, O_CLOEXEC) != 0 || pipe2(told, O_CLOEXEC) != 0)
        return side;
    side.pid = fork();
    if (side.pid == 0) {
        if (chdir(root.c_str()) != 0 || !takeSetting(c, false))
            _exit(100);
        Party party;
        std::string folder, name;
        splitTarget(target, folder, name);
        struct stat status;
        int dir = lookUp(AT_FDCWD, folder, c, party, status);
        if (dir >= 0 && party.everyone && !everyoneMay(dir, W_OK | X_OK))
            dir = -1;
        if (dir >= 0 && S_ISDIR(status.st_mode))
            shared->met.groups = shared->met.groups || ownGroupDecides(status);
        char removed = dir >= 0 && S_ISDIR(status.st_mode) && removeTargetAt(dir, name, party) == 0 ? 'r' : 'n';
        char go = 0;
        if (write(said[1], &removed, 1) != 1 || removed != 'r' || read(told[0], &go, 1) != 1 || go != 'm')
            _exit(1);
        umask(c.umask);
        int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, shared->mode);
        if (fd < 0) {
            shared->met.full = shared->met.full || errno == ENOSPC;
            shared->met.capability = shared->met.capability || party.user;
            _exit(1);
        }
        shared->met.madeAsUser = shared->met.madeAsUser || party.user;
        // A copy the file system has no room for leaves the target empty.
        if (write(fd, shared->bytes, shared->size) != static_cast<ssize_t>(shared->size)) {
            shared->met.full = true;
            _exit(ftruncate(fd, 0) == 0 && close(fd) == 0 ? 2 : 1);
        }
        _exit(close(fd) == 0 ? 0 : 1);
    }
    close(said[1]);
    close(told[0]);
    side.said = said[0];
    side.told = told[1];
    return side;
}

// Tells the side to make the target or not; whether it made it, and wrote
// the copy there.
enum class Made { Not, Copied, Emptied };

Made finishTargetSide(TargetSide &side, bool make)
{
    char go = make ? 'm' : 'x';
    bool told = write(side.told, &go, 1) == 1;
    close(side.told);
    close(side.said);
    int status = 0;
    if (side.pid <= 0 || waitpid(side.pid, &status, 0) != side.pid || !told || !make || !WIFEXITED(status))
        return Made::Not;
    return WEXITSTATUS(status) == 0 ? Made::Copied : WEXITSTATUS(status) == 2 ? Made::Emptied : Made::Not;
}

// The part done in a child of its own, in the twin, with the run's
// credentials; its exit status.
int inChild(const Case &c, const std::string &root, const std::function<int()> &part)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(root.c_str()) != 0 || !takeSetting(c, false))
            _exit(100);
        _exit(part());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return 101;
    return WEXITSTATUS(status);
}

} // namespace

bool startReference()
{
    void *memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    shared = memory == MAP_FAILED ? nullptr : static_cast<Shared *>(memory);
    int sockets[2];
    if (shared == nullptr || socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0)
        return false;
    pid_t pid = fork();
    if (pid == 0) {
        close(sockets[0]);
        answerAsks(sockets[1]);
    }
    close(sockets[1]);
    asker = sockets[0];
    return pid > 0;
}

Met &met() { return shared->met; }

bool takeSetting(const Case &c, bool starting)
{
    switch (c.setting) {
    case Setting::Root:
        return setGroups(c.rootGroups) && (!c.dropSecondWord || (dropFromBounding(CAP_PERFMON, starting) &&
                                                                 dropFromBounding(CAP_BPF, starting)));
    case Setting::RootWithoutSetid:
        return setGroups(c.rootGroups) && (!c.dropSetuid || dropFromBounding(CAP_SETUID, starting)) &&
               (!c.dropSetgid || dropFromBounding(CAP_SETGID, starting));
    case Setting::RootKeepingCaps:
        return setGroups(c.rootGroups) && prctl(PR_SET_SECUREBITS, SECBIT_NO_SETUID_FIXUP, 0, 0, 0) == 0;
    case Setting::RootWithoutProc:
        return setGroups(c.rootGroups) && unshare(CLONE_NEWNS) == 0 &&
               mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               mount("tmpfs", "/proc", "tmpfs", 0, "size=4k") == 0;
    case Setting::UserWithCap: {
        Account account = accountOf(runUser);
        __u32 bit = CAP_TO_MASK(c.capability);
        return account.listed && prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) == 0 && setGroups(groupsOf(account)) &&
               setresgid(account.gid, account.gid, account.gid) == 0 && setresuid(runUser, runUser, runUser) == 0 &&
               setCapabilities(bit, bit, bit) &&
               (!starting || prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, c.capability, 0, 0) == 0);
    }
    case Setting::User:
    case Setting::SetuidRoot:
    case Setting::SetgidRoot:
    case Setting::FileCapabilities:
        return becomeUser(runUser);
    }
    return false;
}

void learnPlanted(const Case &c, const std::string &root)
{
    thingNamed.clear();
    fuseMadeBy.clear();
    shared->goneCount = 0;
    for (const Node &node : c.nodes) {
        struct stat mount;
        if (node.fuse != Node::NoFuse && stat((root + "/" + node.path).c_str(), &mount) == 0)
            fuseMadeBy[mount.st_dev] = node.fuse == Node::OwnersFuse ? node.uid : 0;
    }
    std::map<std::string, std::string> thingAt;
    for (const Node &node : c.nodes) {
        if (node.kind == Node::Dir)
            continue;
        std::string thing = node.path;
        if (node.kind == Node::HardLink || node.kind == Node::Moved) {
            auto source = thingAt.find(node.text);
            thing = source == thingAt.end() ? node.text : source->second;
        }
        if (node.kind == Node::Moved)
            thingAt.erase(node.text);
        thingAt[node.path] = thing;
    }
    for (const auto &[path, thing] : thingAt) {
        std::size_t slash = path.rfind('/');
        std::string folder = root + (slash == std::string::npos ? "" : "/" + path.substr(0, slash));
        int fd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            continue;
        thingNamed[nameAt(fd, slash == std::string::npos ? path : path.substr(slash + 1))] = thing;
        close(fd);
    }
}

void learnWriters(const std::string &root)
{
    writers.clear();
    std::vector<std::string> folders;
    foldersIn(root, folders);
    std::vector<int> fds;
    for (const std::string &folder : folders)
        fds.push_back(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // Its owner, who may give themselves the right, and whoever the kernel
    // lets write and search it; someone else stands for several.
    std::vector<std::set<uid_t>> who(fds.size());
    for (std::size_t i = 0; i < fds.size(); i++) {
        struct stat status;
        if (fds[i] >= 0 && fstat(fds[i], &status) == 0 && status.st_uid != 0)
            who[i].insert(status.st_uid);
    }
    for (const Asked &party : everyone()) {
        if (party.uid == unlistedUser)
            continue;
        std::vector<bool> may = mayAll(party, fds, W_OK | X_OK);
        for (std::size_t i = 0; i < fds.size(); i++) {
            if (may[i])
                who[i].insert(party.uid);
        }
    }
    for (std::size_t i = 0; i < fds.size(); i++) {
        struct stat status;
        if (fds[i] < 0 || fstat(fds[i], &status) != 0)
            continue;
        long writer = who[i].empty() ? rootOnly
                      : who[i].size() == 1 && who[i].count(anyoneElse) == 0 ? static_cast<long>(*who[i].begin())
                                                                              : several;
        writers[{status.st_dev, status.st_ino}] = writer;
        close(fds[i]);
    }
}

Outcome reference(const Case &c, const std::string &root, const std::string &target, const std::string &dir,
                  unsigned firstRand)
{
    shared->met.crossings = 0;
    TargetSide side = startTargetSide(c, root, target);
    char removed = 0;
    if (side.pid < 0 || read(side.said, &removed, 1) != 1 || removed != 'r') {
        finishTargetSide(side, false);
        return {"couldn't delete " + target + " \n", 255};
    }
    int stage = inChild(c, root, [&] { return readPickAsResponsible(c, dir, firstRand); });
    if (stage != Read && stage != EntryRefused && stage != ReadFailed)
        finishTargetSide(side, false);
    switch (stage) {
    case DirRefused:
        return {"Error opening directory: " + dir + " \n", 255};
    case Empty:
        return {"no file to choose from in " + dir + " \n", 255};
    case TooLong:
        return {"chosen path too long in " + dir + " \n", 255};
    case Read:
    case EntryRefused:
    case ReadFailed:
        break;
    default:
        return {"the reference failed (" + std::to_string(stage) + ")\n", -2};
    }
    std::string chosen = "randChosenFileName: " + reported(dir, shared->name) + " \n";
    // An entry that can't be read, or is cut short, still leaves the target
    // made, empty.
    if (stage != Read)
        shared->size = 0;
    if (stage == EntryRefused)
        shared->mode = 0666;
    std::string refused = chosen + "couldn't open randChosenFile or targetFile \n";
    Made made = finishTargetSide(side, true);
    if (made == Made::Not)
        return {refused, 255};
    if (stage == ReadFailed || made == Made::Emptied)
        return {chosen + "couldn't copy randChosenFile to targetFile \n", 255};
    return stage == EntryRefused ? Outcome{refused, 255} : Outcome{chosen, 0};
}
