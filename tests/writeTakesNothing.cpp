// Preloaded into the tool by a test: a write the tool itself asks for on a
// file (a descriptor above 2) takes nothing and says so, as a FUSE daemon
// may answer. The C library's own writes, standard output's among them,
// don't come here.
#include <dlfcn.h>
#include <unistd.h>

extern "C" ssize_t write(int fd, const void *bytes, size_t count)
{
    if (fd > 2 && count > 0)
        return 0;
    using Write = ssize_t (*)(int, const void *, size_t);
    static const auto real = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
    return real(fd, bytes, count);
}
