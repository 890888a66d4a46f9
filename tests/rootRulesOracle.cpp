// Root's rules held to the kernel itself. From a seed, small trees are made
// (folders, files, FIFOs, links relative and absolute and in chains, owners
// root, the run's user, two others and one the password file does not list,
// sticky and setgid folders, sometimes a nosymfollow mount, files at the
// hidden names beside the target), with a TARGET and a DIR through them and
// a privilege setting for the run. Each case is done on three twin trees:
// by the tool, by the reference, which does the same request with the
// kernel's own checks as whoever the rules make responsible (a process that
// really is that user, no capability, no group), and by a control that
// keeps no rules. Two runs each; the tool must leave every tree, line and
// status as the reference does; the control must not, or the check is
// blind.

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "batterySeed.h"
#include "hiddenNames.h"
#include "randomPick.h"

namespace {

// The run's own user where the run is not root, two others the password
// file lists, and one it does not.
constexpr uid_t runUser = 64310;
constexpr gid_t runGroup = 64310;
constexpr uid_t userA = 64311;
constexpr uid_t userB = 64312;
// Left out of the password file below, so listed() answers false for it and lookUp refuses its
// links, there being no group to take on with it.
constexpr uid_t unlistedUser = 64313;
// Rng::of draws evenly from this list, so about one node in five is root's and the rest belong to
// users.
const uid_t owners[] = {0, runUser, userA, userB, unlistedUser};
// 65534 is the kernel's overflow group.
const gid_t groups[] = {0, runGroup, 64321, 64322, 65534, 64330};
// main binds this over /etc/passwd before a case runs. Its ids and groups must stay in step with
// listed(), by which the reference decides the same question.
const char passwd[] = "root:x:0:0:root:/root:/bin/sh\n"
                      "run:x:64310:64310::/nonexistent:/bin/sh\n"
                      "a:x:64311:64321::/nonexistent:/bin/sh\n"
                      "b:x:64312:64322::/nonexistent:/bin/sh\n";

// The reference's own reading of the password file above. gid is set only when the answer is true;
// on false it is left as it was, so callers must test the answer before they use it.
bool listed(uid_t uid, gid_t &gid)
{
    switch (uid) {
    case 0:
        gid = 0;
        return true;
    case runUser:
        gid = runGroup;
        return true;
    case userA:
        gid = 64321;
        return true;
    case userB:
        gid = 64322;
        return true;
    default:
        return false;
    }
}

// The declaration order is also the order of the counts in main's last lines, as they are kept in
// a map keyed by this type.
enum class Setting { Root, RootWithoutSetid, RootKeepingCaps, UserWithCap, User, RootWithoutProc };

const char *nameOf(Setting setting)
{
    switch (setting) {
    case Setting::Root:
        return "root";
    case Setting::RootWithoutSetid:
        return "root, its bounding set without CAP_SETUID or CAP_SETGID";
    case Setting::RootKeepingCaps:
        return "root with SECBIT_NO_SETUID_FIXUP";
    case Setting::UserWithCap:
        return "an ordinary user with an ambient capability";
    case Setting::User:
        return "an ordinary user";
    case Setting::RootWithoutProc:
        return "root without /proc";
    }
    return "?";
}

// A user with a capability counts as privileged too: the kernel would let it through folders
// closed to it, so its lookups go by the rules and not by the kernel's plain walk.
bool privileged(Setting setting) { return setting != Setting::User; }
// Whether the run can become the owner of a link it crosses, which takes both CAP_SETUID and
// CAP_SETGID. RootWithoutSetid lacks at least one of them and UserWithCap has neither, so lookUp
// refuses other users' links for those two.
bool takesIds(Setting setting)
{
    return setting == Setting::Root || setting == Setting::RootKeepingCaps || setting == Setting::RootWithoutProc;
}

// One object of a generated tree. For a hard link the mode and ids go unused, since it shares the
// inode of the file it names; for a symbolic link the mode is kept for describe() alone.
struct Node {
    enum Kind { Dir, File, Fifo, Link, HardLink } kind;
    std::string path;  // from the twin's root
    mode_t mode;
    uid_t uid;
    gid_t gid;
    std::string text;  // a file's bytes, a link's text ("@ROOT@" the twin's root), a hard link's file
    // Set on folders only: buildNode then mounts a nosymfollow tmpfs there, and what is placed in
    // the folder lies on that mount.
    bool mount = false;
};

// One test, rebuilt from its seed alone on the same machine: generate() fills all but the
// operands, and chooseOperands() adds those and the files at hidden names once a first tree stands
// on disk.
struct Case {
    std::uint64_t seed;
    Setting setting;
    int capability = -1;  // UserWithCap's
    // Used by RootWithoutSetid; generate() makes at least one of them true.
    bool dropSetuid = false, dropSetgid = false;
    mode_t umask = 022;
    std::vector<Node> nodes;
    std::string target, dir;  // "@ROOT@" stands for the twin's root
};

// The uid the run works as. It decides which links count as the run's own, which hidden files
// count as its leftovers, and who must own the new target.
uid_t runUid(const Case &c) { return c.setting == Setting::User || c.setting == Setting::UserWithCap ? runUser : 0; }
gid_t runGid(const Case &c) { return runUid(c) == 0 ? 0 : runGroup; }

// The seeded source of each choice. The engine's numbers are fixed by the C++ standard, but those
// of uniform_real_distribution are not, so a seed may give another case with another C++ library.
struct Rng {
    std::mt19937_64 engine;
    explicit Rng(std::uint64_t seed) : engine(seed) {}
    // n must not be 0, as it is the divisor; callers check for empty lists first.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(engine() % n); }
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(engine) < p; }
    template <typename T, std::size_t N> T of(const T (&items)[N]) { return items[below(N)]; }
};

std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    // The search goes on behind the inserted text, so a replacement that itself contains the
    // searched text is not replaced again.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string parentOf(const std::string &path)
{
    // A name directly in the root gives "", which is also how the root is written in generate()'s
    // list of folders.
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

// The link text from the folder `from` to `to`, both from the root.
std::string relative(const std::string &from, const std::string &to)
{
    std::vector<std::string> a, b;
    for (const std::string *path : {&from, &to}) {
        std::vector<std::string> &parts = path == &from ? a : b;
        std::size_t start = 0;
        while (start < path->size()) {
            std::size_t end = path->find('/', start);
            if (end == std::string::npos)
                end = path->size();
            parts.push_back(path->substr(start, end - start));
            start = end + 1;
        }
    }
    // From d0/d1 to d0/f2 one part is common, so one "../" and then "f2" make "../f2". A folder to
    // itself leaves nothing and becomes ".". Working on the text alone is right because links are
    // placed in real folders, so ".." leads where the text says.
    std::size_t common = 0;
    while (common < a.size() && common < b.size() && a[common] == b[common])
        common++;
    std::string text;
    for (std::size_t i = common; i < a.size(); i++)
        text += "../";
    for (std::size_t i = common; i < b.size(); i++)
        text += b[i] + (i + 1 < b.size() ? "/" : "");
    return text.empty() ? "." : text;
}

// main sets this from a probe mount before the first case. It also decides whether generate()
// makes certain draws, so one seed can give different trees on kernels with and without such
// mounts.
bool nosymfollowWorks = true;
// The process id that expand() puts for "@HELPER@". main forks it before the first tree is built,
// and the three twins share it, so their links carry the same text.
pid_t helper = -1;

// Draws the setting and the tree. Nodes are listed so that a folder comes before what lies in it,
// as place() picks from folders already listed; build() relies on this order.
Case generate(std::uint64_t seed)
{
    Rng rng(seed);
    Case c;
    c.seed = seed;
    const Setting settings[] = {Setting::Root, Setting::Root, Setting::RootWithoutSetid, Setting::RootKeepingCaps,
                                Setting::UserWithCap, Setting::User, Setting::RootWithoutProc};
    // Root stands twice in the list, so plain root gets two cases in seven and the other settings
    // one each.
    c.setting = rng.of(settings);
#ifdef TOSSFILE_SANITIZED
    // The sanitizers' runtime needs /proc itself.
    if (c.setting == Setting::RootWithoutProc)
        c.setting = Setting::Root;
#endif
    const int capabilities[] = {CAP_DAC_READ_SEARCH, CAP_DAC_OVERRIDE, CAP_FOWNER};
    // Drawn whatever the setting, like the two flags below, so that the draws which follow don't
    // shift with the setting.
    c.capability = rng.of(capabilities);
    c.dropSetuid = rng.chance(0.7);
    // Never neither: without the first drop the second is certain. Both go in about 35 cases of
    // 100, setuid alone in 35 and setgid alone in 30.
    c.dropSetgid = !c.dropSetuid || rng.chance(0.5);
    const mode_t umasks[] = {022, 002, 077, 0};
    c.umask = rng.of(umasks);

    // Open ones often enough that a run gets far.
    const mode_t dirModes[] = {0755, 0755, 0755, 0777, 0777, 0700, 0711, 0750, 0770, 01777, 01777, 01770,
                               02775, 02777, 02770, 0555, 01755};
    const mode_t fileModes[] = {0644, 0644, 0644, 0600, 0640, 0604, 0000, 0444, 0660, 0606};
    // "" is the twin's root, so neither list is ever empty and below() has something to draw from.
    std::vector<std::string> dirs{""};
    std::vector<std::string> all{""};
    auto place = [&](const std::string &name) {
        std::string parent = dirs[rng.below(dirs.size())];
        return parent.empty() ? name : parent + "/" + name;
    };
    std::size_t dirCount = 3 + rng.below(5);
    bool mounted = false;
    for (std::size_t i = 0; i < dirCount; i++) {
        Node node{Node::Dir, place("d" + std::to_string(i)), rng.of(dirModes), rng.of(owners), rng.of(groups), ""};
        // At most one mount in a tree. Once there is one, or where the kernel has none, chance()
        // isn't called and no number is used up.
        node.mount = nosymfollowWorks && !mounted && rng.chance(0.15);
        mounted = mounted || node.mount;
        c.nodes.push_back(node);
        dirs.push_back(node.path);
        all.push_back(node.path);
    }
    std::size_t fileCount = 3 + rng.below(7);
    for (std::size_t i = 0; i < fileCount; i++) {
        std::string name = "f" + std::to_string(i);
        // The text names the file and the case, so a snapshot shows which file a target was copied
        // from.
        Node node{Node::File, place(name), rng.of(fileModes), rng.of(owners), rng.of(groups),
                  name + " of case " + std::to_string(seed) + "\n"};
        c.nodes.push_back(node);
        all.push_back(node.path);
    }
    if (rng.chance(0.3)) {
        c.nodes.push_back({Node::Fifo, place("p"), 0644, rng.of(owners), rng.of(groups), ""});
        all.push_back(c.nodes.back().path);
    }
    std::size_t linkCount = 3 + rng.below(7);
    // A link is added to the list after its own text is chosen, so it can lead to earlier links
    // but not to itself or later ones: chains arise, endless circles don't.
    for (std::size_t i = 0; i < linkCount; i++) {
        std::string path = place("l" + std::to_string(i));
        std::string text;
        // Six links in a hundred lead to the helper's memory map, where the answer depends on who
        // opens it; about four in a hundred dangle.
        if (rng.chance(0.06)) {
            text = "/proc/@HELPER@/maps";
        } else if (rng.chance(0.04)) {
            text = "nothing";
        } else {
            std::string to = all[rng.below(all.size())];
            // Three in ten are absolute. "@ROOT@" stays in the text until a twin is built, since
            // each twin has a root of its own.
            text = rng.chance(0.3) ? "@ROOT@/" + to : relative(parentOf(path), to);
        }
        // Most links are users'; root's are followed as the kernel does.
        c.nodes.push_back({Node::Link, path, 0777, rng.of(owners), rng.of(groups), text});
        all.push_back(path);
    }
    return c;
}

// What is open here for the reference's children to fill.
struct Shared {
    int crossings;  // users' links the reference took its rights from, this run
    int stage;
    // The permission bits asked for the new target, before the umask: the chosen file's, or 0666
    // when the entry was refused.
    mode_t mode;
    std::size_t size;
    // The picked entry's name. 256 bytes hold the longest name Linux allows, 255, and its ending
    // zero.
    char name[256];
    // Where the target's folder physically is, so that the parent can reach the new file without
    // passing a user's link again.
    char dirPath[4096];
    char bytes[1 << 20];
};
Shared *shared = nullptr;

// Reports errno, so it must be called right after the call that failed. It returns false so that
// callers can report and give up in one statement.
bool fail(const char *what)
{
    std::fprintf(stderr, "rootRulesOracle: %s: %s\n", what, std::strerror(errno));
    return false;
}

std::string expand(const std::string &text, const std::string &root)
{
    return replaced(replaced(text, "@ROOT@", root), "@HELPER@", std::to_string(helper));
}

// Makes the object first with narrow or plain bits, then sets owner and mode. The final chmod
// gives the exact bits, which mkdir, open and mkfifo would have lessened by the umask.
bool buildNode(const Node &node, const std::string &root)
{
    std::string path = root + "/" + node.path;
    bool made = true;
    switch (node.kind) {
    case Node::Dir:
        // The mount comes before the owner and mode are set below, so that those land on the
        // mounted file system's root, which is what a run sees, and not on the covered folder.
        made = mkdir(path.c_str(), 0755) == 0 &&
               (!node.mount || mount("tmpfs", path.c_str(), "tmpfs", MS_NOSYMFOLLOW, "size=1m") == 0);
        break;
    case Node::File: {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // A short write counts as a failure, since the twins must hold the same bytes to be
        // compared.
        made = fd >= 0 && write(fd, node.text.data(), node.text.size()) == static_cast<ssize_t>(node.text.size());
        made = fd >= 0 && close(fd) == 0 && made;
        break;
    }
    case Node::Fifo:
        made = mkfifo(path.c_str(), 0600) == 0;
        break;
    case Node::Link:
        made = symlink(expand(node.text, root).c_str(), path.c_str()) == 0;
        break;
    case Node::HardLink:
        // text is a path from the twin's root here, so the link joins two names of the same twin.
        made = link((root + "/" + node.text).c_str(), path.c_str()) == 0;
        break;
    }
    if (!made)
        return fail(path.c_str());
    // The inode is the other file's. Setting an owner or mode here would change that file too.
    if (node.kind == Node::HardLink)
        return true;
    // lchown, so that a link itself gets the owner and not what it leads to. The link's owner is
    // what the rules turn on.
    if (lchown(path.c_str(), node.uid, node.gid) != 0 ||
        (node.kind != Node::Link && chmod(path.c_str(), node.mode) != 0))
        return fail(path.c_str());
    return true;
}

bool build(const Case &c, const std::string &root)
{
    if (mkdir(root.c_str(), 0755) != 0)
        return fail(root.c_str());
    for (const Node &node : c.nodes) {
        if (!buildNode(node, root))
            return false;
    }
    return true;
}

// Doesn't follow links, thanks to lstat. A folder is emptied, then unmounted, then removed;
// without the unmount rmdir would fail on a mount point. On an ordinary folder the unmount fails
// and is ignored.
void removeTree(const std::string &path)
{
    struct stat status;
    if (lstat(path.c_str(), &status) != 0)
        return;
    if (S_ISDIR(status.st_mode)) {
        if (DIR *dir = opendir(path.c_str())) {
            // The names are gathered before anything is deleted, so the listing isn't changed
            // while it is being read.
            std::vector<std::string> names;
            while (const dirent *entry = readdir(dir)) {
                if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                    names.emplace_back(entry->d_name);
            }
            closedir(dir);
            for (const std::string &name : names)
                removeTree(path + "/" + name);
        }
        (void)umount2(path.c_str(), MNT_DETACH);
        (void)rmdir(path.c_str());
    } else {
        (void)unlink(path.c_str());
    }
}

// Sorted, so that the draws in chooseOperands and the order of the walk depend on the names and
// not on how the file system lists them. A folder that can't be opened gives an empty list.
std::vector<std::string> sortedNames(const std::string &path)
{
    std::vector<std::string> names;
    if (DIR *dir = opendir(path.c_str())) {
        while (const dirent *entry = readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.emplace_back(entry->d_name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A path from the root through folders as root sees them, links to
// folders taken often; empty for the root itself.
std::string walkFolders(const std::string &root, Rng &rng, double stop)
{
    std::string path;
    // At most three folders deep. With stop at 0.3, three walks in ten end at the root at once.
    for (int step = 0; step < 3 && !rng.chance(stop); step++) {
        std::vector<std::string> folders, links;
        for (const std::string &name : sortedNames(root + "/" + path)) {
            std::string full = root + "/" + (path.empty() ? name : path + "/" + name);
            struct stat status, own;
            // stat follows links, so a link to a folder counts as a folder; the lstat after it
            // tells the two apart. Such a link is in both lists.
            if (stat(full.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
                folders.push_back(name);
                if (lstat(full.c_str(), &own) == 0 && S_ISLNK(own.st_mode))
                    links.push_back(name);
            }
        }
        if (folders.empty())
            break;
        // Links are taken in six steps of ten where there are any, and can still be drawn from the
        // full list in the other four.
        const std::vector<std::string> &from = !links.empty() && rng.chance(0.6) ? links : folders;
        std::string name = from[rng.below(from.size())];
        path = path.empty() ? name : path + "/" + name;
    }
    return path;
}

// The operands, chosen on the first twin; then files at the target's hidden
// names, some of them, in the folder it leads to.
bool chooseOperands(Case &c, const std::string &root)
{
    // A generator of its own, started from a changed seed, so that these choices don't repeat the
    // numbers generate() drew and don't depend on how many it drew.
    Rng rng(c.seed ^ 0x9e3779b97f4a7c15u);
    std::string targetDir = walkFolders(root, rng, 0.3);
    std::string name = "t";
    // Generated nodes start with d, f, p or l, so "t" is normally missing at first. In three cases
    // of ten an existing name is taken instead, which may be a folder or a link.
    if (rng.chance(0.3)) {
        std::vector<std::string> names = sortedNames(root + "/" + targetDir);
        if (!names.empty())
            name = names[rng.below(names.size())];
    }
    c.target = targetDir.empty() ? name : targetDir + "/" + name;
    if (rng.chance(0.2))
        c.target = "@ROOT@/" + c.target;
    c.dir = walkFolders(root, rng, 0.2);
    // An empty walk means the twin's root, which is written "." because the programs are started
    // in it.
    if (c.dir.empty())
        c.dir = ".";
    if (rng.chance(0.15))
        c.dir += "/";
    if (rng.chance(0.2))
        c.dir = "@ROOT@/" + c.dir;

    char real[PATH_MAX];
    std::string full = root + "/" + (targetDir.empty() ? "." : targetDir);
    // The hidden files must lie where the target's folder really is, so links are resolved first.
    // A folder outside the twin gets none, and four in ten of the others get none by chance.
    if (realpath(full.c_str(), real) == nullptr || std::strncmp(real, root.c_str(), root.size()) != 0 ||
        !rng.chance(0.6))
        return true;
    // For a folder at the root's d0/d1 this leaves "/d0/d1", and the next step takes off the
    // slash, as node paths start without one.
    std::string at = std::string(real).substr(root.size());
    if (!at.empty())
        at = at.substr(1);
    std::vector<std::string> hidden = hiddenNamesOf(name);
    const mode_t modes[] = {0644, 0600, 0640, 0604, 0000, 0444};
    for (std::size_t which = 0; which < hidden.size(); which++) {
        // The first hidden name is always filled, the later ones in half of the cases.
        if (which > 0 && !rng.chance(0.5))
            continue;
        std::string path = at.empty() ? hidden[which] : at + "/" + hidden[which];
        // Six in ten belong to the run's own user, which is one of the marks of a leftover that
        // removeTargetAt looks for; the others are there to be left alone.
        Node node{Node::File, path, rng.of(modes), rng.chance(0.6) ? runUid(c) : rng.of(owners), rng.of(groups),
                  "at a hidden name in case " + std::to_string(c.seed) + "\n"};
        // A hard link to another file on the same file system: never a
        // leftover.
        struct stat folder, file;
        for (const Node &other : c.nodes) {
            // The device numbers are compared because a hard link can't cross file systems, and
            // one of the two folders may be on the nosymfollow mount.
            if (other.kind == Node::File && rng.chance(0.1) && stat(real, &folder) == 0 &&
                stat((root + "/" + other.path).c_str(), &file) == 0 && file.st_dev == folder.st_dev) {
                node = {Node::HardLink, path, 0, 0, 0, other.path};
                break;
            }
        }
        // Kept in the case as well as made at once: this twin already stands, while the other two
        // are built later from the list.
        c.nodes.push_back(node);
        if (!buildNode(node, root))
            return false;
    }
    return true;
}

// ---- Credentials ------------------------------------------------------

bool setCapabilities(__u32 effective, __u32 permitted, __u32 inheritable)
{
    // Version 3 of the call takes two blocks of 32 capabilities each; process id 0 means the
    // caller.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    // The second block stays zero, so capabilities numbered 32 and above are dropped whatever is
    // asked.
    data[0] = {effective, permitted, inheritable};
    return syscall(SYS_capset, &header, data) == 0;
}

bool becomeRunUser(gid_t gid, uid_t uid, bool keepCaps)
{
    // Groups first and the uid last: once the uid is no longer 0 the right to change groups is
    // gone. Keeping capabilities saves the permitted set alone, so the caller must set the
    // effective one again.
    return (!keepCaps || prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) == 0) && setgroups(0, nullptr) == 0 &&
           setresgid(gid, gid, gid) == 0 && setresuid(uid, uid, uid) == 0;
}

// The run's credentials, for the tool and the control, in the child before
// it starts them.
bool takeSetting(const Case &c)
{
    switch (c.setting) {
    case Setting::Root:
        return true;
    case Setting::RootWithoutSetid:
        // Dropping from the bounding set takes effect when the program is started, as root's
        // capabilities are then worked out anew within that set.
        return (!c.dropSetuid || prctl(PR_CAPBSET_DROP, CAP_SETUID, 0, 0, 0) == 0) &&
               (!c.dropSetgid || prctl(PR_CAPBSET_DROP, CAP_SETGID, 0, 0, 0) == 0);
    case Setting::RootKeepingCaps:
        // With this bit the kernel leaves the capabilities alone when the uid changes from 0, so a
        // change of ids by itself doesn't give up root's rights. The bit outlasts the start of the
        // program.
        return prctl(PR_SET_SECUREBITS, SECBIT_NO_SETUID_FIXUP, 0, 0, 0) == 0;
    case Setting::UserWithCap: {
        // The capability's number becomes a bit: CAP_FOWNER is 3, so the mask is 8.
        __u32 bit = CAP_TO_MASK(c.capability);
        // A capability can be made ambient only when it is both permitted and inheritable, hence
        // the three equal sets first. The ambient set is what an ordinary user's process keeps
        // when it starts a program.
        return becomeRunUser(runGroup, runUser, true) && setCapabilities(bit, bit, bit) &&
               prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, c.capability, 0, 0) == 0;
    }
    case Setting::User:
        return becomeRunUser(runGroup, runUser, false);
    case Setting::RootWithoutProc:
        // A second namespace for this child alone, made private before the mount, so the empty
        // /proc isn't seen by the parent or by later cases.
        return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               mount("tmpfs", "/proc", "tmpfs", 0, "size=4k") == 0;
    }
    return false;
}

// The same rights, as the reference holds them: root's settings are all
// root until a user's link is crossed.
bool takeReferenceSetting(const Case &c)
{
    // Nothing is inheritable here, because the reference does its work in this process and starts
    // no program. The missing ids and the missing /proc of root's settings are imitated by tests
    // in lookUp and its callers instead.
    if (c.setting == Setting::UserWithCap) {
        __u32 bit = CAP_TO_MASK(c.capability);
        return becomeRunUser(runGroup, runUser, true) && setCapabilities(bit, bit, 0);
    }
    if (c.setting == Setting::User)
        return becomeRunUser(runGroup, runUser, false);
    return true;
}

// Wholly the user: ids, no groups, no capability.
bool becomeUser(uid_t uid, gid_t gid)
{
    // Groups, then gid, then uid, while the right to change each is still there. The real,
    // effective and saved ids all change, so the process can't go back; that is why the reference
    // works in children.
    return setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 && setresuid(uid, uid, uid) == 0 &&
           setCapabilities(0, 0, 0) && geteuid() == uid && getegid() == gid;
}

// ---- The reference ----------------------------------------------------

struct Party {
    bool user = false;
    uid_t uid = 0;
};

// Opening this path opens again the very object the descriptor holds, with a permission check on
// the object itself and no second walk along its path.
std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The object at path from at, as an O_PATH descriptor, looked up by the
// responsible party: the run until the first link of another user, that
// user from there (a process that is them). The rules: a link on a
// nosymfollow mount is not followed; a third user's link is refused; a run
// that can't change its ids, or a user the password file does not list,
// refuses the other user's link. An unprivileged run is the kernel's.
int lookUp(int at, const std::string &path, const Case &c, Party &party, struct stat &status)
{
    if (!privileged(c.setting)) {
        int fd = openat(at, path.c_str(), O_PATH | O_CLOEXEC);
        if (fd >= 0 && fstat(fd, &status) != 0)
            return -1;
        return fd;
    }
    std::string rest = path;
    // at may be AT_FDCWD or an open folder; an absolute path starts from "/" whatever at is.
    int cur = rest[0] == '/' ? open("/", O_PATH | O_DIRECTORY | O_CLOEXEC) : openat(at, ".", O_PATH | O_CLOEXEC);
    std::size_t pos = 0;
    // Counted over the whole walk, links met inside other links' texts included.
    int links = 0;
    // Takes one part of the path at a time, so that the owner of a link is seen before it is
    // followed and the process can change identity in the middle. cur is the folder reached so
    // far, rest from pos what is still to walk.
    while (cur >= 0) {
        while (pos < rest.size() && rest[pos] == '/')
            pos++;
        // Trailing slashes end the walk here like the end of the text. Whether the object is a
        // folder is left for the callers to test.
        if (pos >= rest.size())
            break;
        std::size_t end = rest.find('/', pos);
        if (end == std::string::npos)
            end = rest.size();
        std::string part = rest.substr(pos, end - pos);
        pos = end;
        if (part == ".")
            continue;
        // O_PATH with O_NOFOLLOW opens the link itself, so the owner checked and the text read
        // below belong to the same object. ".." is opened like any other name and gives the
        // physical parent.
        int next = openat(cur, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat seen;
        if (next < 0 || fstat(next, &seen) != 0)
            return -1;
        if (!S_ISLNK(seen.st_mode)) {
            cur = next;
            continue;
        }
        // ST_NOSYMFOLLOW, which the C library may not name yet.
        struct statvfs mountFlags;
        // The 41st link is refused, the same limit as the kernel's. The flags are those of the
        // mount the link lies on, not of the one it leads to.
        if (++links > 40 || fstatvfs(next, &mountFlags) != 0 || (mountFlags.f_flag & 0x2000) != 0)
            return -1;
        uid_t owner = seen.st_uid;
        // Root's links, the run's own and further ones of the user already taken on are followed
        // with no change of identity. For a root run, userA's link switches to userA; a link of
        // userB after that is refused.
        if (owner != 0 && owner != runUid(c) && !(party.user && owner == party.uid)) {
            gid_t gid;
            // The order matters: becomeUser can't be undone and needs the gid that listed() fills
            // in, so it comes after each test that may refuse.
            if (party.user || !takesIds(c.setting) || !listed(owner, gid) || !becomeUser(owner, gid))
                return -1;
            // Told to the caller, so that later lookups and checks in this process go on as that
            // user.
            party = {true, owner};
            shared->crossings++;
        }
        char text[PATH_MAX];
        // An empty name reads the text of the link the descriptor holds. The result has no ending
        // zero, so its length is passed along.
        ssize_t got = readlinkat(next, "", text, sizeof text);
        if (got <= 0)
            return -1;
        // The link's text takes the place of its name. With "l1/f2" to walk and l1 reading
        // "../d3", rest becomes "../d3/f2" and the walk goes on from the folder that holds l1.
        rest = std::string(text, static_cast<std::size_t>(got)) + rest.substr(pos);
        pos = 0;
        if (rest[0] == '/')
            cur = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    if (cur >= 0 && fstat(cur, &status) != 0)
        return -1;
    return cur;
}

void splitTarget(const std::string &target, std::string &dir, std::string &name)
{
    // "d0/t" gives "d0" and "t", "t" gives "." and "t", and "/t" gives "/" and "t", so the folder
    // part is never empty.
    std::size_t slash = target.rfind('/');
    name = slash == std::string::npos ? target : target.substr(slash + 1);
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
}

// TARGET's folder as the responsible party reaches it: through a user's
// link, one that user may write and search, and not a sticky one of
// another's.
int targetFolder(const Case &c, const std::string &target, Party &party, std::string &name)
{
    std::string dir;
    splitTarget(target, dir, name);
    struct stat status;
    int fd = lookUp(AT_FDCWD, dir, c, party, status);
    if (fd < 0 || !S_ISDIR(status.st_mode))
        return -1;
    // Asked with the effective ids, which are the user's by now. The sticky test is stricter than
    // the kernel's: it refuses another's sticky folder even where the user could write in it.
    // Without a user's link, the removal itself shows what is allowed.
    if (party.user && (faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) != 0 ||
                       ((status.st_mode & S_ISVTX) != 0 && status.st_uid != party.uid)))
        return -1;
    return fd;
}

// 0 when the target is gone (or was missing), with what a run cut short
// left at its hidden names: a regular file of the run's uid with one link,
// that the party may open.
int removeTargetAt(const Case &c, int dir, const std::string &name)
{
    // Leftovers are picked out before the target is removed but deleted after it, so a refused
    // removal leaves them in place too.
    std::vector<std::string> leftovers;
    for (const std::string &hidden : hiddenNamesOf(name)) {
        int at = openat(dir, hidden.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat status;
        // A file with a second name has a link count of 2 and is passed over, as is another
        // owner's. Without /proc none is taken.
        if (at < 0 || fstat(at, &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1 ||
            status.st_uid != runUid(c) || c.setting == Setting::RootWithoutProc)
            continue;
        if (open(procPath(at).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC) >= 0)
            leftovers.push_back(hidden);
    }
    // A target already missing is as good as removed. A folder can't be removed by this call, so
    // it ends as a refusal.
    if (unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT)
        return 1;
    // The result is ignored: a leftover the party may not delete stays and doesn't change the
    // outcome.
    for (const std::string &hidden : leftovers)
        (void)unlinkat(dir, hidden.c_str(), 0);
    return 0;
}

// Handed back as the child's exit status. It starts at 1, and inChild's own failures are 100 and
// 101, so the two can't be mixed up.
enum Stage { DirRefused = 1, Empty, EntryRefused, Read };

// DIR listed, the pick made as the tool makes it, and the entry read, each
// by the party responsible.
int readPickAsResponsible(const Case &c, const std::string &dirPath, unsigned firstRand)
{
    // A new Party in a new process: DIR is looked up with the run's rights even when TARGET's
    // lookup went over to a user.
    Party party;
    struct stat status;
    int reached = lookUp(AT_FDCWD, dirPath, c, party, status);
    if (reached < 0 || !S_ISDIR(status.st_mode))
        return DirRefused;
    // Without /proc a run opens a folder as "." from where it reached it,
    // which asks search permission of it too.
    int fd = c.setting == Setting::RootWithoutProc ? openat(reached, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                                   : open(procPath(reached).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *dir = fd < 0 ? nullptr : fdopendir(fd);
    if (dir == nullptr)
        return DirRefused;
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    while (const dirent *entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    if (errno != 0)
        return DirRefused;
    if (names.empty())
        return Empty;
    // The names stay in the order readdir gave them, since the index counts in that order. With 17
    // as the number and five names it is index 2, the third.
    const std::string &name = names[firstRand % names.size()];
    std::snprintf(shared->name, sizeof shared->name, "%s", name.c_str());
    struct stat entry;
    // The same party goes on, so a user's link passed on the way to DIR still decides what an
    // entry may lead to.
    int at = lookUp(dirfd(dir), name, c, party, entry);
    // Folders and FIFOs are refused by their type before an open for reading is tried.
    if (at < 0 || !S_ISREG(entry.st_mode) || c.setting == Setting::RootWithoutProc)
        return EntryRefused;
    int in = open(procPath(at).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (in < 0)
        return EntryRefused;
    // Only the read and write bits are passed on; execute, set-id and sticky bits are left behind.
    shared->mode = entry.st_mode & 0666;
    shared->size = 0;
    ssize_t got;
    while ((got = read(in, shared->bytes + shared->size, sizeof shared->bytes - shared->size)) > 0)
        shared->size += static_cast<std::size_t>(got);
    return got == 0 ? Read : EntryRefused;
}

// The new target made in the folder the removal was done in, with the
// chosen file's bits less the umask; the folder's physical path kept.
int makeTargetAt(const Case &c, int dir, const std::string &name)
{
    // Set in the child, so the parent's own umask stays. A file of 0660 under umask 022 becomes
    // 0640.
    umask(c.umask);
    // The removal has freed the name, so with O_EXCL anything there now, even a link, makes this
    // fail instead of being written to.
    int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, shared->mode);
    if (fd < 0 || write(fd, shared->bytes, shared->size) != static_cast<ssize_t>(shared->size) || close(fd) != 0)
        return 1;
    // readlink adds no ending zero, hence the byte kept free and the zero put in by hand. On
    // failure the path is empty, and reference() then finds no folder there.
    ssize_t got = readlink(procPath(dir).c_str(), shared->dirPath, sizeof shared->dirPath - 1);
    shared->dirPath[got < 0 ? 0 : got] = '\0';
    return 0;
}

// TARGET's side in one child, which holds its folder from the removal to
// the making, as a run does: it says whether the removal was allowed, then
// waits to be told to make the target.
struct TargetSide {
    // The parent's hold on the child: its id, the end to read its answer from and the end to give
    // it the order by. Values of -1 mean it was not started.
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
        if (chdir(root.c_str()) != 0 || !takeReferenceSetting(c))
            _exit(100);
        // These live from the removal to the making, so both happen in the same open folder with
        // the same identity, whatever the path leads to by then.
        Party party;
        std::string name;
        int dir = targetFolder(c, target, party, name);
        char removed = dir >= 0 && removeTargetAt(c, dir, name) == 0 ? 'r' : 'n';
        char go = 0;
        // After a refusal the child ends without waiting. After a removal it waits for one byte;
        // any byte but 'm', or a closed pipe, ends it with no target made.
        if (write(said[1], &removed, 1) != 1 || removed != 'r' || read(told[0], &go, 1) != 1 || go != 'm')
            _exit(1);
        _exit(makeTargetAt(c, dir, name));
    }
    // The parent gives up the child's ends, so that a child that dies without a word shows as an
    // end of file and not as an endless wait.
    close(said[1]);
    close(told[0]);
    side.said = said[0];
    side.told = told[1];
    return side;
}

// Tells the side to make the target or not; whether it made it.
bool finishTargetSide(TargetSide &side, bool make)
{
    // Must be called once for each side, wanted or not, since it also closes the pipes and
    // collects the child.
    char go = make ? 'm' : 'x';
    bool told = write(side.told, &go, 1) == 1;
    close(side.told);
    close(side.said);
    int status = 0;
    // waitpid comes before the test of make, so that the child is collected in either case. The
    // answer is true only when the order was given and the child ended with 0.
    return side.pid > 0 && waitpid(side.pid, &status, 0) == side.pid && told && make && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// The part done in a child of its own, in the twin, with the run's rights
// as the reference holds them; its exit status.
int inChild(const Case &c, const std::string &root, const std::function<int()> &part)
{
    // The part may give up its ids for good, so it gets a process of its own; what it finds goes
    // back through the shared mapping, beside a small exit status.
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(root.c_str()) != 0 || !takeReferenceSetting(c))
            _exit(100);
        _exit(part());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return 101;
    return WEXITSTATUS(status);
}

// A program's or the reference's lines and exit status. Values outside 0 to 255 are the check's
// own: -1 for hung, -2 for a failure of the check itself, and 1000 plus the signal for a killed
// program.
struct Outcome {
    std::string out;
    int status;
};

Outcome reference(const Case &c, const std::string &root, const std::string &target, const std::string &dir,
                  unsigned firstRand)
{
    shared->crossings = 0;
    TargetSide side = startTargetSide(c, root, target);
    char removed = 0;
    // Blocks until the removal is decided; a child that ended early gives no byte and takes the
    // same branch.
    if (side.pid < 0 || read(side.said, &removed, 1) != 1 || removed != 'r') {
        finishTargetSide(side, false);
        return {"couldn't delete " + target + " \n", 255};
    }
    // DIR is read after the removal, so a target lying in DIR can't be picked, and a DIR that is
    // refused still costs the old target.
    int stage = inChild(c, root, [&] { return readPickAsResponsible(c, dir, firstRand); });
    // Read and EntryRefused both still need the target made, so the side is kept waiting for those
    // two alone.
    if (stage != Read && stage != EntryRefused)
        finishTargetSide(side, false);
    if (stage == DirRefused)
        return {"Error opening directory: " + dir + " \n", 255};
    if (stage == Empty)
        return {"no file to choose from in " + dir + " \n", 255};
    if (stage != EntryRefused && stage != Read)
        return {"the reference failed (" + std::to_string(stage) + ")\n", -2};
    char path[chosenPathCapacity];
    // The line shows DIR as it was given, not where it physically leads.
    if (!composeChosenPath(path, dir.c_str(), shared->name)) {
        finishTargetSide(side, false);
        return {"chosen path too long in " + dir + " \n", 255};
    }
    std::string chosen = "randChosenFileName: " + std::string(path) + " \n";
    // An entry that can't be read still leaves the target made, empty.
    if (stage == EntryRefused) {
        // The new file then gets 0666 less the umask, for instance 0644 under 022, and no bytes.
        shared->mode = 0666;
        shared->size = 0;
    }
    std::string refused = chosen + "couldn't open randChosenFile or targetFile \n";
    // A target that can't be made gives the same line and status as an entry that can't be read.
    if (!finishTargetSide(side, true))
        return {refused, 255};
    // The new target is the run's, as the tool makes it; in a setgid
    // folder, of its group.
    std::string name, folder;
    // The side may have made the file as a user, while this parent is still root and can hand it
    // over. In a folder of mode 02775 and group 64321 the file gets group 64321, elsewhere the
    // run's own.
    splitTarget(target, folder, name);
    struct stat parent;
    std::string newTarget = std::string(shared->dirPath) + "/" + name;
    if (stat(shared->dirPath, &parent) != 0 ||
        lchown(newTarget.c_str(), runUid(c), (parent.st_mode & S_ISGID) != 0 ? parent.st_gid : runGid(c)) != 0)
        return {"the reference could not give the target its owner\n", -2};
    return stage == EntryRefused ? Outcome{refused, 255} : Outcome{chosen, 0};
}

// ---- The tool and the control -----------------------------------------

Outcome runProgram(int program, const char *name, const Case &c, const std::string &root, const std::string &target,
                   const std::string &dir)
{
    // The program comes as an open descriptor and is started from it, so the run needs neither a
    // path it may search nor /proc to start.
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return {"pipe\n", -2};
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        // dup2 leaves the new descriptors open when the program starts. Both outputs share one
        // pipe, so the lines are compared in the order written. chdir is done while still root, as
        // the twin may be closed to the run's user.
        if (null < 0 || dup2(null, 0) != 0 || dup2(out[1], 1) != 1 || dup2(out[1], 2) != 2 || chdir(root.c_str()) != 0)
            _exit(120);
        umask(c.umask);
        // main ignores this signal, and an ignored signal stays ignored in a started program, so
        // the usual behaviour is put back.
        std::signal(SIGPIPE, SIG_DFL);
        // Statuses 120 to 122 mark a child that failed before the program ran.
        if (!takeSetting(c))
            _exit(121);
        const char *argv[] = {name, target.c_str(), dir.c_str(), nullptr};
        // An empty environment, so that nothing of the caller's settings can sway the program.
        const char *envp[] = {nullptr};
        syscall(SYS_execveat, program, "", argv, envp, AT_EMPTY_PATH);
        _exit(122);
    }
    // While the parent held this end too, the read below would never see the end of the output.
    close(out[1]);
    std::string text;
    char buffer[4096];
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    bool hung = false;
    for (;;) {
        struct pollfd wait{out[0], POLLIN, 0};
        int ready = poll(&wait, 1, 1000);
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The clock counts only after a second with no output. More than 20 seconds since the
        // start then means the program hangs, and it is killed so that the battery of cases can go
        // on.
        if (ready <= 0 && now.tv_sec - start.tv_sec > 20) {
            hung = true;
            kill(pid, SIGKILL);
            break;
        }
        if (ready <= 0)
            continue;
        ssize_t got = read(out[0], buffer, sizeof buffer);
        if (got <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (hung)
        return {text + "(hung, killed after 20 s)\n", -1};
    // A death by signal 11 gives 1011, which no ordinary exit status can equal.
    return {text, WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status)};
}

// ---- Comparing --------------------------------------------------------

// Every name of the tree with its kind, bits, owner and bytes or text.
void snapshot(const std::string &root, const std::string &path, std::map<std::string, std::string> &into)
{
    // Starts with an empty path, kept under ".", and calls itself for what a folder holds. Times,
    // inode numbers and link counts are left out, as they would differ between twins that are
    // otherwise alike.
    std::string full = path.empty() ? root : root + "/" + path;
    struct stat status;
    if (lstat(full.c_str(), &status) != 0)
        return;
    char head[96];
    std::snprintf(head, sizeof head, "%s %04o %u:%u", S_ISDIR(status.st_mode)   ? "folder"
                                                     : S_ISREG(status.st_mode)  ? "file"
                                                     : S_ISLNK(status.st_mode)  ? "link"
                                                     : S_ISFIFO(status.st_mode) ? "fifo"
                                                                                : "other",
                  static_cast<unsigned>(status.st_mode & 07777), static_cast<unsigned>(status.st_uid),
                  static_cast<unsigned>(status.st_gid));
    std::string entry = head;
    // Regular files alone are opened; opening a FIFO for reading would wait for a writer.
    if (S_ISREG(status.st_mode)) {
        int fd = open(full.c_str(), O_RDONLY | O_CLOEXEC);
        char buffer[4096];
        ssize_t got;
        entry += " \"";
        while (fd >= 0 && (got = read(fd, buffer, sizeof buffer)) > 0)
            entry.append(buffer, static_cast<std::size_t>(got));
        entry += "\"";
        if (fd >= 0)
            close(fd);
    } else if (S_ISLNK(status.st_mode)) {
        char text[PATH_MAX];
        ssize_t got = readlink(full.c_str(), text, sizeof text);
        // An absolute link holds its own twin's root, so it is turned back into the mark or the
        // same link would differ in each tree.
        entry += " -> " + replaced(std::string(text, got < 0 ? 0 : static_cast<std::size_t>(got)), root, "@ROOT@");
    }
    into[path.empty() ? "." : path] = entry;
    if (S_ISDIR(status.st_mode)) {
        for (const std::string &name : sortedNames(full))
            snapshot(root, path.empty() ? name : path + "/" + name, into);
    }
}

// What differs, one line each; empty when nothing does.
std::string differences(const std::map<std::string, std::string> &got, const std::map<std::string, std::string> &want)
{
    // Two passes: the first finds what is gone or changed, the second what the reference doesn't
    // have.
    std::string text;
    for (const auto &entry : want) {
        auto found = got.find(entry.first);
        if (found == got.end())
            text += "    " + entry.first + ": gone, the reference has " + entry.second + "\n";
        else if (found->second != entry.second)
            text += "    " + entry.first + ": " + found->second + ", the reference has " + entry.second + "\n";
    }
    for (const auto &entry : got) {
        if (want.find(entry.first) == want.end())
            text += "    " + entry.first + ": " + entry.second + ", the reference has none\n";
    }
    return text;
}

std::string describe(const Case &c)
{
    // The number printed is the case's own seed. main gives case i the start seed plus i, so case
    // 7 of a run from 500 is found again with --seed 507 --cases 1.
    std::string text = "  case " + std::to_string(c.seed) + " (--seed " + std::to_string(c.seed) +
                       " --cases 1): " + nameOf(c.setting);
    if (c.setting == Setting::UserWithCap)
        text += " (capability " + std::to_string(c.capability) + ")";
    if (c.setting == Setting::RootWithoutSetid)
        text += std::string(c.dropSetuid ? " -setuid" : "") + (c.dropSetgid ? " -setgid" : "");
    char mask[8];
    std::snprintf(mask, sizeof mask, "%03o", static_cast<unsigned>(c.umask));
    text += ", umask " + std::string(mask) + ", tossfile " + c.target + " " + c.dir + "\n";
    for (const Node &node : c.nodes) {
        char line[160];
        // In the order of Node::Kind, which is the index.
        const char *kinds[] = {"folder", "file", "fifo", "link", "hard link"};
        std::snprintf(line, sizeof line, "    %s %s %04o %u:%u%s", kinds[node.kind], node.path.c_str(),
                      static_cast<unsigned>(node.mode), static_cast<unsigned>(node.uid),
                      static_cast<unsigned>(node.gid), node.mount ? " (a nosymfollow mount)" : "");
        text += line;
        // Added outside the fixed line buffer, so a long link text isn't cut.
        if (node.kind == Node::Link || node.kind == Node::HardLink)
            text += " -> " + node.text;
        text += "\n";
    }
    return text;
}

// One side's copy of the case: where it lies, the lines and statuses of both runs, and the tree as
// it is after the second.
struct Twin {
    std::string root;
    std::string out;
    std::map<std::string, std::string> tree;
};

// Two runs of one side on its twin, their lines and statuses kept.
void twoRuns(Twin &twin, const Case &c, const std::function<Outcome(const std::string &, const std::string &)> &run)
{
    // The second run starts from what the first left, so it usually meets a target already there.
    for (int round = 1; round <= 2; round++) {
        std::string target = replaced(c.target, "@ROOT@", twin.root);
        std::string dir = replaced(c.dir, "@ROOT@", twin.root);
        Outcome outcome = run(target, dir);
        // The twin's own root is turned back into the mark, since lines naming absolute paths
        // would otherwise differ between the twins.
        twin.out += "run " + std::to_string(round) + ": " + replaced(outcome.out, twin.root, "@ROOT@") +
                    "exit " + std::to_string(outcome.status) + "\n";
    }
    snapshot(twin.root, "", twin.tree);
}

std::string indented(const std::string &text)
{
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        out += "    " + text.substr(start, end - start) + "\n";
        start = end + 1;
    }
    return out;
}

// Empty when the side did as the reference did; else what differs.
std::string judge(const Twin &side, const Twin &reference)
{
    // Used for the tool, where any text is a violation, and for the control, where it is the
    // wanted result.
    std::string text;
    if (side.out != reference.out)
        text += "  lines and statuses:\n" + indented(side.out) + "  the reference's:\n" + indented(reference.out);
    std::string tree = differences(side.tree, reference.tree);
    if (!tree.empty())
        text += "  the tree:\n" + tree;
    return text;
}

int usage(FILE *to, int status)
{
    std::fputs("usage: rootRulesOracle --tool PATH --control PATH [--cases N] [--seed S] [--verbose]\n"
               "Generates N cases (200) from seed S (random, printed) and runs each with the tool, the\n"
               "reference and the control on twin trees, as root in a private mount namespace. Exits 0\n"
               "when the tool did as the reference did in every case and the control did not in some,\n"
               "1 otherwise, 77 when it can't run here (not root, no mount namespace), 2 on bad usage.\n",
               to);
    return status;
}

// Takes over in and closes it whatever happens. fd is what runProgram starts, or -1 on failure.
bool copyProgram(int in, const std::string &to, int &fd)
{
    int out = in < 0 ? -1 : open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    char buffer[65536];
    ssize_t got = -1;
    while (out >= 0 && (got = read(in, buffer, sizeof buffer)) > 0) {
        if (write(out, buffer, static_cast<std::size_t>(got)) != got)
            got = -1;
    }
    // The copy is closed before it is opened again, because Linux refuses to start a program that
    // is open for writing.
    bool copied = in >= 0 && out >= 0 && got == 0 && close(out) == 0;
    if (in >= 0)
        close(in);
    fd = copied ? open(to.c_str(), O_PATH | O_CLOEXEC) : -1;
    return fd >= 0 || fail(to.c_str());
}

} // namespace

int main(int argc, char **argv)
{
    std::string tool, control;
    long cases = 200;
    std::uint64_t seed = 0;
    bool seeded = false, verbose = false;
    for (int i = 1; i < argc; i++) {
        std::string word = argv[i];
        bool hasValue = i + 1 < argc;
        if (word == "-h" || word == "--help")
            return usage(stdout, 0);
        if (word == "--verbose")
            verbose = true;
        else if (word == "--tool" && hasValue)
            tool = argv[++i];
        else if (word == "--control" && hasValue)
            control = argv[++i];
        else if (word == "--cases" && hasValue)
            cases = std::strtol(argv[++i], nullptr, 10);
        else if (word == "--seed" && hasValue) {
            seed = std::strtoull(argv[++i], nullptr, 10);
            seeded = true;
        } else
            return usage(stderr, 2);
    }
    // strtol gives 0 for text that is no number, so a bad --cases ends here as well.
    if (tool.empty() || control.empty() || cases < 1)
        return usage(stderr, 2);
    if (!seeded) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        seed = (static_cast<std::uint64_t>(now.tv_sec) * 1000003u) ^ static_cast<std::uint64_t>(now.tv_nsec) ^
               static_cast<std::uint64_t>(getpid());
        // Keeps a drawn seed to twelve digits at most, easy to type again.
        seed %= 1000000000000u;
    }
    // Each line is written out at once, so a child forked later holds no unwritten copy of it.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // The target's side of the reference may have ended before it is told.
    std::signal(SIGPIPE, SIG_IGN);
    std::printf("rootRulesOracle: seed %llu, %ld cases\n", static_cast<unsigned long long>(seed), cases);
    if (geteuid() != 0) {
        std::printf("skipped: needs root, to run the tool and the reference as other users\n");
        return 77;
    }
    // Must come before the first mount. Making all mounts private keeps those that follow from
    // spreading to the host.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::printf("skipped: no private mount namespace here (%s)\n", std::strerror(errno));
        return 77;
    }
    // The programs are opened before the scratch tmpfs covers where they may
    // lie. It is mounted over TMPDIR (or /tmp) in this namespace alone, so
    // that nothing is left behind on the host, however the run ends.
    int toolIn = open(tool.c_str(), O_RDONLY | O_CLOEXEC);
    int controlIn = open(control.c_str(), O_RDONLY | O_CLOEXEC);
    const char *base = std::getenv("TMPDIR");
    std::string scratch = base != nullptr && *base != '\0' ? base : "/tmp";
    if (mount("tmpfs", scratch.c_str(), "tmpfs", 0, "mode=0755,size=64m") != 0) {
        std::printf("skipped: no tmpfs can be mounted at %s here (%s)\n", scratch.c_str(), std::strerror(errno));
        return 77;
    }
    // Stays 1 when a twin can't be built, as the loop then ends with ready false and the summary
    // is passed over.
    int status = 1;
    {
        // The password file the run reads; the seed's device read as empty.
        std::string passwdCopy = scratch + "/passwd";
        int fd = open(passwdCopy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        bool ready = fd >= 0 && write(fd, passwd, sizeof passwd - 1) == static_cast<ssize_t>(sizeof passwd - 1) &&
                     close(fd) == 0 && mount(passwdCopy.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) == 0;
        std::string empty = scratch + "/empty";
        struct stat device;
        // A machine without the device has nothing to cover. Else an empty file is bound over it,
        // before seedFromBattery() is called below, so that this process and the runs find the
        // same there.
        ready = ready && (stat(batteryDevicePath, &device) != 0 ||
                          (close(open(empty.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)) == 0 &&
                           mount(empty.c_str(), batteryDevicePath, nullptr, MS_BIND, nullptr) == 0));
        int toolFd = -1, controlFd = -1;
        ready = ready && copyProgram(toolIn, scratch + "/tossfile", toolFd) &&
                copyProgram(controlIn, scratch + "/naiveToss", controlFd);
        std::string probe = scratch + "/probe";
        // Tried once on a folder of its own, before the first case is generated; removeTree takes
        // the mount away again.
        nosymfollowWorks = mkdir(probe.c_str(), 0755) == 0 &&
                           mount("tmpfs", probe.c_str(), "tmpfs", MS_NOSYMFOLLOW, "size=1m") == 0;
        removeTree(probe);
        // A root process whose memory map a user's link may lead to.
        helper = fork();
        if (helper == 0) {
            // The helper dies with its parent, so an aborted check leaves no process behind.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (;;)
                pause();
        }
        // Mapped before the reference's children are forked, so that they inherit the same memory
        // and not a copy of it.
        shared = static_cast<Shared *>(
            mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        // A new process starts its random series afresh, so one first number, drawn from the same
        // seed, serves for both runs of each case.
        srand(seedFromBattery());
        auto firstRand = static_cast<unsigned>(rand());
        long violations = 0, caught = 0;
        std::map<Setting, long> perSetting;
        std::map<std::string, long> outcomes;
        if (!ready || helper < 0 || shared == MAP_FAILED) {
            std::printf("skipped: the password file or the programs could not be put in place here\n");
            status = 77;
        }
        for (long i = 0; ready && i < cases; i++) {
            Case c = generate(seed + static_cast<std::uint64_t>(i));
            perSetting[c.setting]++;
            std::string prefix = scratch + "/c" + std::to_string(i);
            Twin toolTwin{prefix + "-tool", "", {}}, referenceTwin{prefix + "-ref", "", {}},
                controlTwin{prefix + "-control", "", {}};
            // The order matters: the operands are chosen on the first twin and add nodes to the
            // case, and the other two are built from the longer list, so all three start alike.
            if (!build(c, toolTwin.root) || !chooseOperands(c, toolTwin.root) || !build(c, referenceTwin.root) ||
                !build(c, controlTwin.root)) {
                ready = false;
                break;
            }
            twoRuns(toolTwin, c, [&](const std::string &t, const std::string &d) {
                return runProgram(toolFd, "tossfile", c, toolTwin.root, t, d);
            });
            twoRuns(referenceTwin, c, [&](const std::string &t, const std::string &d) {
                return reference(c, referenceTwin.root, t, d, firstRand);
            });
            twoRuns(controlTwin, c, [&](const std::string &t, const std::string &d) {
                return runProgram(controlFd, "naiveToss", c, controlTwin.root, t, d);
            });
            // Cut at the first "exit", which leaves the first run's lines for sorting the case by
            // kind.
            std::string first = referenceTwin.out.substr(0, referenceTwin.out.find("exit"));
            const char *kind = first.find("couldn't delete") != std::string::npos     ? "TARGET refused"
                               : first.find("Error opening") != std::string::npos     ? "DIR refused"
                               : first.find("no file") != std::string::npos           ? "DIR empty"
                               : first.find("couldn't open") != std::string::npos     ? "the entry refused"
                                                                                       : "copied";
            outcomes[std::string(kind) + (shared->crossings > 0 ? " past a user's link" : "")]++;
            std::string verdict = judge(toolTwin, referenceTwin);
            if (!verdict.empty()) {
                violations++;
                std::printf("VIOLATION\n%s%s", describe(c).c_str(), verdict.c_str());
            } else if (verbose) {
                std::printf("as the reference\n%s%s", describe(c).c_str(), indented(referenceTwin.out).c_str());
            }
            // A control that differs shows that the case can tell a program without the rules from
            // one that keeps them.
            if (!judge(controlTwin, referenceTwin).empty())
                caught++;
            // Removed after each case, as the scratch file system has room for only 64 MiB.
            for (const Twin *twin : {&toolTwin, &referenceTwin, &controlTwin})
                removeTree(twin->root);
        }
        if (ready) {
            std::printf("rootRulesOracle: seed %llu: %ld cases (", static_cast<unsigned long long>(seed), cases);
            const char *comma = "";
            for (const auto &entry : perSetting) {
                std::printf("%s%ld %s", comma, entry.second, nameOf(entry.first));
                comma = ", ";
            }
            std::printf("%s); the tool differs from the reference in %ld, the control in %ld\n",
                        nosymfollowWorks ? "" : "; no nosymfollow mounts here", violations, caught);
            std::printf("rootRulesOracle: the reference's first runs:");
            comma = " ";
            for (const auto &entry : outcomes) {
                std::printf("%s%ld %s", comma, entry.second, entry.first.c_str());
                comma = ", ";
            }
            std::printf("\n");
            if (caught == 0)
                std::printf("rootRulesOracle: the control was never caught: the check is blind\n");
            // Agreement alone isn't enough: the control must have differed at least once.
            status = violations == 0 && caught > 0 ? 0 : 1;
        }
        // Only for a real process id: kill with -1 would send the signal to every process it may
        // reach.
        if (helper > 0) {
            kill(helper, SIGKILL);
            waitpid(helper, nullptr, 0);
        }
    }
    return status;
}
