#pragma once

// The cases of the root's-rules check: the accounts they run with, the
// privilege settings, and the trees a seed makes, built alike on each twin.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <sys/types.h>

// The run's own user where the run is not root, two others the password
// file lists, one it does not, and one in no group but a single one of the
// tree's, who stands for whoever else may write a folder.
inline constexpr uid_t runUser = 64310;
inline constexpr gid_t runGroup = 64310;
inline constexpr uid_t userA = 64311;
inline constexpr uid_t userB = 64312;
inline constexpr uid_t unlistedUser = 64313;
inline constexpr uid_t anyoneElse = 64398;
// The listed users' primary groups, then two groups of several, then the
// kernel's overflow group.
inline constexpr gid_t groupA = 64321;
inline constexpr gid_t groupB = 64322;
inline constexpr gid_t staff = 64330;
inline constexpr gid_t crew = 64331;
inline const gid_t treeGroups[] = {0, runGroup, groupA, groupB, staff, crew, 65534};
inline const gid_t extraGroups[] = {groupA, groupB, staff, crew};

enum class Setting {
    Root,
    RootWithoutSetid,
    RootKeepingCaps,
    UserWithCap,
    User,
    RootWithoutProc,
    SetuidRoot,
    SetgidRoot,
    FileCapabilities,
};
const char *nameOf(Setting setting);

// Whether the run holds privilege (root's, or a capability that passes
// file permissions) once started.
bool privileged(Setting setting);

// Which way the run is made to take for its new target.
enum class Way { Unnamed, Sibling, InPlace };

struct Node {
    // Moved: the node at text renamed to path, as a user may move another's
    // file or link into a folder they fill, or leave it one name there.
    enum Kind { Dir, File, Fifo, Link, HardLink, Moved } kind;
    std::string path;  // from the twin's root
    mode_t mode;
    uid_t uid;
    gid_t gid;
    std::string text;  // a file's bytes, a link's text ("@ROOT@" the twin's root), a hard link's file
    bool mount = false;
    // Named ACL entries: user or group, id, permission bits.
    struct AclEntry {
        bool user;
        unsigned id;
        unsigned perm;
    };
    std::vector<AclEntry> acl;
    // A folder that is a bindfs mount of the folder text: root's, showing
    // owners as they are, or its owner's, showing everything as root's.
    enum Fuse { NoFuse, RootsFuse, OwnersFuse } fuse = NoFuse;
    bool tmpfs = false;  // a folder that is a tmpfs mount with the options in text
};

struct Case {
    std::uint64_t seed;
    Setting setting;
    int capability = -1;  // UserWithCap's
    bool dropSetuid = false, dropSetgid = false;
    bool dropSecondWord = false;  // root without CAP_PERFMON and CAP_BPF in its bounding set
    bool manyGroups = false;      // each listed user in 200 groups more, listed first
    Node::Fuse fuse = Node::NoFuse;  // a folder to choose from on a FUSE mount of this kind
    mode_t umask = 022;
    Way way = Way::Unnamed;
    // Root's own supplementary groups, and each listed user's in the group
    // file besides their primary one.
    std::vector<gid_t> rootGroups;
    std::vector<gid_t> runExtra, aExtra, bExtra;
    std::vector<Node> nodes;
    std::string target, dir;  // "@ROOT@" stands for the twin's root
};

struct Rng {
    std::mt19937_64 engine;
    explicit Rng(std::uint64_t seed) : engine(seed) {}
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(engine() % n); }
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(engine) < p; }
    template <typename T, std::size_t N> T of(const T (&items)[N]) { return items[below(N)]; }
};

// What the kernel lets the check make here, found out once.
struct Abilities {
    bool nosymfollow = true;
    bool acls = true;
    bool forcedWays = true;  // strace at hand
    bool fuse = false;       // bindfs mounts, by root and by a user
};

Case generate(std::uint64_t seed, const Abilities &abilities);

// The password file, the same for every case, and the group file of a case.
std::string passwdText();
std::string groupText(const Case &c);

std::string replaced(std::string text, const std::string &from, const std::string &to);

// Builds the case's tree under root ("@HELPER@" in a link's text stands for
// helper's process id); false, said on stderr, when it can't.
bool build(const Case &c, const std::string &root, pid_t helper);
// Chooses the operands on the first twin and plants things at the target's
// hidden names there, adding them to the case's nodes for the other twins.
bool chooseOperands(Case &c, const std::string &root, pid_t helper);

void removeTree(const std::string &path);
// Ends the FUSE daemons of the trees removed since the last call.
void endMountDaemons();
// Whether a user's FUSE mount can be made here, tried under scratch.
bool fuseMountsHere(const std::string &scratch);
std::vector<std::string> sortedNames(const std::string &path);

std::string describe(const Case &c);
