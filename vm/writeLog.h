#pragma once

// A log of the writes a disk was given, in the order they completed, as
// QEMU's blklogwrites driver (and the kernel's dm-log-writes) keep it, and
// the states a power cut could leave on that disk.

#include <cstdint>
#include <string>
#include <vector>

struct LogEntry {
    std::uint64_t sector = 0;  // in 512-byte sectors
    std::uint64_t sectors = 0;
    std::uint64_t flags = 0;
    std::string data;  // sectors * 512 bytes for a write; empty for a flush or a discard
};

inline constexpr std::uint64_t logFlush = 1u << 0;
inline constexpr std::uint64_t logForcedUnitAccess = 1u << 1;
inline constexpr std::uint64_t logDiscard = 1u << 2;

// A flush: every write completed before it is on the storage.
bool isCheckpoint(const LogEntry &entry);

// A forced write (FUA): that write, and no other, is on the storage once it
// has completed.
bool isForcedWrite(const LogEntry &entry, std::uint64_t markSector);

// Reads the log's entries; false, with why, when it is not such a log.
bool readWriteLog(const std::string &bytes, std::vector<LogEntry> &entries, std::string &why);

// A mark: a write at or beyond markSector whose data begins with
// "tossfile-mark ", which the run's helper writes beside the file system to
// say where something happened; its text, or empty.
std::string markText(const LogEntry &entry, std::uint64_t markSector);

// A state a power cut could leave: every write up to and including the
// entry at guaranteedThrough (a flush: all writes that completed before it
// are on the storage), and, for a stretch between two flushes, a subset of
// the writes after it that a volatile cache kept. A subset that holds a
// write holds every forced write that completed before it: the cut came
// after that write completed, so after them.
struct CrashState {
    std::size_t guaranteedThrough = 0;  // index of the entry; the first state's may be a mark
    std::vector<std::size_t> kept;      // indices of the writes after it that the state holds, in log order
    bool subset = false;
};

// From the entry at first on (the mark where the run began): the state at
// it and at every flush after it, and for each stretch after one of them
// (the last one's up to the log's end): where it has at most everySubsetUpTo
// writes, every subset of them but all and none; else its older half of
// writes, its newer half and `subsets` seeded random subsets of them; and
// for each forced write the state that holds it and the forced writes
// before it alone. No state is given twice. Marks are no writes of the
// disk's and are left out.
inline constexpr std::size_t everySubsetUpTo = 4;
std::vector<CrashState> crashStates(const std::vector<LogEntry> &entries, std::size_t first, std::uint64_t markSector,
                                    unsigned subsets, std::uint64_t seed);

// Applies the state's writes, in log order, onto the disk image open as fd;
// a discard writes zeros. False on a failed write.
bool applyState(const std::vector<LogEntry> &entries, const CrashState &state, std::uint64_t markSector, int fd);
