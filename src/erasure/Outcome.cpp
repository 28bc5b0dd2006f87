/*
 * Holds the outcome table, one row per EraseStep, and the calls that read it. Rows are indexed
 * directly by a step's number, and two compile-time checks keep that indexing valid. describe
 * picks a row's sentence, using the hidden-name variant when the result carries a hidden name and
 * the row has one. It then fills the sentence's placeholders from the result: the system's error
 * text (always in the "C" locale), the hidden name, the file system's type, and where old data may
 * remain. graver compares two results by a rank derived from the same rows: counting outcomes
 * lowest, doubts by their own number, every other failure above all doubts.
 */
#include "Outcome.h"

#include <locale.h>

#include <array>
#include <cstring>
#include <string>

namespace core {
namespace {

using S = EraseStep;
using D = DiskSign;

// Columns: step, name, sentence, sentence with a hidden name, content destroyed, name removed,
// counts as erased, told to the person, rank among doubts, sign of a failing disk, earlier
// verdict told.
//
// A sentence says only what the program knows: once anything was written, none says that
// nothing was changed; a disk that could not be read says so, not that it lost the data.
constexpr Outcome kOutcomes[] = {
    {S::Done, "done", "Erased.", nullptr, true, true, true, false, 0, D::No, true},
    {S::BadPath, "not an absolute path", "Not a full path to a file: nothing was touched.", nullptr,
     false, false, false, true, 0, D::No, false},
    {S::Folder, "open folder", "Could not open its folder: {why}. Nothing was changed.", nullptr,
     false, false, false, true, 0, D::No, false},
    {S::Inspect, "inspect", "Could not look at it: {why}. The file is left in place.", nullptr,
     false, false, false, true, 0, D::No, false},
    {S::SymbolicLink, "symbolic link",
     "A symbolic link: neither the link nor the file it points to was touched.", nullptr, false,
     false, false, true, 0, D::No, false},
    {S::NotRegular, "not a regular file", "A folder, device, FIFO or socket: nothing was written.",
     nullptr, false, false, false, true, 0, D::No, false},
    {S::ReadOnly, "read-only", "Read-only: nobody may write it. Nothing was changed.", nullptr,
     false, false, false, true, 0, D::No, false},
    {S::KernelFile, "kernel interface",
     "Part of the system's kernel interface (/sys, /proc). Nothing was changed.", nullptr, false,
     false, false, true, 0, D::No, false},
    {S::Open, "open", "Could not open it: {why}. The file is left in place.", nullptr, false, false,
     false, true, 0, D::No, false},
    {S::InUse, "in use", "Open in another program. Nothing was changed.", nullptr, false, false,
     false, true, 0, D::No, false},
    {S::NotListed, "not the listed file",
     "Not the file that was listed: the path names another file now. Nothing was changed; add it "
     "again to erase it.",
     nullptr, false, false, false, true, 0, D::No, false},
    {S::Replaced, "replaced",
     "Another file took its name during the erasure; that file was left alone.",
     "Another file took its name during the erasure; that file was left alone, but could not be "
     "given its name back: it is in the same folder under the hidden name {hidden}.",
     false, false, false, true, 0, D::No, false},
    {S::Overwrite, "overwrite",
     "Could not overwrite it: {why}. The file is left in place, and part of it may have been "
     "overwritten.",
     nullptr, false, false, false, true, 0, D::OnWriteError, false},
    {S::Sync, "sync",
     "Could not write it to the disk: {why}. The file is left in place; what was written over it "
     "may not have reached the disk.",
     nullptr, false, false, false, true, 0, D::OnWriteError, false},
    {S::Truncate, "truncate",
     "Overwritten, but it could not be cut to zero length: {why}. The file is left in place.",
     nullptr, true, false, false, true, 0, D::OnWriteError, false},
    {S::Close, "close",
     "Overwritten and cut to zero length, but it could not be closed: {why}. The emptied file is "
     "left in place.",
     nullptr, true, false, false, true, 0, D::OnWriteError, false},
    {S::Reopen, "open again",
     "Overwritten and cut to zero length, but it could not be opened again to be deleted: {why}. "
     "The emptied file is left in place.",
     nullptr, true, false, false, true, 0, D::OnWriteError, false},
    {S::TruncateAgain, "truncate again",
     "Overwritten and cut to zero length, but it could not be cut again: {why}. The emptied file "
     "is left in place.",
     nullptr, true, false, false, true, 0, D::OnWriteError, false},
    {S::Unlink, "unlink",
     "Could not delete it: {why}. Its content is destroyed, but the empty file is left in place.",
     "Could not delete it: {why}. Its content is destroyed, but the empty file is left in its "
     "folder under the hidden name {hidden}.",
     true, false, false, true, 0, D::OnWriteError, false},
    {S::NameRemains, "name remains",
     "Its content is destroyed, but its name was not deleted: another program moved or replaced "
     "it during the deletion.",
     "Its content is destroyed, but its name was not deleted: another program moved or replaced "
     "it during the deletion. The empty file is in its folder under the hidden name {hidden}.",
     true, false, false, true, 0, D::No, false},
    {S::CloseDeleted, "close after deletion",
     "Deleted, but closing it reported an error: {why}, so it is not known whether all that was "
     "done reached the disk.",
     nullptr, false, true, false, true, 0, D::OnWriteError, false},
    {S::NotInPlace, "not overwritten in place",
     "Deleted, but this file system writes changes to new blocks, so its old content may still "
     "be on the disk.",
     nullptr, false, true, false, true, 30, D::No, false},
    {S::InJournal, "not overwritten in place (journal)",
     "Deleted, but this file system keeps a copy of the data in its journal (ext4 data=journal), "
     "so its old content may still be on the disk.",
     nullptr, false, true, false, true, 45, D::No, false},
    {S::JournalUnknown, "journal not checked",
     "Deleted, but whether this file system keeps a copy of the data in its journal could not be "
     "checked: {why}. Its old content may still be on the disk.",
     nullptr, false, true, false, true, 40, D::No, false},
    {S::NotStarted, "not started", "Not started: the run was stopped first. Nothing was changed.",
     nullptr, false, false, false, true, 0, D::No, false},
    {S::Gone, "gone",
     "No longer at this path: it was moved or deleted after it was listed; nothing was erased.",
     nullptr, false, false, false, true, 0, D::No, true},
    {S::AlreadyErased, "already erased", "Erased already, under an earlier entry of the list.",
     nullptr, true, true, false, false, 2, D::No, false},
    {S::SameFileReported, "same file as a reported entry",
     "Another name of a file whose erasure was reported above: its old content may still be on "
     "the disk.",
     nullptr, false, true, false, true, 4, D::No, false},
    {S::NoFile, "named no file",
     "The entry named no file when it was listed, and names none now: nothing was erased.", nullptr,
     false, false, false, true, 0, D::No, false},
    {S::NotKept, "not kept by the disk",
     "Deleted, but the disk did not give back what was written over it, so its old content may "
     "still be on it.",
     nullptr, false, true, false, true, 90, D::Always, false},
    {S::NotReadBack, "not read back",
     "Deleted, but what was written over it could not be read back from the disk past the "
     "system's cache: {why}. It is not known whether the disk kept it, so its old content may "
     "still be there.",
     nullptr, false, true, false, true, 20, D::No, false},
    {S::InlineData, "not overwritten in place (inline data)",
     "Deleted, but this file system kept its data inside its own records, which go through its "
     "journal (ext4 inline data), so its old content may still be on the disk.",
     nullptr, false, true, false, true, 50, D::No, false},
    {S::Remote, "kept elsewhere",
     "Deleted, but its data is kept by another machine or program (a network or user-space file "
     "system) that decides where it goes, so its old content may still be there.",
     nullptr, false, true, false, true, 60, D::No, false},
    {S::WrittenMeanwhile, "written meanwhile",
     "Deleted, but another program wrote to it during the erasure, and what it wrote was not "
     "overwritten.",
     nullptr, false, true, false, true, 70, D::No, false},
    {S::FolderSync, "sync folder",
     "Its content is destroyed and its name deleted, but the folder could not be written to the "
     "disk: {why}. The name may come back after a power cut, or a hidden name beginning with "
     "\".tfe-\" in the same folder.",
     nullptr, true, true, false, true, 10, D::OnWriteError, false},
    {S::Shortened, "shortened since listed",
     "Deleted, but it was made shorter after it was listed: what was cut off then is no longer "
     "part of the file and was not overwritten, so it may still be {where}.",
     nullptr, false, true, false, true, 80, D::No, true},
    {S::Fault, "fault before writing",
     "Could not erase it: {why}. Nothing was written; the file is left in place.", nullptr, false,
     false, false, true, 0, D::No, false},
    {S::FaultAfterWrite, "fault while erasing",
     "The erasure failed partway: {why}. The file may be partly overwritten or emptied, and may "
     "be left in place.",
     nullptr, false, false, false, true, 0, D::No, false},
    {S::DiskFailing, "disk failed during the run",
     "Its content was overwritten and its name deleted, but writing to this disk failed earlier "
     "in this run ({why}), so nothing written to it since can be trusted: its name (or a hidden "
     "name beginning with \".tfe-\" in its folder) or its old content may come back.",
     nullptr, false, true, false, true, 15, D::No, false},
    {S::KeeperUnknown, "kept by a file system that does not say where",
     "Deleted, but this file system does not tell whether it keeps its data on this computer (a "
     "user-space file system such as bindfs or mergerfs passes it on to somewhere else), so its "
     "old content may still be there.",
     nullptr, false, true, false, true, 55, D::No, false},
    {S::CannotTell, "cannot tell",
     "Cannot tell whether this is the file that was listed. Nothing was changed.", nullptr, false,
     false, false, true, 0, D::No, false},
    {S::Rewritten, "rewritten since listed",
     "Deleted, but it was rewritten after it was listed; what it held then may remain "
     "{where}.",
     nullptr, true, true, false, true, 75, D::No, false},
    {S::RewriteUnknown, "rewrite not checked",
     "Deleted, but where its data lay when it was listed could not be compared with where it "
     "lies now, so it is not known whether it was rewritten since; what it held then may remain "
     "{where}.",
     // Below what a failing disk tells, of which an unreadable map is most often a sign.
     nullptr, true, true, false, true, 12, D::No, false},
    {S::NameUnchecked, "deletion not checked",
     "Its content is destroyed (overwritten and emptied), but whether its name was deleted could "
     "not be checked: {why}. The emptied file may be left in place.",
     nullptr, true, false, false, true, 0, D::OnWriteError, false},
    {S::ReplacedAfterWrite, "replaced after the overwrite",
     "Its content is destroyed (overwritten and emptied), but another file took its name during "
     "the erasure: that file was left alone, and the emptied file was not deleted.",
     "Its content is destroyed (overwritten and emptied), but another file took its name during "
     "the erasure: that file was left alone, but could not be given its name back: it is in the "
     "same folder under the hidden name {hidden}. The emptied file was not deleted.",
     true, false, false, true, 0, D::No, false},
    // Never leaves the engine: the file grew past the room left in the run, and waits for it.
    {S::UnknownFileSystem, "file system not known",
     "Deleted, but it was on a file system this program does not know ({fs}), so it cannot tell "
     "where that file system keeps its data or whether the overwrite reached it; its old content "
     "may still be there.",
     nullptr, false, true, false, true, 58, D::No, false},
    {S::NoDirectRead, "no direct reads",
     "Deleted, but this file system cannot be read past the system's cache, so what was written "
     "over it could not be read back from the disk: it is not known whether the disk kept it, "
     "and its old content may still be there.",
     nullptr, false, true, false, true, 20, D::No, false},
    {S::Deferred, "deferred", "Not started yet.", nullptr, false, false, false, false, 0, D::No,
     false},
};

// Row i must carry step i, because outcomeOf reads the row at a step's number without searching. A
// row inserted, dropped or moved out of enum order makes this false and stops the build.
constexpr bool inStepOrder() {
    for (size_t i = 0; i < std::size(kOutcomes); ++i)
        if (size_t(kOutcomes[i].step) != i) return false;
    return true;
}
// Together with the next check, this proves every step has exactly one row. This one ties each row
// to its index. The next ties the row count to Deferred, the last enumerator, so no step falls
// past the end of the table.
static_assert(inStepOrder(), "one row per step, in the order of the steps");
static_assert(size_t(EraseStep::Deferred) + 1 == std::size(kOutcomes), "a row for every step");

// Replaces every occurrence of `what` in `text`. Each search resumes just past the inserted text,
// so a replacement that itself contains `what` is not replaced again. Example: "{why}; {why}" with
// "x" finds the first at 0 and continues from 1. It then finds the second at 3, giving "x; x".
void replaceAll(std::string& text, const char* what, const std::string& with) {
    const size_t length = std::strlen(what);
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
        text.replace(at, length, with);
        // Skipping the inserted text, not just the placeholder's length, is what makes the loop
        // end when `with` contains `what`.
        at += with.size();
    }
}

// Where a failure's sentences rank against doubts: above every doubt.
int rank(const EraseResult& result) {
    // A result that counts as erased ranks 0, the lowest. A doubt ranks by its own number, e.g.
    // NotInPlace 30 or NotKept 90. Any other row ranks 1000, above the highest doubt. That covers
    // failures, refusals and Deferred: every row with counts false and doubt 0.
    const Outcome& outcome = outcomeOf(result.step);
    // Example: a FolderSync doubt (10) against a WrittenMeanwhile doubt (70) gives 10 and 70, so
    // the latter is the graver. An Unlink failure gives 1000 and outranks both.
    return outcome.counts ? 0 : outcome.doubt ? outcome.doubt : 1000;
}

}  // namespace

// Indexes without a bounds check. The static asserts guarantee that each enumerator's number is a
// valid row, so the precondition is that `step` is one of them.
const Outcome& outcomeOf(EraseStep step) { return kOutcomes[size_t(step)]; }

// Equals Deferred's number plus one, by the static assert above. Callers can therefore loop over
// steps 0 to this value minus one.
size_t outcomeCount() { return std::size(kOutcomes); }

// The short name column, for logs and test messages rather than for a person.
const char* stepName(EraseStep step) { return outcomeOf(step).name; }

// Builds the sentence for a result. The English locale is created once, on the first call, and
// kept for the life of the program. The initialisation of a function-local static is thread-safe
// in C++, so concurrent first calls share one locale.
std::string describe(const EraseResult& result) {
    // The sentences are English in every locale, and so is the system's error text inside them.
    static const locale_t english = ::newlocale(LC_ALL_MASK, "C", locale_t(0));
    // The error text has three sources. With no error number (a refusal that made no call fail)
    // the text is "an unexpected error". Otherwise it is the C-locale strerror_l text. If
    // newlocale failed and returned 0, it falls back to the bare number, e.g. "error 5".
    const std::string why = !result.error ? "an unexpected error"
                            : english     ? ::strerror_l(result.error, english)
                                          : "error " + std::to_string(result.error);
    const Outcome& outcome = outcomeOf(result.step);
    // The second sentence is used only when both a hidden name is present and the row has one.
    // Rows whose withHidden is nullptr keep their plain sentence even when a hidden name was set.
    // Example: Unlink with a hidden name gets the sentence naming it, while NotListed never does.
    std::string text =
        !result.hiddenName.empty() && outcome.withHidden ? outcome.withHidden : outcome.sentence;
    // Every placeholder is replaced on every sentence. A sentence without a given placeholder is
    // left as it was, so no row needs to declare which placeholders it uses.
    replaceAll(text, "{why}", why);
    replaceAll(text, "{hidden}", result.hiddenName);
    // An empty type reads as "(its type unknown)" inside the UnknownFileSystem sentence, so the
    // parentheses never stand empty.
    replaceAll(text, "{fs}", result.fileSystem.empty() ? "its type unknown" : result.fileSystem);
    // inMemory changes only rows that use {where}: Shortened, Rewritten and RewriteUnknown. For
    // example, "may still be on the disk" becomes "may still be in memory".
    replaceAll(text, "{where}", result.inMemory ? "in memory" : "on the disk");
    return text;
}

// Only a strictly higher rank replaces `a`, so on a tie the first argument is kept. Examples:
// NotReadBack and NoDirectRead both rank 20 and give `a`; two counting results give `a` as well.
// Folding several doubts left to right therefore keeps the earliest of the gravest.
EraseResult graver(const EraseResult& a, const EraseResult& b) { return rank(b) > rank(a) ? b : a; }

}  // namespace core
