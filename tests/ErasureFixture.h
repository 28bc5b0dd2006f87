#pragma once

// Files to erase, made in a private folder, and a Posix that fails where a test tells it to.

#include <sys/stat.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <atomic>
#include <cerrno>
#include <functional>

#include "core/Posix.h"

// Writes a file that repeats a marker up to the given size; returns its path.
inline QString writeMarked(const QString& path, qint64 size,
                           const QByteArray& marker = "ERASE-ME!") {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) qFatal("cannot write %s", qPrintable(path));
    QByteArray content;
    content.reserve(size);
    while (content.size() < size) content.append(marker);
    content.truncate(size);
    file.write(content);
    file.close();
    return path;
}

inline QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// True when a name exists, without following a symbolic link.
inline bool nameExists(const QString& path) {
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// The real calls, except those a test replaces; counts what it writes.
class FaultyPosix : public core::Posix {
public:
    std::function<int(const char*, int)> onOpen;  // return -2 to pass the call through
    std::function<ssize_t(size_t)> onWrite;       // gets the size asked; -2 passes through
    int failSync = 0, failFsync = 0, failTruncate = 0, failClose = 0, failUnlink = 0;
    std::string unlinkOnly;  // fail unlink for this path alone
    std::atomic<long long> written{0};
    std::atomic<int> fsyncCalls{0};

    int open(const char* path, int flags) override {
        if (onOpen) {
            const int fd = onOpen(path, flags);
            if (fd != -2) return fd;
        }
        return Posix::open(path, flags);
    }
    ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset) override {
        if (onWrite) {
            const ssize_t result = onWrite(size);
            if (result == -1) return -1;
            if (result >= 0) size = size_t(result);
        }
        const ssize_t done = Posix::pwrite(fd, buffer, size, offset);
        if (done > 0) written += done;
        return done;
    }
    int fdatasync(int fd) override { return fail(failSync) ? -1 : Posix::fdatasync(fd); }
    int fsync(int fd) override {
        ++fsyncCalls;
        return fail(failFsync) ? -1 : Posix::fsync(fd);
    }
    int ftruncate(int fd, off_t length) override {
        return fail(failTruncate) ? -1 : Posix::ftruncate(fd, length);
    }
    int close(int fd) override {
        const int result = Posix::close(fd);  // the descriptor goes either way, as on Linux
        return fail(failClose) ? -1 : result;
    }
    int unlink(const char* path) override {
        if (failUnlink && (unlinkOnly.empty() || unlinkOnly == path)) {
            errno = failUnlink;
            return -1;
        }
        return Posix::unlink(path);
    }

private:
    static bool fail(int error) {
        if (!error) return false;
        errno = error;
        return true;
    }
};
