#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <atomic>
#include <thread>

#include "ErasureFixture.h"
#include "core/EraseFile.h"

using core::EraseStep;

// Erasure on real file systems: disk images mounted through loop devices, file attributes,
// and a folder swapped by another thread while files are erased. Each case needs something
// this machine may not give (root, a loop device, a mkfs for the type); a case that cannot run
// says why and is skipped.
class TestEraseDisk : public QObject {
    Q_OBJECT

private slots:
    void attributesRefuseTheFile_data();
    void attributesRefuseTheFile();
    void contentIsGoneFromTheDisk_data();
    void contentIsGoneFromTheDisk();
    void overlayLowerLayerIsReported();
    void folderSwappedWhileErasing();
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
// erased, and the raw image searched: "gone" where the overwrite lands in place, "reported"
// where the file system writes new blocks (every file deleted, none counted as erased).
void TestEraseDisk::contentIsGoneFromTheDisk_data() {
    QTest::addColumn<QString>("type");
    QTest::addColumn<int>("megabytes");
    QTest::addColumn<bool>("inPlace");
    QTest::addColumn<bool>("reflink");
    QTest::newRow("ext4") << "ext4" << 32 << true << false;
    QTest::newRow("xfs") << "xfs" << 320 << true << false;  // mkfs.xfs wants 300 MiB
    QTest::newRow("btrfs") << "btrfs" << 256 << false << false;
    QTest::newRow("xfs with a reflinked copy") << "xfs" << 320 << true << true;
}

void TestEraseDisk::contentIsGoneFromTheDisk() {
    QFETCH(QString, type);
    QFETCH(int, megabytes);
    QFETCH(bool, inPlace);
    QFETCH(bool, reflink);
    if (::geteuid() != 0) QSKIP("mounting a disk image needs root");
    if (QStandardPaths::findExecutable("mkfs." + type, {"/usr/sbin", "/sbin"}).isEmpty())
        QSKIP(qPrintable("no mkfs." + type + " here"));
    QTemporaryDir work;
    const QString image = work.filePath("disk.img");
    const QString mountPoint = work.filePath("mnt");
    QVERIFY(QDir().mkpath(mountPoint));
    {
        QFile file(image);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.resize(qint64(megabytes) << 20));
    }
    QString why;
    const QStringList force = type == "ext4" ? QStringList{"-q", "-F"} : QStringList{"-q", "-f"};
    if (!run("mkfs." + type, force + QStringList{image}, &why))
        QSKIP(qPrintable("no " + type + " image: " + why));
    if (!run("mount", {"-o", "loop", image, mountPoint}, &why))
        QSKIP(qPrintable("cannot mount a loop device here: " + why));

    const QList<qint64> sizes{100, 5000, 3 * 4096, 200 * 1024 + 17};
    QStringList listed;
    for (int i = 0; i < sizes.size(); ++i)
        listed << writeMarked(mountPoint + "/secret-" + QString::number(i), sizes[i],
                              "TOVRIN-SECRET-MARKER-" + QByteArray::number(i) + "|");
    const QString control = writeMarked(mountPoint + "/control", 5000, "TOVRIN-CONTROL-MARKER|");
    QString copy;
    if (reflink) {
        const QString source = writeMarked(mountPoint + "/source", 20000, "TOVRIN-SHARED|");
        copy = mountPoint + "/copy";
        if (!run("cp", {"--reflink=always", source, copy}, &why)) {
            run("umount", {mountPoint}, &why);
            QSKIP(qPrintable("no reflinks here: " + why));
        }
    }
    ::sync();
    QStringList wrong;
    for (const QString& path : listed) {
        const core::EraseResult result = eraseListed(path);
        if (result.erased() != inPlace || nameExists(path))
            wrong << path + ": " + core::stepName(result.step);
    }
    core::EraseResult copyResult;
    if (reflink) copyResult = eraseListed(copy);
    QFile::remove(control);
    ::sync();
    const bool unmounted = run("umount", {mountPoint}, &why);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join('\n')));
    QVERIFY2(unmounted, qPrintable(why));
    if (reflink) {
        QVERIFY2(copyResult.step == EraseStep::NotInPlace, core::stepName(copyResult.step));
        QVERIFY(!nameExists(copy));
    }
    if (!inPlace) return;  // the old blocks are left: the point is that it was said

    const QByteArray raw = readAll(image);
    QCOMPARE(raw.size(), qint64(megabytes) << 20);
    QVERIFY2(raw.contains("TOVRIN-CONTROL-MARKER|"), "the search cannot see a deleted file");
    for (int i = 0; i < sizes.size(); ++i)
        QVERIFY2(!raw.contains("TOVRIN-SECRET-MARKER-" + QByteArray::number(i)),
                 qPrintable("marker " + QString::number(i) + " is still in the image"));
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

// Another thread keeps swapping the listed folder with a link to a folder of look-alike files.
// The folder is followed as it stands when a file's turn comes, so either file may be the one
// erased; but each erasure must reach exactly one file, whole, and leave its twin untouched.
void TestEraseDisk::folderSwappedWhileErasing() {
    QTemporaryDir root;
    const QDir top(root.path());
    QVERIFY(top.mkdir("listed") && top.mkdir("elsewhere"));
    QVERIFY(QFile::link(root.filePath("elsewhere"), root.filePath("swap")));
    constexpr int kFiles = 200;
    auto name = [](int i) { return QStringLiteral("f%1").arg(i, 3, 10, QLatin1Char('0')); };
    for (int i = 0; i < kFiles; ++i) {
        writeMarked(root.filePath("listed/" + name(i)), 5000, "LISTED-" + QByteArray::number(i));
        writeMarked(root.filePath("elsewhere/" + name(i)), 5000, "OTHER-" + QByteArray::number(i));
    }
    const QByteArray listedPath = QFile::encodeName(root.filePath("listed"));
    const QByteArray swapPath = QFile::encodeName(root.filePath("swap"));
    if (::renameat2(AT_FDCWD, listedPath, AT_FDCWD, swapPath, RENAME_EXCHANGE) != 0)
        QSKIP("this file system cannot exchange two names atomically");
    ::renameat2(AT_FDCWD, listedPath, AT_FDCWD, swapPath, RENAME_EXCHANGE);

    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
        while (!stop) {
            if (::renameat2(AT_FDCWD, listedPath, AT_FDCWD, swapPath, RENAME_EXCHANGE) == 0)
                ++swaps;
        }
    });
    QList<core::EraseResult> results;
    for (int i = 0; i < kFiles; ++i) results << eraseListed(root.filePath("listed/" + name(i)));
    stop = true;
    swapper.join();
    if (QFileInfo(root.filePath("listed")).isSymLink())
        QCOMPARE(::renameat2(AT_FDCWD, listedPath, AT_FDCWD, swapPath, RENAME_EXCHANGE), 0);
    QVERIFY2(swaps > kFiles, "the swapping thread hardly ran");

    QStringList wrong;
    for (int i = 0; i < kFiles; ++i) {
        const QString mine = root.filePath("listed/" + name(i));
        const QString twin = root.filePath("elsewhere/" + name(i));
        const bool mineIntact = readAll(mine) == marked(5000, "LISTED-" + QByteArray::number(i));
        const bool twinIntact = readAll(twin) == marked(5000, "OTHER-" + QByteArray::number(i));
        const int gone = int(!nameExists(mine)) + int(!nameExists(twin));
        const bool whole = results[i].erased()
                               ? gone == 1 && (nameExists(mine) ? mineIntact : twinIntact)
                               : gone == 0 && mineIntact && twinIntact;
        if (!whole)
            wrong << name(i) + ": " + core::stepName(results[i].step) + ", listed " +
                         (nameExists(mine) ? mineIntact ? "intact" : "changed" : "gone") +
                         ", other " +
                         (nameExists(twin) ? twinIntact ? "intact" : "changed" : "gone");
    }
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join('\n')));
}

QTEST_GUILESS_MAIN(TestEraseDisk)
#include "tst_erasedisk.moc"
