// Sizes a 32-bit build must get right: a file over 2 GiB (past a signed 32-bit
// count) and one over 4 GiB (past size_t and a 32-bit offset). The
// sources are sparse, with marks at the edges a wrong width would break.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "testSupport.h"

namespace {

constexpr std::uint64_t GiB = std::uint64_t{1} << 30;

bool writeAt(int fd, const std::string &bytes, std::uint64_t offset)
{
    return pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) == static_cast<ssize_t>(bytes.size());
}

// A mark of 8 KiB that names its own offset, so a piece out of place shows.
std::string markFor(std::uint64_t offset)
{
    std::string mark = "mark at " + std::to_string(offset) + ";";
    std::string bytes;
    while (bytes.size() < 8192)
        bytes += mark;
    bytes.resize(8192);
    return bytes;
}

std::uint64_t freeBytes(const std::string &path)
{
    struct statvfs fs;
    return statvfs(path.c_str(), &fs) == 0 ? std::uint64_t{fs.f_bavail} * fs.f_frsize : 0;
}

TEST(WideFile, IsCopiedWholeAndByteExact)
{
    if (sizeof(std::size_t) > 4)
        GTEST_SKIP() << "these sizes only need care where size_t has 32 bits";
#ifdef TOSSFILE_TEST_MACHINE
    GTEST_SKIP() << "6 GiB take over ten minutes on the emulated machine's disk; the armhf suite under qemu-arm copies them";
#endif
    const struct {
        const char *name;
        std::uint64_t size;
    } cases[] = {
        {"just over 2 GiB", 2 * GiB + 4097},
        {"over 4 GiB", 4 * GiB + 4097},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir cwd;
        if (freeBytes(cwd.path()) < c.size + GiB / 4)
            GTEST_SKIP() << "needs " << c.size + GiB / 4 << " bytes free where the test files go";
        mkdir((cwd / "d").c_str(), 0755);
        writeFile(cwd / "t", "old target");

        int fd = open((cwd / "d/wide").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        const std::uint64_t marks[] = {0, 2 * GiB - 4096, 4 * GiB - 4096, c.size - 8192};
        for (std::uint64_t at : marks) {
            if (at + 8192 <= c.size) {
                ASSERT_TRUE(writeAt(fd, markFor(at), at));
            }
        }
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(c.size)), 0);
        ASSERT_EQ(close(fd), 0);

        RunResult result = run(tossfile({"t", "d"}), cwd.path());
        EXPECT_EQ(result.out, "randChosenFileName: ./d/wide \n");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);

        struct stat copied;
        ASSERT_EQ(stat((cwd / "t").c_str(), &copied), 0);
        EXPECT_EQ(static_cast<std::uint64_t>(copied.st_size), c.size);
        RunResult compared = run({"cmp", "d/wide", "t"}, cwd.path());
        EXPECT_EQ(compared.out, "");
        EXPECT_EQ(compared.status, 0) << "the copy differs from the chosen file";
    }
}

} // namespace
