#include <fcntl.h>
#include <locale.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>
#include <atomic>
#include <cstring>
#include <new>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ErasureFixture.h"
#include "erasure/DeviceCache.h"
#include "erasure/EraseEngine.h"
#include "erasure/EraseFile.h"
#include "erasure/FileSystem.h"

using core::EraseStep;

Q_DECLARE_METATYPE(core::EraseStep)
Q_DECLARE_METATYPE(core::Extent)

// Erasing one file through the core, on real files and with faults injected.
class TestEraseCore : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void paths_data();
    void paths();
    void hardLinkedDataIsOverwrittenForEveryName();
    void nameThatIsNotUtf8IsErasedByItsBytes();
    void sparseFileIsNotFilledIn();
    void listingOutOfMemoryIsToldAtItsTurn();
    void driverFlushServesOnlyWritesBeforeIt();
    void shortWritesAreLooped();
    void faults_data();
    void faults();
    void fdatasyncFallsBackToFsyncOnlyWhereUnsupported();
    void nameSwappedForAnotherFileIsLeftAlone_data();
    void nameSwappedForAnotherFileIsLeftAlone();
    void folderSwappedBetweenSteps_data();
    void folderSwappedBetweenSteps();
    void fileSwappedBeforeAnyCall_data();
    void fileSwappedBeforeAnyCall();
    void deletionRaces_data();
    void deletionRaces();
    void fileNotListedIsRefused_data();
    void fileNotListedIsRefused();
    void kernelFileSystemsAreRefused_data();
    void kernelFileSystemsAreRefused();
    void fileOpenElsewhere_data();
    void fileOpenElsewhere();
    void rewriteElsewhereIsReported_data();
    void rewriteElsewhereIsReported();
    void unwrittenExtentsAreOverwritten();
    void blocksSinceListed_data();
    void blocksSinceListed();
    void journalledDataIsReported_data();
    void journalledDataIsReported();
    void readBack_data();
    void readBack();
    void lifeOfTheInode_data();
    void lifeOfTheInode();
    void userSpaceFileSystemNameCheck_data();
    void userSpaceFileSystemNameCheck();
    void moveAsideByPlainRename_data();
    void moveAsideByPlainRename();
    void sizeAtTheLimit();
    void timesFarFromNow_data();
    void timesFarFromNow();
    void everyFailureAfterTheFirstWrite();
    void leftUnderItsHiddenName();
    void folderIsSyncedAfterTheDeletion();
    void ext4OptionsShowDataJournal();
    void shortenedSinceListed();
    void fileSystemsThatTellNoLives_data();
    void fileSystemsThatTellNoLives();
    void folderSyncIsConfirmed_data();
    void folderSyncIsConfirmed();
    void folderOpenedOnlyByPath_data();
    void folderOpenedOnlyByPath();
    void readBackInTheDevicesUnit_data();
    void readBackInTheDevicesUnit();
    void everyMiBIsSampledAtADrawnPlace();
    void cachedPagesAreDroppedBeforeTheReadBack_data();
    void cachedPagesAreDroppedBeforeTheReadBack();
    void mountTableRows_data();
    void mountTableRows();
    void fuseServersByTheirRows_data();
    void fuseServersByTheirRows();
    void unknownFileSystemsAreNamed_data();
    void unknownFileSystemsAreNamed();
    void fileSystemTableIsInTheReadme();
    void userSpaceFileSystemsByWhatServesThem_data();
    void userSpaceFileSystemsByWhatServesThem();
    void checksThatCannotBeMade_data();
    void checksThatCannotBeMade();
    // Last: it starts a program, and under ThreadSanitizer no thread may start after a fork.
    void reasonsStayEnglishInEveryLocale();

private:
    QTemporaryDir m_folder;
    qint64 m_block = 4096;
};

void TestEraseCore::initTestCase() {
    QVERIFY(m_folder.isValid());
    struct stat st;
    QCOMPARE(::stat(QFile::encodeName(m_folder.path()).constData(), &st), 0);
    m_block = st.st_blksize;
}

// Each row: how the name is set up, how erasing it ends, and what is left under it.
void TestEraseCore::paths_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<core::EraseStep>("step");
    // What is left: "nothing" under the name, the name "intact" with its content unchanged,
    // or just the "name" (not a file, so there is no content to compare).
    QTest::addColumn<QString>("left");

    const qint64 block = 4096;  // the rows name sizes around the usual block; see initTestCase
    QTest::newRow("empty file") << "file" << 0LL << EraseStep::Done << "nothing";
    QTest::newRow("one byte") << "file" << 1LL << EraseStep::Done << "nothing";
    QTest::newRow("block - 1") << "file" << block - 1 << EraseStep::Done << "nothing";
    QTest::newRow("block") << "file" << block << EraseStep::Done << "nothing";
    QTest::newRow("block + 1") << "file" << block + 1 << EraseStep::Done << "nothing";
    QTest::newRow("3 MiB + 5") << "file" << (3LL << 20) + 5 << EraseStep::Done << "nothing";
    QTest::newRow("odd name") << "odd name" << 100LL << EraseStep::Done << "nothing";
    QTest::newRow("read-only") << "read-only" << 100LL << EraseStep::ReadOnly << "intact";
    QTest::newRow("missing file") << "missing" << 0LL << EraseStep::NoFile << "nothing";
    QTest::newRow("missing folder") << "missing folder" << 0LL << EraseStep::Folder << "nothing";
    QTest::newRow("empty path") << "empty" << 0LL << EraseStep::BadPath << "nothing";
    QTest::newRow("relative path") << "relative" << 100LL << EraseStep::BadPath << "intact";
    QTest::newRow("symbolic link") << "link" << 100LL << EraseStep::SymbolicLink << "intact";
    QTest::newRow("dangling link") << "dangling" << 0LL << EraseStep::SymbolicLink << "name";
    QTest::newRow("directory") << "directory" << 0LL << EraseStep::NotRegular << "name";
    QTest::newRow("fifo") << "fifo" << 0LL << EraseStep::NotRegular << "name";
    QTest::newRow("device") << "device" << 0LL << EraseStep::NotRegular << "name";
    QTest::newRow("trailing slash") << "slash" << 100LL << EraseStep::NotRegular << "intact";
    QTest::newRow("folder not writable")
        << "locked folder" << 100LL << EraseStep::Done << "nothing";  // see below for non-root
}

void TestEraseCore::paths() {
    QFETCH(QString, kind);
    QFETCH(qint64, size);
    QFETCH(QString, left);
    QTemporaryDir folder(m_folder.filePath(QStringLiteral("case-XXXXXX")));
    const QString file = folder.filePath(QStringLiteral("victim.dat"));
    QString path = file;     // what is handed to the core
    QString watched = file;  // what is checked afterwards
    QByteArray before;

    if (kind == "file" || kind == "read-only" || kind == "relative" || kind == "locked folder") {
        writeMarked(file, size);
    } else if (kind == "odd name") {
        path = watched =
            writeMarked(folder.filePath("a \"quoted\" 'name'\nwith newline, ёлка.txt"), size);
    } else if (kind == "missing folder") {
        path = watched = folder.filePath(QStringLiteral("no such folder/victim.dat"));
    } else if (kind == "empty") {
        path = QString();
    } else if (kind == "link" || kind == "dangling") {
        if (kind == "link") writeMarked(file, size);
        watched = folder.filePath(QStringLiteral("link"));
        QVERIFY(QFile::link(file, watched));
        path = watched;
    } else if (kind == "directory") {
        QVERIFY(QDir(folder.path()).mkdir(QStringLiteral("victim.dat")));
    } else if (kind == "fifo") {
        QCOMPARE(::mkfifo(QFile::encodeName(file).constData(), 0600), 0);
    } else if (kind == "device") {
        path = watched = QStringLiteral("/dev/null");
    } else if (kind == "slash") {
        writeMarked(file, size);
        path = folder.path() + '/';
    }
    if (kind == "read-only")
        QVERIFY(QFile::setPermissions(file, QFile::ReadOwner | QFile::ReadGroup));
    if (kind == "relative") {
        QVERIFY(QDir::setCurrent(folder.path()));
        path = QStringLiteral("victim.dat");
    }
    if (kind == "locked folder")  // as root this folder stops nothing; as a user it would
        QVERIFY(QFile::setPermissions(folder.path(), QFile::ReadOwner | QFile::ExeOwner));
    if (QFileInfo(file).isFile()) before = readAll(file);
    const bool lockedAsUser = kind == "locked folder" && ::geteuid() != 0;

    const core::EraseResult result = eraseListed(path);
    QDir::setCurrent(QDir::rootPath());
    QFile::setPermissions(folder.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    if (lockedAsUser) {
        QCOMPARE(result.step, EraseStep::Unlink);  // overwritten, then the name could not go
        QVERIFY(nameExists(file));
        return;
    }
    QFETCH(core::EraseStep, step);
    QVERIFY2(result.step == step, core::stepName(result.step));
    if (left == "nothing") {
        QVERIFY(!nameExists(watched));
    } else if (left == "name") {
        QVERIFY(nameExists(watched));
    } else {
        QVERIFY(nameExists(watched));
        QCOMPARE(readAll(file), before);
    }
    if (kind == "missing" || kind == "missing folder")
        QVERIFY(QDir(folder.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

void TestEraseCore::hardLinkedDataIsOverwrittenForEveryName() {
    const QString first = writeMarked(m_folder.filePath("linked-a"), 10000);
    const QString second = m_folder.filePath("linked-b");
    QCOMPARE(::link(QFile::encodeName(first).constData(), QFile::encodeName(second).constData()),
             0);
    QVERIFY(eraseListed(first).erased());
    QVERIFY(!nameExists(first));
    QVERIFY(nameExists(second));
    QCOMPARE(QFileInfo(second).size(), 0);
}

// The core works on the bytes of a path. A name that is not UTF-8 (as a command line can hand
// over) is erased as it is; the name Qt would make of it, which exists beside it, stays.
void TestEraseCore::nameThatIsNotUtf8IsErasedByItsBytes() {
    const QByteArray folder = QFile::encodeName(m_folder.path()) + '/';
    const QByteArray raw = folder + "not \xff\xfe utf-8";
    const QByteArray decoded = QFile::encodeName(QFile::decodeName(raw));
    QVERIFY(decoded != raw);
    for (const QByteArray& path : {raw, decoded}) {
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        QVERIFY2(fd >= 0, path.constData());
        QCOMPARE(::write(fd, "ERASE-ME!", 9), ssize_t(9));
        QCOMPARE(::close(fd), 0);
    }
    QVERIFY(core::eraseFile(core::listFile(raw.toStdString())).erased());
    struct stat st;
    QCOMPARE(::lstat(raw.constData(), &st), -1);
    QCOMPARE(::lstat(decoded.constData(), &st), 0);
    QCOMPARE(st.st_size, off_t(9));
    QCOMPARE(::unlink(decoded.constData()), 0);
}

// Only the data extents are written: a sparse file must not grow to its full size on disk.
void TestEraseCore::sparseFileIsNotFilledIn() {
    const QString path = m_folder.filePath("sparse");
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.seek(32 << 20));
        file.write("data in the middle");
        QVERIFY(file.resize(64 << 20));
    }
    FaultyPosix sys;
    const core::EraseResult result = eraseListed(path, sys);
    QCOMPARE(result.step, EraseStep::Done);
    QVERIFY(sys.written >= 18);
    QVERIFY2(sys.written <= 1 << 20, qPrintable(QString::number(sys.written.load())));
}

// A listing that runs out of memory keeps the path and says why; its turn touches nothing.
void TestEraseCore::listingOutOfMemoryIsToldAtItsTurn() {
    const QString path = writeMarked(m_folder.filePath("listed-without-memory"), 5000);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray before = file.readAll();
    file.close();
    FaultyPosix starved;
    starved.beforeCall = [](const char* call) {
        if (std::strcmp(call, "open") == 0) throw std::bad_alloc();
    };
    const core::ListedFile entry = core::listFile(path.toStdString(), starved);
    QCOMPARE(entry.listError, ENOMEM);
    QCOMPARE(QString::fromStdString(entry.path), path);
    QVERIFY(!entry.identity);
    FaultyPosix sys;
    const core::EraseResult result = core::eraseFile(entry, sys);
    QCOMPARE(result.step, EraseStep::Inspect);
    QCOMPARE(result.error, ENOMEM);
    QCOMPARE(sys.written.load(), 0);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), before);
}

// A FUSE driver's shared flush serves the files written before it began, and no other: files
// that came while one was under way wait for the next, and a failed flush fails every file it
// served.
void TestEraseCore::driverFlushServesOnlyWritesBeforeIt() {
    const QString path = writeMarked(m_folder.filePath("flushed"), 100);
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
    QVERIFY(fd >= 0);
    FaultyPosix sys;
    CallGate firstFlush;
    std::atomic<int> flushes{0};
    // The first flush is held until the others have come, and succeeds; every later one fails.
    sys.beforeCall = [&](const char* call) {
        if (std::strcmp(call, "fdatasync") != 0) return;
        if (++flushes == 1)
            firstFlush.hold();
        else
            sys.failSync = EIO;
    };
    const dev_t mount = makedev(0, 4242);  // a key of its own
    std::atomic<int> first{-1}, second{-1}, third{-1};
    std::thread a([&] { first = core::flushDriverAfterWrite(sys, fd, mount, 0).flush; });
    QVERIFY(firstFlush.waitForHeld(1));
    std::thread b([&] { second = core::flushDriverAfterWrite(sys, fd, mount, 0).flush; });
    std::thread c([&] { third = core::flushDriverAfterWrite(sys, fd, mount, 0).flush; });
    // Time for both to come while the first flush is under way; coming later changes nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    firstFlush.release();
    a.join();
    b.join();
    c.join();
    ::close(fd);
    QCOMPARE(first.load(), 0);
    QCOMPARE(second.load(), EIO);
    QCOMPARE(third.load(), EIO);
    QVERIFY(flushes >= 2);
}

void TestEraseCore::shortWritesAreLooped() {
    const qint64 size = 3 * m_block + 123;
    const QString path = writeMarked(m_folder.filePath("short-writes"), size);
    FaultyPosix sys;
    sys.onWrite = [](size_t asked) { return ssize_t(std::min<size_t>(asked, 1000)); };
    QCOMPARE(eraseListed(path, sys).step, EraseStep::Done);
    QCOMPARE(sys.written.load(), 4 * m_block);  // the size, rounded up to whole blocks
}

// Each row makes one call fail; the file must be left where it was.
void TestEraseCore::faults_data() {
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("error");
    QTest::addColumn<core::EraseStep>("step");
    QTest::newRow("write EIO") << "write" << EIO << EraseStep::Overwrite;
    QTest::newRow("write ENOSPC") << "write" << ENOSPC << EraseStep::Overwrite;
    QTest::newRow("write makes no progress") << "write0" << ENOSPC << EraseStep::Overwrite;
    QTest::newRow("sync EIO") << "sync" << EIO << EraseStep::Sync;
    QTest::newRow("truncate EIO") << "truncate" << EIO << EraseStep::Truncate;
    QTest::newRow("close EIO") << "close" << EIO << EraseStep::Close;
    QTest::newRow("unlink EACCES") << "unlink" << EACCES << EraseStep::Unlink;
    QTest::newRow("unlink EBUSY") << "unlink" << EBUSY << EraseStep::Unlink;
    QTest::newRow("second open EACCES") << "reopen" << EACCES << EraseStep::Reopen;
}

void TestEraseCore::faults() {
    QFETCH(QString, fault);
    QFETCH(int, error);
    const QString path = writeMarked(m_folder.filePath("fault-" + fault), 5000);
    FaultyPosix sys;
    if (fault == "write")
        sys.onWrite = [error](size_t) {
            errno = error;
            return ssize_t(-1);
        };
    if (fault == "write0") sys.onWrite = [](size_t) { return ssize_t(0); };
    if (fault == "sync") sys.failSync = error;
    if (fault == "truncate") sys.failTruncate = error;
    if (fault == "close") sys.failClose = error;
    if (fault == "unlink") sys.failUnlink = error;
    if (fault == "reopen")
        sys.onOpen = [error](const char*, int flags) {
            if ((flags & O_ACCMODE) != O_WRONLY) return -2;
            errno = error;
            return -1;
        };
    const core::EraseResult result = eraseListed(path, sys);
    QTEST(result.step, "step");
    QCOMPARE(result.error, error);
    QVERIFY(!result.erased());
    QVERIFY2(nameExists(path), "a file whose erasure failed must stay in place");
}

void TestEraseCore::fdatasyncFallsBackToFsyncOnlyWhereUnsupported() {
    FaultyPosix unsupported;
    unsupported.failSync = EINVAL;
    const QString a = writeMarked(m_folder.filePath("sync-a"), 100);
    QCOMPARE(eraseListed(a, unsupported).step, EraseStep::Done);
    QCOMPARE(unsupported.fsyncCalls.load() - unsupported.folderSyncs.load(), 1);

    FaultyPosix broken;  // after EIO a second sync could claim success for lost data
    broken.failSync = EIO;
    const QString b = writeMarked(m_folder.filePath("sync-b"), 100);
    QCOMPARE(eraseListed(b, broken).step, EraseStep::Sync);
    QCOMPARE(broken.fsyncCalls.load(), 0);
}

// A file put in place of the listed one between the steps is not touched: before the second
// open, and just before the deletion (the name then stays, holding the other file). Both come
// after the overwrite, and the sentence says the listed file was overwritten and emptied.
void TestEraseCore::nameSwappedForAnotherFileIsLeftAlone_data() {
    QTest::addColumn<QString>("call");
    QTest::addColumn<int>("occurrence");
    QTest::newRow("before the second open") << "openat" << 2;
    QTest::newRow("before the deletion") << "fstatat" << 1;
}

void TestEraseCore::nameSwappedForAnotherFileIsLeftAlone() {
    QFETCH(QString, call);
    QFETCH(int, occurrence);
    QTemporaryDir folder(m_folder.filePath("swap-XXXXXX"));
    const QString path = writeMarked(folder.filePath("swapped"), 5000);
    const QString other = writeMarked(folder.filePath("other"), 300, "KEEP-ME");
    const QByteArray kept = readAll(other);
    FaultyPosix sys;
    int seen = 0;
    sys.beforeCall = [&](const char* name) {
        if (call == name && ++seen == occurrence)
            ::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData());
    };
    const core::EraseResult result = eraseListed(path, sys);
    QVERIFY2(result.step == EraseStep::ReplacedAfterWrite, core::stepName(result.step));
    QVERIFY(core::describe(result).find("(overwritten and emptied)") != std::string::npos);
    QCOMPARE(readAll(path), kept);
    QCOMPARE(sys.unlinks.load(), 0);
}

namespace {

// Counts the calls a whole erasure makes, so that a test can act between any two of them.
int callsOfOneErasure(const QString& folder) {
    const QString path = writeMarked(folder + "/count-calls", 5000);
    FaultyPosix sys;
    int calls = 0;
    sys.beforeCall = [&](const char*) { ++calls; };
    if (!eraseListed(path, sys).erased()) qFatal("a plain erasure failed");
    return calls;
}

}  // namespace

// The folder is swapped for a link to another folder holding a file of the same name, between
// any two calls, the first (the folder's open) included: the other file is never reached. Swapped
// before the folder is opened, the listed file is refused untouched, since another file stands
// at its path; swapped later, every step still works on the listed file in the pinned folder.
void TestEraseCore::folderSwappedBetweenSteps_data() {
    QTest::addColumn<int>("swapAt");
    const int calls = callsOfOneErasure(m_folder.path());
    for (int i = 1; i <= calls; ++i) QTest::addRow("before call %d of %d", i, calls) << i;
}

void TestEraseCore::folderSwappedBetweenSteps() {
    QFETCH(int, swapAt);
    QTemporaryDir root(m_folder.filePath("race-XXXXXX"));
    QVERIFY(QDir(root.path()).mkdir("listed"));
    QVERIFY(QDir(root.path()).mkdir("elsewhere"));
    const QString listed = writeMarked(root.filePath("listed/f"), 5000);
    const QByteArray listedContent = readAll(listed);
    const QString outside = writeMarked(root.filePath("elsewhere/f"), 5000, "KEEP-ME");
    const QByteArray kept = readAll(outside);
    const core::ListedFile entry = ::listed(listed);
    FaultyPosix sys;
    int calls = 0;
    sys.beforeCall = [&](const char*) {
        if (++calls != swapAt) return;
        QVERIFY(QDir(root.path()).rename("listed", "moved-away"));
        QVERIFY(QFile::link(root.filePath("elsewhere"), root.filePath("listed")));
    };
    const core::EraseResult result = core::eraseFile(entry, sys);
    QCOMPARE(readAll(outside), kept);
    if (swapAt == 1) {
        QVERIFY2(result.step == EraseStep::NotListed, core::stepName(result.step));
        QCOMPARE(readAll(root.filePath("moved-away/f")), listedContent);
        QCOMPARE(sys.written.load(), 0);
        return;
    }
    QVERIFY2(result.step == EraseStep::Done, core::stepName(result.step));
    QVERIFY(!nameExists(root.filePath("moved-away/f")));
}

// Another file is renamed over the listed name before any one call of the erasure. Whatever
// the erasure then reports, that file is never written, cut or deleted, and success is only
// reported when the listed file has no name left.
void TestEraseCore::fileSwappedBeforeAnyCall_data() {
    QTest::addColumn<int>("swapAt");
    const int calls = callsOfOneErasure(m_folder.path());
    for (int i = 1; i <= calls; ++i) QTest::addRow("before call %d of %d", i, calls) << i;
}

void TestEraseCore::fileSwappedBeforeAnyCall() {
    QFETCH(int, swapAt);
    QTemporaryDir folder(m_folder.filePath("swap-XXXXXX"));
    const QString path = writeMarked(folder.filePath("listed"), 5000);
    const QString other = writeMarked(folder.filePath("other"), 300, "KEEP-ME");
    const QByteArray kept = readAll(other);
    const core::ListedFile entry = listed(path);
    // The listed file's content stays reachable through a second name, to see what befell it.
    const QString witness = folder.filePath("witness");
    QCOMPARE(::link(QFile::encodeName(path).constData(), QFile::encodeName(witness).constData()),
             0);
    FaultyPosix sys;
    int calls = 0;
    sys.beforeCall = [&](const char*) {
        if (++calls == swapAt)
            ::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData());
    };
    const core::EraseResult result = core::eraseFile(entry, sys);
    QCOMPARE(readAll(path), kept);  // the other file, whole, under the listed name
    const QStringList names = QDir(folder.path()).entryList(QDir::Files | QDir::Hidden);
    QCOMPARE(names, QStringList({"listed", "witness"}));
    if (result.erased()) QCOMPARE(QFileInfo(witness).size(), 0);
}

// The steps of the deletion met by someone who can write to the folder. Each row acts before one
// call and says how the erasure must end; the file that is not the listed one keeps its content
// and a name in every case, and the listed name is never reported gone while it stands.
void TestEraseCore::deletionRaces_data() {
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("call");
    QTest::addColumn<int>("occurrence");
    QTest::addColumn<core::EraseStep>("step");
    QTest::newRow("swapped before the second open")
        << "exchange"
        << "openat" << 2 << EraseStep::ReplacedAfterWrite;
    QTest::newRow("swapped before the last look")
        << "exchange"
        << "fstatat" << 1 << EraseStep::ReplacedAfterWrite;
    QTest::newRow("swapped as it is moved aside")
        << "exchange"
        << "renameat2" << 1 << EraseStep::ReplacedAfterWrite;
    QTest::newRow("swapped at its fresh name") << "exchange aside"
                                               << "unlinkat" << 1 << EraseStep::NameRemains;
    QTest::newRow("the deletion does nothing") << "fake unlink"
                                               << "renameat2" << 1 << EraseStep::NameRemains;
    QTest::newRow("no rename on this file system") << "no rename"
                                                   << "renameat2" << 1 << EraseStep::Done;
    QTest::newRow("moved away by someone else") << "move"
                                                << "renameat2" << 1 << EraseStep::NameRemains;
}

void TestEraseCore::deletionRaces() {
    QFETCH(QString, action);
    QFETCH(QString, call);
    QFETCH(int, occurrence);
    QTemporaryDir folder(m_folder.filePath("delete-XXXXXX"));
    const QDir dir(folder.path());
    const QString path = writeMarked(folder.filePath("listed"), 5000);
    const QString other = writeMarked(folder.filePath("other"), 300, "KEEP-ME");
    const QByteArray kept = readAll(other);
    const core::ListedFile entry = listed(path);
    const auto native = [](const QString& p) { return QFile::encodeName(p); };
    class RacingPosix : public FaultyPosix {
    public:
        bool fakeUnlink = false, noRename = false;
        int unlinkat(int dirfd, const char* name, int flags) override {
            if (fakeUnlink) return FaultyPosix::fstatat(dirfd, name, &m_st, AT_SYMLINK_NOFOLLOW);
            return FaultyPosix::unlinkat(dirfd, name, flags);
        }
        int renameat2(int a, const char* b, int c, const char* d, unsigned flags) override {
            if (!noRename) return FaultyPosix::renameat2(a, b, c, d, flags);
            errno = EINVAL;
            return -1;
        }

    private:
        struct stat m_st;
    } sys;
    sys.noRename = action == "no rename";
    int seen = 0;
    sys.beforeCall = [&](const char* name) {
        if (call != name || ++seen != occurrence) return;
        if (action == "exchange") {
            ::renameat2(AT_FDCWD, native(path), AT_FDCWD, native(other), RENAME_EXCHANGE);
        } else if (action == "exchange aside") {
            const QStringList aside = dir.entryList({".tfe-*"}, QDir::Files | QDir::Hidden);
            QCOMPARE(aside.size(), 1);
            ::renameat2(AT_FDCWD, native(dir.filePath(aside[0])), AT_FDCWD, native(other),
                        RENAME_EXCHANGE);
        } else if (action == "fake unlink") {
            sys.fakeUnlink = true;
        } else if (action == "move") {
            ::rename(native(path), native(dir.filePath("moved")));
        }
    };
    const core::EraseResult result = core::eraseFile(entry, sys);
    QTEST(result.step, "step");
    // The other file: whole, and under a name of its own.
    QStringList names = dir.entryList(QDir::Files | QDir::Hidden);
    bool otherKept = false;
    for (const QString& name : names) otherKept |= readAll(dir.filePath(name)) == kept;
    QVERIFY2(otherKept || action == "exchange aside", qPrintable(names.join(", ")));
    if (action == "exchange aside")  // its name went, and that is told: the listed one stands
        QVERIFY2(names.contains("other") && readAll(dir.filePath("other")).isEmpty(),
                 qPrintable(names.join(", ")));
    if (!result.erased()) QVERIFY(names.size() >= 1 + int(action != "exchange aside"));
    QVERIFY(dir.entryList({".tfe-*"}, QDir::Files | QDir::Hidden).isEmpty() ||
            action == "exchange aside");
}

// The entry is bound to the file its path named when it was listed. Each row changes what the
// path names between listing and erasing; a file that is not the listed one is never touched.
void TestEraseCore::fileNotListedIsRefused_data() {
    QTest::addColumn<QString>("change");
    QTest::addColumn<core::EraseStep>("step");
    QTest::newRow("saved over by rename, as editors do") << "replaced" << EraseStep::NotListed;
    QTest::newRow("its folder exchanged with another") << "folder" << EraseStep::NotListed;
    QTest::newRow("named nothing, a file there now") << "appeared" << EraseStep::NotListed;
    QTest::newRow("named nothing, still nothing") << "never" << EraseStep::NoFile;
    QTest::newRow("deleted since") << "deleted" << EraseStep::Gone;
    QTest::newRow("unchanged") << "" << EraseStep::Done;
}

void TestEraseCore::fileNotListedIsRefused() {
    QFETCH(QString, change);
    QTemporaryDir root(m_folder.filePath("listed-XXXXXX"));
    QVERIFY(QDir(root.path()).mkdir("a") && QDir(root.path()).mkdir("b"));
    const QString path = root.filePath("a/file");
    if (change != "never" && change != "appeared") writeMarked(path, 5000);
    writeMarked(root.filePath("b/file"), 5000, "FOLDER-B");
    const core::ListedFile entry = listed(path);
    QCOMPARE(bool(entry.identity), nameExists(path));
    if (change == "replaced") {
        writeMarked(root.filePath("a/file.new"), 5000, "NEW-VERSION");
        QVERIFY(::rename(QFile::encodeName(root.filePath("a/file.new")).constData(),
                         QFile::encodeName(path).constData()) == 0);
    } else if (change == "folder") {
        QCOMPARE(::renameat2(AT_FDCWD, QFile::encodeName(root.filePath("a")).constData(), AT_FDCWD,
                             QFile::encodeName(root.filePath("b")).constData(), RENAME_EXCHANGE),
                 0);
    } else if (change == "appeared") {
        writeMarked(path, 5000, "APPEARED");
    } else if (change == "deleted") {
        QVERIFY(QFile::remove(path));
    }
    const QByteArray there = readAll(path);
    FaultyPosix sys;
    const core::EraseResult result = core::eraseFile(entry, sys);
    QFETCH(core::EraseStep, step);
    QVERIFY2(result.step == step, core::stepName(result.step));
    if (step == EraseStep::NotListed) {
        QCOMPARE(readAll(path), there);
        QCOMPARE(sys.written.load(), 0);
        QCOMPARE(sys.truncates.load(), 0);
        QCOMPARE(sys.unlinks.load() + sys.renames.load(), 0);
    }
}

// The kernel's own file systems are refused before anything is opened for writing; the
// others, including those that cannot say where data lies, are erased.
void TestEraseCore::kernelFileSystemsAreRefused_data() {
    QTest::addColumn<long>("type");
    QTest::addColumn<bool>("refused");
    QTest::addColumn<bool>("onBlockDevice");    // else on a device number of no block device
    QTest::addColumn<core::EraseStep>("step");  // where not refused
    const struct {
        const char* name;
        long type;
        bool refused;
        bool onBlockDevice = true;
        EraseStep step = EraseStep::Done;
    } rows[] = {
        {"proc", 0x9fa0, true},
        {"sysfs", 0x62656572, true},
        {"debugfs", 0x64626720, true},
        {"tracefs", 0x74726163, true},
        {"configfs", 0x62656570, true},
        {"securityfs", 0x73636673, true},
        {"efivarfs", long(0xde5e81e4), true},
        {"cgroup", 0x27e0eb, true},
        {"cgroup2", 0x63677270, true},
        {"bpf", long(0xcafe4a11), true},
        {"pstore", 0x6165676c, true},
        {"binfmt_misc", 0x42494e4d, true},
        {"selinuxfs", long(0xf97cff8c), true},
        {"apparmorfs", 0x5a3c69f0, true},
        {"mqueue", 0x19800202, true},
        {"tmpfs", 0x01021994, false},
        {"fuseblk (ntfs-3g, exfat)", 0x65735546, false},
        // Its mount table row is tmpfs's, which names no FUSE server: nothing known of it.
        {"fuse on no device, its server unknown", 0x65735546, false, false,
         EraseStep::UnknownFileSystem},
        {"nfs", 0x6969, false, true, EraseStep::Remote},
        {"cifs", long(0xff534d42), false, true, EraseStep::Remote},
        {"smb2", long(0xfe534d42), false, true, EraseStep::Remote},
        {"9p", 0x01021997, false, true, EraseStep::Remote},
        {"ceph", 0x00c36400, false, true, EraseStep::Remote},
        {"ext4", 0xef53, false},
        {"xfs", 0x58465342, false},
    };
    for (const auto& row : rows)
        QTest::newRow(row.name) << row.type << row.refused << row.onBlockDevice << row.step;
}

void TestEraseCore::kernelFileSystemsAreRefused() {
    QFETCH(long, type);
    QFETCH(bool, refused);
    QFETCH(bool, onBlockDevice);
    // tmpfs files carry a device number of no block device, as FUSE servers' files do.
    QTemporaryDir shm(QStringLiteral("/dev/shm/tfe-test-XXXXXX"));
    if (!onBlockDevice && !shm.isValid()) QSKIP("no /dev/shm to stand for a device-less mount");
    const QString path =
        writeMarked((onBlockDevice ? m_folder.path() : shm.path()) + "/kernel-file", 4096);
    const QByteArray before = readAll(path);
    FaultyPosix sys;
    sys.fsType = type;
    int writableOpens = 0;
    sys.onOpen = [&](const char*, int flags) {
        if ((flags & O_ACCMODE) != O_RDONLY) ++writableOpens;
        return -2;
    };
    const core::EraseResult result = eraseListed(path, sys);
    if (!refused) {
        QTEST(result.step, "step");
        QVERIFY2(!nameExists(path), "deleted, counted or not");
        return;
    }
    QVERIFY2(result.step == EraseStep::KernelFile, core::stepName(result.step));
    QCOMPARE(writableOpens, 0);
    QCOMPARE(sys.written.load(), 0);
    QCOMPARE(sys.truncates.load(), 0);
    QCOMPARE(sys.unlinks.load(), 0);
    QCOMPARE(readAll(path), before);
}

// A file that another program (here: another descriptor) has open is refused with nothing
// written; where the system cannot tell, the erasure goes on.
void TestEraseCore::fileOpenElsewhere_data() {
    QTest::addColumn<QString>("holder");
    QTest::addColumn<int>("leaseError");
    QTest::addColumn<core::EraseStep>("step");
    QTest::newRow("held open for reading") << "reader" << 0 << EraseStep::InUse;
    QTest::newRow("held open for writing") << "writer" << 0 << EraseStep::InUse;
    QTest::newRow("lease refused: in use") << "" << EAGAIN << EraseStep::InUse;
    QTest::newRow("lease not ours to take") << "" << EACCES << EraseStep::Done;
    QTest::newRow("no leases on this file system") << "" << EINVAL << EraseStep::Done;
    QTest::newRow("nobody else") << "" << 0 << EraseStep::Done;
}

void TestEraseCore::fileOpenElsewhere() {
    QFETCH(QString, holder);
    QFETCH(int, leaseError);
    const QString path = writeMarked(m_folder.filePath("held-" + holder), 5000);
    const QByteArray before = readAll(path);
    QFile held(path);
    if (!holder.isEmpty())
        QVERIFY(held.open(holder == "reader" ? QIODevice::ReadOnly : QIODevice::Append));
    FaultyPosix sys;
    sys.failLease = leaseError;
    const core::EraseResult result = eraseListed(path, sys);
    QFETCH(core::EraseStep, step);
    QVERIFY2(result.step == step, core::stepName(result.step));
    if (step == EraseStep::InUse) {
        QCOMPARE(sys.written.load(), 0);
        QCOMPARE(readAll(path), before);
    } else {
        QVERIFY(!nameExists(path));
    }
}

namespace {

// Answers FIEMAP from a list of extents: `before` until the overwrite has begun (to the
// listing and the checks before the overwrite too), `after` once it has.
struct FakeExtents {
    QList<core::Extent> before, after;
    const std::atomic<long long>* written = nullptr;  // the calls' count of bytes written
    int operator()(struct fiemap* map) {
        answer(map, written && *written > 0 ? after : before);
        return 0;
    }
    static void answer(struct fiemap* map, const QList<core::Extent>& extents) {
        map->fm_mapped_extents = 0;
        for (const core::Extent& extent : extents) {
            if (extent.logical + extent.length <= map->fm_start) continue;
            struct fiemap_extent& out = map->fm_extents[map->fm_mapped_extents++];
            out.fe_logical = extent.logical;
            out.fe_physical = extent.physical;
            out.fe_length = extent.length;
            out.fe_flags = extent.flags;
        }
        if (map->fm_mapped_extents)
            map->fm_extents[map->fm_mapped_extents - 1].fe_flags |= FIEMAP_EXTENT_LAST;
    }
};

}  // namespace

// A file whose new data did not land on its old blocks is still cut and deleted, but it is
// not reported as erased: its old content may be on the disk.
void TestEraseCore::rewriteElsewhereIsReported_data() {
    QTest::addColumn<long>("type");
    // "moved", "same", "shared", "inline", "none", "grown"
    QTest::addColumn<QString>("extents");
    QTest::addColumn<core::EraseStep>("step");
    const long ext4 = 0xef53, btrfs = long(0x9123683e), overlay = 0x794c7630, zfs = 0x2fc12fc1,
               tmpfs = 0x01021994;
    QTest::newRow("ext4, same blocks") << ext4 << "same" << EraseStep::Done;
    QTest::newRow("ext4, inline data") << ext4 << "inline" << EraseStep::InlineData;
    QTest::newRow("ext4, blocks moved") << ext4 << "moved" << EraseStep::NotInPlace;
    QTest::newRow("ext4, same blocks cut otherwise") << ext4 << "split" << EraseStep::Done;
    QTest::newRow("ext4, cut otherwise and moved")
        << ext4 << "split moved" << EraseStep::NotInPlace;
    QTest::newRow("xfs, reflinked copy") << 0x58465342L << "shared" << EraseStep::NotInPlace;
    QTest::newRow("btrfs, new blocks") << btrfs << "moved" << EraseStep::NotInPlace;
    QTest::newRow("btrfs, inline data") << btrfs << "inline" << EraseStep::NotInPlace;
    QTest::newRow("btrfs, no extent map") << btrfs << "none" << EraseStep::NotInPlace;
    QTest::newRow("btrfs nodatacow, same blocks") << btrfs << "same" << EraseStep::Done;
    QTest::newRow("overlay") << overlay << "same" << EraseStep::NotInPlace;
    QTest::newRow("zfs") << zfs << "none" << EraseStep::NotInPlace;
    QTest::newRow("tmpfs, no extent map") << tmpfs << "none" << EraseStep::Done;
    // New blocks because another program made the file longer meanwhile: told as such.
    QTest::newRow("ext4, grown by another program")
        << ext4 << "grown" << EraseStep::WrittenMeanwhile;
}

void TestEraseCore::rewriteElsewhereIsReported() {
    QFETCH(long, type);
    QFETCH(QString, extents);
    QFETCH(core::EraseStep, step);
    const QString path = writeMarked(m_folder.filePath("cow"), 5000);
    FaultyPosix sys;
    sys.fsType = type;
    const quint32 flags = extents == "shared" ? FIEMAP_EXTENT_SHARED
                          : extents == "inline"
                              ? FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_NOT_ALIGNED
                              : 0;
    const quint64 at = 1 << 20, elsewhere = 2 << 20;
    FakeExtents fake;
    fake.written = &sys.written;
    if (extents.startsWith("split")) {  // one run of blocks, cut in two before the rewrite
        fake.before = {{0, at, 4096, 0}, {4096, at + 4096, 4096, 0}};
        fake.after = {{0, extents == "split" ? at : elsewhere, 8192, 0}};
    } else {
        fake.before = {{0, at, 8192, flags}};
        fake.after = {{0, extents == "moved" ? elsewhere : at, 8192, flags}};
    }
    if (extents == "grown") {
        fake.after = {{0, at, 8192, 0}, {8192, elsewhere, 4096, 0}};
        sys.beforeCall = [&, appended = false](const char* call) mutable {
            if (appended || std::strcmp(call, "fdatasync") != 0) return;
            appended = true;
            QFile file(path);
            QVERIFY(file.open(QIODevice::Append));
            file.write(marked(4096, "APPENDED"));
        };
    }
    if (extents == "none")
        sys.onFiemap = [](struct fiemap*) {
            errno = EOPNOTSUPP;
            return -1;
        };
    else
        sys.onFiemap = std::ref(fake);
    // Listed through the same map, which the file keeps up to its turn.
    const core::ListedFile entry = core::listFile(QFile::encodeName(path).toStdString(), sys);
    const core::EraseResult result = core::eraseFile(entry, sys);
    QVERIFY2(result.step == step, core::stepName(result.step));
    QCOMPARE(result.erased(), step == EraseStep::Done);
    QVERIFY2(!nameExists(path), "the file must be deleted either way");
    QVERIFY(sys.written.load() >= 5000);
}

// Every block the extent map lists is overwritten, unwritten extents included (they read as
// zeros but hold the old bytes); a real hole is not filled in.
void TestEraseCore::unwrittenExtentsAreOverwritten() {
    const QString path = m_folder.filePath("unwritten");
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(marked(40960));
    }
    FaultyPosix sys;
    FakeExtents fake;
    fake.before = fake.after = {{0, 1 << 20, 8192, 0},
                                {8192, (1 << 20) + 8192, 8192, FIEMAP_EXTENT_UNWRITTEN},
                                // a hole from 16384 to 32768
                                {32768, 2 << 20, 8192, FIEMAP_EXTENT_UNWRITTEN}};
    sys.onFiemap = std::ref(fake);
    const core::ListedFile entry = core::listFile(QFile::encodeName(path).toStdString(), sys);
    QCOMPARE(core::eraseFile(entry, sys).step, EraseStep::Done);
    QList<bool> covered(40960 / 4096, false);
    for (const auto& [offset, size] : sys.writes)
        for (off_t at = offset; at < offset + off_t(size); at += 4096)
            covered[int(at / 4096)] = true;
    QList<bool> expected(40960 / 4096, true);
    for (int block = 4; block < 8; ++block) expected[block] = false;
    QCOMPARE(covered, expected);
}

// The blocks that held the listed bytes, compared at the file's turn with where those bytes lie
// now: a map cut at the listed size, extents joined into runs. Written in place or made longer
// since, the file keeps them and counts; freed or moved, it is erased and reported. Blocks not
// placed yet are placed by a sync, asked for only then.
void TestEraseCore::blocksSinceListed_data() {
    using Map = QList<core::Extent>;
    QTest::addColumn<Map>("listing");     // the map as the listing finds it
    QTest::addColumn<Map>("placed");      // and once a sync placed its blocks, if it asks
    QTest::addColumn<Map>("turn");        // the map at the file's turn
    QTest::addColumn<Map>("turnPlaced");  // and once a sync placed its blocks
    // FIEMAP fails: "never" (it answers), "always" (not supported), or "at its turn" (EIO)
    QTest::addColumn<QString>("failing");
    QTest::addColumn<bool>("kept");  // the listing kept something to compare
    // What else happens to the file between the listing and its turn: "nothing", "written"
    // in place, "written, time set back" to what it was (touch -r), or its data left alone
    // while its "permissions" or an "extended attribute" change
    QTest::addColumn<QString>("since");
    QTest::addColumn<bool>("settled");  // listed a while after it was last changed
    QTest::addColumn<core::EraseStep>("step");
    const quint64 at = 1 << 20, elsewhere = 2 << 20;
    const quint32 unplaced = FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN;
    const Map listed{{0, at, 8192, 0}}, none;
    // The file holds 5000 bytes when listed.
    QTest::newRow("untouched") << listed << none << listed << none << "never" << true << "nothing"
                               << true << EraseStep::Done;
    QTest::newRow("same blocks, cut otherwise")
        << Map{{0, at, 4096, 0}, {4096, at + 4096, 4096, 0}} << none << listed << none << "never"
        << true << "nothing" << true << EraseStep::Done;
    QTest::newRow("appended: the last extent grew")
        << listed << none << Map{{0, at, 16384, 0}} << none << "never" << true << "nothing" << true
        << EraseStep::Done;
    QTest::newRow("appended: an extent past the listed size")
        << listed << none << Map{{0, at, 8192, 0}, {8192, elsewhere, 4096, 0}} << none << "never"
        << true << "nothing" << true << EraseStep::Done;
    QTest::newRow("moved") << listed << none << Map{{0, elsewhere, 8192, 0}} << none << "never"
                           << true << "nothing" << true << EraseStep::Rewritten;
    QTest::newRow("punched") << Map{{0, at, 4096, 0}, {4096, at + 4096, 4096, 0}} << none
                             << Map{{0, at, 4096, 0}} << none << "never" << true << "nothing"
                             << true << EraseStep::Rewritten;
    QTest::newRow("cut and written again, placed at its turn")
        << listed << none << Map{{0, 0, 8192, unplaced}} << Map{{0, elsewhere, 8192, 0}} << "never"
        << true << "nothing" << true << EraseStep::Rewritten;
    QTest::newRow("placed by the listing's sync")
        << Map{{0, 0, 8192, unplaced}} << listed << listed << none << "never" << true << "nothing"
        << true << EraseStep::Done;
    QTest::newRow("never placed") << Map{{0, 0, 8192, unplaced}} << Map{{0, 0, 8192, unplaced}}
                                  << Map{{0, elsewhere, 8192, 0}} << none << "never" << false
                                  << "nothing" << true << EraseStep::Done;
    QTest::newRow("no extent map") << none << none << Map{{0, elsewhere, 8192, 0}} << none
                                   << "always" << false << "nothing" << true << EraseStep::Done;
    QTest::newRow("holes alone when listed")
        << none << none << none << none << "never" << false << "nothing" << true << EraseStep::Done;
    // Where nothing told where the bytes lay, only a file unchanged since (its ctime as it was)
    // still holds them, and only a listing made a while after its last change can tell.
    QTest::newRow("no extent map, written since")
        << none << none << none << none << "always" << false << "written" << true
        << EraseStep::RewriteUnknown;
    QTest::newRow("no extent map, written since, time set back")
        << none << none << none << none << "always" << false << "written, time set back" << true
        << EraseStep::RewriteUnknown;
    // A change of its change time alone is judged by what the file holds.
    QTest::newRow("no extent map, permissions changed since")
        << none << none << none << none << "always" << false << "permissions" << true
        << EraseStep::Done;
    QTest::newRow("no extent map, extended attribute set since")
        << none << none << none << none << "always" << false << "extended attribute" << true
        << EraseStep::Done;
    QTest::newRow("no extent map, listed just after it was written")
        << none << none << none << none << "always" << false << "nothing" << false
        << EraseStep::RewriteUnknown;
    QTest::newRow("holes alone when listed, written since")
        << none << none << none << none << "never" << false << "written" << true
        << EraseStep::RewriteUnknown;
    QTest::newRow("never placed, written since")
        << Map{{0, 0, 8192, unplaced}} << Map{{0, 0, 8192, unplaced}} << none << none << "never"
        << false << "written" << true << EraseStep::RewriteUnknown;
    QTest::newRow("every listed block punched") << listed << none << none << none << "never" << true
                                                << "nothing" << true << EraseStep::Rewritten;
}

void TestEraseCore::blocksSinceListed() {
    using Map = QList<core::Extent>;
    QFETCH(Map, listing);
    QFETCH(Map, placed);
    QFETCH(Map, turn);
    QFETCH(Map, turnPlaced);
    QFETCH(QString, failing);
    QFETCH(bool, kept);
    QFETCH(QString, since);
    QFETCH(bool, settled);
    const QString path = writeMarked(m_folder.filePath("since-listed"), 5000);
    // What FIEMAP answers now; a sync places the blocks where `onSync` says, from then on.
    Map now = listing, onSync = placed;
    int syncs = 0;
    FaultyPosix sys;
    if (!settled) sys.clockAheadNs = 0;
    bool turnCame = false;
    sys.onFiemap = [&](struct fiemap* map) {
        if (failing == "always" || (failing == "at its turn" && turnCame)) {
            errno = failing == "always" ? EOPNOTSUPP : EIO;
            return -1;
        }
        if (map->fm_flags & FIEMAP_FLAG_SYNC) {
            ++syncs;
            if (!onSync.isEmpty()) now = onSync;
        }
        FakeExtents::answer(map, now);
        return 0;
    };
    const core::ListedFile entry = core::listFile(QFile::encodeName(path).toStdString(), sys);
    QCOMPARE(entry.blocks != 0, kept);
    QCOMPARE(syncs, placed.isEmpty() ? 0 : 1);  // only blocks not placed yet ask for a sync
    if (since != "nothing") {
        // Written in place again until its ctime shows it: the clock behind it moves in ticks.
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CLOEXEC);
        QVERIFY(fd >= 0);
        const auto closed = qScopeGuard([fd] { ::close(fd); });
        struct stat st {};
        int round = 0;
        const auto change = [&] {
            ++round;
            if (since == "permissions") return ::fchmod(fd, round % 2 ? 0640 : 0644) == 0;
            if (since == "extended attribute") {
                const QByteArray value = QByteArray::number(round);
                return ::fsetxattr(fd, "user.tovrin-test", value.constData(), size_t(value.size()),
                                   0) == 0;
            }
            return ::pwrite(fd, "X", 1, 100) == 1;
        };
        const auto changed = [&] {
            if (!change() || ::fstat(fd, &st) != 0)
                qFatal("cannot change the file: %s", strerror(errno));
            return st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec != entry.changed;
        };
        if (since == "extended attribute" && ::fsetxattr(fd, "user.tovrin-test", "0", 1, 0) != 0 &&
            errno == ENOTSUP)
            QSKIP("this file system takes no user extended attributes");
        QTRY_VERIFY_WITH_TIMEOUT(changed(), 60000);
        if (since == "written, time set back") {
            const struct timespec times[2] = {
                {0, UTIME_OMIT},
                {entry.identity->modifiedSeconds, long(entry.identity->modifiedNanoseconds)}};
            QCOMPARE(::futimens(fd, times), 0);
        }
    }
    now = turn;
    onSync = turnPlaced;
    turnCame = true;
    const core::EraseResult result = core::eraseFile(entry, sys);
    QFETCH(core::EraseStep, step);
    QVERIFY2(result.step == step, core::stepName(result.step));
    QCOMPARE(result.erased(), step == EraseStep::Done);
    QVERIFY2(!nameExists(path), "the file must be deleted either way");
    // What it holds now is overwritten, as far as its map tells: a block at least, where it
    // shows any.
    QVERIFY(turn.isEmpty() || sys.written.load() >= 4096);
}

// ext4 keeps a second copy of data in its journal when mounted with data=journal, or for a file
// with the journal-data attribute: such a file is erased, but reported.
void TestEraseCore::journalledDataIsReported_data() {
    QTest::addColumn<long>("type");
    QTest::addColumn<QString>("mountOptions");  // of the file's own device
    QTest::addColumn<QString>("otherOptions");  // of another device
    QTest::addColumn<int>("flags");
    QTest::addColumn<core::EraseStep>("step");
    const long ext4 = 0xef53, xfs = 0x58465342;
    QTest::newRow("mounted data=journal") << ext4 << "rw,data=journal"
                                          << "rw" << 0 << EraseStep::InJournal;
    QTest::newRow("journal-data attribute") << ext4 << "rw,data=ordered"
                                            << "rw" << 0x4000 << EraseStep::InJournal;
    QTest::newRow("inline data") << ext4 << "rw"
                                 << "rw" << 0x10000000 << EraseStep::InlineData;
    QTest::newRow("data=ordered") << ext4 << "rw,data=ordered"
                                  << "rw" << 0 << EraseStep::Done;
    QTest::newRow("another device journals data") << ext4 << "rw"
                                                  << "rw,data=journal" << 0 << EraseStep::Done;
    QTest::newRow("not ext4") << xfs << "rw,data=journal"
                              << "rw" << 0 << EraseStep::Done;
}

void TestEraseCore::journalledDataIsReported() {
    QFETCH(long, type);
    QFETCH(QString, mountOptions);
    QFETCH(QString, otherOptions);
    QFETCH(int, flags);
    const QString path = writeMarked(m_folder.filePath("journalled"), 5000);
    struct stat st;
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
    const auto line = [](int id, dev_t dev, const QString& options) {
        return QStringLiteral("%1 1 %2:%3 / /mnt%1 rw,relatime shared:1 - ext4 /dev/x %4\n")
            .arg(id)
            .arg(major(dev))
            .arg(minor(dev))
            .arg(options);
    };
    FaultyPosix sys;
    sys.fsType = type;
    sys.fileFlags = flags;
    sys.mountTable =
        (line(20, st.st_dev + 1, otherOptions) + line(21, st.st_dev, mountOptions)).toStdString();
    const core::EraseResult result = eraseListed(path, sys);
    QTEST(result.step, "step");
    QVERIFY(!nameExists(path));
}

// The reason sentences are the program's own English texts; the system's error text inside them
// must not switch to the user's language halfway through a sentence.
void TestEraseCore::reasonsStayEnglishInEveryLocale() {
    QTemporaryDir locales;
    QProcess localedef;
    localedef.start("localedef", {"-i", "de_DE", "-f", "UTF-8", locales.filePath("de_DE.UTF-8")});
    if (!localedef.waitForFinished(60000) || localedef.exitCode() > 1)  // 1: warnings only
        QSKIP("no German locale can be made here (localedef)");
    qputenv("LOCPATH", QFile::encodeName(locales.path()));
    const locale_t german = ::newlocale(LC_ALL_MASK, "de_DE.UTF-8", locale_t(0));
    qunsetenv("LOCPATH");
    if (!german) QSKIP("the German locale cannot be loaded");
    const locale_t before = ::uselocale(german);
    const bool translated = QByteArray(::strerror(EACCES)) != "Permission denied";
    const std::string reason = core::describe({EraseStep::Open, EACCES});
    ::uselocale(before);
    ::freelocale(german);
    if (!translated) QSKIP("the C library has no German messages here (libc-l10n)");
    QCOMPARE(QString::fromStdString(reason),
             QStringLiteral("Could not open it: Permission denied. The file is left in place."));
}

// After the sync, a sample of what was written is read back past the cache. A disk that kept
// nothing, or nothing from some place on, gives back the old bytes: the file is deleted but not
// counted. Where direct reads are refused (tmpfs, its RAM overwritten), nothing new is said.
void TestEraseCore::readBack_data() {
    QTest::addColumn<QString>("disk");
    QTest::addColumn<qint64>("lostFrom");  // offset from which the disk gives back old bytes
    QTest::addColumn<core::EraseStep>("step");
    const qint64 size = (3 << 20) + 5, never = std::numeric_limits<qint64>::max();
    QTest::newRow("kept everything") << "" << never << EraseStep::Done;
    QTest::newRow("lost every write") << "" << 0LL << EraseStep::NotKept;
    QTest::newRow("lost from the second MiB on") << "" << qint64(1 << 20) << EraseStep::NotKept;
    QTest::newRow("lost from the middle of a MiB")
        << "" << qint64((2 << 20) + 8192) << EraseStep::NotKept;
    QTest::newRow("lost the last block alone")
        << "" << (size / 4096) * 4096 - 4096 << EraseStep::NotKept;
    QTest::newRow("read fails") << "EIO" << never << EraseStep::NotReadBack;
    // Direct reads refused: a disk's file system cannot be read past the cache, and is not
    // counted; tmpfs has no disk behind it, and its memory was overwritten.
    QTest::newRow("a disk that takes no direct reads")
        << "no direct" << 0LL << EraseStep::NoDirectRead;
    QTest::newRow("tmpfs") << "tmpfs" << 0LL << EraseStep::Done;
}

void TestEraseCore::readBack() {
    QFETCH(QString, disk);
    QFETCH(qint64, lostFrom);
    const qint64 size = (3 << 20) + 5;
    QTemporaryDir shm(QStringLiteral("/dev/shm/tfe-test-XXXXXX"));
    if (disk == "tmpfs" && !shm.isValid()) QSKIP("no /dev/shm here");
    const QString path =
        writeMarked((disk == "tmpfs" ? shm.path() : m_folder.path()) + "/read-back", size);
    const QByteArray old = readAll(path) + QByteArray(8192, '\0');
    FaultyPosix sys;
    if (disk == "no direct") sys.failDirect = EINVAL;
    int reads = 0;
    sys.onRead = [&](void* buffer, size_t length, off_t offset) -> ssize_t {
        ++reads;
        if (disk == "EIO") {
            errno = EIO;
            return -1;
        }
        if (offset + qint64(length) <= lostFrom) return -2;
        std::memcpy(buffer, old.constData() + offset, length);
        return ssize_t(length);
    };
    // tmpfs shows no place of its bytes: a file listed within a tick of the clock that stamps
    // its times could be rewritten unseen, and would be told.
    if (disk == "tmpfs") QTest::qWait(50);
    const core::EraseResult result = eraseListed(path, sys);
    QTEST(result.step, "step");
    QVERIFY2(!nameExists(path), "deleted, counted or not");
    if (disk == "no direct" || disk == "tmpfs") QCOMPARE(reads, 0);
    if (disk == "EIO") QCOMPARE(result.error, EIO);
    // What is told is what was seen: old bytes, or no answer at all.
    const QString told = QString::fromStdString(core::describe(result));
    if (result.step == EraseStep::NotKept) QVERIFY(told.contains("did not give back"));
    if (result.step == EraseStep::NotReadBack)
        QVERIFY2(told.contains("could not be read back") && !told.contains("did not give back"),
                 qPrintable(told));
}

// An inode number is handed to the next new file once freed. A file with the listed number but
// another life (birth time, generation) is refused before it is written, wherever it is met.
void TestEraseCore::lifeOfTheInode_data() {
    QTest::addColumn<QString>("call");  // the call whose answer shows another life
    QTest::addColumn<int>("occurrence");
    QTest::addColumn<core::EraseStep>("step");
    QTest::newRow("born later, seen at the first look") << "statx" << 1 << EraseStep::NotListed;
    QTest::newRow("born later, seen at the first open") << "statx" << 2 << EraseStep::Replaced;
    QTest::newRow("born later, seen at the second open")
        << "statx" << 3 << EraseStep::ReplacedAfterWrite;
    QTest::newRow("another generation") << "getVersion" << 1 << EraseStep::Replaced;
    QTest::newRow("moved aside and back before its turn") << "" << 0 << EraseStep::Done;
}

void TestEraseCore::lifeOfTheInode() {
    QFETCH(QString, call);
    QFETCH(int, occurrence);
    QFETCH(core::EraseStep, step);
    const QString path = writeMarked(m_folder.filePath("life"), 5000);
    const QByteArray before = readAll(path);
    const core::ListedFile entry = listed(path);
    QVERIFY(entry.identity);
    if (!entry.identity->hasBirth || !entry.identity->hasGeneration)
        QSKIP("this file system gives no birth time or no generation");
    if (call.isEmpty()) {
        QVERIFY(QFile::rename(path, path + ".aside") && QFile::rename(path + ".aside", path));
    }
    class OtherLife : public FaultyPosix {
    public:
        QString call;
        int occurrence = 0, seen = 0;
        int statx(int dirfd, const char* name, int flags, unsigned mask,
                  struct statx* st) override {
            const int result = FaultyPosix::statx(dirfd, name, flags, mask, st);
            if (result == 0 && call == "statx" && ++seen == occurrence) st->stx_btime.tv_nsec ^= 1;
            return result;
        }
        int getVersion(int fd, int* version) override {
            const int result = FaultyPosix::getVersion(fd, version);
            if (result == 0 && call == "getVersion" && ++seen == occurrence) *version ^= 1;
            return result;
        }
    } sys;
    sys.call = call;
    sys.occurrence = occurrence;
    const core::EraseResult result = core::eraseFile(entry, sys);
    QVERIFY2(result.step == step, core::stepName(result.step));
    if (step == EraseStep::Done) return;
    QCOMPARE(sys.unlinks.load() + sys.renames.load(), 0);
    if (occurrence < 3 || call != "statx") {  // refused before anything was written
        QCOMPARE(readAll(path), before);
        QCOMPARE(sys.written.load(), 0);
    }
    QVERIFY(nameExists(path));
}

// FUSE keeps an open file's link count until it is closed, and may not take RENAME_NOREPLACE:
// there the deletion is checked by the name being gone, never reported as failed when it went.
void TestEraseCore::userSpaceFileSystemNameCheck_data() {
    QTest::addColumn<bool>("deletes");
    QTest::addColumn<core::EraseStep>("step");
    QTest::newRow("name deleted") << true << EraseStep::Done;
    QTest::newRow("name still there") << false << EraseStep::NameRemains;
}

void TestEraseCore::userSpaceFileSystemNameCheck() {
    QFETCH(bool, deletes);
    const QString path = writeMarked(m_folder.filePath("fuse"), 5000);
    class Fuse : public FaultyPosix {
    public:
        bool deletes = true;
        int fstat(int fd, struct stat* st) override {
            const int result = FaultyPosix::fstat(fd, st);
            if (result == 0 && S_ISREG(st->st_mode) && st->st_nlink == 0) st->st_nlink = 1;
            return result;
        }
        int renameat2(int a, const char* from, int b, const char* to, unsigned flags) override {
            if (flags & RENAME_NOREPLACE) {
                errno = EINVAL;
                return -1;
            }
            return FaultyPosix::renameat2(a, from, b, to, flags);
        }
        int unlinkat(int dirfd, const char* name, int flags) override {
            return deletes ? FaultyPosix::unlinkat(dirfd, name, flags) : 0;
        }
    } sys;
    sys.fsType = 0x65735546;  // on this disk's block device, as fuseblk is
    sys.deletes = deletes;
    const core::EraseResult result = eraseListed(path, sys);
    QTEST(result.step, "step");
    // A name not deleted stays under the hidden name it was moved to: without RENAME_NOREPLACE
    // it is not put back over whatever may have taken the listed name since.
    QVERIFY(!nameExists(path));
    QCOMPARE(result.hiddenName.empty(), deletes);
    if (!deletes)
        QVERIFY(
            nameExists(QFileInfo(path).path() + "/" + QString::fromStdString(result.hiddenName)));
}

// Where RENAME_NOREPLACE is refused, the name is moved aside by a plain rename to a fresh hidden
// name, and what that name holds is checked before it is deleted: a file another program put in
// the listed name's place just before the move is never deleted, and is told where it is.
void TestEraseCore::moveAsideByPlainRename_data() {
    QTest::addColumn<bool>("swapped");
    QTest::addColumn<core::EraseStep>("step");
    QTest::newRow("moved aside and deleted") << false << EraseStep::Done;
    QTest::newRow("another file put in its place before the move")
        << true << EraseStep::ReplacedAfterWrite;
}

void TestEraseCore::moveAsideByPlainRename() {
    QFETCH(bool, swapped);
    QTemporaryDir folder(m_folder.filePath("plain-XXXXXX"));
    const QString path = writeMarked(folder.filePath("listed"), 5000);
    const QString other = writeMarked(folder.filePath("other"), 300, "KEEP-ME");
    const QByteArray kept = readAll(other);
    class NoReplaceRefused : public FaultyPosix {
    public:
        std::function<void()> beforePlain;
        QStringList unlinked;
        int plainRenames = 0;
        int renameat2(int a, const char* from, int b, const char* to, unsigned flags) override {
            if (flags & RENAME_NOREPLACE) {
                errno = EINVAL;
                return -1;
            }
            ++plainRenames;
            if (beforePlain) beforePlain();
            return FaultyPosix::renameat2(a, from, b, to, flags);
        }
        int unlinkat(int dirfd, const char* name, int flags) override {
            unlinked << QFile::decodeName(name);
            return FaultyPosix::unlinkat(dirfd, name, flags);
        }
    } sys;
    if (swapped)
        sys.beforePlain = [&] {
            ::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData());
        };
    const core::EraseResult result = eraseListed(path, sys);
    QTEST(result.step, "step");
    QCOMPARE(sys.plainRenames, 1);
    QVERIFY(!sys.unlinked.contains("listed"));
    if (!swapped) {
        QCOMPARE(sys.unlinked.size(), 1);
        QVERIFY(sys.unlinked.first().startsWith(".tfe-"));
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"other"});
        return;
    }
    QVERIFY(sys.unlinked.isEmpty());
    QVERIFY(QByteArray::fromStdString(result.hiddenName).startsWith(".tfe-"));
    QCOMPARE(readAll(folder.filePath(QString::fromStdString(result.hiddenName))), kept);
}

// A sparse file of the largest size there is: its data is overwritten or the file refused;
// never counted with its data untouched. Rounding its size up must not wrap.
void TestEraseCore::sizeAtTheLimit() {
    QTemporaryDir shm(QStringLiteral("/dev/shm/tfe-test-XXXXXX"));  // tmpfs takes such sizes
    if (!shm.isValid()) QSKIP("no /dev/shm");
    const QString path = writeMarked(shm.filePath("huge"), 1 << 20);
    const QByteArray native = QFile::encodeName(path);
    if (::truncate(native.constData(), std::numeric_limits<off_t>::max()) != 0)
        QSKIP("this file system takes no file of the largest size");
    FaultyPosix sys;
    const core::EraseResult result = eraseListed(path, sys);
    if (!core::outcomeOf(result.step).contentDestroyed) {
        QVERIFY2(nameExists(path), core::stepName(result.step));
        return;
    }
    QVERIFY2(sys.written.load() >= (1 << 20), qPrintable(QString::number(sys.written.load())));
    QVERIFY(!nameExists(path));
}

// A file whose modification time anyone set far from now (past 2262 or before 1677, where its
// nanoseconds no longer fit in 64 bits) is listed and erased as any other; the sanitizer build
// reports an overflow where its times are counted in nanoseconds unguarded.
void TestEraseCore::timesFarFromNow_data() {
    QTest::addColumn<qint64>("seconds");
    QTest::newRow("2300-01-01") << Q_INT64_C(10413792000);
    QTest::newRow("1600-01-01") << Q_INT64_C(-11676096000);
}

void TestEraseCore::timesFarFromNow() {
    QFETCH(qint64, seconds);
    const QString path = writeMarked(m_folder.filePath("far"), 5000);
    const struct timespec times[2] = {{time_t(seconds), 0}, {time_t(seconds), 0}};
    QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
    const core::EraseResult result = eraseListed(path);
    QVERIFY2(result.erased(), core::stepName(result.step));
    QVERIFY(!nameExists(path));
}

// Fails the call numbered `failing` among those made after the first byte was written (1 is
// the first call after that write), with EIO; counts those calls. Every call of the seam goes
// through here.
class SweepPosix : public core::Posix {
public:
    explicit SweepPosix(int failing) : m_failing(failing) {}
    int after() const { return m_after; }
    bool failed() const { return m_failed; }

    int open(const char* path, int flags) override {
        return fails() ? -1 : Posix::open(path, flags);
    }
    int openat(int dirfd, const char* name, int flags) override {
        return fails() ? -1 : Posix::openat(dirfd, name, flags);
    }
    int fstatat(int dirfd, const char* name, struct stat* st, int flags) override {
        return fails() ? -1 : Posix::fstatat(dirfd, name, st, flags);
    }
    int fstat(int fd, struct stat* st) override { return fails() ? -1 : Posix::fstat(fd, st); }
    int statx(int dirfd, const char* name, int flags, unsigned mask, struct statx* st) override {
        return fails() ? -1 : Posix::statx(dirfd, name, flags, mask, st);
    }
    int fstatfs(int fd, struct statfs* st) override {
        return fails() ? -1 : Posix::fstatfs(fd, st);
    }
    int setLease(int fd, int type) override { return fails() ? -1 : Posix::setLease(fd, type); }
    int fiemap(int fd, struct fiemap* map) override {
        return fails() ? -1 : Posix::fiemap(fd, map);
    }
    off_t lseek(int fd, off_t offset, int whence) override {
        return fails() ? -1 : Posix::lseek(fd, offset, whence);
    }
    ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset) override {
        if (fails()) return -1;
        const ssize_t done = Posix::pwrite(fd, buffer, size, offset);
        if (done > 0) m_written = true;
        return done;
    }
    ssize_t pread(int fd, void* buffer, size_t size, off_t offset) override {
        return fails() ? -1 : Posix::pread(fd, buffer, size, offset);
    }
    int dropDeviceCache(dev_t device) override {
        return fails() ? -1 : Posix::dropDeviceCache(device);
    }
    int setStatusFlags(int fd, int flags) override {
        return fails() ? -1 : Posix::setStatusFlags(fd, flags);
    }
    int fadvise(int fd, off_t offset, off_t length, int advice) override {
        return fails() ? EIO : Posix::fadvise(fd, offset, length, advice);
    }
    int cachedPages(int fd, off_t offset, size_t length) override {
        return fails() ? -1 : Posix::cachedPages(fd, offset, length);
    }
    int directReadUnit(int fd, dev_t device) override {
        return fails() ? -1 : Posix::directReadUnit(fd, device);
    }
    bool mountRow(dev_t device, std::string& type, std::string& source) override {
        return fails() ? false : Posix::mountRow(device, type, source);
    }
    int startWriteback(int fd, off_t offset, off_t size) override {
        return fails() ? -1 : Posix::startWriteback(fd, offset, size);
    }
    int fdatasync(int fd) override { return fails() ? -1 : Posix::fdatasync(fd); }
    int fsync(int fd) override { return fails() ? -1 : Posix::fsync(fd); }
    int syncfs(int fd) override { return fails() ? -1 : Posix::syncfs(fd); }
    int ftruncate(int fd, off_t length) override {
        return fails() ? -1 : Posix::ftruncate(fd, length);
    }
    int close(int fd) override {
        const bool fail = fails();
        const int result = Posix::close(fd);  // the descriptor goes either way, as on Linux
        if (!fail) return result;
        errno = EIO;
        return -1;
    }
    int duplicate(int fd) override { return fails() ? -1 : Posix::duplicate(fd); }
    int unlinkat(int dirfd, const char* name, int flags) override {
        return fails() ? -1 : Posix::unlinkat(dirfd, name, flags);
    }
    int renameat2(int olddirfd, const char* oldname, int newdirfd, const char* newname,
                  unsigned flags) override {
        return fails() ? -1 : Posix::renameat2(olddirfd, oldname, newdirfd, newname, flags);
    }
    int getFlags(int fd, int* flags) override { return fails() ? -1 : Posix::getFlags(fd, flags); }
    int getVersion(int fd, int* version) override {
        return fails() ? -1 : Posix::getVersion(fd, version);
    }
    int dataJournalMount(dev_t device) override {
        return fails() ? -1 : Posix::dataJournalMount(device);
    }
    int realTime(struct timespec* now) override { return fails() ? -1 : Posix::realTime(now); }

private:
    bool fails() {
        if (!m_written || ++m_after != m_failing) return false;
        m_failed = true;
        errno = EIO;
        return true;
    }
    const int m_failing;
    bool m_written = false;
    int m_after = 0;
    bool m_failed = false;
};

// Each call made after the first byte was written fails in turn, in a file's erasure: whatever
// the outcome, its sentence says what became of the content, never that nothing was changed
// or that the file is left untouched, and it agrees with the name: a sentence that says the
// file was deleted has no name left behind, and one that says it is left in place has it.
void TestEraseCore::everyFailureAfterTheFirstWrite() {
    int calls = 0;
    QStringList wrong;
    for (int failing = 1; failing < 500; ++failing) {
        const QString path = writeMarked(m_folder.filePath("swept"), 3 * 4096 + 100);
        const core::ListedFile entry = listed(path);
        SweepPosix sys(failing);
        const core::EraseResult result = core::eraseFile(entry, sys);
        const bool named = nameExists(path);
        if (named) QVERIFY(QFile::remove(path));
        if (!sys.failed()) {
            calls = sys.after();
            QVERIFY2(result.step == EraseStep::Done, core::stepName(result.step));
            break;
        }
        const QString sentence = QString::fromStdString(core::describe(result));
        const bool saysContent = sentence.contains("verwritten") ||
                                 sentence.contains("written over it") ||
                                 sentence.contains("emptied") || sentence.contains("content") ||
                                 sentence.contains("Erased") || sentence.contains("Deleted");
        const bool saysDeleted =
            sentence.startsWith("Deleted") || sentence.contains("name deleted") || result.erased();
        if (sentence.contains("othing was") || !saysContent ||
            (sentence.contains(QRegularExpression("(?<!may be )left in place")) && !named) ||
            (saysDeleted && named))
            wrong << QString("call %1 after the first write (name %2): %3: %4")
                         .arg(failing)
                         .arg(named ? "left" : "gone")
                         .arg(core::stepName(result.step), sentence);
    }
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join('\n')));
    QVERIFY2(calls > 5, qPrintable(QString::number(calls)));
}

// A deletion that fails after the name was moved aside puts the name back; where even that
// fails, the reason says under which hidden name the file is.
void TestEraseCore::leftUnderItsHiddenName() {
    const QString path = m_folder.filePath("hidden/left");
    class NoWayBack : public FaultyPosix {
    public:
        int renameat2(int a, const char* from, int b, const char* to, unsigned flags) override {
            if (QByteArray(to) == "left") {
                errno = EIO;
                return -1;
            }
            return FaultyPosix::renameat2(a, from, b, to, flags);
        }
    };
    QVERIFY(QDir().mkpath(m_folder.filePath("hidden")));
    writeMarked(path, 5000);
    NoWayBack sys;
    sys.failUnlink = EBUSY;
    const core::EraseResult result = eraseListed(path, sys);
    QCOMPARE(result.step, EraseStep::Unlink);
    QVERIFY(QByteArray::fromStdString(result.hiddenName).startsWith(".tfe-"));
    const QString hidden = m_folder.filePath("hidden/") + QString::fromStdString(result.hiddenName);
    QVERIFY2(nameExists(hidden), qPrintable(hidden));
    QVERIFY(QString::fromStdString(core::describe(result))
                .contains(QString::fromStdString(result.hiddenName)));
    QVERIFY(QFile::remove(hidden));
}

// The folder is synced once its name is deleted, so that the name stays gone after a power
// cut; a folder that cannot be synced is told, the file being gone all the same.
void TestEraseCore::folderIsSyncedAfterTheDeletion() {
    const QString path = writeMarked(m_folder.filePath("synced"), 5000);
    FaultyPosix sys;
    QCOMPARE(eraseListed(path, sys).step, EraseStep::Done);
    QCOMPARE(sys.folderSyncs.load(), 1);
    const QString failing = writeMarked(m_folder.filePath("not-synced"), 5000);
    FaultyPosix broken;
    broken.failFolderSync = EIO;
    const core::EraseResult result = eraseListed(failing, broken);
    QCOMPARE(result.step, EraseStep::FolderSync);
    QCOMPARE(result.error, EIO);
    QVERIFY(!nameExists(failing));
}

// ext4 lists every option of a file system under /proc/fs/ext4, the superblock's defaults
// (tune2fs -o journal_data) included, one a line.
void TestEraseCore::ext4OptionsShowDataJournal() {
    QVERIFY(core::optionsJournalData("rw\nbsddf\ndata=journal\nerrors=continue\n"));
    QVERIFY(!core::optionsJournalData("rw\ndata=ordered\n"));
    QVERIFY(!core::optionsJournalData("rw\njournal_checksum\n"));
}

// A file cut shorter after it was listed: what was cut off lies in free space, out of reach.
// It is erased as it stands now, and told, not counted.
void TestEraseCore::shortenedSinceListed() {
    const QString path = writeMarked(m_folder.filePath("shortened"), 50000);
    const core::ListedFile entry = listed(path);
    QVERIFY(QFile::resize(path, 100));
    const core::EraseResult result = core::eraseFile(entry);
    QVERIFY2(result.step == EraseStep::Shortened, core::stepName(result.step));
    QVERIFY(!nameExists(path));
}

// Where the file system gives neither birth time nor generation (FUSE, NFS), time and size can
// be given to any file, and an inode number alone does not name one: the listed file is held
// from its listing, and the file found must be that one, under the folders it was listed in. A
// file written since is still the one held, and is erased with its disk's cache dropped first.
// Where the held file or a folder above it has another number now, or none was held (past the
// budget), it cannot be told, and nothing is written.
void TestEraseCore::fileSystemsThatTellNoLives_data() {
    QTest::addColumn<long>("type");
    QTest::addColumn<QString>("change");
    QTest::addColumn<core::EraseStep>("step");
    const long nfs = 0x6969, fuse = 0x65735546;
    QTest::newRow("unchanged") << fuse << "" << EraseStep::Done;
    QTest::newRow("written since listed") << fuse << "written" << EraseStep::Done;
    QTest::newRow("another number, same content (FUSE)")
        << fuse << "number" << EraseStep::CannotTell;
    QTest::newRow("another number and content (FUSE)")
        << fuse << "number written" << EraseStep::CannotTell;
    QTest::newRow("another number, same content (NFS)") << nfs << "number" << EraseStep::CannotTell;
    QTest::newRow("a folder above with another number")
        << fuse << "folder number" << EraseStep::CannotTell;
    QTest::newRow("listed past the budget of held files")
        << fuse << "budget" << EraseStep::CannotTell;
}

void TestEraseCore::fileSystemsThatTellNoLives() {
    QFETCH(long, type);
    QFETCH(QString, change);
    const QString path = writeMarked(m_folder.filePath("no-lives"), 5000);
    class NoLives : public FaultyPosix {
    public:
        bool renumber = false, renumberFolders = false;
        int drops = 0;
        int statx(int dirfd, const char* name, int flags, unsigned mask,
                  struct statx* st) override {
            const int result = FaultyPosix::statx(dirfd, name, flags, mask, st);
            if (result != 0) return result;
            st->stx_mask &= ~unsigned(STATX_BTIME);
            if (renumber && S_ISREG(st->stx_mode)) st->stx_ino += 1000003;
            return 0;
        }
        // Every look at the file, after the listing, sees the new number.
        int fstat(int fd, struct stat* st) override {
            const int result = FaultyPosix::fstat(fd, st);
            if (result == 0 && renumber && S_ISREG(st->st_mode)) st->st_ino += 1000003;
            if (result == 0 && renumberFolders && S_ISDIR(st->st_mode)) st->st_ino += 1000003;
            return result;
        }
        int fstatat(int dirfd, const char* name, struct stat* st, int flags) override {
            const int result = FaultyPosix::fstatat(dirfd, name, st, flags);
            if (result == 0 && renumber && S_ISREG(st->st_mode)) st->st_ino += 1000003;
            return result;
        }
        int getVersion(int, int*) override {
            errno = ENOTTY;
            return -1;
        }
        int dropDeviceCache(dev_t) override {
            ++drops;
            return 0;
        }
    } sys;
    sys.fsType = type;
    const auto budget = qScopeGuard([] { core::setHeldFileBudget(std::nullopt); });
    if (change == "budget") core::setHeldFileBudget(0);
    const core::ListedFile entry = core::listFile(QFile::encodeName(path).toStdString(), sys);
    QVERIFY(entry.identity && !entry.identity->hasBirth && !entry.identity->hasGeneration);
    QCOMPARE(bool(entry.held), change != "budget");
    if (change.contains("written")) {
        QTest::qWait(20);  // a later modification time than the listing saw
        appendMarked(path, 6000, "WRITTEN-SINCE");  // grown: still the blocks it was listed with
    }
    sys.renumber = change.contains("number") && !change.contains("folder");
    sys.renumberFolders = change.contains("folder");
    const QByteArray before = readAll(path);
    const core::EraseResult result = core::eraseFile(entry, sys);
    QTEST(result.step, "step");
    if (result.step == EraseStep::CannotTell) {
        QCOMPARE(readAll(path), before);
        QCOMPARE(sys.written.load(), 0);
    } else {
        QVERIFY(!nameExists(path));
        QCOMPARE(sys.drops, 1);  // FUSE on this disk's block device: fuseblk
    }
}

namespace {

// The calls for the checks that a disk is still writing, that the read-back reads the disk, and
// for what serves a FUSE mount: each can be made to answer otherwise.
class SeamPosix : public FaultyPosix {
public:
    std::atomic<int> syncfsCalls{0}, folderFstats{0};
    int failSyncfs = 0;             // errno for syncfs
    int failFolderStat = 0;         // errno for fstat of a folder on a descriptor fsynced
    int failFirstDataSyncs = 0;     // how many fdatasyncs fail with EIO, from the first
    bool folderUnreadable = false;  // the folders may be searched and written, not read
    bool nothingReadableAbove = false;
    int unit = 0;         // directReadUnit's answer in place of the real one, when set
    int cached = -2;      // cachedPages's answer in place of the real one, unless -2
    int missedDrops = 0;  // how many drops of cached pages, from the first, are not made
    // A mount table row for every device, when set; and a block device node it may name.
    std::string rowType, rowSource, blockNode;
    dev_t blockDevice = 0;
    int dropError = -1;  // dropDeviceCache's answer in place of the real one, unless -1
    std::vector<dev_t> dropped;
    std::vector<std::string> order;  // data syncs, cache drops and reads, in the order made

    int open(const char* path, int flags) override {
        if (folderUnreadable && (flags & O_DIRECTORY) && !(flags & O_PATH)) {
            errno = EACCES;
            return -1;
        }
        return FaultyPosix::open(path, flags);
    }
    int openat(int dirfd, const char* name, int flags) override {
        if (nothingReadableAbove && std::strcmp(name, "..") == 0 && !(flags & O_PATH)) {
            errno = EACCES;
            return -1;
        }
        return FaultyPosix::openat(dirfd, name, flags);
    }
    int fstat(int fd, struct stat* st) override {
        const int result = FaultyPosix::fstat(fd, st);
        if (result == 0 && S_ISDIR(st->st_mode) && failFolderStat && synced(fd)) {
            ++folderFstats;
            errno = failFolderStat;
            return -1;
        }
        return result;
    }
    int fsync(int fd) override {
        {
            const std::lock_guard<std::mutex> lock(m_order);
            m_synced.insert(fd);
        }
        return FaultyPosix::fsync(fd);
    }
    int close(int fd) override {
        {
            const std::lock_guard<std::mutex> lock(m_order);
            m_synced.erase(fd);
        }
        return FaultyPosix::close(fd);
    }
    int syncfs(int fd) override {
        ++syncfsCalls;
        if (failSyncfs) {
            errno = failSyncfs;
            return -1;
        }
        return FaultyPosix::syncfs(fd);
    }
    int fdatasync(int fd) override {
        note("fdatasync");
        if (failFirstDataSyncs > 0) {
            --failFirstDataSyncs;
            errno = EIO;
            return -1;
        }
        return FaultyPosix::fdatasync(fd);
    }
    int fadvise(int fd, off_t offset, off_t length, int advice) override {
        note("fadvise");
        if (advice == POSIX_FADV_DONTNEED && missedDrops > 0) {
            --missedDrops;
            return 0;
        }
        return FaultyPosix::fadvise(fd, offset, length, advice);
    }
    int cachedPages(int fd, off_t offset, size_t length) override {
        if (cached == -2) return FaultyPosix::cachedPages(fd, offset, length);
        errno = ENODEV;
        return cached;
    }
    int directReadUnit(int fd, dev_t device) override {
        return unit ? unit : FaultyPosix::directReadUnit(fd, device);
    }
    bool mountRow(dev_t device, std::string& type, std::string& source) override {
        if (rowType.empty()) return FaultyPosix::mountRow(device, type, source);
        type = rowType;
        source = rowSource;
        return true;
    }
    int fstatat(int dirfd, const char* name, struct stat* st, int flags) override {
        if (!blockNode.empty() && blockNode == name) {
            *st = {};
            st->st_mode = S_IFBLK | 0660;
            st->st_rdev = blockDevice;
            return 0;
        }
        return FaultyPosix::fstatat(dirfd, name, st, flags);
    }
    int dropDeviceCache(dev_t device) override {
        note("dropDeviceCache");
        dropped.push_back(device);
        if (dropError == -1) return FaultyPosix::dropDeviceCache(device);
        errno = dropError;
        return dropError ? -1 : 0;
    }
    ssize_t pread(int fd, void* buffer, size_t size, off_t offset) override {
        note("pread");
        return FaultyPosix::pread(fd, buffer, size, offset);
    }

private:
    bool synced(int fd) {
        const std::lock_guard<std::mutex> lock(m_order);
        return m_synced.count(fd) > 0;
    }
    void note(const char* call) {
        const std::lock_guard<std::mutex> lock(m_order);
        order.push_back(call);
    }
    std::mutex m_order;
    std::set<int> m_synced;  // descriptors fsynced and still open
};

// Erases the paths in a run of one worker, so that they go one after the other, in list order.
QList<core::EraseResult> runThrough(const QStringList& paths, core::Posix& sys) {
    core::EraseEngine engine(1, sys);
    QList<core::EraseResult> results;
    for (const QString& path : paths) {
        if (!engine.submit(listed(path))) qFatal("the engine took no entry");
        results << engine.waitNext();
    }
    return results;
}

}  // namespace

// A folder's sync is proof only from a file system still writing: xfs, once shut down, answers
// a folder's fsync with 0 while fstat and syncfs fail; ext4, its journal aborted, answers later
// folder fsyncs with 0. Two files in one folder, erased one after the other in a run, with one
// of those calls failing; then a third, erased outside a run.
void TestEraseCore::folderSyncIsConfirmed_data() {
    QTest::addColumn<QString>("fault");
    QTest::addColumn<core::EraseStep>("first");
    QTest::addColumn<core::EraseStep>("second");
    QTest::addColumn<core::EraseStep>("alone");
    QTest::newRow("none") << "" << EraseStep::Done << EraseStep::Done << EraseStep::Done;
    // The second's own syncs all answer 0: the failure before it is what tells.
    QTest::newRow("data sync failed before, folder fsync 0")
        << "fdatasync" << EraseStep::Sync << EraseStep::DiskFailing << EraseStep::Sync;
    QTest::newRow("folder fsync 0, its fstat failing")
        << "fstat" << EraseStep::FolderSync << EraseStep::FolderSync << EraseStep::FolderSync;
    QTest::newRow("folder fsync 0, syncfs failing")
        << "syncfs" << EraseStep::FolderSync << EraseStep::FolderSync << EraseStep::FolderSync;
}

void TestEraseCore::folderSyncIsConfirmed() {
    QFETCH(QString, fault);
    QFETCH(core::EraseStep, first);
    QFETCH(core::EraseStep, second);
    QFETCH(core::EraseStep, alone);
    const auto arm = [&](SeamPosix& sys) {
        if (fault == "fdatasync") sys.failFirstDataSyncs = 1;
        if (fault == "fstat") sys.failFolderStat = EIO;
        if (fault == "syncfs") sys.failSyncfs = EIO;
    };
    QTemporaryDir folder(m_folder.filePath("confirmed-XXXXXX"));
    const QStringList paths{writeMarked(folder.filePath("first"), 5000),
                            writeMarked(folder.filePath("second"), 5000)};
    SeamPosix sys;
    arm(sys);
    const QList<core::EraseResult> results = runThrough(paths, sys);
    QVERIFY2(results[0].step == first, core::stepName(results[0].step));
    QVERIFY2(results[1].step == second, core::stepName(results[1].step));
    QVERIFY(!nameExists(paths[1]));
    QVERIFY(sys.syncfsCalls > 0);
    if (second != EraseStep::Done) QCOMPARE(results[1].error, EIO);
    if (second == EraseStep::DiskFailing)
        QVERIFY(core::describe(results[1]).find("failed earlier") != std::string::npos);

    SeamPosix direct;
    arm(direct);
    const core::EraseResult result =
        eraseListed(writeMarked(folder.filePath("alone"), 5000), direct);
    QVERIFY2(result.step == alone, core::stepName(result.step));
    if (fault == "fstat") QVERIFY(direct.folderFstats > 0);
}

// A folder that may be searched and written but not read (mode 0333 or 0311) is opened by its
// path alone and takes no fsync: its file system is synced through a readable folder above it
// (syncfs). Where there is none, the file is reported: its name may come back.
void TestEraseCore::folderOpenedOnlyByPath_data() {
    QTest::addColumn<bool>("inRun");
    QTest::addColumn<bool>("readableAbove");
    QTest::addColumn<core::EraseStep>("step");
    QTest::newRow("alone, a readable folder above") << false << true << EraseStep::Done;
    QTest::newRow("alone, nothing readable above") << false << false << EraseStep::FolderSync;
    QTest::newRow("in a run, a readable folder above") << true << true << EraseStep::Done;
    QTest::newRow("in a run, nothing readable above") << true << false << EraseStep::FolderSync;
}

void TestEraseCore::folderOpenedOnlyByPath() {
    QFETCH(bool, inRun);
    QFETCH(bool, readableAbove);
    QTemporaryDir folder(m_folder.filePath("drop-box-XXXXXX"));
    const QString path = writeMarked(folder.filePath("posted"), 5000);
    SeamPosix sys;
    sys.folderUnreadable = true;
    sys.nothingReadableAbove = !readableAbove;
    const core::EraseResult result =
        inRun ? runThrough({path}, sys).front() : eraseListed(path, sys);
    QTEST(result.step, "step");
    QVERIFY(!nameExists(path));
    QCOMPARE(sys.folderSyncs.load(), 0);  // nothing to fsync: the folder is not open for reading
    if (readableAbove) QVERIFY(sys.syncfsCalls > 0);
    if (!readableAbove) QCOMPARE(result.error, EACCES);
}

// Direct reads refused below 4 KiB, as on a disk of 4 KiB logical sectors that claims 512
// bytes: every sample is read again in a larger unit, never skipped. Small files and tails are
// read as the whole block that holds them, and a disk that kept nothing is caught in each.
void TestEraseCore::readBackInTheDevicesUnit_data() {
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("lost");
    for (const qint64 size : {qint64(100), qint64(3000), qint64((1 << 20) + 100)}) {
        const QByteArray name = QByteArray::number(size) + " bytes";
        QTest::newRow(name + ", kept") << size << false;
        QTest::newRow(name + ", every write lost") << size << true;
    }
}

void TestEraseCore::readBackInTheDevicesUnit() {
    QFETCH(qint64, size);
    QFETCH(bool, lost);
    const QString path = writeMarked(m_folder.filePath("4k-sectors"), size);
    const QByteArray old = readAll(path) + QByteArray(1 << 17, '\0');
    SeamPosix sys;
    sys.unit = 512;
    std::vector<std::pair<off_t, size_t>> reads;
    sys.onRead = [&](void* buffer, size_t length, off_t offset) -> ssize_t {
        if (length % 4096 || offset % 4096) {
            errno = EINVAL;
            return -1;
        }
        reads.emplace_back(offset, length);
        if (!lost) return -2;
        std::memcpy(buffer, old.constData() + offset, length);
        return ssize_t(length);
    };
    const core::EraseResult result = eraseListed(path, sys);
    QVERIFY2(result.step == (lost ? EraseStep::NotKept : EraseStep::Done),
             core::stepName(result.step));
    QVERIFY(!nameExists(path));
    QVERIFY(!reads.empty());
    if (lost) return;
    // The block that holds the last byte of the data was read back.
    const off_t last = off_t(size - 1) / 4096 * 4096;
    QVERIFY(std::any_of(reads.begin(), reads.end(), [&](const auto& read) {
        return read.first <= last && last < read.first + off_t(read.second);
    }));
}

// One block in every MiB is read back, at a place drawn anew for each erasure: a disk cannot
// know which blocks to keep. A MiB lost in the middle of a file is caught.
void TestEraseCore::everyMiBIsSampledAtADrawnPlace() {
    constexpr qint64 kMiB = 1 << 20, kSize = 12 * kMiB;
    QList<std::set<off_t>> runs;
    for (int run = 0; run < 2; ++run) {
        const QString path = writeMarked(m_folder.filePath("sampled"), kSize);
        SeamPosix sys;
        std::set<off_t> offsets;
        sys.onRead = [&](void*, size_t, off_t offset) -> ssize_t {
            offsets.insert(offset);
            return -2;
        };
        QCOMPARE(eraseListed(path, sys).step, EraseStep::Done);
        for (qint64 mib = 0; mib < kSize / kMiB; ++mib)
            QVERIFY2(offsets.lower_bound(mib * kMiB) != offsets.lower_bound((mib + 1) * kMiB),
                     qPrintable(QStringLiteral("nothing read back in MiB %1").arg(mib)));
        runs << offsets;
    }
    QVERIFY2(runs[0] != runs[1], "the same places were read back twice");

    const QString path = writeMarked(m_folder.filePath("sampled"), kSize);
    const QByteArray old = readAll(path);
    SeamPosix sys;
    sys.onRead = [&](void* buffer, size_t length, off_t offset) -> ssize_t {
        if (offset < 7 * kMiB || offset >= 8 * kMiB) return -2;
        std::memcpy(buffer, old.constData() + offset, length);
        return ssize_t(length);
    };
    QCOMPARE(eraseListed(path, sys).step, EraseStep::NotKept);
}

// The file's own pages are dropped once it is synced, before it is read back, as btrfs may
// answer a direct read from them. Where they stay, or it cannot be told, the file is reported.
// A drop the system did not make at once (a page it held a moment) is asked again, for pages
// larger than the blocks read.
void TestEraseCore::cachedPagesAreDroppedBeforeTheReadBack_data() {
    QTest::addColumn<int>("cached");  // what asking for cached pages answers; -2 the truth
    QTest::addColumn<int>("missedDrops");
    QTest::addColumn<core::EraseStep>("step");
    QTest::newRow("dropped") << -2 << 0 << EraseStep::Done;
    QTest::newRow("dropped when asked again") << -2 << 1 << EraseStep::Done;
    QTest::newRow("still cached") << 1 << 0 << EraseStep::NotReadBack;
    QTest::newRow("cannot be told") << -1 << 0 << EraseStep::NotReadBack;
}

void TestEraseCore::cachedPagesAreDroppedBeforeTheReadBack() {
    QFETCH(int, cached);
    const QString path = writeMarked(m_folder.filePath("cached"), 300000);
    SeamPosix sys;
    sys.cached = cached;
    QFETCH(int, missedDrops);
    sys.missedDrops = missedDrops;
    const core::EraseResult result = eraseListed(path, sys);
    QTEST(result.step, "step");
    QVERIFY(!nameExists(path));
    const auto at = [&](const char* call) {
        return std::find(sys.order.begin(), sys.order.end(), call) - sys.order.begin();
    };
    QVERIFY2(at("fdatasync") < at("fadvise") && at("fadvise") < std::ptrdiff_t(sys.order.size()),
             "the pages were not dropped after the sync");
    if (result.step == EraseStep::Done) QVERIFY(at("fadvise") < at("pread"));
    if (result.step == EraseStep::NotReadBack)
        QVERIFY(core::describe(result).find("could not be read back") != std::string::npos);
}

// Rows of a mount table, as /proc/self/mountinfo gives them: which FUSE server keeps its data
// where. A block device as source is a local disk's driver; network servers are remote; any
// other server claims nothing.
void TestEraseCore::mountTableRows_data() {
    QTest::addColumn<QString>("row");  // the part after " - ": type, source, options
    QTest::addColumn<bool>("namesABlockDevice");
    QTest::addColumn<int>("kind");
    using K = core::Keeper;
    QTest::newRow("fuse2fs on a loop device")
        << "fuse.fuse2fs /dev/loop3 rw" << true << int(K::LocalDriver);
    QTest::newRow("ntfs-3g (fuseblk)") << "fuseblk /dev/sdb1 rw" << true << int(K::LocalDriver);
    QTest::newRow("sshfs") << "fuse.sshfs me@host:/home rw" << false << int(K::Remote);
    QTest::newRow("rclone") << "fuse.rclone drive: rw" << false << int(K::Remote);
    QTest::newRow("davfs2") << "fuse https://host/dav rw" << false << int(K::Remote);
    QTest::newRow("bindfs") << "fuse.bindfs /home/me rw" << false << int(K::Unknown);
    QTest::newRow("mergerfs") << "fuse.mergerfs a:b rw" << false << int(K::Unknown);
    QTest::newRow("the document portal") << "fuse.portal /dev/fuse rw" << false << int(K::Unknown);
}

void TestEraseCore::mountTableRows() {
    QFETCH(QString, row);
    QFETCH(bool, namesABlockDevice);
    QFETCH(int, kind);
    const dev_t device = makedev(0, 77);
    const std::string table =
        "22 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
        "97 22 0:77 / /mnt/my\\040disk rw,nosuid - " +
        row.toStdString() + "\n";
    std::string type, source;
    QVERIFY(!core::mountRowOf(table, makedev(0, 78), type, source));
    QVERIFY(core::mountRowOf(table, device, type, source));
    QCOMPARE(QString::fromStdString(type + ' ' + source), row.section(' ', 0, 1));
    core::FuseSource found;
    found.device = namesABlockDevice ? makedev(7, 3) : 0;
    const core::FileSystemRow* served = core::fuseRowOf(type, source, found);
    QCOMPARE(int(served ? served->keeper : core::Keeper::Unknown), kind);
    // The table's escapes are undone.
    QVERIFY(core::mountRowOf("1 1 0:5 / / rw - fuse.x /a\\040b rw\n", makedev(0, 5), type, source));
    QCOMPARE(source, std::string("/a b"));
}

// Which row of the table a FUSE mount reads, by its type, its source and what the source is. A
// server the table does not name has no row: its files are reported, never counted.
void TestEraseCore::fuseServersByTheirRows_data() {
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("is");  // "device", "folder" or "" (neither)
    QTest::addColumn<QString>("onDevice");
    QTest::addColumn<QString>("row");  // the row's name; empty for none
    QTest::newRow("ntfs-3g") << "fuseblk"
                             << "/dev/sdb1"
                             << "device"
                             << "ntfs"
                             << "ntfs-3g";
    QTest::newRow("exfat-fuse") << "fuseblk"
                                << "/dev/sdb1"
                                << "device"
                                << "exfat"
                                << "exfat-fuse";
    QTest::newRow("fuseblk, device unread") << "fuseblk"
                                            << "/dev/sdb1"
                                            << "device"
                                            << ""
                                            << "another driver of a block device (fuseblk)";
    QTest::newRow("fuse2fs on a device") << "fuse.fuse2fs"
                                         << "/dev/loop3"
                                         << "device"
                                         << ""
                                         << "fuse2fs";
    QTest::newRow("fuse2fs named after ext4") << "fuse.ext4"
                                              << "/dev/loop3"
                                              << "device"
                                              << ""
                                              << "fuse2fs";
    QTest::newRow("fuse2fs on an image file") << "fuse.ext4"
                                              << "disk.img"
                                              << ""
                                              << ""
                                              << "";
    QTest::newRow("bindfs, named by its folder")
        << "fuse"
        << "/srv/shared"
        << "folder"
        << ""
        << "a folder passed through (bindfs, or a server whose source is a folder)";
    QTest::newRow("bindfs") << "fuse.bindfs"
                            << "/srv/shared"
                            << "folder"
                            << ""
                            << "bindfs";
    QTest::newRow("mergerfs") << "fuse.mergerfs"
                              << "a:b"
                              << ""
                              << ""
                              << "mergerfs";
    QTest::newRow("document portal") << "fuse.portal"
                                     << "portal"
                                     << ""
                                     << ""
                                     << "the desktop's document portal";
    QTest::newRow("sshfs") << "fuse.sshfs"
                           << "me@host:/home"
                           << ""
                           << ""
                           << "a network server (sshfs, rclone, s3fs, davfs2, ...)";
    QTest::newRow("davfs2, by its address")
        << "fuse"
        << "https://host/dav"
        << ""
        << ""
        << "a network server (sshfs, rclone, s3fs, davfs2, ...)";
    QTest::newRow("virtiofs") << "virtiofs"
                              << "share"
                              << ""
                              << ""
                              << "virtiofs";
    QTest::newRow("a server no row names") << "fuse.strangefs"
                                           << "/dev/fuse"
                                           << ""
                                           << ""
                                           << "";
    QTest::newRow("fuse naming no folder") << "fuse"
                                           << "something"
                                           << ""
                                           << ""
                                           << "";
}

void TestEraseCore::fuseServersByTheirRows() {
    QFETCH(QString, type);
    QFETCH(QString, source);
    QFETCH(QString, is);
    QFETCH(QString, onDevice);
    QFETCH(QString, row);
    core::FuseSource found;
    found.device = is == "device" ? makedev(8, 17) : 0;
    found.folder = is == "folder";
    found.onDevice = onDevice.toStdString();
    const core::FileSystemRow* got =
        core::fuseRowOf(type.toStdString(), source.toStdString(), found);
    QCOMPARE(QString(got ? got->name : ""), row);
}

// A file system the table does not know is never counted: its file is erased as anywhere, and
// the sentence names its type.
void TestEraseCore::unknownFileSystemsAreNamed_data() {
    QTest::addColumn<long>("type");
    QTest::addColumn<QString>("mountType");
    QTest::addColumn<QString>("named");
    QTest::newRow("a kernel type no row names") << long(0x12345678) << ""
                                                << "type 0x12345678";
    QTest::newRow("a FUSE server no row names") << long(core::kFuseMagic) << "fuse.strangefs"
                                                << "fuse.strangefs";
}

void TestEraseCore::unknownFileSystemsAreNamed() {
    QFETCH(long, type);
    QFETCH(QString, mountType);
    QFETCH(QString, named);
    const QString path = writeMarked(m_folder.filePath("unknown"), 5000);
    FaultyPosix sys;
    sys.fsType = type;
    sys.mountType = mountType.toStdString();
    const core::EraseResult result = eraseListed(path, sys);
    QVERIFY2(result.step == EraseStep::UnknownFileSystem, core::stepName(result.step));
    QVERIFY(!result.erased());
    QVERIFY2(!nameExists(path), "erased as anywhere, and told");
    const QString said = QString::fromStdString(core::describe(result));
    QVERIFY2(said.contains("(" + named + ")"), qPrintable(said));
}

// The README carries the table as a person reads it, made from the rows themselves.
void TestEraseCore::fileSystemTableIsInTheReadme() {
    QFile readme(QStringLiteral(TFE_README));
    QVERIFY2(readme.open(QIODevice::ReadOnly), TFE_README);
    const QString text = QString::fromUtf8(readme.readAll());
    const QString table = QString::fromStdString(core::fileSystemTableText());
    if (!text.contains(table)) std::fputs(qPrintable("The erasure's table:\n" + table), stdout);
    QVERIFY2(text.contains(table), "the README's table of file systems is not the erasure's");
}

// Files on FUSE mounts, told apart by their mount table row: a driver of a block device has
// that device's cache dropped and is counted; where a user may not open the device, it is
// counted as well; any other failure to drop it is reported (out of descriptors, it waits
// first: see checksThatCannotBeMade). Remote servers say "another
// machine"; others claim nothing.
void TestEraseCore::userSpaceFileSystemsByWhatServesThem_data() {
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("source");
    QTest::addColumn<int>("dropError");
    QTest::addColumn<core::EraseStep>("step");
    QTest::newRow("fuse2fs on a loop device") << "fuse.fuse2fs"
                                              << "/dev/loop-tfe" << 0 << EraseStep::Done;
    QTest::newRow("its device not ours to open") << "fuse.fuse2fs"
                                                 << "/dev/loop-tfe" << EACCES << EraseStep::Done;
    QTest::newRow("its cache not dropped") << "fuse.fuse2fs"
                                           << "/dev/loop-tfe" << EIO << EraseStep::NotReadBack;
    QTest::newRow("sshfs") << "fuse.sshfs"
                           << "me@host:/home" << 0 << EraseStep::Remote;
    QTest::newRow("bindfs") << "fuse.bindfs"
                            << "/home/me" << 0 << EraseStep::KeeperUnknown;
}

void TestEraseCore::userSpaceFileSystemsByWhatServesThem() {
    QFETCH(QString, type);
    QFETCH(QString, source);
    QFETCH(int, dropError);
    const QString path = writeMarked(m_folder.filePath("served"), 20000);
    SeamPosix sys;
    sys.fsType = 0x65735546;  // FUSE
    sys.rowType = type.toStdString();
    sys.rowSource = source.toStdString();
    sys.blockNode = "/dev/loop-tfe";
    sys.blockDevice = makedev(7, 42);
    sys.dropError = dropError;
    const core::EraseResult result = eraseListed(path, sys);
    QTEST(result.step, "step");
    QVERIFY(!nameExists(path));
    const bool driver = source.startsWith("/dev/");
    QCOMPARE(sys.dropped, driver ? std::vector<dev_t>{makedev(7, 42)} : std::vector<dev_t>{});
    const std::string said = core::describe(result);
    if (result.step == EraseStep::KeeperUnknown) {
        QVERIFY(said.find("does not tell whether it keeps its data on this computer") !=
                std::string::npos);
        QVERIFY(said.find("another machine") == std::string::npos);
    }
    if (result.step == EraseStep::Remote)
        QVERIFY(said.find("another machine") != std::string::npos);
}

// A run that lets an erasure out of descriptors wait a given number of times, and counts how
// often it was asked and whether the file's content was gone by then.
class CountingRun : public core::EraseRun {
public:
    explicit CountingRun(int waits) : m_waits(waits) {}
    int asked = 0, askedOnceDestroyed = 0;
    bool stopped() override { return false; }
    bool admit(int64_t) override { return true; }
    void touching() override {}
    bool waitForDescriptors(bool destroyed) override {
        ++asked;
        if (destroyed) ++askedOnceDestroyed;
        return asked <= m_waits;
    }
    void enterFileSystem(int, bool, dev_t) override {}
    bool handOverFolder(int, bool, dev_t, ino_t) override { return false; }

private:
    const int m_waits;
};

// A check that cannot be made never passes: out of descriptors it waits as an open does, and
// what still cannot be told is reported, never counted. A user's mount whose device may not be
// opened is the one case counted on the read-back alone.
void TestEraseCore::checksThatCannotBeMade_data() {
    QTest::addColumn<QString>("check");  // "journal" (ext4's options) or "cache" (FUSE device)
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("waits");  // how often the run lets the erasure wait for descriptors
    QTest::addColumn<core::EraseStep>("step");
    QTest::addColumn<bool>("intact");  // the file left as it was
    QTest::newRow("journal: out of descriptors")
        << "journal" << EMFILE << 0 << EraseStep::Inspect << true;
    QTest::newRow("journal: unreadable")
        << "journal" << EIO << 0 << EraseStep::JournalUnknown << false;
    QTest::newRow("cache: out of descriptors, one comes free")
        << "cache" << EMFILE << 1 << EraseStep::Done << false;
    QTest::newRow("cache: out of descriptors for good")
        << "cache" << EMFILE << 0 << EraseStep::NotReadBack << false;
    QTest::newRow("cache: device failed") << "cache" << EIO << 0 << EraseStep::NotReadBack << false;
    QTest::newRow("cache: device not the user's")
        << "cache" << EACCES << 0 << EraseStep::Done << false;
}

void TestEraseCore::checksThatCannotBeMade() {
    QFETCH(QString, check);
    QFETCH(int, error);
    QFETCH(int, waits);
    const QString path = writeMarked(m_folder.filePath("unchecked"), 5000);
    const QByteArray before = readAll(path);
    FaultyPosix sys;
    int drops = 0;
    if (check == "journal") {
        sys.fsType = 0xEF53;  // ext4
        sys.fileFlags = 0;
        sys.failJournal = error;
    } else {
        sys.fsType = 0x65735546;  // FUSE on this disk's block device, as fuseblk is
        sys.beforeCall = [&](const char* call) {
            // Out of descriptors only until the run's first wait is over.
            if (std::strcmp(call, "dropDeviceCache") == 0 && ++drops > 1 && error == EMFILE)
                sys.failDrop = 0;
        };
        sys.failDrop = error;
    }
    CountingRun run(waits);
    const core::EraseResult result = core::eraseFile(listed(path), sys, nullptr, &run);
    QTEST(result.step, "step");
    QFETCH(bool, intact);
    QCOMPARE(readAll(path), intact ? before : QByteArray());
    QCOMPARE(nameExists(path), intact);
    // Once the content is gone, the wait is one that a stop does not cut short.
    if (error == EMFILE && check == "cache")
        QVERIFY(run.askedOnceDestroyed >= 1 && run.askedOnceDestroyed == run.asked);
    if (!result.erased()) QCOMPARE(result.error, error);
}

QTEST_GUILESS_MAIN(TestEraseCore)
#include "tst_erasecore.moc"
