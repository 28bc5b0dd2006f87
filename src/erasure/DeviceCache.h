#pragma once

#include <sys/types.h>

namespace core {

class Posix;

// Drops what the system caches of a block device (Posix::dropDeviceCache), for a file synced
// before this call: a drop that began after the caller's sync serves it as well as its own, so
// that workers whose files lie on one device share one drop rather than take one each. Every
// drop writes the device's cache out and makes its driver read everything again from the disk,
// which is what a FUSE driver's many small requests cost most.
// 0, or -1 with errno as the drop that served the caller failed.
int dropDeviceCacheAfterSync(Posix& sys, dev_t device);

}  // namespace core
