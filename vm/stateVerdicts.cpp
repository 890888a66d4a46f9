/*
 * Turns the text files one replay leaves in a folder into a verdict on each crash state. The
 * parsers here skip lines they don't recognise, and readReplay gathers what they read into one
 * Replay, which unjudgedStates and judgeReplay then only read. A state is tied to its reports by
 * its id and way, and to its fsck findings by file name, so those names must match what readReplay
 * stored. judgeReplay compares each target's checksum class with what the state wanted, and fails
 * a replay whose expected controls were never caught as well as one with bad states.
 */
#include "stateVerdicts.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

std::vector<std::string> wordsOf(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// Digits only: an empty word, a sign or the "-" of a state without a subset is no number.
bool isNumber(const std::string &word)
{
    return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Text without leading digits gives 0, which is also a valid id, so readReports, readWays and
// readReplay test the id with isNumber before they convert it.
std::size_t numberOf(const std::string &word) { return std::strtoul(word.c_str(), nullptr, 10); }

// False when the file can't be opened, read to its end or closed. A file that can't be opened
// leaves text as it was; an empty file is a success with empty text.
bool readFile(const std::string &path, std::string &text)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    text.clear();
    char buffer[65536];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(got));
    // The loop also stops on a read error, and got is 0 only at the end of the file. close comes
    // first in the test so that the descriptor is released either way.
    return close(fd) == 0 && got == 0;
}

std::vector<std::string> linesOf(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

bool isFat(const std::string &fs) { return fs == "vfat" || fs == "exfat"; }

// What every cut leaves on FAT, which fsck -a sets right and the kernel
// does not mind.
bool everyCutLeaves(const std::string &kind)
{
    return kind == "FATs differ" || kind == "lost clusters" || kind == "free cluster count wrong";
}

std::string joined(const std::vector<std::string> &words, const char *between)
{
    std::string text;
    for (const std::string &word : words)
        text += (text.empty() ? "" : between) + word;
    return text;
}

// The kinds the report after names more often than the one before. The
// free count is a hint the kernel writes anew, which fsck compares with
// what it would leave once it had reclaimed lost clusters: it is off after
// any write where clusters were lost before.
std::vector<std::string> worse(const Findings &before, const Findings &after)
{
    // A kind missing before counts as 0 there. With "lost clusters" 2 before and 3 after the kind
    // is returned; with 2 and 2 it is not, and neither is one that shrank.
    std::vector<std::string> kinds;
    for (const auto &[kind, count] : after) {
        auto had = before.find(kind);
        if (kind != "free cluster count wrong" && count > (had == before.end() ? 0 : had->second))
            kinds.push_back(kind);
    }
    return kinds;
}

// The run whose stretch a log index lies in: the last one started at or
// before it.
std::string runAt(const Replay &replay, std::size_t index)
{
    // Relies on the marks coming in rising index order. With "start A" at 10, "exit A 0" at 20 and
    // "start E" at 30, index 25 still gives A, since an exit does not end a stretch, and 30 gives
    // E. An index before the first start gives an empty name, which is no control's.
    std::string run;
    for (const auto &[at, text] : replay.marks) {
        if (at > index)
            break;
        std::vector<std::string> words = wordsOf(text);
        if (words.size() == 2 && words[0] == "start")
            run = words[1];
    }
    return run;
}

// Runs that are there to go wrong: judgeReplay does not fail a state for what their own targets
// hold.
bool isControl(const std::string &run) { return run == "C" || run == "E" || run == "F" || run == "G"; }

// The controls that damage the card by design, in whose stretches the next
// run meets damage that is not the tool's.
bool damagesCard(const std::string &run) { return run == "E" || run == "F" || run == "G"; }

// A null pointer means no such report was read, which differs from a report that was read and
// names nothing; judgeReplay fails a state on the first and not on the second.
const Findings *findingsOf(const Replay &replay, const std::string &file)
{
    auto found = replay.findings.find(file);
    return found == replay.findings.end() ? nullptr : &found->second;
}

// Why a state has no report: how each machine given it ended.
std::string machineOf(const Replay &replay, std::size_t id)
{
    std::vector<std::string> told;
    for (const Machine &machine : replay.machines) {
        if (std::find(machine.states.begin(), machine.states.end(), id) == machine.states.end())
            continue;
        std::string last = machine.lastLines;
        std::replace(last.begin(), last.end(), '\n', ' ');
        while (!last.empty() && last.back() == ' ')
            last.pop_back();
        // The id was just found in this list, so front() has an element to read. A machine given 3
        // 4 5 whose status is 1 and which left no other lines reads "its machine of 3 states from
        // 3 ended 1, saying nothing".
        told.push_back("its machine of " + std::to_string(machine.states.size()) + " states from " +
                       std::to_string(machine.states.front()) + " ended " +
                       (machine.status.empty() ? "unknown" : machine.status) +
                       (last.empty() ? ", saying nothing" : ", its last lines: " + last));
    }
    return told.empty() ? "no machine was given it" : joined(told, "; then ");
}

// "ID WAY..." lines: how each state is to be judged.
void readWays(const std::string &text, std::map<std::size_t, std::vector<std::string>> &ways)
{
    for (const std::string &line : linesOf(text)) {
        std::vector<std::string> words = wordsOf(line);
        // assign replaces what an earlier file said of the same state, so the last line read
        // counts here, unlike in readReports, where the first does.
        if (words.size() >= 2 && isNumber(words[0]))
            ways[numberOf(words[0])].assign(words.begin() + 1, words.end());
    }
}

} // namespace

Findings findingsIn(const std::string &text)
{
    Findings findings;
    for (const std::string &line : linesOf(text)) {
        // Kinds hold spaces themselves, so the count is what follows the last one: "lost clusters
        // 3" gives the kind "lost clusters" and 3. Lines that don't end in a number are passed
        // over.
        std::size_t space = line.find_last_of(' ');
        if (space == std::string::npos || !isNumber(line.substr(space + 1)))
            continue;
        // A kind named on several lines adds up, so "lost clusters 3" and "lost clusters 2" make
        // 5.
        findings[line.substr(0, space)] += static_cast<int>(numberOf(line.substr(space + 1)));
    }
    return findings;
}

// Off FAT a state is judged one way, mounted. On FAT, damage beyond what every cut leaves calls
// for the two ways that also take a next run, and so does each nextEvery-th id as a sample: with
// 5, ids 0, 5 and 10. A nextEvery of 0 turns the sample off, and the test for it also keeps the
// remainder from dividing by 0.
std::vector<std::string> waysOf(const std::string &fs, const Findings &raw, std::size_t id, std::size_t nextEvery)
{
    if (!isFat(fs))
        return {"mounted"};
    bool beyond = std::any_of(raw.begin(), raw.end(), [](const auto &found) { return !everyCutLeaves(found.first); });
    if (beyond || (nextEvery > 0 && id % nextEvery == 0))
        return {"raw", "fsck"};
    return {"repaired"};
}

void readReports(const std::string &text, std::map<std::pair<std::size_t, std::string>, Report> &reports)
{
    for (const std::string &line : linesOf(text)) {
        std::vector<std::string> words = wordsOf(line);
        // A line with an id and a way but nothing after them is no report, so the state goes on
        // counting as never judged that way.
        if (words.size() < 3 || !isNumber(words[0]))
            continue;
        const std::string &way = words[1];
        if (way != "mounted" && way != "repaired" && way != "raw" && way != "fsck")
            continue;
        // For example "12 raw A=SUM nextA=0:SUM2 leftoverA" gives sums[A]=SUM, next[A]="0:SUM2"
        // and the flag leftoverA. The test for '=' comes before the one for "next", since a word
        // without it has no value to split off.
        Report report;
        for (std::size_t w = 2; w < words.size(); w++) {
            const std::string &word = words[w];
            std::size_t equals = word.find('=');
            if (word == "unmountable")
                report.unmountable = true;
            else if (equals == std::string::npos)
                report.flags.insert(word);
            else if (word.compare(0, 4, "next") == 0)
                report.next[word.substr(4, equals - 4)] = word.substr(equals + 1);
            else
                report.sums[word.substr(0, equals)] = word.substr(equals + 1);
        }
        // emplace leaves an existing entry alone, so the first report of a state and way stands.
        // readReplay's name order decides which one that is.
        reports.emplace(std::make_pair(numberOf(words[0]), way), report);
    }
}

// Takes three shapes of line: "empty SUM", "RUN whole SUM" and "RUN old SUM". A run may lack
// either of its sums, and classOf then can't give it that class.
Sums sumsIn(const std::string &text)
{
    Sums sums;
    for (const std::string &line : linesOf(text)) {
        std::vector<std::string> words = wordsOf(line);
        if (words.size() == 2 && words[0] == "empty")
            sums.empty = words[1];
        else if (words.size() == 3 && words[1] == "whole")
            sums.whole[words[0]] = words[2];
        else if (words.size() == 3 && words[1] == "old")
            sums.old[words[0]] = words[2];
    }
    return sums;
}

// The order of the tests decides ties: a run whose old and new files have the same sum is whole,
// and a sum known as the run's own is never called empty. Whatever matches nothing is torn.
std::string classOf(const Sums &sums, const std::string &run, const std::string &sum)
{
    auto whole = sums.whole.find(run);
    auto old = sums.old.find(run);
    if (sum == "absent")
        return "absent";
    if (whole != sums.whole.end() && sum == whole->second)
        return "whole";
    if (old != sums.old.end() && sum == old->second)
        return "old";
    if (sum == sums.empty)
        return "empty";
    return "torn";
}

Machine machineIn(const std::string &text)
{
    Machine machine;
    for (const std::string &line : linesOf(text)) {
        std::vector<std::string> words = wordsOf(line);
        // Only the first "states" and "status" lines are taken as the machine's own record. Later
        // ones fall through to lastLines, so that output which happens to begin with those words
        // can't overwrite it.
        if (!words.empty() && words[0] == "states" && machine.states.empty()) {
            for (std::size_t w = 1; w < words.size(); w++)
                machine.states.push_back(numberOf(words[w]));
        } else if (words.size() == 2 && words[0] == "status" && machine.status.empty()) {
            machine.status = words[1];
        } else {
            machine.lastLines += line + "\n";
        }
    }
    return machine;
}

// Without the states or the sums nothing can be judged, so their lack is an error told in why.
// Other files are optional here: what they would have said shows up later as a state never judged
// or without a report.
bool readReplay(const std::string &dir, const std::string &fs, Replay &replay, std::string &why)
{
    // Starts afresh, so that a Replay used before brings no marks, reports or machines along.
    replay = Replay{};
    replay.fs = fs;
    std::string text;
    if (!readFile(dir + "/states", text)) {
        why = "no states";
        return false;
    }
    for (const std::string &line : linesOf(text)) {
        std::vector<std::string> words = wordsOf(line);
        if (words.size() >= 3 && words[0] == "mark" && isNumber(words[1])) {
            // Finds the second space, so that the mark's text stays as written: "mark 12 start A"
            // is stored as "start A" under 12.
            std::size_t after = line.find(' ', line.find(' ') + 1);
            replay.marks[numberOf(words[1])] = line.substr(after + 1);
        } else if (words.size() >= 5 && words[0] == "state" && isNumber(words[1])) {
            // "state 4 120 2 123 A=old B=any" becomes id 4, through 120, kept "2", last 123, and
            // wanted old for A and any for B.
            Replay::State state;
            state.id = numberOf(words[1]);
            state.through = numberOf(words[2]);
            // Kept as text because "-", a state at a flush, must stay apart from "0", a subset
            // that holds no write.
            state.kept = words[3];
            state.last = numberOf(words[4]);
            for (std::size_t w = 5; w < words.size(); w++) {
                std::size_t equals = words[w].find('=');
                if (equals != std::string::npos)
                    state.wanted.emplace_back(words[w].substr(0, equals), words[w].substr(equals + 1));
            }
            replay.states.push_back(state);
        }
    }
    if (!readFile(dir + "/sums", text)) {
        why = "no sums";
        return false;
    }
    replay.sums = sumsIn(text);
    DIR *listing = opendir(dir.c_str());
    if (listing == nullptr) {
        why = "the folder can't be listed";
        return false;
    }
    std::vector<std::string> names;
    while (const dirent *entry = readdir(listing))
        names.emplace_back(entry->d_name);
    closedir(listing);
    // In name order, so that a state judged again (judgedAgain...) comes
    // after its first machine's files, and a first line counts.
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        // The listing also brings "." and "..", which open but can't be read as files, so they are
        // dropped here with whatever else is unreadable.
        if (!readFile(dir + "/" + name, text))
            continue;
        // Prefixes, so judgedAgain files are read as reports too, and both findings4.raw and
        // findingsAfter4.raw go into findings, told apart by their full names as keys.
        if (name.compare(0, 6, "judged") == 0)
            readReports(text, replay.reports);
        else if (name.compare(0, 4, "ways") == 0)
            readWays(text, replay.ways);
        else if (name.compare(0, 8, "findings") == 0)
            replay.findings[name] = findingsIn(text);
        else if (name.compare(0, 7, "machine") == 0)
            replay.machines.push_back(machineIn(text));
    }
    return true;
}

// Gives at most one line a state, for the first of its ways without a report, since the whole
// state is to be judged again. A report of an unmountable state counts as judged.
std::vector<std::string> unjudgedStates(const Replay &replay)
{
    std::vector<std::string> unjudged;
    for (const Replay::State &state : replay.states) {
        auto ways = replay.ways.find(state.id);
        if (ways == replay.ways.end()) {
            unjudged.push_back(std::to_string(state.id) + " was never given a way to be judged");
            continue;
        }
        for (const std::string &way : ways->second) {
            if (replay.reports.count({state.id, way}) == 0) {
                unjudged.push_back(std::to_string(state.id) + " " + way + " never judged: " + machineOf(replay, state.id));
                break;
            }
        }
    }
    return unjudged;
}

Verdicts judgeReplay(const Replay &replay)
{
    Verdicts verdicts;
    std::map<std::string, int> count;
    std::map<std::string, int> kinds;
    int damaged = 0;
    const std::string &fs = replay.fs;
    // Names the controls that must be caught on this file system, at 0, so that one never seen is
    // still found at the end and failed. The count() tests below keep a control from being tallied
    // where it isn't expected, as F's torn target on vfat.
    verdicts.caught["C torn or empty"] = 0;
    if (fs == "exfat")
        verdicts.caught["F torn or empty"] = 0;
    if (fs == "vfat") {
        verdicts.caught["E over clusters the FAT shows free"] = 0;
        verdicts.caught["E changed on the card as the storage kept it"] = 0;
        verdicts.caught["G cross-linked at a flush"] = 0;
    }
    for (const Replay::State &state : replay.states) {
        // Collects every reason to fail this state; left empty, the state passes. out collects
        // what is shown either way.
        std::string bad;
        // Goes by the last entry held, not by through: a subset may reach past the flush into the
        // stretch of a later run.
        std::string in = runAt(replay, state.last);
        std::string out = std::to_string(state.id) + " through entry " + std::to_string(state.through) +
                          (state.kept == "-" ? "" : " and " + state.kept + " writes after it");
        // What the tool's steps keep a cut from leaving (the clusters on
        // the storage before an entry names them), whatever the next run
        // makes of it; in a stretch of E's, E's own.
        const Findings *raw = findingsOf(replay, "findings" + std::to_string(state.id) + ".raw");
        if (isFat(fs) && raw != nullptr && raw->count("entry over a free cluster") != 0) {
            if (in == "E")
                verdicts.caught["E over clusters the FAT shows free"]++;
            else if (!damagesCard(in))
                bad += " an entry over clusters the FAT shows free";
        }
        // A flush leaves nothing half-written by the kernel: a state of
        // every write up to one, outside the stretches of the controls that
        // damage the card, has no names that mix data and no entry that fsck
        // would delete, whatever the cache kept before.
        if (isFat(fs) && raw != nullptr && state.kept == "-") {
            // G's cross-link is what this control is there to show, so it is tallied here, while
            // the check below leaves G's stretch out.
            if (in == "G" && raw->count("cross-linked files") != 0 &&
                verdicts.caught.count("G cross-linked at a flush") != 0)
                verdicts.caught["G cross-linked at a flush"]++;
            for (const char *kind : {"cross-linked files", "size and cluster chain differ", "entry checksum wrong"})
                if (raw->count(kind) != 0 && !damagesCard(in))
                    bad += std::string(" at a flush: ") + kind;
        }
        auto ways = replay.ways.find(state.id);
        // Stands in for a state without ways: the loop then runs no times, and the state is failed
        // after it.
        std::vector<std::string> none;
        for (const std::string &way : ways == replay.ways.end() ? none : ways->second) {
            // These two ways also report a next run and the card's state after it. The other two
            // end with the checks of the targets.
            bool judgedFurther = way == "raw" || way == "fsck";
            if (way != "mounted")
                out += ", " + way + ":";
            auto found = replay.reports.find({state.id, way});
            if (found == replay.reports.end()) {
                bad += " " + way + " never judged (" + machineOf(replay, state.id) + ")";
                continue;
            }
            const Report &report = found->second;
            if (report.unmountable) {
                bad += " " + way + " unmountable";
                continue;
            }
            for (const auto &[run, want] : state.wanted) {
                auto sum = report.sums.find(run);
                std::string got = classOf(replay.sums, run, sum == report.sums.end() ? "" : sum->second);
                // Must come after classOf, which would give a missing sum some class as if it had
                // been read.
                if (sum == report.sums.end())
                    got = "unread";
                out += " " + run + "=" + got;
                // Mounted is the one way its file system has, so its keys go without a prefix: "A
                // whole", but "raw A whole" and "fsck A whole" on FAT.
                count[(way == "mounted" ? "" : way + " ") + run + " " + got]++;
                // For these controls a torn or empty target is the catch and not a failure, so the
                // checks below are skipped whatever they hold.
                if (run == "C" || run == "F") {
                    if ((got == "torn" || got == "empty") && verdicts.caught.count(run + " torn or empty") != 0)
                        verdicts.caught[run + " torn or empty"]++;
                    continue;
                }
                if (isControl(run))
                    continue;
                // Where any is wanted, old, whole and absent all pass. Old and whole demand just
                // that, so an absent target fails both.
                if (got == "torn" || got == "empty" || got == "unread" || (want == "old" && got != "old") ||
                    (want == "whole" && got != "whole"))
                    bad += " " + way + " " + run + " " + got + " where " + want;
                if (!judgedFurther) {
                    if (report.flags.count("leftover" + run) != 0)
                        bad += " " + run + "'s sibling left by the next run";
                    continue;
                }
                // The target itself was judged above even here; only the next run's outcome is
                // left out, as it started from a card damaged on purpose.
                if (damagesCard(in))
                    continue;
                auto next = report.next.find(run);
                // The value is STATUS:SUM, so "0:SUM2" gives status 0 and SUM2. The next run must
                // both end 0 and leave the whole new file; a run with no value fails as
                // unreported.
                std::string status = next == report.next.end() ? "" : next->second.substr(0, next->second.find(':'));
                std::string sum2 = next == report.next.end() ? "" : next->second.substr(next->second.find(':') + 1);
                if (status != "0" || classOf(replay.sums, run, sum2) != "whole")
                    bad += " the next run on " + run + " ended " + (status.empty() ? "unreported" : status) +
                           " with TARGET " + classOf(replay.sums, run, sum2);
                if (report.flags.count("othersChanged" + run) != 0)
                    bad += " the next run on " + run + " changed other files";
                if (report.flags.count("leftover" + run) != 0)
                    bad += " " + run + "'s sibling left by the next run";
            }
            if (!judgedFurther)
                continue;
            // Looked for in the raw way alone, since the fsck way would show the card after a
            // repair.
            if (way == "raw" && report.flags.count("changedE") != 0 &&
                verdicts.caught.count("E changed on the card as the storage kept it") != 0)
                verdicts.caught["E changed on the card as the storage kept it"]++;
            const Findings *before = findingsOf(replay, "findings" + std::to_string(state.id) + "." + way);
            const Findings *after = findingsOf(replay, "findingsAfter" + std::to_string(state.id) + "." + way);
            // Shown as information: damage found before the next run does not fail the state here,
            // only growth does, further down.
            if (before != nullptr && !before->empty()) {
                std::vector<std::string> names;
                for (const auto &[kind, n] : *before)
                    names.push_back(kind);
                out += " fsck: " + joined(names, ", ");
                // Counted for raw alone, so that a state judged both raw and fsck is one damaged
                // state. kinds likewise counts states, not how often a report names the kind.
                if (way == "raw") {
                    damaged++;
                    for (const auto &[kind, n] : *before)
                        kinds[kind]++;
                }
            }
            if (damagesCard(in))
                continue;
            if (report.flags.count("kernelError") != 0)
                bad += " " + way + ": the kernel found the card damaged";
            if (report.flags.count("readOnly") != 0)
                bad += " " + way + ": the card read-only after the next run";
            if (report.flags.count("fillChanged") != 0)
                bad += " " + way + ": a file filling the card changed the others";
            // A missing report after the next run is a failure, not a clean result, and leaves
            // nothing to compare.
            if (after == nullptr) {
                bad += " " + way + ": fsck -n could not run after the next run";
                continue;
            }
            // With no report from before, whatever the later one names counts as new, but for the
            // free cluster count, which worse leaves out.
            std::vector<std::string> grown = worse(before == nullptr ? Findings{} : *before, *after);
            if (!grown.empty())
                bad += " " + way + ": fsck -n finds more after the next run: " + joined(grown, ", ");
        }
        // Without this a state that no ways file names would pass, since none of the checks in the
        // loop ran for it.
        if (ways == replay.ways.end())
            bad += " never given a way to be judged";
        if (bad.empty()) {
            verdicts.lines.push_back(fs + ": state " + out);
        } else {
            verdicts.lines.push_back(fs + ": state " + out + ": FAILED:" + bad);
            verdicts.failedStates++;
        }
    }
    std::vector<std::string> summary;
    for (const auto &[key, n] : count)
        summary.push_back(key + " " + std::to_string(n));
    std::string counted = std::to_string(replay.states.size()) + " states; " + joined(summary, ", ");
    if (isFat(fs)) {
        counted += "; fsck -n found damage in " + std::to_string(damaged) + " as the storage kept them";
        for (const auto &[kind, n] : kinds)
            counted += ", " + kind + " in " + std::to_string(n);
    }
    verdicts.lines.push_back(fs + ": " + counted);
    std::vector<std::string> caught;
    // A replay in which an expected control was never caught fails even with no bad state, because
    // its checks have not been shown to notice such damage.
    for (const auto &[control, n] : verdicts.caught) {
        caught.push_back(control + " in " + std::to_string(n));
        if (n == 0)
            verdicts.failures.push_back(fs + ": FAILED: the control never caught: " + control);
    }
    verdicts.lines.push_back(fs + ": controls caught: " + joined(caught, ", "));
    // Puts the failed controls last, below the counts. They stay in failures as well, which
    // stateJudge tests along with failedStates for its exit status.
    verdicts.lines.insert(verdicts.lines.end(), verdicts.failures.begin(), verdicts.failures.end());
    return verdicts;
}
