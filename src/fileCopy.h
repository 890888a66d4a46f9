#pragma once

#include <sys/stat.h>

// Opens the chosen entry for the copy, or returns -1: only a regular file is
// opened at all (a FIFO's writer or a device's driver never sees the open),
// and it must still be the file that was looked at once it is open. status
// is what the descriptor's fstat gives.
int openChosen(const char *chosenPath, struct stat &status);

// The ways of the copy, in the order they are tried.
enum class CopyWay { KernelCopy, SendFile, ReadWrite };

// Copies from in's offset until the end of the file, onto out at its own
// offset: each stretch of data where it stands, the holes between them
// skipped and a hole at the end given by the size, so that holes stay holes.
// Each stretch goes by the kernel's file-to-file copy first, then sendfile,
// then read and write through one buffer, each taking over from where the
// one before stopped. A file that grows meanwhile is copied as it stands at
// the end. The tool starts at the first way; tests start at each.
bool copyToEnd(int in, int out, CopyWay start = CopyWay::KernelCopy);
