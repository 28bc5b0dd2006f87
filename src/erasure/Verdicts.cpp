/*
 * Gives each erased entry its final outcome. diskFailed reads the outcome table's disk column,
 * with the errno deciding some rows. folderSyncDoubt turns a folder sync's errno into a result.
 * Verdicts::tell keys files by their whole life tuple in m_counted: the first entry that wrote to
 * a file stores whether its outcome, folder doubt included, counted as erased. A later entry of
 * that file whose outcome the table marks may take the earlier verdict instead.
 */
#include "Verdicts.h"

#include <new>

#include "FolderSync.h"

namespace core {

bool diskFailed(const EraseResult& result) {
    switch (outcomeOf(result.step).disk) {
        case DiskSign::Always:
            return true;
        case DiskSign::OnWriteError:
            return writeFailure(result.error);
        case DiskSign::No:
            break;
    }
    return false;
}

EraseResult folderSyncDoubt(int error, bool failedBefore) {
    if (!error) return EraseResult();
    // With an errno, an earlier write failure on the file system makes this DiskFailing rather
    // than FolderSync; the errno is carried either way.
    return EraseResult(failedBefore ? EraseStep::DiskFailing : EraseStep::FolderSync, error);
}

Verdicts::Life Verdicts::lifeOf(const FileIdentity& id) {
    // Where nothing tells lives apart, the content as listed stands in for the life.
    const bool untold = id.livesUntold();
    // Fields a file lacks are fixed values (-1 or 0), so they compare equal; the modification time
    // and size join the key only when lives are untold.
    return {id.device,
            id.inode,
            id.hasBirth ? id.birthSeconds : -1,
            id.hasBirth ? id.birthNanoseconds : 0,
            id.hasGeneration ? id.generation : 0,
            untold ? id.modifiedSeconds : -1,
            untold ? id.modifiedNanoseconds : 0,
            untold ? id.size : -1};
}

EraseResult Verdicts::tell(const std::optional<FileIdentity>& identity, bool wrote,
                           EraseResult result, const EraseResult& folderDoubt) {
    if (!identity) return graver(result, folderDoubt);
    const Life life = lifeOf(*identity);
    const auto earlier = m_counted.find(life);
    if (earlier != m_counted.end()) {
        // A stored true gives AlreadyErased and a stored false gives SameFileReported; other
        // outcomes keep their own.
        if (outcomeOf(result.step).earlierVerdict)
            result = EraseResult(earlier->second ? EraseStep::AlreadyErased
                                                 : EraseStep::SameFileReported);
        return graver(result, folderDoubt);
    }
    // The doubt is folded in before storing, so a later entry inherits a verdict that already
    // reflects this folder sync.
    result = graver(result, folderDoubt);
    if (wrote) {
        try {
            m_counted.emplace(life, result.erased());
        } catch (const std::bad_alloc&) {
            // Out of memory, the verdict goes unremembered; the entry's own outcome stands.
        }
    }
    return result;
}

}  // namespace core
