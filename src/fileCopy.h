#pragma once

enum class CopyStatus {
    Copied,
    NotOpened,  // the target could not be made, a name took its place meanwhile, or the
                // chosen entry is no readable regular file
    NotCopied,  // reading, writing, a flush or the naming failed part way
};

// Creates targetPath anew (never through a name planted there) and copies the
// regular file at chosenPath into it: into a file with no name in the
// target's directory, flushed, then named and the directory flushed, so that
// the target exists only once it is whole and on the storage. Where the file
// system has no such files the target is made in place and flushed. After a
// failure the target is empty, or missing when it could not be made or
// named; a termination signal or SIGKILL mid-copy leaves it missing (empty
// where it is made in place).
CopyStatus copyWholeFile(const char *targetPath, const char *chosenPath);

// The ways of the copy, in the order they are tried.
enum class CopyWay { KernelCopy, SendFile, ReadWrite };

// Copies from in's offset until the end of the file, onto out: the kernel's
// file-to-file copy first, then sendfile, then read and write through one
// buffer, each taking over from where the one before stopped. The tool
// starts at the first way; tests start at each.
bool copyToEnd(int in, int out, CopyWay start = CopyWay::KernelCopy);
