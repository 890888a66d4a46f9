// Runs against the real device path, a full disk and a memory limit: the tool
// in a private mount namespace with a tmpfs over /dev, where root can make one.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testSupport.h"

namespace {

// Under an emulator the wide-file tests cover the sizes a 32-bit build must get right.
constexpr const char *emulatorKeepsTheLimit =
    "the emulator does not pass an address-space limit on to the tool it runs";

void makeChoices(const TempDir &cwd, int count)
{
    writeFile(cwd / "t", "old target");
    mkdir((cwd / "d").c_str(), 0755);
    for (int i = 0; i < count; i++)
        writeFile(cwd / ("d/file" + std::to_string(i)), "content " + std::to_string(i));
}

TEST(Device, ThePickFollowsTheSeedTheDeviceGives)
{
    REQUIRE_NAMESPACE();
    struct Case {
        std::string bytes;
        unsigned seed;
    } cases[] = {
        {std::string("\x10\x00", 2), 112},
        {std::string("\x00\x01", 2), 1792},
        {"\x14", 140},
        {"\x39\x30", 7 * 12345},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.seed);
        TempDir cwd;
        makeChoices(cwd, 12);
        writeFile(cwd / "batt", c.bytes);
        std::string chosen = expectedPick(cwd / "d", c.seed);

        RunResult result = run(inDeviceNamespace("cp batt /dev/batt && exec \"$@\"", tossfile({"t", "d"})), cwd.path());

        EXPECT_EQ(result.out, "randChosenFileName: ./d/" + chosen + " \n");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(readFile(cwd / "t"), readFile(cwd / ("d/" + chosen)));
    }
}

// While the tool reads its first sample from a FIFO at /dev/batt, after the
// target is gone and the directory counted, the shell changes the files. A
// tool that never opened the FIFO leaves the change waiting for a reader:
// the shell opens it itself then, so the change always ends.
std::string duringSeeding(const std::string &change)
{
    return "mkfifo /dev/batt && : > /dev/batt.new || exit 125; "
           "( exec 3>/dev/batt; " + change + "; mv /dev/batt.new /dev/batt ) & "
           "\"$@\"; status=$?; : < /dev/batt; wait; exit $status";
}

TEST(Device, ANamePlantedAtTheTargetIsNeverFollowed)
{
    REQUIRE_NAMESPACE();
    TempDir cwd;
    makeChoices(cwd, 1);
    writeFile(cwd / "victim", "precious");

    RunResult result =
        run(inDeviceNamespace(duringSeeding("ln -s victim t"), tossfile({"t", "d"})), cwd.path());

    EXPECT_EQ(result.out, std::string("randChosenFileName: ./d/file0 \n") + openFailureLine);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(readFile(cwd / "victim"), "precious");
    char pointee[16] = {};
    EXPECT_EQ(readlink((cwd / "t").c_str(), pointee, sizeof pointee - 1), 6) << "the planted name was replaced";
    EXPECT_STREQ(pointee, "victim");
}

// The directory is read once, before the seed: the name drawn is one it held
// then, and a file gone by the time it is opened is reported as such.
TEST(Device, ADirectoryThatLosesEntriesDuringThePick)
{
    REQUIRE_NAMESPACE();
    TempDir cwd;
    makeChoices(cwd, 3);
    std::string chosen = expectedPick(cwd / "d", 0);

    RunResult result = run(inDeviceNamespace(duringSeeding("rm d/*"), tossfile({"t", "d"})), cwd.path());

    EXPECT_EQ(result.out, "randChosenFileName: ./d/" + chosen + " \n" + openFailureLine);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 255);
    EXPECT_TRUE(isRegular(cwd / "t"));
    EXPECT_EQ(readFile(cwd / "t"), "");
}

// Held in its seeding by a FIFO at /dev/batt that no one writes, after the
// target is gone and before a new one is made: a signal ends the run as it
// would any other program, and there is no target.
TEST(Device, ASignalBeforeTheTargetIsMadeEndsTheRunWithoutOne)
{
    REQUIRE_NAMESPACE();
    TempDir cwd;
    makeChoices(cwd, 2);
    RunOptions options;
    std::string target = cwd / "t";
    options.sendWhen = [target](pid_t) { return !exists(target); };
    options.signal = SIGTERM;

    RunResult result = run(inDeviceNamespace("mkfifo /dev/batt && exec \"$@\"", tossfile({"t", "d"})), cwd.path(),
                           options);

    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 1000 + SIGTERM);
    EXPECT_FALSE(exists(cwd / "t"));
}

// Removing the target needs the directory to be writable, and so does making
// it anew: between the two, during the seeding, the directory stops being so.
TEST(Device, ATargetDirectoryMadeUnwritableAfterTheRemoval)
{
    REQUIRE_NAMESPACE();
    ToolForUser tool;
    if (!tool.unreachable().empty())
        GTEST_SKIP() << tool.unreachable();
    TempDir cwd(baseForUser());
    makeChoices(cwd, 1);
    mkdir((cwd / "w").c_str(), 0777);
    chmod((cwd / "w").c_str(), 0777);
    writeFile(cwd / "w/t", "old target");
    chmod(cwd.path().c_str(), 0755);
    std::vector<std::string> asNobody{"su", "-s", "/bin/sh", "-c", "exec \"$0\" \"$@\"", "nobody", "--"};
    for (const std::string &word : tool.command({"w/t", "d"}))
        asNobody.push_back(word);

    RunResult result = run(inDeviceNamespace(duringSeeding("chmod 0555 w"), asNobody), cwd.path());

    EXPECT_EQ(result.out, std::string("randChosenFileName: ./d/file0 \n") + openFailureLine);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 255);
    EXPECT_FALSE(exists(cwd / "w/t"));
}

// A device that never answers holds no run: each reading waits a second at
// most and counts as 0, so the run goes on with the seed 0. A FIFO nobody
// opens to write, one whose writer never writes, and the master of a
// terminal, whose read waits for a line that never comes.
TEST(Device, ADeviceThatNeverAnswersCountsAsZero)
{
    REQUIRE_NAMESPACE();
    const struct {
        const char *name;
        const char *setup;
    } devices[] = {
        {"a FIFO without a writer", "mkfifo /dev/batt"},
        {"a FIFO whose writer never writes", "mkfifo /dev/batt && { sleep 60 <> /dev/batt & }"},
        {"the master of a terminal",
         "mkdir /dev/pts && mount -t devpts -o newinstance,ptmxmode=0666 devpts /dev/pts && "
         "mknod /dev/batt c 5 2"},
    };
    for (const auto &device : devices) {
        SCOPED_TRACE(device.name);
        TempDir cwd;
        makeChoices(cwd, 12);
        std::string chosen = expectedPick(cwd / "d", 0);

        RunResult result =
            run(inDeviceNamespace(std::string(device.setup) + " && exec \"$@\"", tossfile({"t", "d"})), cwd.path());

        EXPECT_EQ(result.out, "randChosenFileName: ./d/" + chosen + " \n");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(readFile(cwd / "t"), readFile(cwd / ("d/" + chosen)));
    }
}

// The target's directory is looked up once, before the removal: renamed
// during the seeding and another put in its place, the new target is made
// where the old one was removed, not through the path again.
TEST(Device, TheTargetsDirectoryIsLookedUpOnce)
{
    REQUIRE_NAMESPACE();
    TempDir cwd;
    makeChoices(cwd, 1);
    mkdir((cwd / "sub").c_str(), 0755);
    writeFile(cwd / "sub/t", "old target");
    mkdir((cwd / "elsewhere").c_str(), 0755);

    RunResult result = run(inDeviceNamespace(duringSeeding("mv sub sub.old && ln -s elsewhere sub"),
                                             tossfile({"sub/t", "d"})),
                           cwd.path());

    EXPECT_EQ(result.out, "randChosenFileName: ./d/file0 \n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(readFile(cwd / "sub.old/t"), "content 0");
    EXPECT_EQ(streamOrder(cwd / "elsewhere"), std::vector<std::string>{});
}

// Holes stay holes: 1 GiB holding 1 MiB of data fits a 20 MiB tmpfs.
TEST(Device, ASparseFileFitsADiskSmallerThanItsSize)
{
    REQUIRE_NAMESPACE();
    TempDir cwd;
    writeFile(cwd / "piece", patterned(1u << 20));
    RunResult result = run(inDeviceNamespace("mkdir small big && mount -t tmpfs -o size=20m tmpfs small && "
                                             "mount -t tmpfs -o size=2g tmpfs big && mkdir big/d && "
                                             "truncate -s 512M big/d/a && cat piece >> big/d/a && "
                                             "truncate -s 1G big/d/a && : > small/t && \"$@\" && "
                                             // Reading 1 GiB of holes takes a minute on the emulated
                                             // machine: the data, the size and the room it takes.
                                             "dd if=small/t bs=1048576 skip=512 count=1 2>big/dd.log | cmp - piece && "
                                             "echo $(stat -c %s small/t) bytes in $(du -k small/t | cut -f1) KiB",
                                             tossfile({"small/t", "big/d"})),
                           cwd.path());

    EXPECT_EQ(result.out, "randChosenFileName: ./big/d/a \n1073741824 bytes in 1024 KiB\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
}

// On a 64 KiB tmpfs the copy fails and the target is left empty.
void expectFullDiskLeavesTheTargetEmpty(rlim_t addressSpaceLimit)
{
    TempDir cwd;
    mkdir((cwd / "d").c_str(), 0755);
    writePatterned(cwd / "d/a", 64u << 20);

    RunResult result = run(inDeviceNamespace("mkdir full && mount -t tmpfs -o size=64k tmpfs full && "
                                             ": > full/t && \"$@\"; status=$?; "
                                             "echo target holds $(wc -c < full/t) bytes; exit $status",
                                             tossfile({"full/t", "d"})),
                           cwd.path(), {StdoutTo::Capture, addressSpaceLimit});

    EXPECT_EQ(result.out, std::string("randChosenFileName: ./d/a \n") + copyFailureLine + "target holds 0 bytes\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 255);
}

// From another file system the copy goes through sendfile.
TEST(Device, AFullDiskLeavesTheTargetEmpty)
{
    REQUIRE_NAMESPACE();
    expectFullDiskLeavesTheTargetEmpty(0);
}

// Within the full file system the kernel copies file to file.
TEST(Device, AFullDiskLeavesTheTargetEmptyWhenTheFileIsOnIt)
{
    REQUIRE_NAMESPACE();
    TempDir cwd;
    writeFile(cwd / "a", patterned(40000));
    RunResult result = run(inDeviceNamespace("mkdir full && mount -t tmpfs -o size=64k tmpfs full && "
                                             "mkdir full/d && cp a full/d/a && "
                                             ": > full/t && \"$@\"; status=$?; "
                                             "echo target holds $(wc -c < full/t) bytes; exit $status",
                                             tossfile({"full/t", "full/d"})),
                           cwd.path());

    EXPECT_EQ(result.out, std::string("randChosenFileName: ./full/d/a \n") + copyFailureLine + "target holds 0 bytes\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 255);
}

#ifndef TOSSFILE_SANITIZED
// With the address space smaller than the file.
TEST(Device, AFullDiskLeavesTheTargetEmptyUnderAnAddressSpaceLimit)
{
    REQUIRE_NAMESPACE();
    if (toolEmulated())
        GTEST_SKIP() << emulatorKeepsTheLimit;
    expectFullDiskLeavesTheTargetEmpty(48u << 20);
}

// A file larger than the address space allows is still copied byte for byte:
// file to file on one file system, through sendfile across two.
TEST(MemoryLimit, AFileLargerThanTheAddressSpaceIsStillCopied)
{
    if (toolEmulated())
        GTEST_SKIP() << emulatorKeepsTheLimit;
    TempDir cwd;
    mkdir((cwd / "d").c_str(), 0755);
    // Small enough to sit in a tmpfs on the 64 MiB machine, where the kernel
    // keeps much of the memory for itself.
    writePatterned(cwd / "d/a", (5u << 20) + 12345);
    writeFile(cwd / "t", "old target");

    RunResult sameFileSystem = run(tossfile({"t", "d"}), cwd.path(), {StdoutTo::Capture, 4u << 20});
    EXPECT_EQ(sameFileSystem.out, "randChosenFileName: ./d/a \n");
    EXPECT_EQ(sameFileSystem.err, "");
    EXPECT_EQ(sameFileSystem.status, 0);
    EXPECT_TRUE(sameContent(cwd / "t", cwd / "d/a")) << "the copy differs from the chosen file";

    static const std::string namespaceReason = namespaceUnavailable();
    if (!namespaceReason.empty())
        GTEST_SKIP() << "across file systems: " << namespaceReason;
    RunResult across = run(inDeviceNamespace("mkdir other && mount -t tmpfs -o size=8m tmpfs other && "
                                             ": > other/t && \"$@\" && cmp d/a other/t && echo same",
                                             tossfile({"other/t", "d"})),
                           cwd.path(), {StdoutTo::Capture, 4u << 20});
    EXPECT_EQ(across.out, "randChosenFileName: ./d/a \nsame\n");
    EXPECT_EQ(across.err, "");
    EXPECT_EQ(across.status, 0);
}

// The names are held once, in one buffer: one that can't grow is reported,
// before anything is chosen. The names are links to one empty file, so that
// the small machine holds 18,000 names and not 18,000 inodes besides.
TEST(MemoryLimit, ADirectoryWhoseNamesDoNotFitIsReported)
{
    if (toolEmulated())
        GTEST_SKIP() << emulatorKeepsTheLimit;
    TempDir cwd;
    writeFile(cwd / "t", "old target");
    mkdir((cwd / "d").c_str(), 0755);
    writeFile(cwd / "one", "");
    std::string name(240, 'n');
    // 4.3 MB of names, more than all the address space the tool is given.
    constexpr rlim_t limit = 4u << 20;
    constexpr int names = 18000;
    static_assert(names * 241 > limit, "the names alone exceed the limit");
    for (int i = 0; i < names; i++)
        ASSERT_EQ(link((cwd / "one").c_str(), (cwd / ("d/" + name + std::to_string(i))).c_str()), 0) << i;

    RunResult result = run(tossfile({"t", "d"}), cwd.path(), {StdoutTo::Capture, limit});

    EXPECT_EQ(result.out, "not enough memory to read directory d \n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 255);
    EXPECT_FALSE(exists(cwd / "t"));

    // With room for the names, the same directory gives a pick.
    writeFile(cwd / "t", "old target");
    RunResult roomy = run(tossfile({"t", "d"}), cwd.path(), {StdoutTo::Capture, 64u << 20});
    EXPECT_EQ(roomy.out.rfind("randChosenFileName: ./d/" + name, 0), 0u) << roomy.out;
    EXPECT_EQ(roomy.status, 0);
}

// Kernel log lines that say memory ran out, from a point on.
class KernelLog {
public:
    KernelLog() : fd_(open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC))
    {
        if (fd_ >= 0)
            lseek(fd_, 0, SEEK_END);
    }
    ~KernelLog()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    KernelLog(const KernelLog &) = delete;
    KernelLog &operator=(const KernelLog &) = delete;
    bool readable() const { return fd_ >= 0; }
    std::string outOfMemoryLines() const
    {
        std::string found;
        char record[8192];
        ssize_t got;
        while ((got = read(fd_, record, sizeof record - 1)) > 0 || (got < 0 && errno == EPIPE)) {
            if (got <= 0)
                continue;
            std::string line(record, static_cast<std::size_t>(got));
            if (line.find("Out of memory") != std::string::npos || line.find("oom-kill") != std::string::npos)
                found += line;
        }
        return found;
    }

private:
    int fd_;
};

// 100 MiB is more than the 64 MiB armhf machine has: the copy must not
// grow with the file.
TEST(MemoryLimit, AFileLargerThanTheMachinesMemoryIsCopiedInConstantMemory)
{
    if (toolEmulated())
        GTEST_SKIP() << "under an emulator the resident set is the emulator's";
    TempDir cwd;
    mkdir((cwd / "d").c_str(), 0755);
    writePatterned(cwd / "d/a", 100u << 20);
    writeFile(cwd / "t", "old target");
    KernelLog log;

    RunOptions measured;
    measured.measurePeak = true;
    RunResult result = run(tossfile({"t", "d"}), cwd.path(), measured);

    EXPECT_EQ(result.out, "randChosenFileName: ./d/a \n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_GT(result.peakKiB, 0);
    EXPECT_LT(result.peakKiB, 2048);
    EXPECT_TRUE(sameContent(cwd / "t", cwd / "d/a")) << "the copy differs from the chosen file";
    if (log.readable()) {
        EXPECT_EQ(log.outOfMemoryLines(), "");
    }
}
#endif

} // namespace
