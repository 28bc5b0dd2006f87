#pragma once

#include <cstddef>
#include <string>
#include <utility>

namespace core {

// How erasing one file ended: done, or what stopped it or casts doubt on it. What each means
// (its name, its sentence, what became of the file, whether it counts) is one row of the table
// in Outcome.cpp; a new outcome is a new row there.
enum class EraseStep {
    Done,
    BadPath,
    Folder,
    Inspect,
    SymbolicLink,
    NotRegular,
    ReadOnly,
    KernelFile,
    Open,
    InUse,
    NotListed,
    Replaced,
    Overwrite,
    Sync,
    Truncate,
    Close,
    Reopen,
    TruncateAgain,
    Unlink,
    NameRemains,
    CloseDeleted,
    NotInPlace,
    InJournal,
    JournalUnknown,
    NotStarted,
    Gone,
    AlreadyErased,
    SameFileReported,
    NoFile,
    NotKept,
    NotReadBack,
    InlineData,
    Remote,
    WrittenMeanwhile,
    FolderSync,
    Shortened,
    Fault,
    FaultAfterWrite,
    DiskFailing,
    KeeperUnknown,
    CannotTell,
    Rewritten,
    RewriteUnknown,
    NameUnchecked,
    ReplacedAfterWrite,
    UnknownFileSystem,
    NoDirectRead,
    Deferred,
};

// What an outcome tells of the disk: nothing; a failing disk where the call failed as a disk
// that cannot write does (writeFailure), not for want of room or rights; a failing disk always.
enum class DiskSign { No, OnWriteError, Always };

// One row of the outcome table.
struct Outcome {
    EraseStep step;
    const char* name;  // a short name, for logs and test messages
    // What a person is told. "{why}" stands for the system's error text, "{hidden}" for the
    // hidden name the file was left under, "{fs}" for the file system's type, and "{where}" for
    // where old data may remain ("on the disk", or "in memory" for a file system in memory alone);
    // `withHidden` replaces `sentence` when there is a hidden name.
    const char* sentence;
    const char* withHidden;
    bool contentDestroyed;  // the file's data was overwritten and the overwrite kept
    bool nameRemoved;       // the listed name is gone (the command line's exit status reads it)
    bool counts;            // it counts as erased
    bool told;              // a person must be told of it
    // Among what casts doubt on an erasure that went through: the higher, the sooner it is
    // told when several apply. 0 for what is not such a doubt. An earlier name's verdict
    // ranks below a folder sync's doubt and a failing disk's, which show through it.
    int doubt;
    // Whether it tells of a failing disk (diskFailed): nothing written to that file system
    // later in the run can be trusted.
    DiskSign disk;
    // For a later entry of a file an earlier entry wrote to: it met what that erasure left (the
    // file gone, emptied or erased again), and the earlier verdict is told instead (Verdicts).
    bool earlierVerdict;
};

// The row of a step; every step has one.
const Outcome& outcomeOf(EraseStep step);
// How many rows the table has: the steps are numbered from 0 to one less.
size_t outcomeCount();

struct EraseResult {
    EraseResult(EraseStep step_ = EraseStep::Done, int error_ = 0, std::string hidden = {})
        : step(step_), error(error_), hiddenName(std::move(hidden)) {}

    EraseStep step = EraseStep::Done;
    int error = 0;  // errno of the call that failed; 0 for a refusal that made no call fail
    // Where the file was left under a hidden name of ours when its own could not be given back.
    std::string hiddenName;
    // The file system's type where the file system is not one the program knows.
    std::string fileSystem;
    // The file system keeps its data in memory alone: no sentence speaks of a disk.
    bool inMemory = false;

    // Nothing of the file is left: it counts as erased.
    bool erased() const { return outcomeOf(step).counts; }
    // Something a person must be told of.
    bool failed() const { return outcomeOf(step).told; }
};

const char* stepName(EraseStep step);

// One plain sentence that tells a person what happened to the file and why, with the system's
// own error text where a call failed.
std::string describe(const EraseResult& result);

// Of two doubts on one erasure, the one to tell.
EraseResult graver(const EraseResult& a, const EraseResult& b);

}  // namespace core
