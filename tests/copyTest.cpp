// The copy loop, started at each of its ways in turn, on descriptors of every
// kind it meets: whichever way refuses, the next takes over from where the
// copy stands, until the length asked for.

#include <gtest/gtest.h>

#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/mman.h>
#include <unistd.h>

#include "fileCopy.h"
#include "testSupport.h"

namespace {

const struct {
    const char *name;
    CopyWay way;
} ways[] = {
    {"kernel copy", CopyWay::KernelCopy},
    {"sendfile", CopyWay::SendFile},
    {"read and write", CopyWay::ReadWrite},
};

const std::size_t sizes[] = {0, 1, 4096, (256u << 10) + 1, (5u << 20) + 3};

int openFile(const std::string &path, const std::string &bytes, off_t offset = 0)
{
    writeFile(path, bytes);
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    lseek(fd, offset, SEEK_SET);
    return fd;
}

// A memory file, on a tmpfs of its own: another file system than the test
// folder's, whatever that is.
int openMemoryFile(const std::string &bytes)
{
    int fd = memfd_create("copy", MFD_CLOEXEC);
    if (fd >= 0 && write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        ADD_FAILURE() << "memfd write";
    return fd;
}

// Whether the file behind fd holds exactly these bytes, read piece by piece
// so that a copy of several MiB is not held twice on a small machine.
bool holds(int fd, const std::string &bytes)
{
    char piece[1 << 16];
    off_t at = 0;
    ssize_t got;
    while ((got = pread(fd, piece, sizeof piece, at)) > 0) {
        auto length = static_cast<std::size_t>(got);
        if (static_cast<std::size_t>(at) + length > bytes.size() ||
            bytes.compare(static_cast<std::size_t>(at), length, piece, length) != 0)
            return false;
        at += got;
    }
    return got == 0 && static_cast<std::size_t>(at) == bytes.size();
}

TEST(CopyLength, EverySizeFromEachWayWithinAndAcrossFileSystems)
{
    for (const auto &way : ways) {
        for (std::size_t size : sizes) {
            for (bool across : {false, true}) {
                SCOPED_TRACE(std::string(way.name) + ", " + std::to_string(size) + " bytes" +
                             (across ? ", onto a tmpfs" : ""));
                TempDir dir;
                std::string bytes = patterned(size);
                int in = openFile(dir / "source", bytes);
                int out = across ? openMemoryFile("") : openFile(dir / "target", "");
                ASSERT_GE(in, 0);
                ASSERT_GE(out, 0);

                EXPECT_TRUE(copyLength(in, out, static_cast<off_t>(size), way.way));
                EXPECT_TRUE(holds(out, bytes)) << "the copy differs";
                close(in);
                close(out);
            }
        }
    }
}

constexpr std::size_t pipeHolds = 1u << 20;

// A pipe that holds bytes and whose writer has gone: neither kernel copy
// takes a pipe as its source.
int openPipe(const std::string &bytes)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return -1;
    fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(pipeHolds));
    if (write(ends[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        ADD_FAILURE() << "pipe too small here";
    close(ends[1]);
    return ends[0];
}

// The target already holds what an earlier way copied; the source stands
// just past it.
TEST(CopyLength, GoesOnFromWhereTheCopyStands)
{
    const std::string bytes = patterned(pipeHolds);
    const off_t reached = 4097;
    for (const auto &way : ways) {
        for (bool fromPipe : {false, true}) {
            SCOPED_TRACE(std::string(way.name) + (fromPipe ? ", from a pipe" : ""));
            TempDir dir;
            int in = fromPipe ? openPipe(bytes.substr(reached)) : openFile(dir / "source", bytes, reached);
            int out = openFile(dir / "target", bytes.substr(0, reached), reached);
            ASSERT_GE(in, 0);

            EXPECT_TRUE(copyLength(in, out, static_cast<off_t>(bytes.size()) - reached, way.way));
            EXPECT_TRUE(holds(out, bytes)) << "the copy differs";
            close(in);
            close(out);
        }
    }
}

// The copy ends at the size the file had when it was opened, 0 included: a
// file grown since is copied up to there, holes kept, and one cut short
// before there is a failed copy, never a shorter one.
TEST(CopyLength, CopiesTheSizeFoundAtTheOpenAndFailsOnAShorterFile)
{
    const std::string first = patterned(300u << 10);
    const std::string grown = first + patterned(5000);
    const auto size = static_cast<off_t>(first.size());
    for (const auto &way : ways) {
        for (Holes holes : {Holes::None, Holes::LookedFor}) {
            SCOPED_TRACE(std::string(way.name) + (holes == Holes::None ? "" : ", holes looked for"));
            TempDir dir;
            int in = openFile(dir / "source", first);
            writeFile(dir / "source", grown);
            int out = openFile(dir / "target", "");
            EXPECT_TRUE(copyLength(in, out, size, way.way, holes));
            EXPECT_TRUE(holds(out, first)) << "not the size found at the open";
            close(out);

            ASSERT_EQ(ftruncate(in, 1000), 0);
            lseek(in, 0, SEEK_SET);
            out = openFile(dir / "target", "");
            EXPECT_FALSE(copyLength(in, out, size, way.way, holes)) << "a file cut short";
            close(in);
            close(out);

            // Empty when opened is a size too.
            in = openFile(dir / "empty", "");
            writeFile(dir / "empty", grown);
            out = openFile(dir / "target", "");
            EXPECT_TRUE(copyLength(in, out, 0, way.way, holes));
            EXPECT_TRUE(holds(out, "")) << "a file empty when opened copied as it grew";
            close(in);
            close(out);
        }
    }
}

// A hole at the end of the size found, with data written past it since:
// the copy is the size, its hole kept, and a file cut back into the hole is
// a failed copy.
TEST(CopyLength, AHoleUpToTheSizeStaysAHole)
{
    TempDir dir;
    const std::string head = patterned(4096);
    int in = openFile(dir / "source", head);
    const off_t size = 1 << 20;
    ASSERT_EQ(ftruncate(in, size), 0);
    ASSERT_EQ(pwrite(in, "later", 5, size + 4096), 5);
    int out = openFile(dir / "target", "");
    lseek(in, 0, SEEK_SET);
    EXPECT_TRUE(copyLength(in, out, size));
    EXPECT_TRUE(holds(out, head + std::string(static_cast<std::size_t>(size) - head.size(), '\0')));
    struct stat source, copy;
    ASSERT_EQ(fstat(in, &source), 0);
    ASSERT_EQ(fstat(out, &copy), 0);
    // Where the file system keeps holes at all.
    if (holesIn(source) == Holes::LookedFor) {
        EXPECT_LT(copy.st_blocks * 512, size) << "the hole was written out";
    }
    close(out);

    ASSERT_EQ(ftruncate(in, size / 2), 0);
    lseek(in, 0, SEEK_SET);
    out = openFile(dir / "target", "");
    EXPECT_FALSE(copyLength(in, out, size)) << "a file cut back into its hole";
    close(in);
    close(out);
}

TEST(CopyLength, AFailedReadOrWriteIsReportedFromEachWay)
{
    for (const auto &way : ways) {
        SCOPED_TRACE(way.name);
        TempDir dir;
        int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
        int in = openFile(dir / "source", patterned(300u << 10));
        EXPECT_FALSE(copyLength(in, full, 300 << 10, way.way)) << "a full device";
        close(in);
        close(full);

        int directory = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int target = openFile(dir / "target", "");
        EXPECT_FALSE(copyLength(directory, target, 1, way.way)) << "a directory to read";
        close(directory);
        close(target);
    }
}

} // namespace
