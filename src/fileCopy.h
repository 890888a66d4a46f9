#pragma once

// The copy loop: a file's bytes onto another, holes kept.

#include <sys/stat.h>

// The ways of the copy, in the order they are tried.
enum class CopyWay { KernelCopy, SendFile, ReadWrite };

// Whether holes are looked for: only in a file that has fewer blocks than
// its size calls for.
enum class Holes { LookedFor, None };
Holes holesIn(const struct stat &status);

// How much of the file open as fd, whose status is given, is to be copied:
// the size it had when opened, or, on a file system that reports no sizes
// (procfs, sysfs and the like, where a file with bytes reads as size 0),
// toItsEnd.
inline constexpr off_t toItsEnd = -1;
off_t lengthToCopy(int fd, const struct stat &status);

// Copies length bytes (or, given toItsEnd, all there are) from in's offset
// onto out at its own offset: as many
// as the file held when it was opened, so that one that grows meanwhile is
// copied up to that size and no further. Where holes are looked for: each
// stretch of data where it stands, the holes between them skipped and a
// hole at the end given by the size, so that holes stay holes.
// Each stretch goes by the kernel's file-to-file copy first, then sendfile,
// then read and write through one buffer, each taking over from where the
// one before stopped. False when a read or a write fails, or the file ends
// before length bytes (it was cut short meanwhile). The tool starts at the
// first way; tests start at each.
bool copyLength(int in, int out, off_t length, CopyWay start = CopyWay::KernelCopy,
                Holes holes = Holes::LookedFor);
