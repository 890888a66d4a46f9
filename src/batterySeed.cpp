// The seed: readings of the battery device, summed, given to srand.

#include "batterySeed.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr int interruptionsTaken = 4;

} // namespace

std::uint16_t readBatterySample(const char *devicePath)
{
    unsigned char bytes[2] = {0, 0};
    // A FIFO nobody writes, or a driver waiting on its hardware, must not
    // hold the run: the open never waits, and neither does the read once
    // the device has had its time to answer. A terminal is never taken on
    // as the run's own.
    // A wait or a read a signal cuts short is begun again, a few times at
    // most, so that the reading, and with it the pick, is the device's.
    int fd = open(devicePath, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        struct pollfd ready = {fd, POLLIN, 0};
        int waited = -1;
        for (int tries = 0; waited < 0 && tries < interruptionsTaken; tries++) {
            waited = poll(&ready, 1, sampleWaitMilliseconds);
            if (waited < 0 && errno != EINTR)
                break;
        }
        for (int tries = 0; waited > 0 && tries < interruptionsTaken; tries++) {
            if (read(fd, bytes, sizeof bytes) >= 0 || errno != EINTR)
                break;
        }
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
