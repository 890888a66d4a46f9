// Root's rules held to the kernel itself. From a seed, small trees are made
// (folders, files, FIFOs, links relative and absolute and in chains, hard
// links to others' files and links, owners root, the run's user, two others
// and one the password file does not list, groups that allow and groups
// that deny, ACLs, sticky and setgid folders, sometimes a nosymfollow mount,
// things at the hidden names beside the target), with a TARGET and a DIR
// through them, a privilege setting for the run and, sometimes, the way it
// must make its target. Each case is done on three twin trees: by the tool,
// by the reference (rootRulesReference.h), and by a control that keeps no
// rules. Two runs each; the tool must leave every tree, line and status as
// the reference does; the control must not, or the check is blind. Each run
// says how many cases met each rule.

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "rootRulesCase.h"
#include "rootRulesReference.h"

namespace {

// ---- The tool and the control -----------------------------------------

// The program started as the case says: under strace where a way is forced
// (the calls the ways before it need made to fail, as vfat and exFAT, or
// NFS, would), its setuid copy where the run starts setuid, its copy with
// file capabilities where it starts with those.
struct Programs {
    // plain, setuid, setgid and capabilities are paths of copies main makes in the scratch tmpfs;
    // strace is the one found on PATH, or empty when there is none.
    std::string plain, setuid, setgid, capabilities, strace;
};

// Forks, takes on the case's setting in the child and gathers stdout and stderr through one pipe,
// so their lines keep the order in which they were written. The status is the exit code, 1000 plus
// the signal for a death by signal (SIGKILL, 9, gives 1009), -1 for a hang and -2 when no pipe
// could be made. The child's own failures end as 120, 121 or 122, which the reference never
// returns, so a broken start shows as a difference and not as agreement.
Outcome runProgram(const Programs &program, const Case &c, const std::string &root,
                   const std::string &target, const std::string &dir, bool forced)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return {"pipe\n", -2};
    std::vector<std::string> words;
    // The sibling way needs linkat alone to fail; the way in place needs renameat2 to fail as
    // well. strace's own trace goes to /dev/null, since anything it wrote to stderr would land in
    // the text that is compared.
    if (forced && c.way != Way::Unnamed) {
        words = {program.strace, "-qq", "-e", "signal=none", "-o", "/dev/null", "-e", "inject=linkat:error=ENOENT"};
        if (c.way == Way::InPlace) {
            words.push_back("-e");
            words.push_back("inject=renameat2:error=EINVAL");
        }
    }
    words.push_back(c.setting == Setting::SetuidRoot         ? program.setuid
                    : c.setting == Setting::SetgidRoot       ? program.setgid
                    : c.setting == Setting::FileCapabilities ? program.capabilities
                                                             : program.plain);
    words.push_back(target);
    words.push_back(dir);
    pid_t pid = fork();
    // The descriptors and the folder are set while the child is still root, before takeSetting may
    // make it another user. Standing in the twin's root lets a relative TARGET or DIR mean the
    // same place in each twin. dup2 clears close-on-exec on its copies, so the pipe reaches the
    // program as 1 and 2 alone.
    if (pid == 0) {
        int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null < 0 || dup2(null, 0) != 0 || dup2(out[1], 1) != 1 || dup2(out[1], 2) != 2 || chdir(root.c_str()) != 0)
            _exit(120);
        umask(c.umask);
        // main ignores SIGPIPE, and an ignored signal stays ignored through execve; without this
        // line the program would start with a disposition it doesn't normally have.
        std::signal(SIGPIPE, SIG_DFL);
        // With starting true, takeSetting counts on the execve below to finish its work: a
        // capability dropped from the bounding set leaves the process there, and an ambient one is
        // what survives it. The reference passes false, as no exec follows in its children.
        if (!takeSetting(c, true))
            _exit(121);
        // The pointers lead into the strings of words, so words must not change between here and
        // execve.
        std::vector<char *> argv;
        for (std::string &word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        // An empty environment keeps the caller's variables from changing what the program does or
        // prints.
        char *envp[] = {nullptr};
        execve(words[0].c_str(), argv.data(), envp);
        _exit(122);
    }
    // The parent's write end has to go, or read would never report the end of the output and each
    // run would last until the time limit.
    close(out[1]);
    std::string text;
    char buffer[4096];
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    bool hung = false;
    for (;;) {
        // poll wakes at least once a second so that a silent program can't hold the loop past its
        // limit. Whole seconds are compared: a start at 100.9 and a check at 121.0 differ by 21
        // and end the run, though 20.1 seconds have passed.
        struct pollfd wait{out[0], POLLIN, 0};
        int ready = poll(&wait, 1, 1000);
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (ready <= 0 && now.tv_sec - start.tv_sec > 20) {
            hung = true;
            kill(pid, SIGKILL);
            break;
        }
        // Nothing to read yet, or a poll cut off by a signal: the loop goes round again, as
        // calling read here could block with no limit.
        if (ready <= 0)
            continue;
        ssize_t got = read(out[0], buffer, sizeof buffer);
        if (got <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (hung)
        return {text + "(hung, killed after 20 s)\n", -1};
    return {text, WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status)};
}

// ---- Comparing --------------------------------------------------------

// Every name of the tree with its kind, bits, owner and bytes or text.
void snapshot(const std::string &root, const std::string &path, std::map<std::string, std::string> &into)
{
    // Paths are kept relative to root, with the root itself under ".", so that the maps of two
    // twins have the same keys and can be compared name by name.
    std::string full = path.empty() ? root : root + "/" + path;
    struct stat status;
    // A name that can't be looked at gets no entry, and differences then tells of it as gone or as
    // extra.
    if (lstat(full.c_str(), &status) != 0)
        return;
    char head[96];
    // The mask 07777 keeps the setuid, setgid and sticky bits beside the nine permission bits.
    // Times, ACLs and link counts are not recorded, so twins may differ in those unnoticed.
    std::snprintf(head, sizeof head, "%s %04o %u:%u", S_ISDIR(status.st_mode)   ? "folder"
                                                     : S_ISREG(status.st_mode)  ? "file"
                                                     : S_ISLNK(status.st_mode)  ? "link"
                                                     : S_ISFIFO(status.st_mode) ? "fifo"
                                                                                : "other",
                  static_cast<unsigned>(status.st_mode & 07777), static_cast<unsigned>(status.st_uid),
                  static_cast<unsigned>(status.st_gid));
    std::string entry = head;
    // Regular files alone are opened: opening a FIFO to read would wait for a writer and hang the
    // check.
    if (S_ISREG(status.st_mode)) {
        int fd = open(full.c_str(), O_RDONLY | O_CLOEXEC);
        char buffer[4096];
        ssize_t got;
        entry += " \"";
        while (fd >= 0 && (got = read(fd, buffer, sizeof buffer)) > 0)
            entry.append(buffer, static_cast<std::size_t>(got));
        entry += "\"";
        if (fd >= 0)
            close(fd);
    } else if (S_ISLNK(status.st_mode)) {
        char text[PATH_MAX];
        ssize_t got = readlink(full.c_str(), text, sizeof text);
        // readlink puts no zero at the end, so the length it returns bounds the text. The twin's
        // own root is then replaced, for a link to ROOT/d/f would otherwise read differently in
        // each twin.
        entry += " -> " + replaced(std::string(text, got < 0 ? 0 : static_cast<std::size_t>(got)), root, "@ROOT@");
    }
    into[path.empty() ? "." : path] = entry;
    // The kind comes from lstat, so a link to a folder is noted as a link and not entered; a link
    // that leads back up the tree can't make this recurse forever.
    if (S_ISDIR(status.st_mode)) {
        for (const std::string &name : sortedNames(full))
            snapshot(root, path.empty() ? name : path + "/" + name, into);
    }
}

// What differs, one line each; empty when nothing does.
std::string differences(const std::map<std::string, std::string> &got, const std::map<std::string, std::string> &want)
{
    std::string text;
    // Two passes are needed: this one finds names that are missing or changed, the next finds
    // names that the reference lacks altogether.
    for (const auto &entry : want) {
        auto found = got.find(entry.first);
        if (found == got.end())
            text += "    " + entry.first + ": gone, the reference has " + entry.second + "\n";
        else if (found->second != entry.second)
            text += "    " + entry.first + ": " + found->second + ", the reference has " + entry.second + "\n";
    }
    for (const auto &entry : got) {
        if (want.find(entry.first) == want.end())
            text += "    " + entry.first + ": " + entry.second + ", the reference has none\n";
    }
    return text;
}

// One side of a case: where its tree lies, the text and statuses of both its runs in one string,
// and its tree as it stood after the second run.
struct Twin {
    std::string root;
    std::string out;
    std::map<std::string, std::string> tree;
};

// Two runs of one side on its twin, their lines and statuses kept.
void twoRuns(Twin &twin, const Case &c, const std::function<Outcome(const std::string &, const std::string &)> &run)
{
    // The second run starts from what the first left behind, so a wrong leftover or a target made
    // with the wrong owner can show in its lines too. The tree is read once, after both.
    for (int round = 1; round <= 2; round++) {
        std::string target = replaced(c.target, "@ROOT@", twin.root);
        std::string dir = replaced(c.dir, "@ROOT@", twin.root);
        Outcome outcome = run(target, dir);
        // A message that quotes an absolute operand holds the twin's own root; putting @ROOT@ back
        // makes equal behaviour give equal text.
        twin.out += "run " + std::to_string(round) + ": " + replaced(outcome.out, twin.root, "@ROOT@") +
                    "exit " + std::to_string(outcome.status) + "\n";
    }
    snapshot(twin.root, "", twin.tree);
}

// Each line gets four spaces. A final newline adds no blank line: "a\nb\n" gives two lines, and an
// empty text gives an empty one.
std::string indented(const std::string &text)
{
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        out += "    " + text.substr(start, end - start) + "\n";
        start = end + 1;
    }
    return out;
}

// Empty when the side did as the reference did; else what differs.
std::string judge(const Twin &side, const Twin &reference)
{
    std::string text;
    // The statuses are part of out, so this one comparison covers the lines and the exits of both
    // runs.
    if (side.out != reference.out)
        text += "  lines and statuses:\n" + indented(side.out) + "  the reference's:\n" + indented(reference.out);
    std::string tree = differences(side.tree, reference.tree);
    if (!tree.empty())
        text += "  the tree:\n" + tree;
    return text;
}

int usage(FILE *to, int status)
{
    std::fputs("usage: rootRulesOracle --tool PATH --control PATH [--cases N] [--seed S] [--verbose]\n"
               "Generates N cases (200) from seed S (random, printed) and runs each with the tool, the\n"
               "reference and the control on twin trees, as root in a private mount namespace. Exits 0\n"
               "when the tool did as the reference did in every case and the control did not in some,\n"
               "1 otherwise, 77 when it can't run here (not root, no mount namespace), 2 on bad usage.\n",
               to);
    return status;
}

// Returns false so that it can end a chain of conditions. It prints errno, so it has to be called
// before anything else can change it.
bool fail(const std::string &what)
{
    std::fprintf(stderr, "rootRulesOracle: %s: %s\n", what.c_str(), std::strerror(errno));
    return false;
}

// Reads with pread at the offset the copy has reached, so the position of in never moves and one
// descriptor can fill all four copies. After a first full block, lseek gives 65536 and the next
// read starts there. A negative in, from a failed open in main, counts as a failed copy.
bool copyProgram(int in, const std::string &to, mode_t mode)
{
    int out = in < 0 ? -1 : open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    char buffer[65536];
    ssize_t got = -1;
    while (out >= 0 && (got = pread(in, buffer, sizeof buffer, lseek(out, 0, SEEK_CUR))) > 0) {
        if (write(out, buffer, static_cast<std::size_t>(got)) != got)
            got = -1;
    }
    // got is 0 only once the end of in was reached. The copy is closed before anything runs it,
    // since Linux refuses to execute a file that is open for writing. chmod sets the exact bits,
    // setuid and setgid included, where a mode given to open would pass through the umask.
    bool copied = in >= 0 && out >= 0 && got == 0 && close(out) == 0 && chmod(to.c_str(), mode) == 0;
    return copied || fail(to);
}

// CAP_DAC_READ_SEARCH and CAP_DAC_OVERRIDE, permitted and effective, as
// setcap writes them (revision 2).
bool giveCapabilities(const std::string &path)
{
    // The first pair holds capabilities 0 to 31, the second those above. Both capabilities given
    // here lie in the first: numbers 1 and 2 make the mask 2 | 4 = 6.
    struct {
        std::uint32_t magic = 0x02000001;
        struct {
            std::uint32_t permitted, inheritable;
        } data[2] = {{CAP_TO_MASK(CAP_DAC_READ_SEARCH) | CAP_TO_MASK(CAP_DAC_OVERRIDE), 0}, {0, 0}};
    } caps;
    return setxattr(path.c_str(), "security.capability", &caps, sizeof caps, 0) == 0 || fail(path);
}

// A file that can't be opened reads as empty; main relies on this to leave out the loader's cache
// where there is none.
std::string readText(const std::string &path)
{
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char buffer[65536];
    ssize_t got;
    while (fd >= 0 && (got = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(got));
    if (fd >= 0)
        close(fd);
    return text;
}

// Truncates and rewrites the file in place, which is how one group file serves case after case. A
// short write or a failed close counts as failure, as a cut account file would give users the
// wrong groups.
bool writeText(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool written = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return fd >= 0 && close(fd) == 0 && written;
}

// Tries each folder of PATH in turn. With "/usr/bin:/bin" the first end is 8, the next start 9 and
// its end 13; start is then 14, past the size, and the empty string says that nothing was found.
std::string onPath(const char *program)
{
    const char *path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return {};
}

// Whether the file system keeps an ACL: the three entries of the bits.
bool aclsKept(const std::string &path)
{
    const unsigned char acl[] = {2, 0, 0, 0, 0x01, 0, 6, 0, 0xff, 0xff, 0xff, 0xff, 0x04, 0, 4, 0,
                                 0xff, 0xff, 0xff, 0xff, 0x20, 0, 4, 0, 0xff, 0xff, 0xff, 0xff};
    // Success of the call is the whole answer: a file system without ACLs refuses the attribute.
    return setxattr(path.c_str(), "system.posix_acl_access", acl, sizeof acl, 0) == 0;
}

// What each rule met, over the cases of a run.
struct Tally {
    // add is called once for each case, with what both of the reference's runs met already merged,
    // so these are numbers of cases and not of runs.
    long groups = 0, capability = 0, sticky = 0, nosymfollow = 0, hardLink = 0, sizeless = 0, madeAsUser = 0;
    long folderOwner = 0, stickyOwner = 0, everyone = 0, rootsFuse = 0, usersFuse = 0, full = 0;
    long rootGroups = 0, setuid = 0, fileCapabilities = 0, sibling = 0, inPlace = 0, crossings = 0;
    void add(const Case &c, const Met &met)
    {
        groups += met.groups;
        capability += met.capability;
        sticky += met.sticky;
        nosymfollow += met.nosymfollow;
        hardLink += met.hardLink;
        folderOwner += met.folderOwner;
        stickyOwner += met.stickyOwner;
        everyone += met.everyone;
        sizeless += met.sizeless;
        madeAsUser += met.madeAsUser;
        // Some counts come from the case as generated (its mount, setting and way) and the rest
        // from what the reference met while doing it. A rule can be in a case and still never be
        // reached, which is why the two sources differ.
        rootsFuse += c.fuse == Node::RootsFuse;
        usersFuse += met.fuseUser;
        full += met.full;
        // Root's groups matter here only once a step was handed to a user, so a case that has them
        // but crosses no user's entry is not counted.
        rootGroups += !c.rootGroups.empty() && met.crossings > 0;
        setuid += c.setting == Setting::SetuidRoot || c.setting == Setting::SetgidRoot;
        fileCapabilities += c.setting == Setting::FileCapabilities;
        sibling += c.way == Way::Sibling;
        inPlace += c.way == Way::InPlace;
        crossings += met.crossings > 0;
    }
};

} // namespace

// Puts the account files, devices and program copies in place inside a private mount namespace,
// probes what this machine can do, then for each case builds three twins, runs each side twice and
// judges the tool and the control against the reference. The order of the setup matters: files are
// opened or read before a mount hides them.
int main(int argc, char **argv)
{
    std::string tool, control;
    long cases = 200;
    std::uint64_t seed = 0;
    bool seeded = false, verbose = false;
    for (int i = 1; i < argc; i++) {
        std::string word = argv[i];
        bool hasValue = i + 1 < argc;
        if (word == "-h" || word == "--help")
            return usage(stdout, 0);
        if (word == "--verbose")
            verbose = true;
        else if (word == "--tool" && hasValue)
            tool = argv[++i];
        else if (word == "--control" && hasValue)
            control = argv[++i];
        else if (word == "--cases" && hasValue)
            cases = std::strtol(argv[++i], nullptr, 10);
        else if (word == "--seed" && hasValue) {
            seed = std::strtoull(argv[++i], nullptr, 10);
            seeded = true;
        } else
            return usage(stderr, 2);
    }
    // Text that is no number reads as 0 in strtol, so "--cases abc" is refused here too.
    if (tool.empty() || control.empty() || cases < 1)
        return usage(stderr, 2);
    // The modulus keeps a made-up seed to twelve digits at most, short enough to copy from the
    // output for another run.
    if (!seeded) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        seed = (static_cast<std::uint64_t>(now.tv_sec) * 1000003u) ^ static_cast<std::uint64_t>(now.tv_nsec) ^
               static_cast<std::uint64_t>(getpid());
        seed %= 1000000000000u;
    }
    // Each line goes out as soon as it is printed, even into a pipe or a file, so the seed is on
    // record if the run is killed later.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // The target's side of the reference may have ended before it is told.
    std::signal(SIGPIPE, SIG_IGN);
    std::printf("rootRulesOracle: seed %llu, %ld cases\n", static_cast<unsigned long long>(seed), cases);
    if (geteuid() != 0) {
        std::printf("skipped: needs root, to run the tool and the reference as other users\n");
        return 77;
    }
    // A new namespace alone isn't enough: where mounts are shared, as on many machines, those made
    // here would still spread to the host until the whole tree is made private.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::printf("skipped: no private mount namespace here (%s); in a chroot, mount --bind ROOT ROOT "
                    "first\n",
                    std::strerror(errno));
        return 77;
    }
    // The programs are opened before the scratch tmpfs covers where they may
    // lie. It is mounted over TMPDIR (or /tmp) in this namespace alone, so
    // that nothing is left behind on the host, however the run ends.
    int toolIn = open(tool.c_str(), O_RDONLY | O_CLOEXEC);
    int controlIn = open(control.c_str(), O_RDONLY | O_CLOEXEC);
    const char *base = std::getenv("TMPDIR");
    std::string scratch = base != nullptr && *base != '\0' ? base : "/tmp";
    if (mount("tmpfs", scratch.c_str(), "tmpfs", 0, "mode=0755,size=64m") != 0) {
        std::printf("skipped: no tmpfs can be mounted at %s here (%s)\n", scratch.c_str(), std::strerror(errno));
        return 77;
    }
    // Stays 1 if a case can't be built halfway through. A setup that fails turns it into 77, and a
    // finished run sets it from the counts.
    int status = 1;
    // The account files the run reads, the group file rewritten for each
    // case, in a private /etc of the check's own, which nothing another process does
    // to the machine's files (a user added, /etc/passwd replaced) reaches,
    // with the dynamic loader's cache; the seed's device read as empty.
    std::string groupCopy = "/etc/group";
    // Read before the tmpfs goes over /etc, as the mount hides the machine's own copy.
    std::string loaderCache = readText("/etc/ld.so.cache");
    bool ready = mount("tmpfs", "/etc", "tmpfs", 0, "mode=0755,size=8m") == 0 &&
                 writeText("/etc/passwd", passwdText()) && writeText(groupCopy, "") &&
                 writeText("/etc/fuse.conf", "user_allow_other\n") && symlink("/proc/self/mounts", "/etc/mtab") == 0 &&
                 (loaderCache.empty() || writeText("/etc/ld.so.cache", loaderCache));
    // FUSE's device as a machine has it, open to users, in this namespace.
    std::string fuseDevice = scratch + "/fuse";
    struct stat fuse;
    // The node is made on the scratch tmpfs with the real device's numbers and bound over
    // /dev/fuse, so the host's node keeps its bits. chmod is needed because mknod's mode passes
    // through the umask: with 022, 0666 would become 0644 and users could not write to it. A
    // failure here only leaves FUSE out of the cases.
    bool userFuse = stat("/dev/fuse", &fuse) == 0 && S_ISCHR(fuse.st_mode) &&
                    mknod(fuseDevice.c_str(), S_IFCHR | 0666, fuse.st_rdev) == 0 && chmod(fuseDevice.c_str(), 0666) == 0 &&
                    mount(fuseDevice.c_str(), "/dev/fuse", nullptr, MS_BIND, nullptr) == 0;
    std::string empty = scratch + "/empty";
    struct stat device;
    // A machine without this device needs nothing done; where it exists, an empty file is bound
    // over it.
    ready = ready && (stat("/dev/batt", &device) != 0 ||
                      (writeText(empty, "") && mount(empty.c_str(), "/dev/batt", nullptr, MS_BIND, nullptr) == 0));
    Programs toolProgram{scratch + "/tossfile", scratch + "/tossfile-setuid", scratch + "/tossfile-setgid",
                         scratch + "/tossfile-caps", onPath("strace")};
    Programs controlProgram{scratch + "/naiveToss", scratch + "/naiveToss-setuid", scratch + "/naiveToss-setgid",
                            scratch + "/naiveToss-caps", toolProgram.strace};
    for (const auto &[from, program] : {std::pair{toolIn, &toolProgram}, std::pair{controlIn, &controlProgram}}) {
        // Capabilities are given after the copy is written, because writing to a file makes the
        // kernel drop its security.capability attribute.
        ready = ready && copyProgram(from, program->plain, 0755) && copyProgram(from, program->setuid, 04755) &&
                copyProgram(from, program->setgid, 02755) &&
                copyProgram(from, program->capabilities, 0755) && giveCapabilities(program->capabilities);
    }
    // What this machine supports is found by trying it, and generate is told. What is lacking is
    // named in the summary and doesn't fail the run.
    Abilities abilities;
    std::string probe = scratch + "/probe";
    abilities.nosymfollow = mkdir(probe.c_str(), 0755) == 0 &&
                            mount("tmpfs", probe.c_str(), "tmpfs", MS_NOSYMFOLLOW, "size=1m") == 0;
    std::string aclProbe = probe + "/f";
    abilities.acls = writeText(aclProbe, "") && aclsKept(aclProbe);
    removeTree(probe);
    abilities.fuse = userFuse && !onPath("bindfs").empty() && fuseMountsHere(scratch);
#ifdef TOSSFILE_SANITIZED
    abilities.forcedWays = false;
#else
    abilities.forcedWays = !toolProgram.strace.empty();
#endif
    // A root process whose memory map and command line a user's link may lead to.
    pid_t helper = fork();
    // The helper does nothing but exist, so that build and chooseOperands have a live root process
    // to point at. It asks to be killed with its parent, so it doesn't outlive a run that ends
    // early; pause is in a loop because a handled signal would return from it.
    if (helper == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (;;)
            pause();
    }
    // The reference picks the entry at firstRand modulo the number of names: 10 with four names
    // gives index 2. This agrees with the tool only while its first number comes from the same
    // generator started from 0, so a change to how the tool seeds itself must be followed here.
    srand(0);
    auto firstRand = static_cast<unsigned>(rand());
    long violations = 0, caught = 0;
    std::map<Setting, long> perSetting;
    std::map<std::string, long> outcomes;
    Tally tally;
    // startReference forks the process that later answers what everyone may do; it must be started
    // here, still as full root, because it has to become each of the other parties.
    if (!ready || helper < 0 || !startReference()) {
        std::printf("skipped: the account files or the programs could not be put in place here\n");
        status = 77;
        ready = false;
    }
    for (long i = 0; ready && i < cases; i++) {
        // Case i is given seed + i, so case 7 of seed 500 gets the same number as the first case
        // of seed 507, and one case can be run again alone with --cases 1 on a machine with the
        // same abilities.
        Case c = generate(seed + static_cast<std::uint64_t>(i), abilities);
        perSetting[c.setting]++;
        std::string prefix = scratch + "/c" + std::to_string(i);
        Twin toolTwin{prefix + "-tool", "", {}}, referenceTwin{prefix + "-ref", "", {}},
            controlTwin{prefix + "-control", "", {}};
        // All three sides read the one group file, so it is written before anything of the case
        // runs. The operands are chosen once the first tree stands, and the same case then serves
        // all three. If any of this fails, the run stops without a summary and exits 1.
        if (!writeText(groupCopy, groupText(c)) || !build(c, toolTwin.root, helper) ||
            !chooseOperands(c, toolTwin.root, helper) || !build(c, referenceTwin.root, helper) ||
            !build(c, controlTwin.root, helper)) {
            ready = false;
            break;
        }
        // Both calls record the reference's twin as built, by device and inode, so they must come
        // after build and before its first run changes names or folders.
        learnPlanted(c, referenceTwin.root);
        learnWriters(referenceTwin.root);
        twoRuns(toolTwin, c, [&](const std::string &t, const std::string &d) {
            return runProgram(toolProgram, c, toolTwin.root, t, d, true);
        });
        Met seen;
        // What was met is cleared before each run and merged into seen after it. The names that a
        // run removed are kept outside Met, so the second run still counts a file's names without
        // those the first took away.
        twoRuns(referenceTwin, c, [&](const std::string &t, const std::string &d) {
            met() = Met{};
            Outcome outcome = reference(c, referenceTwin.root, t, d, firstRand);
            seen.add(met());
            return outcome;
        });
        tally.add(c, seen);
        // The control is never put under strace, so a forced way alone can set it apart from the
        // reference; each case still gives it the same setting, umask and operands.
        twoRuns(controlTwin, c, [&](const std::string &t, const std::string &d) {
            return runProgram(controlProgram, c, controlTwin.root, t, d, false);
        });
        // Everything before the first "exit" is the first run's text, and the kind is told from
        // that run alone. "couldn't open" covers a target that could not be made as well as an
        // entry that was refused, since the reference gives one line for both.
        std::string first = referenceTwin.out.substr(0, referenceTwin.out.find("exit"));
        const char *kind = first.find("couldn't delete") != std::string::npos     ? "TARGET refused"
                           : first.find("Error opening") != std::string::npos     ? "DIR refused"
                           : first.find("no file") != std::string::npos           ? "DIR empty"
                           : first.find("couldn't open") != std::string::npos     ? "the entry refused"
                           : first.find("couldn't copy") != std::string::npos     ? "the entry cut short"
                                                                                   : "copied";
        outcomes[std::string(kind) + (seen.crossings > 0 ? " past a user's link" : "")]++;
        std::string verdict = judge(toolTwin, referenceTwin);
        if (!verdict.empty()) {
            violations++;
            std::printf("VIOLATION\n%s%s", describe(c).c_str(), verdict.c_str());
        } else if (verbose) {
            std::printf("as the reference\n%s%s", describe(c).c_str(), indented(referenceTwin.out).c_str());
        }
        if (!judge(controlTwin, referenceTwin).empty())
            caught++;
        // Trees are removed after each case, so the 64 MB scratch has to hold just one case's
        // three trees at a time, however many cases are asked for.
        for (const Twin *twin : {&toolTwin, &referenceTwin, &controlTwin})
            removeTree(twin->root);
        endMountDaemons();
    }
    // Called again because a case that couldn't be built leaves the loop before the call inside
    // it.
    endMountDaemons();
    if (ready) {
        std::printf("rootRulesOracle: seed %llu: %ld cases (", static_cast<unsigned long long>(seed), cases);
        const char *comma = "";
        for (const auto &entry : perSetting) {
            std::printf("%s%ld %s", comma, entry.second, nameOf(entry.first));
            comma = ", ";
        }
        std::printf("%s%s%s%s); the tool differs from the reference in %ld, the control in %ld\n",
                    abilities.nosymfollow ? "" : "; no nosymfollow mounts here",
                    abilities.acls ? "" : "; no ACLs here", abilities.fuse ? "" : "; no FUSE mounts here (bindfs, /dev/fuse)",
                    abilities.forcedWays ? "" : "; no way forced (no strace)",
                    violations, caught);
        std::printf("rootRulesOracle: the reference's first runs:");
        comma = " ";
        for (const auto &entry : outcomes) {
            std::printf("%s%ld %s", comma, entry.second, entry.first.c_str());
            comma = ", ";
        }
        std::printf("\n");
        // The arguments follow the order of the sentence, not that of Tally's fields; a rule added
        // to the text needs its count at the same place, and as all are long the compiler won't
        // notice a swap.
        std::printf("rootRulesOracle: cases that met each rule: a user answering for a step %ld, another's entry "
                    "in a user's folder %ld, a folder in a sticky folder answering to its owner %ld, a step several "
                    "could have planted %ld, a user's own groups %ld, root's groups past a user's step %ld, a user "
                    "refused (no capability) %ld, a sticky folder %ld, nosymfollow %ld, several names %ld, a setuid or "
                    "setgid start %ld, a start with file capabilities %ld, a file whose size reads 0 %ld, a target made as "
                    "a user %ld, root's FUSE mount %ld, a user's FUSE mount answering to its user %ld, no room for the target %ld; ways forced: the "
                    "sibling %ld, in place %ld\n",
                    tally.crossings, tally.folderOwner, tally.stickyOwner, tally.everyone, tally.groups,
                    tally.rootGroups, tally.capability, tally.sticky, tally.nosymfollow, tally.hardLink, tally.setuid,
                    tally.fileCapabilities, tally.sizeless, tally.madeAsUser, tally.rootsFuse, tally.usersFuse, tally.full, tally.sibling, tally.inPlace);
        if (caught == 0)
            std::printf("rootRulesOracle: the control was never caught: the check is blind\n");
        // Both halves are needed: a run with no violations still exits 1 if the control was never
        // caught. A very short run, such as --cases 1, can end so merely because its case met no
        // rule the control breaks.
        status = violations == 0 && caught > 0 ? 0 : 1;
    }
    // The test matters: after a failed fork helper is -1, and kill(-1, SIGKILL) would go to every
    // process root can signal.
    if (helper > 0) {
        kill(helper, SIGKILL);
        waitpid(helper, nullptr, 0);
    }
    return status;
}
