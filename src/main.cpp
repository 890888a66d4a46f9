// tossfile: replace a file with a copy of a randomly chosen entry of a directory.

#include <csignal>
#include <cstdio>

#include <sys/types.h>

#include "randomPick.h"
#include "targetPlace.h"
#include "targetWays.h"
#include "userRights.h"

static_assert(sizeof(off_t) == 8, "tossfile needs 64-bit file offsets");

namespace {

enum class Outcome {
    NotTheCaller,
    Usage,
    NotDeleted,
    DirectoryNotOpened,
    NoCandidate,
    PathTooLong,
    NoMemory,
    Chosen,
    NotOpened,
    NotCopied,
    OverGroupLimit,
};

// Every line the tool prints: the text before the operand it names and the
// text after it. A line that names none has it all before.
struct Line {
    const char *before;
    const char *after;
};

const Line lines[] = {
    {"couldn't give up ids other than the caller's \n", ""},
    {"proper usage: $tossfile fileToRandomize dirWithFilesToChooseFrom\n", ""},
    {"couldn't delete ", " \n"},
    {"Error opening directory: ", " \n"},
    {"no file to choose from in ", " \n"},
    {"chosen path too long in ", " \n"},
    {"not enough memory to read directory ", " \n"},
    {"randChosenFileName: ", " \n"},
    {"couldn't open randChosenFile or targetFile \n", ""},
    {"couldn't copy randChosenFile to targetFile \n", ""},
    {"user ", " is in more groups than the kernel allows \n"},
};

static_assert(sizeof lines / sizeof lines[0] == static_cast<int>(Outcome::OverGroupLimit) + 1, "a line for each outcome");

void print(Outcome outcome, const char *operand = "")
{
    const Line &line = lines[static_cast<int>(outcome)];
    std::fputs(line.before, stdout);
    std::fputs(operand, stdout);
    std::fputs(line.after, stdout);
}

Outcome outcomeOf(PickStatus status)
{
    switch (status) {
    case PickStatus::Chosen:
        return Outcome::Chosen;
    case PickStatus::DirectoryNotOpened:
        return Outcome::DirectoryNotOpened;
    case PickStatus::NoCandidate:
        return Outcome::NoCandidate;
    case PickStatus::PathTooLong:
        return Outcome::PathTooLong;
    case PickStatus::NoMemory:
        break;
    }
    return Outcome::NoMemory;
}

// Standard output is done only when it has been flushed and closed cleanly.
int finish(int status)
{
    bool written = std::fflush(stdout) == 0 && !std::ferror(stdout);
    if (std::fclose(stdout) != 0 || !written)
        return -1;
    return status;
}

// A failure's line, then, where a user's rights could not be had for their
// many groups, why.
int fail(Outcome outcome, const char *operand = "")
{
    print(outcome, operand);
    uid_t uid = 0;
    if (overGroupLimit(uid)) {
        char number[16];
        std::snprintf(number, sizeof number, "%u", static_cast<unsigned>(uid));
        print(Outcome::OverGroupLimit, number);
    }
    return finish(-1);
}

} // namespace

int main(int argc, char **argv)
{
    // A reader that has gone, or a file-size limit, fails the write in hand
    // instead of killing the run between removing the target and making it.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);

    // Started setuid or setgid, the run is its caller and no more.
    if (!becomeCaller())
        return fail(Outcome::NotTheCaller);
    if (argc < 3)
        return fail(Outcome::Usage);
    const char *fileToRandomize = argv[1];
    const char *dirWithFilesToChooseFrom = argv[2];

    TargetPlace place;
    if (!openTargetPlace(fileToRandomize, place) || !removeTarget(place))
        return fail(Outcome::NotDeleted, fileToRandomize);

    PickResult pick = pickRandomEntry(dirWithFilesToChooseFrom);
    if (pick.status != PickStatus::Chosen)
        return fail(outcomeOf(pick.status), dirWithFilesToChooseFrom);
    print(Outcome::Chosen, pick.randChosenFileName);
    // The name is out before a long copy starts; a failed write still counts at the end.
    std::fflush(stdout);

    CopyStatus copied = copyWholeFile(place, dirfd(pick.directory), pick.chosenName, pick.rights);
    closePick(pick);
    switch (copied) {
    case CopyStatus::Copied:
        return finish(0);
    case CopyStatus::NotOpened:
        return fail(Outcome::NotOpened);
    case CopyStatus::NotCopied:
        break;
    }
    return fail(Outcome::NotCopied);
}
