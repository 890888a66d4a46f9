// The states a power cut could leave, rebuilt from a small hand-made write
// log: a flush, writes, a mark, a forced write, a discard.

#include <gtest/gtest.h>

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
    write(3, 'd', logForcedUnitAccess),     // 5: so are 3 and 4, and this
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

TEST(WriteLog, GivesTheStateAtEachFlushAndForcedWriteAndSubsetsBetween)
{
    std::vector<CrashState> states = crashStates(handMade, 2, markSector, 3, 42);

    // The mark; its stretch's older half {3}, newer half {4} and three
    // subsets of {3, 4}; the forced write; its stretch's halves {6}, {7}
    // and three subsets of {6, 7}.
    ASSERT_EQ(states.size(), 12u);
    EXPECT_EQ(states[0].guaranteedThrough, 2u);
    EXPECT_FALSE(states[0].subset);
    EXPECT_EQ(sectorsAfter(states[0]), "a...");
    EXPECT_EQ(states[1].kept, std::vector<std::size_t>{3});
    EXPECT_EQ(states[2].kept, std::vector<std::size_t>{4});
    EXPECT_EQ(states[6].guaranteedThrough, 5u);
    EXPECT_FALSE(states[6].subset);
    EXPECT_EQ(sectorsAfter(states[6]), "abcd");
    EXPECT_EQ(states[7].kept, std::vector<std::size_t>{6});
    EXPECT_EQ(states[8].kept, std::vector<std::size_t>{7});
    for (std::size_t i : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 10u, 11u}) {
        SCOPED_TRACE("state " + std::to_string(i));
        const CrashState &state = states[i];
        EXPECT_TRUE(state.subset);
        EXPECT_EQ(state.guaranteedThrough, i < 6 ? 2u : 5u);
        for (std::size_t kept : state.kept)
            EXPECT_TRUE(i < 6 ? kept == 3 || kept == 4 : kept == 6 || kept == 7) << kept;
        std::string letters = sectorsAfter(state);
        std::string expected = i < 6 ? "a..." : "abcd";
        for (std::size_t kept : state.kept) {
            if (kept == 3)
                expected[1] = 'b';
            if (kept == 4)
                expected[2] = 'c';
            if (kept == 6)
                expected[1] = 'z';
            if (kept == 7)
                expected[2] = '0';
        }
        EXPECT_EQ(letters, expected);
    }
    // The same seed gives the same states; the subsets over all seeds are
    // every subset of a stretch.
    std::vector<CrashState> again = crashStates(handMade, 2, markSector, 3, 42);
    for (std::size_t i = 0; i < states.size(); i++)
        EXPECT_EQ(again[i].kept, states[i].kept);
    std::set<std::vector<std::size_t>> seen;
    for (std::uint64_t seed = 0; seed < 64; seed++)
        seen.insert(crashStates(handMade, 2, markSector, 1, seed)[3].kept);
    EXPECT_EQ(seen.size(), 4u);
}

} // namespace
