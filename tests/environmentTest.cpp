// What a caller's environment brings to a run: few descriptors, standard
// streams closed, a quota full, a battery device whose wait is interrupted,
// a chroot whose root holds the target, a large file mostly holes, a file
// system whose write takes nothing. Each row
// asserts the exact status, the line and what is left as the target.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hiddenNames.h"
#include "testSupport.h"

namespace {

enum class Left { Whole, Empty, None };

void expectTarget(const std::string &target, Left left, const std::string &bytes)
{
    switch (left) {
    case Left::Whole:
        EXPECT_TRUE(isRegular(target));
        EXPECT_EQ(readFile(target), bytes);
        break;
    case Left::Empty:
        EXPECT_TRUE(isRegular(target));
        EXPECT_EQ(readFile(target), "");
        break;
    case Left::None:
        EXPECT_FALSE(exists(target)) << "a target was left";
        break;
    }
}

// The tool behind a shell that runs setup first.
std::vector<std::string> afterSetup(const std::string &setup, const std::vector<std::string> &command)
{
    std::vector<std::string> wrapped{"sh", "-c", setup + "exec \"$@\"", "sh"};
    wrapped.insert(wrapped.end(), command.begin(), command.end());
    return wrapped;
}

const std::string chosenLine = "randChosenFileName: ./x/y/z/f \n";

// TARGET two folders down, DIR three, a leftover at each of the target's
// hidden names; as root all of it the user nobody's, so that each step of both
// paths is walked with that user's rights.
void makeDeepFixture(const TempDir &cwd)
{
    for (const char *folder : {"a", "a/b", "x", "x/y", "x/y/z"})
        mkdir((cwd / folder).c_str(), 0755);
    writeFile(cwd / "x/y/z/f", "the chosen file\n");
    writeFile(cwd / "a/b/t", "old target");
    std::vector<std::string> paths{"a", "a/b", "a/b/t", "x", "x/y", "x/y/z", "x/y/z/f"};
    for (const std::string &hidden : hiddenNamesOf("t")) {
        writeFile(cwd / ("a/b/" + hidden), "a cut run's leftover");
        paths.push_back("a/b/" + hidden);
    }
    if (geteuid() != 0)
        return;
    for (const std::string &path : paths)
        EXPECT_EQ(lchown((cwd / path).c_str(), nobodyId, nobodyId), 0) << path;
}

// The fewest descriptors a run needs are 8, standard streams among them, as
// root through a user's folders: a descriptor kept open where it is no
// longer needed takes the run below them. Closed standard streams are never
// taken for the run's own files: the line goes nowhere else.
TEST(CallerEnvironment, FewDescriptorsAndClosedStreams)
{
    struct Row {
        const char *name;
        const char *setup;
        bool limited;  // ulimit -n, which an emulator's or a sanitizer's own descriptors count against
        bool rootOnly;  // the count holds for the walk through a user's folders
        int status;
        std::string out;
        Left left;
        const char *target = "a/b/t";
    };
    const Row rows[] = {
        {"the fewest descriptors it needs", "ulimit -n 8; ", true, false, 0, chosenLine, Left::Whole},
        {"standard input closed, the target in the working folder", "exec 0<&-; ", false, false, 0, chosenLine,
         Left::Whole, "t"},
        {"standard input closed, one descriptor fewer", "exec 0<&-; ulimit -n 7; ", true, false, 0, chosenLine,
         Left::Whole},
        // The walk begins again at "/" on descriptor 0.
        {"standard input closed, the target's folder through a link to its whole path, one descriptor fewer",
         "ln -s \"$PWD/a/b\" l && exec 0<&-; ulimit -n 7; ", true, false, 0, chosenLine, Left::Whole, "l/t"},
        {"one descriptor fewer than it needs", "ulimit -n 7; ", true, true, 255, chosenLine + openFailureLine,
         Left::Empty},
        {"standard output closed", "exec 1>&-; ", false, false, 255, "", Left::Whole},
        {"standard error closed", "exec 2>&-; ", false, false, 0, chosenLine, Left::Whole},
        {"all three closed, five descriptors", "exec 0<&- 1>&- 2>&-; ulimit -n 5; ", true, false, 255, "",
         Left::Whole},
    };
    bool limitsHold = !toolEmulated();
#ifdef TOSSFILE_SANITIZED
    limitsHold = false;
#endif
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        if ((row.limited && !limitsHold) || (row.rootOnly && geteuid() != 0))
            continue;
        TempDir cwd;
        makeDeepFixture(cwd);

        // Descriptors a test runner leaves open are no part of the count.
        std::string setup = std::string("exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-; ") + row.setup;
        RunResult result = run(afterSetup(setup, tossfile({row.target, "x/y/z"})), cwd.path());

        EXPECT_EQ(result.out, row.out);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, row.status);
        expectTarget(cwd / row.target, row.left, "the chosen file\n");
        bool nested = std::string(row.target) != "t";
        std::vector<std::string> left = streamOrder(nested ? cwd / "a/b" : cwd.path());
        std::sort(left.begin(), left.end());
        const std::vector<std::string> expected =
            nested ? std::vector<std::string>{"t"} : std::vector<std::string>{"a", "t", "x"};
        EXPECT_EQ(left, expected);
    }
}

// With standard input closed, descriptor 0 goes to whatever the run opens
// while it is free: the walk's "/"; the target's folder, two folders down;
// a leftover at a hidden name, looked at; the sibling, or the target made
// in place, once the old target is let go. Each is used as any other
// descriptor, and nothing is left beside the target but what was there (a
// leftover goes).
TEST(CallerEnvironment, WhatTheRunMakesAtDescriptor0IsMadeAsAnyOther)
{
    REQUIRE_STRACE();
    struct Row {
        const char *name;
        Forced way;
        const char *target;
        bool planted;  // a folder at the first hidden name: the sibling takes the second
        bool leftover = false;  // a cut run's file at the first hidden name instead
        bool absolute = false;  // the target named from "/", where the walk begins
    };
    const Row rows[] = {
        {"the walk's \"/\"", Forced::Sibling, "t", false, false, true},
        {"a leftover looked at", Forced::Sibling, "t", false, true},
        {"the sibling", Forced::Sibling, "t", false},
        {"the sibling under the second hidden name", Forced::Sibling, "t", true},
        {"the target made in place", Forced::InPlace, "t", false},
        {"the target's folder, on the sibling way", Forced::Sibling, "a/b/t", false},
        {"the target's folder, in place", Forced::InPlace, "a/b/t", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TempDir cwd;
        for (const char *folder : {"a", "a/b", "d"})
            mkdir((cwd / folder).c_str(), 0755);
        writeFile(cwd / "d/a", "the chosen file\n");
        writeFile(cwd / row.target, "old target");
        const std::string folder = std::string(row.target) == "t" ? cwd.path() : cwd / "a/b";
        if (row.planted)
            mkdir((folder + "/" + hiddenNamesOf("t")[0]).c_str(), 0755);
        std::vector<std::string> before = streamOrder(folder);
        if (row.leftover)
            writeFile(folder + "/" + hiddenNamesOf("t")[0], "a cut run's leftover");
        std::sort(before.begin(), before.end());

        const std::string target = row.absolute ? cwd / row.target : row.target;
        RunResult result = run(afterSetup("exec 0<&-; ", forcedWay(row.way, {target, "d"})), cwd.path());

        EXPECT_EQ(result.out, "randChosenFileName: ./d/a \n");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        expectTarget(cwd / row.target, Left::Whole, "the chosen file\n");
        std::vector<std::string> after = streamOrder(folder);
        std::sort(after.begin(), after.end());
        EXPECT_EQ(after, before);
    }
}

// Which openat of a run makes the unnamed file, counted from 1, as strace
// sees a run of command in cwd; 0 when none does.
int unnamedOpenAt(const std::vector<std::string> &command, const std::string &cwd)
{
    TempDir log;
    std::vector<std::string> traced{"strace", "-qq", "-e", "signal=none", "-e", "trace=openat", "-o", log / "calls"};
    traced.insert(traced.end(), command.begin(), command.end());
    run(traced, cwd);
    std::ifstream calls(log / "calls");
    std::string line;
    for (int count = 1; std::getline(calls, line); count++) {
        if (line.find("O_TMPFILE") != std::string::npos)
            return count;
    }
    return 0;
}

// The unnamed file refused for a full quota or a full disk: where the old
// target, removed but held until its removal is on the storage, may keep
// what the new file needs, the run lets go of it and tries once more, as
// rm then cp would; with nothing held it is refused at once.
TEST(CallerEnvironment, AFullQuotaOrDiskWithTheOldTargetHeldIsTriedOnceMore)
{
    REQUIRE_STRACE();
    struct Row {
        const char *error;
        bool oldTarget;
        int status;
        std::string out;
        Left left;
    };
    const std::string chosen = "randChosenFileName: ./d/a \n";
    const Row rows[] = {
        {"EDQUOT", true, 0, chosen, Left::Whole},
        {"ENOSPC", true, 0, chosen, Left::Whole},
        {"EDQUOT", false, 255, chosen + openFailureLine, Left::None},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.error) + (row.oldTarget ? ", the old target held" : ", no old target"));
        TempDir cwd;
        mkdir((cwd / "d").c_str(), 0755);
        writeFile(cwd / "d/a", "the chosen file\n");
        if (!takesUnnamedFiles(cwd.path()))
            GTEST_SKIP() << "the file system of " << cwd.path() << " has no unnamed files";
        auto reset = [&] {
            unlink((cwd / "t").c_str());
            if (row.oldTarget)
                writeFile(cwd / "t", "old target");
        };
        reset();
        int at = unnamedOpenAt(tossfile({"t", "d"}), cwd.path());
        ASSERT_GT(at, 0) << "no unnamed file was made";
        reset();
        std::vector<std::string> command{"strace", "-qq", "-e", "signal=none", "-o", "/dev/null", "-e",
                                         "inject=openat:error=" + std::string(row.error) + ":when=" +
                                             std::to_string(at)};
        for (const std::string &word : tossfile({"t", "d"}))
            command.push_back(word);

        RunResult result = run(command, cwd.path());

        EXPECT_EQ(result.out, row.out);
        EXPECT_EQ(result.status, row.status);
        expectTarget(cwd / "t", row.left, "the chosen file\n");
        EXPECT_EQ(streamOrder(cwd.path()).size(), row.left == Left::None ? 1u : 2u);
    }
}

// A signal's handler in the caller's process group can cut the wait for the
// battery short (EINTR, as strace makes it, on the first wait): the reading
// is waited for again, and the pick is the device's. The device holds two
// bytes past a reading, which only a second read of it would take.
TEST(CallerEnvironment, AnInterruptedWaitForTheBatteryKeepsThePick)
{
    REQUIRE_NAMESPACE();
    REQUIRE_STRACE();
    TempDir cwd;
    mkdir((cwd / "d").c_str(), 0755);
    for (int i = 0; i < 12; i++)
        writeFile(cwd / ("d/file" + std::to_string(i)), "content " + std::to_string(i));
    writeFile(cwd / "t", "old target");
    writeFile(cwd / "batt", std::string("\x39\x30\x01\x02", 4));
    std::string chosen = expectedPick(cwd / "d", 7 * 12345);
    ASSERT_NE(chosen, expectedPick(cwd / "d", 6 * 12345)) << "the fixture can't tell a lost reading";
    ASSERT_NE(chosen, expectedPick(cwd / "d", 7 * 0x0201)) << "the fixture can't tell a second read";
    std::vector<std::string> command{"strace", "-qq", "-e", "signal=none", "-o", "/dev/null", "-e",
                                     "inject=poll,ppoll:error=EINTR:when=1"};
    for (const std::string &word : tossfile({"t", "d"}))
        command.push_back(word);

    RunResult result = run(inDeviceNamespace("cp batt /dev/batt && exec \"$@\"", command), cwd.path());

    EXPECT_EQ(result.out, "randChosenFileName: ./d/" + chosen + " \n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(readFile(cwd / "t"), readFile(cwd / ("d/" + chosen)));
}

// A file system whose write takes nothing and reports no error (a FUSE
// daemon's may) fails the copy through the buffer at once: the run is not
// held asking again, and the target is left empty, as after any failed copy.
TEST(CallerEnvironment, AWriteThatTakesNothingFailsTheCopy)
{
    REQUIRE_STRACE();
#ifndef TOSSFILE_WRITE_TAKES_NOTHING
    GTEST_SKIP() << "the tool is linked statically: nothing can be preloaded into it";
#else
    TempDir cwd;
    mkdir((cwd / "d").c_str(), 0755);
    const std::string bytes = patterned(300u << 10);
    writeFile(cwd / "d/a", bytes);
    writeFile(cwd / "t", "old target");
    // LD_PRELOAD takes spaces for separators: the library is named from the
    // working folder.
    writeFile(cwd / "preload.so", readFile(TOSSFILE_WRITE_TAKES_NOTHING));
    std::vector<std::string> command{"strace", "-qq", "-e", "signal=none", "-o", "/dev/null",
                                     "-e", "inject=copy_file_range:error=EXDEV", "-e", "inject=sendfile:error=EINVAL",
                                     "-E", "LD_PRELOAD=./preload.so"};
    for (const std::string &word : tossfile({"t", "d"}))
        command.push_back(word);

    RunResult result = run(command, cwd.path());

    EXPECT_EQ(result.out, std::string("randChosenFileName: ./d/a \n") + copyFailureLine);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 255);
    expectTarget(cwd / "t", Left::Empty, "");
#endif
}

// A target at the root of a chroot: "/" is the folder it is removed from
// and made in, as any other.
TEST(CallerEnvironment, ATargetAtTheRootOfAChroot)
{
    REQUIRE_NAMESPACE();
    if (toolEmulated())
        GTEST_SKIP() << "the emulator and its libraries are not in the chroot";
    TempDir cwd;
    std::string root = cwd / "r";
    mkdir(root.c_str(), 0755);
    mkdir((root + "/d").c_str(), 0755);
    writeFile(root + "/d/a", "the chosen file\n");
    writeFile(root + "/t", "old target");
    // The machine's own programs and libraries, bound into the chroot, the
    // tool copied in, /proc mounted there.
    std::string setup = "cp \"$1\" r/tossfile || exit 125; for p in usr lib lib32 lib64 libx32 bin sbin; do "
                        "if [ -L /$p ]; then ln -s \"$(readlink /$p)\" r/$p; "
                        "elif [ -d /$p ]; then mkdir r/$p && mount --bind /$p r/$p; fi || exit 125; done; "
                        "mkdir r/proc && mount -t proc proc r/proc && command -v chroot > /dev/null || exit 125; "
                        "shift; exec chroot r /tossfile \"$@\"";
    RunResult result = run(inDeviceNamespace(setup, {tossfile({}).back(), "/t", "/d"}), cwd.path());
    if (result.status == 125) {
        GTEST_SKIP() << "no chroot can be made here: " << result.err;
    }

    EXPECT_EQ(result.out, "randChosenFileName: /d/a \n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(readFile(root + "/t"), "the chosen file\n");
}

// The bytes of the file at path from offset on, n of them at most.
std::string bytesAt(const std::string &path, off_t offset, std::size_t n)
{
    std::string bytes(n, '\0');
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t got = fd < 0 ? -1 : pread(fd, &bytes[0], n, offset);
    if (fd >= 0)
        close(fd);
    bytes.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return bytes;
}

// Where the file at path next has data from offset on; its size when none.
off_t nextData(const std::string &path, off_t offset)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    off_t data = fd < 0 ? -1 : lseek(fd, offset, SEEK_DATA);
    struct stat status;
    if (data < 0 && fd >= 0 && fstat(fd, &status) == 0)
        data = status.st_size;
    if (fd >= 0)
        close(fd);
    return data;
}

// A file of 1 GiB with 4 KiB of bytes at its start, and at its end or not:
// the copy has them where they were, its size, and no data in the hole.
TEST(CallerEnvironment, ALargeFileMostlyHolesKeepsItsHoles)
{
    constexpr off_t size = off_t{1} << 30;
    const std::string ends = patterned(4096);
    for (bool tail : {true, false}) {
        SCOPED_TRACE(tail ? "bytes at both ends" : "a hole to its end");
        TempDir cwd;
        mkdir((cwd / "d").c_str(), 0755);
        std::string chosen = cwd / "d/a";
        int fd = open(chosen.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(pwrite(fd, ends.data(), ends.size(), 0), 4096);
        if (tail) {
            EXPECT_EQ(pwrite(fd, ends.data(), ends.size(), size - 4096), 4096);
        }
        EXPECT_EQ(ftruncate(fd, size), 0);
        close(fd);
        struct stat source;
        ASSERT_EQ(stat(chosen.c_str(), &source), 0);
        if (source.st_blocks * 512 > 1 << 20) {
            GTEST_SKIP() << "the file system of " << cwd.path() << " keeps no holes";
        }

        RunResult result = run(tossfile({"t", "d"}), cwd.path());

        EXPECT_EQ(result.out, "randChosenFileName: ./d/a \n");
        EXPECT_EQ(result.status, 0);
        std::string target = cwd / "t";
        struct stat copy;
        ASSERT_EQ(stat(target.c_str(), &copy), 0);
        EXPECT_EQ(copy.st_size, size);
        EXPECT_LE(copy.st_blocks, source.st_blocks) << "holes written out";
        EXPECT_EQ(bytesAt(target, 0, 4096), ends);
        EXPECT_EQ(nextData(target, 4096), tail ? size - 4096 : size);
        EXPECT_EQ(bytesAt(target, size - 4096, 4096), tail ? ends : std::string(4096, '\0'));
    }
}

} // namespace
