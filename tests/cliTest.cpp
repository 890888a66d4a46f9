// The built tool run end to end in a fresh directory: its output byte for
// byte, an empty standard error, its exit status and the files it leaves.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "testSupport.h"

namespace {

using Files = std::function<void(const TempDir &)>;

struct CliCase {
    const char *name;
    Files setUp;
    std::vector<std::string> operands;  // "{cwd}" stands for the working directory
    std::string out;                    // likewise
    int status;
    Files check;
};

std::string allByteValues()
{
    std::string bytes;
    for (int value = 0; value < 256; value++)
        bytes += static_cast<char>(value);
    const char middle[] = "line\r\nnext\0end\n";
    return bytes + std::string(middle, sizeof middle - 1) + std::string(3, '\0');
}

void makeDir(const TempDir &cwd, const std::string &name) { mkdir((cwd / name).c_str(), 0755); }

Files directoryWith(std::vector<std::pair<std::string, std::string>> files)
{
    return [files](const TempDir &cwd) {
        writeFile(cwd / "t", "old target");
        makeDir(cwd, "d");
        for (const auto &[name, bytes] : files)
            writeFile(cwd / ("d/" + name), bytes);
    };
}

Files then(Files first, Files second)
{
    return [first, second](const TempDir &cwd) {
        first(cwd);
        second(cwd);
    };
}

Files targetHolds(const std::string &path, const std::string &bytes)
{
    return [path, bytes](const TempDir &cwd) {
        EXPECT_TRUE(isRegular(cwd / path)) << path << " is not a regular file";
        EXPECT_EQ(readFile(cwd / path), bytes);
    };
}

// For files too large to print when they differ.
Files targetSameAs(const std::string &path, const std::string &source)
{
    return [path, source](const TempDir &cwd) {
        EXPECT_TRUE(isRegular(cwd / path)) << path << " is not a regular file";
        EXPECT_TRUE(readFile(cwd / path) == readFile(cwd / source)) << path << " differs from " << source;
    };
}

Files isGone(const std::string &path)
{
    return [path](const TempDir &cwd) { EXPECT_FALSE(exists(cwd / path)) << path << " still exists"; };
}

std::string withCwd(std::string text, const std::string &cwd)
{
    for (std::size_t at = text.find("{cwd}"); at != std::string::npos; at = text.find("{cwd}", at + cwd.size()))
        text.replace(at, 5, cwd);
    return text;
}

const std::string longDir = "d/" + std::string(200, 'x') + "/" + std::string(97, 'y');  // 300 characters

Files fileDeepDown(const std::string &name)
{
    return [name](const TempDir &cwd) {
        writeFile(cwd / "t", "old target");
        makeDir(cwd, "d");
        makeDir(cwd, longDir.substr(0, 202));
        makeDir(cwd, longDir);
        writeFile(cwd / (longDir + "/" + name), "A");
    };
}

const CliCase cliCases[] = {
    {"no operands", directoryWith({{"a", "A"}}), {}, usageLine, 255, targetHolds("t", "old target")},
    {"one operand", directoryWith({{"a", "A"}}), {"t"}, usageLine, 255, targetHolds("t", "old target")},
    {"target missing",
     [](const TempDir &cwd) {
         makeDir(cwd, "d");
         writeFile(cwd / "d/a", "A");
     },
     {"t", "d"}, "couldn't delete t \n", 255, isGone("t")},
    {"target is a directory",
     [](const TempDir &cwd) {
         makeDir(cwd, "t");
         makeDir(cwd, "d");
         writeFile(cwd / "d/a", "A");
     },
     {"t", "d"}, "couldn't delete t \n", 255,
     [](const TempDir &cwd) {
         struct stat status;
         EXPECT_TRUE(lstat((cwd / "t").c_str(), &status) == 0 && S_ISDIR(status.st_mode));
     }},
    {"directory missing", directoryWith({}), {"t", "nowhere"}, "Error opening directory: nowhere \n", 255,
     isGone("t")},
    {"directory is a file", directoryWith({{"a", "A"}}), {"t", "d/a"}, "Error opening directory: d/a \n", 255,
     isGone("t")},
    {"directory empty", directoryWith({}), {"t", "d"}, "no file to choose from in d \n", 255, isGone("t")},
    {"target is the only entry", directoryWith({{"t", "T"}}), {"d/t", "d"}, "no file to choose from in d \n", 255,
     isGone("d/t")},
    {"target inside the directory is never chosen", directoryWith({{"t", "T"}, {"a", "A"}}), {"d/t", "d"},
     "randChosenFileName: ./d/a \n", 0, targetHolds("d/t", "A")},
    {"every byte value copied", directoryWith({{"a", allByteValues()}}), {"t", "d"}, "randChosenFileName: ./d/a \n",
     0, targetHolds("t", allByteValues())},
    // Several pages and a tail that is not one.
    {"file of 5 MiB and 3 bytes",
     then(directoryWith({}), [](const TempDir &cwd) { writeFile(cwd / "d/a", patterned((5u << 20) + 3)); }), {"t", "d"},
     "randChosenFileName: ./d/a \n", 0, targetSameAs("t", "d/a")},
    {"empty file", directoryWith({{"a", ""}}), {"t", "d"}, "randChosenFileName: ./d/a \n", 0, targetHolds("t", "")},
    {"trailing slash", directoryWith({{"a", "A"}}), {"t", "d/"}, "randChosenFileName: ./d//a \n", 0,
     targetHolds("t", "A")},
    {"absolute directory", directoryWith({{"a", "A"}}), {"t", "{cwd}/d"}, "randChosenFileName: {cwd}/d/a \n", 0,
     targetHolds("t", "A")},
    {"further operands ignored", directoryWith({{"a", "A"}}), {"t", "d", "x", "y"}, "randChosenFileName: ./d/a \n",
     0, targetHolds("t", "A")},
    {"target is a symbolic link",
     then(directoryWith({{"a", "A"}}),
          [](const TempDir &cwd) {
              unlink((cwd / "t").c_str());
              writeFile(cwd / "pointee", "P");
              symlink("pointee", (cwd / "t").c_str());
          }),
     {"t", "d"}, "randChosenFileName: ./d/a \n", 0,
     then(targetHolds("t", "A"), targetHolds("pointee", "P"))},
    {"target is a hard link",
     then(directoryWith({{"a", "A"}}), [](const TempDir &cwd) { link((cwd / "t").c_str(), (cwd / "partner").c_str()); }),
     {"t", "d"}, "randChosenFileName: ./d/a \n", 0,
     then(targetHolds("t", "A"), targetHolds("partner", "old target"))},
    {"target's old mode is not kept",
     then(directoryWith({{"a", "A"}}), [](const TempDir &cwd) { chmod((cwd / "t").c_str(), 0751); }), {"t", "d"},
     "randChosenFileName: ./d/a \n", 0,
     then(targetHolds("t", "A"),
          [](const TempDir &cwd) {
              mode_t mask = umask(0);
              umask(mask);
              struct stat status;
              ASSERT_EQ(lstat((cwd / "t").c_str(), &status), 0);
              EXPECT_EQ(status.st_mode & 07777, 0666 & ~mask);
          })},
    {"hidden file is a candidate", directoryWith({{".x", "X"}}), {"t", "d"}, "randChosenFileName: ./d/.x \n", 0,
     targetHolds("t", "X")},
    {"name with a space, a newline and a byte that is not UTF-8", directoryWith({{"a b\n\xff", "odd"}}), {"t", "d"},
     "randChosenFileName: ./d/a b\n\xff \n", 0, targetHolds("t", "odd")},
    {"FIFO chosen", then(directoryWith({}), [](const TempDir &cwd) { mkfifo((cwd / "d/a").c_str(), 0644); }),
     {"t", "d"}, std::string("randChosenFileName: ./d/a \n") + openFailureLine, 255, targetHolds("t", "")},
    {"subdirectory chosen", then(directoryWith({}), [](const TempDir &cwd) { makeDir(cwd, "d/a"); }), {"t", "d"},
     std::string("randChosenFileName: ./d/a \n") + openFailureLine, 255, targetHolds("t", "")},
    {"dangling link chosen",
     then(directoryWith({}), [](const TempDir &cwd) { symlink("nothing", (cwd / "d/a").c_str()); }), {"t", "d"},
     std::string("randChosenFileName: ./d/a \n") + openFailureLine, 255, targetHolds("t", "")},
    {"link to a file chosen",
     then(directoryWith({}),
          [](const TempDir &cwd) {
              writeFile(cwd / "real", "R");
              symlink("../real", (cwd / "d/a").c_str());
          }),
     {"t", "d"}, "randChosenFileName: ./d/a \n", 0, targetHolds("t", "R")},
    {"chosen path too long", fileDeepDown(std::string(19, 'a')), {"t", longDir},
     "chosen path too long in " + longDir + " \n", 255, isGone("t")},
    {"chosen path of exactly 319 characters", fileDeepDown(std::string(16, 'a')), {"t", longDir},
     "randChosenFileName: ./" + longDir + "/" + std::string(16, 'a') + " \n", 0, targetHolds("t", "A")},
};

void PrintTo(const CliCase &c, std::ostream *os) { *os << c.name; }

class Cli : public testing::TestWithParam<CliCase> {};

TEST_P(Cli, Runs)
{
    const CliCase &c = GetParam();
    TempDir cwd;
    c.setUp(cwd);
    std::vector<std::string> operands;
    for (const std::string &operand : c.operands)
        operands.push_back(withCwd(operand, cwd.path()));

    RunResult result = run(tossfile(operands), cwd.path());

    EXPECT_EQ(result.out, withCwd(c.out, cwd.path()));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, c.status);
    c.check(cwd);
}

std::string caseName(const testing::TestParamInfo<CliCase> &info) { return testNameOf(info.param.name); }

INSTANTIATE_TEST_SUITE_P(Table, Cli, testing::ValuesIn(cliCases), caseName);

// Refused permissions meet the tool as a user's run does: as nobody where
// the tests run as root, else as the user running them.
const CliCase permissionCases[] = {
    {"target in a directory that may not be written",
     then(directoryWith({{"a", "A"}}),
          [](const TempDir &cwd) {
              makeDir(cwd, "ro");
              writeFile(cwd / "ro/t", "old target");
              chmod((cwd / "ro").c_str(), 0555);
          }),
     {"ro/t", "d"}, "couldn't delete ro/t \n", 255, targetHolds("ro/t", "old target")},
    // The new name is flushed with the whole file system then.
    {"target in a directory that may be written but not read",
     then(directoryWith({{"a", "A"}}),
          [](const TempDir &cwd) {
              makeDir(cwd, "wx");
              writeFile(cwd / "wx/t", "old target");
              chmod((cwd / "wx").c_str(), 0333);
          }),
     {"wx/t", "d"}, "randChosenFileName: ./d/a \n", 0, targetHolds("wx/t", "A")},
    {"directory that may not be read",
     then(directoryWith({{"a", "A"}}), [](const TempDir &cwd) { chmod((cwd / "d").c_str(), 0311); }), {"t", "d"},
     "Error opening directory: d \n", 255, isGone("t")},
    {"chosen file that may not be read",
     then(directoryWith({{"a", "A"}}), [](const TempDir &cwd) { chmod((cwd / "d/a").c_str(), 0); }), {"t", "d"},
     std::string("randChosenFileName: ./d/a \n") + openFailureLine, 255, targetHolds("t", "")},
};

class Permissions : public testing::TestWithParam<CliCase> {};

TEST_P(Permissions, AreRefusedAsForAUser)
{
    const CliCase &c = GetParam();
    ToolForUser tool;
    if (!tool.unreachable().empty())
        GTEST_SKIP() << tool.unreachable();
    TempDir cwd(baseForUser());
    c.setUp(cwd);
    // The working directory is the user's own: they may make and remove the target there.
    chmod(cwd.path().c_str(), 0777);
    RunOptions asUser;
    asUser.asNobody = true;

    RunResult result = run(tool.command(c.operands), cwd.path(), asUser);

    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, c.status);
    c.check(cwd);
    chmod((cwd / "ro").c_str(), 0755);
    chmod((cwd / "d").c_str(), 0755);
}

INSTANTIATE_TEST_SUITE_P(Table, Permissions, testing::ValuesIn(permissionCases), caseName);

// A full device or a pipe whose reader has gone: the work is still done.
TEST(CliOutput, UnwritableStandardOutputFailsAfterTheWork)
{
    for (StdoutTo out : {StdoutTo::DevFull, StdoutTo::PipeWithoutReader}) {
        SCOPED_TRACE(out == StdoutTo::DevFull ? "/dev/full" : "a pipe without a reader");
        TempDir cwd;
        directoryWith({{"a", "A"}})(cwd);
        RunResult result = run(tossfile({"t", "d"}), cwd.path(), {out});
        EXPECT_EQ(result.status, 255);
        EXPECT_EQ(result.err, "");
        targetHolds("t", "A")(cwd);
    }
}

// The target then takes descriptor 1: no message may be written while it is open.
TEST(CliOutput, ClosedStandardOutputNeverLandsInTheTarget)
{
    TempDir cwd;
    directoryWith({})(cwd);
    mkfifo((cwd / "d/a").c_str(), 0644);
    RunResult result = run(tossfile({"t", "d"}), cwd.path(), {StdoutTo::Closed});
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.err, "");
    targetHolds("t", "")(cwd);
}

} // namespace
