// A run cut short while the target is being filled: by a termination signal,
// by one the caller has the run ignore, by SIGKILL, by a file-size limit;
// and what a reader of the target sees meanwhile.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <csignal>
#include <string>
#include <vector>

#include <dirent.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "testSupport.h"

namespace {

#ifdef TOSSFILE_TEST_MACHINE
constexpr std::uint64_t largeSize = 48u << 20;  // the machine copies about 17 MiB/s
#else
constexpr std::uint64_t largeSize = 256u << 20;
#endif

// The chosen file of a size, one for every row that copies it: made once,
// it takes a while on a small machine.
const TempDir &fixtureOf(std::uint64_t size)
{
    static std::map<std::uint64_t, std::unique_ptr<TempDir>> fixtures;
    std::unique_ptr<TempDir> &fixture = fixtures[size];
    if (!fixture) {
        fixture = std::make_unique<TempDir>();
        mkdir((*fixture / "d").c_str(), 0755);
        writePatterned(*fixture / "d/a", size);
    }
    return *fixture;
}

const TempDir &largeFixture() { return fixtureOf(largeSize); }

// A smaller one for the ways that copy it up to three times.
const TempDir &mediumFixture() { return fixtureOf(largeSize / 4); }

// The tool behind a shell that runs setup first and then execs it, so that
// the signal reaches the tool itself.
std::vector<std::string> afterShell(const std::string &setup, const std::vector<std::string> &operands)
{
    std::vector<std::string> command{"sh", "-c", setup + "exec \"$@\"", "sh"};
    for (const std::string &word : tossfile(operands))
        command.push_back(word);
    return command;
}

// qemu-user reports a signal that dumps core on the tool's behalf.
std::string withoutEmulatorNote(std::string err)
{
    if (toolEmulated() && err.rfind("qemu: uncaught target signal", 0) == 0)
        err.clear();
    return err;
}

// Whether the process forked here has started the command by now: its
// command line is the command's.
bool started(pid_t process, const std::vector<std::string> &command)
{
    std::string expected;
    for (const std::string &word : command)
        expected += word + '\0';
    std::ifstream cmdline("/proc/" + std::to_string(process) + "/cmdline", std::ios::binary);
    std::string seen(expected.size() + 1, '\0');
    cmdline.read(&seen[0], static_cast<std::streamsize>(seen.size()));
    seen.resize(static_cast<std::size_t>(cmdline.gcount()));
    return seen == expected;
}

// The size of the file at path; 0 when there is none.
std::uint64_t sizeOf(const std::string &path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

// What a directory holds besides the names given.
std::vector<std::string> othersIn(const std::string &dir, const std::vector<std::string> &known)
{
    std::vector<std::string> others;
    for (const std::string &name : streamOrder(dir)) {
        bool isKnown = false;
        for (const std::string &k : known)
            isKnown = isKnown || name == k;
        if (!isKnown)
            others.push_back(name);
    }
    return others;
}

// After a signal mid-copy: an empty target where it was made in place, else
// none, and nothing beside it.
void expectCopyUndone(const TempDir &cwd, bool madeInPlace)
{
    if (madeInPlace) {
        EXPECT_TRUE(isRegular(cwd / "t"));
        EXPECT_EQ(readFile(cwd / "t"), "");
    } else {
        EXPECT_FALSE(exists(cwd / "t")) << "a target left after the signal";
    }
    EXPECT_EQ(othersIn(cwd.path(), {"t"}), std::vector<std::string>{});
}

struct InterruptCase {
    const char *name;
    const char *shellSetup;  // run before the tool, in the shell that execs it
    int signal;
    int status;
    bool copied;  // the target holds the whole file; else there is none, or an empty one
};

const InterruptCase interruptCases[] = {
    {"SIGHUP", "", SIGHUP, 1000 + SIGHUP, false},
    {"SIGINT", "", SIGINT, 1000 + SIGINT, false},
    {"SIGQUIT", "", SIGQUIT, 1000 + SIGQUIT, false},
    {"SIGTERM", "", SIGTERM, 1000 + SIGTERM, false},
    {"SIGKILL", "", SIGKILL, 1000 + SIGKILL, false},
    {"SIGHUP ignored by the caller, as under nohup", "trap '' HUP; ", SIGHUP, 0, true},
};

// Where files can have no name, the copy fills one and the target does not
// exist until it is whole; elsewhere it exists from the start and a signal
// empties it (SIGKILL can't be caught there). The signal lands while the
// tool is stopped mid-copy, so that a slow or a busy machine can't have it
// land after the copy.
TEST(Interrupt, ASignalDuringTheCopyLeavesNoTargetOrAnEmptyOne)
{
    const TempDir &fixture = largeFixture();
    for (const InterruptCase &c : interruptCases) {
        SCOPED_TRACE(c.name);
        TempDir cwd;
        bool unnamed = takesUnnamedFiles(cwd.path());
        if (!unnamed && c.signal == SIGKILL)
            continue;
        writeFile(cwd / "t", "old target");
        std::string target = cwd / "t";
        RunOptions options;
        options.sendWhen = [&](pid_t tool) {
            auto midCopy = [&] {
                return fillingAFile(tool) && (unnamed ? !exists(target) : sizeOf(target) < largeSize);
            };
            return midCopy() && signalWhileStopped(tool, c.signal, midCopy);
        };

        RunResult result = run(afterShell(c.shellSetup, {"t", fixture / "d"}), cwd.path(), options);

        EXPECT_EQ(result.out, "randChosenFileName: " + fixture.path() + "/d/a \n");
        EXPECT_EQ(withoutEmulatorNote(result.err), "");
        EXPECT_EQ(result.status, c.status);
        if (c.copied) {
            EXPECT_TRUE(sameContent(cwd / "t", fixture / "d/a")) << "the copy differs from the chosen file";
            EXPECT_EQ(othersIn(cwd.path(), {"t"}), std::vector<std::string>{});
        } else {
            expectCopyUndone(cwd, !unnamed);
        }
    }
}

// SIGKILL at moments spread over a whole run, and a reader polling the
// target all along: the old target, none, or the whole file, never a part.
// Each cut lands while the tool is stopped, and what the target is then
// tells what it must be after the cut: still the old one, missing, or
// named and whole. The first cut comes as soon as the tool runs; one comes while a file is
// filled; the rest are counted from when the target is seen removed,
// spread over the time the watched run took from there to its end, and a
// little past it, so that on any machine most fall during the copy.
TEST(Interrupt, SigkillAtAnyMomentLeavesTheOldTargetNoneOrTheWholeFile)
{
    using Clock = std::chrono::steady_clock;
    const TempDir &fixture = largeFixture();
    TempDir probe;
    if (!takesUnnamedFiles(probe.path()))
        GTEST_SKIP() << "the file system of " << probe.path() << " has no unnamed files: a cut can leave a part there";
    const std::string oldTarget = "old target";
    auto sizeSeen = [](const std::string &target, std::uint64_t &smallest) {
        struct stat status;
        if (stat(target.c_str(), &status) == 0 && static_cast<std::uint64_t>(status.st_size) < smallest)
            smallest = static_cast<std::uint64_t>(status.st_size);
    };

    // A whole run, watched: how long it takes from the removal on, and the
    // smallest target seen once the old one has gone.
    TempDir watched;
    writeFile(watched / "t", oldTarget);
    std::string watchedTarget = watched / "t";
    std::uint64_t smallest = UINT64_MAX;
    bool removed = false;
    Clock::time_point removedAt = Clock::now();
    RunOptions watch;
    watch.sendWhen = [&](pid_t) {
        if (!removed && !exists(watchedTarget)) {
            removed = true;
            removedAt = Clock::now();
        }
        if (removed)
            sizeSeen(watchedTarget, smallest);
        return false;
    };
    RunResult whole = run(tossfile({"t", fixture / "d"}), watched.path(), watch);
    auto took = Clock::now() - removedAt;
    ASSERT_EQ(whole.status, 0) << whole.out << whole.err;
    EXPECT_TRUE(sameContent(watched / "t", fixture / "d/a"));
    EXPECT_EQ(smallest == UINT64_MAX ? largeSize : smallest, largeSize) << "a reader saw a part of the file";

    enum class Found { Old, None, Named, Ended };
    const char *foundNames[] = {"old target", "no target", "target named", "run ended"};
    int counts[4] = {0, 0, 0, 0};
    constexpr int cuts = 12;
    for (int i = 0; i < cuts; i++) {
        SCOPED_TRACE("cut " + std::to_string(i));
        TempDir cwd;
        writeFile(cwd / "t", oldTarget);
        std::string target = cwd / "t";
        const std::vector<std::string> command = tossfile({"t", fixture / "d"});
        Found found = Found::Ended;
        bool seenRemoved = false;
        Clock::time_point seenRemovedAt;
        RunOptions options;
        options.sendWhen = [&, i](pid_t tool) {
            if (!seenRemoved && !exists(target)) {
                seenRemoved = true;
                seenRemovedAt = Clock::now();
            }
            bool due = (i == 0 && started(tool, command)) || (i == 1 && fillingAFile(tool) && !exists(target)) ||
                       (i >= 2 && seenRemoved && Clock::now() >= seenRemovedAt + took * (i - 2) * 5 / ((cuts - 2) * 4));
            return due && signalWhileStopped(tool, SIGKILL, [&] {
                       found = !exists(target)                 ? Found::None
                               : sizeOf(target) == oldTarget.size() ? Found::Old
                                                                    : Found::Named;
                       return true;
                   });
        };

        RunResult result = run(command, cwd.path(), options);

        SCOPED_TRACE(std::string("the tool stopped with ") + foundNames[static_cast<int>(found)]);
        counts[static_cast<int>(found)]++;
        EXPECT_EQ(result.status, found == Found::Ended ? 0 : 1000 + SIGKILL);
        switch (found) {
        case Found::Old:
            EXPECT_EQ(readFile(target), oldTarget);
            break;
        case Found::None:
            EXPECT_FALSE(exists(target)) << "a target appeared after the cut";
            break;
        case Found::Named:
        case Found::Ended:
            EXPECT_TRUE(isRegular(target) && sameContent(target, fixture / "d/a")) << "a part of the file was left";
            break;
        }
        EXPECT_EQ(othersIn(cwd.path(), {"t"}), std::vector<std::string>{});
    }
    std::ostringstream where;
    for (int k = 0; k < 4; k++) {
        where << (k == 0 ? "" : ", ") << foundNames[k] << ": " << counts[k];
        RecordProperty(testNameOf(foundNames[k]), counts[k]);
    }
    std::printf("cuts: %s\n", where.str().c_str());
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


// The process strace started.
pid_t tracedChild(pid_t strace)
{
    DIR *proc = opendir("/proc");
    pid_t found = 0;
    while (const dirent *entry = proc != nullptr ? readdir(proc) : nullptr) {
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line) || line.rfind(')') == std::string::npos)
            continue;
        // pid (name) state ppid ...
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string state;
        pid_t parent = 0;
        if (fields >> state >> parent && parent == strace)
            found = static_cast<pid_t>(std::atoi(entry->d_name));
    }
    if (proc != nullptr)
        closedir(proc);
    return found;
}

// Sends the signal to the tool behind strace while it fills the file at
// path (the sibling, or the target made in place), fewer bytes in it than
// the chosen file's: stopped there, so that it can't have finished the copy
// when the signal lands. (The injected failures let the tool fill an
// unnamed file before either.)
std::function<bool(pid_t)> signalTheToolWhenFilling(const std::string &path, int signal, std::uint64_t size)
{
    return [path, signal, size](pid_t strace) {
        pid_t tool = tracedChild(strace);
        auto midCopy = [&] { return exists(path) && sizeOf(path) < size && fillingAFile(tool); };
        return tool > 0 && midCopy() && signalWhileStopped(tool, signal, midCopy);
    };
}

// Every signal whose default action ends the run, sent mid-copy: in place
// the target is left empty, as a sibling there is none, and no sibling is
// left either way.
TEST(Interrupt, EverySignalThatEndsTheRunUndoesTheCopyWithoutAnUnnamedFile)
{
    REQUIRE_STRACE();
    const TempDir &fixture = mediumFixture();
    const int signals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM, SIGALRM, SIGUSR1, SIGUSR2,
                           SIGXCPU, SIGPROF, SIGVTALRM, SIGIO,   SIGPWR,  SIGRTMIN, SIGRTMAX};
    for (Forced way : {Forced::Sibling, Forced::InPlace}) {
        for (int signal : signals) {
            SCOPED_TRACE(std::string(way == Forced::Sibling ? "sibling, " : "in place, ") + strsignal(signal));
            TempDir cwd;
            writeFile(cwd / "t", "old target");
            unlink((cwd / "t").c_str());
            RunOptions options;
            options.sendWhen =
                signalTheToolWhenFilling(way == Forced::Sibling ? cwd / ".t.tossfile-new" : cwd / "t", signal,
                                         largeSize / 4);

            RunResult result = run(forcedWay(way, {"t", fixture / "d"}), cwd.path(), options);

            EXPECT_EQ(result.out, "randChosenFileName: " + fixture.path() + "/d/a \n");
            EXPECT_EQ(result.status, 1000 + signal);
            expectCopyUndone(cwd, way == Forced::InPlace);
        }
    }
}

// The same with standard input closed, so that descriptor 0 is the target
// made in place, or the folder the sibling is made in, two folders down:
// the signal undoes the copy there too.
TEST(Interrupt, ASignalUndoesACopyWhoseFileOrFolderIsDescriptor0)
{
    REQUIRE_STRACE();
    const TempDir &fixture = mediumFixture();
    for (Forced way : {Forced::Sibling, Forced::InPlace}) {
        bool inPlace = way == Forced::InPlace;
        SCOPED_TRACE(inPlace ? "in place, the target at descriptor 0" : "sibling, its folder at descriptor 0");
        TempDir cwd;
        mkdir((cwd / "a").c_str(), 0755);
        mkdir((cwd / "a/b").c_str(), 0755);
        const std::string target = inPlace ? "t" : "a/b/t";
        writeFile(cwd / target, "old target");
        RunOptions options;
        options.sendWhen = signalTheToolWhenFilling(inPlace ? cwd / "t" : cwd / "a/b/.t.tossfile-new", SIGTERM,
                                                    largeSize / 4);
        std::vector<std::string> command{"sh", "-c", "exec 0<&-; exec \"$@\"", "sh"};
        for (const std::string &word : forcedWay(way, {target, fixture / "d"}))
            command.push_back(word);

        RunResult result = run(command, cwd.path(), options);

        EXPECT_EQ(result.out, "randChosenFileName: " + fixture.path() + "/d/a \n");
        EXPECT_EQ(result.status, 1000 + SIGTERM);
        if (inPlace) {
            EXPECT_TRUE(isRegular(cwd / "t"));
            EXPECT_EQ(sizeOf(cwd / "t"), 0u) << "the target made in place was not emptied";
        } else {
            EXPECT_FALSE(exists(cwd / "a/b/t")) << "a target left after the signal";
            EXPECT_EQ(streamOrder(cwd / "a/b"), std::vector<std::string>{}) << "a sibling left after the signal";
        }
    }
}

// A signal the caller has the run ignore (nohup, a service manager) or
// leaves blocked, sent while the sibling or the target made in place is
// filled, which is when the run catches the others: the run goes on to a
// whole target, and nothing is left beside it.
TEST(Interrupt, ASignalTheCallerIgnoresOrBlocksIsSoOnEveryWay)
{
    REQUIRE_STRACE();
    const TempDir &fixture = mediumFixture();
    struct Row {
        const char *name;
        const char *shellSetup;
        int blocked;
        int signal;
    };
    const Row rows[] = {
        {"SIGHUP ignored, as under nohup", "trap '' HUP; ", 0, SIGHUP},
        {"SIGTERM ignored", "trap '' TERM; ", 0, SIGTERM},
        {"SIGTERM blocked by the caller", "", SIGTERM, SIGTERM},
    };
    for (Forced way : {Forced::Sibling, Forced::InPlace}) {
        for (const Row &row : rows) {
            SCOPED_TRACE(std::string(way == Forced::Sibling ? "sibling, " : "in place, ") + row.name);
            TempDir cwd;
            writeFile(cwd / "t", "old target");
            RunOptions options;
            options.blockedSignal = row.blocked;
            options.sendWhen = signalTheToolWhenFilling(way == Forced::Sibling ? cwd / ".t.tossfile-new" : cwd / "t",
                                                        row.signal, largeSize / 4);
            std::vector<std::string> command{"sh", "-c", std::string(row.shellSetup) + "exec \"$@\"", "sh"};
            for (const std::string &word : forcedWay(way, {"t", fixture / "d"}))
                command.push_back(word);

            RunResult result = run(command, cwd.path(), options);

            EXPECT_EQ(result.out, "randChosenFileName: " + fixture.path() + "/d/a \n");
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(result.status, 0);
            EXPECT_TRUE(sameContent(cwd / "t", fixture / "d/a")) << "the copy differs from the chosen file";
            EXPECT_EQ(othersIn(cwd.path(), {"t"}), std::vector<std::string>{});
        }
    }
}

// SIGTERM on the sibling way, each flush held a while (strace) so that the
// moment lasts: once the copy is flushed and before it has the target's
// name, the run undoes it and leaves no target; once it has the name, the
// run no longer touches it and the target stays whole. Either way the run
// ends by the signal, and nothing is left beside the target.
TEST(Interrupt, ASignalAroundTheNamingLeavesNoTargetOrTheWholeOne)
{
    REQUIRE_STRACE();
    const TempDir &fixture = fixtureOf(1u << 20);
    struct Row {
        const char *name;
        bool named;  // the moment is after the naming
    };
    for (Row row : {Row{"between the copy and the naming", false}, Row{"after the naming", true}}) {
        SCOPED_TRACE(row.name);
        TempDir cwd;
        writeFile(cwd / "t", "old target");
        const std::string target = cwd / "t", sibling = cwd / ".t.tossfile-new";
        std::vector<std::string> command{"strace", "-qq", "-e", "signal=none", "-o", "/dev/null",
                                         "-e", "inject=linkat:error=ENOENT",
                                         "-e", "inject=fsync,fdatasync,syncfs:delay_exit=300000"};
        for (const std::string &word : tossfile({"t", fixture / "d"}))
            command.push_back(word);
        RunOptions options;
        options.sendWhen = [&](pid_t strace) {
            pid_t tool = tracedChild(strace);
            auto moment = [&] {
                return row.named ? exists(target) && sizeOf(target) == 1u << 20 && !exists(sibling)
                                 : exists(sibling) && sizeOf(sibling) == 1u << 20 && !exists(target);
            };
            return tool > 0 && moment() && signalWhileStopped(tool, SIGTERM, moment);
        };

        RunResult result = run(command, cwd.path(), options);

        EXPECT_EQ(result.out, "randChosenFileName: " + fixture.path() + "/d/a \n");
        EXPECT_EQ(result.status, 1000 + SIGTERM);
        if (row.named) {
            EXPECT_TRUE(sameContent(target, fixture / "d/a")) << "the named target was touched";
        } else {
            EXPECT_FALSE(exists(target)) << "a target was left";
        }
        EXPECT_EQ(othersIn(cwd.path(), {"t"}), std::vector<std::string>{});
    }
}

// SIGKILL, like a power cut, leaves the sibling; the next run removes it and
// makes the target whole.
TEST(Interrupt, TheNextRunRemovesTheSiblingSigkillLeft)
{
    REQUIRE_STRACE();
    const TempDir &fixture = mediumFixture();
    TempDir cwd;
    writeFile(cwd / "t", "old target");
    RunOptions options;
    options.sendWhen = signalTheToolWhenFilling(cwd / ".t.tossfile-new", SIGKILL, largeSize / 4);

    RunResult killed = run(forcedWay(Forced::Sibling, {"t", fixture / "d"}), cwd.path(), options);
    EXPECT_EQ(killed.status, 1000 + SIGKILL);
    EXPECT_FALSE(exists(cwd / "t"));
    EXPECT_EQ(othersIn(cwd.path(), {"t"}), std::vector<std::string>{".t.tossfile-new"});

    RunResult next = run(forcedWay(Forced::Sibling, {"t", fixture / "d"}), cwd.path());
    EXPECT_EQ(next.out, "randChosenFileName: " + fixture.path() + "/d/a \n");
    EXPECT_EQ(next.status, 0);
    EXPECT_TRUE(sameContent(cwd / "t", fixture / "d/a")) << "the copy differs from the chosen file";
    EXPECT_EQ(othersIn(cwd.path(), {"t"}), std::vector<std::string>{});
}

// A target name of 255 bytes leaves no room for ".NAME.tossfile-new": the
// sibling takes a shorter hidden name of its own. SIGTERM mid-fill leaves
// neither the target nor the sibling; SIGKILL leaves the sibling, which the
// next run finds and removes.
TEST(Interrupt, TheLongestTargetNameStillHasASibling)
{
    REQUIRE_STRACE();
    const TempDir &fixture = mediumFixture();
    const std::string name(255, 'n');
    for (int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(strsignal(signal));
        TempDir cwd;
        writeFile(cwd / name, "old target");
        std::string sibling;
        RunOptions options;
        options.sendWhen = [&](pid_t strace) {
            for (const std::string &other : othersIn(cwd.path(), {name}))
                sibling = other;
            return !sibling.empty() && signalTheToolWhenFilling(cwd / sibling, signal, largeSize / 4)(strace);
        };

        RunResult cut = run(forcedWay(Forced::Sibling, {name, fixture / "d"}), cwd.path(), options);

        EXPECT_EQ(cut.status, 1000 + signal);
        EXPECT_EQ(sibling.rfind('.', 0), 0u) << "the sibling is not hidden: " << sibling;
        EXPECT_FALSE(exists(cwd / name));
        EXPECT_EQ(othersIn(cwd.path(), {name}),
                  signal == SIGKILL ? std::vector<std::string>{sibling} : std::vector<std::string>{});

        RunResult next = run(forcedWay(Forced::Sibling, {name, fixture / "d"}), cwd.path());
        EXPECT_EQ(next.out, "randChosenFileName: " + fixture.path() + "/d/a \n");
        EXPECT_EQ(next.status, 0);
        EXPECT_TRUE(sameContent(cwd / name, fixture / "d/a")) << "the copy differs from the chosen file";
        EXPECT_EQ(othersIn(cwd.path(), {name}), std::vector<std::string>{});
    }
}

// Another run takes a sibling that is not locked yet for a cut run's
// leftover and removes it: made, but removed before it is locked (the lock
// held off by strace, the removal while the run waits there), it is not
// filled under no name. The run says it could not open the target.
TEST(Interrupt, ASiblingRemovedBeforeItIsLockedIsNotFilled)
{
    REQUIRE_STRACE();
    TempDir cwd;
    oneChoice(cwd, "the chosen file\n");
    const std::string sibling = cwd / ".t.tossfile-new";
    std::vector<std::string> command{"strace", "-qq", "-e", "signal=none", "-o", "/dev/null",
                                     "-e", "inject=linkat:error=ENOENT", "-e", "inject=flock:delay_enter=3000000"};
    for (const std::string &word : tossfile({"t", "d"}))
        command.push_back(word);
    bool removed = false;
    RunOptions options;
    options.sendWhen = [&](pid_t strace) {
        pid_t tool = tracedChild(strace);
        return tool > 0 && exists(sibling) && signalWhileStopped(tool, SIGCONT, [&] {
                   removed = systemCallOf(tool).number == SYS_flock && unlink(sibling.c_str()) == 0;
                   return removed;
               });
    };

    RunResult result = run(command, cwd.path(), options);

    ASSERT_TRUE(removed) << "the sibling was never seen before its lock";
    EXPECT_EQ(result.out, std::string("randChosenFileName: ./d/a \n") + openFailureLine);
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(othersIn(cwd.path(), {"d"}), std::vector<std::string>{});
}

// Runs started together on one target: each tells the truth, none gives the
// target another's partial file, and no sibling is left beside it.
TEST(Interrupt, RunsAtOnceOnOneTargetNeverTearIt)
{
    REQUIRE_STRACE();
    const TempDir &fixture = mediumFixture();
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        TempDir cwd;
        writeFile(cwd / "t", "old target");
        TempDir logs;
        int copied = runFourAtOnce(forcedWay(Forced::Sibling, {"t", fixture / "d"}), cwd.path(), logs,
                                   "randChosenFileName: " + fixture.path() + "/d/a \n");

        EXPECT_GE(copied, 1);
        // A run that started late may have removed a target an earlier one made.
        if (exists(cwd / "t")) {
            EXPECT_TRUE(sameContent(cwd / "t", fixture / "d/a")) << "the target is not the whole file";
        }
        for (const std::string &name : othersIn(cwd.path(), {"t"}))
            ADD_FAILURE() << "left beside the target: " << name;
    }
}

} // namespace
