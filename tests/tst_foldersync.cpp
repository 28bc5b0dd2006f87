#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QScopeGuard>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ErasureFixture.h"
#include "erasure/EraseEngine.h"
#include "erasure/FolderSync.h"

using core::EraseStep;

Q_DECLARE_METATYPE(core::EraseStep)

namespace {

// Folder syncs as a test wants them: counted per folder, held while the test holds them, and
// failing for one folder. Other syncs go through as FaultyPosix has them.
class FolderSyncPosix : public FaultyPosix {
public:
    int fsync(int fd) override {
        struct stat st;
        if (Posix::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return FaultyPosix::fsync(fd);
        int error = 0;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            ++m_syncs[st.st_ino];
            ++m_begun;
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return !m_held; });
            if (st.st_ino == m_failing) error = m_error;
        }
        if (error) {
            errno = error;
            return -1;
        }
        return FaultyPosix::fsync(fd);
    }

    // Folder syncs wait from now until released.
    void hold() {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_held = true;
    }
    void release() {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_held = false;
        }
        m_changed.notify_all();
    }
    // The syncs of the folder with this inode number fail with `error`.
    void failFor(ino_t folder, int error) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_failing = folder;
        m_error = error;
    }
    int syncsOf(ino_t folder) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_syncs.find(folder);
        return found == m_syncs.end() ? 0 : found->second;
    }
    // Waits until `count` folder syncs have begun; false if they have not within two minutes.
    bool waitForSyncs(int count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::minutes(2), [&] { return m_begun >= count; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<ino_t, int> m_syncs;
    int m_begun = 0;
    bool m_held = false;
    ino_t m_failing = 0;
    int m_error = 0;
};

ino_t inodeOf(const QString& path) {
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

// How many descriptors this process holds open on the folder.
int descriptorsOn(const QString& folder) {
    const QByteArray target = QFile::encodeName(QFileInfo(folder).canonicalFilePath());
    int count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return -1;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        char link[4096];
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t size = ::readlink(path.c_str(), link, sizeof link);
        if (size > 0 && QByteArray(link, int(size)) == target) ++count;
    }
    ::closedir(dir);
    return count;
}

// Erases as the real erasure does, but a file whose name starts with "~" comes out erased with
// a doubt, as where the file system wrote the new data elsewhere.
core::EraseResult eraseWithDoubt(const core::ListedFile& entry, core::Posix& sys,
                                 core::EraseProgress* progress, core::EraseRun* run) {
    const core::EraseResult result = core::eraseFile(entry, sys, progress, run);
    const bool doubt = entry.path.compare(entry.path.rfind('/') + 1, 1, "~") == 0;
    return doubt && result.erased() ? core::EraseResult(EraseStep::NotInPlace) : result;
}

const uid_t kNobody = 65534;

// Runs this test program again as a child in the given role (see childMain).
int inChild(const std::string& role, const std::vector<std::string>& arguments) {
    std::vector<std::string> args{"tst_foldersync", "--child", role};
    args.insert(args.end(), arguments.begin(), arguments.end());
    return runAgain(std::move(args));
}

// A queue that can make no thread, under a limit of no processes at all for its user: the
// folder handed over is synced before add() returns, on the caller's thread, closed, and the
// deletion told how the sync went (`error`: the errno it fails with, 0 for none). As root, the
// limit binds only without root's capabilities, so the child becomes nobody first; the folder
// is opened before, so nobody need not reach it. Exit codes: 0 as expected, 2 not so, 5 no
// set-up, 6 a thread could be made all the same.
int noThreadChild(const char* folderPath, int error) {
    // A thread before the limit: a sanitizer starts its own helper thread with the first one.
    std::thread([] {}).join();
    const int folder = ::open(folderPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (folder < 0 || ::fstat(folder, &st) != 0) return 5;
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
        return 5;
    // Only the soft limit is lowered, so that it can be lifted again before the program ends.
    rlimit before;
    if (::getrlimit(RLIMIT_NPROC, &before) != 0) return 5;
    const rlimit none{0, before.rlim_max};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) return 5;
    const auto lift = qScopeGuard([&] { ::setrlimit(RLIMIT_NPROC, &before); });
    try {
        std::thread([] {}).join();
        return 6;
    } catch (const std::system_error&) {
    }

    struct SyncThread : FaultyPosix {
        std::atomic<pid_t> thread{0};
        int fsync(int fd) override {
            thread = ::gettid();
            return FaultyPosix::fsync(fd);
        }
    } sys;
    sys.failFolderSync = error;
    int rounds = 0;
    core::FolderSyncQueue queue(sys, [&] { ++rounds; });
    core::FolderSyncState state;
    state.pending = true;
    queue.add(folder, true, st.st_dev, st.st_ino, &state);
    const auto wrong = [](const char* what) {
        std::fprintf(stderr, "without a thread: %s\n", what);
        return 2;
    };
    if (state.pending) return wrong("the deletion still waits for its sync");
    if (state.error != error) return wrong("the deletion was told another outcome of its sync");
    if (sys.folderSyncs != 1) return wrong("the folder was not synced once");
    if (sys.thread != ::gettid()) return wrong("the sync was not made on the caller's thread");
    if (rounds != 1) return wrong("the round of syncs was not told");
    if (::fcntl(folder, F_GETFD) != -1 || errno != EBADF) return wrong("the folder was kept open");
    return 0;
}

// The child's part: tst_foldersync --child ROLE ARGUMENT...
int childMain(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[2], "no-thread") == 0)
        return noThreadChild(argv[3], std::atoi(argv[4]));
    return 5;
}

}  // namespace

// The run's folder syncs: a deletion's folder is synced on a thread of the engine's own, the
// outcome told only once it is, and one sync covers every file of a folder handed over before it
// began.
class TestFolderSync : public QObject {
    Q_OBJECT

private slots:
    void init() { m_folder = std::make_unique<QTemporaryDir>(); }
    void failedSyncIsTold_data();
    void failedSyncIsTold();
    void secondNameNeverHidesAFailedSync_data();
    void secondNameNeverHidesAFailedSync();
    void outcomeWaitsForItsFolderSync();
    void filesOfOneFolderShareASync();
    void withoutAThreadEachFolderIsSyncedAsItComes_data();
    void withoutAThreadEachFolderIsSyncedAsItComes();

private:
    // A file of 5,000 bytes at `name` ("folder/file") in the test's folder; its path.
    QString file(const QString& name) {
        const QString path = m_folder->filePath(name);
        QDir().mkpath(QFileInfo(path).path());
        return writeMarked(path, 5000);
    }
    std::unique_ptr<QTemporaryDir> m_folder;
};

// Each entry names its folder and file; the syncs of one folder fail with EIO. An erased file
// whose folder could not be synced is told so, with the error: its name may come back. A file
// that was erased with a doubt ("~") is told that doubt, which says more than the failed sync.
void TestFolderSync::failedSyncIsTold_data() {
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QString>("failing");
    QTest::addColumn<QList<EraseStep>>("steps");
    QTest::addColumn<QList<int>>("errors");
    QTest::newRow("every folder synced")
        << QStringList{"a/1", "b/1"} << QString()
        << QList<EraseStep>{EraseStep::Done, EraseStep::Done} << QList<int>{0, 0};
    QTest::newRow("one folder's sync fails")
        << QStringList{"a/1", "b/1", "a/2"} << "a"
        << QList<EraseStep>{EraseStep::FolderSync, EraseStep::Done, EraseStep::FolderSync}
        << QList<int>{EIO, 0, EIO};
    QTest::newRow("erased with a doubt")
        << QStringList{"a/~1", "a/2"} << "a"
        << QList<EraseStep>{EraseStep::NotInPlace, EraseStep::FolderSync} << QList<int>{0, EIO};
}

void TestFolderSync::failedSyncIsTold() {
    QFETCH(QStringList, entries);
    QFETCH(QString, failing);
    QStringList paths;
    for (const QString& entry : entries) paths << file(entry);
    FolderSyncPosix sys;
    if (!failing.isEmpty()) sys.failFor(inodeOf(m_folder->filePath(failing)), EIO);
    QList<std::pair<EraseStep, int>> got;
    std::vector<core::EraseEngine::WriteFailure> failures;
    {
        core::EraseEngine engine(4, sys, core::EraseEngine::defaultBytesInFlight(), eraseWithDoubt);
        for (const QString& path : paths) QVERIFY(engine.submit(listed(path)));
        for (int i = 0; i < paths.size(); ++i) {
            const core::EraseResult result = engine.waitNext();
            got.append({result.step, result.error});
        }
        failures = engine.writeFailures();
    }
    // The run's end names the failed sync once, with the files it left unconfirmed.
    const size_t unconfirmed = std::count_if(got.begin(), got.end(), [](const auto& each) {
        return each.first == EraseStep::FolderSync || each.first == EraseStep::DiskFailing;
    });
    QCOMPARE(failures.size(), size_t(failing.isEmpty() ? 0 : 1));
    if (!failing.isEmpty()) {
        QCOMPARE(failures.front().error, EIO);
        QCOMPARE(failures.front().what, std::string("a folder's sync"));
        QCOMPARE(failures.front().unconfirmed, unconfirmed);
        const std::string line = core::EraseEngine::describe(failures.front());
        QVERIFY2(line.find("a folder's sync: Input/output error") != std::string::npos &&
                     line.find(std::to_string(unconfirmed) + " file") != std::string::npos,
                 line.c_str());
    }
    // A failed folder sync tells of a failing disk: a file of another folder on the same file
    // system whose sync came after it is not counted either. Which came first is the threads'.
    QFETCH(QList<EraseStep>, steps);
    QFETCH(QList<int>, errors);
    for (int i = 0; i < entries.size(); ++i) {
        const bool later = !failing.isEmpty() && steps[i] == EraseStep::Done &&
                           got[i].first == EraseStep::DiskFailing;
        QVERIFY2(later || (got[i].first == steps[i] && got[i].second == errors[i]),
                 qPrintable(entries[i] + ": " + QString::fromUtf8(core::stepName(got[i].first))));
        if (later) QCOMPARE(got[i].second, EIO);
    }
    for (const QString& path : paths) QVERIFY2(!nameExists(path), qPrintable(path));
}

// A file with two names in two folders, one folder's syncs failing with EIO. The first name's
// verdict is given once its folder sync is known, so a second name never passes as erased
// already where that sync failed; and a second name whose own folder sync failed is told so,
// not hidden behind "already erased". Each row: the failing folder, then the steps each name
// may come out as (a sync of the other folder made after the failing one is told as a failing
// disk; which came first is the threads').
void TestFolderSync::secondNameNeverHidesAFailedSync_data() {
    QTest::addColumn<QString>("failing");
    QTest::addColumn<QList<EraseStep>>("first");
    QTest::addColumn<QList<EraseStep>>("second");
    QTest::newRow("the first name's folder")
        << "a" << QList<EraseStep>{EraseStep::FolderSync}
        << QList<EraseStep>{EraseStep::SameFileReported, EraseStep::DiskFailing};
    QTest::newRow("the second name's folder")
        << "b" << QList<EraseStep>{EraseStep::Done, EraseStep::DiskFailing}
        << QList<EraseStep>{EraseStep::FolderSync};
}

void TestFolderSync::secondNameNeverHidesAFailedSync() {
    QFETCH(QString, failing);
    QFETCH(QList<EraseStep>, first);
    QFETCH(QList<EraseStep>, second);
    const QString path = file("a/1"), link = m_folder->filePath("b/1");
    QVERIFY(QDir().mkpath(m_folder->filePath("b")));
    QVERIFY(::link(QFile::encodeName(path).constData(), QFile::encodeName(link).constData()) == 0);
    FolderSyncPosix sys;
    sys.failFor(inodeOf(m_folder->filePath(failing)), EIO);
    core::EraseEngine engine(4, sys);
    const core::ListedFile firstName = listed(path), secondName = listed(link);
    QVERIFY(engine.submit(firstName));
    QVERIFY(engine.submit(secondName));
    const core::EraseResult one = engine.waitNext(), two = engine.waitNext();
    QVERIFY2(first.contains(one.step), core::stepName(one.step));
    QVERIFY2(second.contains(two.step), core::stepName(two.step));
    QVERIFY(!two.erased() && two.failed());
    if (two.step != EraseStep::SameFileReported) QCOMPARE(two.error, EIO);
    QVERIFY(!nameExists(path) && !nameExists(link));
}

// While its folder's sync is held, an erased file's outcome is not told, though its name is
// gone; the worker goes on with the next file meanwhile. Once the sync is made, both are told.
void TestFolderSync::outcomeWaitsForItsFolderSync() {
    const QString first = file("a/1"), second = file("b/1");
    FolderSyncPosix sys;
    sys.hold();
    core::EraseEngine engine(1, sys);
    // Whatever fails below, the sync must be let go, or the engine would wait for it.
    const auto letGo = qScopeGuard([&] { sys.release(); });
    QVERIFY(engine.submit(listed(first)));
    QVERIFY(engine.submit(listed(second)));
    QVERIFY2(sys.waitForSyncs(1), "no folder sync began");
    QTRY_VERIFY_WITH_TIMEOUT(!nameExists(second) && engine.inWork().empty(), 60000);
    QVERIFY(!nameExists(first));
    QCOMPARE(sys.syncsOf(inodeOf(m_folder->filePath("a"))), 1);
    QCOMPARE(sys.syncsOf(inodeOf(m_folder->filePath("b"))), 0);
    const std::optional<core::EraseResult> early = engine.next();
    QVERIFY2(!early, early ? core::stepName(early->step) : "");
    sys.release();
    QCOMPARE(engine.waitNext().step, EraseStep::Done);
    QCOMPARE(engine.waitNext().step, EraseStep::Done);
    QCOMPARE(sys.syncsOf(inodeOf(m_folder->filePath("b"))), 1);
}

// Files of two folders, erased while the first folder sync is held: it covers what was handed
// over before it began, and one more sync of each folder covers every file handed over while it
// was held. Meanwhile one descriptor is kept for each folder waiting, whatever the number of
// its files, beside the file system's own; none is left once the engine is gone.
void TestFolderSync::filesOfOneFolderShareASync() {
    QStringList paths;
    for (int i = 0; i < 12; ++i)
        for (const char* folder : {"a", "b"})
            paths << file(QStringLiteral("%1/%2").arg(QLatin1String(folder)).arg(i));
    const QString a = m_folder->filePath("a"), b = m_folder->filePath("b");
    FolderSyncPosix sys;
    sys.hold();
    {
        core::EraseEngine engine(8, sys);
        const auto letGo = qScopeGuard([&] { sys.release(); });
        QVERIFY(int(engine.capacity()) >= paths.size());
        for (const QString& path : paths) QVERIFY(engine.submit(listed(path)));
        QVERIFY2(sys.waitForSyncs(1), "no folder sync began");
        const auto allErased = [&] {
            return std::none_of(paths.begin(), paths.end(), nameExists) && engine.inWork().empty();
        };
        QTRY_VERIFY_WITH_TIMEOUT(allErased(), 60000);
        // The folder being synced and the one waiting for the next round; and one more of
        // whichever folder's file came first, kept for the run to sync its file system.
        const int onA = descriptorsOn(a), onB = descriptorsOn(b);
        QVERIFY2(onA <= 3 && onB <= 3 && onA + onB <= 5,
                 qPrintable(QStringLiteral("%1 and %2").arg(onA).arg(onB)));
        sys.release();
        for (int i = 0; i < paths.size(); ++i) QCOMPARE(engine.waitNext().step, EraseStep::Done);
    }
    for (const QString& folder : {a, b}) {
        const int syncs = sys.syncsOf(inodeOf(folder));
        QVERIFY2(syncs >= 1 && syncs <= 2, qPrintable(folder + ": " + QString::number(syncs)));
        QCOMPARE(descriptorsOn(folder), 0);
    }
}

// Where the system makes no thread for the syncs, each folder is synced as it is handed over,
// and the deletion is told the outcome all the same.
void TestFolderSync::withoutAThreadEachFolderIsSyncedAsItComes_data() {
    QTest::addColumn<int>("error");
    QTest::newRow("synced") << 0;
    QTest::newRow("the sync fails") << EIO;
}

void TestFolderSync::withoutAThreadEachFolderIsSyncedAsItComes() {
    QFETCH(int, error);
    const int code = inChild(
        "no-thread", {QFile::encodeName(m_folder->path()).toStdString(), std::to_string(error)});
    QVERIFY2(code != 6, "the limit on processes did not hold: a thread could still be made");
    QCOMPARE(code, 0);
}

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--child") == 0) return childMain(argc, argv);
    QCoreApplication app(argc, argv);
    TestFolderSync test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_foldersync.moc"
