// Who made a FUSE mount, read from its line of /proc/self/mountinfo: only
// the super options say, never the type, the source or the mount point,
// which the one mounting names as they like.

#include <gtest/gtest.h>

#include <string>

#include "testSupport.h"
#include "userPath.h"

namespace {

// One case of the table: line is what the parser is given and found is what it must return. user
// is compared only when found is true, so rows that expect no user hold a plain 0 there.
struct MountLine {
    const char *name;
    const char *line;
    bool found;
    unsigned long user;
};

// A lone hyphen field ends the optional fields, and after it come the type, the source and the
// super options. In the mount point row the spaces are written as \040, so its hyphen is no field
// of its own and must not be taken for that separator.
const MountLine mountLines[] = {
    {"a user's bindfs mount", "50 32 0:44 / /home/u/mnt rw,nosuid,nodev - fuse /home/u/walls "
                              "rw,user_id=64400,group_id=64400,allow_other\n",
     true, 64400},
    {"root's own", "50 32 0:44 / /mnt rw - fuse /srv/w rw,user_id=0,group_id=0\n", true, 0},
    {"a source named like root's option", "50 32 0:44 / /mnt rw - fuse user_id=0 rw,user_id=64400,group_id=64400\n",
     true, 64400},
    {"a type named like root's option", "50 32 0:44 / /mnt rw - fuse.user_id=0 src rw,user_id=64400\n", true, 64400},
    {"a source with root's option after a comma", "50 32 0:44 / /mnt rw - fuse a,user_id=0 rw,user_id=64400\n", true,
     64400},
    {"a mount point named like root's option", "50 32 0:44 / /user_id=0\\040-\\040x rw shared:1 - fuse s "
                                               "rw,group_id=5,user_id=64400\n",
     true, 64400},
    {"an option that only ends like it", "50 32 0:44 / /mnt rw - fuse s rw,xuser_id=0,user_id=64400\n", true, 64400},
    {"no user_id", "29 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw,errors=remount-ro\n", false, 0},
    {"a source of user_id=0 and no option", "50 32 0:44 / /mnt rw - fuse user_id=0 rw,group_id=0\n", false, 0},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MountLine. Without it a failing case would print the raw bytes of the row.
void PrintTo(const MountLine &row, std::ostream *os) { *os << row.name; }

class MountUser : public testing::TestWithParam<MountLine> {};

TEST_P(MountUser, IsReadFromTheSuperOptionsAlone)
{
    // For root's own mount the expected user equals this starting value, so there the returned
    // bool is what tells an option found from none.
    unsigned long user = 0;
    EXPECT_EQ(mountUserIdIn(GetParam().line, user), GetParam().found);
    if (GetParam().found) {
        EXPECT_EQ(user, GetParam().user);
    }
}

// GoogleTest accepts only letters, digits and underscores in these names, and no duplicates, while
// the rows' names hold spaces and apostrophes.
std::string mountLineName(const testing::TestParamInfo<MountLine> &row) { return testNameOf(row.param.name); }

INSTANTIATE_TEST_SUITE_P(Table, MountUser, testing::ValuesIn(mountLines), mountLineName);

} // namespace
