#include "EraseFile.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Deletion.h"
#include "DeviceCache.h"
#include "FileSystem.h"
#include "FolderSync.h"
#include "Looking.h"
#include "RandomStream.h"
#include "ReadBack.h"

namespace core {
namespace {

constexpr off_t kChunk = 1 << 20;

// Sizes near the limit of off_t: rounding up must not wrap. Where it would, the value stays as
// it is, as no write can reach past it anyway.
off_t roundUp(off_t value, off_t block) {
    const off_t rest = value % block;
    off_t rounded;
    if (rest == 0 || __builtin_add_overflow(value, block - rest, &rounded)) return value;
    return rounded;
}

// The end of an extent as an offset, which a corrupt or huge map must not wrap.
off_t endOf(uint64_t logical, uint64_t length) {
    constexpr uint64_t kMax = uint64_t(std::numeric_limits<off_t>::max());
    return off_t(logical >= kMax || length > kMax - logical ? kMax : logical + length);
}

// Each worker's own stream, seeded once per thread, not once per file.
RandomStream& threadRandom() {
    thread_local RandomStream random;
    return random;
}

// Writes pseudo-random bytes over [from, to), looping over short writes.
// Returns 0, or the errno of the write that failed.
// Each piece written whole is noted in `sample`, to be read back once synced.
int writeRandom(Posix& sys, int fd, off_t from, off_t to, RandomStream& random,
                std::vector<unsigned char>& buffer, EraseProgress* progress,
                WrittenSample& sample) {
    while (from < to) {
        const size_t size = size_t(std::min<off_t>(off_t(buffer.size()), to - from));
        random.fill(buffer.data(), size);
        size_t done = 0;
        while (done < size) {
            const ssize_t n = sys.pwrite(fd, buffer.data() + done, size - done, from + off_t(done));
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            if (n == 0) return ENOSPC;  // no progress at all: the device is full
            done += size_t(n);
        }
        sample.add(from, buffer.data(), size, from + off_t(size) >= to);
        if (off_t(size) == kChunk) sys.startWriteback(fd, from, off_t(size));  // a hint only
        if (progress) progress->written += int64_t(size);
        from += off_t(size);
    }
    return 0;
}

bool noRoomError(int error) { return error == ENOSPC || error == EFBIG || error == EDQUOT; }

// Finds the next stretch of data at or after pos, [data, hole). Returns 0, ENXIO when only
// holes are left, or the errno of the call that failed.
int nextData(Posix& sys, int fd, off_t pos, off_t size, bool dense, off_t& data, off_t& hole) {
    data = pos;
    hole = size;
    if (dense) return 0;
    const off_t found = sys.lseek(fd, pos, SEEK_DATA);
    if (found < 0) return errno == EINVAL || errno == EOPNOTSUPP ? 0 : errno;  // no hole support
    data = found;
    hole = sys.lseek(fd, found, SEEK_HOLE);
    return hole < 0 ? errno : 0;
}

// Writes [from, to): the part within the file's size must land; the slack past the end is
// worth a try, but a full disk there is no failure. Returns 0 or the errno of the failing call.
int overwriteRange(Posix& sys, int fd, off_t from, off_t to, off_t size, RandomStream& random,
                   std::vector<unsigned char>& buffer, EraseProgress* progress,
                   WrittenSample& sample) {
    if (from < size)
        if (int error =
                writeRandom(sys, fd, from, std::min(to, size), random, buffer, progress, sample))
            return error;
    if (to > size) {
        const int error =
            writeRandom(sys, fd, std::max(from, size), to, random, buffer, nullptr, sample);
        if (error && !noRoomError(error)) return error;
    }
    return 0;
}

// Where the file system has no extent map: overwrites the data up to the size rounded to whole
// blocks, so that the slack of the last block goes too. Holes of a sparse file hold no data and
// are skipped: writing them would make the file take its full size on disk.
int overwriteData(Posix& sys, int fd, const struct stat& st, RandomStream& random,
                  std::vector<unsigned char>& buffer, EraseProgress* progress,
                  WrittenSample& sample) {
    const off_t size = st.st_size;
    const off_t block = st.st_blksize > 0 ? st.st_blksize : 4096;
    const off_t end = roundUp(size, block);
    // A file with as many blocks as its size needs has no holes: no need to look for them.
    const bool dense = st.st_blocks * 512 >= end;
    for (off_t pos = 0; pos < size;) {
        off_t data, hole;
        if (int error = nextData(sys, fd, pos, size, dense, data, hole))
            return error == ENXIO ? 0 : error;
        const off_t stop = std::min(roundUp(hole, block), end);
        if (stop <= pos) break;
        if (int error = overwriteRange(sys, fd, data, stop, size, random, buffer, progress, sample))
            return error;
        pos = stop;
    }
    return 0;
}

// Overwrites once every block the file owns, as its extent map lists them: unwritten extents
// too (preallocated, or zeroed by a range), which read as zeros but still hold the old bytes
// on the device. Real holes own no blocks and are skipped. Where there is no extent map, the
// data the hole search finds is overwritten instead. `before` gets the map as it was before the
// overwrite. Returns 0 or the errno of the failing call.
int overwrite(Posix& sys, int fd, const struct stat& st, ExtentSummary& before,
              EraseProgress* progress, WrittenSample& sample) {
    if (st.st_size <= 0 && st.st_blocks == 0) return 0;  // owns no block at all
    const off_t block = st.st_blksize > 0 ? st.st_blksize : 4096;
    RandomStream& random = threadRandom();
    std::vector<unsigned char> buffer(
        size_t(std::clamp(roundUp(st.st_size, block), block, kChunk)));
    int error = 0;
    before = readExtents(
        sys, fd, true,
        [&](const Extent& extent) {
            return overwriteRange(sys, fd, endOf(extent.logical, 0),
                                  endOf(extent.logical, extent.length), st.st_size, random, buffer,
                                  progress, sample);
        },
        &error);
    if (error) return error;
    if (before.known) return 0;
    if (progress) progress->written = 0;  // it starts again over the data
    sample.restart();
    return overwriteData(sys, fd, st, random, buffer, progress, sample);
}

// A lease that is held when someone else opens the file raises SIGIO, whose default action
// ends the program. The lease is let go at once, so the signal carries nothing we need.
bool ignoreLeaseBreaks() {
    struct sigaction current;
    if (::sigaction(SIGIO, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
        ::signal(SIGIO, SIG_IGN);
    return true;
}

// Opens the name inside the pinned folder and checks that it is still the file `expected`, in
// the same life: the number alone may have been handed to a new file since. Where the first
// open for writing makes a new inode of the same number (an overlay copies the file up), the
// life is not compared (`sameLife` false); the second open is then compared with the first.
EraseResult openSame(Posix& sys, int folder, const char* name, int flags, const Looked& expected,
                     bool sameLife, int& fd, Looked& now) {
    fd = sys.openat(folder, name, flags | kOpenFlags);
    if (fd < 0) return fail(EraseStep::Open, errno);
    if (!look(sys, fd, "", now)) return fail(EraseStep::Inspect, errno);
    if (!S_ISREG(now.st.st_mode) || !sameFile(now.st, expected.st) ||
        (sameLife && !now.identity.sameLife(expected.identity)))
        return fail(EraseStep::Replaced, 0);
    // The generation is read at the first open; at the second only where no birth time tells
    // the lives apart.
    if (expected.identity.hasGeneration &&
        (!expected.identity.hasBirth || (flags & O_ACCMODE) == O_RDWR)) {
        readGeneration(sys, fd, now.identity);
        if (sameLife && !now.identity.sameLife(expected.identity))
            return fail(EraseStep::Replaced, 0);
    }
    if (readOnly(now.st)) return fail(EraseStep::ReadOnly, EACCES);
    return {};
}

// Whether the file found is the one listed, where its birth or generation tells lives apart
// (the generation, read only from an open file, is compared at the first open). A FUSE server
// may give a file another number once the kernel forgot it (`numbersMayChange`): there the same
// content, birth and kind of file under the listed path name it, the generation compared later.
bool isListed(const FileIdentity& found, const FileIdentity& listed, bool numbersMayChange) {
    if (found.device != listed.device || !found.sameLife(listed)) return false;
    return found.inode == listed.inode || (numbersMayChange && found.sameContent(listed));
}

// Where nothing tells the lives of an inode number apart (FUSE, NFS), time and size can be
// given to any file by whoever may write it: the file found must be the one held since listing,
// which kept its number. Where that cannot be told, the file is refused.
EraseResult checkHeld(Posix& sys, const HeldFile* held, const FileIdentity& listed,
                      const struct stat& found) {
    if (!held || held->fd < 0) return fail(EraseStep::CannotTell, 0);  // none within the budget
    struct stat now;
    if (sys.fstat(held->fd, &now) != 0) return fail(EraseStep::CannotTell, errno);
    if (now.st_dev != listed.device || now.st_ino != listed.inode || !sameFile(now, found))
        return fail(EraseStep::CannotTell, 0);
    return {};
}

// Looks at the name without following it and says whether it may be erased: it must be the
// file that was listed, in the life it had then.
EraseResult inspect(Posix& sys, int folder, const char* name, const ListedFile& entry,
                    bool numbersMayChange, Looked& seen) {
    const std::optional<FileIdentity>& listed = entry.identity;
    if (!listed && entry.listError) return fail(EraseStep::Inspect, entry.listError);
    if (!look(sys, folder, name, seen)) {
        if (errno != ENOENT) return fail(EraseStep::Inspect, errno);
        return fail(listed ? EraseStep::Gone : EraseStep::NoFile, 0);
    }
    if (!listed) return fail(EraseStep::NotListed, 0);
    if (listed->livesUntold()) {
        // The node held since listing is asked only once the file is open (openAndCheck): a
        // request each that a FUSE driver answers by searching the folder. Here the numbers
        // the name shows now must be the listed ones.
        if (unheld(entry)) return fail(EraseStep::CannotTell, 0);
        if (seen.st.st_dev != listed->device || seen.st.st_ino != listed->inode)
            return fail(EraseStep::CannotTell, 0);
    } else if (!isListed(seen.identity, *listed, numbersMayChange)) {
        return fail(EraseStep::NotListed, 0);
    }
    if (S_ISLNK(seen.st.st_mode)) return fail(EraseStep::SymbolicLink, 0);
    if (!S_ISREG(seen.st.st_mode)) return fail(EraseStep::NotRegular, 0);
    if (readOnly(seen.st)) return fail(EraseStep::ReadOnly, EACCES);
    // The generation can be read only from an open file: it is checked at the first open.
    seen.identity.generation = listed->generation;
    seen.identity.hasGeneration = listed->hasGeneration;
    return {};
}

// Refuses the kernel's own file systems; otherwise tells the file system's type.
EraseResult checkFileSystem(Posix& sys, int fd, int64_t* type = nullptr) {
    struct statfs fs;
    if (sys.fstatfs(fd, &fs) != 0) return fail(EraseStep::Inspect, errno);
    if (isKernelInterface(int64_t(fs.f_type))) return fail(EraseStep::KernelFile, 0);
    if (type) *type = int64_t(fs.f_type);
    return {};
}

// A write lease can be had only while no one else has the file open. Where the system cannot
// tell (not our file and no CAP_LEASE, a file system without leases) the answer is "no".
bool openElsewhere(Posix& sys, int fd) {
    static const bool quiet = ignoreLeaseBreaks();
    (void)quiet;
    if (sys.setLease(fd, F_WRLCK) == 0) {
        sys.setLease(fd, F_UNLCK);
        return false;
    }
    return errno == EAGAIN;
}

}  // namespace

namespace {

// An erasure outside any run: never stopped, never held back. Out of descriptors it waits a
// little and tries again, for a while measured in time, not in tries, as a loaded machine
// makes each try slow; measured from when that wait began, not from the erasure's start, which
// may lie minutes back after a long overwrite.
class SoloRun : public EraseRun {
public:
    bool stopped() override { return false; }
    bool admit(int64_t) override { return true; }
    void touching() override {}
    bool waitForDescriptors(bool destroyed) override {
        const auto now = std::chrono::steady_clock::now();
        if (!m_waitBegan) m_waitBegan = now;
        const auto limit = destroyed ? std::chrono::seconds(60) : std::chrono::seconds(5);
        if (now - *m_waitBegan > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return true;
    }
    void descriptorWaitOver() override { m_waitBegan.reset(); }
    void enterFileSystem(int, bool, dev_t) override {}
    bool handOverFolder(int, bool, dev_t, ino_t) override { return false; }

private:
    std::optional<std::chrono::steady_clock::time_point> m_waitBegan;
};

// One erasure, as its five stages. Each stage returns Done to go on, or the outcome that ends
// the erasure; what casts doubt on an erasure that goes through is gathered in m_doubt.
class Erasure {
public:
    Erasure(const ListedFile& entry, Posix& sys, EraseProgress* progress, EraseRun& run)
        : m_entry(entry), m_sys(sys), m_progress(progress), m_run(run) {}

    EraseResult run() {
        for (auto stage : {&Erasure::pinAndInspect, &Erasure::openAndCheck,
                           &Erasure::overwriteAndReadBack, &Erasure::cut}) {
            const EraseResult result = (this->*stage)();
            if (result.step != EraseStep::Done) return result;
        }
        return deleteAndSync();
    }

    // What an exception thrown out of a stage leaves: told, never counted.
    EraseResult fault(int error) const {
        return fail(m_touched ? EraseStep::FaultAfterWrite : EraseStep::Fault, error);
    }

    // What the sentence tells of the file system: its type where it is not known, and no disk
    // where it keeps its data in memory alone.
    EraseResult told(EraseResult result) const {
        result.inMemory = m_fs.memoryOnly();
        if (result.step == EraseStep::UnknownFileSystem) result.fileSystem = m_fs.name;
        return result;
    }

private:
    // 1. Pins the folder, following the path's links once, now, and looks at the name in it
    //    without following it: it must be the listed file, in the life it had then, a regular
    //    file that may be written, on no kernel file system. Nothing is touched.
    EraseResult pinAndInspect();
    // 2. Opens the file for writing and checks it: still the file looked at, open in no other
    //    program, admitted by the run at the size it has now, its journal known, its listed
    //    bytes still where they were listed. Nothing is touched.
    EraseResult openAndCheck();
    // 3. Overwrites every block the file owns once, syncs, and reads a sample back from the
    //    disk; notes what may have kept the old content.
    EraseResult overwriteAndReadBack();
    // 4. Cuts the file to zero length, closes it, opens it again (waiting for a descriptor where
    //    need be, as its content is gone already) and cuts it again.
    EraseResult cut();
    // 5. Deletes the name, closes the file and syncs the folder (or hands it to the run, which
    //    holds the outcome back until then); returns the verdict.
    EraseResult deleteAndSync();

    // Where the file is bound by being held (stage 1): the folder pinned must be the one it was
    // listed in, under the same folders up to the root.
    EraseResult checkFolders();
    // Whether the blocks that held the file's listed bytes are no longer where those bytes
    // lie now (cut and written again, punched, moved): what it held then is in free space.
    // Written in place or only made longer, it still has them. Where the listing found where
    // they lay and their place now cannot be read, that is not known, and is said.
    EraseStep blocksSinceListed() {
        // Where the file system never writes in place (an overlay copies the file up as it is
        // opened for writing), the erasure is told as such anyway. Nothing listed, nothing left.
        if (m_entry.size <= 0 || m_fs.rewrite() == Rewrite::Elsewhere) return EraseStep::Done;
        if (m_entry.blocks == 0) return changedSinceListed();
        const uint64_t now = blocksDigest(m_sys, m_file.get(), m_entry.size);
        if (now == 0) return EraseStep::RewriteUnknown;
        return now != m_entry.blocks ? EraseStep::Rewritten : EraseStep::Done;
    }
    // Where the listing could not note the place of its bytes (no extent map, blocks never
    // placed, a file it could not open): only a file whose data is unchanged since can be said
    // to hold them still. Written at all, in place or not, it is not known.
    EraseStep changedSinceListed() {
        if (!m_entry.identity || m_entry.listedAt == 0) return EraseStep::RewriteUnknown;
        // A write in the same step of the file system's clock as the listing leaves no trace.
        const FileIdentity& listed = *m_entry.identity;
        const int64_t last = std::max(
            m_entry.changed, nanoseconds(listed.modifiedSeconds, listed.modifiedNanoseconds));
        if (last <= 0 || m_entry.listedAt - last < m_fs.timeStep())
            return EraseStep::RewriteUnknown;
        // Asked of the file system itself, not of the times a FUSE mount keeps cached, unless
        // its driver serves a disk that nothing but this mount reaches: every change made to
        // its files went through this system, which updated or dropped what it had cached.
        Looked now = m_now;
        if (m_fs.keeper().kind != Keeper::LocalDriver) {
            struct statx sx;
            if (m_sys.statx(m_file.get(), "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC,
                            STATX_BASIC_STATS, &sx) != 0)
                return EraseStep::RewriteUnknown;
            now = lookedAt(sx);
        }
        if (!now.identity.sameContent(listed)) return EraseStep::RewriteUnknown;
        if (nanoseconds(now.st.st_ctim) == m_entry.changed) return EraseStep::Done;
        // Only its change time moved: its permissions, owner or attributes were changed, or
        // its data was written and its modification time put back. What it holds tells.
        const bool sameData =
            m_entry.contentSample != 0 &&
            contentSample(m_sys, m_file.get(), m_entry.size) == m_entry.contentSample;
        return sameData ? EraseStep::Done : EraseStep::RewriteUnknown;
    }
    // Where the server of the mount opens whatever its source folder holds at the path (bindfs),
    // the node held since listing does not bind what it opened: that is read through the open
    // file itself, before anything is written, and must hold what was listed.
    EraseResult checkOpenedByPath() {
        if (m_fs.binding() != Binding::HeldByPath) return {};
        if (m_entry.contentSample == 0 ||
            contentSample(m_sys, m_file.get(), m_entry.size) != m_entry.contentSample)
            return fail(EraseStep::CannotTell, 0);
        return {};
    }
    // The same before the name is deleted there: the server must see an emptied file of the
    // listed number under `name`, not a file put in its place meanwhile. 0 when it does, -1
    // when it sees another file, or the errno of the look.
    int emptiedUnder(const char* name) {
        if (m_fs.binding() != Binding::HeldByPath) return 0;
        struct statx sx;
        if (m_sys.statx(m_folder.get(), name, AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC,
                        STATX_BASIC_STATS, &sx) != 0)
            return errno == ENOENT ? -1 : errno;
        const bool ours = S_ISREG(sx.stx_mode) && sx.stx_size == 0 &&
                          (!m_entry.identity || sx.stx_ino == m_entry.identity->inode);
        return ours ? 0 : -1;
    }

    // Calls `attempt` again while it fails for want of a descriptor and the run lets it wait.
    template <class Attempt>
    int withDescriptor(bool destroyed, Attempt attempt) {
        int result = attempt();
        if (result >= 0 || !outOfDescriptors(errno)) return result;
        while (result < 0 && outOfDescriptors(errno) && m_run.waitForDescriptors(destroyed))
            result = attempt();
        const int error = errno;
        m_run.descriptorWaitOver();
        errno = error;
        return result;
    }

    const ListedFile& m_entry;
    Posix& m_sys;
    EraseProgress* const m_progress;
    EraseRun& m_run;
    std::string m_folderPath, m_name;
    Descriptor m_folder{m_sys, -1};
    bool m_readable = true;  // the folder was opened for reading, so it can be synced
    int64_t m_folderType = 0;
    struct stat m_folderStat {};  // the pinned folder as fstat saw it
    Looked m_seen;  // the name as looked at in the folder
    Descriptor m_file{m_sys, -1};
    Looked m_now;  // the file as opened
    int64_t m_type = 0;
    FileSystemFacts m_fs;  // what the file's file system can prove
    Journal m_journal = Journal::None;
    EraseResult m_doubt;  // the gravest doubt so far; Done for none
    bool m_touched = false;
};

EraseResult Erasure::pinAndInspect() {
    const std::string& path = m_entry.path;
    // A relative name would resolve against whatever the working folder is.
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos)
        return fail(EraseStep::BadPath, EINVAL);
    splitPath(path, m_folderPath, m_name);
    if (m_name.empty() || m_name == "." || m_name == "..")
        return fail(EraseStep::NotRegular, 0);  // names a folder
    // Opened for reading where it may be, so that the deletion can be synced in it.
    int fd = m_sys.open(m_folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) {
        m_readable = false;
        fd = m_sys.open(m_folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd < 0) return fail(EraseStep::Folder, errno);
    m_folder.reset(fd);
    // Checked on the folder before the file is opened (opening some kernel files acts), and
    // on the file after (a file can be mounted over another).
    EraseResult result = checkFileSystem(m_sys, m_folder.get(), &m_folderType);
    if (result.step != EraseStep::Done) return result;
    if (m_sys.fstat(m_folder.get(), &m_folderStat) != 0) return fail(EraseStep::Folder, errno);
    m_run.enterFileSystem(m_folder.get(), m_readable, m_folderStat.st_dev);
    if (m_entry.identity && m_entry.identity->livesUntold()) {
        result = checkFolders();
        if (result.step != EraseStep::Done) return result;
    }
    return inspect(m_sys, m_folder.get(), m_name.c_str(), m_entry, isUserSpace(m_folderType),
                   m_seen);
}

EraseResult Erasure::checkFolders() {
    const HeldFile* held = m_entry.held.get();
    if (!held || !held->folders) return fail(EraseStep::CannotTell, 0);
    FolderChain now;
    if (!chainOf(m_sys, m_folder.get(), now, &m_folderStat))
        return fail(outOfDescriptors(errno) ? EraseStep::Inspect : EraseStep::CannotTell, errno);
    return now == *held->folders ? EraseResult() : fail(EraseStep::CannotTell, 0);
}

EraseResult Erasure::openAndCheck() {
    // The last moment a stopped run can leave the file alone: nothing of it has changed yet.
    if (m_run.stopped()) return fail(EraseStep::NotStarted, 0);
    // Weighed by what it holds now, which may be far more than when it was listed.
    if (!m_run.admit(m_seen.st.st_size)) return fail(EraseStep::Deferred, 0);
    int fd = -1;
    EraseResult result = openSame(m_sys, m_folder.get(), m_name.c_str(), O_RDWR, m_seen,
                                  !copiesUpOnWrite(m_folderType), fd, m_now);
    m_file.reset(fd);
    if (result.step != EraseStep::Done) return result;
    // The name might have been swapped between the look and the open: the file open must be the
    // one held still.
    if (m_entry.identity && m_entry.identity->livesUntold()) {
        result = checkHeld(m_sys, m_entry.held.get(), *m_entry.identity, m_now.st);
        if (result.step != EraseStep::Done) return result;
    }
    // A file on the folder's device lies on the folder's file system, which the pinned folder
    // keeps mounted: its type is known. Elsewhere (a file mounted over the name) it is asked.
    m_type = m_folderType;
    if (m_now.st.st_dev != m_folderStat.st_dev) {
        result = checkFileSystem(m_sys, m_file.get(), &m_type);
        if (result.step != EraseStep::Done) return result;
    }
    m_fs = fileSystemOf(m_sys, m_type, m_now.st.st_dev);
    if (m_entry.identity && m_entry.identity->livesUntold()) {
        result = checkOpenedByPath();
        if (result.step != EraseStep::Done) return result;
    }
    if (!m_fs.known()) m_doubt = graver(m_doubt, fail(EraseStep::UnknownFileSystem, 0));
    if (openElsewhere(m_sys, m_file.get())) return fail(EraseStep::InUse, EBUSY);
    if (m_now.st.st_size > m_seen.st.st_size && !m_run.admit(m_now.st.st_size))
        return fail(EraseStep::Deferred, 0);
    // Asked before the overwrite, which moves inline data out of the inode. Out of descriptors
    // the file is left as it is, to be tried again like any open that found none.
    if (m_now.st.st_size > 0 || m_now.st.st_blocks > 0) {
        int error = 0;
        m_journal = journalOf(m_sys, m_file.get(), m_type, m_now.st.st_dev, false, error);
        if (m_journal == Journal::Unknown && outOfDescriptors(error))
            return fail(EraseStep::Inspect, error);
        if (m_journal == Journal::Unknown)
            m_doubt = graver(m_doubt, fail(EraseStep::JournalUnknown, error));
    }
    // Cut shorter since it was listed: the part cut off lies in free space, out of reach.
    if (m_entry.size >= 0 && m_now.st.st_size < m_entry.size)
        m_doubt = graver(m_doubt, fail(EraseStep::Shortened, 0));
    else if (const EraseStep since = blocksSinceListed(); since != EraseStep::Done)
        m_doubt = graver(m_doubt, fail(since, 0));
    return {};
}

EraseResult Erasure::overwriteAndReadBack() {
    const struct stat& st = m_now.st;
    const bool ownedBlocks = st.st_size > 0 || st.st_blocks > 0;
    ExtentSummary before;
    WrittenSample sample(readBackUnit(m_sys, m_file.get(), st), threadRandom());
    if (m_progress) m_progress->size = st.st_size;
    m_touched = true;
    if (m_progress) m_progress->touched = true;
    m_run.touching();
    if (int error = overwrite(m_sys, m_file.get(), st, before, m_progress, sample))
        return fail(EraseStep::Overwrite, error);
    // A driver whose every flush writes out all it holds shares one flush, and the drop of its
    // device's cache, among the files written before they began.
    const Keeper keeper = m_fs.keeper();
    const bool shared = m_fs.flushWritesAll();
    DriverFlush flushed;
    if (shared)
        flushed = flushDriverAfterWrite(m_sys, m_file.get(), m_now.st.st_dev, keeper.device);
    else
        flushed.flush = syncData(m_sys, m_file.get());
    if (flushed.flush) return fail(EraseStep::Sync, flushed.flush);
    // A FUSE driver of a block device reads it through the system's cache of that device, which
    // still holds what was written whether or not the disk kept it: that cache goes first.
    // Where the device may not be opened at all (a user's mount), the read-back is all there
    // is; any other failure leaves the read-back unproven. Out of descriptors, this file tries
    // again on its own.
    if (keeper.kind == Keeper::LocalDriver) {
        if (!shared || keeper.device == 0 || outOfDescriptors(flushed.drop))
            flushed.drop = withDescriptor(true, [&] {
                return dropDeviceCacheAfterSync(m_sys, keeper.device);
            }) == 0 ? 0 : errno;
        if (flushed.drop && flushed.drop != EACCES && flushed.drop != EPERM)
            m_doubt = graver(m_doubt, fail(EraseStep::NotReadBack, flushed.drop));
    }
    int error = 0;
    // The status flags of the descriptor as opened: only O_NONBLOCK of kOpenFlags is one. A
    // file system in memory alone has no disk to ask; any other that takes no direct read
    // cannot show that its disk kept the overwrite.
    const WrittenSample::Outcome readBack =
        m_fs.memoryOnly() ? WrittenSample::Outcome::CannotTell
                          : sample.check(m_sys, m_file.get(), O_NONBLOCK, error);
    if (readBack == WrittenSample::Outcome::CannotTell && !m_fs.memoryOnly())
        m_doubt = graver(m_doubt, fail(EraseStep::NoDirectRead, 0));
    if (readBack == WrittenSample::Outcome::NotKept)
        m_doubt = graver(m_doubt, fail(error ? EraseStep::NotReadBack : EraseStep::NotKept, error));
    if (readBack == WrittenSample::Outcome::NotReadBack)
        m_doubt = graver(m_doubt, fail(EraseStep::NotReadBack, error));
    if (!ownedBlocks) return {};
    if (before.inlined && (m_type & 0xffffffff) == EXT4_SUPER_MAGIC) m_journal = Journal::Inline;
    if (m_journal == Journal::Inline) m_doubt = graver(m_doubt, fail(EraseStep::InlineData, 0));
    if (m_journal == Journal::Data) m_doubt = graver(m_doubt, fail(EraseStep::InJournal, 0));
    if (keeper.kind == Keeper::Remote) m_doubt = graver(m_doubt, fail(EraseStep::Remote, 0));
    if (keeper.kind == Keeper::Unknown)
        m_doubt = graver(m_doubt, fail(EraseStep::KeeperUnknown, 0));
    if (!rewroteInPlace(m_fs.rewrite(), before, readExtents(m_sys, m_file.get(), false))) {
        // New blocks because another program made the file longer, not because the file
        // system moved the data: say so.
        struct stat after;
        const bool longer =
            m_sys.fstat(m_file.get(), &after) == 0 && after.st_size > sample.end(st.st_size);
        m_doubt =
            graver(m_doubt, fail(longer ? EraseStep::WrittenMeanwhile : EraseStep::NotInPlace, 0));
    }
    return {};
}

EraseResult Erasure::cut() {
    if (m_sys.ftruncate(m_file.get(), 0) != 0) return fail(EraseStep::Truncate, errno);
    // There a second open would be the server's open of whatever the path holds by then: the
    // file stays open as it is, bound since its check, until its name is gone.
    if (m_fs.binding() == Binding::HeldByPath) return {};
    if (m_file.close() != 0) return fail(EraseStep::Close, errno);
    // The second open is held across the deletion: its link count tells whether the name that
    // went was this file's.
    const Looked opened = m_now;
    int fd = -1;
    EraseResult result;
    withDescriptor(true, [&] {
        result = openSame(m_sys, m_folder.get(), m_name.c_str(), O_WRONLY, opened, true, fd, m_now);
        errno = result.error;
        return result.step == EraseStep::Open ? -1 : 0;
    });
    m_file.reset(fd);
    // Its content is gone already: a failure here leaves the emptied file, and says so. A file
    // put in its place is another matter, and was left alone.
    if (result.step == EraseStep::Replaced) return fail(EraseStep::ReplacedAfterWrite, 0);
    if (result.step != EraseStep::Done) return fail(EraseStep::Reopen, result.error);
    if (m_sys.ftruncate(m_file.get(), 0) != 0) return fail(EraseStep::TruncateAgain, errno);
    return {};
}

EraseResult Erasure::deleteAndSync() {
    if (const int seen = emptiedUnder(m_name.c_str()))
        return seen < 0 ? fail(EraseStep::ReplacedAfterWrite, 0) : fail(EraseStep::Unlink, seen);
    const dev_t device = m_now.st.st_dev;
    bool noReplaceRefused = m_run.refusesNoReplace(device);
    const bool known = noReplaceRefused;
    EraseResult result = removeName(m_sys, m_folder.get(), m_name.c_str(), m_file.get(), m_now.st,
                                    isUserSpace(m_type), threadRandom(), noReplaceRefused,
                                    [this](const char* name) { return emptiedUnder(name) == 0; });
    if (noReplaceRefused && !known) m_run.noteRefusesNoReplace(device);
    // Every byte of it was overwritten by now: the sentence says so.
    if (result.step == EraseStep::Replaced) result.step = EraseStep::ReplacedAfterWrite;
    if (result.step != EraseStep::Done) return result;
    if (m_file.close() != 0) return fail(EraseStep::CloseDeleted, errno);
    // Both names it had (its own and the hidden one) must stay gone after a power cut.
    if (m_run.handOverFolder(m_folder.get(), m_readable, m_folderStat.st_dev,
                             m_folderStat.st_ino)) {
        m_folder.release();
        return m_doubt;
    }
    const int error = syncFolder(m_sys, m_folder.get(), m_readable);
    return error ? graver(m_doubt, fail(EraseStep::FolderSync, error)) : m_doubt;
}

}  // namespace

EraseResult eraseFile(const ListedFile& entry, Posix& sys, EraseProgress* progress, EraseRun* run) {
    SoloRun solo;
    Erasure erasure(entry, sys, progress, run ? *run : solo);
    // Nothing thrown leaves an erasure: a file half done is told as such.
    try {
        return erasure.told(erasure.run());
    } catch (const std::bad_alloc&) {
        return erasure.fault(ENOMEM);
    } catch (...) {
        return erasure.fault(0);
    }
}

}  // namespace core
