#pragma once

// The verdicts of vm/crashStates, from the files its machines and fsck left
// in a file system's folder: what each state's targets must be (from
// vm/logReplay), how each state was to be judged, what each judging
// machine reported, and what fsck -n found. No pipe, no shell: a line that
// is there is read.

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

// The kinds fsck -n found in one image (vm/fsckFindings: "KIND COUNT").
using Findings = std::map<std::string, int>;
Findings findingsIn(const std::string &text);

// Whether a state is judged raw and after fsck -a with the next run, or once,
// after fsck -a: both where fsck -n finds more than what every cut leaves
// (FATs that differ, lost clusters, the free count), and on every nth of
// the others. Other file systems: mounted, their own recovery.
std::vector<std::string> waysOf(const std::string &fs, const Findings &raw, std::size_t id, std::size_t nextEvery);

// One judging machine's line for a state's disk: "ID WAY RUN=SUM... [FLAG...]",
// or "ID WAY unmountable".
struct Report {
    std::map<std::string, std::string> sums;  // a run's TARGET: its md5, or "absent"
    std::map<std::string, std::string> next;  // the next run on it: "STATUS:MD5"
    std::set<std::string> flags;              // leftoverA, othersChangedB, kernelError, readOnly, fillChanged, ...
    bool unmountable = false;
};
// The lines of a machine's output that are reports, by state and way; a
// state's first line of a way is kept. Anything else (the console's) is passed over.
void readReports(const std::string &text, std::map<std::pair<std::size_t, std::string>, Report> &reports);

// What a TARGET's sum says it holds.
struct Sums {
    std::map<std::string, std::string> whole;  // by run: the new file
    std::map<std::string, std::string> old;    // by run: the file it replaced
    std::string empty;
};
Sums sumsIn(const std::string &text);  // "RUN whole|old MD5" and "empty MD5" lines
std::string classOf(const Sums &sums, const std::string &run, const std::string &sum);

// What one judging machine did: the states it was given and how it ended.
struct Machine {
    std::vector<std::size_t> states;
    std::string status;          // its exit status, as the shell saw it
    std::string lastLines;       // the last lines of its console
};
Machine machineIn(const std::string &text);  // "states ID...", "status N", then the console's last lines

// Everything a file system's folder holds for the verdicts.
struct Replay {
    std::string fs;
    std::map<std::size_t, std::string> marks;  // log index: "start A", "exit A 0", "end"
    struct State {
        std::size_t id = 0, through = 0, last = 0;
        std::string kept;                                 // "-" at a flush, else how many writes after it
        std::vector<std::pair<std::string, std::string>> wanted;  // run: old, any or whole
    };
    std::vector<State> states;
    std::map<std::size_t, std::vector<std::string>> ways;
    std::map<std::pair<std::size_t, std::string>, Report> reports;
    std::map<std::string, Findings> findings;  // by file: "findings7.raw", "findingsAfter7.fsck"
    std::vector<Machine> machines;
    Sums sums;
};
// Reads the folder: states, sums, and every ways*, judged*, findings* and
// machine* file; false, with why, when states or sums can't be read.
bool readReplay(const std::string &dir, const std::string &fs, Replay &replay, std::string &why);

// The runs that are controls, and what each must be caught at least once doing
// on this file system: C (torn in place) everywhere; F (a removal left
// unflushed, its clusters handed out again) on exFAT, where the fresh mount
// lets the allocator start over; E (a file written the plain way) on vfat,
// its entry over clusters the FAT shows free (the free-cluster rule), and
// changed by what the card took afterwards (the raw judge); G (a rename
// flushed with the file alone) on vfat, its two names cross-linked in a
// state of every write up to a flush (the rule against damage at a flush).
struct Verdicts {
    std::vector<std::string> lines;  // a line a state, then the counts, then what failed overall
    std::size_t failedStates = 0;
    std::vector<std::string> failures;  // what failed beyond a state: a control not caught
    std::map<std::string, int> caught;  // control: how many states caught it
};
Verdicts judgeReplay(const Replay &replay);

// The states to judge again on a fresh machine: those with a way never
// reported, each with why (its machine's status and last lines).
std::vector<std::string> unjudgedStates(const Replay &replay);
