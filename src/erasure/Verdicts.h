#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <tuple>

#include "EraseFile.h"

namespace core {

// Whether an outcome tells of a disk that failed to write, or did not keep what it was given
// (the outcome table's `disk` column, with the errno where that decides): nothing written to
// that file system later in the run can be trusted.
bool diskFailed(const EraseResult& result);

// The doubt a folder sync leaves on the deletions it covered: `error` is its errno, 0 when it
// went through; `failedBefore` where it went through but the file system had failed to write
// earlier in the run. Done when it leaves none.
EraseResult folderSyncDoubt(int error, bool failedBefore);

// One verdict per file over a run, whichever names it was listed under, taken in list order.
// The first entry that wrote to a file gives the file its verdict, once its own folder sync is
// known; a later entry of that file that met what the first left (the outcome table's
// `earlierVerdict` column) is told that verdict instead of its own: "already erased" where the
// first counted, "same file reported" where it was told. A doubt its own folder sync leaves
// still shows through either.
//
// Files are told apart by their whole identity, lives included: a file deleted elsewhere whose
// inode number went to a file erased earlier is another file.
class Verdicts {
public:
    // The outcome the entry is told with. `identity` is the file it was listed with (none where
    // it named no file); `wrote` whether its own erasure wrote to it; `folderDoubt` what its
    // folder sync left (folderSyncDoubt), Done where it was synced or not handed over.
    EraseResult tell(const std::optional<FileIdentity>& identity, bool wrote, EraseResult result,
                     const EraseResult& folderDoubt = EraseResult());

private:
    using Life = std::tuple<dev_t, ino_t, int64_t, uint32_t, uint32_t, int64_t, uint32_t, int64_t>;
    static Life lifeOf(const FileIdentity& identity);

    std::map<Life, bool> m_counted;  // files written to so far: whether the first counted
};

}  // namespace core
