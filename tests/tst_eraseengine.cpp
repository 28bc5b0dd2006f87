#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTest>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "ErasureFixture.h"
#include "erasure/EraseEngine.h"
#include "erasure/Verdicts.h"

using core::EraseStep;

Q_DECLARE_METATYPE(core::EraseStep)

// Allocations that fail on demand, on one thread: when t_failAfter is n >= 0, the allocation
// after n more on this thread throws std::bad_alloc. -1: none fails.
thread_local long t_failAfter = -1;
std::atomic<bool> g_allocationFailed{false};

void* operator new(std::size_t size) {
    if (t_failAfter >= 0 && t_failAfter-- == 0) {
        g_allocationFailed = true;
        throw std::bad_alloc();
    }
    if (void* memory = std::malloc(size ? size : 1)) return memory;
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

// Records the order in which files are deleted and how many are open at once.
class WatchingPosix : public FaultyPosix {
public:
    std::mutex mutex;
    QStringList deleted;
    std::set<int> open;
    size_t mostOpen = 0;

    int openat(int dirfd, const char* name, int flags) override {
        const int fd = FaultyPosix::openat(dirfd, name, flags);
        const std::lock_guard<std::mutex> lock(mutex);
        if (fd >= 0) open.insert(fd);
        mostOpen = std::max(mostOpen, open.size());
        return fd;
    }
    int close(int fd) override {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            open.erase(fd);
        }
        return FaultyPosix::close(fd);
    }
    int unlinkat(int dirfd, const char* name, int flags) override {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            deleted << QFile::decodeName(name);
        }
        return FaultyPosix::unlinkat(dirfd, name, flags);
    }
};

// Runs the engine over the paths as a caller does: the list made first, then fed while the
// outcomes are taken in order. (Listing a file while an erasure of it is under way opens it,
// which that erasure rightly takes for another program's.)
QList<EraseStep> runAll(core::EraseEngine& engine, const QStringList& paths) {
    QList<core::ListedFile> entries;
    for (const QString& path : paths) entries << listed(path);
    QList<EraseStep> steps;
    int submitted = 0;
    while (steps.size() < paths.size()) {
        while (submitted < paths.size() && engine.submit(entries[submitted])) ++submitted;
        steps << engine.waitNext().step;
    }
    return steps;
}

// Counts the files between their opening for writing and their deletion, and holds each
// file's sync until `together` files were in that stretch at once (or a generous time passed),
// so that files the engine lets run together are seen together.
class ConcurrencyPosix : public FaultyPosix {
public:
    explicit ConcurrencyPosix(int together) : m_together(together) {}
    int most() {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_most;
    }
    int opened() {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_opened;
    }
    int openat(int dirfd, const char* name, int flags) override {
        const int fd = FaultyPosix::openat(dirfd, name, flags);
        if (fd >= 0 && (flags & O_ACCMODE) == O_RDWR) {
            const std::lock_guard<std::mutex> lock(m_mutex);
            ++m_opened;
            m_most = std::max(m_most, ++m_now);
            if (m_now >= m_together) m_reached = true;
            m_changed.notify_all();
        }
        return fd;
    }
    int fdatasync(int fd) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(60), [this] { return m_reached; });
        lock.unlock();
        return FaultyPosix::fdatasync(fd);
    }
    int unlinkat(int dirfd, const char* name, int flags) override {
        const int result = FaultyPosix::unlinkat(dirfd, name, flags);
        const std::lock_guard<std::mutex> lock(m_mutex);
        --m_now;
        return result;
    }

private:
    const int m_together;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_now = 0, m_most = 0, m_opened = 0;
    bool m_reached = false;
};

// Erases as the real erasure does, except that a listed file no longer at its path comes out
// as Gone, as it does where the erasure tells that case apart.
core::EraseResult eraseOrGone(const core::ListedFile& entry, core::Posix& sys,
                              core::EraseProgress* progress, core::EraseRun* run) {
    struct stat st;
    if (entry.identity && ::lstat(entry.path.c_str(), &st) != 0) return {EraseStep::Gone, ENOENT};
    return core::eraseFile(entry, sys, progress, run);
}

// Tasks (processes and threads) the real user runs now: what its limit on processes counts.
int tasksOfThisUser() {
    int count = 0;
    DIR* proc = ::opendir("/proc");
    if (!proc) return -1;
    while (const dirent* process = ::readdir(proc)) {
        if (process->d_name[0] < '0' || process->d_name[0] > '9') continue;
        const std::string tasks = std::string("/proc/") + process->d_name + "/task";
        DIR* dir = ::opendir(tasks.c_str());
        if (!dir) continue;
        while (const dirent* task = ::readdir(dir)) {
            if (task->d_name[0] == '.') continue;
            FILE* status = std::fopen((tasks + "/" + task->d_name + "/status").c_str(), "r");
            if (!status) continue;
            char line[256];
            unsigned uid = ~0u;
            while (std::fgets(line, sizeof line, status))
                if (std::sscanf(line, "Uid: %u", &uid) == 1) break;
            std::fclose(status);
            if (uid == ::getuid()) ++count;
        }
        ::closedir(dir);
    }
    ::closedir(proc);
    return count;
}

const uid_t kNobody = 65534;

// Under a limit on processes that leaves `spare` threads: the engine must run with fewer workers
// than asked and erase every file, or, with none to spare, throw. As root, the limit binds only
// without root's capabilities, so the child becomes nobody first. Exit codes: 0 erased with
// fewer workers, 3 the engine threw, 2 wrong outcomes, 4 wrong number of workers, 5 no set-up.
int threadLimitChild(int spare, const std::vector<std::string>& paths) {
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
        return 5;
    const std::vector<core::ListedFile> entries = listAll(paths);
    const int tasks = tasksOfThisUser();
    const rlimit limit{rlim_t(tasks + spare), rlim_t(tasks + spare)};
    if (tasks < 1 || ::setrlimit(RLIMIT_NPROC, &limit) != 0) return 5;
    try {
        core::EraseEngine engine(8);
        if (engine.workers() < 1 || engine.workers() > size_t(spare)) return 4;
        for (const core::EraseResult& result : eraseInChild(engine, entries))
            if (result.step != EraseStep::Done) return 2;
        return 0;
    } catch (const std::system_error&) {
        return 3;
    }
}

// Under a limit on open files that leaves `spare` descriptors free: with some free, every file
// must be erased; with none, each fails at its folder with EMFILE, and the run still ends.
// Exit codes: 0 as expected, 2 wrong outcomes, 5 no set-up.
int descriptorLimitChild(int spare, const std::vector<std::string>& paths) {
    core::EraseEngine engine(8);
    // The first file goes before the limit: what a first erasure reads once and keeps (the
    // mount table, the sanitizers' own look at this process's memory map) is then read.
    if (paths.empty() ||
        eraseInChild(engine, listAll({paths.front()})).front().step != EraseStep::Done)
        return 5;
    // Listed before the limit, as the window lists before its run: the limit is the run's.
    const std::vector<core::ListedFile> rest = listAll({paths.begin() + 1, paths.end()});
    // Descriptors are numbered below the limit: the free numbers below the highest held are
    // filled first, so that exactly `spare` are left.
    const int highest = highestDescriptor();
    int fd;
    while ((fd = ::open("/dev/null", O_RDONLY)) >= 0 && fd < highest) {
    }
    if (fd < 0) return 5;
    ::close(fd);
    // Only the soft limit is lowered, so that it can be lifted again before the engine ends
    // (a sanitizer build needs descriptors to check the workers as they end).
    rlimit unlimited;
    if (::getrlimit(RLIMIT_NOFILE, &unlimited) != 0) return 5;
    const rlimit limit{rlim_t(highest + 1 + spare), unlimited.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 5;
    const auto lift = qScopeGuard([&] { ::setrlimit(RLIMIT_NOFILE, &unlimited); });
    for (const core::EraseResult& result : eraseInChild(engine, rest)) {
        const bool ok = spare > 0 ? result.step == EraseStep::Done
                                  : result.step == EraseStep::Folder && result.error == EMFILE;
        if (!ok) {
            std::fprintf(stderr, "%s: %s\n", core::stepName(result.step),
                         std::strerror(result.error));
            return 2;
        }
    }
    return 0;
}

// The child's part: tst_eraseengine --child ROLE SPARE PATH...
int childMain(int argc, char** argv) {
    if (argc < 4) return 5;
    const std::string role = argv[2];
    const int spare = std::atoi(argv[3]);
    const std::vector<std::string> paths(argv + 4, argv + argc);
    if (role == "threads") return threadLimitChild(spare, paths);
    if (role == "descriptors") return descriptorLimitChild(spare, paths);
    return 5;
}

}  // namespace

// The run's engine: several files at once, outcomes in list order, one file never twice at once.
class TestEraseEngine : public QObject {
    Q_OBJECT

private slots:
    void init() { m_folder = std::make_unique<QTemporaryDir>(); }
    void outcomesComeInListOrder();
    void entriesNamingOneFile_data();
    void entriesNamingOneFile();
    void holdsNoMoreThanItsCapacity();
    void startsNothingWhilePaused();
    void stopLetsFilesInWorkFinishAndStartsNoOther();
    void boundsBytesInFlight_data();
    void boundsBytesInFlight();
    void smallFilesWaitBehindALargeOne();
    void aDiskThatFinishesNothingGetsAFewFiles();
    void weighedByWhatItHoldsAtItsTurn_data();
    void weighedByWhatItHoldsAtItsTurn();
    void stopFinishesOneGrownFile();
    void oneVerdictPerFile_data();
    void oneVerdictPerFile();
    void anotherLifeOfTheNumberIsAnotherFile();
    void stoppingSignalsGoToNoThreadOfTheEngine();
    void noMemoryOnAWorkerEndsOneFileNotTheRun();
    void verdictOfASecondName_data();
    void verdictOfASecondName();
    void exceptionEndsOneFileNotTheRun_data();
    void exceptionEndsOneFileNotTheRun();
    void stopWhileOutOfDescriptors();
    void laterEntriesOfAnErasedFile_data();
    void laterEntriesOfAnErasedFile();
    void runsWithTheThreadsItCanMake_data();
    void runsWithTheThreadsItCanMake();
    void outOfDescriptorsWaitsForAnotherFile_data();
    void outOfDescriptorsWaitsForAnotherFile();

private:
    std::vector<std::string> files(int count, qint64 size = 5000) {
        std::vector<std::string> paths;
        for (int i = 0; i < count; ++i)
            paths.push_back(QFile::encodeName(file(QString::number(i), size)).toStdString());
        return paths;
    }
    QString file(const QString& name, qint64 size = 5000) {
        return writeMarked(m_folder->filePath(name), size);
    }
    std::unique_ptr<QTemporaryDir> m_folder;
};

// Early files are slowed down so that later ones finish first; failures are mixed in. The
// outcomes must still come in list order, and a failure must not stop the others.
void TestEraseEngine::outcomesComeInListOrder() {
    WatchingPosix sys;
    sys.onOpen = [](const char* name, int) {
        if (QByteArray(name).startsWith("slow")) QThread::msleep(150);
        return -2;
    };
    QStringList paths;
    QList<EraseStep> expected;
    for (int i = 0; i < 40; ++i) {
        const QString name =
            QStringLiteral("%1-%2").arg(i < 3 ? "slow" : "fast").arg(i, 2, 10, QChar('0'));
        if (i % 7 == 5) {
            paths << file(name);
            QFile::setPermissions(paths.last(), QFile::ReadOwner);
            expected << EraseStep::ReadOnly;
        } else if (i % 7 == 6) {
            paths << m_folder->filePath(name);  // never made: named no file
            expected << EraseStep::NoFile;
        } else {
            paths << file(name);
            expected << EraseStep::Done;
        }
    }
    core::EraseEngine engine(8, sys);
    QCOMPARE(runAll(engine, paths), expected);
    QVERIFY2(!sys.deleted.first().startsWith("slow"), "the slow files should have finished last");
    for (int i = 0; i < paths.size(); ++i)
        QCOMPARE(nameExists(paths[i]), expected[i] == EraseStep::ReadOnly);
}

// Each row lists names; "=x" is another name (a hard link) for the file x. The outcomes must
// be those of erasing the entries one by one. Where `grown` is set, every file grew past the
// run's bound of 1 MiB after it was listed, and each erasure's first look is slowed, so that
// the second entry is claimed while the first still weighs its file: the run must still end.
void TestEraseEngine::entriesNamingOneFile_data() {
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QList<EraseStep>>("steps");
    QTest::addColumn<bool>("grown");
    QList<EraseStep> twice, linked;
    QStringList sameTwice, hardLinks;
    for (int i = 0; i < 30; ++i) {
        const QString name = QString::number(i);
        sameTwice << name << name;
        twice << EraseStep::Done << EraseStep::AlreadyErased;
        hardLinks << name << "=" + name;
        linked << EraseStep::Done << EraseStep::AlreadyErased;  // a file counts once
    }
    QTest::newRow("the same path twice") << sameTwice << twice << false;
    QTest::newRow("two hard links to one file") << hardLinks << linked << false;
    QTest::newRow("the same path twice, grown past the bound since listed")
        << sameTwice.mid(0, 6) << twice.mid(0, 6) << true;
    QTest::newRow("two hard links, grown past the bound since listed")
        << hardLinks.mid(0, 6) << linked.mid(0, 6) << true;
}

void TestEraseEngine::entriesNamingOneFile() {
    QFETCH(QStringList, entries);
    QFETCH(bool, grown);
    QStringList paths;
    for (const QString& entry : entries) {
        if (entry.startsWith('=')) {
            paths << m_folder->filePath("link-" + entry.mid(1));
            QVERIFY(::link(QFile::encodeName(m_folder->filePath(entry.mid(1))).constData(),
                           QFile::encodeName(paths.last()).constData()) == 0);
        } else {
            paths << m_folder->filePath(entry);
            if (!QFileInfo::exists(paths.last())) file(entry, 200000);
        }
    }
    QList<core::ListedFile> list;
    for (const QString& path : paths) list << listed(path);
    const qint64 bound = 1 << 20;
    if (grown)
        for (const QString& path : paths)
            if (QFileInfo(path).size() < 2 * bound) appendMarked(path, 2 * bound);
    FaultyPosix sys;
    sys.onOpen = [grown](const char*, int flags) {
        if (grown && (flags & O_ACCMODE) == O_RDWR) QThread::msleep(100);
        return -2;
    };
    core::EraseEngine engine(8, sys, grown ? bound : core::EraseEngine::defaultBytesInFlight());
    // Taken with a deadline far beyond any erasure here, so that a run that never ends fails
    // rather than hangs.
    QList<EraseStep> steps;
    int fed = 0;
    QDeadlineTimer deadline(std::chrono::seconds(60));
    while (steps.size() < list.size() && !deadline.hasExpired()) {
        while (fed < list.size() && engine.submit(list[fed])) ++fed;
        if (const std::optional<core::EraseResult> result = engine.next())
            steps << result->step;
        else
            QThread::msleep(5);
    }
    if (steps.size() < list.size()) {
        engine.stop();
        QFAIL(qPrintable(
            QString("the run did not end: %1 of %2 outcomes").arg(steps.size()).arg(list.size())));
    }
    QTEST(steps, "steps");
    for (const QString& path : paths) QVERIFY(!nameExists(path));
}

// No more entries are held than the capacity, and no more files open than there are workers.
void TestEraseEngine::holdsNoMoreThanItsCapacity() {
    WatchingPosix sys;
    core::EraseEngine engine(4, sys);
    QStringList paths;
    for (int i = 0; i < 200; ++i) paths << file(QString::number(i), 100);
    size_t accepted = 0;
    while (engine.submit(listed(paths[int(accepted)]))) ++accepted;
    QCOMPARE(accepted, engine.capacity());
    QList<EraseStep> steps{EraseStep::Done};
    for (size_t i = 1; i < accepted; ++i) steps << EraseStep::Done;
    QList<EraseStep> taken;
    for (size_t i = 0; i < accepted; ++i) taken << engine.waitNext().step;
    QCOMPARE(taken, steps);
    QCOMPARE(runAll(engine, paths.mid(int(accepted))).count(EraseStep::Done), 200 - int(accepted));
    QVERIFY2(sys.mostOpen <= 4, qPrintable(QString::number(sys.mostOpen)));
}

void TestEraseEngine::startsNothingWhilePaused() {
    WatchingPosix sys;
    std::atomic<int> opened{0};
    sys.onOpen = [&](const char*, int) {
        ++opened;
        return -2;
    };
    core::EraseEngine engine(4, sys);
    engine.setPaused(true);
    const QString path = file("paused");
    QVERIFY(engine.submit(listed(path)));
    QThread::msleep(100);
    QCOMPARE(opened.load(), 0);
    QVERIFY(!engine.next());
    engine.setPaused(false);
    QCOMPARE(engine.waitNext().step, EraseStep::Done);
    QVERIFY(!nameExists(path));
}

// Stopped while one file is in work and the next entry waits for the same file: the file in work
// goes through to its deletion; the waiting entry and every later one never start, and come out
// as such in list order, an entry submitted after the stop too.
void TestEraseEngine::stopLetsFilesInWorkFinishAndStartsNoOther() {
    FaultyPosix sys;
    core::EraseEngine engine(2, sys);
    OpenGate gate(sys);
    const QString twice = file("twice");
    QStringList paths{twice, twice};
    for (int i = 0; i < 4; ++i) paths << file(QString::number(i));
    for (const QString& path : paths) QVERIFY(engine.submit(listed(path)));
    QVERIFY(gate.waitForHeld(1));
    QThread::msleep(50);  // the second worker reaches the wait for the same file
    // Only the file being erased is in work; the entry waiting for the same file is not.
    QCOMPARE(engine.inWork(), std::vector<size_t>{0});
    QVERIFY(engine.progressOf(0));
    QVERIFY(engine.progressOf(5));
    QVERIFY(!engine.progressOf(6));
    engine.stop();
    QVERIFY(engine.stopped());
    QVERIFY(engine.submit(listed(file("after the stop"))));
    paths << m_folder->filePath("after the stop");
    gate.release();
    QList<EraseStep> steps;
    for (int i = 0; i < paths.size(); ++i) steps << engine.waitNext().step;
    QList<EraseStep> expected{EraseStep::Done};
    while (expected.size() < steps.size()) expected << EraseStep::NotStarted;
    QCOMPARE(steps, expected);
    QVERIFY(engine.inWork().empty());
    QVERIFY(!engine.progressOf(0));
    QCOMPARE(gate.held(), 1);
    QVERIFY(!nameExists(twice));
    for (int i = 2; i < paths.size(); ++i) QVERIFY(nameExists(paths[i]));
}

// Files run together while their listed sizes fit in the bytes in flight; a file larger than
// the bound still runs, alone. Each row: the files' sizes, the bound, how many must run at once.
void TestEraseEngine::boundsBytesInFlight_data() {
    QTest::addColumn<QList<qint64>>("sizes");
    QTest::addColumn<qint64>("bound");
    QTest::addColumn<int>("together");
    const qint64 KiB = 1024, MiB = 1024 * KiB;
    QTest::newRow("small files all at once") << QList<qint64>(8, 4 * KiB) << MiB << 8;
    QTest::newRow("large files a few at a time") << QList<qint64>(6, 400 * KiB) << MiB << 2;
    QTest::newRow("files larger than the bound one at a time")
        << QList<qint64>(3, 2 * MiB) << MiB << 1;
}

void TestEraseEngine::boundsBytesInFlight() {
    QFETCH(QList<qint64>, sizes);
    QFETCH(qint64, bound);
    QFETCH(int, together);
    ConcurrencyPosix sys(together);
    QStringList paths;
    for (int i = 0; i < sizes.size(); ++i) paths << file(QString::number(i), sizes[i]);
    core::EraseEngine engine(8, sys, bound);
    QCOMPARE(runAll(engine, paths), QList<EraseStep>(paths.size(), EraseStep::Done));
    QCOMPARE(sys.most(), together);
}

// While a file as large as the bound is in work, the small files after it wait.
void TestEraseEngine::smallFilesWaitBehindALargeOne() {
    ConcurrencyPosix sys(1);
    const QStringList paths{file("large", 1 << 20), file("a", 100), file("b", 100), file("c", 100),
                            file("d", 100)};
    core::EraseEngine engine(8, sys, 1 << 20);
    OpenGate gate(sys, [](const char* name) { return QByteArray(name) == "large"; });
    for (const QString& path : paths) QVERIFY(engine.submit(listed(path)));
    QVERIFY(gate.waitForHeld(1));
    QThread::msleep(100);  // time enough for a worker to start another file, were it let
    QCOMPARE(engine.inWork(), std::vector<size_t>{0});
    QCOMPARE(sys.opened(), 0);
    gate.release();
    for (int i = 0; i < paths.size(); ++i) QCOMPARE(engine.waitNext().step, EraseStep::Done);
}

// Syncs of files' data wait until let go, and are counted.
class HeldSyncs : public FaultyPosix {
public:
    int fdatasync(int fd) override {
        gate.hold();
        return FaultyPosix::fdatasync(fd);
    }
    CallGate gate;
};

// A disk that has finished no file yet has shown no pace: however many workers and however
// small the files, only a few are started on it (as on a slow stick, where a stop would wait
// for every file in work); once it finishes them, the rest go.
void TestEraseEngine::aDiskThatFinishesNothingGetsAFewFiles() {
    HeldSyncs sys;
    QStringList paths;
    for (int i = 0; i < 40; ++i) paths << file(QString::number(i), 100);
    QList<core::ListedFile> entries;
    for (const QString& path : paths) entries << listed(path);
    core::EraseEngine engine(32, sys);
    const auto letGo = qScopeGuard([&] { sys.gate.release(); });
    for (const core::ListedFile& entry : entries) QVERIFY(engine.submit(entry));
    QVERIFY(sys.gate.waitForHeld(8, std::chrono::minutes(2)));
    QThread::msleep(100);  // time enough for a worker to start another file, were it let
    QCOMPARE(sys.gate.held(), 8);
    QCOMPARE(engine.inWork().size(), size_t(8));
    sys.gate.release();
    for (int i = 0; i < paths.size(); ++i) QCOMPARE(engine.waitNext().step, EraseStep::Done);
}

// An entry is weighed by what its file holds at its turn, not by what it held when listed: a
// file grown past the bound, or of unknown size and large, goes alone; a size listed at the
// largest value does not overflow the sum beside another entry.
void TestEraseEngine::weighedByWhatItHoldsAtItsTurn_data() {
    QTest::addColumn<qint64>("listedSize");  // -2: as listed
    QTest::addColumn<qint64>("sizeAtItsTurn");
    QTest::addColumn<int>("together");  // most files at once; 0: not looked at
    QTest::addColumn<core::EraseStep>("step");
    const qint64 small = 1000, large = 2 << 20;
    QTest::newRow("grown past the bound since listed") << -2LL << large << 1 << EraseStep::Done;
    QTest::newRow("of unknown size, large") << -1LL << large << 1 << EraseStep::Done;
    // Smaller at its turn than listed: erased, and told as shortened.
    QTest::newRow("listed at the largest size")
        << std::numeric_limits<qint64>::max() << small << 0 << EraseStep::Shortened;
}

void TestEraseEngine::weighedByWhatItHoldsAtItsTurn() {
    QFETCH(qint64, listedSize);
    QFETCH(qint64, sizeAtItsTurn);
    QFETCH(int, together);
    ConcurrencyPosix sys(1);
    core::EraseEngine engine(8, sys, 1 << 20);
    QList<core::ListedFile> entries;
    for (int i = 0; i < 3; ++i) {
        const QString path = file(QString::number(i), 1000);
        entries << listed(path);
        if (listedSize != -2) entries.last().size = listedSize;
        if (sizeAtItsTurn > 1000)
            appendMarked(path, sizeAtItsTurn);
        else
            writeMarked(path, sizeAtItsTurn);
    }
    for (const core::ListedFile& entry : entries) QVERIFY(engine.submit(entry));
    for (int i = 0; i < entries.size(); ++i) QTEST(engine.waitNext().step, "step");
    if (together) QCOMPARE(sys.most(), together);
}

// Files listed small and grown past the bound before their turn start one at a time, so a stop
// finishes the one in work and leaves the others as they are.
void TestEraseEngine::stopFinishesOneGrownFile() {
    FaultyPosix sys;
    const qint64 grown = 2 << 20;
    QList<core::ListedFile> entries;
    for (int i = 0; i < 4; ++i) {
        const QString path = file(QString::number(i), 1024);
        entries << listed(path);
        appendMarked(path, grown);
    }
    core::EraseEngine engine(8, sys, 1 << 20);
    OpenGate gate(sys);
    for (const core::ListedFile& entry : entries) QVERIFY(engine.submit(entry));
    QVERIFY(gate.waitForHeld(1));
    engine.stop();
    gate.release();
    // Whichever grown file went first (each waits out of flight; the first to find the run
    // empty goes), it is the only one started and finished; the others are left as they are.
    int done = 0;
    for (const core::ListedFile& entry : entries) {
        const EraseStep step = engine.waitNext().step;
        const QString path = QFile::decodeName(entry.path.c_str());
        if (step == EraseStep::Done) {
            ++done;
            QVERIFY(!nameExists(path));
        } else {
            QCOMPARE(step, EraseStep::NotStarted);
            QCOMPARE(QFileInfo(path).size(), grown);
        }
    }
    QCOMPARE(done, 1);
    QCOMPARE(gate.held(), 1);
}

// A later entry of a file this run deleted, found gone, was erased already, which no one needs
// to be told of; a file that some other program removed is gone, whatever else this run erased,
// and that is told. "-" is a name deleted by another program after the list was made; the
// others are erased as listed.
void TestEraseEngine::laterEntriesOfAnErasedFile_data() {
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QList<EraseStep>>("steps");
    QTest::addColumn<QList<bool>>("failed");
    QTest::newRow("the same path twice")
        << QStringList{"a", "a"} << QList<EraseStep>{EraseStep::Done, EraseStep::AlreadyErased}
        << QList<bool>{false, false};
    QStringList farApart{"a"};
    QList<EraseStep> farSteps{EraseStep::Done};
    for (int i = 0; i < 60; ++i) {
        farApart << QString("x%1").arg(i);
        farSteps << EraseStep::Done;
    }
    farApart << "a";
    farSteps << EraseStep::AlreadyErased;
    QTest::newRow("twice, farther apart than the engine holds")
        << farApart << farSteps << QList<bool>(farApart.size(), false);
    QTest::newRow("removed by another program")
        << QStringList{"a", "-b"} << QList<EraseStep>{EraseStep::Done, EraseStep::Gone}
        << QList<bool>{false, true};
}

void TestEraseEngine::laterEntriesOfAnErasedFile() {
    QFETCH(QStringList, entries);
    QList<core::ListedFile> list;
    for (QString name : entries) {
        const bool removed = name.startsWith('-');
        if (removed) name = name.mid(1);
        const QString path = m_folder->filePath(name);
        if (!QFileInfo::exists(path)) file(name);
        list << listed(path);
        if (removed) QVERIFY(QFile::remove(path));
    }
    core::EraseEngine engine(8, core::activePosix(), core::EraseEngine::defaultBytesInFlight(),
                             eraseOrGone);
    if (QByteArray(QTest::currentDataTag()).contains("farther"))
        QVERIFY(list.size() > int(engine.capacity()));
    QList<EraseStep> steps;
    QList<bool> failed;
    int fed = 0;
    while (steps.size() < list.size()) {
        while (fed < list.size() && engine.submit(list[fed])) ++fed;
        const core::EraseResult result = engine.waitNext();
        steps << result.step;
        failed << result.failed();
    }
    QTEST(steps, "steps");
    QTEST(failed, "failed");
}

// What the first name of a file comes out as, for oneVerdictPerFile: a doubt on an erasure that
// went through, as a copy-on-write file system, a disk that lost the writes, a journal or a
// remote file system would give.
EraseStep g_firstNameOutcome = EraseStep::Done;

core::EraseResult eraseWithDoubtOnFirst(const core::ListedFile& entry, core::Posix& sys,
                                        core::EraseProgress* progress, core::EraseRun* run) {
    const core::EraseResult result = core::eraseFile(entry, sys, progress, run);
    const bool first = QFileInfo(QFile::decodeName(entry.path.c_str())).fileName() == "first";
    return first && result.step == EraseStep::Done ? core::EraseResult{g_firstNameOutcome} : result;
}

// A file counts once, and only where its erasure counted: a second name of a file whose
// erasure was reported is reported too, never counted, however its own erasure ends.
void TestEraseEngine::oneVerdictPerFile_data() {
    QTest::addColumn<core::EraseStep>("first");
    QTest::addColumn<core::EraseStep>("second");
    QTest::addColumn<bool>("secondTold");
    QTest::newRow("erased") << EraseStep::Done << EraseStep::AlreadyErased << false;
    for (const EraseStep doubt : {EraseStep::NotInPlace, EraseStep::InJournal, EraseStep::Remote})
        QTest::newRow(core::stepName(doubt)) << doubt << EraseStep::SameFileReported << true;
    // A disk that did not keep the first name's overwrite is failing: that shows through on the
    // second name, whose deletion on it cannot be trusted either.
    QTest::newRow(core::stepName(EraseStep::NotKept))
        << EraseStep::NotKept << EraseStep::DiskFailing << true;
}

void TestEraseEngine::oneVerdictPerFile() {
    QFETCH(core::EraseStep, first);
    g_firstNameOutcome = first;
    const QString path = file("first", 64 * 4096);
    const QString link = m_folder->filePath("second");
    QVERIFY(::link(QFile::encodeName(path).constData(), QFile::encodeName(link).constData()) == 0);
    core::EraseEngine engine(8, core::activePosix(), core::EraseEngine::defaultBytesInFlight(),
                             eraseWithDoubtOnFirst);
    // Both listed before the run starts: listing the second name opens the file, which the
    // first one's erasure, already under way, would rightly take for another program's.
    const core::ListedFile firstName = listed(path), secondName = listed(link);
    QVERIFY(engine.submit(firstName));
    QVERIFY(engine.submit(secondName));
    QCOMPARE(engine.waitNext().step, first);
    const core::EraseResult second = engine.waitNext();
    QTEST(second.step, "second");
    QTEST(second.failed(), "secondTold");
    QVERIFY(!second.erased());
    QVERIFY(!nameExists(link));
}

// This process's threads (their ids), each with the signals it blocks (SigBlk of its status).
std::map<int, unsigned long long> blockedByThread() {
    std::map<int, unsigned long long> threads;
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return threads;
    while (const dirent* task = ::readdir(dir)) {
        if (task->d_name[0] == '.') continue;
        FILE* status =
            std::fopen((std::string("/proc/self/task/") + task->d_name + "/status").c_str(), "r");
        if (!status) continue;
        char line[256];
        unsigned long long blocked = 0;
        while (std::fgets(line, sizeof line, status))
            if (std::sscanf(line, "SigBlk: %llx", &blocked) == 1) break;
        std::fclose(status);
        threads[std::atoi(task->d_name)] = blocked;
    }
    ::closedir(dir);
    return threads;
}

// SIGINT, SIGTERM and SIGHUP are blocked on every thread the engine makes (its workers, and
// the folder syncs' thread a worker starts), so that they reach the thread that handles them;
// the thread that made the engine keeps the mask it had.
void TestEraseEngine::stoppingSignalsGoToNoThreadOfTheEngine() {
    const unsigned long long stopping =
        (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1)) | (1ULL << (SIGHUP - 1));
    // This thread takes them for the time of the test, as a window's main thread does.
    sigset_t taken, previous;
    sigemptyset(&taken);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&taken, signal);
    QCOMPARE(pthread_sigmask(SIG_UNBLOCK, &taken, &previous), 0);
    const auto restore = qScopeGuard([&] { pthread_sigmask(SIG_SETMASK, &previous, nullptr); });
    const std::map<int, unsigned long long> before = blockedByThread();
    QVERIFY(!before.empty());
    const int self = int(::gettid());
    QVERIFY(before.count(self));
    core::EraseEngine engine(4);
    QCOMPARE(runAll(engine, {file("one")}), QList<EraseStep>{EraseStep::Done});
    const std::map<int, unsigned long long> after = blockedByThread();
    int made = 0;
    for (const auto& [thread, blocked] : after) {
        if (before.count(thread)) continue;
        ++made;
        QVERIFY2((blocked & stopping) == stopping,
                 qPrintable(QString("thread %1 blocks %2").arg(thread).arg(blocked, 0, 16)));
    }
    QVERIFY2(made >= 5, qPrintable(QString::number(made)));  // four workers and the syncs' thread
    QCOMPARE(after.at(self), before.at(self));
}

// Each allocation a worker makes from the first file's opening for writing on fails in turn:
// wherever it falls (in an erasure, in taking the next entry on, in handing a folder over), no
// exception leaves the worker, the run ends, and each entry comes out erased, or told.
void TestEraseEngine::noMemoryOnAWorkerEndsOneFileNotTheRun() {
    int faults = 0;
    for (long failing = 0; failing < 2000; ++failing) {
        g_allocationFailed = false;
        QStringList paths;
        for (int i = 0; i < 4; ++i) paths << file(QString::number(i));
        QList<core::ListedFile> entries;
        for (const QString& path : paths) entries << listed(path);
        FaultyPosix sys;
        std::atomic<bool> armed{false};
        sys.onOpen = [&](const char* name, int flags) {
            if ((flags & O_ACCMODE) == O_RDWR && QByteArray(name) == "0" && !armed.exchange(true))
                t_failAfter = failing;
            return -2;
        };
        QList<core::EraseResult> results;
        {
            core::EraseEngine engine(1, sys);
            for (const core::ListedFile& entry : entries) QVERIFY(engine.submit(entry));
            QDeadlineTimer deadline(std::chrono::seconds(60));
            while (results.size() < entries.size() && !deadline.hasExpired()) {
                if (const std::optional<core::EraseResult> result = engine.next())
                    results << *result;
                else
                    QThread::msleep(2);
            }
            if (results.size() < entries.size()) {
                engine.stop();
                QFAIL(qPrintable(QString("allocation %1: the run did not end").arg(failing)));
            }
        }
        for (int i = 0; i < paths.size(); ++i) {
            const core::EraseResult& result = results[i];
            const QString what = QString("allocation %1, file %2: %3: %4")
                                     .arg(failing)
                                     .arg(i)
                                     .arg(core::stepName(result.step),
                                          QString::fromStdString(core::describe(result)));
            QVERIFY2(result.erased() ? !nameExists(paths[i]) : result.failed(), qPrintable(what));
            if (nameExists(paths[i])) QVERIFY(QFile::remove(paths[i]));
        }
        if (!g_allocationFailed) break;  // the allocation fell past the run's end
        ++faults;
    }
    QVERIFY2(faults > 10, qPrintable(QString::number(faults)));
}

// The verdict rules that the engine and the command line's run on one thread share, over two
// entries of one file: the first wrote to it and ended as `first`, its folder sync leaving
// `firstSync`; the second ended as `second`, its folder sync leaving `secondSync`. `otherLife`:
// the second was listed with another life of the same inode number.
void TestEraseEngine::verdictOfASecondName_data() {
    QTest::addColumn<core::EraseStep>("first");
    QTest::addColumn<bool>("firstWrote");
    QTest::addColumn<core::EraseStep>("firstSync");
    QTest::addColumn<core::EraseStep>("second");
    QTest::addColumn<core::EraseStep>("secondSync");
    QTest::addColumn<bool>("otherLife");
    QTest::addColumn<core::EraseStep>("told");
    const EraseStep done = EraseStep::Done, gone = EraseStep::Gone, sync = EraseStep::FolderSync,
                    failing = EraseStep::DiskFailing, already = EraseStep::AlreadyErased,
                    reported = EraseStep::SameFileReported, notInPlace = EraseStep::NotInPlace;
    QTest::newRow("erased, then found gone")
        << done << true << done << gone << done << false << already;
    QTest::newRow("erased, then found emptied")
        << done << true << done << EraseStep::Shortened << done << false << already;
    QTest::newRow("the first name's folder sync failed")
        << done << true << sync << gone << done << false << reported;
    QTest::newRow("the second name's folder sync failed")
        << done << true << done << gone << sync << false << sync;
    QTest::newRow("the disk failed before the second name's folder sync")
        << done << true << done << gone << failing << false << failing;
    QTest::newRow("the first reported, the second name's folder sync failed")
        << notInPlace << true << done << gone << sync << false << sync;
    QTest::newRow("the first reported")
        << notInPlace << true << done << done << done << false << reported;
    QTest::newRow("another life of the number")
        << done << true << done << gone << done << true << gone;
    QTest::newRow("the first wrote nothing")
        << EraseStep::InUse << false << done << done << done << false << done;
    QTest::newRow("the second failed on its own")
        << done << true << done << EraseStep::Open << done << false << EraseStep::Open;
}

void TestEraseEngine::verdictOfASecondName() {
    QFETCH(core::EraseStep, first);
    QFETCH(bool, firstWrote);
    QFETCH(core::EraseStep, firstSync);
    QFETCH(core::EraseStep, second);
    QFETCH(core::EraseStep, secondSync);
    QFETCH(bool, otherLife);
    const core::ListedFile listedFirst = listed(file("first"));
    QVERIFY(listedFirst.identity && !listedFirst.identity->livesUntold());
    std::optional<core::FileIdentity> secondIdentity = listedFirst.identity;
    if (otherLife) {
        if (secondIdentity->hasBirth)
            secondIdentity->birthSeconds += 1;
        else
            secondIdentity->generation += 1;
    }
    const auto doubt = [](EraseStep step) {
        return step == EraseStep::Done ? core::EraseResult() : core::EraseResult(step, EIO);
    };
    core::Verdicts verdicts;
    const core::EraseResult one =
        verdicts.tell(listedFirst.identity, firstWrote, core::EraseResult(first), doubt(firstSync));
    QCOMPARE(one.step, firstSync == EraseStep::Done ? first : firstSync);
    const core::EraseResult two =
        verdicts.tell(secondIdentity, true, core::EraseResult(second, 0), doubt(secondSync));
    QTEST(two.step, "told");
    // A second name is never counted where the first was: a file counts once.
    QVERIFY(!(one.erased() && two.erased()));
}

// A listed file deleted by another program, whose inode number went to a file this run erased
// first, is no longer at its path: the number's other life was another file.
void TestEraseEngine::anotherLifeOfTheNumberIsAnotherFile() {
    const core::ListedFile now = listed(file("now"));
    QVERIFY(now.identity && !now.identity->livesUntold());
    core::ListedFile before{QFile::encodeName(m_folder->filePath("before")).toStdString(),
                            now.identity, now.size};
    if (before.identity->hasBirth)
        before.identity->birthSeconds -= 1;
    else
        before.identity->generation += 1;
    core::EraseEngine engine(8);
    QVERIFY(engine.submit(now));
    QVERIFY(engine.submit(before));
    QCOMPARE(engine.waitNext().step, EraseStep::Done);
    const core::EraseResult gone = engine.waitNext();
    QCOMPARE(gone.step, EraseStep::Gone);
    QVERIFY(gone.failed());
}

// An exception thrown inside an erasure ends that file with an outcome that says how far it
// came; the run goes on with the others.
void TestEraseEngine::exceptionEndsOneFileNotTheRun_data() {
    QTest::addColumn<QString>("call");
    QTest::addColumn<core::EraseStep>("step");
    QTest::addColumn<bool>("intact");
    QTest::newRow("before writing") << "openat" << EraseStep::Fault << true;
    QTest::newRow("while writing") << "pwrite" << EraseStep::FaultAfterWrite << false;
}

void TestEraseEngine::exceptionEndsOneFileNotTheRun() {
    QFETCH(QString, call);
    FaultyPosix sys;
    std::atomic<bool> thrown{false};
    const QByteArray which = call.toLatin1();
    sys.beforeCall = [&](const char* name) {
        if (which == name && !thrown.exchange(true)) throw std::bad_alloc();
    };
    const QStringList paths{file("a"), file("b"), file("c")};
    const QByteArray before = readAll(paths[0]);
    core::EraseEngine engine(1, sys);
    for (const QString& path : paths) QVERIFY(engine.submit(listed(path)));
    const core::EraseResult faulted = engine.waitNext();
    QTEST(faulted.step, "step");
    QCOMPARE(faulted.error, ENOMEM);
    QVERIFY(faulted.failed());
    QFETCH(bool, intact);
    if (intact) QCOMPARE(readAll(paths[0]), before);
    for (int i = 1; i < paths.size(); ++i) QCOMPARE(engine.waitNext().step, EraseStep::Done);
}

// A stop while erasures wait for descriptors: the file already overwritten waits on, however
// long, and is finished whole; one that had not begun is not started.
void TestEraseEngine::stopWhileOutOfDescriptors() {
    FaultyPosix sys;
    std::mutex mutex;
    std::condition_variable changed;
    int reopens = 0, opensOfB = 0;
    std::optional<std::chrono::steady_clock::time_point> stoppedAt;
    sys.onOpen = [&](const char* name, int flags) {
        std::unique_lock<std::mutex> lock(mutex);
        const bool reopen = QByteArray(name) == "a" && (flags & O_ACCMODE) == O_WRONLY;
        const bool openOfB = QByteArray(name) == "b" && (flags & O_ACCMODE) == O_RDWR;
        reopens += reopen;
        opensOfB += openOfB;
        changed.notify_all();
        // The run's other erasures have long finished by a second after the stop: a wait cut
        // short by it would have given up by then.
        const bool lifted = reopen && stoppedAt &&
                            std::chrono::steady_clock::now() - *stoppedAt > std::chrono::seconds(1);
        if ((reopen && !lifted) || openOfB) {
            errno = EMFILE;
            return -1;
        }
        return -2;
    };
    const QStringList paths{file("a"), file("b"), file("c")};
    const QByteArray b = readAll(paths[1]), c = readAll(paths[2]);
    core::EraseEngine engine(2, sys);
    for (const QString& path : paths) QVERIFY(engine.submit(listed(path)));
    {
        std::unique_lock<std::mutex> lock(mutex);
        QVERIFY(changed.wait_for(lock, std::chrono::seconds(60),
                                 [&] { return reopens > 0 && opensOfB > 0; }));
    }
    engine.stop();
    {
        const std::lock_guard<std::mutex> lock(mutex);
        stoppedAt = std::chrono::steady_clock::now();
    }
    QCOMPARE(engine.waitNext().step, EraseStep::Done);
    QVERIFY(!nameExists(paths[0]));
    QCOMPARE(engine.waitNext().step, EraseStep::NotStarted);
    QCOMPARE(engine.waitNext().step, EraseStep::NotStarted);
    QCOMPARE(readAll(paths[1]), b);
    QCOMPARE(readAll(paths[2]), c);
}

// Under a limit on processes (as `ulimit -u` sets), the engine runs with the threads the system
// makes, and fails cleanly, with an exception, when it can make none.
void TestEraseEngine::runsWithTheThreadsItCanMake_data() {
    QTest::addColumn<int>("spare");  // threads the limit leaves for the engine
    QTest::addColumn<int>("code");
    QTest::newRow("fewer than asked") << 2 << 0;
    QTest::newRow("none") << 0 << 3;
}

void TestEraseEngine::runsWithTheThreadsItCanMake() {
    QFETCH(int, spare);
    QFETCH(int, code);
    // As root the child runs as nobody, who must reach the files wherever the suite was cloned.
    std::optional<QTemporaryDir> passable;
    if (::geteuid() == 0) {
        passable.emplace(passableFolder());
        const QString own = passable->filePath("nobody");
        QVERIFY(QDir().mkdir(own));
        QVERIFY(::chown(QFile::encodeName(own).constData(), kNobody, kNobody) == 0);
        m_folder = std::make_unique<QTemporaryDir>(own + "/XXXXXX");
        QVERIFY(m_folder->isValid());
    }
    const std::vector<std::string> paths = files(12);
    if (passable) {
        QVERIFY(::chown(QFile::encodeName(m_folder->path()).constData(), kNobody, kNobody) == 0);
        for (const std::string& path : paths) QVERIFY(::chown(path.c_str(), kNobody, kNobody) == 0);
    }
    QCOMPARE(inChild("threads", spare, paths), code);
    for (const std::string& path : paths)
        QCOMPARE(nameExists(QFile::decodeName(path.c_str())), code != 0);
}

// Under a limit on open files, an erasure that finds no descriptor free waits for another file
// in work to finish, and is tried again; with no other file in work, it fails as it is.
void TestEraseEngine::outOfDescriptorsWaitsForAnotherFile_data() {
    QTest::addColumn<int>("spare");  // descriptors the limit leaves free
    QTest::newRow("a few free") << 3;
    QTest::newRow("none free") << 0;
}

void TestEraseEngine::outOfDescriptorsWaitsForAnotherFile() {
    QFETCH(int, spare);
    const std::vector<std::string> paths = files(40);
    QCOMPARE(inChild("descriptors", spare, paths), 0);
    for (size_t i = 1; i < paths.size(); ++i)
        QCOMPARE(nameExists(QFile::decodeName(paths[i].c_str())), spare == 0);
}

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--child") == 0) return childMain(argc, argv);
    QCoreApplication app(argc, argv);
    TestEraseEngine test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_eraseengine.moc"
