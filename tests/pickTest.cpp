#include <gtest/gtest.h>

#include <string>

#include <sys/stat.h>

#include "randomPick.h"
#include "testSupport.h"

namespace {

std::string pickedPath(const PickResult &result)
{
    return result.status == PickStatus::Chosen ? result.randChosenFileName : "(none)";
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
        writeFile(dir / "batt", {static_cast<char>(sample & 0xff), static_cast<char>(sample >> 8)});
        PickResult result = pickRandomEntry(files.c_str(), (dir / "batt").c_str());
        EXPECT_EQ(pickedPath(result), files + "/" + expectedPick(files, 7 * sample));
    }
}

TEST(PickRandomEntry, TheOnlyCandidateIsAlwaysChosen)
{
    TempDir dir;
    mkdir((dir / "one").c_str(), 0755);
    writeFile(dir / "one/.only", "");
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
        ASSERT_EQ(fits, c.path != nullptr);
        if (!fits) {
            EXPECT_STREQ(path, "");
            continue;
        }
        std::string expected = *c.path != '\0' ? c.path : (c.dir[0] == '/' ? "" : "./") + c.dir + "/" + c.name;
        EXPECT_EQ(path, expected);
        EXPECT_LE(expected.size(), chosenPathCapacity - 1);
    }
}

} // namespace
