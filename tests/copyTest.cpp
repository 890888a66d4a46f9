// The copy loop, started at each of its ways in turn, on descriptors of every
// kind it meets: whichever way refuses, the next takes over from where the
// copy stands, until the end of the file.

#include <gtest/gtest.h>

#include <string>

#include <fcntl.h>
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

TEST(CopyToEnd, EverySizeFromEachWayWithinAndAcrossFileSystems)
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

                EXPECT_TRUE(copyToEnd(in, out, way.way));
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
TEST(CopyToEnd, GoesOnFromWhereTheCopyStands)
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

            EXPECT_TRUE(copyToEnd(in, out, way.way));
            EXPECT_TRUE(holds(out, bytes)) << "the copy differs";
            close(in);
            close(out);
        }
    }
}

// The copy ends where the file ends when it gets there, not where it ended
// when it was opened.
TEST(CopyToEnd, CopiesTheFileAsItStandsAtTheEnd)
{
    const std::string first = patterned(300u << 10);
    const std::string grown = first + patterned(5000);
    for (const auto &way : ways) {
        SCOPED_TRACE(way.name);
        TempDir dir;
        int in = openFile(dir / "source", first);
        writeFile(dir / "source", grown);
        int out = openFile(dir / "target", "");
        EXPECT_TRUE(copyToEnd(in, out, way.way));
        EXPECT_TRUE(holds(out, grown)) << "the grown file was not copied whole";
        close(out);

        ASSERT_EQ(ftruncate(in, 1000), 0);
        lseek(in, 0, SEEK_SET);
        out = openFile(dir / "target", "");
        EXPECT_TRUE(copyToEnd(in, out, way.way));
        EXPECT_TRUE(holds(out, grown.substr(0, 1000))) << "the truncated file was not copied as it stands";
        close(in);
        close(out);
    }
}

// A regular file whose size the kernel reports as 0 still has bytes to copy.
TEST(CopyToEnd, AFileOfUnknownSizeIsCopiedToItsEnd)
{
    TempDir dir;
    int in = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in, 0);
    int out = openFile(dir / "target", "");
    EXPECT_TRUE(copyToEnd(in, out));
    close(in);
    close(out);
    EXPECT_EQ(readFile(dir / "target").rfind("Name:", 0), 0u);
}

TEST(CopyToEnd, AFailedReadOrWriteIsReportedFromEachWay)
{
    for (const auto &way : ways) {
        SCOPED_TRACE(way.name);
        TempDir dir;
        int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
        int in = openFile(dir / "source", patterned(300u << 10));
        EXPECT_FALSE(copyToEnd(in, full, way.way)) << "a full device";
        close(in);
        close(full);

        int directory = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int target = openFile(dir / "target", "");
        EXPECT_FALSE(copyToEnd(directory, target, way.way)) << "a directory to read";
        close(directory);
        close(target);
    }
}

} // namespace
