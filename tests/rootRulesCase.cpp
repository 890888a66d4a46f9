#include "rootRulesCase.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "hiddenNames.h"

namespace {

const uid_t owners[] = {0, runUser, userA, userB, unlistedUser};
// Most links are users', and most of those the two listed ones'.
const uid_t linkOwners[] = {0, runUser, userA, userA, userB, userB, unlistedUser};

std::string parentOf(const std::string &path)
{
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

std::vector<gid_t> someOf(Rng &rng, double p)
{
    std::vector<gid_t> chosen;
    for (gid_t gid : extraGroups) {
        if (rng.chance(p))
            chosen.push_back(gid);
    }
    return chosen;
}

// Named entries for an ACL: on a file any bits; on a folder none that let a
// named user write (the tool, reading only the bits, would take its group
// class for several writers where the kernel sees one).
std::vector<Node::AclEntry> someAcl(Rng &rng, bool folder)
{
    std::vector<Node::AclEntry> acl;
    const unsigned filePerms[] = {0, 4, 6};
    const unsigned folderPerms[] = {0, 5, 7};
    const uid_t users[] = {runUser, userA, userB};
    // Root's group and one whose number is a user's too, besides the tree's.
    const gid_t groups[] = {0, runGroup, groupA, groupB, staff, crew};
    if (rng.chance(0.7))
        acl.push_back({false, static_cast<unsigned>(rng.of(groups)), folder ? rng.of(folderPerms) : rng.of(filePerms)});
    if (rng.chance(0.5))
        acl.push_back({true, static_cast<unsigned>(rng.of(users)), folder ? (rng.chance(0.5) ? 5u : 0u) : rng.of(filePerms)});
    return acl;
}

// The mount a path lies on: the nearest folder of the case that is one, or
// the twin's root ("").
std::string mountOf(const Case &c, const std::string &path)
{
    std::string best;
    for (const Node &node : c.nodes) {
        if (node.kind == Node::Dir && node.mount &&
            (path == node.path || path.rfind(node.path + "/", 0) == 0) && node.path.size() > best.size())
            best = node.path;
    }
    return best;
}

} // namespace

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
    case Setting::SetuidRoot:
        return "setuid root, started by an ordinary user";
    case Setting::SetgidRoot:
        return "setgid root, started by an ordinary user";
    case Setting::FileCapabilities:
        return "a copy with CAP_DAC_READ_SEARCH and CAP_DAC_OVERRIDE as file capabilities, started by an ordinary user";
    }
    return "?";
}

bool privileged(Setting setting)
{
    return setting != Setting::User && setting != Setting::SetuidRoot && setting != Setting::SetgidRoot &&
           setting != Setting::FileCapabilities;
}

std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

Case generate(std::uint64_t seed, const Abilities &abilities)
{
    Rng rng(seed);
    Case c;
    c.seed = seed;
    const Setting settings[] = {Setting::Root,        Setting::Root,       Setting::Root,
                                Setting::RootWithoutSetid, Setting::RootKeepingCaps, Setting::UserWithCap,
                                Setting::User,        Setting::RootWithoutProc, Setting::SetuidRoot,
                                Setting::SetgidRoot,  Setting::FileCapabilities};
    c.setting = rng.of(settings);
#ifdef TOSSFILE_SANITIZED
    // The sanitizers' runtime needs /proc itself, and is not started setuid.
    if (c.setting == Setting::RootWithoutProc || c.setting == Setting::SetuidRoot ||
        c.setting == Setting::SetgidRoot || c.setting == Setting::FileCapabilities)
        c.setting = Setting::Root;
#endif
    const int capabilities[] = {CAP_DAC_READ_SEARCH, CAP_DAC_OVERRIDE, CAP_FOWNER};
    c.capability = rng.of(capabilities);
    c.dropSetuid = rng.chance(0.7);
    c.dropSetgid = !c.dropSetuid || rng.chance(0.5);
    c.dropSecondWord = c.setting == Setting::Root && rng.chance(0.3);
    c.manyGroups = rng.chance(0.3);
    const mode_t umasks[] = {022, 002, 077, 0};
    c.umask = rng.of(umasks);
    if (abilities.forcedWays && privileged(c.setting) && c.setting != Setting::RootWithoutProc) {
        double way = std::uniform_real_distribution<double>(0, 1)(rng.engine);
        c.way = way < 0.6 ? Way::Unnamed : way < 0.8 ? Way::Sibling : Way::InPlace;
    }
    if (rng.chance(0.5))
        c.rootGroups = someOf(rng, 0.5);
    c.runExtra = someOf(rng, 0.35);
    c.aExtra = someOf(rng, 0.35);
    c.bExtra = someOf(rng, 0.35);
    // With many groups, the run's user and a share staff, listed last.
    for (std::vector<gid_t> *extra : {&c.runExtra, &c.aExtra}) {
        if (c.manyGroups && std::find(extra->begin(), extra->end(), staff) == extra->end())
            extra->push_back(staff);
    }

    // Open ones often enough that a run gets far.
    const mode_t dirModes[] = {0755, 0755, 0755, 0755, 0755, 0755, 0777, 0777, 0700, 0711, 0750, 0750, 0770, 01777, 01777, 01777, 01770,
                               01770, 02775, 02777, 02770, 0555, 01755, 0730, 0753, 0705};
    const mode_t fileModes[] = {0644, 0644, 0644, 0600, 0640, 0640, 0604, 0000, 0444, 0660, 0606, 0060};
    std::vector<std::string> dirs{""};
    std::vector<std::string> all{""};
    auto place = [&](const std::string &name) {
        std::string parent = dirs[rng.below(dirs.size())];
        return parent.empty() ? name : parent + "/" + name;
    };
    std::size_t dirCount = 3 + rng.below(5);
    bool mounted = false;
    for (std::size_t i = 0; i < dirCount; i++) {
        Node node{Node::Dir, place("d" + std::to_string(i)), rng.of(dirModes), rng.of(owners), rng.of(treeGroups), "", false, {}};
        node.mount = abilities.nosymfollow && !mounted && rng.chance(0.45);
        mounted = mounted || node.mount;
        if (abilities.acls && rng.chance(0.1))
            node.acl = someAcl(rng, true);
        c.nodes.push_back(node);
        dirs.push_back(node.path);
        all.push_back(node.path);
    }
    std::size_t fileCount = 3 + rng.below(7);
    for (std::size_t i = 0; i < fileCount; i++) {
        std::string name = "f" + std::to_string(i);
        Node node{Node::File, place(name), rng.of(fileModes), rng.of(owners), rng.of(treeGroups),
                  name + " of case " + std::to_string(seed) + "\n", false, {}};
        if (abilities.acls && rng.chance(0.15))
            node.acl = someAcl(rng, false);
        c.nodes.push_back(node);
        all.push_back(node.path);
    }
    if (rng.chance(0.3)) {
        c.nodes.push_back({Node::Fifo, place("p"), 0644, rng.of(owners), rng.of(treeGroups), "", false, {}});
        all.push_back(c.nodes.back().path);
    }
    std::size_t linkCount = 3 + rng.below(7);
    for (std::size_t i = 0; i < linkCount; i++) {
        std::string path = place("l" + std::to_string(i));
        std::string text;
        if (rng.chance(0.05)) {
            // A root process's memory map, which only root may read, and its
            // command line, which anyone may, though its size reads as 0.
            text = rng.chance(0.5) ? "/proc/@HELPER@/maps" : "/proc/@HELPER@/cmdline";
        } else if (rng.chance(0.04)) {
            text = "nothing";
        } else {
            // Folders often, so that paths lead on through links.
            std::string to = rng.chance(0.4) ? dirs[rng.below(dirs.size())] : all[rng.below(all.size())];
            text = rng.chance(0.3) ? "@ROOT@/" + to : relative(parentOf(path), to);
        }
        c.nodes.push_back({Node::Link, path, 0777, rng.of(linkOwners), rng.of(treeGroups), text, false, {}});
        all.push_back(path);
    }
    // A process's command line, which anyone may read though its size reads as
    // 0, in some folders, as a pick.
    for (const std::string &dir : std::vector<std::string>(dirs)) {
        if (rng.chance(0.2)) {
            std::string path = dir.empty() ? "s" : dir + "/s";
            c.nodes.push_back({Node::Link, path, 0777, rng.of(linkOwners), rng.of(treeGroups), "/proc/@HELPER@/cmdline", false, {}});
            all.push_back(path);
        }
    }
    // Hard links a user could have made to another's file or link, where
    // the kernel's protected_hardlinks is off: within one mount only.
    std::size_t hardLinks = rng.chance(0.6) ? 1 + rng.below(3) : 0;
    for (std::size_t i = 0; i < hardLinks; i++) {
        std::vector<const Node *> sources;
        for (const Node &node : c.nodes) {
            if (node.kind == Node::File || node.kind == Node::Link)
                sources.push_back(&node);
        }
        const Node &source = *sources[rng.below(sources.size())];
        // Often in a sticky folder, whose other entries answer to their owners.
        std::vector<std::string> folders, sticky;
        for (const std::string &dir : dirs) {
            if (mountOf(c, dir) != mountOf(c, source.path))
                continue;
            folders.push_back(dir);
            for (const Node &node : c.nodes) {
                if (node.kind == Node::Dir && node.path == dir && (node.mode & S_ISVTX) != 0)
                    sticky.push_back(dir);
            }
        }
        if (folders.empty())
            continue;
        const std::vector<std::string> &among = !sticky.empty() && rng.chance(0.5) ? sticky : folders;
        std::string folder = among[rng.below(among.size())];
        std::string name = "h" + std::to_string(i);
        c.nodes.push_back({Node::HardLink, folder.empty() ? name : folder + "/" + name, 0, 0, 0, source.path, false, {}});
        all.push_back(c.nodes.back().path);
    }
    // Files and links of another's moved into a folder, most often one a
    // user fills, within one mount: each then has one name there.
    std::size_t moves = rng.chance(0.45) ? 1 + rng.below(2) : 0;
    std::vector<std::string> moved;
    for (std::size_t i = 0; i < moves; i++) {
        std::vector<const Node *> sources;
        for (const Node &node : c.nodes) {
            if ((node.kind == Node::File || node.kind == Node::Link) &&
                std::find(moved.begin(), moved.end(), node.path) == moved.end())
                sources.push_back(&node);
        }
        if (sources.empty())
            break;
        const Node &source = *sources[rng.below(sources.size())];
        std::vector<std::string> folders, usersFolders;
        for (const Node &node : c.nodes) {
            if (node.kind == Node::Dir && mountOf(c, node.path) == mountOf(c, source.path)) {
                folders.push_back(node.path);
                if (node.uid != 0 && node.uid != source.uid)
                    usersFolders.push_back(node.path);
            }
        }
        const std::vector<std::string> &from = !usersFolders.empty() && rng.chance(0.8) ? usersFolders : folders;
        if (from.empty())
            continue;
        std::string path = from[rng.below(from.size())] + "/m" + std::to_string(i);
        moved.push_back(source.path);
        c.nodes.push_back({Node::Moved, path, 0, 0, 0, source.path, false, {}});
        all.push_back(path);
    }
    if (abilities.fuse && rng.chance(0.12))
        c.fuse = rng.chance(0.5) ? Node::RootsFuse : Node::OwnersFuse;
    return c;
}

std::string passwdText()
{
    return "root:x:0:0:root:/root:/bin/sh\n"
           "run:x:64310:64310::/nonexistent:/bin/sh\n"
           "a:x:64311:64321::/nonexistent:/bin/sh\n"
           "b:x:64312:64322::/nonexistent:/bin/sh\n";
}

std::string groupText(const Case &c)
{
    struct Group {
        const char *name;
        gid_t gid;
    };
    const Group groups[] = {{"root", 0},       {"run", runGroup}, {"a", groupA},          {"b", groupB},
                            {"staff", staff}, {"crew", crew},    {"nogroup", 65534}};
    std::string text;
    // Groups listed first, and of lower ids, so that a list cut short, in
    // the file's order or by id, loses the tree's own.
    for (int i = 0; c.manyGroups && i < 200; i++)
        text += "filler" + std::to_string(i) + ":x:" + std::to_string(1000 + i) + ":run,a,b\n";
    for (const Group &group : groups) {
        std::string members;
        const std::pair<const char *, const std::vector<gid_t> *> users[] = {
            {"run", &c.runExtra}, {"a", &c.aExtra}, {"b", &c.bExtra}};
        for (const auto &user : users) {
            if (std::find(user.second->begin(), user.second->end(), group.gid) != user.second->end())
                members += std::string(members.empty() ? "" : ",") + user.first;
        }
        text += std::string(group.name) + ":x:" + std::to_string(group.gid) + ":" + members + "\n";
    }
    return text;
}

namespace {

bool fail(const std::string &what)
{
    std::fprintf(stderr, "rootRulesOracle: %s: %s\n", what.c_str(), std::strerror(errno));
    return false;
}

std::string expand(const std::string &text, const std::string &root, pid_t helper)
{
    return replaced(replaced(text, "@ROOT@", root), "@HELPER@", std::to_string(helper));
}

// The access ACL in the kernel's own format: the owner's, the group's and
// others' entries from the bits, the named ones, and a mask of them all.
bool setAcl(const std::string &path, mode_t mode, std::vector<Node::AclEntry> named)
{
    struct Entry {
        std::uint16_t tag, perm;
        std::uint32_t id;
    };
    std::sort(named.begin(), named.end(), [](const Node::AclEntry &a, const Node::AclEntry &b) {
        return a.user != b.user ? a.user : a.id < b.id;
    });
    named.erase(std::unique(named.begin(), named.end(),
                            [](const Node::AclEntry &a, const Node::AclEntry &b) { return a.user == b.user && a.id == b.id; }),
                named.end());
    std::vector<Entry> entries{{0x01, static_cast<std::uint16_t>((mode >> 6) & 7), 0xffffffff}};
    unsigned mask = (mode >> 3) & 7;
    for (const Node::AclEntry &entry : named) {
        if (entry.user)
            entries.push_back({0x02, static_cast<std::uint16_t>(entry.perm), entry.id});
        mask |= entry.perm;
    }
    entries.push_back({0x04, static_cast<std::uint16_t>((mode >> 3) & 7), 0xffffffff});
    for (const Node::AclEntry &entry : named) {
        if (!entry.user)
            entries.push_back({0x08, static_cast<std::uint16_t>(entry.perm), entry.id});
    }
    entries.push_back({0x10, static_cast<std::uint16_t>(mask), 0xffffffff});
    entries.push_back({0x20, static_cast<std::uint16_t>(mode & 7), 0xffffffff});
    std::string blob(4, '\0');
    blob[0] = 2;
    blob.append(reinterpret_cast<const char *>(entries.data()), entries.size() * sizeof(Entry));
    return setxattr(path.c_str(), "system.posix_acl_access", blob.data(), blob.size(), 0) == 0;
}

std::vector<pid_t> daemons;

// A bindfs mount of source at path, made by user (root's shows owners as
// they are; a user's shows everything as root's), its daemon kept in the
// foreground as a child that ends with this process; false when it is not
// there within 10 s.
bool mountBindfs(const std::string &source, const std::string &path, uid_t user, gid_t group)
{
    struct stat before, now;
    if (stat(path.c_str(), &before) != 0)
        return false;
    pid_t pid = fork();
    if (pid == 0) {
        if (user != 0 && (setgroups(0, nullptr) != 0 || setresgid(group, group, group) != 0 ||
                          setresuid(user, user, user) != 0))
            _exit(127);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (user == 0)
            execlp("bindfs", "bindfs", "-f", source.c_str(), path.c_str(), static_cast<char *>(nullptr));
        else
            execlp("bindfs", "bindfs", "-f", "--force-user=0", "--force-group=0", source.c_str(), path.c_str(),
                   static_cast<char *>(nullptr));
        _exit(127);
    }
    if (pid < 0)
        return false;
    daemons.push_back(pid);
    for (int wait = 0; wait < 2000; wait++) {
        if (stat(path.c_str(), &now) == 0 && now.st_dev != before.st_dev)
            return true;
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            daemons.pop_back();
            return false;
        }
        usleep(5000);
    }
    return false;
}

bool buildNode(const Node &node, const std::string &root, pid_t helper)
{
    if (node.fuse != Node::NoFuse) {
        std::string path = root + "/" + node.path;
        if (mkdir(path.c_str(), 0755) != 0 || lchown(path.c_str(), node.uid, node.gid) != 0 ||
            chmod(path.c_str(), node.mode) != 0 ||
            !mountBindfs(root + "/" + node.text, path, node.fuse == Node::OwnersFuse ? node.uid : 0, node.gid))
            return fail(path);
        return true;
    }
    std::string path = root + "/" + node.path;
    bool made = true;
    switch (node.kind) {
    case Node::Dir:
        made = mkdir(path.c_str(), 0755) == 0 &&
               (!node.mount || mount("tmpfs", path.c_str(), "tmpfs", MS_NOSYMFOLLOW, "size=1m") == 0) &&
               (!node.tmpfs || mount("tmpfs", path.c_str(), "tmpfs", 0, node.text.c_str()) == 0);
        break;
    case Node::File: {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        made = fd >= 0 && write(fd, node.text.data(), node.text.size()) == static_cast<ssize_t>(node.text.size());
        made = fd >= 0 && close(fd) == 0 && made;
        break;
    }
    case Node::Fifo:
        made = mkfifo(path.c_str(), 0600) == 0;
        break;
    case Node::Link:
        made = symlink(expand(node.text, root, helper).c_str(), path.c_str()) == 0;
        break;
    case Node::HardLink:
        made = linkat(AT_FDCWD, (root + "/" + node.text).c_str(), AT_FDCWD, path.c_str(), 0) == 0;
        break;
    case Node::Moved:
        made = rename((root + "/" + node.text).c_str(), path.c_str()) == 0;
        break;
    }
    if (!made)
        return fail(path);
    if (node.kind == Node::HardLink || node.kind == Node::Moved)
        return true;
    if (lchown(path.c_str(), node.uid, node.gid) != 0 ||
        (node.kind != Node::Link && chmod(path.c_str(), node.mode) != 0) ||
        (!node.acl.empty() && !setAcl(path, node.mode, node.acl)))
        return fail(path);
    return true;
}

// A path from the root through folders as root sees them, links to
// folders taken often; empty for the root itself.
std::string walkFolders(const std::string &root, Rng &rng, double stop)
{
    std::string path;
    for (int step = 0; step < 3 && !rng.chance(stop); step++) {
        std::vector<std::string> folders, links;
        for (const std::string &name : sortedNames(root + "/" + path)) {
            std::string full = root + "/" + (path.empty() ? name : path + "/" + name);
            struct stat status, own;
            char real[PATH_MAX];
            // Not out of the twin, as a link moved by a hard link may lead.
            if (realpath(full.c_str(), real) == nullptr ||
                (std::string(real) + "/").rfind(root + "/", 0) != 0)
                continue;
            if (stat(full.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
                folders.push_back(name);
                if (lstat(full.c_str(), &own) == 0 && S_ISLNK(own.st_mode))
                    links.push_back(name);
            }
        }
        if (folders.empty())
            break;
        const std::vector<std::string> &from = !links.empty() && rng.chance(0.6) ? links : folders;
        std::string name = from[rng.below(from.size())];
        path = path.empty() ? name : path + "/" + name;
    }
    return path;
}

} // namespace

bool build(const Case &c, const std::string &root, pid_t helper)
{
    if (mkdir(root.c_str(), 0755) != 0)
        return fail(root);
    for (const Node &node : c.nodes) {
        if (!buildNode(node, root, helper))
            return false;
    }
    return true;
}

void endMountDaemons()
{
    for (pid_t pid : daemons) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    daemons.clear();
}

bool fuseMountsHere(const std::string &scratch)
{
    Case probe;
    probe.nodes = {{Node::Dir, "s", 0755, userA, groupA, "", false, {}},
                   {Node::Dir, "m", 0755, userA, groupA, "s", false, {}, Node::OwnersFuse}};
    std::string root = scratch + "/fuse-probe";
    struct stat seen;
    bool made = build(probe, root, 0) && stat((root + "/m").c_str(), &seen) == 0 && seen.st_uid == 0;
    removeTree(root);
    endMountDaemons();
    return made;
}

void removeTree(const std::string &path)
{
    struct stat status;
    if (lstat(path.c_str(), &status) != 0)
        return;
    if (S_ISDIR(status.st_mode)) {
        for (const std::string &name : sortedNames(path))
            removeTree(path + "/" + name);
        (void)umount2(path.c_str(), MNT_DETACH);
        (void)rmdir(path.c_str());
    } else {
        (void)unlink(path.c_str());
    }
}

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

bool chooseOperands(Case &c, const std::string &root, pid_t helper)
{
    Rng rng(c.seed ^ 0x9e3779b97f4a7c15u);
    // Nodes made here on the first twin, and kept for the others.
    auto plant = [&](std::initializer_list<Node> nodes) {
        for (const Node &node : nodes) {
            c.nodes.push_back(node);
            if (!buildNode(node, root, helper))
                return false;
        }
        return true;
    };
    std::string targetDir = walkFolders(root, rng, 0.45);
    std::string name = "t";
    if (rng.chance(0.3)) {
        std::vector<std::string> names = sortedNames(root + "/" + targetDir);
        if (!names.empty())
            name = names[rng.below(names.size())];
    }
    c.target = targetDir.empty() ? name : targetDir + "/" + name;
    if (rng.chance(0.2))
        c.target = "@ROOT@/" + c.target;
    c.dir = walkFolders(root, rng, 0.3);
    if (c.dir.empty())
        c.dir = ".";
    bool planted = false;
    if (c.fuse != Node::NoFuse) {
        // A FUSE mount holding a's link to a file of root's: on root's, the
        // link's owner is as it is; on a's, whose daemon shows everything as
        // root's, the mount's is a's, and its source, which bindfs gives as
        // the folder's whole path, ends like an option of root's mount.
        const mode_t modes[] = {0600, 0640, 0644};
        bool usersMount = c.fuse == Node::OwnersFuse;
        Node folder{Node::Dir, "fs", 0755, 0, 0, "", false, {}};
        Node file{Node::File, "fs/o", rng.of(modes), 0, 0, "root's, in case " + std::to_string(c.seed) + "\n", false, {}};
        Node source{Node::Dir, "fs/user_id=0", 0755, usersMount ? userA : 0, usersMount ? groupA : 0, "", false, {}};
        Node link{Node::Link, "fs/user_id=0/k", 0777, userA, groupA, "@ROOT@/fs/o", false, {}};
        Node mount{Node::Dir, "fu", 0755, usersMount ? userA : 0, usersMount ? groupA : 0, "fs/user_id=0", false, {}, c.fuse};
        if (!plant({folder, file, source, link, mount}))
            return false;
        c.dir = "fu";
        planted = true;
    } else if (rng.chance(0.08)) {
        // Sometimes a folder of one process command line to choose from, whose size
        // reads as 0 though it has content.
        Node folder{Node::Dir, "z", 0755, rng.of(owners), rng.of(treeGroups), "", false, {}};
        Node status{Node::Link, "z/s", 0777, rng.of(linkOwners), rng.of(treeGroups), "/proc/@HELPER@/cmdline", false, {}};
        if (!plant({folder, status}))
            return false;
        c.dir = "z";
        planted = true;
    } else if (std::any_of(c.nodes.begin(), c.nodes.end(), [](const Node &node) { return node.mount; }) &&
               rng.chance(0.3)) {
        // Sometimes a folder of one link on the nosymfollow mount, to a file
        // of the tree.
        std::string mount;
        for (const Node &node : c.nodes) {
            if (node.mount)
                mount = node.path;
        }
        std::vector<const Node *> files;
        for (const Node &node : c.nodes) {
            struct stat still;
            if (node.kind == Node::File && lstat((root + "/" + node.path).c_str(), &still) == 0)
                files.push_back(&node);
        }
        if (!files.empty()) {
            Node folder{Node::Dir, mount + "/x", 0755, rng.of(owners), rng.of(treeGroups), "", false, {}};
            Node link{Node::Link, mount + "/x/k", 0777, rng.of(linkOwners), rng.of(treeGroups),
                      "@ROOT@/" + files[rng.below(files.size())]->path, false, {}};
            if (!plant({folder, link}))
                return false;
            c.dir = folder.path;
            planted = true;
        }
    } else if (c.manyGroups && rng.chance(0.5)) {
        // With many groups, sometimes a folder of a's holding one file only
        // staff may read: the last group the files list decides.
        Node folder{Node::Dir, "g", 0755, userA, groupA, "", false, {}};
        Node file{Node::File, "g/e", 0640, 0, staff, "staff's, in case " + std::to_string(c.seed) + "\n", false, {}};
        if (!plant({folder, file}))
            return false;
        c.dir = "g";
        planted = true;
    } else if (rng.chance(0.25)) {
        // Sometimes a folder of one entry that anyone who may write it
        // could have put there: a hard link to a file of the tree.
        std::vector<const Node *> files;
        for (const Node &node : c.nodes) {
            struct stat still;
            if (node.kind == Node::File && mountOf(c, node.path).empty() &&
                lstat((root + "/" + node.path).c_str(), &still) == 0)
                files.push_back(&node);
        }
        // Root's, most often a sticky one, as /tmp is, and a file not
        // everyone may read.
        const mode_t modes[] = {01777, 01777, 01777, 01770, 0777, 0775};
        std::vector<const Node *> private_;
        for (const Node *file : files) {
            if ((file->mode & S_IROTH) == 0)
                private_.push_back(file);
        }
        const std::vector<const Node *> &from = !private_.empty() && rng.chance(0.7) ? private_ : files;
        if (!files.empty()) {
            Node folder{Node::Dir, "y", rng.of(modes), 0, rng.of(treeGroups), "", false, {}};
            Node entry{Node::HardLink, "y/e", 0, 0, 0, from[rng.below(from.size())]->path, false, {}};
            if (!plant({folder, entry}))
                return false;
            c.dir = "y";
            planted = true;
        }
    } else if (rng.chance(0.2)) {
        // Sometimes a's folder holding a file of root's only root may read,
        // moved in or left there: a's to read, and a may not.
        Node folder{Node::Dir, "w", 0755, userA, groupA, "", false, {}};
        Node file{Node::File, "w/e", 0600, 0, 0, "root's, in case " + std::to_string(c.seed) + "\n", false, {}};
        if (!plant({folder, file}))
            return false;
        c.dir = "w";
        planted = true;
    } else if (rng.chance(0.25)) {
        // Sometimes root's folder holding a file of a's that a may not read,
        // under two names root gave it there: root's to read.
        Node folder{Node::Dir, "r", 0755, 0, 0, "", false, {}};
        Node file{Node::File, "r/o", 0000, userA, groupA, "a's, in case " + std::to_string(c.seed) + "\n", false, {}};
        Node second{Node::HardLink, "r/e", 0, 0, 0, "r/o", false, {}};
        if (!plant({folder, file, second}))
            return false;
        c.dir = "r";
        planted = true;
    }
    // Often, with such a folder, a target in the tree's own root, so that
    // the run gets as far as the pick.
    if (planted && rng.chance(0.6)) {
        targetDir.clear();
        name = "t";
        c.target = rng.chance(0.2) ? "@ROOT@/t" : "t";
    }
    if (rng.chance(0.15))
        c.dir += "/";
    if (rng.chance(0.2))
        c.dir = "@ROOT@/" + c.dir;

    if (rng.chance(0.15)) {
        // Sometimes a target on a file system with no inode or no block left
        // but what the old target holds, if there is one; most often with a
        // folder of one file anyone may read to choose from, so that the run
        // gets as far as making it.
        bool inodes = rng.chance(0.5), old = rng.chance(0.6);
        const mode_t modes[] = {0755, 0777, 0777, 01777};
        Node pick{Node::Dir, "n", 0755, 0, 0, "", false, {}};
        Node file{Node::File, "n/e", 0644, 0, 0, "anyone's, in case " + std::to_string(c.seed) + "\n", false, {}};
        if (!planted && rng.chance(0.7)) {
            if (!plant({pick, file}))
                return false;
            c.dir = rng.chance(0.2) ? "@ROOT@/n" : "n";
        }
        Node folder{Node::Dir, "q", rng.of(modes), rng.of(owners), rng.of(treeGroups), inodes ? "nr_inodes=2" : "size=8k",
                    false, {}};
        folder.tmpfs = true;
        Node filler{Node::File, "q/z", 0644, 0, 0, std::string(old ? 4096 : 8192, 'z'), false, {}};
        Node target{Node::File, "q/t", 0644, rng.of(owners), rng.of(treeGroups),
                    "the old target of case " + std::to_string(c.seed) + "\n", false, {}};
        c.target = rng.chance(0.2) ? "@ROOT@/q/t" : "q/t";
        if (inodes)
            return old ? plant({folder, target}) : plant({folder, filler});
        return old ? plant({folder, filler, target}) : plant({folder, filler});
    }

    char real[PATH_MAX];
    std::string full = root + "/" + (targetDir.empty() ? "." : targetDir);
    if (realpath(full.c_str(), real) == nullptr || std::strncmp(real, root.c_str(), root.size()) != 0)
        return true;
    std::string at = std::string(real).substr(root.size());
    if (!at.empty())
        at = at.substr(1);
    // A target to remove, often, whoever's it is.
    struct stat there;
    std::string targetAt = std::string(real) + "/" + name;
    if (lstat(targetAt.c_str(), &there) != 0 && rng.chance(0.5)) {
        const mode_t targetModes[] = {0644, 0600, 0444};
        Node node{Node::File, at.empty() ? name : at + "/" + name, rng.of(targetModes), rng.of(owners),
                  rng.of(treeGroups), "the old target of case " + std::to_string(c.seed) + "\n", false, {}};
        c.nodes.push_back(node);
        if (!buildNode(node, root, helper))
            return false;
    }
    if (!rng.chance(0.6))
        return true;
    std::vector<std::string> hidden = hiddenNamesOf(name);
    const mode_t modes[] = {0644, 0600, 0640, 0604, 0000, 0444};
    const uid_t makers[] = {0, runUser, userA, userB};
    for (std::size_t which = 0; which < hidden.size(); which++) {
        if (which > 0 && !rng.chance(0.5))
            continue;
        std::string path = at.empty() ? hidden[which] : at + "/" + hidden[which];
        Node node{Node::File, path, rng.of(modes), rng.chance(0.6) ? rng.of(makers) : rng.of(owners),
                  rng.of(treeGroups), "at a hidden name in case " + std::to_string(c.seed) + "\n", false, {}};
        double kind = std::uniform_real_distribution<double>(0, 1)(rng.engine);
        // Not files: a FIFO, a folder, a link; then a hard link to another
        // file on the same file system, never a leftover.
        if (kind < 0.1)
            node.kind = Node::Fifo;
        else if (kind < 0.2)
            node.kind = Node::Dir;
        else if (kind < 0.3) {
            node.kind = Node::Link;
            node.text = "nothing";
        }
        struct stat folder, file;
        for (const Node &other : c.nodes) {
            if (node.kind == Node::File && other.kind == Node::File && rng.chance(0.1) && stat(real, &folder) == 0 &&
                stat((root + "/" + other.path).c_str(), &file) == 0 && file.st_dev == folder.st_dev) {
                node = {Node::HardLink, path, 0, 0, 0, other.path, false, {}};
                break;
            }
        }
        c.nodes.push_back(node);
        if (!buildNode(node, root, helper))
            return false;
    }
    return true;
}

std::string describe(const Case &c)
{
    std::string text = "  case " + std::to_string(c.seed) + " (--seed " + std::to_string(c.seed) +
                       " --cases 1): " + nameOf(c.setting);
    if (c.setting == Setting::UserWithCap)
        text += " (capability " + std::to_string(c.capability) + ")";
    if (c.setting == Setting::RootWithoutSetid)
        text += std::string(c.dropSetuid ? " -setuid" : "") + (c.dropSetgid ? " -setgid" : "");
    if (c.dropSecondWord)
        text += ", its bounding set without CAP_PERFMON and CAP_BPF";
    if (c.manyGroups)
        text += ", each user in 200 groups more";
    char mask[8];
    std::snprintf(mask, sizeof mask, "%03o", static_cast<unsigned>(c.umask));
    const char *ways[] = {"", ", the sibling way", ", in place"};
    text += ", umask " + std::string(mask) + ways[static_cast<int>(c.way)] + ", tossfile " + c.target + " " + c.dir +
            "\n";
    auto list = [](const std::vector<gid_t> &gids) {
        std::string out;
        for (gid_t gid : gids)
            out += (out.empty() ? "" : ",") + std::to_string(gid);
        return out.empty() ? std::string("none") : out;
    };
    text += "    groups: root's " + list(c.rootGroups) + "; run's " + list(c.runExtra) + "; a's " + list(c.aExtra) +
            "; b's " + list(c.bExtra) + "\n";
    for (const Node &node : c.nodes) {
        char line[160];
        const char *kinds[] = {"folder", "file", "fifo", "link", "hard link", "moved"};
        std::snprintf(line, sizeof line, "    %s %s %04o %u:%u%s", kinds[node.kind], node.path.c_str(),
                      static_cast<unsigned>(node.mode), static_cast<unsigned>(node.uid),
                      static_cast<unsigned>(node.gid),
                      node.mount                          ? " (a nosymfollow mount)"
                      : node.tmpfs                        ? (" (a tmpfs mount, " + node.text + ")").c_str()
                      : node.fuse == Node::RootsFuse  ? " (root's bindfs mount)"
                      : node.fuse == Node::OwnersFuse ? " (its owner's bindfs mount, all shown as root's)"
                                                      : "");
        text += line;
        for (const Node::AclEntry &entry : node.acl)
            text += std::string(" acl ") + (entry.user ? "user:" : "group:") + std::to_string(entry.id) + ":" +
                    std::to_string(entry.perm);
        if (node.kind == Node::Link || node.kind == Node::HardLink || node.fuse != Node::NoFuse)
            text += " -> " + node.text;
        if (node.kind == Node::Moved)
            text += " <- " + node.text;
        text += "\n";
    }
    return text;
}
