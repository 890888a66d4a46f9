// Root on folders a user owns and plants links in: what lies beyond a user's
// link is reached with that user's rights, and the chosen entry is opened
// only once it is known to be a regular file.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testSupport.h"

namespace {

using Files = std::function<void(const TempDir &)>;

// A link at path owned by the user nobody, as one that user planted.
void usersLink(const std::string &target, const std::string &path)
{
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    ASSERT_EQ(lchown(path.c_str(), nobodyId, nobodyId), 0) << path;
}

void ownedByUser(const std::string &path) { ASSERT_EQ(chown(path.c_str(), nobodyId, nobodyId), 0) << path; }

// A second ordinary user, the victim of the first's links.
constexpr unsigned victimId = 64200;

// A link at path owned by uid, of group gid.
void linkOwnedBy(const std::string &target, const std::string &path, unsigned uid, unsigned gid)
{
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    ASSERT_EQ(lchown(path.c_str(), uid, gid), 0) << path;
}

// A sticky folder everyone may write, common/, root's or the user's own,
// holding the victim's t and the victim's file at t's hidden sibling name,
// and the user's link to it.
void stickyFolderWithVictimsFiles(const TempDir &cwd, bool withTarget, bool usersOwn = false)
{
    mkdir((cwd / "common").c_str(), 0755);
    chmod((cwd / "common").c_str(), 01777);
    if (usersOwn)
        ownedByUser(cwd / "common");
    if (withTarget)
        writeFile(cwd / "common/t", "the victim's");
    writeFile(cwd / "common/.t.tossfile-new", "the victim's too");
    for (const char *file : {"common/t", "common/.t.tossfile-new"})
        (void)chown((cwd / file).c_str(), victimId, victimId);
    unlink((cwd / "pub/private").c_str());
    usersLink("../common", cwd / "home/pics");
}

// A folder like a card's shared one: setgid and sticky, of root's group,
// everyone may write; a link made there takes root's group, and answers to
// its owner.
void setgidFolderOfRootsGroup(const TempDir &cwd)
{
    mkdir((cwd / "sg").c_str(), 0755);
    chmod((cwd / "sg").c_str(), 03777);
}

// The scene: root's private folder and an open one, a root-owned folder of
// an app's, and the user's own walls/ (empty) and home/.
void scene(const TempDir &cwd)
{
    chmod(cwd.path().c_str(), 0755);
    writeFile(cwd / "t", "old target");
    mkdir((cwd / "secret").c_str(), 0700);
    writeFile(cwd / "secret/notes", "root's notes\n");
    chmod((cwd / "secret/notes").c_str(), 0644);
    mkdir((cwd / "pub").c_str(), 0755);
    writeFile(cwd / "pub/open.ogg", "for everyone\n");
    writeFile(cwd / "pub/private", "root's only\n");
    chmod((cwd / "pub/private").c_str(), 0640);
    mkdir((cwd / "app").c_str(), 0755);
    writeFile(cwd / "app/wall.png", "the app's\n");
    mkdir((cwd / "root").c_str(), 0755);
    for (const char *mine : {"walls", "home"}) {
        mkdir((cwd / mine).c_str(), 0755);
        ownedByUser(cwd / mine);
    }
    writeFile(cwd / "home/own.ogg", "the user's own\n");
    ownedByUser(cwd / "home/own.ogg");
}

struct LinkCase {
    const char *name;
    Files plant;
    std::vector<std::string> operands;
    std::string out;
    int status;
    Files check;
};

Files holds(const std::string &path, const std::string &bytes)
{
    return [path, bytes](const TempDir &cwd) {
        EXPECT_TRUE(isRegular(cwd / path)) << path << " is not a regular file";
        EXPECT_EQ(readFile(cwd / path), bytes) << path;
    };
}

Files gone(const std::string &path)
{
    return [path](const TempDir &cwd) { EXPECT_FALSE(exists(cwd / path)) << path; };
}

Files userOwns(const std::string &path)
{
    return [path](const TempDir &cwd) {
        struct stat status {};
        EXPECT_EQ(lstat((cwd / path).c_str(), &status), 0) << path;
        EXPECT_EQ(status.st_uid, nobodyId) << path << " is not the user's";
    };
}

Files both(Files first, Files second)
{
    return [first, second](const TempDir &cwd) {
        first(cwd);
        second(cwd);
    };
}

const std::string refused = "couldn't open randChosenFile or targetFile \n";

const LinkCase linkCases[] = {
    {"a user's link to a file in a folder only root may enter",
     [](const TempDir &cwd) { usersLink(cwd / "secret/notes", cwd / "walls/e"); }, {"home/t", "walls"},
     "randChosenFileName: ./walls/e \n" + refused, 255, holds("home/t", "")},
    {"a user's link to a file only root may read",
     [](const TempDir &cwd) { usersLink("../pub/private", cwd / "walls/e"); }, {"home/t", "walls"},
     "randChosenFileName: ./walls/e \n" + refused, 255, holds("home/t", "")},
    {"a user's link to a root process's memory map",
     [](const TempDir &cwd) { usersLink("/proc/" + std::to_string(getpid()) + "/maps", cwd / "walls/e"); },
     {"home/t", "walls"}, "randChosenFileName: ./walls/e \n" + refused, 255, holds("home/t", "")},
    {"a user's link to a root's link to a private file",
     [](const TempDir &cwd) {
         ASSERT_EQ(symlink((cwd / "secret/notes").c_str(), (cwd / "pub/link").c_str()), 0);
         usersLink(cwd / "pub/link", cwd / "walls/e");
     },
     {"home/t", "walls"}, "randChosenFileName: ./walls/e \n" + refused, 255, holds("home/t", "")},
    {"a user's link to their own file", [](const TempDir &cwd) { usersLink("../home/own.ogg", cwd / "walls/e"); },
     {"home/t", "walls/"}, "randChosenFileName: ./walls//e \n", 0, holds("home/t", "the user's own\n")},
    {"a user's link to a file everyone may read",
     [](const TempDir &cwd) { usersLink(cwd / "pub/open.ogg", cwd / "walls/e"); },
     {"home/t", "walls"}, "randChosenFileName: ./walls/e \n", 0, holds("home/t", "for everyone\n")},
    {"root's own link to a private file, in root's folder",
     [](const TempDir &cwd) { ASSERT_EQ(symlink((cwd / "secret/notes").c_str(), (cwd / "root/e").c_str()), 0); },
     {"t", "root"}, "randChosenFileName: ./root/e \n", 0, holds("t", "root's notes\n")},
    {"the folder to choose from through a user's link to root's private folder",
     [](const TempDir &cwd) { usersLink(cwd / "secret", cwd / "home/pics"); }, {"t", "home/pics"},
     "Error opening directory: home/pics \n", 255, gone("t")},
    {"the folder to choose from through a user's link to a folder everyone may read",
     [](const TempDir &cwd) {
         unlink((cwd / "pub/private").c_str());
         usersLink("../pub", cwd / "home/pics");
     },
     {"t", "home/pics/"}, "randChosenFileName: ./home/pics//open.ogg \n", 0, holds("t", "for everyone\n")},
    // Once past the user's link, the rest of the path keeps the user's rights.
    {"a file only root may read in a folder reached through a user's link",
     [](const TempDir &cwd) {
         unlink((cwd / "pub/open.ogg").c_str());
         usersLink("../pub", cwd / "home/pics");
     },
     {"t", "home/pics"}, "randChosenFileName: ./home/pics/private \n" + refused, 255, holds("t", "")},
    {"the target's folder through a user's link to an app's folder",
     [](const TempDir &cwd) { usersLink(cwd / "app", cwd / "home/pics"); }, {"home/pics/wall.png", "pub"},
     "couldn't delete home/pics/wall.png \n", 255, holds("app/wall.png", "the app's\n")},
    {"the target's folder through a user's link to their own folder",
     [](const TempDir &cwd) {
         unlink((cwd / "pub/private").c_str());
         usersLink("../walls", cwd / "home/pics");
     },
     {"home/pics/t", "pub"}, "randChosenFileName: ./pub/open.ogg \n", 0,
     both(holds("walls/t", "for everyone\n"), holds("t", "old target"))},
    // A sticky folder reached through a user's link is used as they may use
    // it: the victim's target stays, the user's own is replaced, by a file
    // of theirs; the victim's file at the hidden name stays.
    {"the target's folder through a user's link to a sticky folder, the target the victim's",
     [](const TempDir &cwd) { stickyFolderWithVictimsFiles(cwd, true); }, {"home/pics/t", "pub"},
     "couldn't delete home/pics/t \n", 255,
     both(holds("common/t", "the victim's"), holds("common/.t.tossfile-new", "the victim's too"))},
    {"the target's folder through a user's link to their own sticky folder, the victim's file at the hidden name",
     [](const TempDir &cwd) { stickyFolderWithVictimsFiles(cwd, false, true); }, {"home/pics/t", "pub"},
     "randChosenFileName: ./pub/open.ogg \n", 0,
     both(holds("common/t", "for everyone\n"), holds("common/.t.tossfile-new", "the victim's too"))},
    {"the target's folder through a user's link to root's sticky folder, the target the user's own",
     [](const TempDir &cwd) {
         stickyFolderWithVictimsFiles(cwd, false);
         writeFile(cwd / "common/t", "the user's");
         ownedByUser(cwd / "common/t");
     },
     {"home/pics/t", "pub"}, "randChosenFileName: ./pub/open.ogg \n", 0,
     both(both(holds("common/t", "for everyone\n"), userOwns("common/t")),
          holds("common/.t.tossfile-new", "the victim's too"))},
    // A link's group is the folder's where it was made, not the user's.
    {"a user's link of root's group, made in a setgid folder, to a file root's group may read",
     [](const TempDir &cwd) {
         setgidFolderOfRootsGroup(cwd);
         linkOwnedBy("../pub/private", cwd / "sg/e", nobodyId, 0);
     },
     {"home/t", "sg"}, "randChosenFileName: ./sg/e \n" + refused, 255, holds("home/t", "")},
    {"a user's link of root's group, made in a setgid folder, to a file of their own there",
     [](const TempDir &cwd) {
         setgidFolderOfRootsGroup(cwd);
         mkdir((cwd / "sg/mine").c_str(), 0755);
         (void)chown((cwd / "sg/mine").c_str(), nobodyId, 0);
         writeFile(cwd / "sg/mine/own.ogg", "the user's own, in the card's folder\n");
         chmod((cwd / "sg/mine/own.ogg").c_str(), 0600);
         (void)chown((cwd / "sg/mine/own.ogg").c_str(), nobodyId, 0);
         mkdir((cwd / "sg/pick").c_str(), 0755);
         linkOwnedBy("../mine/own.ogg", cwd / "sg/pick/e", nobodyId, 0);
     },
     {"home/t", "sg/pick"}, "randChosenFileName: ./sg/pick/e \n", 0,
     holds("home/t", "the user's own, in the card's folder\n")},
    // Past one user's link, another user's is not followed with either's rights.
    {"a user's link behind the victim's link, to the victim's diary in their private folder",
     [](const TempDir &cwd) {
         mkdir((cwd / "victim").c_str(), 0700);
         writeFile(cwd / "victim/diary", "the victim's diary\n");
         for (const char *mine : {"victim", "victim/diary"})
             (void)chown((cwd / mine).c_str(), victimId, victimId);
         mkdir((cwd / "common").c_str(), 0755);
         chmod((cwd / "common").c_str(), 01777);
         usersLink("../victim/diary", cwd / "common/e");
         linkOwnedBy("../common/e", cwd / "walls/e", victimId, victimId);
     },
     {"home/t", "walls"}, "randChosenFileName: ./walls/e \n" + refused, 255, holds("home/t", "")},
};

std::string userLinksUnavailable()
{
    if (geteuid() != 0)
        return "needs root, to follow a user's links as root";
    if (baseForUser().empty())
        return "no folder the user nobody may enter";
    return {};
}

class UserLinks : public testing::TestWithParam<LinkCase> {};

TEST_P(UserLinks, AreFollowedWithTheirOwnersRights)
{
    static const std::string reason = userLinksUnavailable();
    if (!reason.empty())
        GTEST_SKIP() << reason;
    const LinkCase &c = GetParam();
    TempDir cwd(baseForUser());
    scene(cwd);
    c.plant(cwd);
    if (HasFatalFailure())
        return;

    RunResult result = run(tossfile(c.operands), cwd.path());

    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, c.status);
    c.check(cwd);
    EXPECT_EQ(readFile(cwd / "secret/notes"), "root's notes\n");
}

void PrintTo(const LinkCase &c, std::ostream *os) { *os << c.name; }

std::string caseName(const testing::TestParamInfo<LinkCase> &param) { return testNameOf(param.param.name); }

INSTANTIATE_TEST_SUITE_P(Table, UserLinks, testing::ValuesIn(linkCases), caseName);

// Each credential change failed in turn, where a user's link leads to a
// file only root may read: the run refuses, never reads it with root's
// rights, and ends with root's own ids (the target is root's).
TEST(UserLinks, ARefusedCredentialChangeIsARefusal)
{
    static const std::string reason = userLinksUnavailable();
    if (!reason.empty())
        GTEST_SKIP() << reason;
    if (toolEmulated())
        GTEST_SKIP() << "strace would trace the emulator, not the tool";
#ifdef TOSSFILE_SANITIZED
    GTEST_SKIP() << "the sanitizers' runtime makes calls of its own";
#endif
    TempDir probe;
    if (run({"strace", "-V"}, probe.path()).status != 0)
        GTEST_SKIP() << "needs strace";
    const char *const calls[] = {"getgroups", "setgroups", "setresgid", "setresuid"};
    const char *const errors[] = {"EPERM", "EINVAL", "ENOMEM", "EAGAIN"};
    int runs = 0;
    for (const char *call : calls) {
        for (int occurrence = 1; occurrence <= 3; occurrence++) {
            for (const char *error : errors) {
                SCOPED_TRACE(std::string(call) + " #" + std::to_string(occurrence) + " " + error);
                TempDir cwd(baseForUser());
                scene(cwd);
                usersLink(cwd / "secret/notes", cwd / "walls/e");
                // Standard input a folder: a descriptor 0 taken for one the
                // run opened would list it.
                std::vector<std::string> command{"sh", "-c", "exec \"$@\" < .", "sh", "strace", "-qq", "-e",
                                                 "signal=none", "-o", "/dev/null", "-e",
                                                 std::string("inject=") + call + ":error=" + error +
                                                     ":when=" + std::to_string(occurrence)};
                for (const std::string &word : tossfile({"t", "walls"}))
                    command.push_back(word);

                RunResult result = run(command, cwd.path());

                // Refused where the user's rights were first to be had (their
                // folder to list) or later (the entry, opened with them again).
                EXPECT_EQ(result.status, 255) << result.out;
                EXPECT_TRUE(result.out == "Error opening directory: walls \n" ||
                            result.out == "randChosenFileName: ./walls/e \n" + refused)
                    << result.out;
                if (exists(cwd / "t")) {
                    EXPECT_EQ(readFile(cwd / "t"), "");
                }
                runs++;
            }
        }
    }
    RecordProperty("runs", runs);
}

// The chosen entry is a link that flips between a regular file, a FIFO
// whose writer waits for a reader and, where one can be made, a device
// node watched for opens, run after run: neither is ever opened, so the
// writer is never let go and the node sees no open. wrap gives the command
// of each run; mayCopy says whether a run may copy the file.
void expectAFlippedLinkNeverOpened(const std::function<std::vector<std::string>(std::vector<std::string>)> &wrap,
                                   bool mayCopy)
{
    TempDir cwd;
    writeFile(cwd / "file", "a file\n");
    std::string fifo = cwd / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // The null device's numbers: an open of it would do nothing, but shows.
    std::string device = cwd / "device";
    bool withDevice = mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    int watch = withDevice ? inotify_init1(IN_NONBLOCK | IN_CLOEXEC) : -1;
    if (watch >= 0 && inotify_add_watch(watch, device.c_str(), IN_OPEN) < 0) {
        close(watch);
        watch = -1;
    }
    // Opened here, the node shows its open: else it can't tell (a mount
    // with nodev refuses the open).
    int probe = watch >= 0 ? open(device.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    char events[4096];
    if (probe < 0 || read(watch, events, sizeof events) <= 0) {
        if (watch >= 0)
            close(watch);
        watch = -1;
    }
    if (probe >= 0)
        close(probe);
    mkdir((cwd / "d").c_str(), 0755);
    ASSERT_EQ(symlink("../file", (cwd / "d/e").c_str()), 0);
    FifoWriter writer(fifo);
    // Flips the entry by renaming a link over it, as fast as it can, until
    // it is killed, or the test process ends.
    pid_t flipper = fork();
    if (flipper == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        std::string entry = cwd / "d/e";
        std::vector<std::string> targets{"../fifo", "../file"};
        if (watch >= 0)
            targets.insert(targets.end(), {"../device", "../file"});
        for (;;) {
            for (const std::string &target : targets) {
                (void)symlink(target.c_str(), (cwd / "next").c_str());
                (void)rename((cwd / "next").c_str(), entry.c_str());
            }
        }
    }
    ASSERT_GT(flipper, 0);

    int copied = 0;
    for (int i = 0; i < 200; i++) {
        RunResult result = run(wrap(tossfile({"t", "d"})), cwd.path());
        EXPECT_TRUE((mayCopy && result.out == "randChosenFileName: ./d/e \n") ||
                    result.out == "randChosenFileName: ./d/e \n" + refused)
            << result.out;
        EXPECT_EQ(result.status, result.out == "randChosenFileName: ./d/e \n" ? 0 : 255);
        copied += result.status == 0 ? 1 : 0;
    }
    kill(flipper, SIGKILL);
    waitpid(flipper, nullptr, 0);
    EXPECT_TRUE(writer.waiting()) << "the writer was let go";
    if (watch >= 0) {
        EXPECT_LE(read(watch, events, sizeof events), 0) << "the device was opened";
        close(watch);
    }
    testing::Test::RecordProperty("copied", copied);
    testing::Test::RecordProperty("deviceWatched", watch >= 0 ? 1 : 0);
}

TEST(ChosenEntry, ALinkFlippedToAFifoOrADeviceIsNeverOpened)
{
    expectAFlippedLinkNeverOpened([](std::vector<std::string> command) { return command; }, true);
}

// Without /proc (early boot, some containers) an entry can't be opened
// through the descriptor it was checked by: as root it is refused, every
// run, never opened again by its name; an ordinary user's run, which can
// reach nothing it could not open itself, opens it by its name and copies
// it where that is still the same file.
TEST(ChosenEntry, WithoutProcRootRefusesItAUserCopiesItAndAFlippedLinkIsNeverOpened)
{
    REQUIRE_NAMESPACE();
    if (toolEmulated())
        GTEST_SKIP() << "the emulator needs /proc itself";
#ifdef TOSSFILE_SANITIZED
    GTEST_SKIP() << "the sanitizers' runtime needs /proc itself";
#endif
    auto withoutProc = [](std::vector<std::string> command) {
        return inDeviceNamespace("mount -t tmpfs tmpfs /proc || exit 125; exec \"$@\"", command);
    };
    TempDir plain;
    mkdir((plain / "d").c_str(), 0755);
    writeFile(plain / "d/a", "A");
    RunResult result = run(withoutProc(tossfile({"t", "d"})), plain.path());
    EXPECT_EQ(result.out, "randChosenFileName: ./d/a \n" + refused);
    EXPECT_EQ(result.status, 255);
    if (exists(plain / "t")) {
        EXPECT_EQ(readFile(plain / "t"), "");
    }

    expectAFlippedLinkNeverOpened(withoutProc, false);

    // An ordinary user's run opens the file by its name again, and copies
    // it where it is the file the path reached.
    if (run({"setpriv", "--version"}, plain.path()).status != 0)
        GTEST_SKIP() << "an ordinary user's run: needs setpriv";
    TempDir own(baseForUser());
    mkdir((own / "d").c_str(), 0755);
    writeFile(own / "d/a", "A");
    ASSERT_EQ(chown(own.path().c_str(), nobodyId, nobodyId), 0);
    std::vector<std::string> asNobody{"setpriv", "--reuid", std::to_string(nobodyId), "--regid",
                                      std::to_string(nobodyId), "--clear-groups"};
    for (const std::string &word : tossfile({"t", "d"}))
        asNobody.push_back(word);
    RunResult user = run(withoutProc(asNobody), own.path());
    EXPECT_EQ(user.out, "randChosenFileName: ./d/a \n");
    EXPECT_EQ(user.status, 0);
    EXPECT_EQ(readFile(own / "t"), "A");
}

// The process running program in folder cwd; 0 where there is none.
pid_t runningIn(const std::string &cwd, const std::string &program)
{
    pid_t found = 0;
    DIR *proc = opendir("/proc");
    while (const dirent *entry = proc == nullptr ? nullptr : readdir(proc)) {
        std::string dir = std::string("/proc/") + entry->d_name;
        char link[4096];
        ssize_t got = readlink((dir + "/exe").c_str(), link, sizeof link);
        if (got <= 0 || std::string(link, static_cast<std::size_t>(got)) != program)
            continue;
        got = readlink((dir + "/cwd").c_str(), link, sizeof link);
        if (got > 0 && std::string(link, static_cast<std::size_t>(got)) == cwd)
            found = static_cast<pid_t>(std::atoi(entry->d_name));
    }
    if (proc != nullptr)
        closedir(proc);
    return found;
}

// Without /proc an ordinary user's run opens the chosen file by its name
// again: an entry swapped for another file between the two opens (held
// there by strace, swapped while the run waits) is refused, not copied.
TEST(ChosenEntry, WithoutProcAUsersEntrySwappedBetweenItsOpensIsRefused)
{
    REQUIRE_NAMESPACE();
    REQUIRE_STRACE();
    TempDir probe;
    if (run({"setpriv", "--version"}, probe.path()).status != 0)
        GTEST_SKIP() << "needs setpriv";
    TempDir cwd(baseForUser());
    mkdir((cwd / "d").c_str(), 0755);
    writeFile(cwd / "d/a", "A");
    writeFile(cwd / "other", "another file");
    for (const std::string &path : {cwd.path(), cwd / "d", cwd / "d/a", cwd / "other"})
        ASSERT_EQ(chown(path.c_str(), nobodyId, nobodyId), 0) << path;
    auto traced = [&](const std::vector<std::string> &options) {
        std::vector<std::string> command{"strace", "-qq", "-e", "signal=none", "-e", "trace=openat"};
        command.insert(command.end(), options.begin(), options.end());
        command.insert(command.end(), {"setpriv", "--reuid", std::to_string(nobodyId), "--regid",
                                       std::to_string(nobodyId), "--clear-groups"});
        for (const std::string &word : tossfile({"t", "d"}))
            command.push_back(word);
        return inDeviceNamespace("mount -t tmpfs tmpfs /proc || exit 125; exec \"$@\"", command);
    };
    // Which openat opens the entry by its name, counted from 1.
    ASSERT_EQ(run(traced({"-o", cwd / "trace"}), cwd.path()).status, 0);
    std::istringstream calls(readFile(cwd / "trace"));
    unlink((cwd / "trace").c_str());
    unlink((cwd / "t").c_str());
    int byName = 0;
    std::string line;
    for (int count = 1; byName == 0 && std::getline(calls, line); count++) {
        if (line.find("openat(") != std::string::npos && line.find("\"a\", O_RDONLY|O_NOCTTY|O_NONBLOCK") != std::string::npos)
            byName = count;
    }
    ASSERT_GT(byName, 0) << "no open of the entry by its name";
    bool swapped = false;
    RunOptions options;
    options.sendWhen = [&](pid_t) {
        pid_t tool = runningIn(cwd.path(), tossfile({})[0]);
        return tool > 0 && systemCallOf(tool).number == SYS_openat && signalWhileStopped(tool, SIGCONT, [&] {
                   SystemCall now = systemCallOf(tool);
                   // The folder's descriptor, an int, not AT_FDCWD (the battery's
                   // opens, and the reopen through /proc, have the same flags).
                   swapped = now.number == SYS_openat && static_cast<int>(now.arguments[0]) != AT_FDCWD &&
                             (now.arguments[2] & O_NONBLOCK) != 0 &&
                             rename((cwd / "other").c_str(), (cwd / "d/a").c_str()) == 0;
                   return swapped;
               });
    };

    RunResult result =
        run(traced({"-o", "/dev/null", "-e", "inject=openat:delay_enter=2000000:when=" + std::to_string(byName)}),
            cwd.path(), options);

    ASSERT_TRUE(swapped) << "the run was never seen at its open by name";
    EXPECT_EQ(result.out, "randChosenFileName: ./d/a \n" + refused);
    EXPECT_EQ(result.status, 255);
    if (exists(cwd / "t")) {
        EXPECT_EQ(readFile(cwd / "t"), "");
    }
}

// A file on a file system that reports no sizes reads as size 0 and has
// bytes all the same: it is copied to its end, not taken for empty (procfs,
// through a link, and the kernel's own name, which it gives every reader).
TEST(ChosenEntry, AFileWhoseSizeReadsAsZeroOnProcIsCopiedToItsEnd)
{
    TempDir cwd;
    mkdir((cwd / "d").c_str(), 0755);
    ASSERT_EQ(symlink("/proc/sys/kernel/ostype", (cwd / "d/e").c_str()), 0);
    struct stat status {};
    ASSERT_EQ(stat("/proc/sys/kernel/ostype", &status), 0);
    ASSERT_EQ(status.st_size, 0) << "the fixture needs a file whose size reads as 0";

    RunResult result = run(tossfile({"t", "d"}), cwd.path());

    EXPECT_EQ(result.out, "randChosenFileName: ./d/e \n");
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(isRegular(cwd / "t"));
    EXPECT_EQ(readFile(cwd / "t"), "Linux\n");
}

} // namespace
