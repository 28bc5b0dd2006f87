#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QThread>
#include <QTimer>
#include <condition_variable>
#include <mutex>

#include "ErasureFixture.h"
#include "FormFixture.h"
#include "erasure/EraseEngine.h"
#include "platform/Application.h"

// The erasure run through the window: the progress bar, the failure messages, the result line,
// and what the buttons do around it.
class TestErasureRun : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void erasesEveryListedFile_data();
    void erasesEveryListedFile();
    void navigationIsOffDuringTheRun();
    void failedDeletionIsReportedAndTheRunGoesOn();
    void filesThatCannotBeHeldAreToldOnce();
    void failedFolderSyncIsNamedOnceAtTheEnd();
    void secondRunStartsFromAnEmptyBar();
    void backFromFinishAndNextAgainStartsNoRun();
    void doubleClickOnNextKeepsTheResultInSight();
    void stopDuringTheRun_data();
    void stopDuringTheRun();
    void stopOverLargeFilesFinishesTheFileInWork();
    void failureNamesTheFileAndWhy_data();
    void failureNamesTheFileAndWhy();
    void floodOfFailuresCanBeSilenced_data();
    void floodOfFailuresCanBeSilenced();
    void messagesAndBarFollowListOrder();
    void progressLineTellsTheTruth();
    void progressLineNamesWhatIsInWork();
    void failureBoxesOpenWithTheFocusOnOk();
    void entryMissingFromTheListIsNamed();
    void namesAreShownEscapedAndErasedAsTheyAre_data();
    void namesAreShownEscapedAndErasedAsTheyAre();
    void nameThatIsNotUtf8IsErased();

private:
    // Lists the paths, moves to the Process page and so runs the erasure.
    void runOn(FormFixture& f, const QStringList& paths);
    QString resultLine(const FormFixture& f) const { return f.widget<QLabel>("Label1")->text(); }
    // While a box waits: the progress line once it names one file, which it does as soon as
    // no more than one file is in work (the line names several at once by their places only).
    QString lineNamingOneFile(const FormFixture& f) const {
        if (!QTest::qWaitFor([&] { return resultLine(f).startsWith("Erasing file "); }, 60000))
            qWarning("the progress line named no single file");
        return resultLine(f);
    }
    static QString expectedLine(int erased) {
        return QStringLiteral("Process Complete. %1 files wiped. Click Next to continue.")
            .arg(erased);
    }

    std::unique_ptr<QTemporaryDir> m_folder;
};

const QString kEraseFailed = QStringLiteral("Движа глюка, аднака!!!");

void TestErasureRun::init() { m_folder = std::make_unique<QTemporaryDir>(); }

void TestErasureRun::cleanup() {
    core::setActivePosix(nullptr);
    m_folder.reset();
}

void TestErasureRun::runOn(FormFixture& f, const QStringList& paths) {
    if (f.page() == 0) f.click("btnNext");
    f.addFiles(paths);
    f.click("btnNext");
}

void TestErasureRun::erasesEveryListedFile_data() {
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("readOnly");
    QTest::addColumn<int>("failures");
    QTest::addColumn<int>("erased");
    QTest::newRow("three files") << QStringList{"a", "b", "c"} << QStringList{} << 0 << 3;
    QTest::newRow("one read-only among three")
        << QStringList{"a", "b", "c"} << QStringList{"b"} << 1 << 2;
    // The second entry finds the file gone, which this run erased: no box, and not counted.
    QTest::newRow("the same path twice") << QStringList{"a", "a"} << QStringList{} << 0 << 1;
    // One file under two names counts once.
    QTest::newRow("two hard links to one file")
        << QStringList{"a", "=a"} << QStringList{} << 0 << 1;
    QTest::newRow("a path that names no file")
        << QStringList{"a", "?never"} << QStringList{} << 1 << 1;
}

void TestErasureRun::erasesEveryListedFile() {
    QFETCH(QStringList, names);
    QFETCH(QStringList, readOnly);
    FormFixture f;
    QStringList paths;
    for (const QString& name : names) {
        if (name.startsWith('=')) {  // another name for a file listed before
            paths << m_folder->filePath("link-to-" + name.mid(1));
            QCOMPARE(::link(QFile::encodeName(m_folder->filePath(name.mid(1))).constData(),
                            QFile::encodeName(paths.last()).constData()),
                     0);
            continue;
        }
        if (name.startsWith('?')) {  // listed, but never made
            paths << m_folder->filePath(name.mid(1));
            continue;
        }
        paths << writeMarked(m_folder->filePath(name), 9000);
        if (readOnly.contains(name)) QFile::setPermissions(paths.last(), QFile::ReadOwner);
    }
    const QByteArray readOnlyContent =
        readOnly.isEmpty() ? QByteArray() : readAll(m_folder->filePath(readOnly[0]));
    runOn(f, paths);

    QCOMPARE(f.page(), 2);
    QTEST(int(f.messages.size()), "failures");
    for (const auto& message : f.messages) QCOMPARE(message.text, kEraseFailed);
    auto* bar = f.widget<QProgressBar>("ProgressBar1");
    QCOMPARE(bar->maximum(), names.size());
    QCOMPARE(bar->value(), names.size());
    QFETCH(int, erased);
    QCOMPARE(resultLine(f), expectedLine(erased));
    for (const QString& path : paths) {
        const bool kept = readOnly.contains(QFileInfo(path).fileName());
        QCOMPARE(nameExists(path), kept);
        if (kept) QCOMPARE(readAll(path), readOnlyContent);
    }
    QCOMPARE(f.listCount(), names.size());  // the list is kept until Back
    QVERIFY(f.button("btnBack")->isEnabled());
    QVERIFY(f.button("btnNext")->isEnabled());
}

// While a message is up the run is in progress: Back and Next must be off then.
void TestErasureRun::navigationIsOffDuringTheRun() {
    FormFixture f;
    const QString locked = writeMarked(m_folder->filePath("locked"), 10);
    QFile::setPermissions(locked, QFile::ReadOwner);
    bool backOn = true, nextOn = true;
    QWidget* focusDuringRun = nullptr;
    f.onMessage = [&](const platform::ShownMessage&) {
        backOn = f.button("btnBack")->isEnabled();
        nextOn = f.button("btnNext")->isEnabled();
        focusDuringRun = f.form->focusWidget();
    };
    f.click("btnNext");
    f.addFiles({locked, writeMarked(m_folder->filePath("plain"), 10)});
    f.button("btnNext")->setFocus();  // Return, not the mouse: the focus stays on Next
    QTest::keyClick(f.button("btnNext"), Qt::Key_Return);
    QCOMPARE(f.messages.size(), 1);
    QVERIFY(!backOn);
    QVERIFY(!nextOn);
    // No button may hold it: Return pressed again must not reach Exit.
    QCOMPARE(focusDuringRun, static_cast<QWidget*>(f.form.get()));
    QVERIFY(f.button("btnNext")->isEnabled());
    QCOMPARE(f.form->focusWidget(), f.button("btnNext"));  // Enter still means Next afterwards
}

// A folder sync that fails: each file it casts doubt on is told as it comes, and the run's
// closing box names the failed sync once, with how many files it left unconfirmed.
void TestErasureRun::failedFolderSyncIsNamedOnceAtTheEnd() {
    FormFixture f;
    const QString a = writeMarked(m_folder->filePath("a"), 5000);
    const QString b = writeMarked(m_folder->filePath("b"), 5000);
    FaultyPosix sys;
    sys.failFolderSync = EIO;
    core::setActivePosix(&sys);
    runOn(f, {a, b});
    QCOMPARE(f.messages.size(), 3);
    QCOMPARE(f.messages[0].text, kEraseFailed);
    QCOMPARE(f.messages[1].text, kEraseFailed);
    QCOMPARE(f.messages[2].text, QStringLiteral("Writing to the disk failed during the run."));
    QVERIFY2(f.messages[2].informative.contains("(a folder's sync: Input/output error)") &&
                 f.messages[2].informative.contains(": 2 files on it could not be confirmed"),
             qPrintable(f.messages[2].informative));
    QVERIFY(!nameExists(a) && !nameExists(b));
    QCOMPARE(resultLine(f), expectedLine(0));
}

void TestErasureRun::failedDeletionIsReportedAndTheRunGoesOn() {
    FormFixture f;
    const QString stuck = writeMarked(m_folder->filePath("a-stuck"), 5000);
    const QString next = writeMarked(m_folder->filePath("b-next"), 5000);
    FaultyPosix sys;
    sys.failUnlink = EBUSY;
    sys.unlinkOnly = QFile::encodeName(QFileInfo(stuck).fileName()).toStdString();
    core::setActivePosix(&sys);
    runOn(f, {stuck, next});
    QCOMPARE(f.messages.size(), 1);
    QCOMPARE(f.messages[0].text, kEraseFailed);
    QVERIFY(nameExists(stuck));
    QCOMPARE(QFileInfo(stuck).size(), 0);  // its content was destroyed before the deletion failed
    QVERIFY(!nameExists(next));
    QCOMPARE(resultLine(f), expectedLine(1));
}

// On a disk that tells no lives of an inode number apart, every listed file is held from its
// listing; past the room for that, the files that could not be held are told of once as the run
// begins, with how many, and then listed at its end: no box for each, and each left whole.
void TestErasureRun::filesThatCannotBeHeldAreToldOnce() {
    FormFixture f;
    struct NoLives : FaultyPosix {
        int statx(int dirfd, const char* name, int flags, unsigned mask,
                  struct statx* st) override {
            const int result = FaultyPosix::statx(dirfd, name, flags, mask, st);
            if (result == 0) st->stx_mask &= ~unsigned(STATX_BTIME);
            return result;
        }
        int getVersion(int, int*) override {
            errno = ENOTTY;
            return -1;
        }
    } sys;
    sys.fsType = core::kFuseMagic;  // a FUSE driver of this disk, as ntfs-3g is
    core::setActivePosix(&sys);
    const auto budget = qScopeGuard([] { core::setHeldFileBudget(std::nullopt); });
    core::setHeldFileBudget(core::heldFiles() + 2);
    QStringList paths;
    for (int i = 0; i < 6; ++i)
        paths << writeMarked(m_folder->filePath(QStringLiteral("held-%1").arg(i)), 100);
    QTest::qWait(2100);  // a step of the clock that a driver of a disk keeps, behind them
    runOn(f, paths);
    QCOMPARE(f.messages.size(), 2);
    QCOMPARE(f.messages[0].text, kEraseFailed);
    QVERIFY2(f.messages[0].informative.startsWith("4 listed files lie on disks (FUSE or network)"),
             qPrintable(f.messages[0].informative));
    QVERIFY2(f.messages[1].informative.startsWith("These 4 files were not erased"),
             qPrintable(f.messages[1].informative));
    int left = 0;
    for (const QString& path : paths) left += nameExists(path) ? 1 : 0;
    QCOMPARE(left, 4);
    QCOMPARE(resultLine(f), expectedLine(2));
}

void TestErasureRun::secondRunStartsFromAnEmptyBar() {
    FormFixture f;
    runOn(f, {writeMarked(m_folder->filePath("1"), 10), writeMarked(m_folder->filePath("2"), 10)});
    QCOMPARE(f.widget<QProgressBar>("ProgressBar1")->value(), 2);
    f.click("btnBack");
    const QString locked = writeMarked(m_folder->filePath("locked"), 10);
    QFile::setPermissions(locked, QFile::ReadOwner);
    int barDuringRun = -1;
    f.onMessage = [&](const platform::ShownMessage&) {
        barDuringRun = f.widget<QProgressBar>("ProgressBar1")->value();
    };
    runOn(f, {locked});
    QCOMPARE(barDuringRun, 0);
    QCOMPARE(f.widget<QProgressBar>("ProgressBar1")->maximum(), 1);
    QCOMPARE(resultLine(f), expectedLine(0));
}

void TestErasureRun::backFromFinishAndNextAgainStartsNoRun() {
    FormFixture f;
    const QString path = writeMarked(m_folder->filePath("once"), 10);
    runOn(f, {path});
    f.click("btnNext");
    f.click("btnBack");
    QCOMPARE(f.page(), 2);
    writeMarked(path, 10);  // the same name again: a new run would erase it
    f.click("btnNext");
    QCOMPARE(f.page(), 3);
    QVERIFY(nameExists(path));
    QCOMPARE(resultLine(f), expectedLine(1));
}

// A double click on Next starts a run with its first click; the run is over before the second
// comes, which must not move on past the result, whether Qt delivers it as a press within the
// double-click time or as a double click. A fresh press later moves on, and so does a key.
void TestErasureRun::doubleClickOnNextKeepsTheResultInSight() {
    FormFixture f;
    f.click("btnNext");
    f.addFiles({writeMarked(m_folder->filePath("short"), 10)});
    QPushButton* next = f.button("btnNext");
    const QPointF at = QRectF(next->rect()).center();
    ulong time = 1000;
    auto mouse = [&](QEvent::Type type, ulong after) {
        time += after;
        QMouseEvent event(type, at, next->mapToGlobal(at), Qt::LeftButton,
                          type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton,
                          Qt::NoModifier);
        event.setTimestamp(time);
        QApplication::sendEvent(next, &event);
    };
    const ulong soon = ulong(QApplication::doubleClickInterval()) / 4;
    mouse(QEvent::MouseButtonPress, 0);
    mouse(QEvent::MouseButtonRelease, 1);  // the first click: the whole run
    QCOMPARE(resultLine(f), expectedLine(1));
    mouse(QEvent::MouseButtonPress, soon);
    mouse(QEvent::MouseButtonDblClick, 0);
    mouse(QEvent::MouseButtonRelease, 1);
    QCOMPARE(f.page(), 2);
    mouse(QEvent::MouseButtonDblClick, 1);  // as some platforms send the second press
    mouse(QEvent::MouseButtonRelease, 1);
    QCOMPARE(f.page(), 2);
    QCOMPARE(f.form->focusWidget(), next);
    QTest::keyClick(next, Qt::Key_Return);  // a key is meant
    QCOMPARE(f.page(), 3);
    f.click("btnBack");
    QCOMPARE(f.page(), 2);
    mouse(QEvent::MouseButtonPress, ulong(QApplication::doubleClickInterval()) + 1);
    mouse(QEvent::MouseButtonRelease, 1);
    QCOMPARE(f.page(), 3);
}

// Holds each file at its first open for writing (where its erasure starts) until released, and
// counts the files started.
class FirstOpenGate {
public:
    explicit FirstOpenGate(FaultyPosix& sys) {
        sys.onOpen = [this](const char*, int flags) {
            if ((flags & O_ACCMODE) == O_RDWR) {
                std::unique_lock<std::mutex> lock(m_mutex);
                ++started;
                m_opened.notify_all();
                m_opened.wait(lock, [this] { return m_released; });
            }
            return -2;
        };
    }
    // Waits until `count` files have come to their first open for writing; false if they have
    // not within two minutes.
    bool waitForStarted(int count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_opened.wait_for(lock, std::chrono::minutes(2), [&] { return started >= count; });
    }
    // Lets every held file go on, and those to come; `startedThen` gets the files started
    // before the first release.
    void release(int* startedThen = nullptr) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_released) return;
        if (startedThen) *startedThen = started;
        m_released = true;
        m_opened.notify_all();
    }

    std::atomic<int> started{0};

private:
    std::mutex m_mutex;
    std::condition_variable m_opened;
    bool m_released = false;
};

// Exit a moment into a run over files larger than the bytes a run keeps in flight: only the
// file the page names is in work, so it alone is finished, and the others are left as they were.
// The files are sparse, 512 MiB long with 1 MiB of data each, so the test writes little.
void TestErasureRun::stopOverLargeFilesFinishesTheFileInWork() {
    const auto head = [](const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.read(1 << 20) : QByteArray();
    };
    FormFixture f;
    QStringList paths;
    QList<QByteArray> heads;
    for (int i = 0; i < 4; ++i) {
        paths << writeMarked(m_folder->filePath(QStringLiteral("large-%1").arg(i)), 1 << 20,
                             "LARGE-" + QByteArray::number(i));
        QVERIFY(QFile::resize(paths.last(), qint64(512) << 20));
        heads << head(paths.last());
    }
    FaultyPosix sys;
    FirstOpenGate gate(sys);
    core::setActivePosix(&sys);
    QStringList lines;
    QTimer poll;
    poll.setInterval(5);
    connect(&poll, &QTimer::timeout, [&] {
        const QString line = resultLine(f);
        if (lines.isEmpty() || lines.last() != line) lines << line;
        if (gate.started > 0 && !platform::terminationRequested()) f.click("Button3");
        if (line.startsWith("Stopping")) gate.release();
    });
    poll.start();
    runOn(f, paths);
    poll.stop();
    gate.release();
    QCOMPARE(gate.started.load(), 1);
    QVERIFY(!nameExists(paths[0]));
    for (int i = 1; i < paths.size(); ++i) {
        QCOMPARE(QFileInfo(paths[i]).size(), qint64(512) << 20);
        QCOMPARE(head(paths[i]), heads[i]);
    }
    QVERIFY2(lines.contains("Stopping: finishing 1 file in work; 3 will be left as they were. "
                            "Then the program ends."),
             qPrintable(lines.join('\n')));
}

// Exit, the close box or a signal in the middle of a run: the files in work go through their
// whole sequence, no other file is started, no box waits, and the page says the program is
// stopping. The workers are held at their first open until the request has been made, so the
// files in work are exactly those already started then.
void TestErasureRun::stopDuringTheRun_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("Exit button") << "exit";
    QTest::newRow("close box") << "close";
    QTest::newRow("SIGTERM") << "SIGTERM";
    QTest::newRow("SIGHUP") << "SIGHUP";
    QTest::newRow("SIGINT") << "SIGINT";
    QTest::newRow("SIGTERM while a failure box waits") << "SIGTERM in box";
}

void TestErasureRun::stopDuringTheRun() {
    QFETCH(QString, how);
    FormFixture f;
    QStringList paths;
    for (int i = 0; i < 100; ++i)
        paths << writeMarked(m_folder->filePath(QStringLiteral("%1").arg(i, 3, 10, QChar('0'))),
                             20000, "FILE-" + QByteArray::number(i));
    if (how == "SIGTERM in box")  // its box comes first: it fails before any open for writing
        QFile::setPermissions(paths[0], QFile::ReadOwner);
    QList<QByteArray> before;
    for (const QString& path : paths) before << readAll(path);

    FaultyPosix sys;
    FirstOpenGate gate(sys);
    std::atomic<int>& started = gate.started;
    core::setActivePosix(&sys);
    int inWork = -1;  // files opened for writing when the request was made
    auto release = [&] { gate.release(&inWork); };
    auto stop = [&] {
        if (how == "exit") f.click("Button3");
        if (how == "close") f.form->close();
        if (how.startsWith("SIGTERM")) ::raise(SIGTERM);
        if (how == "SIGHUP") ::raise(SIGHUP);
        if (how == "SIGINT") ::raise(SIGINT);
    };
    int realBoxes = 0;
    QStringList stopping;  // the lines the page shows while the program stops
    QTimer poll;
    poll.setInterval(5);
    connect(&poll, &QTimer::timeout, [&] {
        const QString line = resultLine(f);
        if (line.startsWith("Stopping") && (stopping.isEmpty() || stopping.last() != line))
            stopping << line;
        if (how == "SIGTERM in box") {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box && box->isVisible() && !platform::terminationRequested()) {
                ++realBoxes;
                stop();
            }
        } else if (started > 0 && !platform::terminationRequested()) {
            stop();
        }
        if (platform::terminationRequested()) release();
    });
    poll.start();
    if (how == "SIGTERM in box") platform::setMessageHook({});
    ToldToScreenReader told(f.form.get());
    runOn(f, paths);
    poll.stop();
    release();

    QCOMPARE(f.terminationRequests, 1);
    QVERIFY(f.messages.isEmpty());
    QCOMPARE(realBoxes, how == "SIGTERM in box" ? 1 : 0);
    int gone = 0, untouched = 0;
    for (int i = 0; i < paths.size(); ++i) {
        if (!nameExists(paths[i]))
            ++gone;
        else if (readAll(paths[i]) == before[i])
            ++untouched;
        else
            QFAIL(qPrintable(paths[i] + " was left half erased"));
    }
    // Every file opened for writing went through to its deletion; after the request, only files
    // a worker had already taken up may have been opened, no new one taken.
    QCOMPARE(gone, started.load());
    QVERIFY2(started <= inWork + int(core::EraseEngine::defaultWorkers()),
             qPrintable(QStringLiteral("%1 started, %2 of them after the request")
                            .arg(started.load())
                            .arg(started.load() - inWork)));
    QVERIFY2(untouched > 1, "every file was started: the run was not stopped");
    QCOMPARE(gone + untouched, paths.size());
    // While it stops, the page says how many files are being finished and how many will be
    // left; at the end, how many were, and it is heard, with no result after it.
    const QString finalLine = QStringLiteral(
                                  "Stopping: the files in work are finished; %1 files "
                                  "left as they were. The program ends.")
                                  .arg(untouched - realBoxes);
    stopping.removeAll(finalLine);
    const QRegularExpression stoppingLine(
        "^Stopping: (finishing (\\d+) files? in work; )?(\\d+)( files?)? will be left as they "
        "were\\. Then the program ends\\.$");
    for (const QString& line : stopping) {
        const QRegularExpressionMatch match = stoppingLine.match(line);
        QVERIFY2(match.hasMatch(), qPrintable(line));
        QVERIFY2(match.captured(2).toInt() + match.captured(3).toInt() <= paths.size(),
                 qPrintable(line));
    }
    QCOMPARE(resultLine(f), finalLine);
    const QStringList toldStopping = told.lines.filter(QRegularExpression("^Stopping"));
    QCOMPARE(toldStopping.size(), 2);  // when it began, and when it ended
    QVERIFY2(stoppingLine.match(toldStopping.first()).hasMatch(), qPrintable(toldStopping.first()));
    QCOMPARE(told.lines.last(), resultLine(f));
    // It is also the description of the page stack, which took the focus to be read with it.
    QCOMPARE(f.widget<QWidget>("Notebook1")->accessibleDescription(), resultLine(f));
    // One step for each entry that was dealt with: the files in work, and a failure shown.
    QCOMPARE(f.widget<QProgressBar>("ProgressBar1")->value(), gone + realBoxes);
}

// Each row: a file that cannot be erased, set up one way; the box names it and says why.
void TestErasureRun::failureNamesTheFileAndWhy_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    QTest::newRow("symbolic link")
        << "link"
        << "A symbolic link: neither the link nor the file it points to was touched.";
    QTest::newRow("read-only") << "read-only"
                               << "Read-only: nobody may write it. Nothing was changed.";
    QTest::newRow("folder") << "folder"
                            << "A folder, device, FIFO or socket: nothing was written.";
    QTest::newRow("open elsewhere") << "held"
                                    << "Open in another program. Nothing was changed.";
    QTest::newRow("kernel interface")
        << "sysfs"
        << "Part of the system's kernel interface (/sys, /proc). Nothing was changed.";
    QTest::newRow("copy-on-write")
        << "btrfs"
        << "Deleted, but this file system writes changes to new blocks, so its old content may "
           "still be on the disk.";
    QTest::newRow("disk full")
        << "full"
        << "Could not overwrite it: No space left on device. The file is left in place, and part "
           "of it may have been overwritten.";
    QTest::newRow("folder gone")
        << "no folder"
        << "Could not open its folder: No such file or directory. Nothing was changed.";
    QTest::newRow("deleted after it was listed")
        << "deleted"
        << "No longer at this path: it was moved or deleted after it was listed; nothing was "
           "erased.";
    QTest::newRow("saved over after it was listed")
        << "replaced"
        << "Not the file that was listed: the path names another file now. Nothing was "
           "changed; add it again to erase it.";
}

void TestErasureRun::failureNamesTheFileAndWhy() {
    QFETCH(QString, kind);
    FormFixture f;
    QString path = writeMarked(m_folder->filePath("victim <b>x<i>.txt"), 5000);
    QFile held(path);
    FaultyPosix sys;
    if (kind == "link") {
        path = m_folder->filePath("link");
        QVERIFY(QFile::link(m_folder->filePath("victim <b>x<i>.txt"), path));
    } else if (kind == "read-only") {
        QFile::setPermissions(path, QFile::ReadOwner);
    } else if (kind == "folder") {
        QVERIFY(QDir(m_folder->path()).mkdir("a folder"));
        path = m_folder->filePath("a folder");
    } else if (kind == "held") {
        QVERIFY(held.open(QIODevice::ReadOnly));
    } else if (kind == "sysfs" || kind == "btrfs") {
        sys.fsType = kind == "sysfs" ? 0x62656572 : long(0x9123683e);
        sys.onFiemap = [](struct fiemap*) {  // and no extent map to show the blocks stayed
            errno = EOPNOTSUPP;
            return -1;
        };
    } else if (kind == "full") {
        sys.onWrite = [](size_t) {
            errno = ENOSPC;
            return ssize_t(-1);
        };
    } else if (kind == "no folder") {
        path = m_folder->filePath("gone/victim");
    }
    core::setActivePosix(&sys);
    f.click("btnNext");
    f.addFiles({path});
    QByteArray newVersion;
    if (kind == "deleted") QVERIFY(QFile::remove(path));
    if (kind == "replaced") {  // as an editor saves: a new file renamed over the listed one
        writeMarked(path + ".new", 5000, "NEW VERSION");
        QVERIFY(QFile::rename(path, path + ".old") && QFile::rename(path + ".new", path));
        newVersion = readAll(path);
    }
    f.click("btnNext");
    if (kind == "replaced") QCOMPARE(readAll(path), newVersion);
    QCOMPARE(f.messages.size(), 1);
    QCOMPARE(f.messages[0].text, kEraseFailed);
    QCOMPARE(f.messages[0].caption, QStringLiteral("Tovrin File Eraser [Free]"));
    QFETCH(QString, reason);
    QCOMPARE(f.messages[0].informative, path + "\n\n" + reason);
    QVERIFY(f.messages[0].checkBox.isEmpty());
    QCOMPARE(resultLine(f), expectedLine(0));
}

// Files that cannot be erased: the first box has no way out; the second offers one, which is
// taken; no more boxes; one box at the end lists them all, in its details area when the list is
// long. The next run shows boxes again.
void TestErasureRun::floodOfFailuresCanBeSilenced_data() {
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("inDetails");
    QTest::newRow("five files") << 5 << false;
    QTest::newRow("eight files") << 8 << true;
}

void TestErasureRun::floodOfFailuresCanBeSilenced() {
    QFETCH(int, count);
    QFETCH(bool, inDetails);
    FormFixture f;
    QStringList paths;
    for (int i = 0; i < count; ++i) {
        paths << writeMarked(m_folder->filePath(QStringLiteral("locked-%1").arg(i)), 10);
        QFile::setPermissions(paths.last(), QFile::ReadOwner);
    }
    f.onMessage = [&](platform::ShownMessage& message) {
        if (!message.checkBox.isEmpty()) message.checked = true;
    };
    runOn(f, paths);
    QCOMPARE(f.messages.size(), 3);
    QVERIFY(f.messages[0].checkBox.isEmpty());
    QCOMPARE(f.messages[1].checkBox, QStringLiteral("Don't show this again during this run"));
    QCOMPARE(f.messages[1].informative.section('\n', 0, 0), paths[1]);
    const platform::ShownMessage& summary = f.messages[2];
    QCOMPARE(summary.text, kEraseFailed);
    QVERIFY(summary.checkBox.isEmpty());
    const QString& list = inDetails ? summary.details : summary.informative;
    QVERIFY(summary.informative.contains(QString::number(count)));
    for (const QString& path : paths)
        QVERIFY2(list.contains(path + "\nRead-only"), qPrintable(path));
    QCOMPARE(resultLine(f), expectedLine(0));

    f.messages.clear();
    f.click("btnBack");
    runOn(f, paths.mid(0, 2));
    QCOMPARE(f.messages.size(), 3);  // the first box again, the second ticked, the summary
    QVERIFY(f.messages[0].checkBox.isEmpty());
    QCOMPARE(f.messages[0].informative.section('\n', 0, 0), paths[0]);
}

// Early files are slowed so that later ones finish first: the boxes still come in list order,
// and the bar has moved for exactly the entries before the one reported.
void TestErasureRun::messagesAndBarFollowListOrder() {
    FormFixture f;
    FaultyPosix sys;
    sys.onOpen = [](const char* name, int) {
        if (QByteArray(name).startsWith("a-slow")) QThread::msleep(200);
        return -2;
    };
    core::setActivePosix(&sys);
    QStringList paths, failing;
    for (int i = 0; i < 30; ++i) {
        const QString name =
            QStringLiteral("%1-%2").arg(i < 2 ? "a-slow" : "b").arg(i, 2, 10, QChar('0'));
        paths << writeMarked(m_folder->filePath(name), 100);
        if (i == 1 || i % 6 == 4) {
            QFile::setPermissions(paths.last(), QFile::ReadOwner);
            failing << paths.last();
        }
    }
    QList<int> barAtMessage;
    f.onMessage = [&](const platform::ShownMessage&) {
        barAtMessage << f.widget<QProgressBar>("ProgressBar1")->value();
    };
    runOn(f, paths);
    QStringList shown;
    for (const auto& message : f.messages) shown << message.informative.section('\n', 0, 0);
    QCOMPARE(shown, failing);
    QList<int> expectedBar;
    for (const QString& path : failing) expectedBar << int(paths.indexOf(path));
    QCOMPARE(barAtMessage, expectedBar);
    QCOMPARE(resultLine(f), expectedLine(30 - failing.size()));
}

// An entry that is no longer in the list when its turn comes gets "Ботва, однако!" with its
// place in the list, and the bar does not move for it.
void TestErasureRun::entryMissingFromTheListIsNamed() {
    FormFixture f;
    QStringList paths;
    // More than the engine takes ahead (four entries a worker), so the last ones are read late.
    const int total = 4 * int(core::EraseEngine::defaultWorkers()) + 60;
    for (int i = 0; i < total; ++i)
        paths << writeMarked(m_folder->filePath(QStringLiteral("%1").arg(i, 3, 10, QChar('0'))),
                             10);
    QFile::setPermissions(paths[0], QFile::ReadOwner);
    f.onMessage = [&](const platform::ShownMessage& message) {
        if (message.text == kEraseFailed) f.form->Button6Click();  // the list empties
    };
    runOn(f, paths);
    QVERIFY(f.messages.size() >= 2);
    const platform::ShownMessage& last = f.messages.last();
    QCOMPARE(last.text, QStringLiteral("Ботва, однако!"));
    QCOMPARE(last.informative.section('\n', 0, 0),
             QStringLiteral("Entry %1 of the list").arg(total));
    QVERIFY(last.informative.contains("the list became shorter during the run"));
    auto* bar = f.widget<QProgressBar>("ProgressBar1");
    QCOMPARE(bar->value(), total - (f.messages.size() - 1));
}

// Through a second run, Label1 never shows the first run's result: from the start it names the
// entry in work, of how many, and for a long file how far into it the run is; it changes no
// more than a few times a second; at the end it holds the new result.
// The large file is listed larger than the bytes a run keeps in flight, so the small one starts
// only once it is done: the large file is alone in work, however soon the workers start.
void TestErasureRun::progressLineTellsTheTruth() {
    FormFixture f;
    runOn(f, {writeMarked(m_folder->filePath("first"), 10)});
    const QString firstResult = resultLine(f);
    QCOMPARE(firstResult, expectedLine(1));
    f.click("btnBack");

    FaultyPosix sys;
    sys.onWrite = [](size_t) {  // a slow disk: each MiB takes 150 ms
        QThread::msleep(150);
        return ssize_t(-2);
    };
    core::setActivePosix(&sys);
    QStringList seen;
    QStringList overflowing;  // lines that run past the page's right margin
    QElapsedTimer clock;
    QTimer poll;
    poll.setInterval(5);
    auto* label = f.widget<QLabel>("Label1");
    connect(&poll, &QTimer::timeout, [&] {
        if (seen.isEmpty() || seen.last() != resultLine(f)) seen << resultLine(f);
        if (label->geometry().right() >= label->parentWidget()->width() - label->x())
            overflowing << resultLine(f);
    });
    // A name far wider than the page, which the line cuts in its middle.
    const QString large =
        "a large file whose name is much wider than the window, so that the "
        "progress line has to cut it in its middle.bin";
    // Sparse, with 16 MiB of data: the slow disk takes a few seconds over them.
    const QString largePath = writeMarked(m_folder->filePath(large), 16 << 20);
    QVERIFY(QFile::resize(largePath, core::EraseEngine::defaultBytesInFlight() + (1 << 20)));
    f.addFiles({largePath, writeMarked(m_folder->filePath("b small file.txt"), 10)});
    poll.start();
    clock.start();
    f.click("btnNext");
    const qint64 took = clock.elapsed();
    poll.stop();
    if (seen.last() != resultLine(f)) seen << resultLine(f);

    QVERIFY2(!seen.contains(firstResult), qPrintable(seen.join('\n')));
    QVERIFY2(seen.first().contains(QRegularExpression("^Erasing file 1 of 2: a large file .*…"
                                                      ".*in its middle\\.bin$")),
             qPrintable(seen.join('\n')));
    QVERIFY2(seen.filter(QRegularExpression("^Erasing file 1 of 2: a large file .*"
                                            "middle\\.bin, \\d+% done$"))
                     .size() >= 2,
             qPrintable(seen.join('\n')));
    QVERIFY2(overflowing.isEmpty(), qPrintable(overflowing.join('\n')));
    QCOMPARE(seen.last(), expectedLine(2));
    QVERIFY2(seen.size() <= took / 250 + 3, qPrintable(QString::number(seen.size())));
    QCOMPARE(f.widget<QProgressBar>("ProgressBar1")->maximum(), 2);
}

// Two large files on a slow disk with a read-only one between them. While both large ones are
// in work the line says so; a percentage always goes with the file it belongs to, so it never
// rises and falls as files take turns, and the refused file, whose box stays up a while, never
// shows one.
void TestErasureRun::progressLineNamesWhatIsInWork() {
    FormFixture f;
    FaultyPosix sys;
    sys.onWrite = [](size_t) {
        QThread::msleep(150);
        return ssize_t(-2);
    };
    core::setActivePosix(&sys);
    QStringList seen;
    QTimer poll;
    poll.setInterval(5);
    connect(&poll, &QTimer::timeout, [&] {
        if (seen.isEmpty() || seen.last() != resultLine(f)) seen << resultLine(f);
    });
    const QString locked = writeMarked(m_folder->filePath("b read-only"), 4 << 20);
    QFile::setPermissions(locked, QFile::ReadOwner);
    f.onMessage = [&](const platform::ShownMessage&) { QTest::qWait(1500); };  // read slowly
    poll.start();
    runOn(f, {writeMarked(m_folder->filePath("a large"), 8 << 20), locked,
              writeMarked(m_folder->filePath("c larger"), 24 << 20)});
    poll.stop();

    QCOMPARE(f.messages.size(), 1);
    QCOMPARE(resultLine(f), expectedLine(2));
    const QString all = seen.join('\n');
    QVERIFY2(seen.contains("Erasing 2 files between 1 and 3 of 3"), qPrintable(all));
    QVERIFY2(seen.filter("read-only").filter("%").isEmpty(), qPrintable(all));
    const QRegularExpression withPercent("^Erasing file (\\d) of 3: (.*), (\\d+)% done$");
    QMap<QString, int> last;
    for (const QString& line : seen) {
        const QRegularExpressionMatch match = withPercent.match(line);
        if (!match.hasMatch()) continue;
        const QString name = match.captured(1) + ' ' + match.captured(2);
        QVERIFY2(match.captured(3).toInt() >= last.value(name), qPrintable(all));
        last[name] = match.captured(3).toInt();
    }
    QVERIFY2(last.contains("3 c larger"), qPrintable(all));
}

// The boxes of a run for real, without the seam: each opens with the focus on OK, so Space
// answers it rather than ticking "Don't show this again" on the second and later ones.
void TestErasureRun::failureBoxesOpenWithTheFocusOnOk() {
    FormFixture f;
    QStringList paths;
    for (int i = 0; i < 3; ++i) {
        paths << writeMarked(m_folder->filePath(QString::number(i)), 10);
        QFile::setPermissions(paths.last(), QFile::ReadOwner);
    }
    platform::setMessageHook({});
    QList<QPointer<QMessageBox>> boxes;
    QStringList wrong;
    QTimer poll;
    poll.setInterval(10);
    connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) return;
        if (boxes.contains(box)) {  // Space did not answer it
            wrong << "a box stayed open after Space";
            box->done(0);
            return;
        }
        boxes << box;
        if (box->focusWidget() != box->button(QMessageBox::Ok))
            wrong << QStringLiteral("box %1 has the focus on %2")
                         .arg(boxes.size())
                         .arg(box->focusWidget() ? box->focusWidget()->metaObject()->className()
                                                 : "nothing");
        QTest::keyClick(box->focusWidget() ? box->focusWidget() : box, Qt::Key_Space);
    });
    poll.start();
    runOn(f, paths);
    poll.stop();
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join('\n')));
    QCOMPARE(boxes.size(), 3);  // no box was silenced: each Space pressed OK
}

// Each row: a file name and how the window shows it. A file named with it is erased, two
// read-only ones beside it are not: the list, the progress line, their boxes and the closing
// summary show the escaped names, and nothing in the folder but those two is left.
void TestErasureRun::namesAreShownEscapedAndErasedAsTheyAre_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("shown");
    QTest::newRow("newline") << "a\nb.txt"
                             << "a\\nb.txt";
    QTest::newRow("tab") << "a\tb"
                         << "a\\tb";
    QTest::newRow("terminal escape") << "\x1b[2J\x1b[31mred"
                                     << "\\x1b[2J\\x1b[31mred";
    QTest::newRow("right-to-left override")
        << QStringLiteral("invoice\u202Efdp.exe") << "invoice<U+202E>fdp.exe";
    QTest::newRow("left-to-right mark") << QStringLiteral("\u200Ename") << "<U+200E>name";
    QTest::newRow("Cyrillic") << QStringLiteral("ёлка.txt") << QStringLiteral("ёлка.txt");
    QTest::newRow("emoji") << QStringLiteral("😀 party.png") << QStringLiteral("😀 party.png");
}

void TestErasureRun::namesAreShownEscapedAndErasedAsTheyAre() {
    QFETCH(QString, name);
    QFETCH(QString, shown);
    FormFixture f;
    const QString folder = m_folder->path() + '/';
    const QStringList locked{"1 " + name, "2 " + name};
    const QString erasable = "3 " + name;  // the numbers fix the order the run takes
    for (const QString& each : locked) {
        writeMarked(folder + each, 100);
        QFile::setPermissions(folder + each, QFile::ReadOwner);
    }
    writeMarked(folder + erasable, 5000);
    f.click("btnNext");
    f.addFiles({folder + locked[0], folder + locked[1], folder + erasable});
    QStringList listed;
    for (int row = 0; row < f.listCount(); ++row) listed << f.listEntry(row);
    QCOMPARE(listed,
             (QStringList{folder + "1 " + shown, folder + "2 " + shown, folder + "3 " + shown}));

    // The progress line names each file in turn while it alone is in work or being reported:
    // file 3 is held at its first open for writing, and file 1 is refused only once it is
    // held there, so file 3 is in work when file 1's box comes; once it is let go and done,
    // the line names file 1, whose box it is, and then file 2 at its own box.
    struct LookGate : FaultyPosix {
        std::function<void(const char*)> onLook;
        int statx(int dirfd, const char* name, int flags, unsigned mask,
                  struct statx* st) override {
            if (onLook) onLook(name);
            return FaultyPosix::statx(dirfd, name, flags, mask, st);
        }
    } sys;
    FirstOpenGate gate(sys);
    sys.onLook = [&](const char* look) {
        if (QFile::decodeName(look) == locked[0] && !gate.waitForStarted(1))
            qWarning("file 3 was not started");
    };
    const auto lineOnceItIs = [&](const QString& line) {
        if (!QTest::qWaitFor([&] { return resultLine(f) == line; }, 60000))
            qWarning("the progress line never read: %s", qPrintable(line));
        return resultLine(f);
    };
    QStringList linesAtBoxes;
    int boxes = 0;
    f.onMessage = [&](platform::ShownMessage& message) {
        if (++boxes == 1) {
            linesAtBoxes << lineOnceItIs("Erasing file 3 of 3: 3 " + shown);
            gate.release();
            linesAtBoxes << lineOnceItIs("Erasing file 1 of 3: 1 " + shown);
        } else if (boxes == 2) {
            linesAtBoxes << lineOnceItIs("Erasing file 2 of 3: 2 " + shown);
        }
        if (!message.checkBox.isEmpty()) message.checked = true;
    };
    core::setActivePosix(&sys);
    f.click("btnNext");
    gate.release();

    QCOMPARE(resultLine(f), expectedLine(1));
    QCOMPARE(linesAtBoxes,
             (QStringList{"Erasing file 3 of 3: 3 " + shown, "Erasing file 1 of 3: 1 " + shown,
                          "Erasing file 2 of 3: 2 " + shown}));
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::System | QDir::Hidden, QDir::Name), locked);
    QCOMPARE(f.messages.size(), 3);
    const QString reason = "Read-only: nobody may write it. Nothing was changed.";
    QCOMPARE(f.messages[0].informative, folder + "1 " + shown + "\n\n" + reason);
    QCOMPARE(f.messages[1].informative, folder + "2 " + shown + "\n\n" + reason);
    for (const QString& each : {"1 " + shown, "2 " + shown})
        QVERIFY2(f.messages[2].informative.contains(folder + each + '\n' + reason),
                 qPrintable(f.messages[2].informative));
}

// A name that is not UTF-8, handed over decoded with U+FFFD as a desktop's dialog does: the
// file is erased under its real bytes, and a read-only one beside it is named in its box with
// its bytes escaped.
void TestErasureRun::nameThatIsNotUtf8IsErased() {
    const QByteArray folder = QFile::encodeName(m_folder->path()) + '/';
    const QByteArray locked = folder + "caf\xe9 locked", erasable = folder + "caf\xe9.txt";
    // Qt cannot reach these names to clean up after the test.
    const auto removeFiles = qScopeGuard([&] {
        ::unlink(locked.constData());
        ::unlink(erasable.constData());
    });
    for (const QByteArray& path : {locked, erasable}) {
        const int fd = ::open(path.constData(), O_CREAT | O_WRONLY, 0600);
        QVERIFY(fd >= 0);
        QCOMPARE(::write(fd, "ERASE-ME", 8), 8);
        ::close(fd);
    }
    QCOMPARE(::chmod(locked.constData(), 0400), 0);
    FormFixture f;
    QString progressAtBox;
    f.onMessage = [&](const platform::ShownMessage&) { progressAtBox = lineNamingOneFile(f); };
    runOn(f, {QFile::decodeName(locked), QFile::decodeName(erasable)});
    const QString shownFolder = m_folder->path() + '/';
    QCOMPARE(f.messages.size(), 1);
    QCOMPARE(f.messages[0].informative, shownFolder + "caf\\xe9 locked\n\n" +
                                            "Read-only: nobody may write it. Nothing was changed.");
    QVERIFY2(progressAtBox.contains("caf\\xe9"), qPrintable(progressAtBox));
    QCOMPARE(resultLine(f), expectedLine(1));
    struct stat st;
    QCOMPARE(::lstat(erasable.constData(), &st), -1);
    QCOMPARE(::lstat(locked.constData(), &st), 0);
}

TFE_GUI_TEST_MAIN(TestErasureRun)
#include "tst_erasurerun.moc"
