#pragma once

#include <sys/types.h>

namespace core {

class Posix;

// fdatasync, or fsync where the file system has no fdatasync. Only "not supported" falls back:
// after a real failure a second sync may report success for data that never reached the disk.
// 0, or the errno of the sync that failed.
int syncData(Posix& sys, int fd);

// For a FUSE driver whose flush of any one file writes out everything it holds (the file
// systems table's flushWritesAll): the file open as `fd` on the mount `mount` is written out of
// the system's cache to the driver, and then one round serves it and every other file written
// before the round began: a flush through the file of whoever leads it, and, where `device` is
// not 0, a drop of what the system caches of that block device (Posix::dropDeviceCache). Every
// flush makes such a driver write out its whole file system, and every drop makes it read
// everything again from the disk: one of each for many files is what keeps a USB disk's folder
// of small files from taking minutes. The errnos of the flush and of the drop (0 for none).
struct DriverFlush {
    int flush = 0;
    int drop = 0;
};
DriverFlush flushDriverAfterWrite(Posix& sys, int fd, dev_t mount, dev_t device);

// Drops what the system caches of a block device (Posix::dropDeviceCache), for a file synced
// before this call: a drop that began after the caller's sync serves it as well as its own, so
// that workers whose files lie on one device share one drop rather than take one each. Every
// drop writes the device's cache out and makes its driver read everything again from the disk,
// which is what a FUSE driver's many small requests cost most.
// 0, or -1 with errno as the drop that served the caller failed.
int dropDeviceCacheAfterSync(Posix& sys, dev_t device);

}  // namespace core
