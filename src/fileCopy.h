#pragma once

#include <sys/stat.h>

// The ways of the copy, in the order they are tried.
enum class CopyWay { KernelCopy, SendFile, ReadWrite };

// Whether holes are looked for: only in a file that has fewer blocks than
// its size calls for. Every other file, one whose size reads as 0 with
// content (procfs, debugfs) included, is read straight to its end.
enum class Holes { LookedFor, None };
Holes holesIn(const struct stat &status);

// Copies from in's offset until the end of the file, onto out at its own
// offset. Where holes are looked for: each stretch of data where it stands,
// the holes between them skipped and a hole at the end given by the size, so
// that holes stay holes.
// Each stretch goes by the kernel's file-to-file copy first, then sendfile,
// then read and write through one buffer, each taking over from where the
// one before stopped. A file that grows meanwhile is copied as it stands at
// the end. The tool starts at the first way; tests start at each.
bool copyToEnd(int in, int out, CopyWay start = CopyWay::KernelCopy, Holes holes = Holes::LookedFor);
