// The pick: one entry of a directory, chosen with rand, and its path.

#include "randomPick.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The characters are tested left to right and stop at the null byte, so a one-character name is
// never read past its end. Names such as ".hidden" or "..a" are not matched and stay candidates.
bool isDotOrDotDot(const char *name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The candidates' names from one reading of the stream, each ended by its
// null byte, in the order the stream delivers them.
struct Listing {
    char *names = nullptr;
    std::size_t length = 0;
    std::size_t capacity = 0;
    std::size_t count = 0;
};

// Appends name with its null byte. On false the listing is unchanged and still owns its earlier
// buffer, which pickFrom frees.
bool keep(Listing &listing, const char *name)
{
    std::size_t size = std::strlen(name) + 1;
    if (listing.capacity - listing.length < size) {
        // With 4090 of 4096 bytes used and a size of 10, only 6 are left, so the capacity doubles
        // to 8192.
        std::size_t capacity = listing.capacity == 0 ? 4096 : listing.capacity;
        while (capacity - listing.length < size) {
            // Tested before doubling, since a wrapped capacity would come out too small for the
            // copy below.
            if (capacity > SIZE_MAX / 2)
                return false;
            capacity *= 2;
        }
        // A failed realloc leaves the old block allocated, so its result goes to a separate
        // pointer first; assigning null to names would lose that block.
        auto *grown = static_cast<char *>(std::realloc(listing.names, capacity));
        if (grown == nullptr)
            return false;
        listing.names = grown;
        listing.capacity = capacity;
    }
    std::memcpy(listing.names + listing.length, name, size);
    listing.length += size;
    listing.count++;
    return true;
}

// Entries come in the order the stream delivers them, which on ext4 is hash
// order: "." and ".." are told apart by name, not by position.
PickStatus readListing(DIR *dir, Listing &listing)
{
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared on each pass because the realloc in keep may have set it.
        errno = 0;
        const dirent *entry = readdir(dir);
        if (entry == nullptr)
            return errno == 0 ? PickStatus::Chosen : PickStatus::DirectoryNotOpened;
        if (!isDotOrDotDot(entry->d_name) && !keep(listing, entry->d_name))
            return PickStatus::NoMemory;
    }
}

PickStatus pickFrom(DIR *dir, const char *dirPath, const char *devicePath, PickResult &result)
{
    char(&path)[chosenPathCapacity] = result.randChosenFileName;
    Listing listing;
    PickStatus status = readListing(dir, listing);
    // An empty listing must be turned away here, as the remainder below would divide by zero.
    if (status == PickStatus::Chosen && listing.count < 1)
        status = PickStatus::NoCandidate;
    if (status == PickStatus::Chosen) {
        seedFromBattery(devicePath);
        // An index into the packed names: with 3 names and a rand() of 7, k is 1, so the loop
        // steps over one name and its null byte.
        std::size_t k = static_cast<std::size_t>(rand()) % listing.count;
        const char *name = listing.names;
        for (; k > 0; k--)
            name += std::strlen(name) + 1;
        std::size_t length = std::strlen(name);
        if (!composeChosenPath(path, dirPath, name) || length >= sizeof result.chosenName)
            status = PickStatus::PathTooLong;
        else
            std::memcpy(result.chosenName, name, length + 1);
    }
    // Reached on failures too, since a partly filled listing also holds memory. name points into
    // this block, so both copies are made before it goes.
    std::free(listing.names);
    return status;
}

} // namespace

bool composeChosenPath(char (&path)[chosenPathCapacity], const char *dir, const char *name)
{
    const char *prefix = dir[0] == '/' ? "" : "./";
    int length = std::snprintf(path, chosenPathCapacity, "%s%s/%s", prefix, dir, name);
    // snprintf returns the length the whole path needs: "pics" and "a.png" give "./pics/a.png",
    // 12. A result of 320 already means the last character was cut off for the null byte.
    if (length < 0 || static_cast<std::size_t>(length) >= chosenPathCapacity) {
        path[0] = '\0';
        return false;
    }
    return true;
}

PickResult pickRandomEntry(const char *dirWithFilesToChooseFrom, const char *devicePath)
{
    PickResult result{};
    struct stat status;
    int fd = openUserPath(AT_FDCWD, dirWithFilesToChooseFrom, Want::Directory, result.rights, status);
    DIR *dir = fd < 0 ? nullptr : fdopendir(fd);
    if (dir == nullptr) {
        // fdopendir takes over the descriptor only when it succeeds; after a failure it must be
        // closed here.
        if (fd >= 0)
            close(fd);
        result.status = PickStatus::DirectoryNotOpened;
        return result;
    }
    result.status = pickFrom(dir, dirWithFilesToChooseFrom, devicePath, result);
    // The stream passes to the caller only with Chosen; otherwise directory stays null from the
    // initialisation above.
    if (result.status == PickStatus::Chosen)
        result.directory = dir;
    else
        closedir(dir);
    return result;
}

void closePick(PickResult &pick)
{
    if (pick.directory != nullptr)
        closedir(pick.directory);
    // Cleared so that a second closePick on the same pick does nothing.
    pick.directory = nullptr;
}
