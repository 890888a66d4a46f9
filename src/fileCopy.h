#pragma once

enum class CopyStatus {
    Copied,
    NotOpened,  // the target could not be created, or the chosen entry is no readable regular file
    NotCopied,  // reading or writing failed part way; the target is left empty
};

// Creates targetPath anew (never through a name planted there) and copies the
// regular file at chosenPath into it. The target is left empty unless the
// whole file is in it, also when a termination signal ends the run meanwhile.
CopyStatus copyWholeFile(const char *targetPath, const char *chosenPath);

// The ways of the copy, in the order they are tried.
enum class CopyWay { KernelCopy, SendFile, ReadWrite };

// Copies from in's offset until the end of the file, onto out: the kernel's
// file-to-file copy first, then sendfile, then read and write through one
// buffer, each taking over from where the one before stopped. The tool
// starts at the first way; tests start at each.
bool copyToEnd(int in, int out, CopyWay start = CopyWay::KernelCopy);
