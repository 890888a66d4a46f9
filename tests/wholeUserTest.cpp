// Root acting for a user does so as the user wholly: their supplementary
// groups decide, for and against, as the kernel would decide for them; a
// hard link they could have planted is not read with root's rights; what
// the run makes through their path is theirs; a setuid start is its caller.
// Each case runs as root in a private mount namespace whose /etc/passwd and
// /etc/group are the fixture's: the attacker is in group staff.

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "hiddenNames.h"
#include "testSupport.h"

namespace {

constexpr unsigned attacker = 64400;
constexpr unsigned victim = 64401;
constexpr unsigned staff = 64410;

const char passwdFile[] = "root:x:0:0:root:/root:/bin/sh\n"
                          "attacker:x:64400:64400::/nonexistent:/bin/sh\n"
                          "victim:x:64401:64401::/nonexistent:/bin/sh\n";
const char groupFile[] = "root:x:0:\n"
                         "attacker:x:64400:\n"
                         "victim:x:64401:\n"
                         "staff:x:64410:victim,attacker\n";

const std::string refused = "couldn't open randChosenFile or targetFile \n";

void owned(const std::string &path, unsigned uid, unsigned gid)
{
    ASSERT_EQ(lchown(path.c_str(), uid, gid), 0) << path;
}

void attackersLink(const std::string &to, const std::string &path)
{
    ASSERT_EQ(symlink(to.c_str(), path.c_str()), 0) << path;
    owned(path, attacker, attacker);
}

void folder(const std::string &path, mode_t mode, unsigned uid, unsigned gid)
{
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    owned(path, uid, gid);
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

void file(const std::string &path, const std::string &bytes, mode_t mode, unsigned uid, unsigned gid)
{
    writeFile(path, bytes);
    owned(path, uid, gid);
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// An access ACL's tags, and an entry of one, as the kernel keeps them.
enum AclTag : std::uint16_t { aclOwner = 0x01, aclUser = 0x02, aclOwningGroup = 0x04, aclGroup = 0x08,
                              aclMask = 0x10, aclOther = 0x20 };
struct AclEntry {
    std::uint16_t tag, perm;
    std::uint32_t id = 0xffffffff;  // a named user's or group's; none for the others
};

// path's access ACL, in the kernel's own format: a version, then the
// entries, sorted by tag as the kernel wants them.
void setAccessAcl(const std::string &path, const std::vector<AclEntry> &entries)
{
    std::vector<std::uint32_t> words{2};
    for (const AclEntry &entry : entries) {
        words.push_back(static_cast<std::uint32_t>(entry.tag) | static_cast<std::uint32_t>(entry.perm) << 16);
        words.push_back(entry.id);
    }
    ASSERT_EQ(setxattr(path.c_str(), "system.posix_acl_access", words.data(), words.size() * sizeof words[0], 0), 0)
        << path;
}

// user::rw-, group::OWNING, group:GROUP:NAMED, mask::r--, other::r--.
void groupAcl(const std::string &path, gid_t group, std::uint16_t owning, std::uint16_t named)
{
    setAccessAcl(path, {{aclOwner, 6}, {aclOwningGroup, owning}, {aclGroup, named, group}, {aclMask, 4}, {aclOther, 4}});
}

// user::rw-, user:UID:---, group::r--, mask::r--, other::r--: everyone may
// read but that user.
void userDeniedByAcl(const std::string &path, std::uint32_t uid)
{
    setAccessAcl(path, {{aclOwner, 6}, {aclUser, 0, uid}, {aclOwningGroup, 4}, {aclMask, 4}, {aclOther, 4}});
}

// user::---, group::r--, mask::r--, other::r--: everyone may read but the
// owner.
void ownerDeniedByAcl(const std::string &path)
{
    setAccessAcl(path, {{aclOwner, 0}, {aclOwningGroup, 4}, {aclMask, 4}, {aclOther, 4}});
}

// As many entries as the run reads: user::rw-, 60 named users r--,
// group::r--, mask::r--, other::r--.
void widestAcl(const std::string &path)
{
    std::vector<AclEntry> entries{{aclOwner, 6}};
    for (std::uint32_t user = 0; user < 60; user++)
        entries.push_back({aclUser, 4, 80000 + user});
    entries.insert(entries.end(), {{aclOwningGroup, 4}, {aclMask, 4}, {aclOther, 4}});
    setAccessAcl(path, entries);
}

// Everyone may read but the group's members, who match a named entry.
void groupDeniedByAcl(const std::string &path, gid_t group = staff) { groupAcl(path, group, 4, 0); }

// The group's members may read by the named entry alone.
void groupAllowedByAcl(const std::string &path, gid_t group) { groupAcl(path, group, 0, 4); }


// root's private folder and notes; pub/, root's, with a file for everyone,
// one for staff only, one everyone but staff may read, by its bits and by an
// ACL, and root's own link into the private folder; one/, root's, with one
// file; the attacker's own home/ and walls/, the folder they fill.
void scene(const TempDir &cwd)
{
    chmod(cwd.path().c_str(), 0755);
    folder(cwd / "secret", 0700, 0, 0);
    file(cwd / "secret/notes", "root's notes\n", 0644, 0, 0);
    folder(cwd / "pub", 0755, 0, 0);
    file(cwd / "pub/open.ogg", "for everyone\n", 0644, 0, 0);
    file(cwd / "pub/private", "root's only\n", 0640, 0, 0);
    file(cwd / "pub/crew", "for staff\n", 0640, 0, staff);
    file(cwd / "pub/deny", "not for staff\n", 0604, 0, staff);
    file(cwd / "pub/acl", "not for staff either\n", 0644, 0, 0);
    groupDeniedByAcl(cwd / "pub/acl");
    ASSERT_EQ(symlink("../secret/notes", (cwd / "pub/toNotes").c_str()), 0);
    folder(cwd / "one", 0755, 0, 0);
    file(cwd / "one/open.ogg", "for everyone\n", 0644, 0, 0);
    folder(cwd / "home", 0755, attacker, attacker);
    folder(cwd / "walls", 0755, attacker, attacker);
    file(cwd / "home/own.ogg", "the attacker's own\n", 0644, attacker, attacker);
}

using Files = std::function<void(const TempDir &)>;

struct WholeCase {
    const char *name;
    Files plant;
    std::vector<std::string> operands;
    std::string out;
    int status;
    Files check;
};

// path is a regular file holding bytes, of that owner.
Files holds(const std::string &path, const std::string &bytes, unsigned uid)
{
    return [=](const TempDir &cwd) {
        struct stat status {};
        ASSERT_EQ(lstat((cwd / path).c_str(), &status), 0) << path;
        EXPECT_TRUE(S_ISREG(status.st_mode)) << path;
        EXPECT_EQ(status.st_uid, uid) << path;
        EXPECT_EQ(readFile(cwd / path), bytes) << path;
    };
}

Files gone(const std::string &path)
{
    return [=](const TempDir &cwd) { EXPECT_FALSE(exists(cwd / path)) << path; };
}

Files both(Files first, Files second)
{
    return [=](const TempDir &cwd) {
        first(cwd);
        second(cwd);
    };
}

const WholeCase wholeCases[] = {
    // The attacker's groups, for and against.
    {"a file only staff may read, through the attacker's link",
     [](const TempDir &cwd) { attackersLink("../pub/crew", cwd / "walls/e"); }, {"home/t", "walls"},
     "randChosenFileName: ./walls/e \n", 0, holds("home/t", "for staff\n", attacker)},
    {"a file everyone but staff may read by its bits, through the attacker's link",
     [](const TempDir &cwd) { attackersLink("../pub/deny", cwd / "walls/e"); }, {"home/t", "walls"},
     "randChosenFileName: ./walls/e \n" + refused, 255, holds("home/t", "", attacker)},
    {"a file everyone but staff may read by an ACL, through the attacker's link",
     [](const TempDir &cwd) { attackersLink("../pub/acl", cwd / "walls/e"); }, {"home/t", "walls"},
     "randChosenFileName: ./walls/e \n" + refused, 255, holds("home/t", "", attacker)},
    {"the target's folder through the attacker's link, one everyone but staff may write",
     [](const TempDir &cwd) {
         folder(cwd / "staffroom", 0757, 0, staff);
         attackersLink("../staffroom", cwd / "home/pics");
     },
     {"home/pics/t", "one"}, "randChosenFileName: ./one/open.ogg \n" + refused, 255, gone("staffroom/t")},
    // Hard links the attacker could have made, the kernel's protected_hardlinks off.
    {"a hard link to root's private file in the attacker's folder",
     [](const TempDir &cwd) { ASSERT_EQ(link((cwd / "pub/private").c_str(), (cwd / "walls/e").c_str()), 0); },
     {"home/t", "walls"}, "randChosenFileName: ./walls/e \n" + refused, 255, holds("home/t", "", attacker)},
    {"a hard link to root's own link into its private folder, in the attacker's folder",
     [](const TempDir &cwd) {
         ASSERT_EQ(linkat(AT_FDCWD, (cwd / "pub/toNotes").c_str(), AT_FDCWD, (cwd / "walls/e").c_str(), 0), 0);
     },
     {"t", "walls"}, "randChosenFileName: ./walls/e \n" + refused, 255, holds("t", "", 0)},
    // In a folder several may write, whoever of them put an entry there:
    // it is read only where that is the same for all of them.
    {"a hard link to a file everyone may read, in a folder its group may write",
     [](const TempDir &cwd) {
         folder(cwd / "crew", 0775, 0, staff);
         ASSERT_EQ(link((cwd / "pub/open.ogg").c_str(), (cwd / "crew/e").c_str()), 0);
     },
     {"t", "crew"}, "randChosenFileName: ./crew/e \n", 0, holds("t", "for everyone\n", 0)},
    {"a hard link to a file everyone may read by an ACL of 64 entries, in a folder its group may write",
     [](const TempDir &cwd) {
         folder(cwd / "crew", 0775, 0, staff);
         file(cwd / "pub/wide", "for everyone by 64 entries\n", 0644, 0, 0);
         widestAcl(cwd / "pub/wide");
         ASSERT_EQ(link((cwd / "pub/wide").c_str(), (cwd / "crew/e").c_str()), 0);
     },
     {"t", "crew"}, "randChosenFileName: ./crew/e \n", 0, holds("t", "for everyone by 64 entries\n", 0)},
    {"a hard link to the victim's file everyone but its owner may read by an ACL, in a folder its group may write",
     [](const TempDir &cwd) {
         folder(cwd / "crew", 0775, 0, staff);
         file(cwd / "pub/notOwners", "not for its owner\n", 0044, victim, victim);
         ownerDeniedByAcl(cwd / "pub/notOwners");
         ASSERT_EQ(link((cwd / "pub/notOwners").c_str(), (cwd / "crew/e").c_str()), 0);
     },
     {"t", "crew"}, "randChosenFileName: ./crew/e \n" + refused, 255, holds("t", "", 0)},
    {"a hard link to a file everyone but the attacker may read by an ACL, in a folder its group may write",
     [](const TempDir &cwd) {
         folder(cwd / "crew", 0775, 0, staff);
         file(cwd / "pub/noAttacker", "not for the attacker\n", 0644, 0, 0);
         userDeniedByAcl(cwd / "pub/noAttacker", attacker);
         ASSERT_EQ(link((cwd / "pub/noAttacker").c_str(), (cwd / "crew/e").c_str()), 0);
     },
     {"t", "crew"}, "randChosenFileName: ./crew/e \n" + refused, 255, holds("t", "", 0)},
    {"a hard link to a file everyone but staff may read by an ACL, in a folder its group may write",
     [](const TempDir &cwd) {
         folder(cwd / "crew", 0775, 0, staff);
         ASSERT_EQ(link((cwd / "pub/acl").c_str(), (cwd / "crew/e").c_str()), 0);
     },
     {"t", "crew"}, "randChosenFileName: ./crew/e \n" + refused, 255, holds("t", "", 0)},
    {"a hard link to a file its group may read by an ACL entry though not by its bits, in a folder its group may write",
     [](const TempDir &cwd) {
         folder(cwd / "crew", 0775, 0, staff);
         file(cwd / "pub/named", "for staff by name\n", 0604, 0, staff);
         groupAllowedByAcl(cwd / "pub/named", staff);
         ASSERT_EQ(link((cwd / "pub/named").c_str(), (cwd / "crew/e").c_str()), 0);
     },
     {"t", "crew"}, "randChosenFileName: ./crew/e \n", 0, holds("t", "for staff by name\n", 0)},
    {"a hard link to a file everyone but root's group may read by an ACL, in a folder its group may write",
     [](const TempDir &cwd) {
         folder(cwd / "crew", 0775, 0, staff);
         file(cwd / "pub/rootless", "not for root's group\n", 0644, 0, staff);
         groupDeniedByAcl(cwd / "pub/rootless", 0);
         ASSERT_EQ(link((cwd / "pub/rootless").c_str(), (cwd / "crew/e").c_str()), 0);
     },
     {"t", "crew"}, "randChosenFileName: ./crew/e \n" + refused, 255, holds("t", "", 0)},
    {"a hard link to a file everyone but staff may read, in a folder its group may write",
     [](const TempDir &cwd) {
         folder(cwd / "crew", 0775, 0, staff);
         ASSERT_EQ(link((cwd / "pub/deny").c_str(), (cwd / "crew/e").c_str()), 0);
     },
     {"t", "crew"}, "randChosenFileName: ./crew/e \n" + refused, 255, holds("t", "", 0)},
    {"root's file moved into a folder its group may write, root's group may read it",
     [](const TempDir &cwd) {
         folder(cwd / "crew", 0775, 0, staff);
         ASSERT_EQ(rename((cwd / "pub/private").c_str(), (cwd / "crew/e").c_str()), 0);
     },
     {"t", "crew"}, "randChosenFileName: ./crew/e \n" + refused, 255, holds("t", "", 0)},
    {"root's folder moved into a folder everyone may write, a file only root may read in it",
     [](const TempDir &cwd) {
         folder(cwd / "drop", 0777, 0, 0);
         folder(cwd / "drop/box", 0755, 0, 0);
         file(cwd / "drop/box/e", "root's only\n", 0600, 0, 0);
     },
     {"t", "drop/box"}, "randChosenFileName: ./drop/box/e \n" + refused, 255, holds("t", "", 0)},
    // One name, another's, in the attacker's own folder: moved in by them,
    // or left by a second name's removal, it is theirs to read.
    {"root's private file moved into the attacker's folder",
     [](const TempDir &cwd) { ASSERT_EQ(rename((cwd / "pub/private").c_str(), (cwd / "walls/e").c_str()), 0); },
     {"t", "walls"}, "randChosenFileName: ./walls/e \n" + refused, 255, holds("t", "", 0)},
    {"root's link into its private folder moved into the attacker's folder",
     [](const TempDir &cwd) { ASSERT_EQ(rename((cwd / "pub/toNotes").c_str(), (cwd / "walls/e").c_str()), 0); },
     {"t", "walls"}, "randChosenFileName: ./walls/e \n" + refused, 255, holds("t", "", 0)},
    {"root's private file left with one name in the attacker's folder",
     [](const TempDir &cwd) {
         ASSERT_EQ(link((cwd / "pub/private").c_str(), (cwd / "walls/e").c_str()), 0);
         ASSERT_EQ(unlink((cwd / "pub/private").c_str()), 0);
     },
     {"t", "walls"}, "randChosenFileName: ./walls/e \n" + refused, 255, holds("t", "", 0)},
    // A sticky folder keeps others from replacing an entry, not from
    // moving one in; a folder they could not move, as they may not write it.
    {"root's private file moved into a sticky folder everyone may write",
     [](const TempDir &cwd) {
         folder(cwd / "common", 01777, 0, 0);
         ASSERT_EQ(rename((cwd / "pub/private").c_str(), (cwd / "common/e").c_str()), 0);
     },
     {"t", "common"}, "randChosenFileName: ./common/e \n" + refused, 255, holds("t", "", 0)},
    {"the victim's private folder in a sticky folder everyone may write, a file of theirs in it",
     [](const TempDir &cwd) {
         folder(cwd / "common", 01777, 0, 0);
         folder(cwd / "common/box", 0700, victim, victim);
         file(cwd / "common/box/e", "the victim's own\n", 0600, victim, victim);
     },
     {"t", "common/box"}, "randChosenFileName: ./common/box/e \n", 0, holds("t", "the victim's own\n", 0)},
    {"root's file everyone may read, moved into the attacker's folder",
     [](const TempDir &cwd) { ASSERT_EQ(rename((cwd / "pub/open.ogg").c_str(), (cwd / "walls/e").c_str()), 0); },
     {"t", "walls"}, "randChosenFileName: ./walls/e \n", 0, holds("t", "for everyone\n", 0)},
    {"a hard link to the attacker's own file in their own folder",
     [](const TempDir &cwd) { ASSERT_EQ(link((cwd / "home/own.ogg").c_str(), (cwd / "walls/e").c_str()), 0); },
     {"t", "walls"}, "randChosenFileName: ./walls/e \n", 0, holds("t", "the attacker's own\n", 0)},
    {"a hard link to root's file in root's own folder",
     [](const TempDir &cwd) {
         ASSERT_EQ(unlink((cwd / "one/open.ogg").c_str()), 0);
         ASSERT_EQ(link((cwd / "pub/private").c_str(), (cwd / "one/open.ogg").c_str()), 0);
     },
     {"t", "one"}, "randChosenFileName: ./one/open.ogg \n", 0, holds("t", "root's only\n", 0)},
    // An entry with one name in a folder only root may write answers to
    // its owner: what the owner may not read is not read for them.
    {"the attacker's file in root's own folder, one they may write but not read",
     [](const TempDir &cwd) {
         ASSERT_EQ(unlink((cwd / "one/open.ogg").c_str()), 0);
         file(cwd / "one/open.ogg", "given to the attacker\n", 0200, attacker, attacker);
     },
     {"t", "one"}, "randChosenFileName: ./one/open.ogg \n" + refused, 255, holds("t", "", 0)},
    // What the run makes through the attacker's path is theirs, and so is
    // what a cut run left there, which the next run removes.
    {"the target through the attacker's link, a cut run's sibling of theirs beside it",
     [](const TempDir &cwd) {
         attackersLink("home", cwd / "mine");
         file(cwd / ("home/" + hiddenNamesOf("t")[0]), "a cut run's", 0600, attacker, attacker);
     },
     {"mine/t", "one"}, "randChosenFileName: ./one/open.ogg \n", 0,
     both(holds("home/t", "for everyone\n", attacker), gone("home/" + hiddenNamesOf("t")[0]))},
    {"the target through the attacker's link to root's sticky folder, the target the attacker's",
     [](const TempDir &cwd) {
         folder(cwd / "common", 01777, 0, 0);
         file(cwd / "common/t", "the attacker's", 0644, attacker, attacker);
         file(cwd / "common/v", "the victim's", 0644, victim, victim);
         attackersLink("common", cwd / "mine");
     },
     {"mine/t", "one"}, "randChosenFileName: ./one/open.ogg \n", 0,
     both(holds("common/t", "for everyone\n", attacker), holds("common/v", "the victim's", victim))},
    {"the target through the attacker's link to root's sticky folder, the target the victim's",
     [](const TempDir &cwd) {
         folder(cwd / "common", 01777, 0, 0);
         file(cwd / "common/t", "the victim's", 0644, victim, victim);
         attackersLink("common", cwd / "mine");
     },
     {"mine/t", "one"}, "couldn't delete mine/t \n", 255, holds("common/t", "the victim's", victim)},
};

// Writes the fixture's account files into dir.
void accounts(const TempDir &dir)
{
    writeFile(dir / "passwd", passwdFile);
    writeFile(dir / "group", groupFile);
}

// The command as root in a namespace of its own with the fixture's account
// files, then, where prefix says, started through it (setpriv as a user).
std::vector<std::string> withAccounts(const TempDir &files, const std::vector<std::string> &command)
{
    std::vector<std::string> wrapped{"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                     "mount --bind \"$0/passwd\" /etc/passwd && mount --bind \"$0/group\" /etc/group "
                                     "|| exit 125; exec \"$@\"",
                                     files.path()};
    wrapped.insert(wrapped.end(), command.begin(), command.end());
    return wrapped;
}

std::string wholeUserUnavailable()
{
    if (geteuid() != 0)
        return "needs root, to act for another user";
    if (baseForUser().empty())
        return "no folder another user may enter";
    TempDir files;
    accounts(files);
    if (run(withAccounts(files, {"true"}), files.path()).status != 0)
        return "no private mount namespace here to give the run its own account files "
               "(in a chroot: mount --bind ROOT ROOT first)";
    TempDir probe(baseForUser());
    writeFile(probe / "f", "");
    if (setxattr((probe / "f").c_str(), "system.posix_acl_access", "", 0, 0) != 0 && errno == EOPNOTSUPP)
        return "the test folder's file system keeps no ACLs";
    return {};
}

class WholeUser : public testing::TestWithParam<WholeCase> {};

TEST_P(WholeUser, RootDoesForTheUserWhatTheKernelLetsThemDo)
{
    static const std::string reason = wholeUserUnavailable();
    if (!reason.empty())
        GTEST_SKIP() << reason;
    const WholeCase &c = GetParam();
    TempDir files;
    accounts(files);
    TempDir cwd(baseForUser());
    scene(cwd);
    c.plant(cwd);
    if (HasFatalFailure())
        return;

    RunResult result = run(withAccounts(files, tossfile(c.operands)), cwd.path());

    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, c.status);
    c.check(cwd);
    EXPECT_EQ(readFile(cwd / "secret/notes"), "root's notes\n");
}

void PrintTo(const WholeCase &c, std::ostream *os) { *os << c.name; }

std::string wholeName(const testing::TestParamInfo<WholeCase> &info) { return testNameOf(info.param.name); }

INSTANTIATE_TEST_SUITE_P(Table, WholeUser, testing::ValuesIn(wholeCases), wholeName);

// A user in many groups has them all, up to the kernel's limit: the last
// that /etc/group lists still decides on a file of that group, for and
// against. Past the limit the user's rights can't be had whole, and the
// refusal says why.
struct ManyGroups {
    const char *name;
    long extra;    // groups the attacker is in besides their two; below 0: the kernel's limit less that
    mode_t mode;   // of root's file of the last of them
    std::string out;
    int status;
    std::string copied;
    bool twice = false;  // each group listed a second time, under another name
};

void PrintTo(const ManyGroups &c, std::ostream *os) { *os << c.name; }

// files' /etc/group with the attacker in extra groups besides their two,
// each listed twice (under another name) where twice says; the last group's
// id.
gid_t attackerInGroups(const TempDir &files, long extra, bool twice = false)
{
    constexpr unsigned first = 70000;
    std::string groups = groupFile;
    for (long i = 0; i < extra; i++) {
        std::string member = ":x:" + std::to_string(first + static_cast<unsigned>(i)) + ":attacker\n";
        groups += "g" + std::to_string(i) + member;
        if (twice)
            groups += "h" + std::to_string(i) + member;
    }
    writeFile(files / "group", groups);
    return first + static_cast<unsigned>(extra) - 1;
}

class ManyGroupsOfAUser : public testing::TestWithParam<ManyGroups> {};

TEST_P(ManyGroupsOfAUser, AreAllTakenOnOrRefusedWithWhy)
{
    static const std::string reason = wholeUserUnavailable();
    if (!reason.empty())
        GTEST_SKIP() << reason;
    const ManyGroups &c = GetParam();
    long extra = c.extra;
    if (extra < 0)
        extra += std::stol(readFile("/proc/sys/kernel/ngroups_max"));
    TempDir files;
    accounts(files);
    gid_t last = attackerInGroups(files, extra, c.twice);
    TempDir cwd(baseForUser());
    scene(cwd);
    file(cwd / "pub/late", "for the last group\n", c.mode, 0, last);
    attackersLink("../pub/late", cwd / "walls/e");

    RunResult result = run(withAccounts(files, tossfile({"t", "walls"})), cwd.path());

    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, c.status);
    if (c.status == 0)
        holds("t", c.copied, 0)(cwd);
    else if (exists(cwd / "t"))
        holds("t", "", 0)(cwd);
}

const ManyGroups manyGroups[] = {
    {"300 groups, the last one allowed", 300, 0640, "randChosenFileName: ./walls/e \n", 0, "for the last group\n"},
    {"300 groups, the last one denied", 300, 0604, "randChosenFileName: ./walls/e \n" + refused, 255, ""},
    {"as many as the kernel allows, the last one allowed", -2, 0640, "randChosenFileName: ./walls/e \n", 0,
     "for the last group\n"},
    {"as many as the kernel allows, each listed twice", -2, 0640, "randChosenFileName: ./walls/e \n", 0,
     "for the last group\n", true},
    {"one past the kernel's limit", -1, 0640,
     "Error opening directory: walls \nuser 64400 is in more groups than the kernel allows \n", 255, ""},
};

std::string manyGroupsName(const testing::TestParamInfo<ManyGroups> &row) { return testNameOf(row.param.name); }

INSTANTIATE_TEST_SUITE_P(Table, ManyGroupsOfAUser, testing::ValuesIn(manyGroups), manyGroupsName);

// Where the memory for a user's many groups can't be had, their rights
// can't be had whole either: their folder is refused, as when they are in
// more than the kernel allows, and no group of theirs is left out. The
// address space is found first: the least in which the run goes through
// their folder with 300 groups; the kernel's limit of groups needs over
// 256 KiB more than that.
TEST(ManyGroupsOfAUser, TooLittleMemoryForTheirGroupsRefusesThem)
{
    REQUIRE_AT_HAND(wholeUserUnavailable);
    if (toolEmulated())
        GTEST_SKIP() << "the emulator does not pass an address-space limit on to the tool it runs";
#ifdef TOSSFILE_SANITIZED
    GTEST_SKIP() << "the sanitizers' runtime reserves more address space than any limit here";
#endif
    TempDir files;
    accounts(files);
    TempDir cwd(baseForUser());
    scene(cwd);
    attackersLink("../pub/late", cwd / "walls/e");
    auto limited = [&](unsigned long kib) {
        unlink((cwd / "t").c_str());
        std::vector<std::string> command{"sh", "-c", "ulimit -v " + std::to_string(kib) + " && exec \"$@\"", "sh"};
        for (const std::string &word : tossfile({"t", "walls"}))
            command.push_back(word);
        return run(withAccounts(files, command), cwd.path());
    };

    file(cwd / "pub/late", "for the last group\n", 0640, 0, attackerInGroups(files, 300));
    unsigned long low = 0, high = 65536;
    ASSERT_EQ(limited(high).status, 0) << "the run fails with 64 MiB of address space";
    while (high - low > 64) {
        unsigned long middle = (low + high) / 2;
        (limited(middle).status == 0 ? high : low) = middle;
    }

    long most = std::stol(readFile("/proc/sys/kernel/ngroups_max")) - 2;
    unlink((cwd / "pub/late").c_str());
    file(cwd / "pub/late", "not for the last group\n", 0604, 0, attackerInGroups(files, most));
    RunResult roomy = limited(65536);
    EXPECT_EQ(roomy.out, "randChosenFileName: ./walls/e \n" + refused);
    EXPECT_EQ(roomy.status, 255);

    RunResult result = limited(high + 64);
    EXPECT_EQ(result.out, "Error opening directory: walls \n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 255);
    EXPECT_FALSE(exists(cwd / "t"));
}

// A user the account files can't name whole (not listed, or listed under a
// name longer than a login may be) has no groups to be known by: their
// folder is refused, not read with their uid and no groups. A name as long
// as a login may be is theirs.
TEST(WholeUser, AUserTheAccountFilesCantNameIsRefused)
{
    static const std::string reason = wholeUserUnavailable();
    if (!reason.empty())
        GTEST_SKIP() << reason;
    const auto longest = static_cast<std::size_t>(LOGIN_NAME_MAX);
    const struct {
        const char *name;
        std::size_t nameLength;  // of the attacker's login; 0: not listed
        std::string out;
        int status;
    } rows[] = {
        {"not listed", 0, "Error opening directory: home \n", 255},
        {"a name one byte longer than a login may be", longest + 1, "Error opening directory: home \n", 255},
        {"a name as long as a login may be", longest, "randChosenFileName: ./home/own.ogg \n", 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        TempDir files;
        std::string login(row.nameLength, 'a');
        std::string passwd = "root:x:0:0:root:/root:/bin/sh\nvictim:x:64401:64401::/nonexistent:/bin/sh\n";
        if (row.nameLength > 0)
            passwd += login + ":x:64400:64400::/nonexistent:/bin/sh\n";
        writeFile(files / "passwd", passwd);
        writeFile(files / "group", groupFile);
        TempDir cwd(baseForUser());
        scene(cwd);

        RunResult result = run(withAccounts(files, tossfile({"t", "home"})), cwd.path());

        EXPECT_EQ(result.out, row.out);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, row.status);
        if (row.status == 0)
            holds("t", "the attacker's own\n", 0)(cwd);
        else
            EXPECT_FALSE(exists(cwd / "t"));
    }
}

// Root started in groups of its own (a device's root shell is) has them
// back after each step taken as a user, for the steps that are its own.
TEST(WholeUser, RootInGroupsOfItsOwnHasThemBackAfterAUsersStep)
{
    static const std::string reason = wholeUserUnavailable();
    if (!reason.empty())
        GTEST_SKIP() << reason;
    TempDir files;
    accounts(files);
    TempDir cwd(baseForUser());
    if (run({"setpriv", "--version"}, cwd.path()).status != 0)
        GTEST_SKIP() << "needs setpriv";
    scene(cwd);
    std::vector<std::string> inGroups{"setpriv", "--groups", "64410,64411", "--"};
    for (const std::string &word : tossfile({"t", "home"}))
        inGroups.push_back(word);

    RunResult result = run(withAccounts(files, inGroups), cwd.path());

    EXPECT_EQ(result.out, "randChosenFileName: ./home/own.ogg \n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    holds("t", "the attacker's own\n", 0)(cwd);
}

// A target named in the working folder answers to whoever may write that
// folder: in the attacker's own, theirs; in one everyone may write, the
// run's own, since making it reads and follows nothing that stands there.
TEST(WholeUser, ATargetInTheWorkingFolderAnswersToItsWriter)
{
    static const std::string reason = wholeUserUnavailable();
    if (!reason.empty())
        GTEST_SKIP() << reason;
    const struct {
        const char *folder;
        unsigned owner;  // of the new target
    } rows[] = {{"home", attacker}, {"drop", 0}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.folder);
        TempDir files;
        accounts(files);
        TempDir cwd(baseForUser());
        scene(cwd);
        folder(cwd / "drop", 0777, 0, 0);
        std::vector<std::string> command{"sh", "-c", "cd \"$0\" && exec \"$@\"", row.folder};
        for (const std::string &word : tossfile({"t", "../one"}))
            command.push_back(word);

        RunResult result = run(withAccounts(files, command), cwd.path());

        EXPECT_EQ(result.out, "randChosenFileName: ./../one/open.ogg \n");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        holds(std::string(row.folder) + "/t", "for everyone\n", row.owner)(cwd);
    }
}

// How the installed copy is made more than its caller: setuid root, or file
// capabilities that pass file permissions (the security.capability
// attribute, as setcap writes it: revision 2, effective, permitted).
struct SecureStart {
    const char *name;
    int capability;  // -1: setuid root
};

void giveCapability(const std::string &path, int capability)
{
    struct {
        std::uint32_t magic = 0x02000001;
        struct {
            std::uint32_t permitted, inheritable;
        } data[2] = {};
    } caps;
    caps.data[0].permitted = 1u << capability;
    ASSERT_EQ(setxattr(path.c_str(), "security.capability", &caps, sizeof caps, 0), 0) << path;
}

void PrintTo(const SecureStart &start, std::ostream *os) { *os << start.name; }

class SecureStarts : public testing::TestWithParam<SecureStart> {};

// Started by the attacker as a copy more privileged than they are, the run
// is the attacker: their link to root's private file is not followed with
// root's ids or capabilities, and the target is theirs.
TEST_P(SecureStarts, AreTheirCaller)
{
    static const std::string reason = wholeUserUnavailable();
    if (!reason.empty())
        GTEST_SKIP() << reason;
    if (toolEmulated())
        GTEST_SKIP() << "the emulator is not started setuid or with file capabilities";
    TempDir probe;
    if (run({"setpriv", "--version"}, probe.path()).status != 0)
        GTEST_SKIP() << "needs setpriv";
    ToolForUser tool;
    if (!tool.unreachable().empty())
        GTEST_SKIP() << tool.unreachable();
    std::vector<std::string> command = tool.command({"home/t", "walls"});
    const std::string &copy = command[command.size() - 3];
    if (GetParam().capability < 0)
        ASSERT_EQ(chmod(copy.c_str(), 04755), 0);
    else
        giveCapability(copy, GetParam().capability);
    TempDir files;
    accounts(files);
    TempDir cwd(baseForUser());
    scene(cwd);
    attackersLink("../pub/private", cwd / "walls/e");
    std::string id = std::to_string(attacker);
    std::vector<std::string> asAttacker{"setpriv", "--reuid", id, "--regid", id, "--clear-groups", "--"};
    asAttacker.insert(asAttacker.end(), command.begin(), command.end());

    RunResult result = run(withAccounts(files, asAttacker), cwd.path());

    EXPECT_EQ(result.out, "randChosenFileName: ./walls/e \n" + refused);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 255);
    holds("home/t", "", attacker)(cwd);
}

// Root starting a copy setgid to another group (a secure start all the
// same) takes its own ids back and is root as ever, capabilities and all:
// it still acts for the user in their folder.
TEST(SecureStart, RootStartingASetgidCopyIsRootAsEver)
{
    static const std::string reason = wholeUserUnavailable();
    if (!reason.empty())
        GTEST_SKIP() << reason;
    if (toolEmulated())
        GTEST_SKIP() << "the emulator is not started setgid";
    ToolForUser tool;
    if (!tool.unreachable().empty())
        GTEST_SKIP() << tool.unreachable();
    std::vector<std::string> command = tool.command({"home/t", "home"});
    const std::string &copy = command[command.size() - 3];
    ASSERT_EQ(chown(copy.c_str(), 0, staff), 0);
    ASSERT_EQ(chmod(copy.c_str(), 02755), 0);
    TempDir files;
    accounts(files);
    TempDir cwd(baseForUser());
    scene(cwd);

    RunResult result = run(withAccounts(files, command), cwd.path());

    EXPECT_EQ(result.out, "randChosenFileName: ./home/own.ogg \n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    holds("home/t", "the attacker's own\n", attacker)(cwd);
}

const SecureStart secureStarts[] = {
    {"setuid root", -1},
    {"CAP_DAC_READ_SEARCH as a file capability", CAP_DAC_READ_SEARCH},
    {"CAP_DAC_OVERRIDE as a file capability", CAP_DAC_OVERRIDE},
};

std::string secureStartName(const testing::TestParamInfo<SecureStart> &start) { return testNameOf(start.param.name); }

INSTANTIATE_TEST_SUITE_P(Table, SecureStarts, testing::ValuesIn(secureStarts), secureStartName);

// On a FUSE mount a user made, everything answers to them, whatever owners
// it reports: here bindfs, started by the attacker, shows their links as
// root's; the one to root's private key is refused, the one to their own
// file copied, as the attacker's rights allow, also when the mount's source
// is named to look like its owner's option. On root's own mount of the
// attacker's folder the owners it reports are the file system's, and the
// attacker's folder answers to them. (bindfs asks the file system of what
// a link leads to as the one who mounted it, so the key's folder is one
// they may pass through.)
TEST(WholeUser, OnAFuseMountEverythingAnswersToWhoMadeIt)
{
    static const std::string reason = wholeUserUnavailable();
    if (!reason.empty())
        GTEST_SKIP() << reason;
    TempDir probe;
    for (const char *tool : {"bindfs", "fusermount3", "setpriv"}) {
        if (run({"sh", "-c", "command -v \"$0\"", tool}, probe.path()).status != 0)
            GTEST_SKIP() << "needs " << tool;
    }
    const std::string refusedKey = "randChosenFileName: ./mnt/e \n" + refused;
    const struct {
        const char *name;
        bool byAttacker;
        const char *options;  // the attacker's own, such as the source the mount's line names
        const char *link;
        std::string out;
        int status;
        const char *bytes;
    } rows[] = {
        {"the attacker's mount, a link to root's key", true, "", "../locked/key", refusedKey, 255, ""},
        {"the attacker's mount, a link to their own file", true, "", "../home/own.ogg",
         "randChosenFileName: ./mnt/e \n", 0, "the attacker's own\n"},
        {"the attacker's mount whose source is named user_id=0", true, ",fsname=user_id=0", "../locked/key",
         refusedKey, 255, ""},
        {"root's mount of the attacker's folder, a link to root's key", false, "", "../locked/key", refusedKey, 255,
         ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        TempDir files;
        accounts(files);
        writeFile(files / "fuse.conf", "user_allow_other\n");
        TempDir cwd(baseForUser());
        scene(cwd);
        folder(cwd / "mnt", 0755, attacker, attacker);
        folder(cwd / "locked", 0711, 0, 0);
        file(cwd / "locked/key", "root's key\n", 0600, 0, 0);
        attackersLink(row.link, cwd / "walls/e");
        std::string id = std::to_string(attacker);
        // The attacker may open /dev/fuse in this namespace alone; root's
        // mount reports owners as they are, the attacker's all as root's.
        std::string mounter = row.byAttacker ? "setpriv --reuid " + id + " --regid " + id +
                                                   " --clear-groups bindfs -o allow_other" + row.options +
                                                   " --force-user=root"
                                             : std::string("bindfs -o allow_other");
        std::string owner = row.byAttacker ? "0" : id;
        std::string mount =
            "mkdir \"$0/dev\" && mount -t tmpfs tmpfs \"$0/dev\" && mknod -m 0666 \"$0/dev/fuse\" c 10 229 && "
            "mount --bind \"$0/dev/fuse\" /dev/fuse && mount --bind \"$0/fuse.conf\" /etc/fuse.conf && " +
            mounter + " \"$PWD/walls\" \"$PWD/mnt\" || exit 125; "
            "[ \"$(stat -c %u mnt/e)\" = " + owner + " ] || { umount mnt; exit 125; }; "
            "\"$@\"; s=$?; umount mnt; exit $s";
        std::vector<std::string> command = withAccounts(files, {"sh", "-c", mount, files.path()});
        for (const std::string &word : tossfile({"t", "mnt"}))
            command.push_back(word);

        RunResult result = run(command, cwd.path());

        if (result.status == 125)
            GTEST_SKIP() << "the FUSE mount could not be made here: " << result.err;
        EXPECT_EQ(result.out, row.out);
        EXPECT_EQ(result.status, row.status);
        holds("t", row.bytes, 0)(cwd);
    }
}

// A file system whose last inode, or last blocks, are the old target's: the
// run replaces it, as rm then cp would, rather than removing it and making
// nothing.
TEST(WholeUser, AFullFileSystemStillHasItsTargetReplaced)
{
    REQUIRE_NAMESPACE();
    const struct {
        const char *name, *mount, *old;
    } fulls[] = {
        {"no free inode", "nr_inodes=8", "echo old > full/t"},
        {"no free block", "size=256k", "head -c 200000 filler > full/t"},
    };
    for (const auto &full : fulls) {
        SCOPED_TRACE(full.name);
        TempDir cwd;
        mkdir((cwd / "d").c_str(), 0755);
        const std::string sound = patterned(150000);
        writeFile(cwd / "d/new.ogg", sound);
        // /dev is a tmpfs of its own there.
        writeFile(cwd / "filler", patterned(200000));
        RunResult result = run(
            inDeviceNamespace(std::string("mkdir full && mount -t tmpfs -o ") + full.mount + " tmpfs full && " +
                                  full.old + " && i=0 && while { head -c 4096 filler > full/f$i; } 2>/dev/null && "
                                  // busybox's head ends 0 on a failed write: the file's size says.
                                  "[ \"$(wc -c < full/f$i)\" -eq 4096 ]; "
                                  "do i=$((i+1)); done; rm -f full/f$i; \"$@\"; s=$?; rm -f full/f*; "
                                  "cmp -s full/t d/new.ogg && echo same; ls -A full; exit $s",
                              tossfile({"full/t", "d"})),
            cwd.path());

        EXPECT_EQ(result.out, "randChosenFileName: ./d/new.ogg \nsame\nt\n");
        EXPECT_EQ(result.status, 0);
    }
}

} // namespace
