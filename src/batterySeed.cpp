// The seed: readings of the battery device, summed, given to srand.

#include "batterySeed.h"

#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

std::uint16_t readBatterySample(const char *devicePath)
{
    unsigned char bytes[2] = {0, 0};
    // A FIFO nobody writes, or a driver waiting on its hardware, must not
    // hold the run: the open never waits, and neither does the read once
    // the device has had its time to answer. A terminal is never taken on
    // as the run's own.
    int fd = open(devicePath, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        struct pollfd ready = {fd, POLLIN, 0};
        if (poll(&ready, 1, sampleWaitMilliseconds) > 0)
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
