// The floor of a copy: remove the target, create it anew and let the kernel
// copy until the end of the source, as the tool does: file to file, or
// through sendfile where the file systems differ.
//   kernelCopy SOURCE TARGET
#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    unlink(argv[2]);
    int in = open(argv[1], O_RDONLY);
    int out = open(argv[2], O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (in < 0 || out < 0)
        return 1;
    ssize_t copied;
    while ((copied = copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0)) > 0) {
    }
    if (copied < 0) {
        while ((copied = sendfile(out, in, nullptr, 1 << 30)) > 0) {
        }
    }
    return copied == 0 && close(out) == 0 ? 0 : 1;
}
