// The floor of a pick: one pass over the directory, nothing kept.
//   readDirOnce DIR
#include <dirent.h>

int main(int argc, char **argv)
{
    DIR *dir = argc < 2 ? nullptr : opendir(argv[1]);
    if (dir == nullptr)
        return 1;
    while (readdir(dir) != nullptr) {
    }
    return closedir(dir);
}
