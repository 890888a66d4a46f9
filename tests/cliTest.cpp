// The built tool run end to end in a fresh directory: its output byte for
// byte, an empty standard error, its exit status and the files it leaves.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <csignal>

#include <fcntl.h>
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

// The only entry of d, a, with the given mode, and a target t with another.
Files chosenWithMode(mode_t chosen, mode_t target)
{
    return [chosen, target](const TempDir &cwd) {
        directoryWith({{"a", "A"}})(cwd);
        chmod((cwd / "d/a").c_str(), chosen);
        chmod((cwd / "t").c_str(), target);
    };
}

// The bits given, less the umask the tests run under.
Files hasMode(const std::string &path, mode_t mode)
{
    return [path, mode](const TempDir &cwd) {
        mode_t mask = umask(0);
        umask(mask);
        struct stat status;
        ASSERT_EQ(lstat((cwd / path).c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, mode & ~mask) << path;
    };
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
    // There are no options: an operand that looks like one is a name.
    {"an operand like an option is a target", directoryWith({{"a", "A"}}), {"--help", "d"},
     "randChosenFileName: ./d/a \n", 0, then(targetHolds("--help", "A"), targetHolds("t", "old target"))},
    {"a lone operand like an option", directoryWith({{"a", "A"}}), {"--version"}, usageLine, 255,
     targetHolds("t", "old target")},
    // A run that failed after the removal must not stop every later one.
    {"target missing is made",
     [](const TempDir &cwd) {
         makeDir(cwd, "d");
         writeFile(cwd / "d/a", "A");
     },
     {"t", "d"}, "randChosenFileName: ./d/a \n", 0, targetHolds("t", "A")},
    {"target in a directory that does not exist", directoryWith({{"a", "A"}}), {"nowhere/t", "d"},
     "couldn't delete nowhere/t \n", 255, isGone("nowhere")},
    {"target under a file", directoryWith({{"a", "A"}}), {"t/x", "d"}, "couldn't delete t/x \n", 255,
     targetHolds("t", "old target")},
    {"target ending in a slash", directoryWith({{"a", "A"}}), {"t/", "d"}, "couldn't delete t/ \n", 255,
     targetHolds("t", "old target")},
    {"target is dot dot", directoryWith({{"a", "A"}}), {"d/..", "d"}, "couldn't delete d/.. \n", 255,
     targetHolds("t", "old target")},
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
    // Only FAT's entries can share a target's clusters: elsewhere a short
    // name of the target's size and time is another file, left as it is.
    {"a short name like the target's beside it, off FAT",
     then(directoryWith({{"a", "A"}}),
          [](const TempDir &cwd) {
              writeFile(cwd / "T~1.TOS", "old target");
              const struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
              for (const char *name : {"t", "T~1.TOS"})
                  ASSERT_EQ(utimensat(AT_FDCWD, (cwd / name).c_str(), times, 0), 0);
          }),
     {"t", "d"}, "randChosenFileName: ./d/a \n", 0, then(targetHolds("t", "A"), targetHolds("T~1.TOS", "old target"))},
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
    // The copy shows no one more than the chosen file did: its permission
    // bits within 0666, less the umask, as cp gives a new file.
    {"target's old mode is not kept", chosenWithMode(0644, 0751), {"t", "d"}, "randChosenFileName: ./d/a \n", 0,
     then(targetHolds("t", "A"), hasMode("t", 0644))},
    {"a private chosen file gives a private target", chosenWithMode(0600, 0644), {"t", "d"},
     "randChosenFileName: ./d/a \n", 0, then(targetHolds("t", "A"), hasMode("t", 0600))},
    {"a group-readable chosen file", chosenWithMode(0640, 0644), {"t", "d"}, "randChosenFileName: ./d/a \n", 0,
     then(targetHolds("t", "A"), hasMode("t", 0640))},
    {"execute and set-id bits are not given", chosenWithMode(06755, 0644), {"t", "d"},
     "randChosenFileName: ./d/a \n", 0, then(targetHolds("t", "A"), hasMode("t", 0644))},
    // What a run cut short left beside the target is gone before the
    // directory is read, so it is never chosen; a name there that is not a
    // regular file is not the tool's and stays.
    {"a leftover beside the target is removed before the pick",
     directoryWith({{"t", "T"}, {".t.tossfile-new", "part of an earlier copy"}, {"a", "A"}}), {"d/t", "d"},
     "randChosenFileName: ./d/a \n", 0,
     then(targetHolds("d/t", "A"), isGone("d/.t.tossfile-new"))},
    {"a link at the leftover's name stays",
     then(directoryWith({{"a", "A"}}),
          [](const TempDir &cwd) { symlink("d/a", (cwd / ".t.tossfile-new").c_str()); }),
     {"t", "d"}, "randChosenFileName: ./d/a \n", 0,
     then(targetHolds("t", "A"), [](const TempDir &cwd) {
         char pointee[8] = {};
         EXPECT_EQ(readlink((cwd / ".t.tossfile-new").c_str(), pointee, sizeof pointee - 1), 3);
     })},
    {"hidden file is a candidate", directoryWith({{".x", "X"}}), {"t", "d"}, "randChosenFileName: ./d/.x \n", 0,
     targetHolds("t", "X")},
    {"name with a space, a newline and a byte that is not UTF-8", directoryWith({{"a b\n\xff", "odd"}}), {"t", "d"},
     "randChosenFileName: ./d/a b\n\xff \n", 0, targetHolds("t", "odd")},
    {"a target whose folder's path is as long as a path can be", directoryWith({{"a", "A"}}),
     {std::string(4096, 'x') + "/t", "d"}, "couldn't delete " + std::string(4096, 'x') + "/t \n", 255,
     targetHolds("t", "old target")},
    {"the longest name an entry can have", directoryWith({{std::string(255, 'n'), "long"}}), {"t", "d"},
     "randChosenFileName: ./d/" + std::string(255, 'n') + " \n", 0, targetHolds("t", "long")},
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

// A FIFO whose writer waits for a reader is refused without being opened:
// an open would let the writer go on, to lose what it writes.
TEST(CliEntries, AFifoWithAWriterWaitingIsNeverOpened)
{
    TempDir cwd;
    directoryWith({})(cwd);
    std::string fifo = cwd / "d/a";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    FifoWriter writer(fifo);

    RunResult result = run(tossfile({"t", "d"}), cwd.path());

    EXPECT_EQ(result.out, std::string("randChosenFileName: ./d/a \n") + openFailureLine);
    EXPECT_EQ(result.status, 255);
    targetHolds("t", "")(cwd);
    EXPECT_TRUE(writer.waiting()) << "the writer was let go";
}

// Holes stay holes: a file of 64 MiB with 2 MiB of data in two places and a
// hole at its end takes about as much room as the chosen file.
TEST(CliEntries, HolesStayHoles)
{
    TempDir cwd;
    directoryWith({})(cwd);
    std::string sparse = cwd / "d/a";
    int fd = open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::string piece = patterned(1u << 20);
    for (off_t at : {off_t{4096}, off_t{33} << 20})
        ASSERT_EQ(pwrite(fd, piece.data(), piece.size(), at), static_cast<ssize_t>(piece.size()));
    ASSERT_EQ(ftruncate(fd, off_t{64} << 20), 0);
    ASSERT_EQ(fsync(fd), 0);
    close(fd);
    struct stat source;
    ASSERT_EQ(stat(sparse.c_str(), &source), 0);
    if (source.st_blocks * 512 > off_t{8} << 20)
        GTEST_SKIP() << "the file system of " << cwd.path() << " keeps no holes";

    RunResult result = run(tossfile({"t", "d"}), cwd.path());

    EXPECT_EQ(result.out, "randChosenFileName: ./d/a \n");
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(sameContent(cwd / "t", sparse)) << "the copy differs from the chosen file";
    struct stat target;
    ASSERT_EQ(stat((cwd / "t").c_str(), &target), 0);
    EXPECT_EQ(target.st_size, source.st_size);
    EXPECT_LE(target.st_blocks, source.st_blocks + 2048) << "holes were written out";
}

// The copy shows no one more than the chosen file did, whatever the umask:
// run by root, a link to a file only root may read gives a copy only root
// may read; a file all may read gives one all may read.
TEST(CliEntries, TheCopyIsNoMoreReadableThanTheChosenFile)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to read the copy as another user";
    std::string base = baseForUser();
    if (base.empty())
        GTEST_SKIP() << "no folder the user nobody may enter";
    for (mode_t mode : {mode_t{0644}, mode_t{0600}}) {
        SCOPED_TRACE(mode);
        TempDir cwd(base);
        chmod(cwd.path().c_str(), 0755);
        directoryWith({})(cwd);
        writeFile(cwd / "pointee", "only its owner may read this");
        chmod((cwd / "pointee").c_str(), mode);
        symlink("../pointee", (cwd / "d/x.png").c_str());
        std::vector<std::string> command{"sh", "-c", "umask 000 && exec \"$@\"", "sh"};
        for (const std::string &word : tossfile({"t", "d"}))
            command.push_back(word);

        RunResult result = run(command, cwd.path());

        EXPECT_EQ(result.out, "randChosenFileName: ./d/x.png \n");
        EXPECT_EQ(result.status, 0);
        struct stat status;
        ASSERT_EQ(lstat((cwd / "t").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, mode);
        EXPECT_EQ(status.st_uid, 0u);
        RunOptions asNobody;
        asNobody.asNobody = true;
        RunResult read = run({"cat", cwd / "t"}, "/", asNobody);
        EXPECT_EQ(read.status, mode == 0644 ? 0 : 1) << read.err;
        EXPECT_EQ(read.out, mode == 0644 ? "only its owner may read this" : "");
    }
}

} // namespace
