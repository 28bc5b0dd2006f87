#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <atomic>
#include <thread>

#include "ErasureFixture.h"
#include "core/EraseEngine.h"
#include "core/FileSystem.h"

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
    void largeFilesAreNotFalselyReported_data();
    void largeFilesAreNotFalselyReported();
    void overlayLowerLayerIsReported();
    void folderSwappedWhileErasing_data();
    void folderSwappedWhileErasing();
    void userFolderSwappedForRootOnlyFolder();
    void nameExchangedWhileErasing();
};

namespace {

bool run(const QString& program, const QStringList& arguments, QString* why) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        *why = program + ' ' + arguments.join(' ') + ": " + process.errorString() + ": " +
               QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
        return false;
    }
    return true;
}

QByteArray native(const QString& path) { return QFile::encodeName(path); }

bool exchange(const QString& a, const QString& b) {
    return ::renameat2(AT_FDCWD, native(a), AT_FDCWD, native(b), RENAME_EXCHANGE) == 0;
}

// A file system made in a disk image and mounted through a loop device for one test; unmounted
// when it goes. `why` says what this machine lacks when it could not be made.
class DiskImage {
public:
    DiskImage(const QString& type, int megabytes, const QString& options, QString& why)
        : m_image(m_work.filePath("disk.img")), m_mountPoint(m_work.filePath("mnt")) {
        if (::geteuid() != 0) {
            why = "mounting a disk image needs root";
            return;
        }
        if (QStandardPaths::findExecutable("mkfs." + type, {"/usr/sbin", "/sbin"}).isEmpty()) {
            why = "no mkfs." + type + " here";
            return;
        }
        QDir().mkpath(m_mountPoint);
        QFile file(m_image);
        if (!file.open(QIODevice::WriteOnly) || !file.resize(qint64(megabytes) << 20)) {
            why = "cannot make a disk image: " + file.errorString();
            return;
        }
        file.close();
        const QStringList force =
            type == "ext4" ? QStringList{"-q", "-F"} : QStringList{"-q", "-f"};
        if (!run("mkfs." + type, force + QStringList{m_image}, &why)) {
            why = "no " + type + " image: " + why;
            return;
        }
        // One loop device for the image's whole life, so that a remount gets the same device.
        QProcess losetup;
        losetup.start("losetup", {"--find", "--show", m_image});
        if (!losetup.waitForFinished(60000) || losetup.exitCode() != 0) {
            why = "no loop device here: " + QString::fromLocal8Bit(losetup.readAllStandardError());
            return;
        }
        m_device = QString::fromLocal8Bit(losetup.readAllStandardOutput()).trimmed();
        why = mount(options);
    }
    ~DiskImage() {
        unmount(nullptr);
        QString why;
        if (!m_device.isEmpty()) run("losetup", {"-d", m_device}, &why);
    }

    // Mounts the image again with these options; empty, or what went wrong.
    QString mount(const QString& options) {
        QString why;
        if (!unmount(&why)) return why;
        const QStringList given = options.isEmpty() ? QStringList() : QStringList{"-o", options};
        if (!run("mount", given + QStringList{m_device, m_mountPoint}, &why))
            return "cannot mount a loop device here: " + why;
        m_mounted = true;
        return {};
    }

    QString path(const QString& name) const { return m_mountPoint + '/' + name; }

    bool unmount(QString* why) {
        if (!m_mounted) return true;
        ::sync();
        QString reason;
        m_mounted = !run("umount", {m_mountPoint}, &reason);
        if (why) *why = reason;
        return !m_mounted;
    }

    // Searches the raw image (or only these ranges of it: offset, length), a piece at a time,
    // for each marker; returns those found.
    QList<QByteArray> find(const QList<QByteArray>& markers,
                           QList<QPair<qint64, qint64>> ranges = {}) const {
        QList<QByteArray> found;
        QFile file(m_image);
        if (!file.open(QIODevice::ReadOnly)) qFatal("cannot read the disk image");
        if (ranges.isEmpty()) ranges = {{0, file.size()}};
        qsizetype overlap = 0;
        for (const QByteArray& marker : markers) overlap = std::max(overlap, marker.size());
        for (const auto& [offset, length] : ranges) {
            QByteArray carried;
            file.seek(offset);
            for (qint64 done = 0; done < length;) {
                const QByteArray read = file.read(std::min<qint64>(16 << 20, length - done));
                if (read.isEmpty()) break;
                done += read.size();
                const QByteArray piece = carried + read;
                for (const QByteArray& marker : markers)
                    if (!found.contains(marker) && piece.contains(marker)) found << marker;
                carried = piece.right(overlap);
            }
        }
        return found;
    }

private:
    QTemporaryDir m_work;
    QString m_image;
    QString m_mountPoint;
    QString m_device;
    bool m_mounted = false;
};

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
QList<core::EraseResult> eraseAll(const QList<core::ListedFile>& entries, unsigned workers = 8) {
    core::EraseEngine engine(workers);
    QList<core::EraseResult> results;
    int submitted = 0;
    while (results.size() < entries.size()) {
        while (submitted < entries.size() && engine.submit(entries[submitted])) ++submitted;
        results << engine.waitNext();
    }
    return results;
}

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
}

void TestEraseDisk::contentIsGoneFromTheDisk() {
    QFETCH(QString, type);
    QFETCH(int, megabytes);
    QFETCH(QString, options);
    QFETCH(QString, shape);
    QFETCH(core::EraseStep, step);
    QString why;
    DiskImage disk(type, megabytes, options, why);
    if (!why.isEmpty()) QSKIP(qPrintable(why));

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

// Large files lie in several extents that the file system may report cut at one place before
// the overwrite and merged after it. Several are erased at once; none may be reported as not
// overwritten in place, and nothing of them may be left.
void TestEraseDisk::largeFilesAreNotFalselyReported_data() {
    QTest::addColumn<QString>("type");
    QTest::newRow("ext4") << "ext4";
    QTest::newRow("xfs") << "xfs";
}

void TestEraseDisk::largeFilesAreNotFalselyReported() {
    QFETCH(QString, type);
    QString why;
    DiskImage disk(type, 2048, "", why);
    if (!why.isEmpty()) QSKIP(qPrintable(why));
    const QList<QByteArray> markers{"TOVRIN-LARGE-0|", "TOVRIN-LARGE-1|", "TOVRIN-LARGE-2|",
                                    "TOVRIN-LARGE-2-ZEROED|"};
    QList<core::ListedFile> entries;
    entries << listed(writeMarked(disk.path("256-MiB"), 256 << 20, markers[0]));
    entries << listed(writeMarked(disk.path("1-GiB"), 1 << 30, markers[1]));
    writeZeroRanged(disk.path("zero-ranged"), 256 << 20, markers[2], markers[3], 64 << 20,
                    160 << 20);
    entries << listed(disk.path("zero-ranged"));
    ::sync();
    const QList<core::EraseResult> results = eraseAll(entries, 3);
    QStringList wrong;
    for (int i = 0; i < results.size(); ++i)
        if (results[i].step != EraseStep::Done)
            wrong << QString::fromStdString(entries[i].path) + ": " +
                         core::stepName(results[i].step);
    QVERIFY2(disk.unmount(&why), qPrintable(why));
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join('\n')));
    const QList<QByteArray> left = disk.find(markers);
    QVERIFY2(left.isEmpty(), qPrintable("still in the image: " + left.join(", ")));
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
    const QList<core::EraseResult> results = eraseAll(entries);
    stop = true;
    swapper.join();
    if (readAll(listedDir + "/.which") != "listed") QVERIFY(exchange(a, b));  // put back
    QVERIFY2(swaps > (swap == "mount" ? 2 : 50), "the swapping thread hardly ran");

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

// Root erases files that a user listed in the user's own folder. The user, in a process of their
// own, keeps exchanging that folder with a link to a root-only folder holding files of the same
// names. Not one root-only file may be touched.
void TestEraseDisk::userFolderSwappedForRootOnlyFolder() {
    if (::geteuid() != 0) QSKIP("acting as root and as a user needs root");
    constexpr uid_t kUser = 65534;  // nobody
    QTemporaryDir base;
    QVERIFY(::chmod(native(base.path()), 0711) == 0);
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

    auto* swaps = static_cast<std::atomic<long>*>(::mmap(nullptr, sizeof(std::atomic<long>),
                                                         PROT_READ | PROT_WRITE,
                                                         MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    QVERIFY(swaps != MAP_FAILED);
    new (swaps) std::atomic<long>(0);
    const QByteArray docsPath = native(docs), linkPath = native(link);
    const pid_t user = ::fork();
    QVERIFY(user >= 0);
    if (user == 0) {  // the user: only async-signal-safe calls from here
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kUser, kUser, kUser) != 0 ||
            ::setresuid(kUser, kUser, kUser) != 0)
            ::_exit(2);
        for (;;)
            if (::renameat2(AT_FDCWD, docsPath, AT_FDCWD, linkPath, RENAME_EXCHANGE) == 0) ++*swaps;
    }
    const QList<core::EraseResult> results = eraseAll(entries);
    ::kill(user, SIGKILL);
    int status = 0;
    ::waitpid(user, &status, 0);
    if (QFileInfo(docs).isSymLink()) QVERIFY(exchange(docs, link));
    const long swapped = swaps->load();
    ::munmap(swaps, sizeof(std::atomic<long>));
    QVERIFY2(swapped > 50, "the user's process hardly ran");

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
}

// Another thread keeps exchanging each listed name with the name of a file that is not listed,
// in the same folder, while the files are erased: the other files keep their content and a name,
// and a listed file reported erased has no name left.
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
    const QList<core::EraseResult> results = eraseAll(entries);
    stop = true;
    swapper.join();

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
    QVERIFY2(swaps > kFiles / 10, "the swapping thread hardly ran");
    qInfo("%d of %d refused while %ld exchanges ran", refused, kFiles, swaps.load());
}

QTEST_GUILESS_MAIN(TestEraseDisk)
#include "tst_erasedisk.moc"
