// The crash replay's verdicts on made-up folders of reports: what the
// judging machines and fsck left, read back whole whatever their size, each
// fault a row that must fail its state with its reason, the controls
// counted by their own judge only, and a state no machine reported on
// named with why.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stateVerdicts.h"
#include "testSupport.h"

namespace {

const std::string whole = "11111111111111111111111111111111";
const std::string small = "22222222222222222222222222222222";
const std::string old = "33333333333333333333333333333333";
const std::string oldC = "44444444444444444444444444444444";
const std::string oldF = "55555555555555555555555555555555";
const std::string empty = "d41d8cd98f00b204e9800998ecf8427e";
const std::string torn = "99999999999999999999999999999999";

const std::string sums = "A whole " + whole + "\nC whole " + whole + "\nB whole " + small + "\nE whole " + small +
                         "\nA old " + old + "\nB old " + old + "\nC old " + oldC + "\nF old " + oldF +
                         "\nempty " + empty + "\n";

// The marks of a recording: F from 10, A from 20, B from 30, E from 40, G
// from 44, C from 50.
const std::string marks = "mark 10 start F\nmark 12 exit F 0\nmark 20 start A\nmark 28 exit A 0\n"
                          "mark 30 start B\nmark 38 exit B 0\nmark 40 start E\nmark 42 exit E 0\n"
                          "mark 44 start G\nmark 46 exit G 0\nmark 50 start C\nmark 54 exit C 0\nmark 60 end\n";

// A state of every write up to entry LAST and KEPT after it ("-": none, a
// flush's).
std::string stateLine(std::size_t id, std::size_t last, const std::string &wanted, const std::string &kept = "-")
{
    return "state " + std::to_string(id) + " " + std::to_string(last) + " " + kept + " " + std::to_string(last) +
           " " + wanted + (wanted.find("C=") == std::string::npos ? " C=any" : "") + " E=any F=any\n";
}

// A FAT line for a state and way: every target as a good run leaves it.
std::string reportLine(std::size_t id, const std::string &way, const std::string &extra = "")
{
    std::string line = std::to_string(id) + " " + way + " A=" + whole + " B=" + small + " C=" + oldC +
                       " E=absent F=absent";
    if (way == "raw" || way == "fsck")
        line += " nextA=0:" + whole + " nextB=0:" + small;
    return line + extra + "\n";
}

struct Folder {
    TempDir dir;
    std::string states = marks, ways, judged;
    void write()
    {
        writeFile(dir / "states", states);
        writeFile(dir / "ways", ways);
        writeFile(dir / "sums", sums);
        if (!judged.empty())
            writeFile(dir / "judged0", judged);
    }
    Verdicts verdicts(const std::string &fs = "vfat")
    {
        write();
        Replay replay;
        std::string why;
        EXPECT_TRUE(readReplay(dir.path(), fs, replay, why)) << why;
        return judgeReplay(replay);
    }
};

std::string failureOf(const Verdicts &verdicts, std::size_t id)
{
    std::string prefix = "vfat: state " + std::to_string(id) + " ";
    for (const std::string &line : verdicts.lines) {
        if (line.compare(0, prefix.size(), prefix) == 0) {
            std::size_t failed = line.find(": FAILED:");
            return failed == std::string::npos ? "" : line.substr(failed + 9);
        }
    }
    return "no line";
}

// Eight machines' reports of ten states each, each state judged raw and
// after fsck: every line is there, and every one is read, however many the
// files hold and in whatever order they come.
TEST(StateVerdicts, ReadsEveryReportOfEveryMachine)
{
    Folder folder;
    for (std::size_t machine = 0; machine < 8; machine++) {
        std::string lines = "[    5.1] console noise\n";
        for (std::size_t id = machine * 10; id < machine * 10 + 10; id++) {
            folder.states += stateLine(id, 50, "A=whole B=whole C=any");
            folder.ways += std::to_string(id) + " raw fsck\n";
            lines += reportLine(id, id % 2 == 0 ? "raw" : "fsck") + reportLine(id, id % 2 == 0 ? "fsck" : "raw");
        }
        writeFile(folder.dir / ("judged" + std::to_string(machine * 10)), lines);
    }
    for (std::size_t id = 0; id < 80; id++) {
        for (const char *way : {".raw", ".fsck"})
            writeFile(folder.dir / ("findingsAfter" + std::to_string(id) + way), "");
    }
    Verdicts verdicts = folder.verdicts();
    Replay replay;
    std::string why;
    ASSERT_TRUE(readReplay(folder.dir.path(), "vfat", replay, why));
    EXPECT_EQ(replay.reports.size(), 160u);
    EXPECT_TRUE(unjudgedStates(replay).empty());
    EXPECT_EQ(verdicts.failedStates, 0u);
    for (std::size_t id = 0; id < 80; id++)
        EXPECT_EQ(failureOf(verdicts, id), "") << id;
}

// A row: where the state lies, what it wants, the report's changes, what
// fsck found before and after, and what the verdict must say ("" none).
struct Row {
    const char *name;
    std::size_t last;
    const char *wanted;
    std::string targets;     // appended to both lines: what a target held
    std::string raw;         // appended to the raw line: flags
    std::string foundRaw;    // findingsID.raw
    std::string foundAfter;  // findingsAfterID.raw
    const char *failure;
    const char *kept = "-";  // writes kept after the flush
};

TEST(StateVerdicts, FailsEachFaultWithItsReason)
{
    const std::vector<Row> rows = {
        {"all as it should be", 35, "A=whole B=any", "", "", "", "", ""},
        {"A torn", 35, "A=whole B=any", " A=" + torn, "", "", "", " raw A torn where whole fsck A torn where whole"},
        {"B empty", 35, "A=whole B=any", " B=" + empty, "", "", "", " raw B empty where any fsck B empty where any"},
        {"B whole before it began", 25, "A=any B=old", "", "", "", "",
         " raw B whole where old fsck B whole where old"},
        {"A absent once flushed", 35, "A=whole B=any", " A=absent", "", "", "",
         " raw A absent where whole fsck A absent where whole"},
        {"A and B old while A ran", 25, "A=any B=old", " A=" + old + " B=" + old, "", "", "", ""},
        {"the next run failed", 35, "A=whole B=any", "", " nextA=255:" + whole, "", "",
         " the next run on A ended 255 with TARGET whole"},
        {"the next run left TARGET old", 35, "A=whole B=any", "", " nextB=0:" + old, "", "",
         " the next run on B ended 0 with TARGET old"},
        {"the next run changed others", 35, "A=whole B=any", "", " othersChangedA", "", "",
         " the next run on A changed other files"},
        {"a sibling left", 35, "A=whole B=any", "", " leftoverB", "", "", " B's sibling left by the next run"},
        {"the kernel found damage", 35, "A=whole B=any", "", " kernelError", "", "",
         " raw: the kernel found the card damaged"},
        {"read-only", 35, "A=whole B=any", "", " readOnly", "", "", " raw: the card read-only after the next run"},
        {"the fill changed a file", 35, "A=whole B=any", "", " fillChanged", "", "",
         " raw: a file filling the card changed the others"},
        {"an entry over a free cluster in B's stretch", 35, "A=whole B=any", "", "", "entry over a free cluster 1\n",
         "", " an entry over clusters the FAT shows free"},
        {"fsck finds more after", 35, "A=whole B=any", "", "", "lost clusters 2\n",
         "lost clusters 3\ncross-linked files 1\n",
         " raw: fsck -n finds more after the next run: cross-linked files, lost clusters"},
        {"the free count off after, as after any write", 35, "A=whole B=any", "", "", "lost clusters 2\n",
         "lost clusters 2\nfree cluster count wrong 1\n", ""},
        {"E's entry over a free cluster: E's, not the tool's", 41, "A=whole B=whole", "",
         " nextA=255:" + whole + " kernelError changedE", "entry over a free cluster 1\n", "cross-linked files 1\n",
         ""},
        {"a control's target torn", 52, "A=whole B=whole", " C=" + torn + " F=" + torn, "", "", "", ""},
        {"names cross-linked at a flush", 35, "A=whole B=any", "", "", "cross-linked files 1\nlost clusters 1\n",
         "cross-linked files 1\nlost clusters 1\n", " at a flush: cross-linked files"},
        {"a chain longer than its size at a flush", 35, "A=whole B=any", "", "", "size and cluster chain differ 1\n",
         "size and cluster chain differ 1\n", " at a flush: size and cluster chain differ"},
        {"an exFAT entry set torn at a flush", 35, "A=whole B=any", "", "", "entry checksum wrong 1\n",
         "entry checksum wrong 1\n", " at a flush: entry checksum wrong"},
        {"a rename's names cross-linked between flushes", 35, "A=whole B=any", "", "", "cross-linked files 1\n",
         "cross-linked files 1\n", "", "2"},
        {"what every cut leaves, at a flush", 35, "A=whole B=any", "", "", "lost clusters 1\nFATs differ 1\n"
         "free cluster count wrong 1\n", "lost clusters 1\nFATs differ 1\n", ""},
        {"names cross-linked at a flush in F's stretch", 11, "A=old B=old", " A=" + old + " B=" + old, "",
         "cross-linked files 1\n", "cross-linked files 1\n", ""},
        {"unmountable", 35, "A=whole B=any", "", " unmountable", "", "", " raw unmountable"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Folder folder;
        folder.states += stateLine(7, row.last, row.wanted, row.kept);
        folder.ways = "7 raw fsck\n";
        std::string raw = reportLine(7, "raw"), fsck = reportLine(7, "fsck");
        raw.pop_back();
        fsck.pop_back();
        folder.judged = raw + row.targets + row.raw + "\n" + fsck + row.targets + "\n";
        writeFile(folder.dir / "findings7.raw", row.foundRaw);
        writeFile(folder.dir / "findingsAfter7.raw", row.foundAfter);
        writeFile(folder.dir / "findings7.fsck", "");
        writeFile(folder.dir / "findingsAfter7.fsck", "");
        Verdicts verdicts = folder.verdicts();
        EXPECT_EQ(failureOf(verdicts, 7), row.failure);
        EXPECT_EQ(verdicts.failedStates, row.failure[0] == '\0' ? 0u : 1u);
    }
}

// Each control is counted by its own judge alone: F and C by the targets
// read back, E's entry over a free cluster by fsck -n on the state as the
// storage kept it (the free-cluster rule), E changed only on the raw card,
// G's names cross-linked only in a state of every write up to a flush.
// Taken out, a judge leaves its control uncaught, and that fails.
TEST(StateVerdicts, CountsEachControlByItsOwnJudgeOnly)
{
    struct Case {
        const char *fs;
        std::string raw, foundRaw, fsck;
        std::vector<std::string> uncaught;
        std::string foundG = "cross-linked files 1\n";  // in a state of G's
        const char *keptG = "-";
    };
    const std::string f = " F=" + torn, c = " C=" + torn;
    const std::string g = "G cross-linked at a flush";
    const std::vector<Case> cases = {
        {"vfat", c + " changedE", "entry over a free cluster 1\n", "", {g}, ""},
        {"vfat", c + " changedE", "entry over a free cluster 1\n", "", {g}, "cross-linked files 1\n", "3"},
        {"vfat", c + " changedE", "entry over a free cluster 1\ncross-linked files 1\n", "", {g}, ""},
        {"vfat", c + " changedE", "entry over a free cluster 1\n", "", {}},
        {"vfat", c, "entry over a free cluster 1\n", "", {"E changed on the card as the storage kept it"}},
        {"vfat", c + " changedE", "", "", {"E over clusters the FAT shows free"}},
        // Changed after fsck -a is not the raw judge's catch.
        {"vfat", c, "entry over a free cluster 1\n", " changedE", {"E changed on the card as the storage kept it"}},
        {"vfat", "", "entry over a free cluster 1\n", c + " changedE",
         {"E changed on the card as the storage kept it"}},
        {"exfat", c + f, "", "", {}},
        {"exfat", c, "", "", {"F torn or empty"}},
        {"exfat", f, "", "", {"C torn or empty"}},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.fs + test.raw + "|" + test.foundRaw + "|" + test.fsck);
        Folder folder;
        folder.states += stateLine(3, 41, "A=whole B=whole") + stateLine(4, 45, "A=whole B=whole", test.keptG);
        folder.ways = "3 raw fsck\n4 repaired\n";
        writeFile(folder.dir / "judged4", reportLine(4, "repaired"));
        writeFile(folder.dir / "findings4.raw", test.foundG);
        std::string raw = reportLine(3, "raw"), fsck = reportLine(3, "fsck");
        raw.pop_back();
        fsck.pop_back();
        folder.judged = raw + test.raw + "\n" + fsck + test.fsck + "\n";
        writeFile(folder.dir / "findings3.raw", test.foundRaw);
        for (const char *name : {"findingsAfter3.raw", "findings3.fsck", "findingsAfter3.fsck"})
            writeFile(folder.dir / name, "");
        Verdicts verdicts = folder.verdicts(test.fs);
        std::vector<std::string> uncaught;
        for (const auto &[control, n] : verdicts.caught) {
            if (n == 0)
                uncaught.push_back(control);
        }
        EXPECT_EQ(uncaught, test.uncaught);
        EXPECT_EQ(verdicts.failures.size(), test.uncaught.size());
        EXPECT_EQ(verdicts.failedStates, 0u);
    }
}

// A state no machine reported on is named with how its machine ended, to
// be judged again; once a second machine has reported, it is judged.
TEST(StateVerdicts, NamesAStateNoMachineReportedWithWhyAndTakesTheReportOfTheNextMachine)
{
    Folder folder;
    folder.states += stateLine(0, 35, "A=whole B=any") + stateLine(1, 35, "A=whole B=any");
    folder.ways = "0 mounted\n1 mounted\n";
    folder.judged = "0 mounted A=" + whole + " B=" + small + " C=" + oldC + "\n";
    writeFile(folder.dir / "machine0", "states 0 1\nstatus 124\narmhfMachine: out of time after 600 s\n");
    folder.write();
    Replay replay;
    std::string why;
    ASSERT_TRUE(readReplay(folder.dir.path(), "ext4", replay, why)) << why;
    EXPECT_EQ(unjudgedStates(replay),
              std::vector<std::string>{"1 mounted never judged: its machine of 2 states from 0 ended 124, its last "
                                       "lines: armhfMachine: out of time after 600 s"});
    Verdicts verdicts = judgeReplay(replay);
    EXPECT_EQ(verdicts.failedStates, 1u);

    writeFile(folder.dir / "judgedAgain1", "1 mounted A=" + whole + " B=" + old + " C=" + torn + "\n");
    writeFile(folder.dir / "machineAgain1", "states 1\nstatus 0\n");
    ASSERT_TRUE(readReplay(folder.dir.path(), "ext4", replay, why)) << why;
    EXPECT_TRUE(unjudgedStates(replay).empty());
    verdicts = judgeReplay(replay);
    EXPECT_EQ(verdicts.failedStates, 0u);
    EXPECT_TRUE(verdicts.failures.empty());
    EXPECT_EQ(verdicts.lines[1], "ext4: state 1 through entry 35 A=whole B=old C=torn E=unread F=unread");
}

TEST(StateVerdicts, JudgesFurtherTheStatesWithDamageBeyondWhatEveryCutLeavesAndEveryNth)
{
    const std::vector<std::string> further{"raw", "fsck"}, once{"repaired"};
    EXPECT_EQ(waysOf("ext4", findingsIn("cross-linked files 1\n"), 0, 8), std::vector<std::string>{"mounted"});
    EXPECT_EQ(waysOf("vfat", findingsIn(""), 8, 8), further);
    EXPECT_EQ(waysOf("vfat", findingsIn(""), 9, 8), once);
    EXPECT_EQ(waysOf("exfat", findingsIn("lost clusters 3\nFATs differ 1\nfree cluster count wrong 1\n"), 9, 8), once);
    EXPECT_EQ(waysOf("exfat", findingsIn("lost clusters 3\ncross-linked files 1\n"), 9, 8), further);
    EXPECT_EQ(waysOf("vfat", findingsIn("entry over a free cluster 1\n"), 9, 8), further);
}

} // namespace
