// The host's half of vm/crashStates: reads a run's write log and lists or
// rebuilds the states a power cut could leave.
//   logReplay states LOG MARK_SECTOR SUBSETS SEED
//   logReplay apply LOG MARK_SECTOR SUBSETS SEED ID IMAGE
//   logReplay all LOG MARK_SECTOR IMAGE
// states prints each mark ("mark INDEX TEXT") and each state, from the
// first mark "start ..." on: "state ID THROUGH KEPT LAST RUN=WHAT...", KEPT
// how many writes after THROUGH it holds ("-": none, a flush's), LAST the
// index of its last entry, and WHAT
// is what that run's target must be there: old (the run had not begun),
// whole (it had ended 0 and flushed), or any (old, none, or the whole new
// file). apply writes state ID onto IMAGE, a copy of the disk the log began
// on; all writes every entry, for the check that the log is whole.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "writeLog.h"

namespace {

int usage()
{
    std::fputs("usage: logReplay states LOG MARK_SECTOR SUBSETS SEED\n"
               "       logReplay apply LOG MARK_SECTOR SUBSETS SEED ID IMAGE\n"
               "       logReplay all LOG MARK_SECTOR IMAGE\n",
               stderr);
    return 2;
}

struct Run {
    std::size_t start = 0;
    std::size_t exit = 0;
    bool ended = false;
    int status = -1;
};

// The runs the marks tell of: "start NAME", "exit NAME STATUS".
std::map<std::string, Run> runsOf(const std::vector<LogEntry> &entries, std::uint64_t markSector)
{
    std::map<std::string, Run> runs;
    for (std::size_t i = 0; i < entries.size(); i++) {
        std::istringstream words(markText(entries[i], markSector));
        std::string what, name;
        int status = -1;
        words >> what >> name >> status;
        if (what == "start")
            runs[name].start = i;
        if (what == "exit") {
            runs[name].exit = i;
            runs[name].ended = true;
            runs[name].status = status;
        }
    }
    return runs;
}

// What run's target must be in state.
const char *expected(const std::vector<LogEntry> &entries, const CrashState &state, const Run &run,
                     std::uint64_t markSector)
{
    std::size_t last = state.kept.empty() ? state.guaranteedThrough : state.kept.back();
    if (last < run.start)
        return "old";
    if (!run.ended || run.status != 0)
        return "any";
    // The last flush before the exit is the run's own: from it on, with the
    // forced writes after it that completed before the exit (a journal's
    // commit block), the run has said the file is on the storage.
    std::size_t flushed = run.exit;
    while (flushed > run.start && !isCheckpoint(entries[flushed]))
        flushed--;
    if (flushed <= run.start || state.guaranteedThrough < flushed)
        return "any";
    for (std::size_t i = flushed + 1; i < run.exit; i++) {
        if (i > state.guaranteedThrough && isForcedWrite(entries[i], markSector) &&
            std::find(state.kept.begin(), state.kept.end(), i) == state.kept.end())
            return "any";
    }
    return "whole";
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 5)
        return usage();
    std::string command = argv[1];
    std::ifstream file(argv[2], std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::uint64_t markSector = std::strtoull(argv[3], nullptr, 10);
    std::vector<LogEntry> entries;
    std::string why;
    if (!file || !readWriteLog(bytes, entries, why)) {
        std::fprintf(stderr, "logReplay: %s: %s\n", argv[2], why.empty() ? "can't be read" : why.c_str());
        return 1;
    }
    if (command == "all" && argc == 5) {
        int fd = open(argv[4], O_WRONLY | O_CLOEXEC);
        CrashState every{entries.empty() ? 0 : entries.size() - 1, {}, false};
        bool applied = fd >= 0 && applyState(entries, every, markSector, fd) && fsync(fd) == 0;
        return fd >= 0 && close(fd) == 0 && applied ? 0 : 1;
    }
    if (argc < 6)
        return usage();
    auto subsets = static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10));
    std::uint64_t seed = std::strtoull(argv[5], nullptr, 10);
    std::map<std::string, Run> runs = runsOf(entries, markSector);
    std::size_t first = entries.size();
    for (const auto &[name, run] : runs)
        first = std::min(first, run.start);
    if (first == entries.size()) {
        std::fputs("logReplay: no \"start\" mark in the log\n", stderr);
        return 1;
    }
    std::vector<CrashState> states = crashStates(entries, first, markSector, subsets, seed);
    if (command == "states" && argc == 6) {
        for (std::size_t i = 0; i < entries.size(); i++) {
            std::string text = markText(entries[i], markSector);
            if (!text.empty())
                std::printf("mark %zu %s\n", i, text.c_str());
        }
        for (std::size_t id = 0; id < states.size(); id++) {
            const CrashState &state = states[id];
            std::printf("state %zu %zu %s %zu", id, state.guaranteedThrough,
                        state.subset ? std::to_string(state.kept.size()).c_str() : "-",
                        state.kept.empty() ? state.guaranteedThrough : state.kept.back());
            for (const auto &[name, run] : runs)
                std::printf(" %s=%s", name.c_str(), expected(entries, state, run, markSector));
            std::printf("\n");
        }
        return 0;
    }
    if (command == "apply" && argc == 8) {
        std::size_t id = std::strtoul(argv[6], nullptr, 10);
        if (id >= states.size()) {
            std::fprintf(stderr, "logReplay: no state %zu\n", id);
            return 1;
        }
        int fd = open(argv[7], O_WRONLY | O_CLOEXEC);
        bool applied = fd >= 0 && applyState(entries, states[id], markSector, fd) && fsync(fd) == 0;
        return fd >= 0 && close(fd) == 0 && applied ? 0 : 1;
    }
    return usage();
}
