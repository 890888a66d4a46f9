/*
 * Checks that the seed is seven times the little-endian number in the device's first two bytes,
 * and that srand() received that same seed. Each case gets a fresh folder, so the "no device" case
 * finds no file at all.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "batterySeed.h"
#include "testSupport.h"

namespace {

struct SeedCase {
    const char *name;
    const char *deviceBytes;  // nullptr: no device at all
    std::size_t length;
    std::uint32_t seed;
};

TEST(SeedFromBattery, SumsSevenReadingsLowByteFirst)
{
    const SeedCase cases[] = {
        {"low byte only", "\x10\x00", 2, 112},
        {"high byte only", "\x00\x01", 2, 1792},
        {"both bytes, whatever the host's byte order", "\x34\x12", 2, 7 * 0x1234},
        {"a single byte", "\x14", 1, 140},
        {"more than two bytes", "\xff\xff\x07", 3, 7 * 0xffff},
        {"an empty device", "", 0, 0},
        {"no device", nullptr, 0, 0},
    };
    for (const SeedCase &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string device = dir / "batt";
        if (c.deviceBytes != nullptr)
            writeFile(device, std::string(c.deviceBytes, c.length));

        EXPECT_EQ(seedFromBattery(device.c_str()), c.seed);
        // This draw has to come straight after seedFromBattery: a further rand() in between would
        // shift the sequence, and the first number drawn after srand(c.seed) would no longer match
        // it.
        int drawn = rand();
        srand(c.seed);
        EXPECT_EQ(drawn, rand()) << "srand was not given the seed";
    }
}

} // namespace
