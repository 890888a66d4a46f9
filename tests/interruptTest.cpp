// A run cut short while the target is being filled: by a termination signal,
// by one the caller has the run ignore, by a file-size limit.

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "testSupport.h"

namespace {

constexpr std::uint64_t largeSize = 200u << 20;

// One large chosen file for every row: made once, it takes a while on a
// small machine.
const TempDir &largeFixture()
{
    static TempDir fixture;
    static bool made = false;
    if (!made) {
        mkdir((fixture / "d").c_str(), 0755);
        writePatterned(fixture / "d/a", largeSize);
        made = true;
    }
    return fixture;
}

// The old target is empty, so a target with bytes in it is the new one.
std::function<bool()> targetHasGrown(const std::string &target)
{
    return [target] {
        struct stat status;
        return stat(target.c_str(), &status) == 0 && status.st_size > 0;
    };
}

// The tool behind a shell that runs setup first and then execs it, so that
// the signal reaches the tool itself.
std::vector<std::string> afterShell(const std::string &setup, const std::vector<std::string> &operands)
{
    std::vector<std::string> command{"sh", "-c", setup + "exec \"$@\"", "sh"};
    for (const std::string &word : tossfile(operands))
        command.push_back(word);
    return command;
}

struct InterruptCase {
    const char *name;
    const char *shellSetup;  // run before the tool, in the shell that execs it
    int signal;
    int status;
    bool copied;  // the target holds the whole file; else it is empty
};

const InterruptCase interruptCases[] = {
    {"SIGHUP", "", SIGHUP, 1000 + SIGHUP, false},
    {"SIGINT", "", SIGINT, 1000 + SIGINT, false},
    {"SIGQUIT", "", SIGQUIT, 1000 + SIGQUIT, false},
    {"SIGTERM", "", SIGTERM, 1000 + SIGTERM, false},
    {"SIGHUP ignored by the caller, as under nohup", "trap '' HUP; ", SIGHUP, 0, true},
};

TEST(Interrupt, ATerminationSignalDuringTheCopyLeavesTheTargetEmpty)
{
    const TempDir &fixture = largeFixture();
    for (const InterruptCase &c : interruptCases) {
        SCOPED_TRACE(c.name);
        TempDir cwd;
        writeFile(cwd / "t", "");
        RunOptions options;
        options.sendWhen = targetHasGrown(cwd / "t");
        options.signal = c.signal;

        RunResult result = run(afterShell(c.shellSetup, {"t", fixture / "d"}), cwd.path(), options);

        EXPECT_EQ(result.out, "randChosenFileName: " + fixture.path() + "/d/a \n");
        // qemu-user reports a signal that dumps core on the tool's behalf.
        if (toolEmulated() && result.err.rfind("qemu: uncaught target signal", 0) == 0)
            result.err.clear();
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, c.status);
        struct stat target;
        ASSERT_EQ(stat((cwd / "t").c_str(), &target), 0);
        if (c.copied) {
            EXPECT_TRUE(sameContent(cwd / "t", fixture / "d/a")) << "the copy differs from the chosen file";
        } else {
            EXPECT_EQ(target.st_size, 0);
        }
    }
}

// The limit sends SIGXFSZ, which the tool ignores: the write fails instead.
TEST(Interrupt, AFileSizeLimitFailsTheCopy)
{
    TempDir cwd;
    writeFile(cwd / "t", "old target");
    mkdir((cwd / "d").c_str(), 0755);
    writePatterned(cwd / "d/a", 4u << 20);
    RunResult result = run(afterShell("ulimit -f 2048 && ", {"t", "d"}), cwd.path());

    EXPECT_EQ(result.out, std::string("randChosenFileName: ./d/a \n") + copyFailureLine);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 255);
    EXPECT_TRUE(isRegular(cwd / "t"));
    EXPECT_EQ(readFile(cwd / "t"), "");
}

} // namespace
