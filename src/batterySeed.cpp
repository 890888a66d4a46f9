#include "batterySeed.h"

#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

std::uint16_t readBatterySample(const char *devicePath)
{
    unsigned char bytes[2] = {0, 0};
    int fd = open(devicePath, O_RDONLY);
    if (fd >= 0) {
        (void)read(fd, bytes, sizeof bytes);
        close(fd);
    }
    return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

std::uint32_t seedFromBattery(const char *devicePath)
{
    std::uint32_t seed = 0;
    for (int i = 0; i < seedSampleCount; i++)
        seed += readBatterySample(devicePath);
    srand(seed);
    return seed;
}
