#pragma once

// The seed: readings of the battery device, summed, given to srand.

#include <cstdint>

inline constexpr const char *batteryDevicePath = "/dev/batt";
inline constexpr int seedSampleCount = 7;
// How long one reading waits for the device to answer.
inline constexpr int sampleWaitMilliseconds = 1000;

// One reading: the first byte of a two-byte read is the low-order byte; a byte
// the read does not deliver (no device, a short read, no answer in time)
// counts as 0.
std::uint16_t readBatterySample(const char *devicePath = batteryDevicePath);

// Seeds srand with the sum of seedSampleCount readings, each from a fresh open
// of the device, and returns that sum.
std::uint32_t seedFromBattery(const char *devicePath = batteryDevicePath);
