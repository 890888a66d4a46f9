/*
 * Gives tests throwaway folders, files of known content, and a way to run a program as a child and
 * look at it from outside. Much of it meets in run: the child is forked, set up step by step,
 * executed, then polled until it ends or a minute is over, with its output captured in a TempDir
 * of its own. Other helpers read /proc or stop a process to catch it at a chosen moment. The
 * helpers named for being unavailable or unreachable return an empty string when the thing works
 * and the reason when it doesn't. Trouble with a helper's own work is mostly reported through
 * ADD_FAILURE, so a test goes on after it.
 */
#include "testSupport.h"

#include "builtTool.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <ftw.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

std::string tempBase()
{
    const char *base = std::getenv("TMPDIR");
    // A TMPDIR that is set but empty counts as unset, or the folders would be made directly under
    // the root.
    return base != nullptr && *base != '\0' ? base : "/tmp";
}

TempDir::TempDir() : TempDir(tempBase()) {}

TempDir::TempDir(const std::string &base)
{
    std::string pattern = base + "/tossfileTest.XXXXXX";
    // mkdtemp writes the name it chose over the six X's, so it needs a writable copy that ends in
    // a null byte.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr)
        ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
    path_ = name.data();
}

TempDir::~TempDir()
{
    // A test may leave a folder that can't be read or entered; it is opened
    // up on the way down, before the removal from the bottom up.
    nftw(
        path_.c_str(),
        [](const char *path, const struct stat *status, int, struct FTW *) {
            // FTW_PHYS keeps both walks from following symbolic links, so what a link in the
            // folder points to outside it is neither opened up nor removed.
            if (S_ISDIR(status->st_mode))
                chmod(path, 0700);
            return 0;
        },
        16, FTW_PHYS);
    // FTW_DEPTH visits a folder after its contents, as remove works on empty folders only. A
    // remove that fails returns nonzero and ends the walk; the lstat below then still finds the
    // folder and reports it.
    nftw(
        path_.c_str(),
        [](const char *path, const struct stat *, int, struct FTW *) { return remove(path); },
        16, FTW_DEPTH | FTW_PHYS);
    struct stat left;
    if (lstat(path_.c_str(), &left) == 0)
        ADD_FAILURE() << "could not remove all of " << path_;
}

void writeFile(const std::string &path, const std::string &bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closed before the check, because buffered bytes may reach the disk only here, and a full
    // disk would otherwise go unnoticed.
    file.close();
    if (!file)
        ADD_FAILURE() << "could not write " << path;
}

// With a single entry in d, expectedPick gives "a" for every seed, since any number modulo 1 is 0.
void oneChoice(const TempDir &dir, const std::string &bytes)
{
    writeFile(dir / "t", "old target");
    mkdir((dir / "d").c_str(), 0755);
    writeFile(dir / "d/a", bytes);
}

// A failed open or read fails the test and returns the bytes got so far, so a caller can't tell an
// empty file from an unreadable one by the result alone.
std::string readFile(const std::string &path)
{
    std::string bytes;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ADD_FAILURE() << "could not open " << path << ": " << std::strerror(errno);
        return bytes;
    }
    char piece[1 << 16];
    ssize_t got;
    while ((got = read(fd, piece, sizeof piece)) > 0)
        bytes.append(piece, static_cast<std::size_t>(got));
    if (got < 0)
        ADD_FAILURE() << "could not read " << path << ": " << std::strerror(errno);
    close(fd);
    return bytes;
}

namespace {

// The term i * 7 alone repeats every 256 bytes, so blocks of 4096 would all look the same. Adding
// i / 4096 sets them apart: byte 0 is 0, byte 1 is 7, and byte 4096 is 28673 & 0xff = 1. The whole
// pattern repeats after 1 MiB.
char patternAt(std::uint64_t i) { return static_cast<char>((i * 7 + i / 4096) & 0xff); }

} // namespace

std::string patterned(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; i++)
        bytes[i] = patternAt(i);
    return bytes;
}

// Writes the same bytes as patterned, but a piece at a time, so the size isn't bound by memory. A
// size of 70000 goes out as 65536 and then 4464 bytes; patternAt gets the offset in the file, not
// in the piece.
void writePatterned(const std::string &path, std::uint64_t size)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    char piece[1 << 16];
    for (std::uint64_t at = 0; at < size && file;) {
        std::size_t length = size - at < sizeof piece ? static_cast<std::size_t>(size - at) : sizeof piece;
        for (std::size_t i = 0; i < length; i++)
            piece[i] = patternAt(at + i);
        file.write(piece, static_cast<std::streamsize>(length));
        at += length;
    }
    file.close();
    if (!file)
        ADD_FAILURE() << "could not write " << path;
}

bool sameContent(const std::string &a, const std::string &b)
{
    std::ifstream first(a, std::ios::binary);
    std::ifstream second(b, std::ios::binary);
    if (!first || !second) {
        ADD_FAILURE() << "could not open " << a << " or " << b;
        return false;
    }
    char x[1 << 16];
    char y[1 << 16];
    while (first && second) {
        first.read(x, sizeof x);
        second.read(y, sizeof y);
        // Comparing the counts catches files of different lengths: with 65536 and 65537 bytes the
        // first round is equal, and the second reads 0 against 1. The last read of a file is
        // usually short, so gcount, not the buffer's size, bounds the comparison.
        if (first.gcount() != second.gcount() ||
            std::memcmp(x, y, static_cast<std::size_t>(first.gcount())) != 0)
            return false;
    }
    // A stream that stopped for another reason than its end doesn't count as equal.
    return first.eof() && second.eof();
}

bool exists(const std::string &path)
{
    struct stat status;
    // lstat doesn't follow links, so a dangling symbolic link exists here, and in isRegular a link
    // to a regular file is not regular.
    return lstat(path.c_str(), &status) == 0;
}

bool isRegular(const std::string &path)
{
    struct stat status;
    return lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// The names stay in the order readdir gives them, unsorted, because expectedPick depends on that
// order.
std::vector<std::string> streamOrder(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *stream = opendir(dir.c_str());
    if (stream == nullptr) {
        ADD_FAILURE() << "opendir " << dir;
        return names;
    }
    while (const dirent *entry = readdir(stream)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(stream);
    return names;
}

std::string expectedPick(const std::string &dir, unsigned seed)
{
    std::vector<std::string> names = streamOrder(dir);
    if (names.empty())
        return {};
    // Repeats a pick made by seeding the same C library generator and taking its first number:
    // with three names and a first number of 7, 7 % 3 = 1 picks the second. The folder must not
    // change between this and the run compared with it. The seed also resets rand for the whole
    // test process.
    srand(seed);
    return names[static_cast<std::size_t>(rand()) % names.size()];
}

namespace {

// The order matters: once setuid has given up root, the process may no longer change its groups or
// group id.
bool becomeNobody() { return setgroups(0, nullptr) == 0 && setgid(nobodyId) == 0 && setuid(nobodyId) == 0; }

// Runs in the forked child, so it leaves by _exit, which skips the exit handlers and stream
// buffers copied from the test process. Status 126 marks a failed setup, as elsewhere in run's
// child.
void redirect(int fd, const char *path, int flags)
{
    int opened = open(path, flags, 0666);
    if (opened < 0 || dup2(opened, fd) < 0)
        _exit(126);
    close(opened);
}

// VmHWM of a process, in KiB; 0 when it can't be read.
long peakOf(pid_t process)
{
    std::ifstream status("/proc/" + std::to_string(process) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The prefix is six characters long; strtol skips the blanks after it and stops before the
        // unit, so "VmHWM: 5120 kB" gives 5120.
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

} // namespace

// The status is the exit code as it is, 1000 plus the number for a death by signal (SIGKILL, 9,
// gives 1009), or -1 when the fork failed or the minute ran out. The captured files go with their
// TempDir on return, so their contents are read into the result first.
RunResult run(const std::vector<std::string> &command, const std::string &cwd, RunOptions options)
{
    TempDir capture;
    std::string outPath = capture / "out";
    std::string errPath = capture / "err";

    std::vector<char *> argv;
    for (const std::string &word : command)
        argv.push_back(const_cast<char *>(word.c_str()));
    argv.push_back(nullptr);

    // A pipe whose reading end is closed before the program starts.
    int ends[2] = {-1, -1};
    if (options.out == StdoutTo::PipeWithoutReader && pipe(ends) != 0)
        ADD_FAILURE() << "pipe: " << std::strerror(errno);

    pid_t child = fork();
    if (child == 0) {
        // A group of its own, so that whatever it starts ends with it.
        setpgid(0, 0);
        if (chdir(cwd.c_str()) != 0)
            _exit(126);
        // Keeps a crashing program from leaving a core file in cwd, where a test may be looking at
        // the folder's contents.
        struct rlimit noCore = {0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        redirect(STDIN_FILENO, "/dev/null", O_RDONLY);
        redirect(STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
        if (options.out == StdoutTo::Capture)
            redirect(STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
        else if (options.out == StdoutTo::DevFull)
            redirect(STDOUT_FILENO, "/dev/full", O_WRONLY);
        else if (options.out == StdoutTo::PipeWithoutReader) {
            if (dup2(ends[1], STDOUT_FILENO) < 0)
                _exit(126);
            close(ends[0]);
            close(ends[1]);
        } else
            close(STDOUT_FILENO);
        if (options.addressSpaceLimit != 0) {
            struct rlimit limit = {options.addressSpaceLimit, options.addressSpaceLimit};
            if (setrlimit(RLIMIT_AS, &limit) != 0)
                _exit(126);
        }
        // Set even when no signal is to be blocked: the mask survives exec, so the program would
        // otherwise inherit whatever the test process blocks.
        sigset_t blocked;
        sigemptyset(&blocked);
        if (options.blockedSignal != 0)
            sigaddset(&blocked, options.blockedSignal);
        if (sigprocmask(SIG_SETMASK, &blocked, nullptr) != 0)
            _exit(126);
        // Comes after chdir and the redirections, since the capture folder has mode 0700 and
        // nobody couldn't open files in it. When the tests don't run as root the option changes
        // nothing.
        if (options.asNobody && geteuid() == 0 && !becomeNobody())
            _exit(126);
        // From here on the exec stops the child with a SIGTRAP, which the parent's loop must
        // answer before the program runs.
        if (options.measurePeak && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            _exit(126);
        execvp(argv[0], argv.data());
        _exit(127);
    }

    // The parent must drop its copy of the reading end too, or the pipe would still have a reader
    // and the child's writes would succeed.
    if (ends[0] >= 0) {
        close(ends[0]);
        close(ends[1]);
    }
    RunResult result{-1, {}, {}, 0};
    if (child < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return result;
    }
    // Done in the parent as well as the child, so that the group exists whichever of them runs
    // first and kill(-child) reaches it.
    setpgid(child, child);
    // Nothing the tool does may hang; a run still going after a minute is a failure.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    pid_t done;
    // A traced child that has merely stopped also makes waitpid return its id, so WIFSTOPPED keeps
    // the loop going until a real end.
    while (((done = waitpid(child, &status, WNOHANG)) == 0 || (done == child && WIFSTOPPED(status))) &&
           std::chrono::steady_clock::now() < deadline) {
        if (done == 0) {
            if (options.sendWhen && options.sendWhen(child)) {
                kill(child, options.signal);
                // Cleared after use, so the signal is sent once even if the condition stays true.
                options.sendWhen = nullptr;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        // Traced: stopped after the exec, as it exits, or for a signal it is sent.
        int signal = WSTOPSIG(status);
        // Bits above 16 hold a ptrace event, so zero there means a plain SIGTRAP, as after the
        // exec. It is dropped, not passed on, since it would kill the program.
        if (signal == SIGTRAP && status >> 16 == 0) {
            ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACEEXIT);
            signal = 0;
        } else if (status >> 8 == (SIGTRAP | PTRACE_EVENT_EXIT << 8)) {
            // At this stop the exiting process still has its memory, so its peak can be read;
            // after the exit, /proc no longer shows it.
            result.peakKiB = peakOf(child);
            signal = 0;
        }
        // Other signals are handed on, so that a traced program reacts to them as an untraced one
        // would.
        ptrace(PTRACE_CONT, child, nullptr, signal);
    }
    bool stopped = done == 0 || (done == child && WIFSTOPPED(status));
    if (stopped) {
        kill(-child, SIGKILL);
        waitpid(child, &status, 0);
    } else if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.status = 1000 + WTERMSIG(status);
    }
    // Nothing it started outlives it: a job left waiting would wait for good.
    kill(-child, SIGKILL);
    if (options.out == StdoutTo::Capture)
        result.out = readFile(outPath);
    result.err = readFile(errPath);
    if (stopped)
        ADD_FAILURE() << command[0] << " did not finish within a minute; it printed:\n"
                      << result.out << "\nand on standard error:\n" << result.err;
    return result;
}

// The last word of builtToolCommand is the tool's own file, which ToolForUser relies on to replace
// it; words before it stay in front.
std::vector<std::string> tossfile(const std::vector<std::string> &operands)
{
    std::vector<std::string> command(std::begin(builtToolCommand), std::end(builtToolCommand));
    command.insert(command.end(), operands.begin(), operands.end());
    return command;
}

bool toolEmulated() { return builtToolEmulated; }

std::string testNameOf(const char *description)
{
    std::string name;
    // "A torn, 2" becomes "A_torn__2". Descriptions that differ only in punctuation give the same
    // name.
    for (const char *p = description; *p != '\0'; p++)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

namespace {

// The regular files a process has open for writing, each as "device:inode",
// those it holds as standard output and error aside.
std::vector<std::string> writtenFiles(pid_t process, off_t atLeast)
{
    std::vector<std::string> files;
    std::string proc = "/proc/" + std::to_string(process);
    DIR *stream = opendir((proc + "/fd").c_str());
    if (stream == nullptr)
        return files;
    while (const dirent *entry = readdir(stream)) {
        // Descriptor 0 counts: where standard input is closed, a file the
        // run makes may take it.
        int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] == '.' || fd == STDOUT_FILENO || fd == STDERR_FILENO)
            continue;
        std::ifstream info(proc + "/fdinfo/" + entry->d_name);
        std::string key;
        std::string flags;
        // fdinfo holds pairs of a key and a value; the loop ends at "flags:" or at the end of the
        // file, and the check of key below tells which.
        while (info >> key >> flags && key != "flags:") {
        }
        struct stat status;
        // The flags are octal, and their access mode must be write-only: 0100001 counts, a file
        // opened for reading and writing doesn't. stat goes through the /proc link, so a file
        // without a name in any folder is found too.
        if (key == "flags:" && (std::strtol(flags.c_str(), nullptr, 8) & O_ACCMODE) == O_WRONLY &&
            stat((proc + "/fd/" + entry->d_name).c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
            status.st_size >= atLeast)
            files.push_back(std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino));
    }
    closedir(stream);
    return files;
}

} // namespace

bool fillingAFile(pid_t process)
{
    // Files it inherited from here (a log the test runner writes) don't count.
    std::vector<std::string> inherited = writtenFiles(getpid(), 0);
    // At least one byte is asked for, so a file just opened and still empty doesn't count as being
    // filled. The inherited ones are taken from size 0, as a log may have been empty when
    // compared.
    for (const std::string &file : writtenFiles(process, 1)) {
        bool ours = false;
        for (const std::string &other : inherited)
            ours = ours || other == file;
        if (!ours)
            return true;
    }
    return false;
}

namespace {

// The state letter of /proc/PID/stat; 0 once the process is gone.
char stateOf(pid_t process)
{
    std::ifstream stat("/proc/" + std::to_string(process) + "/stat");
    std::string line;
    // The program's name stands in parentheses and may itself hold spaces or parentheses, so the
    // search is for the last one: in "12 (a) b) S 1" the state is S, two characters after it.
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos || line.rfind(')') + 2 >= line.size())
        return 0;
    return line[line.rfind(')') + 2];
}

} // namespace

// Judges the moment while the process stands still, so what was seen still holds when the signal
// is sent. Returns true only if the moment was met; false also covers a process that is gone.
bool signalWhileStopped(pid_t process, int signal, const std::function<bool()> &moment)
{
    if (kill(process, SIGSTOP) != 0)
        return false;
    char state;
    // kill returns before the stop has taken effect, hence the wait. A process that has ended will
    // never stop, so Z, X and 0 end the loop as well.
    while ((state = stateOf(process)) != 'T' && state != 't' && state != 'Z' && state != 'X' && state != 0)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    bool now = (state == 'T' || state == 't') && moment();
    if (now)
        kill(process, signal);
    // Sent whatever the moment said, or the process would stay stopped; a signal it handles is
    // delivered once it goes on.
    kill(process, SIGCONT);
    return now;
}

SystemCall systemCallOf(pid_t process)
{
    SystemCall call;
    std::ifstream in("/proc/" + std::to_string(process) + "/syscall");
    // For a process that is running and not blocked, the file holds the word "running", so no
    // number can be read and the default result is returned.
    if (!(in >> call.number))
        return SystemCall{};
    in >> std::hex;
    for (unsigned long &argument : call.arguments)
        in >> argument;
    if (!in)
        call.number = -1;
    return call;
}

FifoWriter::FifoWriter(const std::string &fifo) : fifo_(fifo), pid_(fork())
{
    if (pid_ == 0) {
        // Opening a FIFO for writing blocks until a reader opens it. The child thus waits here,
        // and ends with 3 once a reader came or 4 if the open failed.
        int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        _exit(fd >= 0 ? 3 : 4);
    }
    if (pid_ < 0)
        ADD_FAILURE() << "fork: " << std::strerror(errno);
}

FifoWriter::~FifoWriter()
{
    if (pid_ <= 0)
        return;
    // Opening the reading end releases a child still waiting. O_NONBLOCK makes this open return at
    // once even if the writer is gone; where the FIFO can't be opened, the child is killed
    // instead, so that waitpid can't hang.
    int reader = open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (reader < 0)
        kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    if (reader >= 0)
        close(reader);
}

bool FifoWriter::waiting() const
{
    // Gives the child time to reach its open, or to end if a reader is there; a check without the
    // pause could take a child not yet started for a waiting one.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int status = 0;
    return pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0;
}

bool takesUnnamedFiles(const std::string &dir)
{
    // A file made with O_TMPFILE has no name and vanishes on close, so the probe leaves nothing in
    // the folder.
    int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

std::string unreachableForUser(const std::string &path)
{
    if (geteuid() != 0)
        return access(path.c_str(), X_OK) == 0 ? "" : path + " can't be entered or started: " + std::strerror(errno);
    // The parent can't take on nobody's identity and return from it, so a child does, and answers
    // by its exit status: 0 reachable, 1 not, 2 no change of user.
    pid_t child = fork();
    if (child == 0) {
        if (!becomeNobody())
            _exit(2);
        _exit(access(path.c_str(), X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return "could not check what the user nobody may reach";
    if (WEXITSTATUS(status) == 2)
        return "could not become the user nobody";
    if (WEXITSTATUS(status) != 0)
        return "the user nobody may not enter or start " + path + " (one of the directories above it is closed to others)";
    return {};
}

std::string baseForUser()
{
    // Worked out once per process, as each check may fork. An empty result means that neither
    // folder can be entered by the user.
    static const std::string base = [] {
        for (const std::string &candidate : {tempBase(), std::string("/tmp")}) {
            if (unreachableForUser(candidate).empty())
                return candidate;
        }
        return std::string();
    }();
    return base;
}

ToolForUser::ToolForUser() : dir_(baseForUser().empty() ? tempBase() : baseForUser()), tool_(dir_ / "tossfile")
{
    // Copies the tool itself, the last word of the command, to a place nobody can reach; the build
    // folder may lie below a closed directory.
    writeFile(tool_, readFile(builtToolCommand[std::size(builtToolCommand) - 1]));
    chmod(tool_.c_str(), 0755);
    // mkdtemp makes the folder with mode 0700, which would keep nobody out.
    chmod(dir_.path().c_str(), 0755);
    unreachable_ = unreachableForUser(tool_);
}

std::vector<std::string> ToolForUser::command(const std::vector<std::string> &operands) const
{
    std::vector<std::string> command(std::begin(builtToolCommand), std::end(builtToolCommand));
    command.back() = tool_;
    command.insert(command.end(), operands.begin(), operands.end());
    return command;
}

std::vector<std::string> inDeviceNamespace(const std::string &setup, const std::vector<std::string> &command)
{
    // The last "sh" becomes $0 of the inner shell and the command its "$@", so the setup must run
    // "$@" itself for the command to start. Private propagation keeps the tmpfs over /dev out of
    // the outer namespace, and 125 tells a failed mount from the command's own status.
    std::vector<std::string> wrapped{"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                     // dash gives a background job /dev/null as its input.
                                     "mount -t tmpfs tmpfs /dev && : > /dev/null || exit 125; " + setup, "sh"};
    wrapped.insert(wrapped.end(), command.begin(), command.end());
    return wrapped;
}

std::string namespaceUnavailable()
{
    if (geteuid() != 0)
        return "needs root for a private mount namespace with a tmpfs over /dev";
    TempDir here;
    RunResult tried = run(inDeviceNamespace("true", {}), here.path());
    if (tried.status != 0) {
        std::string why = tried.err.substr(0, tried.err.find('\n'));
        return "unshare --mount with a tmpfs over /dev does not work here" + (why.empty() ? "" : " (" + why + ")") +
               "; in a chroot, mount --bind ROOT ROOT first";
    }
    return {};
}

int runFourAtOnce(const std::vector<std::string> &command, const std::string &cwd, const TempDir &logs,
                  const std::string &chosenLine)
{
    // The log folder is passed as $0 and the command as "$@", so neither needs quoting inside the
    // script. Each job appends its exit status after its output, which makes a good run's file the
    // chosen line followed by "0".
    std::vector<std::string> four{"sh", "-c",
                                  "for i in 1 2 3 4; do { \"$@\" > \"$0/out$i\"; echo $? >> \"$0/out$i\"; } & "
                                  "done; wait",
                                  logs.path()};
    four.insert(four.end(), command.begin(), command.end());
    RunResult result = run(four, cwd);
    EXPECT_EQ(result.err, "");
    int copied = 0;
    for (int i = 1; i <= 4; i++) {
        std::string out = readFile(logs / ("out" + std::to_string(i)));
        // A run may either copy or fail to open the target with 255; anything else fails the test.
        // The count of copies is returned for the caller to judge.
        EXPECT_TRUE(out == chosenLine + "0\n" || out == chosenLine + openFailureLine + "255\n") << out;
        copied += out == chosenLine + "0\n" ? 1 : 0;
    }
    return copied;
}

std::vector<std::string> forcedWay(Forced way, const std::vector<std::string> &operands)
{
    // strace makes each linkat fail with ENOENT without carrying it out. For InPlace renameat2
    // fails too, with EINVAL, so neither call can put a new file in the target's place.
    std::vector<std::string> command{"strace", "-qq", "-e", "signal=none", "-o", "/dev/null",
                                     "-e", "inject=linkat:error=ENOENT"};
    if (way == Forced::InPlace) {
        command.push_back("-e");
        command.push_back("inject=renameat2:error=EINVAL");
    }
    for (const std::string &word : tossfile(operands))
        command.push_back(word);
    return command;
}

std::string straceUnavailable()
{
    // Checked first, since with an emulator the injected errors would hit the emulator's calls.
    if (toolEmulated())
        return "strace would trace the emulator, not the tool";
#ifdef TOSSFILE_SANITIZED
    return "the sanitizers' runtime makes calls of its own";
#else
    TempDir probe;
    return run({"strace", "-V"}, probe.path()).status == 0 ? "" : "needs strace";
#endif
}
