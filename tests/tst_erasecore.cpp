#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QProcess>
#include <QTest>

#include "ErasureFixture.h"
#include "core/EraseFile.h"

using core::EraseStep;

Q_DECLARE_METATYPE(core::EraseStep)

// Erasing one file through the core, on real files and with faults injected.
class TestEraseCore : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void paths_data();
    void paths();
    void hardLinkedDataIsOverwrittenForEveryName();
    void sparseFileIsNotFilledIn();
    void shortWritesAreLooped();
    void faults_data();
    void faults();
    void fdatasyncFallsBackToFsyncOnlyWhereUnsupported();
    void nameSwappedForAnotherFileIsLeftAlone_data();
    void nameSwappedForAnotherFileIsLeftAlone();
    void folderSwappedBetweenSteps_data();
    void folderSwappedBetweenSteps();
    void kernelFileSystemsAreRefused_data();
    void kernelFileSystemsAreRefused();
    void fileOpenElsewhere_data();
    void fileOpenElsewhere();
    void rewriteElsewhereIsReported_data();
    void rewriteElsewhereIsReported();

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
    QTest::newRow("missing file") << "missing" << 0LL << EraseStep::AlreadyGone << "nothing";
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

    const core::EraseResult result = core::eraseFile(QFile::encodeName(path).toStdString());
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
    QVERIFY(core::eraseFile(QFile::encodeName(first).toStdString()).erased());
    QVERIFY(!nameExists(first));
    QVERIFY(nameExists(second));
    QCOMPARE(QFileInfo(second).size(), 0);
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
    const core::EraseResult result = core::eraseFile(QFile::encodeName(path).toStdString(), sys);
    QCOMPARE(result.step, EraseStep::Done);
    QVERIFY(sys.written >= 18);
    QVERIFY2(sys.written <= 1 << 20, qPrintable(QString::number(sys.written.load())));
}

void TestEraseCore::shortWritesAreLooped() {
    const qint64 size = 3 * m_block + 123;
    const QString path = writeMarked(m_folder.filePath("short-writes"), size);
    FaultyPosix sys;
    sys.onWrite = [](size_t asked) { return ssize_t(std::min<size_t>(asked, 1000)); };
    QCOMPARE(core::eraseFile(QFile::encodeName(path).toStdString(), sys).step, EraseStep::Done);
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
    QTest::newRow("second open EACCES") << "reopen" << EACCES << EraseStep::Open;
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
    const core::EraseResult result = core::eraseFile(QFile::encodeName(path).toStdString(), sys);
    QTEST(result.step, "step");
    QCOMPARE(result.error, error);
    QVERIFY(!result.erased());
    QVERIFY2(nameExists(path), "a file whose erasure failed must stay in place");
}

void TestEraseCore::fdatasyncFallsBackToFsyncOnlyWhereUnsupported() {
    FaultyPosix unsupported;
    unsupported.failSync = EINVAL;
    const QString a = writeMarked(m_folder.filePath("sync-a"), 100);
    QCOMPARE(core::eraseFile(QFile::encodeName(a).toStdString(), unsupported).step,
             EraseStep::Done);
    QCOMPARE(unsupported.fsyncCalls.load(), 1);

    FaultyPosix broken;  // after EIO a second sync could claim success for lost data
    broken.failSync = EIO;
    const QString b = writeMarked(m_folder.filePath("sync-b"), 100);
    QCOMPARE(core::eraseFile(QFile::encodeName(b).toStdString(), broken).step, EraseStep::Sync);
    QCOMPARE(broken.fsyncCalls.load(), 0);
}

// A file put in place of the listed one between the steps is not touched: before the second
// open, and just before the deletion (the name then stays, holding the other file).
void TestEraseCore::nameSwappedForAnotherFileIsLeftAlone_data() {
    QTest::addColumn<QString>("call");
    QTest::addColumn<int>("occurrence");
    QTest::newRow("before the second open") << "openat" << 2;
    QTest::newRow("before the deletion") << "fstatat" << 2;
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
    const core::EraseResult result = core::eraseFile(QFile::encodeName(path).toStdString(), sys);
    QVERIFY2(result.step == EraseStep::Replaced, core::stepName(result.step));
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
    if (!core::eraseFile(QFile::encodeName(path).toStdString(), sys).erased())
        qFatal("a plain erasure failed");
    return calls;
}

}  // namespace

// The folder is swapped for a link to another folder holding a file of the same name, between
// any two calls after the folder was opened: every step still works on the listed file, and
// nothing reaches the other one.
void TestEraseCore::folderSwappedBetweenSteps_data() {
    QTest::addColumn<int>("swapAt");
    const int calls = callsOfOneErasure(m_folder.path());
    for (int i = 2; i <= calls; ++i) QTest::addRow("before call %d of %d", i, calls) << i;
}

void TestEraseCore::folderSwappedBetweenSteps() {
    QFETCH(int, swapAt);
    QTemporaryDir root(m_folder.filePath("race-XXXXXX"));
    QVERIFY(QDir(root.path()).mkdir("listed"));
    QVERIFY(QDir(root.path()).mkdir("elsewhere"));
    const QString listed = writeMarked(root.filePath("listed/f"), 5000);
    const QString outside = writeMarked(root.filePath("elsewhere/f"), 5000, "KEEP-ME");
    const QByteArray kept = readAll(outside);
    FaultyPosix sys;
    int calls = 0;
    sys.beforeCall = [&](const char*) {
        if (++calls != swapAt) return;
        QVERIFY(QDir(root.path()).rename("listed", "moved-away"));
        QVERIFY(QFile::link(root.filePath("elsewhere"), root.filePath("listed")));
    };
    const core::EraseResult result = core::eraseFile(QFile::encodeName(listed).toStdString(), sys);
    QVERIFY2(result.step == EraseStep::Done, core::stepName(result.step));
    QCOMPARE(readAll(outside), kept);
    QVERIFY(!nameExists(root.filePath("moved-away/f")));
}

// The kernel's own file systems are refused before anything is opened for writing; the
// others, including those that cannot say where data lies, are erased.
void TestEraseCore::kernelFileSystemsAreRefused_data() {
    QTest::addColumn<long>("type");
    QTest::addColumn<bool>("refused");
    const struct {
        const char* name;
        long type;
        bool refused;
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
        {"tmpfs", 0x01021994, false},
        {"fuse", 0x65735546, false},
        {"nfs", 0x6969, false},
        {"ext4", 0xef53, false},
        {"xfs", 0x58465342, false},
    };
    for (const auto& row : rows) QTest::newRow(row.name) << row.type << row.refused;
}

void TestEraseCore::kernelFileSystemsAreRefused() {
    QFETCH(long, type);
    QFETCH(bool, refused);
    const QString path = writeMarked(m_folder.filePath("kernel-file"), 4096);
    const QByteArray before = readAll(path);
    FaultyPosix sys;
    sys.fsType = type;
    int writableOpens = 0;
    sys.onOpen = [&](const char*, int flags) {
        if ((flags & O_ACCMODE) != O_RDONLY) ++writableOpens;
        return -2;
    };
    const core::EraseResult result = core::eraseFile(QFile::encodeName(path).toStdString(), sys);
    if (!refused) {
        QVERIFY2(result.step == EraseStep::Done, core::stepName(result.step));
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
    const core::EraseResult result = core::eraseFile(QFile::encodeName(path).toStdString(), sys);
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

// Answers FIEMAP with one extent per call: `before` for the first, `after` for the next.
struct FakeExtents {
    quint64 before, after;
    quint32 flags;
    int calls = 0;
    int operator()(struct fiemap* map) {
        map->fm_mapped_extents = 1;
        map->fm_extents[0].fe_logical = 0;
        map->fm_extents[0].fe_physical = calls++ == 0 ? before : after;
        map->fm_extents[0].fe_length = 8192;
        map->fm_extents[0].fe_flags = flags | FIEMAP_EXTENT_LAST;
        return 0;
    }
};

}  // namespace

// A file whose new data did not land on its old blocks is still cut and deleted, but it is
// not reported as erased: its old content may be on the disk.
void TestEraseCore::rewriteElsewhereIsReported_data() {
    QTest::addColumn<long>("type");
    QTest::addColumn<QString>("extents");  // "moved", "same", "shared", "inline", "none"
    QTest::addColumn<bool>("inPlace");
    const long ext4 = 0xef53, btrfs = long(0x9123683e), overlay = 0x794c7630, zfs = 0x2fc12fc1,
               tmpfs = 0x01021994;
    QTest::newRow("ext4, same blocks") << ext4 << "same" << true;
    QTest::newRow("ext4, inline data") << ext4 << "inline" << true;
    QTest::newRow("ext4, blocks moved") << ext4 << "moved" << false;
    QTest::newRow("xfs, reflinked copy") << 0x58465342L << "shared" << false;
    QTest::newRow("btrfs, new blocks") << btrfs << "moved" << false;
    QTest::newRow("btrfs, inline data") << btrfs << "inline" << false;
    QTest::newRow("btrfs, no extent map") << btrfs << "none" << false;
    QTest::newRow("btrfs nodatacow, same blocks") << btrfs << "same" << true;
    QTest::newRow("overlay") << overlay << "same" << false;
    QTest::newRow("zfs") << zfs << "none" << false;
    QTest::newRow("tmpfs, no extent map") << tmpfs << "none" << true;
}

void TestEraseCore::rewriteElsewhereIsReported() {
    QFETCH(long, type);
    QFETCH(QString, extents);
    QFETCH(bool, inPlace);
    const QString path = writeMarked(m_folder.filePath("cow"), 5000);
    FaultyPosix sys;
    sys.fsType = type;
    const quint32 flags = extents == "shared" ? FIEMAP_EXTENT_SHARED
                          : extents == "inline"
                              ? FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_NOT_ALIGNED
                              : 0;
    FakeExtents fake{1 << 20, extents == "moved" ? 2u << 20 : 1u << 20, flags};
    if (extents == "none")
        sys.onFiemap = [](struct fiemap*) {
            errno = EOPNOTSUPP;
            return -1;
        };
    else
        sys.onFiemap = std::ref(fake);
    const core::EraseResult result = core::eraseFile(QFile::encodeName(path).toStdString(), sys);
    QVERIFY2(result.step == (inPlace ? EraseStep::Done : EraseStep::NotInPlace),
             core::stepName(result.step));
    QCOMPARE(result.erased(), inPlace);
    QVERIFY2(!nameExists(path), "the file must be deleted either way");
    QVERIFY(sys.written.load() >= 5000);
}

QTEST_GUILESS_MAIN(TestEraseCore)
#include "tst_erasecore.moc"
