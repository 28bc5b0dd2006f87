#pragma once

// Files to erase, made in a private folder, and a Posix that fails where a test tells it to.

#include <dirent.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "erasure/EraseEngine.h"
#include "erasure/EraseFile.h"
#include "erasure/FileSystem.h"
#include "erasure/Posix.h"

// A marker repeated up to the given size.
inline QByteArray marked(qint64 size, const QByteArray& marker = "ERASE-ME!") {
    QByteArray content;
    content.reserve(size);
    while (content.size() < size) content.append(marker);
    content.truncate(size);
    return content;
}

// Writes a file that repeats a marker up to the given size; returns its path. Large files are
// written a piece at a time, the pattern running on unbroken.
inline QString writeMarked(const QString& path, qint64 size,
                           const QByteArray& marker = "ERASE-ME!") {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) qFatal("cannot write %s", qPrintable(path));
    const QByteArray piece =
        marked(std::min<qint64>(size, marker.size() * qint64(1 << 20)), marker);
    for (qint64 done = 0; done < size; done += piece.size())
        if (file.write(piece.constData(), std::min<qint64>(piece.size(), size - done)) < 0)
            qFatal("cannot write %s", qPrintable(path));
    if (!file.flush()) qFatal("cannot write %s", qPrintable(path));
    file.close();
    return path;
}

// Makes the file longer, up to the given size, by appending to it: it keeps the blocks it had,
// as a log that is written to does. Returns its path.
inline QString appendMarked(const QString& path, qint64 size,
                            const QByteArray& marker = "APPENDED!") {
    QFile file(path);
    if (!file.open(QIODevice::Append) || file.write(marked(size - file.size(), marker)) < 0 ||
        !file.flush())
        qFatal("cannot append to %s", qPrintable(path));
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

// The path as a list entry taken now: bound to the file it names at this moment. Looked at with
// the real calls, so that a test's calls see only the erasure's own.
inline core::ListedFile listed(const QString& path) {
    return core::listFile(QFile::encodeName(path).toStdString(), core::systemPosix());
}

// A private folder under /tmp that other users may pass through (0711) but not list, for what a
// test running as another user must reach: the test's own temporary folder may lie where they
// cannot, in a build tree cloned into a folder of mode 0700 (root's home, a mktemp -d folder).
// Removed with what it holds when it goes.
inline QTemporaryDir passableFolder() {
    QTemporaryDir folder("/tmp/tfe-test-XXXXXX");
    if (!folder.isValid() || ::chmod(QFile::encodeName(folder.path()).constData(), 0711) != 0)
        qFatal("cannot make a folder under /tmp: %s", qPrintable(folder.errorString()));
    return folder;
}

// Waits until the files last changed long enough ago (a little over 2 s) for a listing to tell
// a change since where their file system shows no extent map; a file listed sooner is reported
// as one whose rewrite cannot be checked.
inline void waitUntilSettled(const QStringList& paths) {
    long long newest = 0;
    for (const QString& path : paths) {
        struct stat st;
        if (::stat(QFile::encodeName(path).constData(), &st) != 0) qFatal("cannot look at a file");
        newest = std::max(newest, st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec);
    }
    for (;;) {
        struct timespec now;
        ::clock_gettime(CLOCK_REALTIME, &now);
        const long long left =
            newest + 2'100'000'000LL - (now.tv_sec * 1'000'000'000LL + now.tv_nsec);
        if (left <= 0) return;
        std::this_thread::sleep_for(std::chrono::nanoseconds(left));
    }
}

// Erases the path as a run does an entry listed just before.
inline core::EraseResult eraseListed(const QString& path, core::Posix& sys = core::activePosix()) {
    return core::eraseFile(listed(path), sys);
}

// Runs this test program again as a child process with these arguments (the program's name
// first), where it may change its limits and user without touching the suite's own process;
// returns the child's exit code (128 + the signal when a signal ended it), and what it wrote to
// its standard output into `output`, where given. A fresh program rather than a fork: a fork of
// a process with threads (QtTest's watchdog) may not start threads of its own under
// ThreadSanitizer.
inline int runAgain(std::vector<std::string> args, std::string* output = nullptr) {
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int out[2] = {-1, -1};
    if (output && ::pipe2(out, O_CLOEXEC) != 0) return -1;
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (output && ::dup2(out[1], STDOUT_FILENO) < 0) ::_exit(127);
        ::execv("/proc/self/exe", argv.data());
        ::_exit(127);
    }
    if (output) {
        ::close(out[1]);
        char buffer[4096];
        for (ssize_t n; pid > 0 && (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            output->append(buffer, size_t(n));
        }
        ::close(out[0]);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs this test program again as a child in the given role: its main hands "--child ROLE
// NUMBER PATH..." to the suite's own childMain.
inline int inChild(const std::string& role, int number, const std::vector<std::string>& paths,
                   std::string* output = nullptr) {
    std::vector<std::string> args{"tfe-test-child", "--child", role, std::to_string(number)};
    args.insert(args.end(), paths.begin(), paths.end());
    return runAgain(std::move(args), output);
}

// The highest descriptor this process holds.
inline int highestDescriptor() {
    int highest = -1;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return -1;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != ::dirfd(dir))
            highest = std::max(highest, std::atoi(entry->d_name));
    ::closedir(dir);
    return highest;
}

// Erases the entries one after another through the engine, without Qt (for a child process);
// returns the outcomes in list order.
inline std::vector<core::EraseResult> eraseInChild(core::EraseEngine& engine,
                                                   const std::vector<core::ListedFile>& entries) {
    std::vector<core::EraseResult> results;
    size_t fed = 0;
    while (results.size() < entries.size()) {
        while (fed < entries.size() && engine.submit(entries[fed])) ++fed;
        results.push_back(engine.waitNext());
    }
    return results;
}

// Lists every path, as the window does before its run begins: a listing made while the run
// erases would compete with it (for the files themselves, and for descriptors under a limit).
inline std::vector<core::ListedFile> listAll(const std::vector<std::string>& paths) {
    std::vector<core::ListedFile> entries;
    for (const std::string& path : paths) entries.push_back(core::listFile(path));
    return entries;
}

// The real calls, except those a test replaces; counts what it writes, cuts and deletes.
class FaultyPosix : public core::Posix {
public:
    // Called before every call with the call's name ("open", "openat", "statx", "fstatat",
    // "fstatfs", "setLease", "fiemap", "pwrite", "fdatasync", "pread", "ftruncate", "close",
    // "renameat2", "unlinkat", ...).
    std::function<void(const char*)> beforeCall;
    std::function<int(const char*, int)> onOpen;  // openat of a name; -2 passes the call through
    std::function<ssize_t(size_t)> onWrite;       // gets the size asked; -2 passes through
    std::function<int(struct fiemap*)> onFiemap;  // -2 passes through
    // A read back: fills the buffer and returns its size, or -2 to pass the call through.
    std::function<ssize_t(void*, size_t, off_t)> onRead;
    int failSync = 0, failFsync = 0, failTruncate = 0, failClose = 0, failUnlink = 0;
    int failFolderSync = 0;
    int failLease = 0;   // errno for a failing F_WRLCK lease
    int failDirect = 0;  // errno for a refused switch to direct reads
    long fsType = 0;     // reported by fstatfs in place of the real type, when set
    // Where the file system's type is made up, the device under it is not the one a FUSE
    // driver would serve: its cache is taken to be dropped, or to fail with this errno.
    int failDrop = 0;
    int failJournal = 0;     // errno for ext4's options that cannot be read, when set
    std::string unlinkOnly;  // fail unlinkat for the file of this name alone
    std::string mountTable;  // a mount table's text in place of the real one, when set
    int fileFlags = -1;      // getFlags's answer in place of the real one, when set
    // How far ahead of the real clock this one runs. A minute by default, so that a file the
    // test wrote a moment before its listing counts as long unchanged; 0 for a test of a file
    // listed just after it changed.
    std::atomic<long long> clockAheadNs{60'000'000'000LL};
    std::vector<std::pair<off_t, size_t>> writes;  // each pwrite's offset and size
    std::atomic<long long> written{0};
    std::atomic<int> fsyncCalls{0}, folderSyncs{0}, truncates{0}, unlinks{0}, renames{0}, leases{0};

    int open(const char* path, int flags) override {
        call("open");
        return Posix::open(path, flags);
    }
    int openat(int dirfd, const char* name, int flags) override {
        call("openat");
        if (onOpen) {
            const int fd = onOpen(name, flags);
            if (fd != -2) return fd;
        }
        return Posix::openat(dirfd, name, flags);
    }
    int fstatat(int dirfd, const char* name, struct stat* st, int flags) override {
        call("fstatat");
        return Posix::fstatat(dirfd, name, st, flags);
    }
    int fstat(int fd, struct stat* st) override {
        call("fstat");
        return Posix::fstat(fd, st);
    }
    int statx(int dirfd, const char* name, int flags, unsigned mask, struct statx* st) override {
        call("statx");
        return Posix::statx(dirfd, name, flags, mask, st);
    }
    int getVersion(int fd, int* version) override {
        call("getVersion");
        return Posix::getVersion(fd, version);
    }
    int dropDeviceCache(dev_t device) override {
        call("dropDeviceCache");
        if (!fsType) return Posix::dropDeviceCache(device);
        errno = failDrop;
        return failDrop ? -1 : 0;
    }
    int setStatusFlags(int fd, int flags) override {
        call("setStatusFlags");
        if (fail(failDirect)) return -1;
        return Posix::setStatusFlags(fd, flags);
    }
    ssize_t pread(int fd, void* buffer, size_t size, off_t offset) override {
        call("pread");
        if (onRead) {
            const ssize_t result = onRead(buffer, size, offset);
            if (result != -2) return result;
        }
        return Posix::pread(fd, buffer, size, offset);
    }
    int fstatfs(int fd, struct statfs* st) override {
        call("fstatfs");
        const int result = Posix::fstatfs(fd, st);
        if (result == 0 && fsType) st->f_type = fsType;
        return result;
    }
    int setLease(int fd, int type) override {
        call("setLease");
        ++leases;
        if (failLease && type != F_UNLCK) {
            errno = failLease;
            return -1;
        }
        return Posix::setLease(fd, type);
    }
    int fiemap(int fd, struct fiemap* map) override {
        call("fiemap");
        if (onFiemap) {
            const int result = onFiemap(map);
            if (result != -2) return result;
        }
        return Posix::fiemap(fd, map);
    }
    ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset) override {
        call("pwrite");
        if (onWrite) {
            const ssize_t result = onWrite(size);
            if (result == -1) return -1;
            if (result >= 0) size = size_t(result);
        }
        const ssize_t done = Posix::pwrite(fd, buffer, size, offset);
        if (done > 0) {
            written += done;
            const std::lock_guard<std::mutex> lock(m_names);
            writes.emplace_back(offset, size_t(done));
        }
        return done;
    }
    int fdatasync(int fd) override {
        call("fdatasync");
        return fail(failSync) ? -1 : Posix::fdatasync(fd);
    }
    int fsync(int fd) override {
        call("fsync");
        ++fsyncCalls;
        struct stat st;
        if (Posix::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
            ++folderSyncs;
            return fail(failFolderSync) ? -1 : Posix::fsync(fd);
        }
        return fail(failFsync) ? -1 : Posix::fsync(fd);
    }
    int ftruncate(int fd, off_t length) override {
        call("ftruncate");
        ++truncates;
        return fail(failTruncate) ? -1 : Posix::ftruncate(fd, length);
    }
    int close(int fd) override {
        call("close");
        const int result = Posix::close(fd);  // the descriptor goes either way, as on Linux
        return fail(failClose) ? -1 : result;
    }
    int getFlags(int fd, int* flags) override {
        call("getFlags");
        if (fileFlags < 0) return Posix::getFlags(fd, flags);
        *flags = fileFlags;
        return 0;
    }
    int dataJournalMount(dev_t device) override {
        if (failJournal) {
            errno = failJournal;
            return -1;
        }
        return mountTable.empty() ? Posix::dataJournalMount(device)
                                  : core::mountedWithDataJournal(mountTable, device);
    }
    // Where the type is made up as FUSE's, the mount table's row is made up to match: a FUSE
    // driver of the block device the real row names ("fuseblk", as ntfs-3g mounts), or else a
    // server of the real row's source that tells nothing of itself ("fuse"). `mountType` sets
    // the type instead.
    std::string mountType;
    bool mountRow(dev_t device, std::string& type, std::string& source) override {
        if (!mountTable.empty()) return core::mountRowOf(mountTable, device, type, source);
        if (!Posix::mountRow(device, type, source)) return false;
        if ((fsType & 0xffffffff) != core::kFuseMagic) return true;
        struct stat st;
        const bool blockDevice = ::stat(source.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
        type = !mountType.empty() ? mountType : blockDevice ? "fuseblk" : "fuse";
        return true;
    }
    int realTime(struct timespec* now) override {
        if (Posix::realTime(now) != 0) return -1;
        const long long ns = now->tv_nsec + clockAheadNs % 1'000'000'000;
        now->tv_sec += time_t(clockAheadNs / 1'000'000'000 + ns / 1'000'000'000);
        now->tv_nsec = long(ns % 1'000'000'000);
        return 0;
    }
    int renameat2(int olddirfd, const char* oldname, int newdirfd, const char* newname,
                  unsigned flags) override {
        call("renameat2");
        ++renames;
        const int result = Posix::renameat2(olddirfd, oldname, newdirfd, newname, flags);
        const std::lock_guard<std::mutex> lock(m_names);
        if (result == 0 && unlinkOnly == oldname) unlinkOnly = newname;  // follows the file
        return result;
    }
    int unlinkat(int dirfd, const char* name, int flags) override {
        call("unlinkat");
        ++unlinks;
        if (failUnlink && failsUnlink(name)) {
            errno = failUnlink;
            return -1;
        }
        return Posix::unlinkat(dirfd, name, flags);
    }

private:
    bool failsUnlink(const char* name) {
        const std::lock_guard<std::mutex> lock(m_names);
        return unlinkOnly.empty() || unlinkOnly == name;
    }
    void call(const char* name) {
        if (beforeCall) beforeCall(name);
    }
    std::mutex m_names;  // workers of an engine share these calls and records
    static bool fail(int error) {
        if (!error) return false;
        errno = error;
        return true;
    }
};

// Holds each call that passes through hold() until let go, and counts them: a test waits for
// the workers to be held where it wants them, looks, and lets them go on.
class CallGate {
public:
    ~CallGate() { release(); }

    void hold() {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_held;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_released; });
    }
    // Waits, `limit` at the most, until `count` calls have been held.
    bool waitForHeld(int count, std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_held >= count; });
    }
    int held() {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_held;
    }
    void release() {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_held = 0;
    bool m_released = false;
};

// Holds the erasure's opens of a file for writing (those whose name `holds` picks; every one
// without it) until let go, and counts them. Made after the engine, so that it lets the workers
// go before the engine waits for them, whatever failed.
class OpenGate {
public:
    explicit OpenGate(FaultyPosix& sys, std::function<bool(const char*)> holds = nullptr) {
        sys.onOpen = [this, holds = std::move(holds)](const char* name, int flags) {
            if ((flags & O_ACCMODE) == O_RDWR && (!holds || holds(name))) m_gate.hold();
            return -2;
        };
    }
    OpenGate(const OpenGate&) = delete;
    OpenGate& operator=(const OpenGate&) = delete;

    // Waits, a minute at the most, until `count` opens have been held.
    bool waitForHeld(int count) { return m_gate.waitForHeld(count); }
    int held() { return m_gate.held(); }
    void release() { m_gate.release(); }

private:
    CallGate m_gate;
};
