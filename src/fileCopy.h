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

// Copies from in's offset until read reports the end of the file, onto out:
// the kernel's file-to-file copy first, then sendfile, then read and write
// through one buffer, each taking over from where the one before stopped.
bool copyToEnd(int in, int out);
