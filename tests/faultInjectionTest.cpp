// Every system call the tool makes, failed in turn under strace with the
// errors that call can really return; after each run the tool must have
// told the truth: no death by a signal, nothing on standard error, only its
// own lines, and either 0 with the whole file copied or 255 with the target
// empty or gone (untouched if it could not be removed). A failed flush, a
// failed close of the descriptor the target was written through and a
// failed naming never end 0, but a naming the error says can't be had here
// (which sends the run another way); where the failed copy can't even be
// emptied, the target's name goes: no unflushed file stays under it.

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hiddenNames.h"
#include "testSupport.h"

namespace {

struct Fixture {
    const char *name;
    std::function<void(const TempDir &)> make;
    // Failed on every call, to send the copy another way.
    std::vector<std::string> alwaysFailed;
    // Calls whose failures another fixture meets in the same code: not
    // failed here.
    std::vector<std::string> failedElsewhere = {};
};

// Larger than the copy buffer, so that read and write each run twice.
const std::string threeHundredKiB = patterned(300u << 10);

const Fixture fixtures[] = {
    {"a small file", [](const TempDir &cwd) { oneChoice(cwd, "hello\n"); }, {}},
    {"file to file", [](const TempDir &cwd) { oneChoice(cwd, threeHundredKiB); }, {}},
    {"through sendfile", [](const TempDir &cwd) { oneChoice(cwd, threeHundredKiB); }, {"copy_file_range:error=EXDEV"}},
    {"through the buffer", [](const TempDir &cwd) { oneChoice(cwd, threeHundredKiB); },
     {"copy_file_range:error=EXDEV", "sendfile:error=EINVAL"}},
    // Where no name can be given to a file without one, it is filled as a
    // sibling and renamed; where that can't keep a name, made in place.
    {"as a sibling", [](const TempDir &cwd) { oneChoice(cwd, threeHundredKiB); }, {"linkat:error=ENOENT"}},
    {"in place", [](const TempDir &cwd) { oneChoice(cwd, threeHundredKiB); },
     {"linkat:error=ENOENT", "renameat2:error=EINVAL"}},
    // Where both hidden names are taken, a sibling under random digits.
    {"as a sibling, both hidden names taken",
     [](const TempDir &cwd) {
         oneChoice(cwd, "hello\n");
         if (mkdir((cwd / hiddenNamesOf("t")[0]).c_str(), 0755) != 0 ||
             mkdir((cwd / hiddenNamesOf("t")[1]).c_str(), 0755) != 0)
             ADD_FAILURE() << "the plants";
     },
     {"linkat:error=ENOENT"}},
    // Holes are skipped with lseek, the hole at the end given by ftruncate.
    {"a file with holes",
     [](const TempDir &cwd) {
         oneChoice(cwd, "");
         int fd = open((cwd / "d/a").c_str(), O_WRONLY | O_CLOEXEC);
         if (fd < 0 || pwrite(fd, threeHundredKiB.data(), threeHundredKiB.size(), 1 << 20) < 0 ||
             ftruncate(fd, 4 << 20) != 0)
             ADD_FAILURE() << "the sparse file";
         close(fd);
     },
     {}},
    // As root, a user's link is followed with that user's rights: the
    // credential changes, the link read, the entry reached and reopened.
    {"a user's link",
     [](const TempDir &cwd) {
         writeFile(cwd / "t", "old target");
         chmod(cwd.path().c_str(), 0755);
         mkdir((cwd / "d").c_str(), 0755);
         writeFile(cwd / "own", threeHundredKiB);
         if (symlink("../own", (cwd / "d/a").c_str()) != 0 ||
             (geteuid() == 0 && lchown((cwd / "d/a").c_str(), nobodyId, nobodyId) != 0))
             ADD_FAILURE() << "the user's link";
     },
     {}},
    // As root, in the working folder of a user, the one who may write it:
    // the run is theirs from the start. The account files are read, and the
    // user's rights taken on and given back, as for a user's link: those
    // calls are failed there.
    {"a user's working folder",
     [](const TempDir &cwd) {
         oneChoice(cwd, "hello\n");
         if (chmod(cwd.path().c_str(), 0755) != 0 || (geteuid() == 0 && chown(cwd.path().c_str(), nobodyId, nobodyId) != 0))
             ADD_FAILURE() << "the user's folder";
     },
     {},
     {"read", "lseek", "capget", "capset", "getgroups", "setgroups", "setresuid", "setresgid"}},
    // A second failure while undoing the first: the failed copy can't be
    // emptied, each way.
    {"unnamed, never emptied", [](const TempDir &cwd) { oneChoice(cwd, threeHundredKiB); }, {"ftruncate:error=EIO"}},
    {"as a sibling, never emptied", [](const TempDir &cwd) { oneChoice(cwd, threeHundredKiB); },
     {"linkat:error=ENOENT", "ftruncate:error=EIO"}},
    {"in place, never emptied", [](const TempDir &cwd) { oneChoice(cwd, threeHundredKiB); },
     {"linkat:error=ENOENT", "renameat2:error=EINVAL", "ftruncate:error=EIO"}},
    {"a directory of many entries",
     [](const TempDir &cwd) {
         writeFile(cwd / "t", "old target");
         mkdir((cwd / "d").c_str(), 0755);
         for (int i = 0; i < 1500; i++)
             writeFile(cwd / ("d/an entry with a longish name " + std::to_string(i)), std::to_string(i));
     },
     {}},
};

const std::vector<std::string> &errnosFor(const std::string &call)
{
    static const std::map<std::string, std::vector<std::string>> errnos = {
        // EOPNOTSUPP, EISDIR and EINVAL: how file systems and old kernels
        // refuse a file with no name.
        {"openat", {"EACCES", "ENOENT", "EMFILE", "EIO", "ENOMEM", "EOPNOTSUPP", "EISDIR", "EINVAL"}},
        {"open", {"EACCES", "ENOENT", "EMFILE", "EIO", "ENOMEM", "EOPNOTSUPP", "EISDIR", "EINVAL"}},
        {"fdatasync", {"EIO", "ENOSPC", "EDQUOT"}},
        {"fsync", {"EIO", "ENOSPC", "EDQUOT"}},
        {"syncfs", {"EIO", "ENOSPC", "EDQUOT"}},
        // ENOENT: no /proc, or no privilege to name a descriptor.
        {"linkat", {"EIO", "ENOSPC", "EDQUOT", "EEXIST", "EMLINK", "ENOENT", "EPERM"}},
        // retval=0: every read from then on at its end, as of a file cut
        // short meanwhile. (A write that takes nothing is environmentTest's:
        // here standard output's would take nothing too.)
        {"read", {"EIO", "EINTR", "retval=0"}},
        {"write", {"EIO", "ENOSPC", "EDQUOT", "EFBIG", "EINTR", "EPIPE"}},
        {"copy_file_range", {"EIO", "ENOSPC", "EDQUOT", "EFBIG", "EXDEV", "EINTR"}},
        {"sendfile", {"EIO", "ENOSPC", "EINVAL", "EINTR"}},
        {"close", {"EIO", "EINTR"}},
        {"getdents64", {"EIO", "ENOENT"}},
        {"unlink", {"EACCES", "EPERM", "EBUSY", "EROFS", "EIO"}},
        // EINVAL: a file system that can't keep the name that is there;
        // ENOSYS: a kernel without renameat2.
        {"renameat2", {"EIO", "ENOSPC", "EDQUOT", "EEXIST", "EINVAL", "EPERM", "ENOSYS"}},
        {"flock", {"EAGAIN", "ENOLCK"}},
        {"newfstatat", {"ENOENT", "EACCES", "EIO"}},
        {"fstat", {"EIO"}},
        // ENXIO is an answer, not a failure: no data from there to the end.
        {"lseek", {"EINVAL", "EIO"}},
        {"poll", {"EINTR", "ENOMEM"}},
        {"unlinkat", {"EACCES", "EPERM", "EBUSY", "EROFS", "EIO"}},
        {"ftruncate", {"EIO", "EPERM"}},
        {"mmap", {"ENOMEM"}},
        {"rt_sigaction", {"EINVAL"}},
        // A refused credential change must be a refusal, never a run with
        // root's rights.
        {"setgroups", {"EPERM", "ENOMEM"}},
        {"getgroups", {"EINVAL"}},
        {"setresuid", {"EPERM", "EAGAIN"}},
        {"setresgid", {"EPERM"}},
        {"readlinkat", {"EACCES", "EIO", "ENOMEM"}},
        {"faccessat2", {"EACCES", "EIO"}},
        // Dropping and raising the capabilities that pass file permissions,
        // and the mount's nosymfollow read (fstatvfs).
        {"capget", {"EPERM", "EINVAL"}},
        {"capset", {"EPERM"}},
        {"fstatfs", {"EIO", "ENOSYS"}},
        {"fstatfs64", {"EIO", "ENOSYS"}},
        // The target's descriptor kept across its close, and the random
        // digits of a sibling's name where both hidden names are taken.
        {"fcntl", {"EBADF", "EMFILE"}},
        {"getrandom", {"EAGAIN", "EINTR", "ENOSYS"}},
    };
    static const std::vector<std::string> otherwise = {"EIO", "ENOMEM"};
    // brk reports a refusal by returning the old break, never an errno.
    static const std::vector<std::string> none;
    // brk, and the calls that read the ids, which can't fail.
    if (call == "brk" || call == "geteuid" || call == "getuid" || call == "getegid" || call == "getgid")
        return none;
    auto found = errnos.find(call);
    return found == errnos.end() ? otherwise : found->second;
}

// What a failure of a call may end in.
enum class Stake {
    Any,
    Flush,        // fsync, fdatasync, syncfs: never 0
    Naming,       // the target's linkat or renameat2: 0 only by another way
    TargetClose,  // the descriptor the target was written through: never 0
};

struct Call {
    std::string name;
    int occurrence;  // of this name in the whole run, start-up included
    bool toStandardOutput;
    Stake stake;
    bool checksSibling = false;  // the lock or a stat that tells a sibling just made is the run's own
};

// The target's descriptor, from the line that keeps a copy of it across
// its close; -1 for any other line.
int keptAcrossClose(const std::string &line)
{
    if (line.rfind("fcntl(", 0) != 0 || line.find("F_DUPFD_CLOEXEC") == std::string::npos)
        return -1;
    return std::atoi(line.c_str() + 6);
}

Stake stakeOf(const std::string &name, const std::string &line, const std::vector<int> &targetFds)
{
    if (name == "fsync" || name == "fdatasync" || name == "syncfs")
        return Stake::Flush;
    // renameat2 asked of nothing but whether it exists is no naming.
    if (name == "linkat" || (name == "renameat2" && line.find("\"\", AT_FDCWD, \"\"") == std::string::npos))
        return Stake::Naming;
    if (name == "close") {
        int fd = std::atoi(line.c_str() + 6);
        if (!targetFds.empty() && fd == targetFds.back())
            return Stake::TargetClose;
    }
    return Stake::Any;
}

// Whether a failed call with error may still end 0: a naming refused as
// impossible here (no /proc or no privilege to name a descriptor; a file
// system or kernel that can't keep the name that is there).
bool mayEndWell(const Call &call, const std::string &error)
{
    switch (call.stake) {
    case Stake::Any:
        return true;
    case Stake::Naming:
        return (call.name == "linkat" && error == "ENOENT") ||
               (call.name == "renameat2" && (error == "EINVAL" || error == "ENOSYS"));
    case Stake::Flush:
    case Stake::TargetClose:
        break;
    }
    return false;
}

// The calls of a run from the tool's first one on; the C library's start-up
// before it is left alone.
std::vector<Call> callsAfterStartUp(const std::string &trace)
{
    std::vector<Call> calls;
    std::map<std::string, int> seen;
    std::vector<int> targetFds;
    bool started = false;
    int checksLeft = 0;
    std::istringstream lines(trace);
    std::string line;
    while (std::getline(lines, line)) {
        std::size_t paren = line.find('(');
        if (paren == std::string::npos)
            continue;
        std::string name = line.substr(0, paren);
        int occurrence = ++seen[name];
        started = started || line.rfind("rt_sigaction(SIGPIPE", 0) == 0;
        if (started && keptAcrossClose(line) >= 0)
            targetFds.push_back(keptAcrossClose(line));
        if (started && name != "exit_group") {
            bool check = checksLeft > 0 && (name == "flock" || name == "newfstatat");
            checksLeft = check ? checksLeft - 1 : checksLeft;
            if (name == "openat" && line.find("tossfile-") != std::string::npos && line.find("O_CREAT") != std::string::npos)
                checksLeft = 3;
            calls.push_back({name, occurrence, line.rfind("write(1,", 0) == 0 || line.rfind("close(1)", 0) == 0,
                             stakeOf(name, line, targetFds), check});
            if (calls.back().stake == Stake::TargetClose)
                targetFds.clear();
        }
    }
    return calls;
}

std::vector<std::string> underStrace(const std::string &tracePath, const std::vector<std::string> &injections)
{
    std::vector<std::string> command{"strace", "-qq", "-e", "signal=none", "-o", tracePath};
    for (const std::string &injection : injections) {
        command.push_back("-e");
        command.push_back("inject=" + injection);
    }
    for (const std::string &word : tossfile({"t", "d"}))
        command.push_back(word);
    return command;
}

const char *const ownLinePrefixes[] = {
    "randChosenFileName: ./d/",
    "couldn't delete t ",
    "Error opening directory: d ",
    "no file to choose from in d ",
    "not enough memory to read directory d ",
    "couldn't open randChosenFile or targetFile ",
    "couldn't copy randChosenFile to targetFile ",
};

// What the tool says it chose, checked line by line; empty if nothing.
std::string chosenOrFail(const std::string &out)
{
    std::string chosen;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        bool own = false;
        for (const char *prefix : ownLinePrefixes)
            own = own || (line.rfind(prefix, 0) == 0 && line.back() == ' ');
        EXPECT_TRUE(own) << "not a line of the tool's: " << line;
        if (line.rfind("randChosenFileName: ", 0) == 0)
            chosen = line.substr(20, line.size() - 21);  // between "randChosenFileName: " and the space
    }
    return chosen;
}

// cleanChosen: what the run without a failure chose, the same pick unless
// the failure changed the seed or the listing.
void expectTruthfulEnd(const TempDir &cwd, const RunResult &result, const Call &failed, const std::string &error,
                       const std::string &cleanChosen)
{
    EXPECT_TRUE(result.status == 0 || result.status == 255) << "status " << result.status;
    if (!mayEndWell(failed, error)) {
        EXPECT_EQ(result.status, 255) << "a failed flush, naming or close of the target ended 0";
    }
    // Whatever way the run then takes, a flush that failed is a copy that failed.
    if (failed.stake == Stake::Flush && result.out.find("couldn't delete") == std::string::npos) {
        std::string last = "couldn't copy randChosenFile to targetFile \n";
        bool told = result.out.size() >= last.size() &&
                    result.out.compare(result.out.size() - last.size(), last.size(), last) == 0;
        EXPECT_TRUE(told) << "a failed flush not told as a failed copy: " << result.out;
    }
    EXPECT_EQ(result.err, "");
    std::string chosen = chosenOrFail(result.out);
    if (chosen.empty() && failed.toStandardOutput)
        chosen = cleanChosen;
    bool targetThere = exists(cwd / "t");
    if (result.out.find("couldn't delete") != std::string::npos) {
        EXPECT_EQ(readFile(cwd / "t"), "old target");
        return;
    }
    bool whole = targetThere && !chosen.empty() && isRegular(cwd / "t") &&
                 sameContent(cwd / "t", cwd / chosen.substr(2));
    if (result.status == 0) {
        EXPECT_TRUE(whole) << "exit 0 without the whole file in the target";
        EXPECT_NE(chosen, "");
        // Made with the rights of the one user who may write the folder.
        struct stat folder, target;
        EXPECT_TRUE(stat(cwd.path().c_str(), &folder) == 0 && lstat((cwd / "t").c_str(), &target) == 0 &&
                    target.st_uid == folder.st_uid)
            << "the new target is not the folder's owner's";
    } else if (failed.toStandardOutput && whole) {
        // The line could not be written; the work was done and 255 says so.
    } else if (targetThere) {
        EXPECT_TRUE(isRegular(cwd / "t"));
        EXPECT_EQ(readFile(cwd / "t").size(), 0u) << "a failed run left bytes in the target";
    }
}

// Every run flushes its copy: in memory, where there is a tmpfs, that costs
// nothing, and a few hundred runs take seconds, not a minute, on a busy disk.
std::string scratchBase()
{
    struct stat status;
    if (stat("/dev/shm", &status) == 0 && S_ISDIR(status.st_mode) && access("/dev/shm", W_OK) == 0)
        return "/dev/shm";
    return tempBase();
}

class FaultInjection : public testing::TestWithParam<Fixture> {};

TEST_P(FaultInjection, EveryCallFailedInTurnLeavesATruthfulEnd)
{
    if (toolEmulated())
        GTEST_SKIP() << "strace would trace the emulator, not the tool";
#ifdef TOSSFILE_SANITIZED
    GTEST_SKIP() << "the sanitizers' runtime makes calls of its own, which fail loudly";
#endif
    TempDir probe;
    if (run({"strace", "-V"}, probe.path()).status != 0)
        GTEST_SKIP() << "needs strace";

    const Fixture &fixture = GetParam();
    int runs = 0;
    TempDir clean(scratchBase());
    fixture.make(clean);
    RunResult cleanRun = run(underStrace(clean / "trace", fixture.alwaysFailed), clean.path());
    ASSERT_EQ(cleanRun.status, 0) << cleanRun.out << cleanRun.err;
    std::string cleanChosen = chosenOrFail(cleanRun.out);
    std::vector<Call> calls = callsAfterStartUp(readFile(clean / "trace"));
    ASSERT_GT(calls.size(), 20u) << "the trace lacks the tool's calls";

    for (const Call &call : calls) {
        bool alwaysFailed = false;
        for (const std::string &injection : fixture.alwaysFailed)
            alwaysFailed = alwaysFailed || injection.rfind(call.name + ":", 0) == 0;
        if (alwaysFailed || std::find(fixture.failedElsewhere.begin(), fixture.failedElsewhere.end(), call.name) !=
                                fixture.failedElsewhere.end())
            continue;
        for (const std::string &error : errnosFor(call.name)) {
            SCOPED_TRACE(call.name + " #" + std::to_string(call.occurrence) + " " + error);
            // The tool only reads the directory: each run needs a fresh target alone.
            const TempDir &cwd = clean;
            unlink((cwd / "t").c_str());
            writeFile(cwd / "t", "old target");
            std::vector<std::string> injections = fixture.alwaysFailed;
            // An end of file comes again to whoever reads again.
            bool nothing = error.rfind("retval=", 0) == 0;
            injections.push_back(call.name + (nothing ? ":" : ":error=") + error + ":when=" +
                                 std::to_string(call.occurrence) + (nothing ? "+" : ""));
            std::vector<std::string> before = streamOrder(cwd.path());
            RunResult result = run(underStrace(cwd / "trace", injections), cwd.path());
            unlink((cwd / "trace").c_str());
            expectTruthfulEnd(cwd, result, call, error, cleanChosen);
            // Nothing is left beside the target but what the next run
            // removes: a sibling whose removal failed, or one made and then
            // not found locked under its name, which can't be told from
            // another's then.
            bool mayLeave = call.name == "unlinkat" || call.checksSibling;
            for (const std::string &name : streamOrder(cwd.path())) {
                if (name != "t" && !mayLeave && std::find(before.begin(), before.end(), name) == before.end())
                    ADD_FAILURE() << "left beside the target: " << name;
            }
            runs++;
        }
    }
    RecordProperty("runs", runs);
}

// A close that reports a deferred write failure empties the target through
// a descriptor kept for it: the target's name is never opened again, where
// something else may stand by then. Each close of the run failed in turn
// (what the run then leaves is the test above's to judge).
TEST(FailedClose, NeverOpensTheTargetsNameAgain)
{
    REQUIRE_STRACE();
    TempDir cwd(scratchBase());
    oneChoice(cwd, "hello\n");
    std::string trace = cwd / "trace";
    std::vector<std::string> traced{"strace", "-qq", "-e", "signal=none", "-e", "trace=openat,close", "-o", trace};
    std::vector<std::string> clean = traced;
    for (const std::string &word : tossfile({"t", "d"}))
        clean.push_back(word);
    ASSERT_EQ(run(clean, cwd.path()).status, 0);
    std::string calls = readFile(trace);
    int closes = 0;
    for (std::size_t at = calls.find("\nclose("); at != std::string::npos; at = calls.find("\nclose(", at + 1))
        closes++;
    ASSERT_GT(closes, 3);
    for (int occurrence = 1; occurrence <= closes; occurrence++) {
        SCOPED_TRACE("close #" + std::to_string(occurrence));
        unlink((cwd / "t").c_str());
        writeFile(cwd / "t", "old target");
        std::vector<std::string> command = traced;
        command.insert(command.end(), {"-e", "inject=close:error=EIO:when=" + std::to_string(occurrence)});
        for (const std::string &word : tossfile({"t", "d"}))
            command.push_back(word);

        (void)run(command, cwd.path());

        calls = readFile(trace);
        std::size_t failed = calls.find("(INJECTED)");
        ASSERT_NE(failed, std::string::npos) << calls;
        std::string after = calls.substr(failed);
        EXPECT_EQ(after.find("\"t\", O_WRONLY"), std::string::npos) << "opened by its name again:\n" << after;
    }
    unlink(trace.c_str());
}

// Answers a copy goes on from, each at the first call of the copy's way:
// some kernels answer a first copy_file_range with 0 for a file whose size
// they don't know, which is no end of file, and the next way copies it; a
// read or write a signal cut short (EINTR) is asked again.
TEST(CopyCalls, AnAnswerTheCopyGoesOnFromEndsAsAPlainRun)
{
    REQUIRE_STRACE();
    const std::vector<std::string> throughTheBuffer{"copy_file_range:error=EXDEV", "sendfile:error=EINVAL"};
    const struct {
        const char *name, *call, *answer;
        std::vector<std::string> alwaysFailed;
    } rows[] = {
        {"the kernel's copy answering nothing", "copy_file_range", "retval=0", {}},
        {"the buffer's read interrupted", "read", "error=EINTR", throughTheBuffer},
        {"the buffer's write interrupted", "write", "error=EINTR", throughTheBuffer},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        TempDir cwd(scratchBase());
        oneChoice(cwd, threeHundredKiB);
        // The copy's first call of the kind: the kernel's first copy, or the
        // first read or write once sendfile has been refused.
        std::string traced = cwd / "trace";
        RunResult clean = run(underStrace(traced, row.alwaysFailed), cwd.path());
        ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
        int occurrence = 0;
        bool wayBegun = std::string(row.call) == "copy_file_range";
        for (const Call &call : callsAfterStartUp(readFile(traced))) {
            wayBegun = wayBegun || call.name == "sendfile";
            if (wayBegun && call.name == row.call) {
                occurrence = call.occurrence;
                break;
            }
        }
        ASSERT_GT(occurrence, 0) << "no " << row.call << " of the copy in the trace";
        writeFile(cwd / "t", "old target");
        std::vector<std::string> injections = row.alwaysFailed;
        injections.push_back(std::string(row.call) + ":" + row.answer + ":when=" + std::to_string(occurrence));

        RunResult result = run(underStrace(traced, injections), cwd.path());

        EXPECT_EQ(result.out, "randChosenFileName: ./d/a \n");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(readFile(cwd / "t"), threeHundredKiB);
    }
}

void PrintTo(const Fixture &fixture, std::ostream *os) { *os << fixture.name; }

std::string fixtureName(const testing::TestParamInfo<Fixture> &info) { return testNameOf(info.param.name); }

INSTANTIATE_TEST_SUITE_P(Each, FaultInjection, testing::ValuesIn(fixtures), fixtureName);

} // namespace
