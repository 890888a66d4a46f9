// Runs against the real device path, a full disk and a memory limit: the tool
// in a private mount namespace with a tmpfs over /dev, where root can make one.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/stat.h>

#include "testSupport.h"

namespace {

const std::string &namespaceSkipReason()
{
    static const std::string reason = namespaceUnavailable();
    return reason;
}

#define REQUIRE_NAMESPACE()                                  \
    do {                                                     \
        if (!namespaceSkipReason().empty())                  \
            GTEST_SKIP() << namespaceSkipReason();           \
    } while (false)

// Under an emulator the wide-file tests cover the copy without the buffer.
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
// target is gone and the directory counted, the shell changes the files.
std::string duringSeeding(const std::string &change)
{
    return "mkfifo /dev/batt && : > /dev/batt.new || exit 125; "
           "( exec 3>/dev/batt; " + change + "; mv /dev/batt.new /dev/batt ) & "
           "\"$@\"; status=$?; wait; exit $status";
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
}

TEST(Device, ADirectoryThatLosesEntriesDuringThePick)
{
    REQUIRE_NAMESPACE();
    TempDir cwd;
    makeChoices(cwd, 3);

    RunResult result = run(inDeviceNamespace(duringSeeding("rm d/*"), tossfile({"t", "d"})), cwd.path());

    EXPECT_EQ(result.out, "directory changed while choosing: d \n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 255);
    EXPECT_FALSE(exists(cwd / "t"));
}

// On a 64 KiB tmpfs the copy fails and the target is left empty.
void expectFullDiskLeavesTheTargetEmpty(rlim_t addressSpaceLimit)
{
    TempDir cwd;
    mkdir((cwd / "d").c_str(), 0755);
    writeFile(cwd / "d/a", patterned(64u << 20));

    RunResult result = run(inDeviceNamespace("mkdir full && mount -t tmpfs -o size=64k tmpfs full && "
                                             ": > full/t && \"$@\"; status=$?; "
                                             "echo target holds $(wc -c < full/t) bytes; exit $status",
                                             tossfile({"full/t", "d"})),
                           cwd.path(), {StdoutTo::Capture, addressSpaceLimit});

    EXPECT_EQ(result.out, std::string("randChosenFileName: ./d/a \n") + copyFailureLine + "target holds 0 bytes\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 255);
}

TEST(Device, AFullDiskLeavesTheTargetEmptyThroughTheBuffer)
{
    REQUIRE_NAMESPACE();
    expectFullDiskLeavesTheTargetEmpty(0);
}

#ifndef TOSSFILE_SANITIZED
// With the address space too small for the buffer.
TEST(Device, AFullDiskLeavesTheTargetEmptyWithoutTheBuffer)
{
    REQUIRE_NAMESPACE();
    if (toolEmulated())
        GTEST_SKIP() << emulatorKeepsTheLimit;
    expectFullDiskLeavesTheTargetEmpty(48u << 20);
}

// A file larger than the address space allows is still copied byte for byte:
// file to file on one file system, through a small buffer across two.
TEST(MemoryLimit, AFileLargerThanTheAddressSpaceIsStillCopied)
{
    if (toolEmulated())
        GTEST_SKIP() << emulatorKeepsTheLimit;
    TempDir cwd;
    mkdir((cwd / "d").c_str(), 0755);
    std::string content = patterned((64u << 20) + 12345);
    writeFile(cwd / "d/a", content);
    writeFile(cwd / "t", "old target");

    RunResult sameFileSystem = run(tossfile({"t", "d"}), cwd.path(), {StdoutTo::Capture, 48u << 20});
    EXPECT_EQ(sameFileSystem.out, "randChosenFileName: ./d/a \n");
    EXPECT_EQ(sameFileSystem.err, "");
    EXPECT_EQ(sameFileSystem.status, 0);
    EXPECT_TRUE(readFile(cwd / "t") == content) << "the copy differs from the chosen file";

    if (!namespaceSkipReason().empty())
        GTEST_SKIP() << "across file systems: " << namespaceSkipReason();
    RunResult across = run(inDeviceNamespace("mkdir other && mount -t tmpfs -o size=128m tmpfs other && "
                                             ": > other/t && \"$@\" && cmp d/a other/t && echo same",
                                             tossfile({"other/t", "d"})),
                           cwd.path(), {StdoutTo::Capture, 48u << 20});
    EXPECT_EQ(across.out, "randChosenFileName: ./d/a \nsame\n");
    EXPECT_EQ(across.err, "");
    EXPECT_EQ(across.status, 0);
}
#endif

} // namespace
