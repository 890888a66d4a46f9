/*
 * Checks the random pick and the path it reports. The pick tests fill a directory under a TempDir,
 * most also write the battery bytes to a file beside it, and pass both paths to pickRandomEntry.
 * The expected name is worked out separately, from the directory's own stream order and a seed of
 * seven times the sample. Path composition is tested on its own, without touching a file.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/stat.h>

#include "randomPick.h"
#include "testSupport.h"

namespace {

// The chosen path, the pick's directory closed.
std::string pickedPath(PickResult result)
{
    // Copied out before closePick, so the comparison doesn't lean on a closed result. A failed
    // pick yields "(none)", which equals no expected path and so fails the test readably.
    std::string path = result.status == PickStatus::Chosen ? result.randChosenFileName : "(none)";
    closePick(result);
    return path;
}

TEST(PickRandomEntry, ChoosesTheDrawnCandidateInStreamOrder)
{
    TempDir dir;
    std::string files = dir / "files";
    mkdir(files.c_str(), 0755);
    for (const char *name : {"b", "f", "c", "g", "e", "a", "d", ".hidden"})
        writeFile(files + "/" + name, name);
    mkdir((files + "/sub").c_str(), 0755);

    for (unsigned sample : {0u, 1u, 2u, 3u, 5u, 100u, 0x1234u, 0xffffu}) {
        SCOPED_TRACE(sample);
        // Low byte first: 0x1234 is written as 34 12, giving the seed 7 * 4660 = 32620. The file
        // lies outside the listed directory, so it can't become a candidate.
        writeFile(dir / "batt", {static_cast<char>(sample & 0xff), static_cast<char>(sample >> 8)});
        PickResult result = pickRandomEntry(files.c_str(), (dir / "batt").c_str());
        EXPECT_EQ(pickedPath(result), files + "/" + expectedPick(files, 7 * sample));
    }
}

// A few thousand entries, the listing read in pieces: the pick is the C
// library's first rand() after the seed, modulo the count, in stream order.
// Two rows are pinned to the generator's literal values.
TEST(PickRandomEntry, ManyEntriesFollowTheGeneratorAndTheStreamOrder)
{
    TempDir dir;
    std::string files = dir / "files";
    mkdir(files.c_str(), 0755);
    for (int i = 0; i < 3000; i++)
        writeFile(files + "/entry " + std::to_string(i), "");
    // Taken once all entries exist, since adding one may reorder the stream; nothing is added to
    // the directory afterwards.
    std::vector<std::string> order = streamOrder(files);
    ASSERT_EQ(order.size(), 3000u);

    struct Case {
        std::string deviceBytes;
        // The pinned rows come to 2383 and 1463, so 0 is free to mean "compute it".
        std::size_t k;  // 0: as the C library computes it
    } cases[] = {
        {"", 1804289383 % 3000},                      // seed 0: the first value is 1804289383
        {std::string("\x10\x00", 2), 255697463 % 3000}, // seed 112: 255697463
        {std::string("\x34\x12", 2), 0},
        {std::string("\xff\xff", 2), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.deviceBytes.size());
        writeFile(dir / "batt", c.deviceBytes);
        std::string expected = c.k != 0 ? order[c.k] : expectedPick(files, 7 * readBatterySample((dir / "batt").c_str()));
        EXPECT_EQ(pickedPath(pickRandomEntry(files.c_str(), (dir / "batt").c_str())), files + "/" + expected);
    }
}

TEST(PickRandomEntry, TheOnlyCandidateIsAlwaysChosen)
{
    TempDir dir;
    mkdir((dir / "one").c_str(), 0755);
    writeFile(dir / "one/.only", "");
    // With one candidate the index is modulo 1, so 0 whatever the one-byte file makes of the seed.
    for (unsigned char sample = 0; sample < 20; sample++) {
        writeFile(dir / "batt", std::string(1, static_cast<char>(sample)));
        EXPECT_EQ(pickedPath(pickRandomEntry((dir / "one").c_str(), (dir / "batt").c_str())), dir / "one/.only");
    }
}

TEST(PickRandomEntry, ReportsWhyNothingWasChosen)
{
    TempDir dir;
    mkdir((dir / "empty").c_str(), 0755);
    writeFile(dir / "plain", "x");
    struct Case {
        std::string operand;
        PickStatus status;
    } cases[] = {
        {dir / "missing", PickStatus::DirectoryNotOpened},
        {dir / "plain", PickStatus::DirectoryNotOpened},
        {dir / "empty", PickStatus::NoCandidate},
    };
    // No battery file is made here: the failures must be reported without one.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.operand);
        PickResult result = pickRandomEntry(c.operand.c_str(), (dir / "batt").c_str());
        EXPECT_EQ(result.status, c.status);
        EXPECT_STREQ(result.randChosenFileName, "");
    }
}

TEST(ComposeChosenPath, RelativeTrailingSlashAbsoluteAndTheLimit)
{
    struct Case {
        std::string dir;
        std::string name;
        // An empty string means it fits and the expected path is built below. For 315 letters that
        // is 2 + 315 + 1 + 1 = 319 characters, which with the terminating NUL take 320 bytes; one
        // letter more is refused.
        const char *path;  // nullptr: too long
    } cases[] = {
        {"music", "a.ogg", "./music/a.ogg"},
        {"music/", "a.ogg", "./music//a.ogg"},
        {"/mnt/sd/music", "a.ogg", "/mnt/sd/music/a.ogg"},
        {"/", "a", "//a"},
        {std::string(315, 'd'), "a", ""},               // 319 characters
        {std::string(316, 'd'), "a", nullptr},          // 320
        {"/" + std::string(316, 'd'), "a", ""},         // 319
        {"/" + std::string(317, 'd'), "a", nullptr},    // 320
        {"d", std::string(255, 'n'), ""},
        {std::string(400, 'd'), "a", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dir.size());
        char path[chosenPathCapacity];
        bool fits = composeChosenPath(path, c.dir.c_str(), c.name.c_str());
        // Must be an ASSERT: going on after a wrongly accepted path would dereference the null
        // c.path below.
        ASSERT_EQ(fits, c.path != nullptr);
        if (!fits) {
            // A refused path leaves an empty string, not a truncated one.
            EXPECT_STREQ(path, "");
            continue;
        }
        std::string expected = *c.path != '\0' ? c.path : (c.dir[0] == '/' ? "" : "./") + c.dir + "/" + c.name;
        EXPECT_EQ(path, expected);
        EXPECT_LE(expected.size(), chosenPathCapacity - 1);
    }
}

} // namespace
