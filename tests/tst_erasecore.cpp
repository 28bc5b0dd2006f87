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
    void nameSwappedForAnotherFileIsLeftAlone();
    void contentIsGoneFromTheDisk();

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
    QTest::newRow("immutable") << "immutable" << 100LL << EraseStep::Open << "intact";
    QTest::newRow("append-only") << "append-only" << 100LL << EraseStep::Open << "intact";
    QTest::newRow("missing file") << "missing" << 0LL << EraseStep::AlreadyGone << "nothing";
    QTest::newRow("missing folder") << "missing folder" << 0LL << EraseStep::Inspect << "nothing";
    QTest::newRow("empty path") << "empty" << 0LL << EraseStep::BadPath << "nothing";
    QTest::newRow("relative path") << "relative" << 100LL << EraseStep::BadPath << "intact";
    QTest::newRow("symbolic link") << "link" << 100LL << EraseStep::NotRegular << "intact";
    QTest::newRow("dangling link") << "dangling" << 0LL << EraseStep::NotRegular << "name";
    QTest::newRow("directory") << "directory" << 0LL << EraseStep::NotRegular << "name";
    QTest::newRow("fifo") << "fifo" << 0LL << EraseStep::NotRegular << "name";
    QTest::newRow("device") << "device" << 0LL << EraseStep::NotRegular << "name";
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

    if (kind == "file" || kind == "read-only" || kind == "relative" || kind == "locked folder" ||
        kind == "immutable" || kind == "append-only") {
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
    }
    if (kind == "read-only")
        QVERIFY(QFile::setPermissions(file, QFile::ReadOwner | QFile::ReadGroup));
    if (kind == "relative") {
        QVERIFY(QDir::setCurrent(folder.path()));
        path = QStringLiteral("victim.dat");
    }
    if (kind == "locked folder")  // as root this folder stops nothing; as a user it would
        QVERIFY(QFile::setPermissions(folder.path(), QFile::ReadOwner | QFile::ExeOwner));
    // chattr needs root and a file system with attributes; the flag comes off again below.
    const QString attribute = kind == "immutable" ? "+i" : kind == "append-only" ? "+a" : "";
    if (!attribute.isEmpty() && QProcess::execute("chattr", {attribute, file}) != 0)
        QSKIP("cannot set file attributes here (needs root and a file system that has them)");
    if (QFileInfo(file).isFile()) before = readAll(file);
    const bool lockedAsUser = kind == "locked folder" && ::geteuid() != 0;

    const core::EraseResult result = core::eraseFile(QFile::encodeName(path).toStdString());
    QDir::setCurrent(QDir::rootPath());
    if (!attribute.isEmpty())
        QProcess::execute("chattr", {QString(attribute).replace('+', '-'), file});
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

// A file put in place of the listed one between the steps is not touched.
void TestEraseCore::nameSwappedForAnotherFileIsLeftAlone() {
    const QString path = writeMarked(m_folder.filePath("swapped"), 5000);
    const QString other = writeMarked(m_folder.filePath("other"), 300, "KEEP-ME");
    const QByteArray kept = readAll(other);
    FaultyPosix sys;
    sys.onOpen = [&](const char* name, int flags) {
        if ((flags & O_ACCMODE) == O_WRONLY) ::rename(QFile::encodeName(other).constData(), name);
        return -2;
    };
    QCOMPARE(core::eraseFile(QFile::encodeName(path).toStdString(), sys).step, EraseStep::Replaced);
    QCOMPARE(readAll(path), kept);
}

namespace {

bool run(const QString& program, const QStringList& arguments, QString* why) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        *why = program + ' ' + arguments.join(' ') + ": " +
               QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
        return false;
    }
    return true;
}

}  // namespace

// On a real ext4 file system in a loop-mounted image: after erasing, the raw image holds not
// one copy of the markers, while a file merely deleted leaves its marker behind.
void TestEraseCore::contentIsGoneFromTheDisk() {
    if (::geteuid() != 0) QSKIP("mounting a disk image needs root; the on-disk check did not run");
    QTemporaryDir work;
    const QString image = work.filePath("disk.img");
    const QString mountPoint = work.filePath("mnt");
    QVERIFY(QDir().mkpath(mountPoint));
    {
        QFile file(image);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.resize(32 << 20));
    }
    QString why;
    if (!run("mkfs.ext4", {"-q", "-F", image}, &why)) QSKIP(qPrintable("no ext4 image: " + why));
    if (!run("mount", {"-o", "loop", image, mountPoint}, &why))
        QSKIP(qPrintable("cannot mount a loop device here: " + why));

    const QList<qint64> sizes{100, 5000, 3 * 4096, 200 * 1024 + 17};
    QStringList erasedFiles;
    for (int i = 0; i < sizes.size(); ++i)
        erasedFiles << writeMarked(mountPoint + "/secret-" + QString::number(i), sizes[i],
                                   "TOVRIN-SECRET-MARKER-" + QByteArray::number(i) + "|");
    const QString control = writeMarked(mountPoint + "/control", 5000, "TOVRIN-CONTROL-MARKER|");
    ::sync();
    QStringList failures;
    for (const QString& path : erasedFiles) {
        const core::EraseResult result = core::eraseFile(QFile::encodeName(path).toStdString());
        if (!result.erased()) failures << path + ": " + core::stepName(result.step);
    }
    QFile::remove(control);
    ::sync();
    const bool unmounted = run("umount", {mountPoint}, &why);
    QVERIFY2(failures.isEmpty(), qPrintable(failures.join('\n')));
    QVERIFY2(unmounted, qPrintable(why));

    const QByteArray raw = readAll(image);
    QCOMPARE(raw.size(), 32 << 20);
    QVERIFY2(raw.contains("TOVRIN-CONTROL-MARKER|"), "the search cannot see a deleted file");
    for (int i = 0; i < sizes.size(); ++i)
        QVERIFY2(!raw.contains("TOVRIN-SECRET-MARKER-" + QByteArray::number(i)),
                 qPrintable("marker " + QString::number(i) + " is still in the image"));
}

QTEST_GUILESS_MAIN(TestEraseCore)
#include "tst_erasecore.moc"
