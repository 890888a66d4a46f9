// Names planted beside the target, at the hidden names a copy is filled
// under: never followed or opened, and never in the way of a run.

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testSupport.h"

namespace {

std::set<std::string> namesIn(const std::string &dir)
{
    std::vector<std::string> names = streamOrder(dir);
    return {names.begin(), names.end()};
}

// A regular file and a FIFO whose writer waits, flipped at the leftover's
// name run after run: the leftover check opens only what it has checked to
// be a regular file, so the writer is never let go.
TEST(PlantedNames, ALeftoverFlippedToAFifoIsNeverOpened)
{
    TempDir cwd;
    mkdir((cwd / "d").c_str(), 0755);
    writeFile(cwd / "d/a", "A");
    writeFile(cwd / "plain", "a leftover");
    std::string fifo = cwd / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    FifoWriter writer(fifo);
    pid_t flipper = fork();
    if (flipper == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        std::string leftover = cwd / ".t.tossfile-new";
        std::string next = cwd / "next";
        for (;;) {
            for (const std::string &source : {fifo, cwd / "plain"}) {
                (void)link(source.c_str(), next.c_str());
                (void)rename(next.c_str(), leftover.c_str());
            }
        }
    }
    ASSERT_GT(flipper, 0);

    for (int i = 0; i < 300; i++) {
        RunResult result = run(tossfile({"t", "d"}), cwd.path());
        ASSERT_EQ(result.out, "randChosenFileName: ./d/a \n");
        ASSERT_EQ(result.status, 0);
    }
    kill(flipper, SIGKILL);
    waitpid(flipper, nullptr, 0);
    EXPECT_TRUE(writer.waiting()) << "the writer was let go";
    EXPECT_EQ(readFile(cwd / "t"), "A");
}

struct Plant {
    const char *name;
    std::function<void(const TempDir &)> make;
    std::function<void(const TempDir &)> check;
};

const std::string sibling = ".t.tossfile-new";

const Plant plants[] = {
    {"a link to a FIFO whose writer waits",
     [](const TempDir &cwd) { ASSERT_EQ(symlink("fifo", (cwd / sibling).c_str()), 0); },
     [](const TempDir &cwd) {
         char pointee[8] = {};
         EXPECT_EQ(readlink((cwd / sibling).c_str(), pointee, sizeof pointee - 1), 4);
         EXPECT_EQ(std::string(pointee), "fifo");
     }},
    {"a FIFO whose writer waits", [](const TempDir &cwd) { ASSERT_EQ(link((cwd / "fifo").c_str(), (cwd / sibling).c_str()), 0); },
     [](const TempDir &cwd) {
         struct stat status;
         EXPECT_TRUE(lstat((cwd / sibling).c_str(), &status) == 0 && S_ISFIFO(status.st_mode));
     }},
    {"a directory with a file in it",
     [](const TempDir &cwd) {
         ASSERT_EQ(mkdir((cwd / sibling).c_str(), 0755), 0);
         writeFile(cwd / (sibling + "/kept"), "kept");
     },
     [](const TempDir &cwd) { EXPECT_EQ(readFile(cwd / (sibling + "/kept")), "kept"); }},
};

class PlantedAtTheSibling : public testing::TestWithParam<Plant> {};

// On the way of file systems without unnamed files, what stands at the
// sibling name stays as it was, the copy is made under the next hidden
// name, and each run after does the same.
TEST_P(PlantedAtTheSibling, NeverBlocksARunAndIsNeverFollowedOrOpened)
{
    static const std::string reason = straceUnavailable();
    if (!reason.empty())
        GTEST_SKIP() << reason;
    const Plant &plant = GetParam();
    TempDir cwd;
    mkdir((cwd / "d").c_str(), 0755);
    writeFile(cwd / "d/a", "A");
    writeFile(cwd / "t", "old target");
    ASSERT_EQ(mkfifo((cwd / "fifo").c_str(), 0644), 0);
    FifoWriter writer(cwd / "fifo");
    plant.make(cwd);
    if (HasFatalFailure())
        return;

    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE("run " + std::to_string(i + 1));
        RunResult result = run(forcedWay(Forced::Sibling, {"t", "d"}), cwd.path());
        EXPECT_EQ(result.out, "randChosenFileName: ./d/a \n");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(readFile(cwd / "t"), "A");
        EXPECT_EQ(namesIn(cwd.path()), (std::set<std::string>{"d", "fifo", "t", sibling}));
    }
    plant.check(cwd);
    EXPECT_TRUE(writer.waiting()) << "the writer was let go";
}

void PrintTo(const Plant &plant, std::ostream *os) { *os << plant.name; }

std::string plantName(const testing::TestParamInfo<Plant> &info) { return testNameOf(info.param.name); }

INSTANTIATE_TEST_SUITE_P(Each, PlantedAtTheSibling, testing::ValuesIn(plants), plantName);

} // namespace
