#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

// Where scratch directories go: TMPDIR, else /tmp.
std::string tempBase();

// A fresh directory, removed with everything in it when the test ends.
class TempDir {
public:
    TempDir();  // under TMPDIR, else /tmp
    explicit TempDir(const std::string &base);
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void writeFile(const std::string &path, const std::string &bytes);
// In dir: an old target "t" and one entry to choose, "d/a", holding bytes.
void oneChoice(const TempDir &dir, const std::string &bytes);
std::string readFile(const std::string &path);
bool exists(const std::string &path);     // the name itself, links not followed
bool isRegular(const std::string &path);  // likewise

// Bytes whose pattern tells a misplaced or missing piece.
std::string patterned(std::size_t size);
// The same bytes written piece by piece, for files larger than a small
// machine's memory.
void writePatterned(const std::string &path, std::uint64_t size);
// Whether two files hold the same bytes, compared piece by piece.
bool sameContent(const std::string &a, const std::string &b);

// Names other than "." and ".." in the order the directory stream gives them.
std::vector<std::string> streamOrder(const std::string &dir);

// The entry the tool must choose over that listing with rand() seeded so.
std::string expectedPick(const std::string &dir, unsigned seed);

enum class StdoutTo { Capture, DevFull, Closed, PipeWithoutReader };

struct RunOptions {
    StdoutTo out = StdoutTo::Capture;
    rlim_t addressSpaceLimit = 0;  // 0: none
    bool measurePeak = false;      // the program's own peak resident set, read as it exits
    bool asNobody = false;         // run as the unprivileged user nobody when the tests run as root
    // Sent the signal once, as soon as sendWhen, asked every 200 us with the
    // program's process id, says so.
    std::function<bool(pid_t)> sendWhen = nullptr;
    int signal = 0;
    int blockedSignal = 0;  // blocked when the program starts, as a caller may leave it
};

struct RunResult {
    int status;  // the exit code; 1000 + signal when killed; -1 when it had to be stopped
    std::string out;
    std::string err;
    long peakKiB;  // with measurePeak: VmHWM of the program started, after its exec
};

// Runs the command in the directory cwd, its output captured.
RunResult run(const std::vector<std::string> &command, const std::string &cwd, RunOptions options = {});

// The built tossfile with these operands, behind the emulator if it needs one.
std::vector<std::string> tossfile(const std::vector<std::string> &operands);

// Whether the program has a regular file with bytes in it open for writing:
// the file it fills, named or not.
bool fillingAFile(pid_t process);

// Sends the signal at a moment that still holds when it lands, however
// slowly the test or the program runs: the process is stopped, moment() is
// asked while it can't move on, and the signal is queued before it is let go
// (a handler then runs before its next system call). False, with nothing
// sent, when the moment does not hold or the process has ended.
bool signalWhileStopped(pid_t process, int signal, const std::function<bool()> &moment);

// The system call a stopped process is in, from /proc/PID/syscall: its
// number (-1 where it is in none, or that can't be read) and arguments.
struct SystemCall {
    long number = -1;
    unsigned long arguments[6] = {};
};
SystemCall systemCallOf(pid_t process);

// A process that opens the FIFO for writing and waits there for a reader:
// a run that opens the FIFO lets it go. It is let go, and reaped, when the
// object ends.
class FifoWriter {
public:
    explicit FifoWriter(const std::string &fifo);
    ~FifoWriter();
    FifoWriter(const FifoWriter &) = delete;
    FifoWriter &operator=(const FifoWriter &) = delete;
    // Whether it still waits: true a while after the start, too, unless a
    // reader came (checked again after 100 ms, so that a release that is
    // under way is seen).
    bool waiting() const;

private:
    std::string fifo_;
    pid_t pid_;
};

// Whether the file system of dir takes files with no name (O_TMPFILE).
bool takesUnnamedFiles(const std::string &dir);

// The user nobody's ids, which asNobody runs take on.
inline constexpr unsigned nobodyId = 65534;

// Why the user an asNobody run takes on may not enter or start path (nobody
// when the tests run as root, else the user running them), or empty when
// they may.
std::string unreachableForUser(const std::string &path);

// Where directories for a run as that user go: TMPDIR when that user may
// enter it, else /tmp when they may; empty when neither.
std::string baseForUser();

// The built tool copied into a directory of its own that that user may
// enter, so that a run as another user does not depend on where the build
// tree lies; removed with the object.
class ToolForUser {
public:
    ToolForUser();
    ToolForUser(const ToolForUser &) = delete;
    ToolForUser &operator=(const ToolForUser &) = delete;
    // The tool with these operands, behind the emulator if it needs one.
    std::vector<std::string> command(const std::vector<std::string> &operands) const;
    // Why that user can't start the copy, or empty when they can.
    const std::string &unreachable() const { return unreachable_; }

private:
    TempDir dir_;
    std::string tool_;
    std::string unreachable_;
};

// A test name gtest accepts, from a case's description: every character
// but letters and digits becomes '_'.
std::string testNameOf(const char *description);

// Whether the tool runs under an emulator, which takes limits such as
// RLIMIT_AS for itself.
bool toolEmulated();

// The command in a private mount namespace with a tmpfs over /dev: setup is
// the shell script run there, in which the command is "$@".
std::vector<std::string> inDeviceNamespace(const std::string &setup, const std::vector<std::string> &command);

// Why namespace tests can't run here, or empty when they can.
std::string namespaceUnavailable();

// Starts the command four times at once in cwd, each one's output and exit
// status kept in logs; expects each to have said chosenLine and then ended
// 0, or said it could not open and ended 255. Returns how many ended 0.
int runFourAtOnce(const std::vector<std::string> &command, const std::string &cwd, const TempDir &logs,
                  const std::string &chosenLine);

// The two ways taken where unnamed files can't be had, tried on any file
// system: strace fails the calls the ways before them need, as vfat and
// exFAT (the sibling) or NFS (in place) would.
enum class Forced { Sibling, InPlace };
std::vector<std::string> forcedWay(Forced way, const std::vector<std::string> &operands);

// Why the tool can't be run under strace here, or empty when it can.
std::string straceUnavailable();

// The test skipped, with the reason unavailable() gives once, where it
// gives one: strace or a private mount namespace not at hand.
#define REQUIRE_AT_HAND(unavailable)                          \
    do {                                                      \
        static const std::string reasonNot = unavailable();   \
        if (!reasonNot.empty())                               \
            GTEST_SKIP() << reasonNot;                        \
    } while (false)
#define REQUIRE_STRACE() REQUIRE_AT_HAND(straceUnavailable)
#define REQUIRE_NAMESPACE() REQUIRE_AT_HAND(namespaceUnavailable)

inline constexpr const char *usageLine = "proper usage: $tossfile fileToRandomize dirWithFilesToChooseFrom\n";
inline constexpr const char *openFailureLine = "couldn't open randChosenFile or targetFile \n";
inline constexpr const char *copyFailureLine = "couldn't copy randChosenFile to targetFile \n";
