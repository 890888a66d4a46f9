// Names planted beside the target, at the hidden names a copy is filled
// under: never followed or opened, and never in the way of a run.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hiddenNames.h"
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
    REQUIRE_STRACE();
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

std::string parentOf(const std::string &path) { return path.substr(0, path.rfind('/')); }

// The run chose d/a, which holds "A", and made the target of it.
void expectTheTargetMade(const RunResult &result, const TempDir &cwd)
{
    EXPECT_EQ(result.out, "randChosenFileName: ./d/a \n");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(readFile(cwd / "t"), "A");
}

// Something no run may remove, at a hidden name.
struct BothPlant {
    const char *name;
    bool needsRoot;
    std::function<void(const std::string &)> make;
};

const BothPlant bothPlants[] = {
    {"a directory", false, [](const std::string &path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); }},
    {"a link", false, [](const std::string &path) { ASSERT_EQ(symlink("d/a", path.c_str()), 0); }},
    {"a FIFO", false, [](const std::string &path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }},
    {"a hard link to another file", false,
     [](const std::string &path) { ASSERT_EQ(link((parentOf(path) + "/d/a").c_str(), path.c_str()), 0); }},
    {"another user's file", true,
     [](const std::string &path) {
         writeFile(path, "another user's");
         ASSERT_EQ(chown(path.c_str(), nobodyId, nobodyId), 0);
     }},
};

// The plants' files, each held locked as a live run would, by a process
// of its own that ends with the object.
class HeldLocked {
public:
    explicit HeldLocked(const std::vector<std::string> &paths)
    {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (const std::string &path : paths) {
                int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0 || flock(fd, LOCK_EX) != 0)
                    _exit(1);
            }
            (void)write(ready[1], "l", 1);
            for (;;)
                pause();
        }
        close(ready[1]);
        char locked = 0;
        locked_ = read(ready[0], &locked, 1) == 1;
        close(ready[0]);
    }
    ~HeldLocked()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    HeldLocked(const HeldLocked &) = delete;
    HeldLocked &operator=(const HeldLocked &) = delete;
    bool locked() const { return locked_; }

private:
    pid_t pid_ = -1;
    bool locked_ = false;
};

// What stands at both hidden names, whoever planted it, never keeps a run
// from making the target: the sibling takes a name nobody could foresee,
// and the plants stay as they were. Where a rename can't keep a name (an
// old kernel's missing renameat2, as strace makes it), the target is made
// in place at once: no sibling is made and the copy is flushed once.
TEST(PlantedAtBothHiddenNames, NeitherTheSiblingNorTheInPlaceWayIsBlocked)
{
    REQUIRE_STRACE();
    std::vector<std::pair<std::string, std::function<void(const std::string &)>>> rows;
    for (const BothPlant &plant : bothPlants) {
        if (!plant.needsRoot || geteuid() == 0)
            rows.emplace_back(plant.name, plant.make);
    }
    rows.emplace_back("a file a live run holds locked", [](const std::string &path) { writeFile(path, "locked"); });
    const std::string names[] = {sibling, hiddenNamesOf("t")[1]};
    for (const auto &row : rows) {
        for (const char *way : {"sibling", "in place, renameat2 missing", "in place, renameat2 refusing"}) {
            SCOPED_TRACE(row.first + std::string(", ") + way);
            TempDir cwd;
            mkdir((cwd / "d").c_str(), 0755);
            writeFile(cwd / "d/a", "A");
            writeFile(cwd / "t", "old target");
            for (const std::string &name : names)
                row.second(cwd / name);
            if (HasFatalFailure())
                return;
            std::unique_ptr<HeldLocked> held;
            if (row.first == "a file a live run holds locked") {
                held = std::make_unique<HeldLocked>(std::vector<std::string>{cwd / names[0], cwd / names[1]});
                ASSERT_TRUE(held->locked());
            }
            std::set<std::string> before = namesIn(cwd.path());
            std::string trace = cwd / "trace";
            std::vector<std::string> command{"strace", "-qq", "-e", "signal=none", "-e", "trace=openat,fdatasync,linkat,renameat2",
                                             "-o", trace, "-e", "inject=linkat:error=ENOENT"};
            if (std::string(way) != "sibling") {
                command.push_back("-e");
                command.push_back(std::string("inject=renameat2:error=") +
                                  (std::string(way).find("missing") != std::string::npos ? "ENOSYS" : "EINVAL"));
            }
            for (const std::string &word : tossfile({"t", "d"}))
                command.push_back(word);

            RunResult result = run(command, cwd.path());

            expectTheTargetMade(result, cwd);
            std::set<std::string> after = namesIn(cwd.path());
            after.erase("trace");
            EXPECT_EQ(after, before);
            // Counted from where the unnamed file could not be named: strace
            // refuses it only once it is filled.
            std::string calls = readFile(trace);
            std::size_t named = calls.rfind("linkat(");
            ASSERT_NE(named, std::string::npos) << calls;
            calls = calls.substr(named);
            std::size_t flushes = 0;
            for (std::size_t at = calls.find("fdatasync("); at != std::string::npos; at = calls.find("fdatasync(", at + 1))
                flushes++;
            EXPECT_EQ(flushes, 1u) << calls;
            std::istringstream lines(calls);
            std::string line;
            bool siblingTried = false;
            while (std::getline(lines, line))
                siblingTried = siblingTried || (line.find("tossfile-new") != std::string::npos &&
                                                line.find("O_CREAT") != std::string::npos);
            EXPECT_EQ(siblingTried, std::string(way) == "sibling") << calls;
        }
    }
}

// The digits of the name nobody could foresee are the kernel's random
// bytes, where it gives them: given eight bytes of zeros (strace answers
// for the kernel and writes none), the sibling is made under zeros.
TEST(PlantedAtBothHiddenNames, TheNameNobodyCouldForeseeHasTheKernelsRandomDigits)
{
    REQUIRE_STRACE();
    TempDir cwd;
    oneChoice(cwd, "A");
    for (const std::string &name : hiddenNamesOf("t"))
        ASSERT_EQ(mkdir((cwd / name).c_str(), 0755), 0);
    const std::string second = hiddenNamesOf("t")[1];
    const std::string unforeseen = second.substr(0, second.size() - 2) + "-0000000000000000";
    std::vector<std::string> command{"strace", "-qq", "-e", "signal=none", "-e", "trace=openat,linkat,getrandom",
                                     "-o", cwd / "trace", "-e", "inject=linkat:error=ENOENT",
                                     "-e", "inject=getrandom:retval=8"};
    for (const std::string &word : tossfile({"t", "d"}))
        command.push_back(word);

    RunResult result = run(command, cwd.path());

    expectTheTargetMade(result, cwd);
    EXPECT_NE(readFile(cwd / "trace").find("\"" + unforeseen + "\", O_WRONLY|O_CREAT|O_EXCL"), std::string::npos)
        << readFile(cwd / "trace");
}

} // namespace
