#pragma once

#include <sys/types.h>

namespace core {

class Posix;

// Makes the deletions in a folder durable: a name deleted but not yet written to the disk comes
// back after a power cut. Files finishing at about the same time in one folder share one sync:
// a caller whose deletion an ongoing sync may have missed waits for the next, which one of the
// waiters makes for all. `folder` must be open for reading; `device` and `inode` name it.
// Returns 0 or the errno of the sync that covered this caller's deletion.
int syncFolder(Posix& sys, int folder, dev_t device, ino_t inode);

}  // namespace core
