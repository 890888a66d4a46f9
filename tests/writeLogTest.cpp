// The states a power cut could leave, rebuilt from a small hand-made write
// log: a flush, writes, a mark, a forced write (on the storage alone), a
// discard.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "testSupport.h"
#include "writeLog.h"

namespace {

constexpr std::uint64_t markSector = 100;
constexpr std::size_t markAt = 512 * 100;  // its offset

void put64(std::string &bytes, std::size_t at, std::uint64_t value)
{
    for (int i = 0; i < 8; i++)
        bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i) & 0xff);
}

// The log as the disk's logger writes it: a first sector with the magic
// number and the count, then each entry's sector and its data.
std::string logOf(const std::vector<LogEntry> &entries)
{
    std::string bytes(512, '\0');
    put64(bytes, 0, 0x6a736677736872ull);
    put64(bytes, 8, 1);
    put64(bytes, 16, entries.size());
    bytes[24] = '\0';
    bytes[25] = 2;  // 512, the sector size
    for (const LogEntry &entry : entries) {
        std::string header(512, '\0');
        put64(header, 0, entry.sector);
        put64(header, 8, entry.sectors);
        put64(header, 16, entry.flags);
        bytes += header + entry.data;
    }
    return bytes;
}

LogEntry write(std::uint64_t sector, char fill, std::uint64_t flags = 0)
{
    return {sector, 1, flags, std::string(512, fill)};
}

LogEntry mark(const std::string &text)
{
    std::string data = "tossfile-mark " + text + "\n";
    data.resize(512, '\0');
    return {markSector, 1, logForcedUnitAccess, data};
}

const std::vector<LogEntry> handMade = {
    write(0, 'a'),                          // 0
    {0, 0, logFlush, ""},                   // 1: 0 is on the storage
    mark("start A"),                        // 2
    write(1, 'b'),                          // 3
    write(2, 'c'),                          // 4
    write(3, 'd', logForcedUnitAccess),     // 5: this one alone is on the storage
    write(1, 'z'),                          // 6
    {2, 1, logDiscard, ""},                 // 7
};

// The disk's first four sectors after the state, one letter a sector ('0'
// for zeros, '.' for untouched), and the mark's sector untouched.
std::string sectorsAfter(const CrashState &state)
{
    TempDir dir;
    std::string image = dir / "disk";
    writeFile(image, std::string(markAt + 512, '.'));
    int fd = open(image.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(applyState(handMade, state, markSector, fd));
    close(fd);
    std::string bytes = readFile(image);
    EXPECT_EQ(bytes.substr(markAt), std::string(512, '.')) << "a mark was written onto the disk";
    std::string letters;
    for (std::size_t s = 0; s < 4; s++)
        letters += bytes[512 * s] == '\0' ? '0' : bytes[512 * s];
    return letters;
}

TEST(WriteLog, IsReadBackEntryByEntry)
{
    std::vector<LogEntry> entries;
    std::string why;
    ASSERT_TRUE(readWriteLog(logOf(handMade), entries, why)) << why;
    ASSERT_EQ(entries.size(), handMade.size());
    EXPECT_EQ(entries[5].sector, 3u);
    EXPECT_EQ(entries[5].flags, logForcedUnitAccess);
    EXPECT_EQ(entries[5].data, std::string(512, 'd'));
    EXPECT_EQ(markText(entries[2], markSector), "start A");
    EXPECT_EQ(markText(entries[3], markSector), "");

    EXPECT_FALSE(readWriteLog(std::string(4096, '\0'), entries, why));
    std::string cut = logOf(handMade);
    EXPECT_FALSE(readWriteLog(cut.substr(0, cut.size() - 100), entries, why)) << "a log that ends inside an entry";
}

// What a state's writes put on the first four sectors, by hand: '.'
// untouched, then each kept write in log order.
std::string lettersOf(const std::vector<std::size_t> &kept)
{
    std::string letters = "a...";
    for (std::size_t i : kept) {
        const LogEntry &entry = handMade[i];
        letters[static_cast<std::size_t>(entry.sector)] = (entry.flags & logDiscard) != 0 ? '0' : entry.data[0];
    }
    return letters;
}

bool holds(const std::vector<std::size_t> &kept, std::size_t i)
{
    return std::find(kept.begin(), kept.end(), i) != kept.end();
}

// A forced write is on the storage alone: it is no flush of the writes
// before it, and a state that holds a write completed after it holds it.
TEST(WriteLog, GivesTheStateAtEachFlushAndSubsetsBetweenThatKeepEachForcedWrite)
{
    std::vector<CrashState> states = crashStates(handMade, 2, markSector, 3, 42);

    // The mark; its stretch's older half {3, 4}, newer half {5, 6, 7},
    // three subsets of {3..7}, and the forced write alone, {5}.
    ASSERT_EQ(states.size(), 7u);
    EXPECT_EQ(states[0].guaranteedThrough, 2u);
    EXPECT_FALSE(states[0].subset);
    EXPECT_EQ(sectorsAfter(states[0]), "a...");
    EXPECT_EQ(states[1].kept, (std::vector<std::size_t>{3, 4}));
    EXPECT_EQ(states[2].kept, (std::vector<std::size_t>{5, 6, 7}));
    EXPECT_EQ(states[6].kept, std::vector<std::size_t>{5});
    EXPECT_EQ(sectorsAfter(states[6]), "a..d");
    for (std::size_t i = 1; i < states.size(); i++) {
        SCOPED_TRACE("state " + std::to_string(i));
        const CrashState &state = states[i];
        EXPECT_TRUE(state.subset);
        EXPECT_EQ(state.guaranteedThrough, 2u);
        EXPECT_TRUE(std::is_sorted(state.kept.begin(), state.kept.end()));
        for (std::size_t kept : state.kept)
            EXPECT_TRUE(kept >= 3 && kept <= 7) << kept;
        if (holds(state.kept, 6) || holds(state.kept, 7)) {
            EXPECT_TRUE(holds(state.kept, 5)) << "a write after the forced one, without it";
        }
        EXPECT_EQ(sectorsAfter(state), lettersOf(state.kept));
    }
    // The same seed gives the same states; the subsets over all seeds are
    // every subset of the stretch that holds the forced write wherever it
    // holds a later one: 4 of {3, 4} times {}, {5}, {5, 6}, {5, 7}, {5, 6, 7}
    // (the empty one the mark's), none twice in one seed's states.
    std::vector<CrashState> again = crashStates(handMade, 2, markSector, 3, 42);
    for (std::size_t i = 0; i < states.size(); i++)
        EXPECT_EQ(again[i].kept, states[i].kept);
    std::set<std::vector<std::size_t>> seen;
    for (std::uint64_t seed = 0; seed < 400; seed++) {
        std::set<std::vector<std::size_t>> once;
        std::vector<CrashState> drawn = crashStates(handMade, 2, markSector, 1, seed);
        for (const CrashState &state : drawn)
            once.insert(state.kept);
        EXPECT_EQ(once.size(), drawn.size()) << seed;
        seen.insert(once.begin(), once.end());
    }
    EXPECT_EQ(seen.size(), 20u);
}

} // namespace

// A stretch of a few writes, a file system's own sectors mostly, is taken
// whole: every subset of it but all and none, once each, whatever the seed.
TEST(WriteLog, GivesEverySubsetOfAShortStretchOnce)
{
    const std::vector<LogEntry> shortStretch = {
        mark("start A"),                     // 0
        write(1, 'b'),                       // 1
        write(2, 'c', logForcedUnitAccess),  // 2
        write(3, 'd'),                       // 3
        {0, 0, logFlush, ""},                // 4
        write(1, 'e'),                       // 5
    };
    for (std::uint64_t seed : {1u, 2u}) {
        std::vector<CrashState> states = crashStates(shortStretch, 0, markSector, 3, seed);
        std::vector<std::vector<std::size_t>> kept;
        for (const CrashState &state : states)
            kept.push_back(state.kept);
        // {3} alone has the forced write before it added, {1, 3} too: {2, 3}
        // and {1, 2, 3}, each once.
        EXPECT_EQ(kept, (std::vector<std::vector<std::size_t>>{{}, {1}, {2}, {1, 2}, {2, 3}, {1, 2, 3}, {}})) << seed;
        EXPECT_EQ(states[6].guaranteedThrough, 4u);
    }
}
