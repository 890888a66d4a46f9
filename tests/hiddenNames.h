#pragma once

// The two hidden names a sibling of a target named name may take, as a user
// sees them: ".NAME.tossfile-new" (".tossfile-new-HASH" where that is too
// long for a name), then ".tossfile-new-HASH-2", HASH being the 64-bit
// FNV-1a hash of the name in hexadecimal.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

inline std::vector<std::string> hiddenNamesOf(const std::string &name)
{
    std::uint64_t hash = 14695981039346656037u;
    for (char c : name)
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211u;
    char hashed[32];
    std::snprintf(hashed, sizeof hashed, ".tossfile-new-%016llx", static_cast<unsigned long long>(hash));
    std::string first = "." + name + ".tossfile-new";
    return {first.size() > 255 ? std::string(hashed) : first, std::string(hashed) + "-2"};
}
