// On a file system that has no files without a name (vfat, as on a memory
// card) the target is filled as a hidden sibling and renamed: the copy is
// still exact, a termination signal mid-copy leaves no target and no
// sibling, and runs at once never tear the target. The emulated machine has
// such a disk; the host mounts an image where it can, as root.

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <cerrno>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "testSupport.h"

namespace {

// A vfat image of 128 MiB mounted for this test process alone, in a mount
// namespace of its own (as root, with mkfs.vfat and a loop device); the
// image goes once mounted, the mount and its folder when the process ends.
class VfatImage {
public:
    VfatImage()
    {
        if (geteuid() != 0) {
            why_ = "needs root to mount a vfat image (the emulated machine has a vfat disk)";
            return;
        }
        TempDir probe;
        if (run({"sh", "-c", "command -v mkfs.vfat"}, probe.path()).status != 0) {
            why_ = "needs mkfs.vfat (dosfstools) for a vfat image";
            return;
        }
        char folder[] = "/tossfile-vfat-XXXXXX";
        std::string path = tempBase() + folder;
        if (mkdtemp(&path[0]) == nullptr || unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            why_ = std::string("no private mount namespace for a vfat image here: ") + std::strerror(errno);
            rmdir(path.c_str());
            return;
        }
        RunResult made = run({"sh", "-c",
                              "truncate -s 128M \"$0.img\" && mkfs.vfat -F 32 \"$0.img\" >/dev/null && "
                              "mount -o loop \"$0.img\" \"$0\"; status=$?; rm -f \"$0.img\"; exit $status",
                              path},
                             probe.path());
        if (made.status != 0) {
            // mount's own words, without the scratch folder's name.
            std::string said = made.err.substr(0, made.err.find('\n'));
            std::size_t at = said.rfind(": ");
            why_ = "a vfat image can't be made and mounted here: " + (at == std::string::npos ? said : said.substr(at + 2));
            rmdir(path.c_str());
            return;
        }
        path_ = path;
    }
    ~VfatImage()
    {
        if (!path_.empty() && umount2(path_.c_str(), MNT_DETACH) == 0)
            rmdir(path_.c_str());
    }
    VfatImage(const VfatImage &) = delete;
    VfatImage &operator=(const VfatImage &) = delete;
    const std::string &path() const { return path_; }
    const std::string &why() const { return why_; }

private:
    std::string path_, why_;
};

// The emulated machine's vfat disk there; here, an image of the test's own.
std::string vfatMount(std::string &why)
{
#ifdef TOSSFILE_TEST_MACHINE
    std::ifstream mounts("/proc/mounts");
    std::string line;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string device, path, type;
        if (fields >> device >> path >> type && type == "vfat")
            return path;
    }
    why = "the emulated machine has no vfat disk";
    return {};
#else
    static VfatImage image;
    why = image.why();
    return image.path();
#endif
}

// A file of these bytes with the target's time, as a sharer has it.
void atTheTargetsTime(const std::string &path, const std::string &bytes)
{
    writeFile(path, bytes);
    const struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

#define REQUIRE_VFAT(mount)                 \
    std::string why;                        \
    std::string mount = vfatMount(why);     \
    if (mount.empty())                      \
        GTEST_SKIP() << why;                \
    TempDir here(mount)

TEST(Vfat, NamesWithASpaceAndAnAccentAreCopiedExactly)
{
    REQUIRE_VFAT(mount);
    ASSERT_FALSE(takesUnnamedFiles(here.path())) << "vfat took a file without a name: no fallback to test";
    std::string dir = here / "sons à choisir";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    std::string bytes = patterned((1u << 20) + 7);
    writeFile(dir + "/réveil 1.ogg", bytes);
    writeFile(here / "sonnerie du matin.ogg", "old target");

    RunResult result = run(tossfile({"sonnerie du matin.ogg", "sons à choisir"}), here.path());

    EXPECT_EQ(result.out, "randChosenFileName: ./sons à choisir/réveil 1.ogg \n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(readFile(here / "sonnerie du matin.ogg") == bytes) << "the copy differs from the chosen file";
    EXPECT_EQ(streamOrder(here.path()).size(), 2u) << "something was left beside the target";
}

// An empty chosen file: no clusters to take first, an empty target.
TEST(Vfat, AnEmptyChosenFileGivesAnEmptyTarget)
{
    REQUIRE_VFAT(mount);
    mkdir((here / "d").c_str(), 0755);
    writeFile(here / "d/a", "");
    writeFile(here / "t", "old target");

    RunResult result = run(tossfile({"t", "d"}), here.path());

    EXPECT_EQ(result.out, "randChosenFileName: ./d/a \n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(isRegular(here / "t"));
    EXPECT_EQ(readFile(here / "t"), "");
    EXPECT_EQ(streamOrder(here.path()).size(), 2u) << "something was left beside the target";
}

TEST(Vfat, ATerminationSignalMidCopyLeavesNoTargetAndNoSibling)
{
    REQUIRE_VFAT(mount);
    // The chosen file on ext4, the target on vfat.
    TempDir source;
    mkdir((source / "d").c_str(), 0755);
    writePatterned(source / "d/a", 48u << 20);
    writeFile(here / "t", "old target");
    RunOptions options;
    // Stopped mid-copy, so that it can't have named the target when the signal lands.
    std::string target = here / "t";
    options.sendWhen = [&](pid_t tool) {
        auto midCopy = [&] { return fillingAFile(tool) && !exists(target); };
        return midCopy() && signalWhileStopped(tool, SIGTERM, midCopy);
    };

    RunResult result = run(tossfile({"t", source / "d"}), here.path(), options);

    EXPECT_EQ(result.out, "randChosenFileName: " + source.path() + "/d/a \n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 1000 + SIGTERM);
    EXPECT_EQ(streamOrder(here.path()), std::vector<std::string>{});
}

// A target name of 255 characters leaves no room for ".NAME.tossfile-new":
// the sibling takes a shorter hidden name. SIGTERM mid-copy leaves neither;
// SIGKILL leaves the sibling beside no target, and the next run removes it.
TEST(Vfat, TheLongestTargetNameStillHasASibling)
{
    REQUIRE_VFAT(mount);
    TempDir source;
    mkdir((source / "d").c_str(), 0755);
    writePatterned(source / "d/a", 48u << 20);
    const std::string name(255, 'n');
    std::string target = here / name;
    for (int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(strsignal(signal));
        writeFile(target, "old target");
        RunOptions options;
        options.sendWhen = [&](pid_t tool) {
            auto midCopy = [&] { return fillingAFile(tool) && !exists(target); };
            return midCopy() && signalWhileStopped(tool, signal, midCopy);
        };

        RunResult cut = run(tossfile({name, source / "d"}), here.path(), options);

        EXPECT_EQ(cut.status, 1000 + signal);
        EXPECT_FALSE(exists(target));
        std::vector<std::string> left = streamOrder(here.path());
        if (signal == SIGTERM) {
            EXPECT_EQ(left, std::vector<std::string>{});
        } else {
            ASSERT_EQ(left.size(), 1u);
            EXPECT_EQ(left[0].rfind('.', 0), 0u) << "the sibling is not hidden: " << left[0];
        }

        RunResult next = run(tossfile({name, source / "d"}), here.path());
        EXPECT_EQ(next.out, "randChosenFileName: " + source.path() + "/d/a \n");
        EXPECT_EQ(next.status, 0);
        EXPECT_TRUE(sameContent(target, source / "d/a")) << "the copy differs from the chosen file";
        EXPECT_EQ(streamOrder(here.path()), std::vector<std::string>{name});
    }
}

// A cut rename can leave the target and what is left of the sibling naming
// the same clusters: such an entry (the target's size and time, at the
// sibling's name or a short name's "~") is moved aside with the target,
// neither removed, under names no run takes away. One of another size is a
// leftover like any other, and goes.
TEST(Vfat, AnEntryThatMayShareTheTargetsClustersIsMovedAsideWithIt)
{
    REQUIRE_VFAT(mount);
    TempDir source;
    mkdir((source / "d").c_str(), 0755);
    writePatterned(source / "d/a", 100000);
    struct Row {
        const char *name;
        bool sameSize;
        bool movedAside;
        std::string old = "the old target, 31 bytes long.\n";
        bool noInput = false;  // standard input closed: the target is held at descriptor 0
    };
    // An empty target holds no clusters to share; one of a byte does.
    for (Row row : {Row{".t.tossfile-new", true, true}, Row{"T~1.TOS", true, true}, Row{".t.tossfile-new", false, false},
                    Row{"T~1.TOS", true, false, ""}, Row{"T~1.TOS", true, true, "1"},
                    Row{".t.tossfile-new", true, true, "the old target, 31 bytes long.\n", true},
                    Row{"T~1.TOS", true, true, "the old target, 31 bytes long.\n", true}}) {
        SCOPED_TRACE(std::string(row.name) + (row.sameSize ? ", the target's size" : ", another size") +
                     (row.old.empty() ? ", both empty" : "") + (row.noInput ? ", standard input closed" : ""));
        atTheTargetsTime(here / "t", row.old);
        atTheTargetsTime(here / row.name, row.sameSize ? row.old : "a shorter leftover\n");
        std::vector<std::string> command = tossfile({"t", source / "d"});
        if (row.noInput)
            command.insert(command.begin(), {"sh", "-c", "exec 0<&-; exec \"$@\"", "sh"});

        RunResult result = run(command, here.path());

        EXPECT_EQ(result.out, "randChosenFileName: " + source.path() + "/d/a \n");
        EXPECT_EQ(result.status, 0);
        EXPECT_TRUE(sameContent(here / "t", source / "d/a")) << "the copy differs from the chosen file";
        std::vector<std::string> aside;
        for (const std::string &name : streamOrder(here.path())) {
            if (name != "t")
                aside.push_back(name);
        }
        if (!row.movedAside) {
            // A leftover at a hidden name is the run's to remove; a short
            // name is another file.
            std::vector<std::string> left;
            if (row.name[0] != '.')
                left.push_back(row.name);
            EXPECT_EQ(aside, left);
            for (const std::string &name : aside)
                unlink((here / name).c_str());
            continue;
        }
        ASSERT_EQ(aside.size(), 2u);
        for (const std::string &name : aside) {
            EXPECT_EQ(name.rfind(".tossfile-shared-", 0), 0u) << name;
            EXPECT_EQ(readFile(here / name), row.old) << name;
            unlink((here / name).c_str());
        }
    }

    // A sharer whose name is as long as a name may be, listed before
    // another (in a new folder, whose entries are listed as made): both are
    // moved aside with the target, each by its own name.
    const std::string longest = std::string(249, 'l') + "~1.TOS";
    ASSERT_EQ(longest.size(), 255u);
    ASSERT_EQ(mkdir((here / "new").c_str(), 0755), 0);
    for (const std::string &name : {std::string("t"), longest, std::string("T~1.TOS")})
        atTheTargetsTime(here / ("new/" + name), "the old target, 31 bytes long.\n");
    ASSERT_EQ(streamOrder(here / "new"), (std::vector<std::string>{"t", longest, "T~1.TOS"}));
    {
        RunResult result = run(tossfile({"new/t", source / "d"}), here.path());

        EXPECT_EQ(result.out, "randChosenFileName: " + source.path() + "/d/a \n");
        EXPECT_EQ(result.status, 0);
        EXPECT_TRUE(sameContent(here / "new/t", source / "d/a")) << "the copy differs from the chosen file";
        int aside = 0;
        for (const std::string &name : streamOrder(here / "new")) {
            if (name == "t")
                continue;
            EXPECT_EQ(name.rfind(".tossfile-shared-", 0), 0u) << name;
            EXPECT_EQ(readFile(here / ("new/" + name)), "the old target, 31 bytes long.\n") << name;
            aside++;
            unlink((here / ("new/" + name)).c_str());
        }
        EXPECT_EQ(aside, 3);
        unlink((here / "new/t").c_str());
        rmdir((here / "new").c_str());
    }

    // More that may share than a run sets aside: the target is kept aside
    // with as many as it can, the rest stay as they are, none removed.
    atTheTargetsTime(here / "t", "the old target, 31 bytes long.\n");
    for (int n = 1; n <= 6; n++)
        atTheTargetsTime(here / ("T~" + std::to_string(n) + ".TOS"), "the old target, 31 bytes long.\n");

    RunResult result = run(tossfile({"t", source / "d"}), here.path());

    EXPECT_EQ(result.out, "randChosenFileName: " + source.path() + "/d/a \n");
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(sameContent(here / "t", source / "d/a")) << "the copy differs from the chosen file";
    int aside = 0, kept = 0;
    for (const std::string &name : streamOrder(here.path())) {
        if (name == "t")
            continue;
        aside += name.rfind(".tossfile-shared-", 0) == 0;
        kept += name.rfind("T~", 0) == 0;
        EXPECT_EQ(readFile(here / name), "the old target, 31 bytes long.\n") << name;
        unlink((here / name).c_str());
    }
    EXPECT_EQ(aside + kept, 7) << "an entry that may share the target's clusters was removed";
    EXPECT_GE(aside, 2) << "the target and a sharer not moved aside";
}

// On a full card whose folder has no entry free, neither a sharer nor the
// target can be moved aside: nothing is removed, and the run says so.
TEST(Vfat, AMoveAsideAFullCardRefusesKeepsTheTargetAndItsSharer)
{
    REQUIRE_VFAT(mount);
    TempDir source;
    mkdir((source / "d").c_str(), 0755);
    writeFile(source / "d/a", "the chosen file\n");
    const std::string old = "the old target, 31 bytes long.\n";
    for (const char *name : {"t", "T~1.TOS"})
        atTheTargetsTime(here / name, old);
    // Every cluster taken, then every entry of the folder, by empty files
    // under short names of one entry each.
    struct statvfs card;
    ASSERT_EQ(statvfs(here.path().c_str(), &card), 0);
    int filler = open((here / "FILL").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(filler, 0);
    ASSERT_EQ(fallocate(filler, 0, 0, static_cast<off_t>(card.f_bavail * card.f_frsize)), 0) << std::strerror(errno);
    close(filler);
    int entries = 0;
    for (;; entries++) {
        int fd = open((here / ("E" + std::to_string(entries))).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            ASSERT_EQ(errno, ENOSPC) << std::strerror(errno);
            break;
        }
        close(fd);
    }
    std::vector<std::string> before = streamOrder(here.path());

    RunResult result = run(tossfile({"t", source / "d"}), here.path());

    EXPECT_EQ(result.out, "couldn't delete t \n");
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(readFile(here / "t"), old);
    EXPECT_EQ(readFile(here / "T~1.TOS"), old);
    EXPECT_EQ(streamOrder(here.path()), before);
}

// Four runs started together on one target: each says 0, or that it could
// not open (another run fills the sibling); the target is never a part of
// the file, and no sibling is left.
TEST(Vfat, RunsAtOnceOnOneTargetNeverTearIt)
{
    REQUIRE_VFAT(mount);
    TempDir source;
    mkdir((source / "d").c_str(), 0755);
    writePatterned(source / "d/a", 8u << 20);
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        TempDir logs;
        int copied = runFourAtOnce(tossfile({"t", source / "d"}), here.path(), logs,
                                   "randChosenFileName: " + source.path() + "/d/a \n");

        EXPECT_GE(copied, 1);
        // A run that started late may have removed a target an earlier one made.
        if (exists(here / "t")) {
            EXPECT_TRUE(sameContent(here / "t", source / "d/a")) << "the target is not the whole file";
        }
        for (const std::string &name : streamOrder(here.path()))
            EXPECT_EQ(name, "t") << "left beside the target";
    }
}

} // namespace
