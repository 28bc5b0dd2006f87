#pragma once

// Disk images for the tests that erase on real file systems: a file system of a named format
// made in an image, mounted through a loop device (optionally on a disk that drops writes on
// command), searched raw afterwards; and FUSE mounts, bindfs or a FUSE driver on such an image.
//
// A case declares its disk with DISK_OR_SKIP or FUSE_OR_SKIP, which skip it, with the reason,
// where this machine cannot make one (no root, no loop device, no mkfs for the type).

#include <sys/mount.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QProcess>
#include <QSet>
#include <QStandardPaths>
#include <QTest>
#include <QThread>
#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <optional>

#include "ErasureFixture.h"

// Declares `disk`, a DiskImage made with the arguments that follow, in a test function; the
// case is skipped, with the reason, where this machine cannot make it.
#define DISK_OR_SKIP(disk, ...)  \
    DiskImage disk(__VA_ARGS__); \
    if (!disk.unavailable().isEmpty()) QSKIP(qPrintable(disk.unavailable()))

// Declares `fuse`, a FuseMount of the type given, in a test function; skipped as above.
#define FUSE_OR_SKIP(fuse, type) \
    FuseMount fuse(type);        \
    if (!fuse.unavailable().isEmpty()) QSKIP(qPrintable(fuse.unavailable()))

// Runs a program to its end; false, with `why` saying what it printed, when it failed.
inline bool run(const QString& program, const QStringList& arguments, QString* why) {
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

inline QByteArray native(const QString& path) { return QFile::encodeName(path); }

// A _data table of one column, "type": a row for each file system named, called by its name.
inline void fileSystemRows(std::initializer_list<const char*> types) {
    QTest::addColumn<QString>("type");
    for (const char* type : types) QTest::newRow(type) << QString::fromLatin1(type);
}

// The size of a small image of the type: xfs needs 300 MiB at least.
inline int smallImage(const QString& type) { return type == "xfs" ? 320 : 64; }

// How a test's file system is made and mounted, by the name its row gives it.
struct Format {
    QString type;         // as mkfs.<type> names it
    QStringList mkfs;     // its options; the image comes last
    QStringList tune2fs;  // what tune2fs then changes, if anything
    QString mountType;    // mount -t, where the kernel's own driver is not the one meant
};

inline Format formatNamed(const QString& name) {
    const QStringList ext4{"-q", "-F"};
    if (name == "ext4") return {"ext4", ext4, {}, {}};
    // data=journal made the file system's default: /proc/self/mountinfo does not show it.
    if (name == "ext4 journalling data by default")
        return {"ext4", ext4, {"-o", "journal_data"}, {}};
    if (name == "ext4 with inline data")
        return {"ext4", ext4 + QStringList{"-O", "inline_data"}, {}, {}};
    if (name == "ext4 of 4 KiB blocks") return {"ext4", ext4 + QStringList{"-b", "4096"}, {}, {}};
    if (name == "fuse2fs") return {"ext4", ext4, {}, "fuse2fs"};
    if (name == "ntfs-3g") return {"ntfs", {"-q", "-F", "-Q"}, {}, "ntfs-3g"};
    if (name == "exfat-fuse") return {"exfat", {}, {}, "exfat-fuse"};
    return {name, {"-q", "-f"}, {}, {}};  // xfs, btrfs
}

// A file system made in a disk image and mounted through a loop device for one test; unmounted
// when it goes. unavailable() says what this machine lacks when it could not be made.
//
// With DropsWrites, the loop device lies on a file that tfe_dropdisk serves from the image, so
// that the disk can be told to acknowledge writes and lose them (see command()). With
// ReachableByUsers, the mount point lies where other users can reach it.
class DiskImage {
public:
    enum Feature { DropsWrites = 1, ReachableByUsers = 2, FourKiBSectors = 4 };

    DiskImage(const QString& formatName, int megabytes, const QString& options = {},
              int features = 0)
        : m_format(formatNamed(formatName)),
          m_image(m_work.filePath("disk.img")),
          m_mountPoint(m_work.filePath("mnt")) {
        QString& why = m_unavailable;
        if (::geteuid() != 0) {
            why = "mounting a disk image needs root";
            return;
        }
        QStringList tools{"mkfs." + m_format.type};
        if (m_format.mountType == "fuse2fs")  // a program of its own, not a mount helper
            tools << "fuse2fs";
        else if (!m_format.mountType.isEmpty())
            tools << "mount." + m_format.mountType;
        if (!m_format.tune2fs.isEmpty()) tools << "tune2fs";
        for (const QString& tool : tools)
            if (QStandardPaths::findExecutable(tool, {"/usr/sbin", "/sbin"}).isEmpty() &&
                QStandardPaths::findExecutable(tool).isEmpty()) {
                why = "no " + tool + " here";
                return;
            }
        if (features & ReachableByUsers) {
            m_shared.emplace(passableFolder());
            m_mountPoint = m_shared->filePath("mnt");
        }
        QDir().mkpath(m_mountPoint);
        QFile file(m_image);
        if (!file.open(QIODevice::WriteOnly) || !file.resize(qint64(megabytes) << 20)) {
            why = "cannot make a disk image: " + file.errorString();
            return;
        }
        file.close();
        if (!run("mkfs." + m_format.type, m_format.mkfs + QStringList{m_image}, &why)) {
            why = "no " + formatName + " image: " + why;
            return;
        }
        if (!m_format.tune2fs.isEmpty() &&
            !run("tune2fs", m_format.tune2fs + QStringList{m_image}, &why)) {
            why = "cannot tune the image: " + why;
            return;
        }
        QString backing = m_image;
        if (features & DropsWrites) {
            why = serve();
            if (!why.isEmpty()) return;
            backing = m_served + "/disk";
        }
        // One loop device for the image's whole life, so that a remount gets the same device.
        // A disk that drops writes gets no cache of the loop device's own in between either,
        // where the kernel allows it.
        QStringList direct, sectors;
        if (features & DropsWrites) direct << "--direct-io=on";
        if (features & FourKiBSectors)
            sectors << "--sector-size"
                    << "4096";
        for (;;) {
            QProcess losetup;
            losetup.start("losetup", QStringList{"--find", "--show"} + sectors + direct +
                                         QStringList{backing});
            if (losetup.waitForFinished(60000) && losetup.exitCode() == 0) {
                m_device = QString::fromLocal8Bit(losetup.readAllStandardOutput()).trimmed();
                break;
            }
            if (direct.isEmpty()) {
                why = (sectors.isEmpty() ? "no loop device here: "
                                         : "no loop device of 4 KiB sectors here: ") +
                      QString::fromLocal8Bit(losetup.readAllStandardError());
                return;
            }
            direct.clear();
        }
        why = mount(options);
    }
    ~DiskImage() {
        unmount(nullptr);
        QString why;
        if (!m_device.isEmpty()) run("losetup", {"-d", m_device}, &why);
        stopServing();
    }

    // Mounts the image again with these options; empty, or what went wrong.
    QString mount(const QString& options) {
        QString why;
        if (!unmount(&why)) return why;
        if (m_format.mountType == "fuse2fs") {  // it serves in the background once mounted
            if (!run("fuse2fs", QStringList{m_device, m_mountPoint}, &why))
                return "cannot serve the image through fuse2fs here: " + why;
            m_mounted = true;
            return {};
        }
        QStringList given;
        if (!m_format.mountType.isEmpty()) given << "-t" << m_format.mountType;
        if (!options.isEmpty()) given << "-o" << options;
        if (!run("mount", given + QStringList{m_device, m_mountPoint}, &why))
            return "cannot mount a loop device here: " + why;
        m_mounted = true;
        return {};
    }

    // Empty once made and mounted; otherwise what this machine lacks.
    const QString& unavailable() const { return m_unavailable; }

    QString path(const QString& name) const { return m_mountPoint + '/' + name; }

    bool unmount(QString* why) {
        if (!m_mounted) return true;
        ::sync();
        QString reason;
        m_mounted = !run("umount", {m_mountPoint}, &reason);
        if (why) *why = reason;
        return !m_mounted;
    }

    // Steers a disk that drops writes ("keep", "drop", "drop-after N"); empty, or what went
    // wrong.
    QString command(const QByteArray& text) {
        QFile control(m_served + "/control");
        if (!control.open(QIODevice::WriteOnly) || control.write(text) != text.size() ||
            !control.flush())
            return "the disk took no command: " + control.errorString();
        return {};
    }

    // How many writes a disk that drops writes has seen, and how many of them it dropped.
    QPair<qint64, qint64> counts() const {
        const QList<QByteArray> words = readAll(m_served + "/control").split(' ');
        if (words.size() != 4) qFatal("the disk cannot tell what it dropped");
        return {words[1].toLongLong(), words[3].trimmed().toLongLong()};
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

    // The numbers n of the markers "PREFIXn|" anywhere in the raw image, found in one pass.
    QSet<int> markedNumbers(const QByteArray& prefix) const;

private:
    // Starts tfe_dropdisk on the image and waits until it serves; empty, or why it does not.
    QString serve() {
#ifdef TFE_DROPDISK
        if (!QFile::exists("/dev/fuse")) return "no /dev/fuse here";
        m_served = m_work.filePath("served");
        QDir().mkpath(m_served);
        m_server.setProcessChannelMode(QProcess::MergedChannels);
        m_server.start(TFE_DROPDISK, {m_image, m_served});
        if (!m_server.waitForStarted(60000)) return "tfe_dropdisk did not start";
        const qint64 size = QFileInfo(m_image).size();
        QDeadlineTimer limit(60000);
        while (QFileInfo(m_served + "/disk").size() != size) {
            if (m_server.state() == QProcess::NotRunning || limit.hasExpired()) {
                m_server.waitForFinished(1000);
                return "cannot serve a disk through FUSE here: " +
                       QString::fromLocal8Bit(m_server.readAll()).trimmed();
            }
            QThread::msleep(10);
        }
        return {};
#else
        return "tfe_dropdisk was not built: libfuse3 (libfuse3-dev) was missing when the build "
               "was configured";
#endif
    }

    // Ends the server once the loop device has let go of its file, which the kernel may do a
    // moment after losetup -d has returned.
    void stopServing() {
        if (m_served.isEmpty() || m_server.state() == QProcess::NotRunning) return;
        QDeadlineTimer limit(60000);
        QString why;
        while (!run("umount", {m_served}, &why) && !limit.hasExpired()) QThread::msleep(50);
        if (!m_server.waitForFinished(30000)) {
            run("umount", {"-l", m_served}, &why);
            m_server.kill();
            m_server.waitForFinished(30000);
        }
    }

    QTemporaryDir m_work;
    QString m_unavailable;
    std::optional<QTemporaryDir> m_shared;  // where the mount point lies, for other users
    Format m_format;
    QString m_image;
    QString m_mountPoint;
    QString m_served;  // where tfe_dropdisk serves the image, when it does
    QProcess m_server;
    QString m_device;
    bool m_mounted = false;
};

// A FUSE file system for one test, by the name its row gives it: bindfs or mergerfs over a folder
// of its own, or a disk image that a FUSE driver serves. unavailable() says what this machine lacks.
class FuseMount {
public:
    explicit FuseMount(const QString& type) {
        QString& why = m_unavailable;
        if (type != "bindfs" && type != "mergerfs") {
            m_disk.emplace(type, 64);
            why = m_disk->unavailable();
            return;
        }
        if (QStandardPaths::findExecutable(type).isEmpty()) {
            why = "no " + type + " here";
            return;
        }
        if (!QFile::exists("/dev/fuse")) {
            why = "no /dev/fuse here";
            return;
        }
        QDir(m_work.path()).mkdir("source");
        QDir(m_work.path()).mkdir("view");
        // Both pass a folder through; mergerfs, here over one branch, as it pools several.
        if (!run(type, {m_work.filePath("source"), m_work.filePath("view")}, &why)) {
            why = "cannot mount " + type + " here: " + why;
            return;
        }
        m_mounted = true;
    }
    ~FuseMount() { unmount(nullptr); }

    const QString& unavailable() const { return m_unavailable; }

    QString path(const QString& name) const {
        return m_disk ? m_disk->path(name) : m_work.filePath("view/" + name);
    }
    // bindfs: the folder it passes through, which can change outside the mount.
    QString source(const QString& name) const { return m_work.filePath("source/" + name); }
    bool unmount(QString* why) {
        if (m_disk) return m_disk->unmount(why);
        if (!m_mounted) return true;
        QString reason;
        m_mounted = !run("umount", {m_work.filePath("view")}, &reason);
        if (why) *why = reason;
        return !m_mounted;
    }

private:
    std::optional<DiskImage> m_disk;
    QTemporaryDir m_work;
    QString m_unavailable;
    bool m_mounted = false;
};

inline QSet<int> DiskImage::markedNumbers(const QByteArray& prefix) const {
    QSet<int> found;
    QFile file(m_image);
    if (!file.open(QIODevice::ReadOnly)) qFatal("cannot read the disk image");
    constexpr qsizetype kTail = 16;  // digits and the closing bar
    QByteArray carried;
    for (;;) {
        const QByteArray read = file.read(16 << 20);
        if (read.isEmpty()) break;
        const QByteArray piece = carried + read;
        qsizetype at = 0, lastWhole = 0;
        while ((at = piece.indexOf(prefix, at)) >= 0) {
            qsizetype end = at + prefix.size();
            while (end < piece.size() && std::isdigit(static_cast<unsigned char>(piece[end])))
                ++end;
            if (end >= piece.size()) break;  // cut by the piece's end: taken with the next
            if (piece[end] == '|' && end > at + prefix.size())
                found.insert(piece.mid(at + prefix.size(), end - at - prefix.size()).toInt());
            at = lastWhole = end;
        }
        carried = piece.mid(std::max(lastWhole, piece.size() - prefix.size() - kTail));
    }
    return found;
}
