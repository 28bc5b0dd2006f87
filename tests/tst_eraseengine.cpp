#include <fcntl.h>
#include <unistd.h>

#include <QScopeGuard>
#include <QTest>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "ErasureFixture.h"
#include "core/EraseEngine.h"

using core::EraseStep;

Q_DECLARE_METATYPE(core::EraseStep)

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

// Runs the engine over the paths as a caller does: feeding while it takes the outcomes in order.
QList<EraseStep> runAll(core::EraseEngine& engine, const QStringList& paths) {
    QList<EraseStep> steps;
    int submitted = 0;
    while (steps.size() < paths.size()) {
        while (submitted < paths.size() && engine.submit(listed(paths[submitted]))) ++submitted;
        steps << engine.waitNext().step;
    }
    return steps;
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

private:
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
            paths << m_folder->filePath(name);  // never made: already gone
            expected << EraseStep::AlreadyGone;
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
// be those of erasing the entries one by one.
void TestEraseEngine::entriesNamingOneFile_data() {
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QList<EraseStep>>("steps");
    QList<EraseStep> twice, linked;
    QStringList sameTwice, hardLinks;
    for (int i = 0; i < 30; ++i) {
        const QString name = QString::number(i);
        sameTwice << name << name;
        twice << EraseStep::Done << EraseStep::AlreadyGone;
        hardLinks << name << "=" + name;
        linked << EraseStep::Done << EraseStep::Done;
    }
    QTest::newRow("the same path twice") << sameTwice << twice;
    QTest::newRow("two hard links to one file") << hardLinks << linked;
}

void TestEraseEngine::entriesNamingOneFile() {
    QFETCH(QStringList, entries);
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
    core::EraseEngine engine(8);
    QTEST(runAll(engine, paths), "steps");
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
    std::mutex gate;
    std::condition_variable changed;
    bool released = false;
    int started = 0;
    sys.onOpen = [&](const char*, int flags) {
        if ((flags & O_ACCMODE) == O_RDWR) {
            std::unique_lock<std::mutex> lock(gate);
            ++started;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
        }
        return -2;
    };
    core::EraseEngine engine(2, sys);
    const QString twice = file("twice");
    QStringList paths{twice, twice};
    for (int i = 0; i < 4; ++i) paths << file(QString::number(i));
    // Whatever fails below, the workers must be let go, or the engine would wait for them.
    const auto release = qScopeGuard([&] {
        const std::lock_guard<std::mutex> lock(gate);
        released = true;
        changed.notify_all();
    });
    for (const QString& path : paths) QVERIFY(engine.submit(listed(path)));
    {
        std::unique_lock<std::mutex> lock(gate);
        QVERIFY(changed.wait_for(lock, std::chrono::seconds(10), [&] { return started == 1; }));
    }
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
    {
        const std::lock_guard<std::mutex> lock(gate);
        released = true;
        changed.notify_all();
    }
    QList<EraseStep> steps;
    for (int i = 0; i < paths.size(); ++i) steps << engine.waitNext().step;
    QList<EraseStep> expected{EraseStep::Done};
    while (expected.size() < steps.size()) expected << EraseStep::NotStarted;
    QCOMPARE(steps, expected);
    QVERIFY(engine.inWork().empty());
    QVERIFY(!engine.progressOf(0));
    QCOMPARE(started, 1);
    QVERIFY(!nameExists(twice));
    for (int i = 2; i < paths.size(); ++i) QVERIFY(nameExists(paths[i]));
}

QTEST_GUILESS_MAIN(TestEraseEngine)
#include "tst_eraseengine.moc"
