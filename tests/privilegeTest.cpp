// What counts as privilege, and what it may not do: a service run as an
// ordinary user with a capability that passes file permissions follows a
// planted link as root does, without them; a mount with nosymfollow
// follows no link, root's included.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "testSupport.h"

namespace {

const std::string refused = "couldn't open randChosenFile or targetFile \n";

// Another ordinary user than the one the run takes on, who planted links.
constexpr unsigned planterId = 64201;

void plantedLink(const std::string &target, const std::string &path)
{
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    ASSERT_EQ(lchown(path.c_str(), planterId, planterId), 0) << path;
}

// root's private folder, a root-owned folder of an app's, and the run's
// user's own home/ and walls/.
void scene(const TempDir &cwd)
{
    chmod(cwd.path().c_str(), 0755);
    mkdir((cwd / "secret").c_str(), 0700);
    writeFile(cwd / "secret/notes", "root's notes\n");
    mkdir((cwd / "app").c_str(), 0755);
    writeFile(cwd / "app/wall.png", "the app's\n");
    for (const char *mine : {"home", "walls"}) {
        mkdir((cwd / mine).c_str(), 0755);
        (void)chown((cwd / mine).c_str(), nobodyId, nobodyId);
    }
    writeFile(cwd / "home/own.ogg", "the user's own\n");
    (void)chown((cwd / "home/own.ogg").c_str(), nobodyId, nobodyId);
}

struct CapabilityCase {
    const char *name;
    std::function<void(const TempDir &)> plant;
    std::vector<std::string> operands;
    std::string out;
    int status;
    std::function<void(const TempDir &)> check;
};

const CapabilityCase capabilityCases[] = {
    {"a planted link to a file in root's private folder",
     [](const TempDir &cwd) { plantedLink(cwd / "secret/notes", cwd / "walls/e"); }, {"home/t", "walls"},
     "randChosenFileName: ./walls/e \n" + refused, 255,
     [](const TempDir &cwd) { EXPECT_EQ(readFile(cwd / "home/t"), ""); }},
    {"the target's folder through a planted link to root's app folder",
     [](const TempDir &cwd) { plantedLink(cwd / "app", cwd / "walls/pics"); }, {"walls/pics/wall.png", "home"},
     "couldn't delete walls/pics/wall.png \n", 255,
     [](const TempDir &cwd) { EXPECT_EQ(readFile(cwd / "app/wall.png"), "the app's\n"); }},
    {"the user's own file", [](const TempDir &) {}, {"walls/t", "home"}, "randChosenFileName: ./home/own.ogg \n", 0,
     [](const TempDir &cwd) { EXPECT_EQ(readFile(cwd / "walls/t"), "the user's own\n"); }},
};

std::string capabilitiesUnavailable()
{
    if (geteuid() != 0)
        return "needs root, to start the tool as another user with a capability";
    TempDir probe;
    if (run({"setpriv", "--version"}, probe.path()).status != 0)
        return "needs setpriv";
    if (baseForUser().empty())
        return "no folder the user nobody may enter";
    return {};
}

class WithCapability : public testing::TestWithParam<CapabilityCase> {};

// As the user nobody, holding CAP_DAC_READ_SEARCH, then CAP_DAC_OVERRIDE,
// as systemd's AmbientCapabilities= gives them.
TEST_P(WithCapability, APlantedLinkIsFollowedWithoutIt)
{
    static const std::string reason = capabilitiesUnavailable();
    if (!reason.empty())
        GTEST_SKIP() << reason;
    const CapabilityCase &c = GetParam();
    ToolForUser tool;
    if (!tool.unreachable().empty())
        GTEST_SKIP() << tool.unreachable();
    for (const char *capability : {"dac_read_search", "dac_override"}) {
        SCOPED_TRACE(capability);
        TempDir cwd(baseForUser());
        scene(cwd);
        c.plant(cwd);
        if (HasFatalFailure())
            return;
        std::string id = std::to_string(nobodyId);
        std::vector<std::string> command{"setpriv", "--reuid", id, "--regid", id, "--clear-groups",
                                         "--inh-caps", std::string("+") + capability, "--ambient-caps",
                                         std::string("+") + capability, "--"};
        for (const std::string &word : tool.command(c.operands))
            command.push_back(word);

        RunResult result = run(command, cwd.path());

        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, c.status);
        c.check(cwd);
        EXPECT_EQ(readFile(cwd / "secret/notes"), "root's notes\n");
    }
}

void PrintTo(const CapabilityCase &c, std::ostream *os) { *os << c.name; }

std::string capabilityName(const testing::TestParamInfo<CapabilityCase> &info) { return testNameOf(info.param.name); }

INSTANTIATE_TEST_SUITE_P(Table, WithCapability, testing::ValuesIn(capabilityCases), capabilityName);

// sh's single quotes around a path.
std::string quoted(const std::string &path)
{
    std::string out = "'";
    for (char c : path)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct NoSymFollowCase {
    const char *name;
    const char *entry;  // made in m/d/, on the mount, by sh
    std::string out;
    int status;
    const char *target;  // what t holds afterwards
};

const NoSymFollowCase noSymFollowCases[] = {
    {"root's link", "ln -s ../a.ogg m/d/e", "randChosenFileName: ./m/d/e \n" + refused, 255, ""},
    {"a user's link", "ln -s ../a.ogg m/d/e && chown -h 65534:65534 m/d/e", "randChosenFileName: ./m/d/e \n" + refused,
     255, ""},
    {"an ordinary file", "cp m/a.ogg m/d/e", "randChosenFileName: ./m/d/e \n", 0, "on the card\n"},
};

// On a mount with nosymfollow, made in a private mount namespace: the
// kernel itself refuses the link (checked there first), and so does the
// tool, as root.
TEST(NoSymFollow, ALinkOnTheMountIsRefusedAsTheKernelRefusesIt)
{
    REQUIRE_NAMESPACE();
    for (const NoSymFollowCase &c : noSymFollowCases) {
        SCOPED_TRACE(c.name);
        TempDir cwd;
        mkdir((cwd / "m").c_str(), 0755);
        std::string setup = "cd " + quoted(cwd.path()) +
                            " && mount -t tmpfs -o nosymfollow tmpfs m || exit 125; "
                            "printf 'on the card\\n' > m/a.ogg && mkdir m/d && " +
                            std::string(c.entry) +
                            " || exit 124; "
                            "if [ -L m/d/e ] && cat m/d/e >/dev/null 2>&1; then exit 123; fi; "
                            "exec \"$@\"";

        RunResult result = run(inDeviceNamespace(setup, tossfile({"t", "m/d"})), cwd.path());

        if (result.status == 125)
            GTEST_SKIP() << "the kernel has no nosymfollow mounts";
        ASSERT_NE(result.status, 123) << "the kernel followed the link on a nosymfollow mount";
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(readFile(cwd / "t"), c.target);
    }
}

// Root whose bounding set lacks capabilities of the second word
// (CAP_PERFMON, CAP_BPF), as in many containers, or those that pass file
// permissions (uid 0 all the same): a user's folder is still read as the
// user, a link they planted refused, and root's own rights are had back
// whole for the target in root's folder.
TEST(ReducedBoundingSet, RootStillActsForTheUserAndComesBack)
{
    static const std::string reason = capabilitiesUnavailable();
    if (!reason.empty())
        GTEST_SKIP() << reason;
    const struct {
        const char *name;
        const char *dir;
        std::string out;
        int status;
        const char *bytes;
    } rows[] = {
        {"the user's own file", "home", "randChosenFileName: ./home/own.ogg \n", 0, "the user's own\n"},
        {"a link the user planted to root's notes", "walls", "randChosenFileName: ./walls/e \n" + refused, 255, ""},
    };
    for (const char *dropped : {"-perfmon,-bpf", "-dac_override,-dac_read_search,-fowner"}) {
        SCOPED_TRACE(dropped);
        TempDir probe;
        if (run({"setpriv", "--bounding-set", dropped, "true"}, probe.path()).status != 0)
            GTEST_SKIP() << "setpriv can't drop " << dropped << " here";
        for (const auto &row : rows) {
            SCOPED_TRACE(row.name);
            TempDir cwd(baseForUser());
            scene(cwd);
            ASSERT_EQ(symlink((cwd / "secret/notes").c_str(), (cwd / "walls/e").c_str()), 0);
            ASSERT_EQ(lchown((cwd / "walls/e").c_str(), nobodyId, nobodyId), 0);
            std::vector<std::string> command{"setpriv", "--bounding-set", dropped, "--"};
            for (const std::string &word : tossfile({"t", row.dir}))
                command.push_back(word);

            RunResult result = run(command, cwd.path());

            EXPECT_EQ(result.out, row.out);
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(result.status, row.status);
            struct stat made {};
            ASSERT_EQ(lstat((cwd / "t").c_str(), &made), 0);
            EXPECT_EQ(made.st_uid, 0u);
            EXPECT_EQ(readFile(cwd / "t"), row.bytes);
        }
    }
}

// The file systems a card or a device keeps files on besides tmpfs and
// ext4, each mounted in a private mount namespace: root's own link in
// root's folder is followed as root, a user's link in their folder as
// them. A row skips where its file system can't be made here.
struct FileSystemCase {
    const char *name;
    const char *mount;  // sh that mounts a file system at m, in the scratch folder
};

const FileSystemCase fileSystemCases[] = {
    {"overlayfs", "mkdir low up work && mount -t overlay overlay -o lowerdir=low,upperdir=up,workdir=work m"},
    {"btrfs", "truncate -s 128M img && mkfs.btrfs -q img >/dev/null 2>&1 && mount -o loop img m"},
    {"f2fs", "truncate -s 128M img && mkfs.f2fs -q img >/dev/null 2>&1 && mount -o loop img m"},
    {"xfs", "truncate -s 320M img && mkfs.xfs -q img >/dev/null 2>&1 && mount -o loop img m"},
};

void PrintTo(const FileSystemCase &c, std::ostream *os) { *os << c.name; }

class OnFileSystem : public testing::TestWithParam<FileSystemCase> {};

TEST_P(OnFileSystem, RootsOwnLinkIsRootsAndAUsersIsTheirs)
{
    REQUIRE_NAMESPACE();
    TempDir cwd;
    mkdir((cwd / "m").c_str(), 0755);
    // On the mount: root's private notes, root's folder with root's link to
    // them, and the user's folder with the user's link to them.
    std::string setup = "cd " + quoted(cwd.path()) + " && { " + GetParam().mount +
                        "; } >/dev/null 2>&1 || exit 125; rm -f img; "
                        "mkdir -m 0700 m/secret && printf 'root\\n' > m/secret/notes && chmod 0644 m/secret/notes && "
                        "mkdir m/root m/user && ln -s ../secret/notes m/root/e && ln -s ../secret/notes m/user/e && "
                        "chown -h 65534:65534 m/user m/user/e || { umount m; exit 124; }; "
                        "for d in root user; do \"$@\" t$d m/$d; echo \" $?\"; done; umount m";
    std::vector<std::string> command{"unshare", "--mount", "--propagation", "private", "sh", "-c", setup, "sh"};
    for (const std::string &word : tossfile({}))
        command.push_back(word);

    RunResult result = run(command, cwd.path());

    if (result.status == 125)
        GTEST_SKIP() << GetParam().name << " can't be made and mounted here";
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "randChosenFileName: ./m/root/e \n 0\nrandChosenFileName: ./m/user/e \n" + refused + " 255\n");
    EXPECT_EQ(readFile(cwd / "troot"), "root\n");
    EXPECT_EQ(readFile(cwd / "tuser"), "");
}

std::string fileSystemName(const testing::TestParamInfo<FileSystemCase> &info) { return testNameOf(info.param.name); }

INSTANTIATE_TEST_SUITE_P(Table, OnFileSystem, testing::ValuesIn(fileSystemCases), fileSystemName);

} // namespace
