// tossfile: replace a file with a copy of a randomly chosen entry of a directory.

#include <csignal>
#include <cstdio>

#include <sys/types.h>
#include <unistd.h>

#include "fileCopy.h"
#include "randomPick.h"

static_assert(sizeof(off_t) == 8, "tossfile needs 64-bit file offsets");

namespace {

enum class Outcome {
    Usage,
    NotDeleted,
    DirectoryNotOpened,
    NoCandidate,
    PathTooLong,
    NoMemory,
    Chosen,
    NotOpened,
    NotCopied,
};

enum class Operand { None, Target, Directory, ChosenPath };

// Every line the tool prints: its text around the operand it names.
struct Line {
    const char *before;
    Operand operand;
    const char *after;
};

const Line lines[] = {
    {"proper usage: $tossfile fileToRandomize dirWithFilesToChooseFrom\n", Operand::None, ""},
    {"couldn't delete ", Operand::Target, " \n"},
    {"Error opening directory: ", Operand::Directory, " \n"},
    {"no file to choose from in ", Operand::Directory, " \n"},
    {"chosen path too long in ", Operand::Directory, " \n"},
    {"not enough memory to read directory ", Operand::Directory, " \n"},
    {"randChosenFileName: ", Operand::ChosenPath, " \n"},
    {"couldn't open randChosenFile or targetFile \n", Operand::None, ""},
    {"couldn't copy randChosenFile to targetFile \n", Operand::None, ""},
};

static_assert(sizeof lines / sizeof lines[0] == static_cast<int>(Outcome::NotCopied) + 1, "a line for each outcome");

const char *operands[4];

void print(Outcome outcome)
{
    const Line &line = lines[static_cast<int>(outcome)];
    std::fputs(line.before, stdout);
    if (line.operand != Operand::None)
        std::fputs(operands[static_cast<int>(line.operand)], stdout);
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

int fail(Outcome outcome)
{
    print(outcome);
    return finish(-1);
}

} // namespace

int main(int argc, char **argv)
{
    // A reader that has gone, or a file-size limit, fails the write in hand
    // instead of killing the run between removing the target and making it.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);

    if (argc < 3)
        return fail(Outcome::Usage);
    const char *fileToRandomize = argv[1];
    const char *dirWithFilesToChooseFrom = argv[2];
    operands[static_cast<int>(Operand::Target)] = fileToRandomize;
    operands[static_cast<int>(Operand::Directory)] = dirWithFilesToChooseFrom;

    if (unlink(fileToRandomize) == -1)
        return fail(Outcome::NotDeleted);

    PickResult pick = pickRandomEntry(dirWithFilesToChooseFrom);
    if (pick.status != PickStatus::Chosen)
        return fail(outcomeOf(pick.status));
    operands[static_cast<int>(Operand::ChosenPath)] = pick.randChosenFileName;
    print(Outcome::Chosen);
    // The name is out before a long copy starts; a failed write still counts at the end.
    std::fflush(stdout);

    switch (copyWholeFile(fileToRandomize, pick.randChosenFileName)) {
    case CopyStatus::Copied:
        return finish(0);
    case CopyStatus::NotOpened:
        return fail(Outcome::NotOpened);
    case CopyStatus::NotCopied:
        break;
    }
    return fail(Outcome::NotCopied);
}
