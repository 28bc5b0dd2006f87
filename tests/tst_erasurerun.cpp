#include "ErasureFixture.h"
#include "FormFixture.h"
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
    void secondRunStartsFromAnEmptyBar();
    void backFromFinishAndNextAgainStartsNoRun();
    void exitDuringTheRunLetsItFinish();

private:
    // Lists the paths, moves to the Process page and so runs the erasure.
    void runOn(FormFixture& f, const QStringList& paths);
    QString resultLine(const FormFixture& f) const { return f.widget<QLabel>("Label1")->text(); }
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
    QTest::newRow("the same path twice") << QStringList{"a", "a"} << QStringList{} << 0 << 2;
}

void TestErasureRun::erasesEveryListedFile() {
    QFETCH(QStringList, names);
    QFETCH(QStringList, readOnly);
    FormFixture f;
    QStringList paths;
    for (const QString& name : names) {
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
    for (const QString& name : names) {
        const QString path = m_folder->filePath(name);
        QCOMPARE(nameExists(path), readOnly.contains(name));
        if (readOnly.contains(name)) QCOMPARE(readAll(path), readOnlyContent);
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
    f.onMessage = [&](const platform::ShownMessage&) {
        backOn = f.button("btnBack")->isEnabled();
        nextOn = f.button("btnNext")->isEnabled();
    };
    runOn(f, {locked, writeMarked(m_folder->filePath("plain"), 10)});
    QCOMPARE(f.messages.size(), 1);
    QVERIFY(!backOn);
    QVERIFY(!nextOn);
    QVERIFY(f.button("btnNext")->isEnabled());
    QCOMPARE(f.form->focusWidget(), f.button("btnNext"));  // Enter still means Next afterwards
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

// Exit pressed in the middle asks the program to end, and the run still erases every file.
void TestErasureRun::exitDuringTheRunLetsItFinish() {
    FormFixture f;
    const QString locked = writeMarked(m_folder->filePath("a-locked"), 10);
    QFile::setPermissions(locked, QFile::ReadOwner);
    const QString later = writeMarked(m_folder->filePath("b-later"), 10);
    f.onMessage = [&](const platform::ShownMessage&) { f.button("Button3")->click(); };
    runOn(f, {locked, later});
    QCOMPARE(f.terminationRequests, 1);
    QVERIFY(!nameExists(later));
    QCOMPARE(resultLine(f), expectedLine(1));
}

TFE_GUI_TEST_MAIN(TestErasureRun)
#include "tst_erasurerun.moc"
