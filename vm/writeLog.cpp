#include "writeLog.h"

#include <algorithm>
#include <cstring>
#include <random>

#include <unistd.h>

namespace {

constexpr std::uint64_t logMagic = 0x6a736677736872ull;
constexpr std::size_t sectorSize = 512;
const char markPrefix[] = "tossfile-mark ";

std::uint64_t little64(const std::string &bytes, std::size_t at)
{
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; i--)
        value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}

bool isWrite(const LogEntry &entry, std::uint64_t markSector)
{
    return entry.sectors > 0 && markText(entry, markSector).empty();
}

} // namespace

bool isCheckpoint(const LogEntry &entry) { return (entry.flags & logFlush) != 0; }

bool isForcedWrite(const LogEntry &entry, std::uint64_t markSector)
{
    return (entry.flags & logForcedUnitAccess) != 0 && isWrite(entry, markSector);
}

bool readWriteLog(const std::string &bytes, std::vector<LogEntry> &entries, std::string &why)
{
    entries.clear();
    if (bytes.size() < sectorSize || little64(bytes, 0) != logMagic) {
        why = "no log: the first sector lacks the log's magic number";
        return false;
    }
    std::uint64_t counted = little64(bytes, 16);
    // Entries follow the first sector, each a sector of its own and then
    // its data. The count in the first sector is brought up to date only
    // now and then, so the log is read to its first empty entry.
    std::size_t at = sectorSize;
    while (at + sectorSize <= bytes.size()) {
        LogEntry entry;
        entry.sector = little64(bytes, at);
        entry.sectors = little64(bytes, at + 8);
        entry.flags = little64(bytes, at + 16);
        if (entry.sectors == 0 && entry.flags == 0 && entry.sector == 0)
            break;
        at += sectorSize;
        if ((entry.flags & logDiscard) == 0 && entry.sectors > 0) {
            std::size_t length = static_cast<std::size_t>(entry.sectors) * sectorSize;
            if (at + length > bytes.size()) {
                why = "the log ends inside an entry's data";
                return false;
            }
            entry.data = bytes.substr(at, length);
            at += length;
        }
        entries.push_back(std::move(entry));
    }
    if (entries.size() < counted) {
        why = "the log holds fewer entries than it counts";
        return false;
    }
    return true;
}

std::string markText(const LogEntry &entry, std::uint64_t markSector)
{
    if (entry.sector < markSector || entry.data.compare(0, sizeof markPrefix - 1, markPrefix) != 0)
        return {};
    std::string text = entry.data.substr(sizeof markPrefix - 1);
    return text.substr(0, text.find_first_of(std::string("\n\0", 2)));
}

namespace {

// The forced writes before the last write a subset holds are in it too.
void withForcedWritesBefore(CrashState &state, const std::vector<std::size_t> &stretch,
                            const std::vector<LogEntry> &entries, std::uint64_t markSector)
{
    if (state.kept.empty())
        return;
    std::size_t last = state.kept.back();
    std::vector<std::size_t> kept;
    std::size_t k = 0;
    for (std::size_t i : stretch) {
        bool held = k < state.kept.size() && state.kept[k] == i;
        if (held)
            k++;
        if (held || (i < last && isForcedWrite(entries[i], markSector)))
            kept.push_back(i);
    }
    state.kept = std::move(kept);
}

} // namespace

std::vector<CrashState> crashStates(const std::vector<LogEntry> &entries, std::size_t first, std::uint64_t markSector,
                                    unsigned subsets, std::uint64_t seed)
{
    std::vector<CrashState> states;
    std::vector<std::size_t> checkpoints{first};
    for (std::size_t i = first + 1; i < entries.size(); i++) {
        if (isCheckpoint(entries[i]))
            checkpoints.push_back(i);
    }
    for (std::size_t c = 0; c < checkpoints.size(); c++) {
        states.push_back({checkpoints[c], {}, false});
        std::size_t end = c + 1 < checkpoints.size() ? checkpoints[c + 1] : entries.size();
        std::vector<std::size_t> stretch;
        for (std::size_t i = checkpoints[c] + 1; i < end; i++) {
            if (isWrite(entries[i], markSector))
                stretch.push_back(i);
        }
        if (stretch.empty())
            continue;
        std::size_t before = states.size();
        // A short stretch (a file system's own sectors, mostly) is taken
        // whole: every subset that is neither all nor none of it, so that
        // the order within it is never left to chance.
        if (stretch.size() <= everySubsetUpTo) {
            for (unsigned long bits = 1; bits + 1 < 1ul << stretch.size(); bits++) {
                CrashState state{checkpoints[c], {}, true};
                for (std::size_t k = 0; k < stretch.size(); k++) {
                    if ((bits >> k & 1u) != 0)
                        state.kept.push_back(stretch[k]);
                }
                states.push_back(std::move(state));
            }
        }
        // Its older half kept and the newer lost, as a cache that writes in
        // order leaves it, and the newer kept and the older lost, as one
        // that writes what came last first: neither left to chance.
        else {
            auto half = static_cast<std::ptrdiff_t>(stretch.size() / 2);
            states.push_back({checkpoints[c], {stretch.begin(), stretch.begin() + half}, true});
            states.push_back({checkpoints[c], {stretch.begin() + half, stretch.end()}, true});
        }
        // Each stretch has generators of its own, so that a state depends
        // only on the seed and where it is, not on the states before it.
        for (unsigned k = 0; stretch.size() > everySubsetUpTo && k < subsets; k++) {
            std::seed_seq sequence{seed, static_cast<std::uint64_t>(checkpoints[c]), static_cast<std::uint64_t>(k)};
            std::mt19937_64 random(sequence);
            CrashState state{checkpoints[c], {}, true};
            for (std::size_t i : stretch) {
                if ((random() & 1u) != 0)
                    state.kept.push_back(i);
            }
            states.push_back(std::move(state));
        }
        // Cut right after a forced write: it, and the forced writes before it.
        for (std::size_t i : stretch) {
            if (isForcedWrite(entries[i], markSector))
                states.push_back({checkpoints[c], {i}, true});
        }
        for (std::size_t s = before; s < states.size(); s++)
            withForcedWritesBefore(states[s], stretch, entries, markSector);
        // A forced write, or a draw, may give a state twice, or the flush's.
        for (std::size_t s = before; s < states.size();) {
            auto same = [&](const CrashState &other) { return other.kept == states[s].kept; };
            if (states[s].kept.empty() || std::any_of(states.begin() + static_cast<std::ptrdiff_t>(before),
                            states.begin() + static_cast<std::ptrdiff_t>(s), same))
                states.erase(states.begin() + static_cast<std::ptrdiff_t>(s));
            else
                s++;
        }
    }
    return states;
}

bool applyState(const std::vector<LogEntry> &entries, const CrashState &state, std::uint64_t markSector, int fd)
{
    auto apply = [&](const LogEntry &entry) {
        if (!isWrite(entry, markSector))
            return true;
        std::string zeros;
        if ((entry.flags & logDiscard) != 0)
            zeros.assign(static_cast<std::size_t>(entry.sectors) * sectorSize, '\0');
        const std::string &bytes = (entry.flags & logDiscard) != 0 ? zeros : entry.data;
        auto offset = static_cast<off_t>(entry.sector * sectorSize);
        return pwrite(fd, bytes.data(), bytes.size(), offset) == static_cast<ssize_t>(bytes.size());
    };
    for (std::size_t i = 0; i <= state.guaranteedThrough && i < entries.size(); i++) {
        if (!apply(entries[i]))
            return false;
    }
    for (std::size_t i : state.kept) {
        if (!apply(entries[i]))
            return false;
    }
    return true;
}
