// The copy loop on descriptors of every kind it meets: each way of the copy
// is refused by some pair, and the one after it takes over from where the
// copy stands, until the end of the file.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "fileCopy.h"
#include "testSupport.h"

namespace {

const std::string &content()
{
    static const std::string bytes = patterned((3u << 20) + 4099);
    return bytes;
}

int openFile(const std::string &path, const std::string &bytes, off_t offset)
{
    writeFile(path, bytes);
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    lseek(fd, offset, SEEK_SET);
    return fd;
}

// A memory file: on a file system of its own, so file to file is refused.
int openMemoryFile(const std::string &bytes, off_t offset)
{
    int fd = memfd_create("source", MFD_CLOEXEC);
    if (fd >= 0 && write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()))
        lseek(fd, offset, SEEK_SET);
    return fd;
}

constexpr std::size_t pipeEnd = 1u << 20;

// A pipe that holds the bytes up to pipeEnd and whose writer has gone:
// neither kernel copy takes a pipe as its source.
int openPipe(const std::string &bytes, off_t offset)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return -1;
    fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(pipeEnd));
    std::string rest = bytes.substr(static_cast<std::size_t>(offset), pipeEnd - static_cast<std::size_t>(offset));
    if (write(ends[1], rest.data(), rest.size()) != static_cast<ssize_t>(rest.size()))
        ADD_FAILURE() << "pipe too small here";
    close(ends[1]);
    return ends[0];
}

struct CopyCase {
    const char *name;
    std::function<int(const TempDir &, off_t)> source;
    std::size_t end;  // where in content the source ends
};

const CopyCase copyCases[] = {
    {"file to file", [](const TempDir &dir, off_t at) { return openFile(dir / "source", content(), at); },
     content().size()},
    {"across file systems", [](const TempDir &, off_t at) { return openMemoryFile(content(), at); }, content().size()},
    {"from a pipe", [](const TempDir &, off_t at) { return openPipe(content(), at); }, pipeEnd},
    {"empty file", [](const TempDir &dir, off_t at) { return openFile(dir / "source", "", at); }, 0},
};

TEST(CopyToEnd, CopiesTheRestOfTheSourceWhateverItIs)
{
    for (const CopyCase &c : copyCases) {
        for (off_t offset : {off_t{0}, off_t{4097}}) {
            if (c.end == 0 && offset != 0)
                continue;
            SCOPED_TRACE(std::string(c.name) + " from " + std::to_string(offset));
            TempDir dir;
            int in = c.source(dir, offset);
            ASSERT_GE(in, 0);
            // The target already holds what was copied before the way changed.
            std::string before = content().substr(0, static_cast<std::size_t>(offset));
            int out = openFile(dir / "target", before, offset);
            ASSERT_GE(out, 0);

            EXPECT_TRUE(copyToEnd(in, out));
            close(in);
            close(out);
            EXPECT_TRUE(readFile(dir / "target") == content().substr(0, c.end)) << "the copy differs";
        }
    }
}

// A regular file whose size the kernel reports as 0 still has bytes to copy.
TEST(CopyToEnd, AFileOfUnknownSizeIsCopiedToItsEnd)
{
    TempDir dir;
    int in = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in, 0);
    int out = openFile(dir / "target", "", 0);
    EXPECT_TRUE(copyToEnd(in, out));
    close(in);
    close(out);
    EXPECT_EQ(readFile(dir / "target").rfind("Name:", 0), 0u);
}

TEST(CopyToEnd, AFailedReadOrWriteIsReported)
{
    TempDir dir;
    int out = open("/dev/full", O_WRONLY | O_CLOEXEC);
    int in = openFile(dir / "source", content(), 0);
    EXPECT_FALSE(copyToEnd(in, out));
    close(in);
    close(out);

    int directory = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int target = openFile(dir / "target", "", 0);
    EXPECT_FALSE(copyToEnd(directory, target));
    close(directory);
    close(target);
}

} // namespace
