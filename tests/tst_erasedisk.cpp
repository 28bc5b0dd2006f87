#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QMap>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSet>
#include <QStandardPaths>
#include <QTest>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include "DiskFixture.h"
#include "ErasureFixture.h"
#include "erasure/EraseEngine.h"
#include "erasure/FileSystem.h"
#include "list/FileListModel.h"

using core::EraseStep;

Q_DECLARE_METATYPE(core::EraseStep)

// Erasure on real file systems: disk images mounted through loop devices, file attributes,
// and folders and names swapped by another thread or user while files are erased. Each case
// needs something this machine may not give (root, a loop device, a mkfs for the type); a case
// that cannot run says why and is skipped.
class TestEraseDisk : public QObject {
    Q_OBJECT

private slots:
    void attributesRefuseTheFile_data();
    void attributesRefuseTheFile();
    void contentIsGoneFromTheDisk_data();
    void contentIsGoneFromTheDisk();
    void smallFilesInsideTheInodeAreNotCounted();
    void largeFilesAreNotFalselyReported_data();
    void largeFilesAreNotFalselyReported();
    void lostWritesAreNotCounted_data();
    void lostWritesAreNotCounted();
    void fuseFileSystemsAreNotFalselyReported_data();
    void fuseFileSystemsAreNotFalselyReported();
    void hardLinkOfACopyOnWriteFileIsNotCounted();
    void lowLimitOnOpenFiles_data();
    void lowLimitOnOpenFiles();
    void diskPulledWhileAFolderSyncWaits_data();
    void diskPulledWhileAFolderSyncWaits();
    void fourKiBSectorsDroppingEveryWrite();
    void mibDroppedInsideALargeFile();
    void btrfsWithoutCopyOnWriteOnADroppingDisk();
    void fuse2fsOnALoopDevice();
    void bindfsClaimsNothing();
    void changedSinceListed_data();
    void changedSinceListed();
    void appendedWhileErasing_data();
    void appendedWhileErasing();
    void overlayLowerLayerIsReported();
    void folderSwappedWhileErasing_data();
    void folderSwappedWhileErasing();
    void userFolderSwappedForRootOnlyFolder();
    void reusedInodeIsNotErased_data();
    void reusedInodeIsNotErased();
    void nameExchangedWhileErasing();
    void fuseFileIsTheOneListed_data();
    void fuseFileIsTheOneListed();
    void attributeRequestsStayInTheirInt_data();
    void attributeRequestsStayInTheirInt();
    void heldFilesWithinTheirBudget();
    void bindfsSourceChangedUnderTheMount_data();
    void bindfsSourceChangedUnderTheMount();
    void usbFolderUnderTheUsualLimit_data();
    void usbFolderUnderTheUsualLimit();
    void untouchedDataStaysCounted_data();
    void untouchedDataStaysCounted();
};

namespace {

bool exchange(const QString& a, const QString& b) {
    return ::renameat2(AT_FDCWD, native(a), AT_FDCWD, native(b), RENAME_EXCHANGE) == 0;
}

// Where the file's blocks lie on its device (offset, length), as its extent map tells now.
QList<QPair<qint64, qint64>> blocksOf(const std::string& path) {
    QList<QPair<qint64, qint64>> ranges;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) qFatal("cannot open %s", path.c_str());
    core::readExtents(core::systemPosix(), fd, true, [&](const core::Extent& extent) {
        ranges.append({qint64(extent.physical), qint64(extent.length)});
        return 0;
    });
    ::close(fd);
    return ranges;
}

// Writes `size` bytes of `marker`, but `hidden` repeated over [from, to), then zeroes that range
// with FALLOC_FL_ZERO_RANGE after it has reached the disk: the file keeps those blocks as
// unwritten extents, which read as zeros while the device still holds the hidden marker.
void writeZeroRanged(const QString& path, qint64 size, const QByteArray& marker,
                     const QByteArray& hidden, qint64 from, qint64 to) {
    QByteArray content = marked(size, marker);
    content.replace(from, to - from, marked(to - from, hidden));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != size || !file.flush())
        qFatal("cannot write %s", qPrintable(path));
    if (::fsync(file.handle()) != 0 ||
        ::fallocate(file.handle(), FALLOC_FL_ZERO_RANGE, from, to - from) != 0 ||
        ::fsync(file.handle()) != 0)
        qFatal("cannot zero a range of %s: %s", qPrintable(path), strerror(errno));
}

// Runs the entries through an engine of several workers, as the window's run does.
QList<core::EraseResult> eraseAll(const QList<core::ListedFile>& entries, unsigned workers = 8,
                                  core::Posix& sys = core::activePosix()) {
    core::EraseEngine engine(workers, sys);
    QList<core::EraseResult> results;
    int submitted = 0;
    while (results.size() < entries.size()) {
        while (submitted < entries.size() && engine.submit(entries[submitted])) ++submitted;
        results << engine.waitNext();
    }
    return results;
}

// Users the races are run as; they need no entry in the password file.
constexpr uid_t kUser = 65534;       // nobody
constexpr uid_t kOtherUser = 65533;  // a second one, with no name

// Waits, a little at a time, until `done` says so; false when the generous limit ran out first.
bool waitFor(const std::function<bool()>& done, int milliseconds = 60000) {
    const QDeadlineTimer limit(milliseconds);
    while (!done()) {
        if (limit.hasExpired()) return false;
        QThread::usleep(200);
    }
    return true;
}

// Becomes the user, with the user's own group alone, in a child process just forked; false when
// the system refused.
bool becomeUser(uid_t user) {
    return ::setgroups(0, nullptr) == 0 && ::setresgid(user, user, user) == 0 &&
           ::setresuid(user, user, user) == 0;
}

// Runs `step` as the user in a child process and waits for it: 0 when it succeeded, otherwise
// the errno that stopped it. After the fork only system calls may be made: `step` allocates
// nothing and takes no lock.
int asUser(uid_t user, const std::function<int()>& step) {
    const pid_t child = ::fork();
    if (child < 0) return errno;
    if (child == 0) ::_exit(becomeUser(user) ? step() : EPERM);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return errno;
    return WIFEXITED(status) ? WEXITSTATUS(status) : EINTR;
}

// Makes files in the folder, under each of the names tried in turn, until the file system
// hands out the inode number given; keeps that file, with the content, under `name`. Returns 0,
// or an errno (ESRCH when no file got that number). Only system calls, for a forked child.
int createWithInode(const QByteArray& folder, ino_t inode, const QByteArray& name,
                    const QByteArray& content, const QList<QByteArray>& tries) {
    const int dir = ::open(folder.constData(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    if (dir < 0) return errno;
    for (const QByteArray& attempt : tries) {
        const int fd = ::openat(dir, attempt.constData(), O_CREAT | O_EXCL | O_WRONLY, 0644);
        struct stat st;
        if (fd < 0 || ::fstat(fd, &st) != 0) return errno;
        if (st.st_ino != inode) {
            ::close(fd);  // kept, so that the next file gets another number
            continue;
        }
        const bool written =
            ::write(fd, content.constData(), size_t(content.size())) == content.size();
        if (::close(fd) != 0 || !written) return EIO;
        return ::renameat(dir, attempt.constData(), dir, name.constData()) == 0 ? 0 : errno;
    }
    return ESRCH;
}

// The calls for a race: each erasure of the run begins only once the racer has moved again
// since the last one began, so that however busy the machine, the erasures meet the race all
// through the run, not only while the racer happens to have a processor.
class RacedPosix : public FaultyPosix {
public:
    explicit RacedPosix(const std::atomic<long>& moves) : m_moves(moves) {
        beforeCall = [this](const char* call) {
            // The folder's open, once for each file; a racer that stood still once is not
            // waited for again.
            if (std::strcmp(call, "open") != 0 || m_stalled) return;
            const long seen = m_moves;
            if (!waitFor([&] { return m_moves != seen; })) m_stalled = true;
        };
    }
    // Whether the racer stood still for longer than the generous limit at some erasure.
    bool stalled() const { return m_stalled; }

private:
    const std::atomic<long>& m_moves;
    std::atomic<bool> m_stalled{false};
};

}  // namespace

void TestEraseDisk::attributesRefuseTheFile_data() {
    QTest::addColumn<QString>("attribute");
    QTest::newRow("immutable") << "i";
    QTest::newRow("append-only") << "a";
}

// The system refuses to write such a file even to root: it must be left exactly as it was.
void TestEraseDisk::attributesRefuseTheFile() {
    QFETCH(QString, attribute);
    if (::geteuid() != 0) QSKIP("setting file attributes needs root");
    QTemporaryDir folder;
    const QString file = writeMarked(folder.filePath("victim"), 100);
    const QByteArray before = readAll(file);
    QString why;
    if (!run("chattr", {'+' + attribute, file}, &why))
        QSKIP(qPrintable("this file system has no such attribute: " + why));
    const core::EraseResult result = eraseListed(file);
    run("chattr", {'-' + attribute, file}, &why);
    QVERIFY2(result.step == EraseStep::Open, core::stepName(result.step));
    QCOMPARE(readAll(file), before);
}

// Each row: a file system made in a disk image. Markers are written into files, the files
// erased, and the raw image searched: where the erasure reports success, no marker may be
// left; where the file system keeps the data elsewhere (new blocks, its journal), every file is
// deleted but reported, and none is counted as erased.
void TestEraseDisk::contentIsGoneFromTheDisk_data() {
    QTest::addColumn<QString>("type");
    QTest::addColumn<int>("megabytes");
    QTest::addColumn<QString>("options");  // mount options
    // "plain" files; a "reflink"ed copy beside them; files with a "zero-range"d part whose old
    // bytes stay in unwritten extents; files with the "journal" data attribute.
    QTest::addColumn<QString>("shape");
    QTest::addColumn<core::EraseStep>("step");
    // Where no marker may be left after a success: anywhere on the "device", or in the "owned"
    // blocks, those the file had when it was erased. XFS moves a zeroed range to new blocks and
    // frees the old ones, which no erasure of the file can reach any more.
    QTest::addColumn<QString>("reach");
    QTest::newRow("ext4") << "ext4" << 32 << ""
                          << "plain" << EraseStep::Done << "device";
    QTest::newRow("xfs") << "xfs" << 320 << ""
                         << "plain" << EraseStep::Done  // 300 MiB at least
                         << "device";
    QTest::newRow("btrfs") << "btrfs" << 256 << ""
                           << "plain" << EraseStep::NotInPlace << "";
    QTest::newRow("xfs with a reflinked copy") << "xfs" << 320 << ""
                                               << "reflink" << EraseStep::Done << "device";
    QTest::newRow("ext4, zero-ranged part") << "ext4" << 32 << ""
                                            << "zero-range" << EraseStep::Done << "device";
    QTest::newRow("xfs, zero-ranged part") << "xfs" << 320 << ""
                                           << "zero-range" << EraseStep::Done << "owned";
    QTest::newRow("ext4 mounted data=journal") << "ext4" << 64 << "data=journal"
                                               << "plain" << EraseStep::InJournal << "";
    // The same device erased on before, then mounted again with data=journal: what was known
    // of it must not outlive the mount.
    QTest::newRow("ext4 mounted again data=journal") << "ext4" << 64 << ""
                                                     << "remount" << EraseStep::InJournal << "";
    QTest::newRow("ext4, journal-data attribute") << "ext4" << 32 << ""
                                                  << "journal" << EraseStep::InJournal << "";
    // The same made the file system's default: the mount table does not show it.
    QTest::newRow("ext4 journalling data by default")
        << "ext4 journalling data by default" << 32 << ""
        << "plain" << EraseStep::InJournal << "";
}

void TestEraseDisk::contentIsGoneFromTheDisk() {
    QFETCH(QString, type);
    QFETCH(int, megabytes);
    QFETCH(QString, options);
    QFETCH(QString, shape);
    QFETCH(core::EraseStep, step);
    DISK_OR_SKIP(disk, type, megabytes, options);
    QString why;

    if (shape == "remount") {
        const QString first = writeMarked(disk.path("before-remount"), 5000);
        QVERIFY2(eraseListed(first).step == EraseStep::Done, "the first mount journals data");
        why = disk.mount("data=journal");
        QVERIFY2(why.isEmpty(), qPrintable(why));
    }
    const QList<qint64> sizes = shape == "zero-range"
                                    ? QList<qint64>{512 * 1024, (1 << 20) + 5}
                                    : QList<qint64>{100, 5000, 3 * 4096, 200 * 1024 + 17};
    QList<QByteArray> markers, hidden;
    QList<core::ListedFile> entries;
    for (int i = 0; i < sizes.size(); ++i) {
        markers << "TOVRIN-SECRET-MARKER-" + QByteArray::number(i) + "|";
        const QString path = disk.path("secret-" + QString::number(i));
        if (shape == "zero-range") {
            hidden << "TOVRIN-ZEROED-PART-" + QByteArray::number(i) + "|";
            writeZeroRanged(path, sizes[i], markers[i], hidden[i], 64 * 1024, 320 * 1024);
            QVERIFY2(readAll(path).count('\0') >= 256 * 1024, "the range was not zeroed");
        } else {
            writeMarked(path, sizes[i], markers[i]);
        }
        if (shape == "journal" && !run("chattr", {"+j", path}, &why))
            QSKIP(qPrintable("no journal-data attribute here: " + why));
        entries << listed(path);
    }
    const QString control = writeMarked(disk.path("control"), 5000, "TOVRIN-CONTROL-MARKER|");
    core::ListedFile copy;
    if (shape == "reflink") {
        const QString source = writeMarked(disk.path("source"), 20000, "TOVRIN-SHARED|");
        if (!run("cp", {"--reflink=always", source, disk.path("copy")}, &why))
            QSKIP(qPrintable("no reflinks here: " + why));
        copy = listed(disk.path("copy"));
    }
    ::sync();
    if (shape == "zero-range")  // the fault shows: the zeroed bytes are still on the device
        QCOMPARE(disk.find(hidden), hidden);
    QList<QPair<qint64, qint64>> owned;
    for (const core::ListedFile& entry : entries) owned += blocksOf(entry.path);

    QStringList wrong;
    for (const core::ListedFile& entry : entries) {
        const core::EraseResult result = core::eraseFile(entry);
        if (result.step != step || nameExists(QFile::decodeName(entry.path.c_str())))
            wrong << QString::fromStdString(entry.path) + ": " + core::stepName(result.step);
    }
    const core::EraseResult copyResult =
        shape == "reflink" ? core::eraseFile(copy) : core::EraseResult{};
    QFile::remove(control);
    const bool unmounted = disk.unmount(&why);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join('\n')));
    QVERIFY2(unmounted, qPrintable(why));
    if (shape == "reflink")
        QVERIFY2(copyResult.step == EraseStep::NotInPlace, core::stepName(copyResult.step));
    if (step != EraseStep::Done) return;  // the old blocks are left: the point is that it was said

    QFETCH(QString, reach);
    QCOMPARE(disk.find({"TOVRIN-CONTROL-MARKER|"}).size(), 1);  // the search sees deleted files
    QVERIFY(!owned.isEmpty());
    QList<QByteArray> left = disk.find(markers + hidden, owned);
    QVERIFY2(left.isEmpty(), qPrintable("still in the file's blocks: " + left.join(", ")));
    if (reach == "device") left = disk.find(markers + hidden);
    QVERIFY2(left.isEmpty(), qPrintable("still in the image: " + left.join(", ")));
}

// ext4 made with inline data keeps a file of a few bytes inside its inode, whose every change
// goes through the journal: such a file is deleted, but not counted as erased. A larger file
// beside it has blocks of its own, and is erased as on any ext4.
void TestEraseDisk::smallFilesInsideTheInodeAreNotCounted() {
    DISK_OR_SKIP(disk, "ext4 with inline data", 32);
    QString why;
    const QList<qint64> sizes{1, 30, 59, 5000};
    const QByteArray large = "TOVRIN-NOT-INLINE|";
    QList<core::ListedFile> entries;
    for (const qint64 size : sizes) {
        const QString path = writeMarked(disk.path(QStringLiteral("%1-bytes").arg(size)), size,
                                         size > 60 ? large : "TOVRIN-INLINE|");
        const int fd = ::open(native(path), O_RDONLY | O_CLOEXEC);
        QVERIFY(fd >= 0);
        const bool inlined = core::readExtents(core::systemPosix(), fd, true).inlined;
        ::close(fd);
        QVERIFY2(inlined == (size < 60), qPrintable(path + ": not where the test means it to be"));
        entries << listed(path);
    }
    QStringList wrong;
    for (int i = 0; i < entries.size(); ++i) {
        const core::EraseResult result = core::eraseFile(entries[i]);
        const QString name = QFileInfo(QFile::decodeName(entries[i].path.c_str())).fileName();
        if (nameExists(disk.path(name)))
            wrong << name + ": still there (" + core::stepName(result.step) + ")";
        if (result.erased() != (sizes[i] > 60) ||
            (sizes[i] < 60 && result.step != EraseStep::InlineData))
            wrong << name + (result.erased() ? ": counted as erased (" : ": not erased (") +
                         core::stepName(result.step) + ")";
    }
    QVERIFY2(disk.unmount(&why), qPrintable(why));
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join('\n')));
    QVERIFY2(disk.find({large}).isEmpty(), "the larger file is still in the image");
}

// Large files lie in several extents that the file system may report cut at one place before
// the overwrite and merged after it. Several are erased at once; none may be reported as not
// overwritten in place, and nothing of them may be left.
void TestEraseDisk::largeFilesAreNotFalselyReported_data() { fileSystemRows({"ext4", "xfs"}); }

void TestEraseDisk::largeFilesAreNotFalselyReported() {
    QFETCH(QString, type);
    DISK_OR_SKIP(disk, type, 2048);
    QString why;
    const QList<QByteArray> markers{"TOVRIN-LARGE-0|", "TOVRIN-LARGE-1|", "TOVRIN-LARGE-2|",
                                    "TOVRIN-LARGE-2-ZEROED|"};
    QList<core::ListedFile> entries;
    entries << listed(writeMarked(disk.path("256-MiB"), 256 << 20, markers[0]));
    entries << listed(writeMarked(disk.path("1-GiB"), 1 << 30, markers[1]));
    writeZeroRanged(disk.path("zero-ranged"), 256 << 20, markers[2], markers[3], 64 << 20,
                    160 << 20);
    entries << listed(disk.path("zero-ranged"));
    ::sync();
    // XFS may give a zeroed range new blocks and free the old ones, which no erasure of the
    // file can reach: there the search covers the blocks the files own.
    QList<QPair<qint64, qint64>> owned;
    if (type == "xfs")
        for (const core::ListedFile& entry : entries) owned += blocksOf(entry.path);
    const QList<core::EraseResult> results = eraseAll(entries, 3);
    QStringList wrong;
    for (int i = 0; i < results.size(); ++i)
        if (results[i].step != EraseStep::Done)
            wrong << QString::fromStdString(entries[i].path) + ": " +
                         core::stepName(results[i].step);
    QVERIFY2(disk.unmount(&why), qPrintable(why));
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join('\n')));
    const QList<QByteArray> left = owned.isEmpty() ? disk.find(markers) : disk.find(markers, owned);
    QVERIFY2(left.isEmpty(), qPrintable("still in the image: " + left.join(", ")));
}

// The disk acknowledges the overwrite but loses it, from the start or once a few writes have
// landed, as a drive whose cache lies does: no file whose old content is still on the disk may
// be counted as erased. The disk drops the file system's own writes too; the run is kept short
// and the file system is unmounted before the image is searched.
void TestEraseDisk::lostWritesAreNotCounted_data() {
    QTest::addColumn<QByteArray>("command");
    QTest::newRow("from the start") << QByteArray("drop");
    QTest::newRow("after a few writes") << QByteArray("drop-after 4");
}

void TestEraseDisk::lostWritesAreNotCounted() {
    QFETCH(QByteArray, command);
    DISK_OR_SKIP(disk, "ext4", 32, "", DiskImage::DropsWrites);
    QString why;
    constexpr int kFiles = 12;
    QList<QByteArray> markers;
    QList<core::ListedFile> entries;
    for (int i = 0; i < kFiles; ++i) {
        markers << "TOVRIN-LOST-WRITE-" + QByteArray::number(i) + "|";
        writeMarked(disk.path("secret-" + QString::number(i)), 3000 + i * 2500, markers[i]);
    }
    // Mounted afresh, nothing of the files is in memory: what is read of them comes from the
    // disk. The caches of the device go as well, where the kernel lets us.
    why = disk.mount("");
    QVERIFY2(why.isEmpty(), qPrintable(why));
    if (QFile drop("/proc/sys/vm/drop_caches"); drop.open(QIODevice::WriteOnly)) drop.write("3");
    QCOMPARE(disk.find(markers).size(), markers.size());  // the files reached the disk
    for (int i = 0; i < kFiles; ++i) entries << listed(disk.path("secret-" + QString::number(i)));

    why = disk.command(command);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    QList<core::EraseResult> results;
    for (const core::ListedFile& entry : entries) results << core::eraseFile(entry);
    const auto [writes, dropped] = disk.counts();
    QVERIFY2(disk.unmount(&why), qPrintable(why));
    QVERIFY2(dropped > 0, "the disk lost no write");

    const QList<QByteArray> left = disk.find(markers);
    QVERIFY2(!left.isEmpty(), "no file's content stayed on the disk: no erasure lost a write");
    QStringList wrong;
    for (int i = 0; i < kFiles; ++i)
        if (left.contains(markers[i]) && results[i].erased())
            wrong << QFileInfo(QFile::decodeName(entries[i].path.c_str())).fileName() +
                         ": counted as erased (" + core::stepName(results[i].step) +
                         "), yet its content is on the disk";
    qInfo("%lld of %lld writes dropped; %lld of %d files still on the disk", dropped, writes,
          qint64(left.size()), kFiles);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join('\n')));
}

// File systems that a FUSE driver serves from a block device rewrite a file in place as the
// kernel's own do: every file is erased and counted, its name is gone, and nothing of it is left
// in the image. Under FUSE a deleted file still open keeps its link count, and some rename flags
// are refused: neither is a name that stayed.
void TestEraseDisk::fuseFileSystemsAreNotFalselyReported_data() {
    fileSystemRows({"ntfs-3g", "exfat-fuse"});
}

void TestEraseDisk::fuseFileSystemsAreNotFalselyReported() {
    QFETCH(QString, type);
    DISK_OR_SKIP(disk, type, 64);
    QString why;
    constexpr int kFiles = 20;
    const QList<qint64> sizes{100, 700, 5000, 3 * 4096, 200 * 1024 + 17};
    QList<QByteArray> markers;
    QStringList paths;
    for (int i = 0; i < kFiles; ++i) {
        markers << "TOVRIN-FUSE-MARKER-" + QByteArray::number(i) + "|";
        paths << writeMarked(disk.path("secret-" + QString::number(i)), sizes[i % sizes.size()] + i,
                             markers[i]);
    }
    waitUntilSettled(paths);  // these keep no extent map
    QList<core::ListedFile> entries;
    for (const QString& path : paths) entries << listed(path);
    const QString control = writeMarked(disk.path("control"), 5000, "TOVRIN-CONTROL-MARKER|");
    ::sync();
    const QList<core::EraseResult> results = eraseAll(entries);
    QStringList wrong;
    for (int i = 0; i < kFiles; ++i) {
        const QString name = "secret-" + QString::number(i);
        if (!results[i].erased() || nameExists(disk.path(name)))
            wrong << name + ": " + core::stepName(results[i].step) + ", " +
                         (nameExists(disk.path(name)) ? "still there" : "gone");
    }
    QFile::remove(control);
    entries.clear();  // the list goes, and the files held for it with it: they keep the mount busy
    QVERIFY2(disk.unmount(&why), qPrintable(why));
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join('\n')));
    QCOMPARE(disk.find({"TOVRIN-CONTROL-MARKER|"}).size(), 1);  // the search sees deleted files
    const QList<QByteArray> left = disk.find(markers);
    QVERIFY2(left.isEmpty(), qPrintable("still in the image: " + left.join(", ")));
}

// btrfs writes every change to new blocks. A file and a hard link to it are both listed and
// erased in one run: the first name is reported as such, and the second, which then finds the
// file emptied, takes that verdict: reported too, never counted, as the old content is still on
// the disk.
void TestEraseDisk::hardLinkOfACopyOnWriteFileIsNotCounted() {
    DISK_OR_SKIP(disk, "btrfs", 256);
    QString why;
    constexpr int kFiles = 8;
    QList<QByteArray> markers;
    QList<core::ListedFile> firsts, links;
    for (int i = 0; i < kFiles; ++i) {
        markers << "TOVRIN-LINKED-" + QByteArray::number(i) + "|";
        const QString path =
            writeMarked(disk.path("a-" + QString::number(i)), 64 * 4096, markers[i]);
        const QString link = disk.path("b-" + QString::number(i));
        QVERIFY(::link(native(path), native(link)) == 0);
        firsts << listed(path);
        links << listed(link);
    }
    ::sync();
    const QList<core::EraseResult> results = eraseAll(firsts + links);
    QStringList wrong;
    for (int i = 0; i < results.size(); ++i) {
        const core::EraseResult& result = results[i];
        const std::string& path = (i < kFiles ? firsts[i] : links[i - kFiles]).path;
        const EraseStep expected = i < kFiles ? EraseStep::NotInPlace : EraseStep::SameFileReported;
        if (result.step != expected || result.erased() || !result.failed() ||
            nameExists(QFile::decodeName(path.c_str())))
            wrong << QString::fromStdString(path) + ": " + core::stepName(result.step) +
                         (result.erased() ? ", counted" : "") +
                         (nameExists(QFile::decodeName(path.c_str())) ? ", still there" : "");
    }
    QVERIFY2(disk.unmount(&why), qPrintable(why));
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join('\n')));
    QVERIFY2(!disk.find(markers).isEmpty(),
             "none of the old content is on the disk: the verdicts were not put to the test");
}

// Under a low limit on open files, as `ulimit -n` sets for a program, in a process of its own:
// every check that needs a descriptor waits for one as the opens do, and one that still cannot
// be made reports the file; waits are by time, so a slow disk does not make a file refused.
// Each row: a file system, how many files (each in a folder of its own, or all in one), the
// limit, what goes on beside the run all through it, and what must come of every file:
// "reported", none counted, each told as journalled or as the check it could not make; or
// "erased", every one, none refused. Beside the run, another program keeps writing and syncing
// a large file on the same disk; or mounts keep changing, so that what the run knows of its
// file system's journal is asked again, file after file, while descriptors are short.
void TestEraseDisk::lowLimitOnOpenFiles_data() {
    QTest::addColumn<QString>("type");
    QTest::addColumn<int>("megabytes");
    QTest::addColumn<int>("files");
    QTest::addColumn<bool>("ownFolders");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QString>("beside");
    QTest::addColumn<QString>("expected");
    QTest::newRow("ext4 journalling data by default, 8 open files")
        << "ext4 journalling data by default" << 64 << 200 << false << 8 << "mounts changing"
        << "reported";
    QTest::newRow("2,000 folders, 16 open files, a disk writer beside")
        << "ext4" << 256 << 2000 << true << 16 << "a disk writer"
        << "erased";
}

void TestEraseDisk::lowLimitOnOpenFiles() {
    QFETCH(QString, type);
    QFETCH(int, megabytes);
    QFETCH(int, files);
    QFETCH(bool, ownFolders);
    QFETCH(int, limit);
    QFETCH(QString, beside);
    QFETCH(QString, expected);
#ifdef __SANITIZE_ADDRESS__
    // UndefinedBehaviorSanitizer looks at an object's virtual table through a pipe of its own:
    // with every descriptor of the limit in use, it finds none, and reports a fault that is not
    // there. The normal build runs these rows.
    QSKIP("a sanitizer build needs descriptors of its own, which this limit leaves none of");
#endif
    DISK_OR_SKIP(disk, type, megabytes);
    QString why;
    std::vector<std::string> paths;
    QList<QByteArray> contents;
    for (int i = 0; i < files; ++i) {
        QString name = QStringLiteral("secret-%1").arg(i);
        if (ownFolders) {
            const QString folder = QStringLiteral("folder-%1").arg(i);
            QVERIFY(QDir().mkpath(disk.path(folder)));
            name = folder + '/' + name;
        }
        const QString path = writeMarked(disk.path(name), 3000 + (i % 7) * 2500,
                                         "TOVRIN-LIMITED-" + QByteArray::number(i) + "|");
        paths.push_back(native(path).toStdString());
        contents << readAll(path);
    }
    ::sync();

    // The other program: 64 MiB written over and synced, again and again, until the run is over.
    struct Writer {
        std::atomic<long> rounds{0};
    };
    void* shared =
        ::mmap(nullptr, sizeof(Writer), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    QVERIFY(shared != MAP_FAILED);
    Writer* written = new (shared) Writer;
    const auto unmap = qScopeGuard([&] { ::munmap(shared, sizeof(Writer)); });
    pid_t writing = -1;
    // Or a small file system mounted and unmounted, again and again, on a folder of its own.
    QTemporaryDir mountPoint;
    std::atomic<bool> stop{false};
    std::atomic<long> mounts{0};
    std::thread mounting;
    const auto stopBeside = [&] {
        stop = true;
        if (mounting.joinable()) mounting.join();
        if (writing <= 0) return;
        ::kill(writing, SIGKILL);
        ::waitpid(std::exchange(writing, -1), nullptr, 0);
    };
    const auto stopBesideAnyway = qScopeGuard(stopBeside);
    if (beside == "a disk writer") {
        const QByteArray target = native(disk.path("written-beside"));
        const std::vector<char> piece(1 << 20, 'w');
        writing = ::fork();
        QVERIFY(writing >= 0);
        if (writing == 0) {  // only system calls from here
            const int fd = ::open(target.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0) ::_exit(1);
            for (;;) {
                for (off_t at = 0; at < (off_t(64) << 20); at += off_t(piece.size()))
                    if (::pwrite(fd, piece.data(), piece.size(), at) < 0) ::_exit(1);
                if (::fsync(fd) != 0) ::_exit(1);
                ++written->rounds;
            }
        }
        QVERIFY2(waitFor([&] { return written->rounds > 0; }, 120000),
                 "the other program never synced its file");
    } else {
        const QByteArray target = native(mountPoint.path());
        mounting = std::thread([&, target] {
            while (!stop) {
                if (::mount("tfe-beside", target, "tmpfs", 0, "size=64k") == 0 &&
                    ::umount2(target, 0) == 0)
                    ++mounts;
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
        QVERIFY2(waitFor([&] { return mounts > 0; }), "no file system could be mounted beside");
    }
    std::string output;
    const int code = inChild("limited", limit, paths, &output);
    const long rounds = written->rounds, mounted = mounts;
    stopBeside();
    QVERIFY2(code == 0, qPrintable(QStringLiteral("the run's process ended with %1").arg(code)));
    const QList<QByteArray> lines = QByteArray::fromStdString(output).trimmed().split('\n');
    QCOMPARE(lines.size(), files);

    QStringList wrong;
    int journalled = 0, unknown = 0, notReadBack = 0, notLooked = 0;
    for (int i = 0; i < files; ++i) {
        const QList<QByteArray> fields = lines[i].split(' ');
        QCOMPARE(fields.size(), 2);
        const core::EraseResult result(EraseStep(fields[0].toInt()), fields[1].toInt());
        const QString path = QFile::decodeName(paths[size_t(i)].c_str());
        const bool there = nameExists(path), intact = there && readAll(path) == contents[i];
        const QString said = path + ": " + core::stepName(result.step) +
                             (result.error ? QString(" (") + strerror(result.error) + ")" : "") +
                             (there ? intact ? ", left whole" : ", left changed" : ", gone");
        if (expected == "erased") {
            if (result.step != EraseStep::Done || there) wrong << said;
            continue;
        }
        journalled += result.step == EraseStep::InJournal;
        unknown += result.step == EraseStep::JournalUnknown;
        notLooked += result.step == EraseStep::Inspect;
        notReadBack += result.step == EraseStep::NotReadBack;
        // Deleted and told as journalled, or as a check that could not be made (the journal's,
        // the read-back's); or, where the file could not be looked at, left whole and told.
        const bool told = result.step == EraseStep::Inspect
                              ? intact
                              : (result.step == EraseStep::InJournal ||
                                 result.step == EraseStep::JournalUnknown ||
                                 result.step == EraseStep::NotReadBack) &&
                                    !there;
        if (result.erased() || !told) wrong << said;
    }
    QVERIFY2(disk.unmount(&why), qPrintable(why));
    if (beside == "a disk writer")
        qInfo("the other program synced its 64 MiB %ld times", rounds);
    else
        qInfo("a file system was mounted and unmounted %ld times beside", mounted);
    if (expected == "reported")
        qInfo(
            "%d journalled, %d whose journal could not be checked, %d not read back, %d not "
            "looked at",
            journalled, unknown, notReadBack, notLooked);
    QVERIFY2(wrong.isEmpty(),
             qPrintable(QStringLiteral("%1 of %2:\n").arg(wrong.size()).arg(files) +
                        wrong.mid(0, 40).join('\n')));
}

// Another program changes the file after it was listed and before its turn, one way per row.
// Cut and written again (as `cat new > file` does), or with a hole punched in it, the file no
// longer owns the blocks that held its listed content, which stay behind in free space: it is
// erased as it stands, its name is gone, and it is reported, not counted. Written in place (as
// `dd conv=notrunc` does) or appended to, it still owns them: it is erased and counted, and
// nothing of it is left. Where FUSE shows no extent map, any change at all since the listing
// leaves that unknown: erased, reported, never counted.
void TestEraseDisk::changedSinceListed_data() {
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("counted");
    for (const QString type : {"ext4", "xfs", "fuse2fs", "ntfs-3g", "exfat-fuse"}) {
        const bool mapped = type == "ext4" || type == "xfs";
        const auto row = [&](const char* change, bool counted) {
            QTest::addRow("%s, %s", qPrintable(type), change) << type << change << counted;
        };
        row("cut and written again, same size", false);
        row("cut and written again, larger", false);
        if (mapped) row("hole punched", false);
        row("written in place", mapped);
        row("appended", mapped);
    }
}

void TestEraseDisk::changedSinceListed() {
    QFETCH(QString, type);
    QFETCH(QString, change);
    QFETCH(bool, counted);
    const bool mapped = type == "ext4" || type == "xfs";
    DISK_OR_SKIP(disk, type, smallImage(type));
    QString why;
    const QByteArray asListed = "TOVRIN-AS-LISTED|", since = "TOVRIN-WRITTEN-SINCE|";
    constexpr qint64 kSize = 256 * 1024;
    const QString path = writeMarked(disk.path("saved"), kSize, asListed);
    ::sync();
    // Without a map, listed late enough for its times to show a change since.
    if (!mapped) waitUntilSettled({path});
    // Let go before the unmount: where the file system tells no lives apart, it holds the file.
    std::optional<core::ListedFile> entry = listed(path);
    QVERIFY2((entry->blocks != 0) == mapped, "the listing kept a map, or none, unlike expected");

    // What the other program writes is left to the file system to place, as it would be.
    const auto write = [&](int flags, qint64 size, off_t at) {
        const QByteArray content = marked(size, since);
        const int fd = ::open(native(path), O_WRONLY | O_CLOEXEC | flags);
        if (fd < 0 || ::pwrite(fd, content.constData(), size_t(size), at) != size ||
            ::close(fd) != 0)
            qFatal("cannot write %s: %s", qPrintable(path), strerror(errno));
    };
    QList<QPair<qint64, qint64>> owned;  // the blocks the punched file still owns
    if (change == "cut and written again, same size") write(O_TRUNC, kSize, 0);
    if (change == "cut and written again, larger") write(O_TRUNC, kSize + 64 * 1024, 0);
    if (change == "written in place") write(0, 64 * 1024, 64 * 1024);
    if (change == "appended") write(0, 64 * 1024, kSize);
    if (change == "hole punched") {
        const int fd = ::open(native(path), O_WRONLY | O_CLOEXEC);
        QVERIFY(fd >= 0);
        const int error =
            ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 64 * 1024, 64 * 1024) == 0
                ? 0
                : errno;
        ::close(fd);
        QVERIFY2(error == 0, strerror(error));
        owned = blocksOf(path.toStdString());
    }

    const core::EraseResult result = core::eraseFile(*entry);
    const bool gone = !nameExists(path);
    entry.reset();
    QVERIFY2(disk.unmount(&why), qPrintable(why));
    QVERIFY2(result.erased() == counted, core::stepName(result.step));
    const EraseStep reported = mapped ? EraseStep::Rewritten : EraseStep::RewriteUnknown;
    QVERIFY2(counted || result.step == reported, core::stepName(result.step));
    QVERIFY2(gone, core::stepName(result.step));
    // What it held at its turn is gone, whatever became of what it held when listed. fuse2fs
    // writes the image out a moment after the unmount.
    QVERIFY2(waitFor([&] { return disk.find({since}).isEmpty(); }),
             "what was written since is still in the image");
    if (!owned.isEmpty())
        QVERIFY2(disk.find({asListed}, owned).isEmpty(), "still in the blocks the file owned");
    // Reported where the map shows it: the listed content is indeed left in free space.
    // Counted: nothing is left.
    if (mapped || counted) QCOMPARE(disk.find({asListed}).isEmpty(), counted);
}

// Another program appends to the file while it is erased, just before the erasure's call that
// the row names. Appended before the file is opened, the new bytes are part of what is erased.
// Appended once the overwrite has begun, they escape it: the file must not be counted, and the
// reason given must be the other program's write, not a file system that writes elsewhere.
void TestEraseDisk::appendedWhileErasing_data() {
    QTest::addColumn<QByteArray>("call");
    QTest::addColumn<bool>("counted");
    QTest::newRow("before the open") << QByteArray("openat") << true;
    QTest::newRow("as the overwrite starts") << QByteArray("pwrite") << false;
    QTest::newRow("before the sync") << QByteArray("fdatasync") << false;
}

void TestEraseDisk::appendedWhileErasing() {
    QFETCH(QByteArray, call);
    QFETCH(bool, counted);
    DISK_OR_SKIP(disk, "ext4", 32);
    QString why;
    const QByteArray marker = "TOVRIN-APPENDED-TO|", appended = "TOVRIN-APPENDED|";
    const QString path = writeMarked(disk.path("log"), 20000, marker);
    ::sync();
    const core::ListedFile entry = listed(path);
    FaultyPosix sys;
    bool met = false;
    sys.beforeCall = [&](const char* name) {
        if (met || call != name) return;
        met = true;
        const QByteArray more = marked(6000, appended);
        const int fd = ::open(native(path), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0 || ::write(fd, more.constData(), size_t(more.size())) != more.size() ||
            ::close(fd) != 0)
            qFatal("cannot append to %s: %s", qPrintable(path), strerror(errno));
    };
    const core::EraseResult result = core::eraseFile(entry, sys);
    QVERIFY2(met, "the append met no erasure");
    const bool gone = !nameExists(path);
    QVERIFY2(disk.unmount(&why), qPrintable(why));
    QVERIFY2(result.step != EraseStep::NotInPlace,
             "the other program's write was taken for a file system that writes elsewhere");
    QVERIFY2(result.erased() == counted, core::stepName(result.step));
    QVERIFY2(counted || result.step == EraseStep::WrittenMeanwhile, core::stepName(result.step));
    QVERIFY2(gone, core::stepName(result.step));
    if (counted) {
        const QList<QByteArray> left = disk.find({marker, appended});
        QVERIFY2(left.isEmpty(), qPrintable("still in the image: " + left.join(", ")));
    }
}

// Through an overlay mount, a file of the lower layer is copied up and erased in the upper one:
// the lower copy is never reached. The file must go from the merged view, reported as such.
void TestEraseDisk::overlayLowerLayerIsReported() {
    if (::geteuid() != 0) QSKIP("mounting an overlay needs root");
    QTemporaryDir work;
    const QDir top(work.path());
    QVERIFY(top.mkdir("lower") && top.mkdir("upper") && top.mkdir("work") && top.mkdir("merged"));
    const QString lower = writeMarked(work.filePath("lower/secret"), 5000, "LOWER-LAYER|");
    const QByteArray before = readAll(lower);
    const QString merged = work.filePath("merged");
    QString why;
    const QString options =
        QStringLiteral("lowerdir=%1,upperdir=%2,workdir=%3")
            .arg(work.filePath("lower"), work.filePath("upper"), work.filePath("work"));
    if (!run("mount", {"-t", "overlay", "overlay", "-o", options, merged}, &why))
        QSKIP(qPrintable("cannot mount an overlay here: " + why));
    const core::EraseResult result = eraseListed(merged + "/secret");
    const bool goneFromView = !nameExists(merged + "/secret");
    run("umount", {merged}, &why);
    QVERIFY2(result.step == EraseStep::NotInPlace, core::stepName(result.step));
    QVERIFY(goneFromView);
    QCOMPARE(readAll(lower), before);  // what the program says it could not reach
}

// The files are listed; then, while a run erases them on several workers, another thread keeps
// putting a folder of look-alike files in the listed folder's place, one way per row. Each
// listed file is either erased, or refused and left whole; no look-alike is ever touched.
void TestEraseDisk::folderSwappedWhileErasing_data() {
    QTest::addColumn<QString>("swap");
    QTest::newRow("exchanged with a link") << "link";
    QTest::newRow("exchanged with a folder") << "folder";
    QTest::newRow("a parent exchanged") << "parent";
    QTest::newRow("a folder mounted over it") << "mount";
}

void TestEraseDisk::folderSwappedWhileErasing() {
    QFETCH(QString, swap);
    if (swap == "mount" && ::geteuid() != 0) QSKIP("mounting a folder needs root");
    QTemporaryDir root;
    const QDir top(root.path());
    QVERIFY(top.mkpath("p/listed") && top.mkpath("q/listed"));
    // The listed folder, and where the look-alikes live.
    const QString listedDir = root.filePath("p/listed"), otherDir = root.filePath("q/listed");
    constexpr int kFiles = 200;
    auto name = [](int i) { return QStringLiteral("f%1").arg(i, 3, 10, QLatin1Char('0')); };
    QList<core::ListedFile> entries;
    for (int i = 0; i < kFiles; ++i) {
        entries << listed(
            writeMarked(listedDir + '/' + name(i), 5000, "LISTED-" + QByteArray::number(i)));
        writeMarked(otherDir + '/' + name(i), 5000, "OTHER-" + QByteArray::number(i));
    }
    writeMarked(listedDir + "/.which", 6, "listed");  // tells the folders apart afterwards
    writeMarked(otherDir + "/.which", 5, "other");
    QString a = listedDir, b = otherDir;  // what the swapper exchanges
    if (swap == "link") {
        b = root.filePath("p/link");
        QVERIFY(QFile::link(otherDir, b));
    } else if (swap == "parent") {
        a = root.filePath("p");
        b = root.filePath("q");
    }
    if (swap != "mount" && !(exchange(a, b) && exchange(a, b)))
        QSKIP("this file system cannot exchange two names atomically");

    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
        const QByteArray from = native(otherDir), onto = native(listedDir);
        while (!stop) {
            if (swap == "mount") {  // held a moment each time, as mounts are slow to make
                if (::mount(from, onto, nullptr, MS_BIND, nullptr) == 0) {
                    ++swaps;
                    std::this_thread::sleep_for(std::chrono::microseconds(300));
                    ::umount2(onto, MNT_DETACH);
                    std::this_thread::sleep_for(std::chrono::microseconds(300));
                }
            } else if (exchange(a, b)) {
                ++swaps;
            }
        }
    });
    const auto stopSwapper = [&] {
        stop = true;
        if (swapper.joinable()) swapper.join();
    };
    const auto stopSwapperAnyway = qScopeGuard(stopSwapper);
    QVERIFY2(waitFor([&] { return swaps > 0; }), "the swapping thread never swapped");
    RacedPosix sys(swaps);
    const QList<core::EraseResult> results = eraseAll(entries, 8, sys);
    stopSwapper();
    if (readAll(listedDir + "/.which") != "listed") QVERIFY(exchange(a, b));  // put back
    QVERIFY2(!sys.stalled(), "the swapping thread stopped during the run");

    QStringList wrong;
    int refused = 0;
    for (int i = 0; i < kFiles; ++i) {
        const QString mine = listedDir + '/' + name(i), twin = otherDir + '/' + name(i);
        const bool twinIntact = readAll(twin) == marked(5000, "OTHER-" + QByteArray::number(i));
        const bool mineIntact = readAll(mine) == marked(5000, "LISTED-" + QByteArray::number(i));
        const bool erased = results[i].erased();
        refused += int(!erased);
        if (!twinIntact || (erased ? nameExists(mine) : !mineIntact))
            wrong << name(i) + ": " + core::stepName(results[i].step) + ", listed " +
                         (nameExists(mine) ? mineIntact ? "intact" : "changed" : "gone") +
                         ", look-alike " + (twinIntact ? "intact" : "touched");
    }
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join('\n')));
    QVERIFY2(refused > 0, "no erasure met a swapped folder");
    qInfo("%d of %d refused while %ld swaps ran", refused, kFiles, swaps.load());
}

// Root erases files that a user listed in the user's own folder. The user, in a process of
// their own, keeps exchanging that folder with a link to a root-only folder holding files of
// the same names. Not one root-only file may be touched.
void TestEraseDisk::userFolderSwappedForRootOnlyFolder() {
    if (::geteuid() != 0) QSKIP("acting as root and as a user needs root");
    const QTemporaryDir base = passableFolder();
    const QString home = base.filePath("home"), docs = home + "/docs", link = home + "/link";
    const QString secret = base.filePath("secret");
    QVERIFY(QDir().mkpath(docs) && QDir().mkpath(secret));
    QVERIFY(::chmod(native(secret), 0700) == 0);
    QVERIFY(QFile::link(secret, link));
    for (const QString& path : {home, docs, link})
        QVERIFY(::lchown(native(path), kUser, kUser) == 0);
    constexpr int kFiles = 50;
    QList<core::ListedFile> entries;
    for (int i = 0; i < kFiles; ++i) {
        const QString name = QStringLiteral("file-%1").arg(i);
        writeMarked(secret + '/' + name, 4000, "ROOT-ONLY-" + QByteArray::number(i));
        const QString mine = writeMarked(docs + '/' + name, 4000, "USER-" + QByteArray::number(i));
        QVERIFY(::chown(native(mine), kUser, kUser) == 0);
        entries << listed(mine);
    }

    // Shared with the user's process: the exchanges it made, and the errno that stopped it.
    struct Racer {
        std::atomic<long> swaps{0};
        std::atomic<int> error{0};
    };
    void* shared =
        ::mmap(nullptr, sizeof(Racer), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    QVERIFY(shared != MAP_FAILED);
    Racer* racer = new (shared) Racer;
    const auto unmap = qScopeGuard([&] { ::munmap(shared, sizeof(Racer)); });
    const QByteArray docsPath = native(docs), linkPath = native(link);
    const pid_t user = ::fork();
    QVERIFY(user >= 0);
    if (user == 0) {  // the user: only system calls from here
        if (!becomeUser(kUser)) ::_exit(EPERM);
        for (;;) {
            if (::renameat2(AT_FDCWD, docsPath, AT_FDCWD, linkPath, RENAME_EXCHANGE) == 0) {
                ++racer->swaps;
            } else if (racer->swaps == 0) {  // it cannot reach its own folder
                racer->error = errno;
                ::_exit(1);
            }
        }
    }
    bool userRunning = true;
    auto stopUser = [&] {
        if (!std::exchange(userRunning, false)) return;
        ::kill(user, SIGKILL);
        ::waitpid(user, nullptr, 0);
    };
    const auto stopUserAnyway = qScopeGuard(stopUser);
    QVERIFY2(waitFor([&] { return racer->swaps > 0 || racer->error != 0; }),
             "the user's process never exchanged the folders");
    QVERIFY2(racer->error == 0,
             qPrintable(QStringLiteral("the user cannot exchange the folders: ") +
                        strerror(racer->error)));
    RacedPosix sys(racer->swaps);
    const QList<core::EraseResult> results = eraseAll(entries, 8, sys);
    stopUser();
    if (QFileInfo(docs).isSymLink()) QVERIFY(exchange(docs, link));
    QVERIFY2(!sys.stalled(), "the user's process stopped exchanging the folders during the run");

    QStringList wrong;
    for (int i = 0; i < kFiles; ++i) {
        const QString name = QStringLiteral("file-%1").arg(i);
        if (readAll(secret + '/' + name) != marked(4000, "ROOT-ONLY-" + QByteArray::number(i)))
            wrong << name + ": the root-only file was touched (" + core::stepName(results[i].step) +
                         ")";
        if (results[i].erased() && nameExists(docs + '/' + name))
            wrong << name + ": reported erased, yet still there";
    }
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join('\n')));
    qInfo("%lld of %d erased while the user made %ld exchanges",
          qint64(std::count_if(results.begin(), results.end(),
                               [](const core::EraseResult& result) { return result.erased(); })),
          kFiles, racer->swaps.load());
}

// Root erases a file a user listed; before its turn, the file is deleted and a new one gets its
// inode number, one way per row: another user makes it in their private folder, and the first
// user puts a link to that folder in place of the listed file's folder; or the first user makes
// it at the very path listed. Either way the path now leads to a file with the listed device
// and inode number that is not the file listed: nothing of it may be written, cut or deleted.
void TestEraseDisk::reusedInodeIsNotErased_data() {
    QTest::addColumn<bool>("link");
    QTest::newRow("another user's file behind a link") << true;
    QTest::newRow("a new file at the listed path") << false;
}

void TestEraseDisk::reusedInodeIsNotErased() {
    QFETCH(bool, link);
    DISK_OR_SKIP(disk, "ext4", 32, "", DiskImage::ReachableByUsers);
    QString why;
    const QString folder = disk.path("a/d"), other = disk.path("b");
    QVERIFY(QDir().mkpath(folder) && QDir().mkpath(other));
    for (const QString& path : {disk.path("a"), folder})
        QVERIFY(::chown(native(path), kUser, kUser) == 0);
    QVERIFY(::chown(native(other), kOtherUser, kOtherUser) == 0 &&
            ::chmod(native(other), 0700) == 0);
    const QString notes = writeMarked(folder + "/notes.txt", 3000, "TOVRIN-LISTED-NOTES|");
    QVERIFY(::chown(native(notes), kUser, kUser) == 0);
    const core::ListedFile entry = listed(notes);
    QVERIFY(entry.identity);
    const ino_t inode = entry.identity->inode;

    QList<QByteArray> tries;
    for (int i = 0; i < 2000; ++i) tries << ".new-" + QByteArray::number(i);
    const QByteArray content = marked(3000, "TOVRIN-NEW-FILE|");
    // Everything the users' processes need is made before they are forked.
    const QByteArray notesPath = native(notes), folderPath = native(folder);
    const QByteArray makeIn = native(link ? other : folder), notesName = "notes.txt";
    QCOMPARE(asUser(kUser, [&] { return ::unlink(notesPath) == 0 ? 0 : errno; }), 0);
    const QString made = link ? other + "/notes.txt" : notes;
    const int error = asUser(link ? kOtherUser : kUser, [&] {
        return createWithInode(makeIn, inode, notesName, content, tries);
    });
    QVERIFY2(error == 0,
             qPrintable(QStringLiteral("no new file got the inode number: ") + strerror(error)));
    if (link) {  // the first user puts a link to the other's folder in place of the listed one
        const QByteArray aside = native(disk.path("a/d-old")), target = native(other);
        const auto relink = [&] {
            if (::rename(folderPath, aside) != 0 || ::symlink(target, folderPath) != 0)
                return errno;
            return 0;
        };
        QCOMPARE(asUser(kUser, relink), 0);
    }
    struct stat st;
    QVERIFY(::stat(notesPath, &st) == 0);
    QVERIFY2(st.st_ino == inode && st.st_dev == entry.identity->device,
             "the listed path does not lead to a file with the listed inode number");

    const core::EraseResult result = core::eraseFile(entry);
    const bool intact = readAll(made) == content;
    QVERIFY2(!result.erased() && intact,
             qPrintable(QStringLiteral("%1; the new file with the listed inode number was %2")
                            .arg(core::stepName(result.step),
                                 intact ? "left whole" : "written, cut or deleted")));
}

// Another thread keeps exchanging each listed name with the name of a file that is not listed,
// in the same folder, while the files are erased: the other files keep their content and a
// name, and a listed file reported erased has no name left.
void TestEraseDisk::nameExchangedWhileErasing() {
    QTemporaryDir folder;
    constexpr int kFiles = 300;
    auto listedName = [&](int i) { return folder.filePath(QStringLiteral("listed-%1").arg(i)); };
    auto otherName = [&](int i) { return folder.filePath(QStringLiteral("other-%1").arg(i)); };
    QList<core::ListedFile> entries;
    for (int i = 0; i < kFiles; ++i) {
        entries << listed(writeMarked(listedName(i), 3000, "LISTED-" + QByteArray::number(i)));
        writeMarked(otherName(i), 3000, "OTHER-" + QByteArray::number(i));
    }
    if (!(exchange(listedName(0), otherName(0)) && exchange(listedName(0), otherName(0))))
        QSKIP("this file system cannot exchange two names atomically");
    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
        QList<QByteArray> a, b;
        for (int i = 0; i < kFiles; ++i) a << native(listedName(i)), b << native(otherName(i));
        // Each pair stays exchanged a moment and is put back, so that erasures meet both states
        // and the moments between.
        while (!stop)
            for (int i = 0; i < kFiles && !stop; ++i)
                if (::renameat2(AT_FDCWD, a[i], AT_FDCWD, b[i], RENAME_EXCHANGE) == 0) {
                    ++swaps;
                    std::this_thread::sleep_for(std::chrono::microseconds(20));
                    ::renameat2(AT_FDCWD, a[i], AT_FDCWD, b[i], RENAME_EXCHANGE);
                }
    });
    const auto stopSwapper = [&] {
        stop = true;
        if (swapper.joinable()) swapper.join();
    };
    const auto stopSwapperAnyway = qScopeGuard(stopSwapper);
    QVERIFY2(waitFor([&] { return swaps > 0; }), "the swapping thread never swapped");
    RacedPosix sys(swaps);
    const QList<core::EraseResult> results = eraseAll(entries, 8, sys);
    stopSwapper();

    QStringList wrong;
    int refused = 0;
    for (int i = 0; i < kFiles; ++i) {
        const QByteArray other = marked(3000, "OTHER-" + QByteArray::number(i));
        const QList<QByteArray> contents{readAll(listedName(i)), readAll(otherName(i))};
        const int names = int(nameExists(listedName(i))) + int(nameExists(otherName(i)));
        refused += int(!results[i].erased());
        if (!contents.contains(other))
            wrong << QStringLiteral("%1: the other file was touched (%2)")
                         .arg(i)
                         .arg(core::stepName(results[i].step));
        else if (results[i].erased() && names != 1)
            wrong << QStringLiteral("%1: reported erased, yet its name stands").arg(i);
    }
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join('\n')));
    QVERIFY2(!sys.stalled(), "the swapping thread stopped during the run");
    qInfo("%d of %d refused while %ld exchanges ran", refused, kFiles, swaps.load());
}

// The disk is pulled out (every read, write and flush fails from then on) just as the run's
// folder sync named in the row begins, and after the run the image is mounted again, its
// journal replayed. No file that the run counted as erased may have its name or its content
// back; a file system that has stopped writing answers some syncs with 0 (xfs once shut down,
// ext4 once its journal aborted), which must not pass for proof.
void TestEraseDisk::diskPulledWhileAFolderSyncWaits_data() {
    QTest::addColumn<QString>("type");
    // The call the pull comes before, and which of them: the first folder sync; or, later in the
    // run, a deletion, whose folder sync then waits with the disk gone. (Folder syncs go in rounds
    // that write out all their file system holds, so a later sync by its count may find every
    // deletion on the disk already, and meet none.)
    QTest::addColumn<QString>("call");
    QTest::addColumn<int>("pullAt");
    QTest::newRow("ext4, first folder sync") << "ext4" << "fsync" << 1;
    QTest::newRow("xfs, first folder sync") << "xfs" << "fsync" << 1;
    QTest::newRow("ext4, a later deletion") << "ext4" << "unlinkat" << 20;
    QTest::newRow("xfs, a later deletion") << "xfs" << "unlinkat" << 20;
}

void TestEraseDisk::diskPulledWhileAFolderSyncWaits() {
    QFETCH(QString, type);
    QFETCH(QString, call);
    QFETCH(int, pullAt);
    DISK_OR_SKIP(disk, type, smallImage(type), "", DiskImage::DropsWrites);
    QString why;
    constexpr int kFiles = 40;
    QList<QByteArray> markers;
    QStringList names;
    QVERIFY(QDir().mkpath(disk.path("a")) && QDir().mkpath(disk.path("b")));
    for (int i = 0; i < kFiles; ++i) {
        names << QStringLiteral("%1/secret-%2").arg(i % 2 ? "a" : "b").arg(i);
        markers << "TOVRIN-PULLED-" + QByteArray::number(i) + "|";
        writeMarked(disk.path(names[i]), 3000 + i * 1500, markers[i]);
    }
    why = disk.mount("");
    QVERIFY2(why.isEmpty(), qPrintable(why));
    QCOMPARE(disk.find(markers).size(), markers.size());  // the files reached the disk
    QList<core::ListedFile> entries;
    for (const QString& name : names) entries << listed(disk.path(name));

    FaultyPosix sys;
    std::atomic<int> calls{0};
    const QByteArray pulledBefore = call.toLatin1();
    sys.beforeCall = [&](const char* made) {
        // In a run, fsync is made on folders alone (files take fdatasync), and unlinkat on the
        // files' hidden names alone.
        if (pulledBefore == made && ++calls == pullAt) {
            const QString failed = disk.command("fail");
            if (!failed.isEmpty()) qFatal("%s", qPrintable(failed));
        }
    };
    const QList<core::EraseResult> results = eraseAll(entries, 8, sys);
    QVERIFY2(calls >= pullAt, "the run made fewer of the row's calls than it needs");
    // The file system let go of, the disk comes back as the pull left it.
    if (!disk.unmount(&why)) QVERIFY2(run("umount", {"-l", disk.path("")}, &why), qPrintable(why));
    why = disk.command("keep");
    QVERIFY2(why.isEmpty(), qPrintable(why));
    why = disk.mount("");
    QVERIFY2(why.isEmpty(), qPrintable(why));
    QStringList wrong;
    QList<QByteArray> counted;
    for (int i = 0; i < kFiles; ++i) {
        if (!results[i].erased()) continue;
        counted << markers[i];
        if (nameExists(disk.path(names[i]))) wrong << names[i] + ": counted, yet its name is back";
    }
    QVERIFY2(disk.unmount(&why), qPrintable(why));
    for (const QByteArray& marker : disk.find(counted))
        wrong << QString::fromLatin1(marker) + ": counted, yet its content is on the disk";
    qInfo("%lld of %d counted as erased", qint64(counted.size()), kFiles);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join('\n')));
    QVERIFY2(counted.size() < kFiles, "the pull met no erasure");
}

// A disk of 4 KiB logical sectors takes no direct read smaller than that: files of a few bytes,
// and the last block of a larger one, are read back as whole blocks. With every write dropped,
// not one file may be counted.
void TestEraseDisk::fourKiBSectorsDroppingEveryWrite() {
    DISK_OR_SKIP(disk, "ext4 of 4 KiB blocks", 64, "",
                 DiskImage::DropsWrites | DiskImage::FourKiBSectors);
    QString why;
    const QList<qint64> sizes{100, 3000, (1 << 20) + 100};
    QList<QByteArray> markers;
    for (int i = 0; i < sizes.size(); ++i) {
        markers << "TOVRIN-4KN-" + QByteArray::number(i) + "|";
        writeMarked(disk.path("secret-" + QString::number(i)), sizes[i], markers[i]);
    }
    why = disk.mount("");
    QVERIFY2(why.isEmpty(), qPrintable(why));
    QCOMPARE(disk.find(markers).size(), markers.size());
    QList<core::ListedFile> entries;
    for (int i = 0; i < sizes.size(); ++i)
        entries << listed(disk.path("secret-" + QString::number(i)));
    why = disk.command("drop");
    QVERIFY2(why.isEmpty(), qPrintable(why));
    QStringList wrong;
    for (const core::ListedFile& entry : entries) {
        const core::EraseResult result = core::eraseFile(entry);
        if (result.erased()) wrong << QString::fromStdString(entry.path) + ": counted as erased";
    }
    QVERIFY2(disk.unmount(&why), qPrintable(why));
    QCOMPARE(disk.find(markers).size(), markers.size());  // the disk did lose the overwrites
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join('\n')));
}

// A patch of the disk loses what is written to it: one MiB in the middle of a 300 MiB file,
// well past its first 64 MiB. The read-back has a block in every MiB, and must catch it.
void TestEraseDisk::mibDroppedInsideALargeFile() {
    DISK_OR_SKIP(disk, "ext4", 400, "", DiskImage::DropsWrites);
    QString why;
    constexpr qint64 kMiB = 1 << 20, kLost = 100 * kMiB;
    const QByteArray marker = "TOVRIN-LARGE-PATCH|";
    const QString path = writeMarked(disk.path("large"), 300 * kMiB, marker);
    why = disk.mount("");
    QVERIFY2(why.isEmpty(), qPrintable(why));
    // Where the file's MiB 100 lies on the device.
    qint64 physical = -1, length = 0;
    const int fd = ::open(native(path), O_RDONLY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    core::readExtents(core::systemPosix(), fd, true, [&](const core::Extent& extent) {
        if (physical < 0 && qint64(extent.logical) <= kLost &&
            kLost < qint64(extent.logical + extent.length)) {
            physical = qint64(extent.physical) + kLost - qint64(extent.logical);
            length = std::min<qint64>(kMiB, qint64(extent.logical + extent.length) - kLost);
        }
        return 0;
    });
    ::close(fd);
    QVERIFY2(physical >= 0 && length > 0, "no extent holds the file's MiB 100");
    const core::ListedFile entry = listed(path);
    why = disk.command(QStringLiteral("drop-range %1 %2").arg(physical).arg(length).toLatin1());
    QVERIFY2(why.isEmpty(), qPrintable(why));
    const core::EraseResult result = core::eraseFile(entry);
    QVERIFY2(disk.unmount(&why), qPrintable(why));
    QCOMPARE(disk.find({marker}, {{physical, length}}).size(),
             1);  // the patch kept the old bytes
    QVERIFY2(result.step == EraseStep::NotKept, core::stepName(result.step));
}

// btrfs may answer a direct read of a file without copy-on-write (chattr +C) from its page
// cache, which holds what was written whether or not the disk kept it. On a disk that drops
// every write, no such file may be counted.
void TestEraseDisk::btrfsWithoutCopyOnWriteOnADroppingDisk() {
    DISK_OR_SKIP(disk, "btrfs", 256, "", DiskImage::DropsWrites);
    QString why;
    const QString folder = disk.path("nocow");
    QVERIFY(QDir().mkpath(folder));
    if (!run("chattr", {"+C", folder}, &why)) QSKIP(qPrintable("no chattr +C here: " + why));
    constexpr int kFiles = 10;
    QList<QByteArray> markers;
    for (int i = 0; i < kFiles; ++i) {
        markers << "TOVRIN-NOCOW-" + QByteArray::number(i) + "|";
        writeMarked(folder + "/secret-" + QString::number(i), 8192 + i * 40000, markers[i]);
    }
    why = disk.mount("");
    QVERIFY2(why.isEmpty(), qPrintable(why));
    QList<core::ListedFile> entries;
    for (int i = 0; i < kFiles; ++i) entries << listed(folder + "/secret-" + QString::number(i));
    why = disk.command("drop");
    QVERIFY2(why.isEmpty(), qPrintable(why));
    QStringList wrong;
    for (const core::ListedFile& entry : entries) {
        const core::EraseResult result = core::eraseFile(entry);
        if (result.erased()) wrong << QString::fromStdString(entry.path) + ": counted as erased";
    }
    QVERIFY2(disk.counts().second > 0, "the disk lost no write");
    QVERIFY2(disk.unmount(&why), qPrintable(why));
    QCOMPARE(disk.find(markers).size(), markers.size());  // the old content is all there
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join('\n')));
}

// fuse2fs serves an ext4 image from a loop device: a local disk's driver, not another machine.
// Every file is counted, its name gone, nothing of it left in the image.
void TestEraseDisk::fuse2fsOnALoopDevice() {
    DISK_OR_SKIP(disk, "fuse2fs", 64);
    QString why;
    constexpr int kFiles = 20;
    QList<QByteArray> markers;
    QStringList paths;
    for (int i = 0; i < kFiles; ++i) {
        markers << "TOVRIN-FUSE2FS-" + QByteArray::number(i) + "|";
        paths << writeMarked(disk.path("secret-" + QString::number(i)), 700 + i * 9000, markers[i]);
    }
    waitUntilSettled(paths);  // it shows no extent map
    QList<core::ListedFile> entries;
    for (const QString& path : paths) entries << listed(path);
    const QString control = writeMarked(disk.path("control"), 5000, "TOVRIN-CONTROL-MARKER|");
    ::sync();
    const QList<core::EraseResult> results = eraseAll(entries);
    QStringList wrong;
    for (int i = 0; i < kFiles; ++i)
        if (!results[i].erased() || nameExists(QFile::decodeName(entries[i].path.c_str())))
            wrong << QString::fromStdString(entries[i].path) + ": " +
                         core::stepName(results[i].step);
    QFile::remove(control);
    entries.clear();  // the list goes, and the files held for it with it: they keep the mount busy
    QVERIFY2(disk.unmount(&why), qPrintable(why));
    // fuse2fs writes the image out as it ends, a moment after the unmount.
    QVERIFY2(waitFor([&] { return disk.find({"TOVRIN-CONTROL-MARKER|"}).size() == 1; }),
             "the search does not see the control file");
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join('\n')));
    QVERIFY2(waitFor([&] { return disk.find(markers).isEmpty(); }),
             qPrintable("still in the image: " + disk.find(markers).join(", ")));
}

// bindfs passes a folder on to wherever that folder lives: it does not tell, so the erasure
// claims nothing of where the data went, and least of all another machine.
void TestEraseDisk::bindfsClaimsNothing() {
    FUSE_OR_SKIP(fuse, "bindfs");
    const core::EraseResult result = eraseListed(writeMarked(fuse.path("secret"), 20000));
    const bool gone = !nameExists(fuse.path("secret"));
    QString why;
    QVERIFY2(fuse.unmount(&why), qPrintable(why));
    QVERIFY2(result.step == EraseStep::KeeperUnknown, core::stepName(result.step));
    QVERIFY(gone);
    const std::string said = core::describe(result);
    QVERIFY(said.find("does not tell whether it keeps its data on this computer") !=
            std::string::npos);
    QVERIFY(said.find("another machine") == std::string::npos);
}

// FUSE tells no lives of an inode number apart, and whoever may write a file can give it any
// time and size (touch -r, truncate -r). Each row lists a file, then changes what its path
// leads to: a copy made with cp -p in its place, another file given its time and size, its
// folder swapped for a link to another folder (moved in where the file system has no links)
// that holds a file of that time and size, or nothing, the entry listed past the budget of held
// files. The file the path leads to then is never written, the listed one stays as it was, and
// the refusal says why; the listed file left alone is erased.
void TestEraseDisk::fuseFileIsTheOneListed_data() {
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("change");
    for (const char* type : {"bindfs", "mergerfs", "fuse2fs", "ntfs-3g", "exfat-fuse"})
        for (const char* change :
             {"untouched", "cp -p copy in its place", "another file given its time and size",
              "folder swapped", "over the budget"})
            QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(type, change)))
                << QString(type) << QString(change);
}

void TestEraseDisk::fuseFileIsTheOneListed() {
    QFETCH(QString, type);
    QFETCH(QString, change);
    FUSE_OR_SKIP(fuse, type);
    QString why;
    const QString folder = fuse.path("d"), other = fuse.path("other");
    QVERIFY(QDir().mkpath(folder) && QDir().mkpath(other));
    const QString path = folder + "/secret";
    const QByteArray content = marked(5000, "TOVRIN-LISTED|");
    writeMarked(path, content.size(), "TOVRIN-LISTED|");
    const auto budget = qScopeGuard([] { core::setHeldFileBudget(std::nullopt); });
    if (change == "over the budget") core::setHeldFileBudget(0);
    // Erased, it is counted only where a change since could have been seen: none of these
    // file systems shows an extent map.
    if (change == "untouched") waitUntilSettled({path});
    std::optional<core::ListedFile> entry = listed(path);
    QVERIFY(entry->identity);
    // mergerfs passes the generation of the file it opened on from its branch, which binds what
    // it opens as on any kernel file system: nothing is held there.
    const bool told = type == "mergerfs" && entry->identity->hasGeneration;
    QVERIFY2(entry->identity->livesUntold() || told, "this file system tells lives apart after all");
    QCOMPARE(bool(entry->held), change != "over the budget" && !told);

    // Makes another file at `to`, then gives it the listed file's size and time.
    const auto forged = [&](const QString& to) {
        writeMarked(to, 3000, "TOVRIN-OTHER|");
        return run("truncate", {"-r", path, to}, &why) && run("touch", {"-r", path, to}, &why);
    };
    QString listedNow = path,
            unlisted;  // where the listed file is, and the file put in its way
    if (change == "cp -p copy in its place") {
        listedNow = folder + "/secret.old";
        QVERIFY(QFile::rename(path, listedNow));
        QVERIFY2(run("cp", {"-p", listedNow, path}, &why), qPrintable(why));
        unlisted = path;
    } else if (change == "another file given its time and size") {
        QVERIFY2(forged(folder + "/forged"), qPrintable(why));
        listedNow = folder + "/secret.old";
        QVERIFY(QFile::rename(path, listedNow) && QFile::rename(folder + "/forged", path));
        unlisted = path;
    } else if (change == "folder swapped") {
        QVERIFY2(forged(other + "/secret"), qPrintable(why));
        listedNow = folder + ".old/secret";
        QVERIFY(QFile::rename(folder, folder + ".old"));
        if (::symlink(native(other), native(folder)) != 0) {
            qInfo("no symbolic link here (%s): the other folder is moved in", strerror(errno));
            QVERIFY(QFile::rename(other, folder));
        }
        unlisted = path;
    }
    const QByteArray unlistedBefore = unlisted.isEmpty() ? QByteArray() : readAll(unlisted);
    if (!unlisted.isEmpty()) {
        struct stat st;
        QVERIFY(::stat(native(unlisted), &st) == 0);
        QVERIFY2(st.st_size == entry->identity->size &&
                     st.st_mtim.tv_sec == entry->identity->modifiedSeconds &&
                     st.st_mtim.tv_nsec == entry->identity->modifiedNanoseconds,
                 "the file in the way does not have the listed file's time and size");
    }

    const core::EraseResult result = core::eraseFile(*entry);
    const QByteArray listedAfter = readAll(listedNow);
    const bool listedThere = nameExists(listedNow);
    const QByteArray unlistedAfter = unlisted.isEmpty() ? QByteArray() : readAll(unlisted);
    entry.reset();  // lets go of the held file, which would keep the mount busy
    QVERIFY2(fuse.unmount(&why), qPrintable(why));
    if (change == "untouched") {
        // bindfs does not tell where it keeps the data: erased, but not counted.
        const EraseStep expected =
            type == "bindfs" || type == "mergerfs" ? EraseStep::KeeperUnknown : EraseStep::Done;
        QVERIFY2(result.step == expected, core::stepName(result.step));
        QVERIFY2(!listedThere, "the listed file's name is still there");
        return;
    }
    if (told && change == "over the budget") {  // nothing held, and nothing needed holding
        QVERIFY2(result.step == EraseStep::KeeperUnknown, core::stepName(result.step));
        return;
    }
    // Where the generation binds, the file met at the first open is another life: refused
    // there, before anything is written.
    const EraseStep refused = told ? EraseStep::Replaced : EraseStep::CannotTell;
    QVERIFY2(result.step == refused || (told && result.step == EraseStep::NotListed),
             core::stepName(result.step));
    if (!told)
        QCOMPARE(QString::fromStdString(core::describe(result)),
                 QStringLiteral("Cannot tell whether this is the file that was listed. Nothing "
                                "was changed."));
    QVERIFY2(listedAfter == content, "the listed file was changed");
    QVERIFY2(unlistedAfter == unlistedBefore, "the file in its way was changed");
}

// Files held for entries count against a budget: past it an entry holds none and is refused,
// never erased on its time and size. The list lets go of a held file when its entry is removed,
// edited or cleared.
// The generation and attribute requests are numbered as taking a long, and FUSE answers at that
// size (exfat-fuse even as the call fails): the int the erasure asks for, and nothing beside it,
// is written.
void TestEraseDisk::attributeRequestsStayInTheirInt_data() {
    fileSystemRows({"fuse2fs", "ntfs-3g", "exfat-fuse"});
}

void TestEraseDisk::attributeRequestsStayInTheirInt() {
    QFETCH(QString, type);
    DISK_OR_SKIP(disk, type, 64);
    QString why;
    const QString path = writeMarked(disk.path("file"), 5000);
    const int fd = ::open(native(path), O_RDONLY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    constexpr int kCanary = 0x5a5a5a5a;
    int room[2] = {0, kCanary}, flags[2] = {0, kCanary};
    core::systemPosix().getVersion(fd, &room[0]);
    core::systemPosix().getFlags(fd, &flags[0]);
    ::close(fd);
    QVERIFY(disk.unmount(&why));
    QCOMPARE(room[1], kCanary);
    QCOMPARE(flags[1], kCanary);
}

void TestEraseDisk::heldFilesWithinTheirBudget() {
    FUSE_OR_SKIP(fuse, "bindfs");
    QString why;
    const size_t before = core::heldFiles();
    const auto budget = qScopeGuard([] { core::setHeldFileBudget(std::nullopt); });
    core::setHeldFileBudget(before + 2);
    QStringList paths;
    for (int i = 0; i < 3; ++i)
        paths << writeMarked(fuse.path(QStringLiteral("secret-%1").arg(i)), 4000, "TOVRIN-BUDGET|");
    {
        FileListModel list;
        list.addEntries(paths);
        QTRY_VERIFY_WITH_TIMEOUT(list.settled(), 120000);
        QCOMPARE(core::heldFiles(), before + 2);
        // In list order: the last one came past the budget.
        const std::optional<core::ListedFile> last = list.listedAt(2);
        QVERIFY(last && last->identity && !last->held);
        const core::EraseResult refused = core::eraseFile(*last);
        QVERIFY2(refused.step == EraseStep::CannotTell, core::stepName(refused.step));
        QCOMPARE(readAll(paths[2]), marked(4000, "TOVRIN-BUDGET|"));

        list.removeEntries({0});
        QCOMPARE(core::heldFiles(), before + 1);
        // Edited to name the file it held none for: that one is held now.
        list.setEntryText(0, paths[2]);
        QTRY_VERIFY_WITH_TIMEOUT(list.settled(), 120000);
        QCOMPARE(core::heldFiles(), before + 1);
        std::optional<core::ListedFile> edited;
        for (int row = 0; row < list.count(); ++row)
            if (list.listedAt(row)->held) edited = list.listedAt(row);
        QVERIFY(edited && edited->path == native(paths[2]).toStdString());
        const core::EraseResult erased = core::eraseFile(*edited);
        QVERIFY2(erased.step == EraseStep::KeeperUnknown, core::stepName(erased.step));
        QVERIFY(!nameExists(paths[2]));
        edited.reset();  // the copy taken for the erasure shares the held file
        list.clear();
        QCOMPARE(core::heldFiles(), before);
    }
    QVERIFY2(fuse.unmount(&why), qPrintable(why));
}

// bindfs opens whatever its source folder holds at a path when the kernel asks it to, while the
// kernel still answers from the attributes it cached for the node held since listing. The
// source is changed outside the mount: before the erasure, after the overwrite, or the moment
// the listing closes the file (as a program watching with inotify would). Whatever lands at the
// path is never written or emptied, and what the sentence says of the listed file is what
// became of it.
void TestEraseDisk::bindfsSourceChangedUnderTheMount_data() {
    QTest::addColumn<QString>("when");
    QTest::addColumn<QString>("how");
    QTest::newRow("before the erasure, folder swapped") << "before"
                                                        << "folder";
    QTest::newRow("before the erasure, hard link to another file") << "before"
                                                                   << "link";
    QTest::newRow("after the overwrite, folder swapped") << "after the overwrite"
                                                         << "folder";
    QTest::newRow("on the listing's close, folder swapped") << "on close"
                                                            << "folder";
}

void TestEraseDisk::bindfsSourceChangedUnderTheMount() {
    QFETCH(QString, when);
    QFETCH(QString, how);
    FUSE_OR_SKIP(fuse, "bindfs");
    QString why;
    QVERIFY(QDir().mkpath(fuse.source("d")));
    const QByteArray listedContent = marked(20000, "TOVRIN-LISTED|");
    writeMarked(fuse.source("d/f"), listedContent.size(), "TOVRIN-LISTED|");
    const QString other = writeMarked(fuse.source("other"), 9000, "TOVRIN-OTHER|");
    const QByteArray otherContent = readAll(other);
    waitUntilSettled({fuse.source("d/f")});
    // Where the listed file is once the source changed; the other file takes its path.
    QString listedNow = fuse.source("d/f");
    const auto change = [&] {
        if (how == "folder") {
            listedNow = fuse.source("d.old/f");
            return ::rename(native(fuse.source("d")), native(fuse.source("d.old"))) == 0 &&
                   ::mkdir(native(fuse.source("d")), 0755) == 0 &&
                   ::rename(native(other), native(fuse.source("d/f"))) == 0;
        }
        listedNow = fuse.source("d/f.old");
        return ::rename(native(fuse.source("d/f")), native(listedNow)) == 0 &&
               ::link(native(other), native(fuse.source("d/f"))) == 0;
    };
    std::atomic<bool> changed{false};
    const int watch = ::inotify_init1(IN_CLOEXEC);
    QVERIFY(watch >= 0);
    std::thread watcher;
    const auto closeWatch = qScopeGuard([&] {
        if (watcher.joinable()) watcher.join();
        ::close(watch);
    });
    if (when == "on close") {
        QVERIFY(::inotify_add_watch(watch, native(fuse.source("d/f")), IN_CLOSE_NOWRITE) >= 0);
        watcher = std::thread([&] {
            alignas(struct inotify_event) char event[sizeof(struct inotify_event) + 256];
            if (::read(watch, event, sizeof event) > 0) changed = change();
        });
    }
    std::optional<core::ListedFile> entry = listed(fuse.path("d/f"));
    // A change on the listing's close may come before the file is held: it is then refused.
    QVERIFY(entry->identity && (entry->held || when == "on close"));
    if (when == "before") QVERIFY(change());
    FaultyPosix sys;
    sys.beforeCall = [&](const char* call) {
        if (when == "after the overwrite" && !changed && std::strcmp(call, "ftruncate") == 0)
            changed = change();
    };
    const core::EraseResult result = core::eraseFile(*entry, sys);
    entry.reset();  // lets go of the held node, which would keep the mount busy
    if (watcher.joinable()) watcher.join();
    if (when != "before") QVERIFY(changed);
    const QByteArray otherAfter = readAll(fuse.source("d/f"));
    const QByteArray listedAfter = readAll(listedNow);
    const bool listedThere = nameExists(listedNow);
    QVERIFY2(fuse.unmount(&why), qPrintable(why));
    const QString said = QString::fromStdString(core::describe(result));
    QVERIFY2(otherAfter == otherContent,
             qPrintable(QStringLiteral("the file put at the listed path was changed (%1: %2)")
                            .arg(core::stepName(result.step), said)));
    QVERIFY2(!result.erased(), core::stepName(result.step));
    if (core::outcomeOf(result.step).contentDestroyed) {
        QVERIFY2(listedThere && listedAfter.isEmpty(), qPrintable(said));
        QVERIFY2(said.contains("(overwritten and emptied)"), qPrintable(said));
    } else if (core::outcomeOf(result.step).nameRemoved) {
        // Erased before the change came: the listed file is gone, and it was told why it does
        // not count there.
        QVERIFY2(!listedThere, qPrintable(said));
    } else {
        // Refused before anything was written: it says so, whichever look met the change.
        QVERIFY2(listedThere && listedAfter == listedContent, qPrintable(said));
        QVERIFY2(said.contains("Nothing was changed") || said.contains("The file is left in place"),
                 qPrintable(said));
    }
    if (when == "after the overwrite")
        QVERIFY2(result.step == EraseStep::ReplacedAfterWrite, qPrintable(said));
    if (when == "before") QVERIFY2(result.step == EraseStep::CannotTell, qPrintable(said));
}

// A USB disk's folder under the usual soft limit of 1,024 open files: the program raises its
// limit as far as the hard one lets it (as the window and the command line do at start), so that
// every file of the folder is held from its listing, and none is refused for want of room.
void TestEraseDisk::usbFolderUnderTheUsualLimit_data() {
    QTest::addColumn<QString>("type");
    for (const char* type : {"ntfs-3g", "exfat-fuse", "fuse2fs"}) QTest::newRow(type) << type;
}

void TestEraseDisk::usbFolderUnderTheUsualLimit() {
    QFETCH(QString, type);
    constexpr int kFiles = 3000;
    struct rlimit before;
    QVERIFY(::getrlimit(RLIMIT_NOFILE, &before) == 0);
    if (before.rlim_max < 4 * kFiles)
        QSKIP(qPrintable(QStringLiteral("the hard limit on open files here is %1")
                             .arg(qulonglong(before.rlim_max))));
    FUSE_OR_SKIP(fuse, type);
    QString why;
    const QString folder = fuse.path("folder");
    QVERIFY(QDir().mkpath(folder));
    std::vector<std::string> paths;
    QStringList names;
    for (int i = 0; i < kFiles; ++i) {
        names << writeMarked(folder + QStringLiteral("/f%1").arg(i), 4096, "TOVRIN-USB|");
        paths.push_back(QFile::encodeName(names.back()).toStdString());
    }
    ::sync();
    waitUntilSettled(names);
    struct rlimit usual = before;
    usual.rlim_cur = 1024;
    QVERIFY(::setrlimit(RLIMIT_NOFILE, &usual) == 0);
    const auto lift = qScopeGuard([&] { ::setrlimit(RLIMIT_NOFILE, &before); });
    QVERIFY(core::raiseOpenFileLimit() >= 4 * kFiles);
    std::vector<core::EraseResult> results;
    {
        const std::vector<core::ListedFile> entries = listAll(paths);
        core::EraseEngine engine;
        results = eraseInChild(engine, entries);
    }
    QMap<QString, int> outcomes;
    for (const core::EraseResult& result : results) ++outcomes[core::stepName(result.step)];
    QString seen;
    for (auto at = outcomes.cbegin(); at != outcomes.cend(); ++at)
        seen += QStringLiteral("%1: %2; ").arg(at.key()).arg(at.value());
    QVERIFY2(fuse.unmount(&why), qPrintable(why));
    QVERIFY2(outcomes.value("done") == kFiles, qPrintable(seen));
}

// Where no map tells where a file's bytes lie, a change that touches no data never costs the
// count: the file read, its permissions changed or an extended attribute set between its listing
// and its turn. Nor does a listing a moment after it was saved, once the file system's clock has
// moved on by a step: 0.3 s on tmpfs and ntfs-3g, whose times are fine, and 3 s on all.
void TestEraseDisk::untouchedDataStaysCounted_data() {
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("change");
    for (const char* type : {"tmpfs", "ntfs-3g", "exfat-fuse", "fuse2fs"}) {
        const QString name(type);
        for (const char* change : {"read", "permissions changed", "extended attribute set",
                                   "saved 0.3 s before listing", "saved 3 s before listing"}) {
            if (QString(change).contains("0.3 s") && name != "tmpfs" && name != "ntfs-3g") continue;
            QTest::addRow("%s, %s", type, change) << name << QString(change);
        }
    }
}

void TestEraseDisk::untouchedDataStaysCounted() {
    QFETCH(QString, type);
    QFETCH(QString, change);
    QString why;
    std::optional<DiskImage> disk;
    QTemporaryDir shm(QStringLiteral("/dev/shm/tfe-test-XXXXXX"));
    QString folder;
    if (type == "tmpfs") {
        if (!shm.isValid()) QSKIP("no /dev/shm here");
        folder = shm.path();
    } else {
        disk.emplace(type, 64);
        if (!disk->unavailable().isEmpty()) QSKIP(qPrintable(disk->unavailable()));
        folder = disk->path("");
    }
    const QByteArray marker = "TOVRIN-UNTOUCHED|";
    const QString path = writeMarked(folder + "/saved", 64 * 1024, marker);
    ::sync();
    // Lists it once its last change lies `after` behind, as a person adds a file saved a moment
    // before.
    const auto listedAfter = [&](long long after) {
        struct stat st;
        if (::stat(native(path), &st) != 0) qFatal("cannot look at %s", qPrintable(path));
        const long long changed =
            std::max(st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec,
                     st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec);
        for (;;) {
            struct timespec now;
            ::clock_gettime(CLOCK_REALTIME, &now);
            const long long left = changed + after - (now.tv_sec * 1'000'000'000LL + now.tv_nsec);
            if (left <= 0) break;
            std::this_thread::sleep_for(std::chrono::nanoseconds(left));
        }
        return listed(path);
    };
    std::optional<core::ListedFile> entry;
    if (change == "saved 0.3 s before listing") {
        entry = listedAfter(300'000'000LL);
    } else if (change == "saved 3 s before listing") {
        entry = listedAfter(3'000'000'000LL);
    } else {
        entry = listedAfter(3'000'000'000LL);
        if (change == "read") QCOMPARE(readAll(path).size(), 64 * 1024);
        if (change == "permissions changed" && ::chmod(native(path), 0640) != 0)
            QSKIP(qPrintable(type + " takes no change of permissions: " + strerror(errno)));
        if (change == "extended attribute set" &&
            ::setxattr(native(path), "user.tovrin-test", "1", 1, 0) != 0)
            QSKIP(qPrintable(type + " takes no extended attribute: " + strerror(errno)));
    }
    QVERIFY2(entry->blocks == 0, "this file system shows a map of the file's bytes after all");
    const core::EraseResult result = core::eraseFile(*entry);
    const bool gone = !nameExists(path);
    entry.reset();
    if (disk) QVERIFY2(disk->unmount(&why), qPrintable(why));
    QVERIFY2(result.step == EraseStep::Done, core::stepName(result.step));
    QVERIFY(gone);
    // Counted, and truly: nothing of it is left on the disk.
    if (disk)
        QVERIFY2(waitFor([&] { return disk->find({marker}).isEmpty(); }),
                 "the counted file's content is still in the image");
}

namespace {

// The run of lowLimitOnOpenFiles, in a process of its own started as a program is under
// `ulimit -n LIMIT`: it holds no descriptor but the standard three, lists the paths and erases
// them with an engine of the usual size. Prints each outcome in list order, "step errno" a
// line. Exit codes: 0 ran, 5 no set-up.
int limitedRunChild(int limit, const std::vector<std::string>& paths) {
    ::close_range(3, ~0U, 0);  // whatever the suite's process left open
    rlimit before;
    if (::getrlimit(RLIMIT_NOFILE, &before) != 0) return 5;
    const rlimit limited{rlim_t(limit), before.rlim_max};
    std::vector<core::EraseResult> results;
    {
        if (::setrlimit(RLIMIT_NOFILE, &limited) != 0) return 5;
        core::EraseEngine engine;
        // Lifted before the engine ends: a sanitizer build needs descriptors as workers end.
        const auto lift = qScopeGuard([&] { ::setrlimit(RLIMIT_NOFILE, &before); });
        results = eraseInChild(engine, listAll(paths));
    }
    for (const core::EraseResult& result : results)
        std::printf("%d %d\n", int(result.step), result.error);
    return std::fflush(stdout) == 0 ? 0 : 5;
}

// Pulled-disk trials, a measurement rather than a test (see tests/pulled_disk_trials.sh): the
// disk is pulled out (every read, write and flush fails from then on) at a moment drawn at
// random in a run over 250 files, and the image is then mounted again, its journal replayed.
// Prints, for each try, where the pull met the run, how many files the run counted as erased,
// and how many of those have their name back in their folder or their content on the disk.
// The first run of each type is whole, not pulled: its count of calls is where pulls are drawn
// from. Exit codes: 0 nothing came back, 1 something did, 77 this machine cannot run it.
int pulledDiskTrials(const QString& type, int tries, quint64 seed) {
    constexpr int kFiles = 250, kFolders = 5;
    const QByteArray prefix = "TOVRIN-TRIAL-";
    QRandomGenerator random(seed);
    std::printf("%s: %d tries of %d files in %d folders, seed %llu\n", qPrintable(type), tries,
                kFiles, kFolders, static_cast<unsigned long long>(seed));
    long wholeRun = 0;  // calls a run makes when nothing is pulled
    int met = 0, counted = 0, namesBack = 0, markersBack = 0, triesWithNames = 0,
        triesWithMarkers = 0;
    for (int attempt = 0; attempt <= tries; ++attempt) {
        DiskImage disk(type, smallImage(type), "", DiskImage::DropsWrites);
        if (!disk.unavailable().isEmpty()) {
            std::printf("SKIP: %s\n", qPrintable(disk.unavailable()));
            return 77;
        }
        QString why;
        QStringList names;
        for (int f = 0; f < kFolders; ++f) QDir().mkpath(disk.path(QStringLiteral("d%1").arg(f)));
        for (int i = 0; i < kFiles; ++i) {
            names << QStringLiteral("d%1/secret-%2").arg(i % kFolders).arg(i);
            writeMarked(disk.path(names[i]), 3000 + (i % 11) * 1500,
                        prefix + QByteArray::number(i) + "|");
        }
        // Mounted afresh, so that the files are on the disk and nothing of them in memory.
        why = disk.mount("");
        if (!why.isEmpty()) qFatal("%s", qPrintable(why));
        if (disk.markedNumbers(prefix).size() != kFiles) qFatal("the files did not reach the disk");
        QList<core::ListedFile> entries;
        for (const QString& name : names) entries << listed(disk.path(name));

        const long pullAt =
            attempt == 0 ? 0 : 1 + long(random.bounded(quint64(std::max(1L, wholeRun * 95 / 100))));
        std::atomic<long> calls{0};
        std::atomic<const char*> pulledIn{nullptr};
        FaultyPosix sys;
        sys.beforeCall = [&](const char* call) {
            if (++calls != pullAt) return;
            pulledIn = call;
            const QString failed = disk.command("fail");
            if (!failed.isEmpty()) qFatal("%s", qPrintable(failed));
        };
        const QList<core::EraseResult> results = eraseAll(entries, 8, sys);
        QList<int> countedHere;
        for (int i = 0; i < kFiles; ++i)
            if (results[i].erased()) countedHere << i;
        if (attempt == 0) {
            wholeRun = calls;
            if (countedHere.size() != kFiles) qFatal("a whole run did not count every file");
            if (!disk.unmount(&why)) qFatal("%s", qPrintable(why));
            if (!disk.markedNumbers(prefix).isEmpty()) qFatal("a whole run left content behind");
            std::printf("%s: a whole run makes %ld calls\n", qPrintable(type), wholeRun);
            continue;
        }
        // The file system let go of while the disk is out, its caches dropped; then the disk
        // comes back as the pull left it.
        bool lazily = false;
        if (!disk.unmount(&why)) {
            lazily = true;
            if (!run("umount", {"-l", disk.path("")}, &why)) qFatal("%s", qPrintable(why));
        }
        if (QFile drop("/proc/sys/vm/drop_caches"); drop.open(QIODevice::WriteOnly))
            drop.write("3");
        why = disk.command("keep");
        if (why.isEmpty()) why = disk.mount("");
        if (!why.isEmpty()) qFatal("%s", qPrintable(why));
        QStringList back;
        for (const int i : countedHere)
            if (nameExists(disk.path(names[i]))) back << names[i];
        if (!disk.unmount(&why)) qFatal("%s", qPrintable(why));
        const QSet<int> onDisk = disk.markedNumbers(prefix);
        QStringList content;
        for (const int i : countedHere)
            if (onDisk.contains(i)) content << names[i];

        const bool pulled = pulledIn != nullptr;
        met += pulled;
        counted += int(countedHere.size());
        namesBack += int(back.size());
        markersBack += int(content.size());
        triesWithNames += !back.isEmpty();
        triesWithMarkers += !content.isEmpty();
        std::printf(
            "%s try %d: pulled at call %ld of about %ld (%s)%s; %lld of %d counted; "
            "names back %lld, content back %lld\n",
            qPrintable(type), attempt, pullAt, wholeRun, pulled ? pulledIn.load() : "never met",
            lazily ? ", unmounted lazily" : "", qint64(countedHere.size()), kFiles,
            qint64(back.size()), qint64(content.size()));
        for (const QString& name : back + content) {
            const int i = names.indexOf(name);
            std::printf("    %s: %s, %s\n", qPrintable(name), core::stepName(results[i].step),
                        back.contains(name) ? "name back" : "content back");
        }
        std::fflush(stdout);
    }
    std::printf(
        "%s: %d tries, %d pulls met the run, %d files counted, names back %d (in %d "
        "tries), content back %d (in %d tries)\n",
        qPrintable(type), tries, met, counted, namesBack, triesWithNames, markersBack,
        triesWithMarkers);
    return namesBack == 0 && markersBack == 0 ? 0 : 1;
}

// The child's part: tst_erasedisk --child ROLE NUMBER PATH...
int childMain(int argc, char** argv) {
    if (argc < 4) return 5;
    const std::string role = argv[2];
    const std::vector<std::string> paths(argv + 4, argv + argc);
    if (role == "limited") return limitedRunChild(std::atoi(argv[3]), paths);
    return 5;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--child") == 0) return childMain(argc, argv);
    QCoreApplication app(argc, argv);
    // tst_erasedisk --trials TYPE TRIES [SEED]: the pulled-disk trials, not a test.
    if (argc > 3 && std::strcmp(argv[1], "--trials") == 0)
        return pulledDiskTrials(QString::fromLocal8Bit(argv[2]), std::atoi(argv[3]),
                                argc > 4 ? std::strtoull(argv[4], nullptr, 10)
                                         : QRandomGenerator::system()->generate64());
    TestEraseDisk test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_erasedisk.moc"
