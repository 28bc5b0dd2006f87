#include <signal.h>

#include <QAccessible>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMessageBox>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>

#include "FormFixture.h"
#include "platform/Application.h"

namespace {

// A mnemonic presses its button at once and clicks it when the press has been shown a moment:
// until then the button is down.
bool aButtonIsDown(const FormFixture& f) {
    const QList<QAbstractButton*> buttons = f.form->findChildren<QAbstractButton*>();
    return std::any_of(buttons.begin(), buttons.end(),
                       [](const QAbstractButton* button) { return button->isDown(); });
}

// Whether the process has a handler of its own for the signal, as its status in /proc says.
bool catchesSignal(qint64 pid, int signal) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) return false;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("SigCgt:"))
            return (line.mid(7).trimmed().toULongLong(nullptr, 16) >> (signal - 1)) & 1;
    return false;
}

}  // namespace

// The wizard shell: the window, page navigation, exit paths and the user message box.
class TestWizard : public QObject {
    Q_OBJECT

private slots:
    void startState();
    void navigation_data();
    void navigation();
    void enterAndEscapeWithoutFocusDoNothing();
    void acceleratorsAnswerOnVisibleButtonsOnly();
    void exitPaths_data();
    void exitPaths();
    void terminationWaitsForWorkInProgress();
    void escapedExceptionIsReportedAndWindowGoesOn();
    void everyControlCanBeReadAloud();
    void screenReaderIsToldEachPage();
    void messageBoxMakeUp_data();
    void messageBoxMakeUp();
    void messageBoxShowsForRealAndCloses();
    void signalEndsTheProgramCleanly_data();
    void signalEndsTheProgramCleanly();
    void programGivesQtNoOptions();
};

void TestWizard::startState() {
    FormFixture f;
    QVERIFY(QTest::qWaitForWindowActive(f.form.get()));
    QCOMPARE(f.page(), 0);
    QVERIFY(!f.backShown());
    QCOMPARE(f.nextCaption(), QStringLiteral("&Next"));
    QCOMPARE(f.form->windowTitle(), QStringLiteral("Tovrin File Eraser 1.0 Freeware!"));
    QCOMPARE(f.form->size(), QSize(477, 358));
    QCOMPARE(f.form->minimumSize(), QSize(477, 358));
    QCOMPARE(f.form->maximumSize(), QSize(477, 358));
    const Qt::WindowFlags flags = f.form->windowFlags();
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    QCOMPARE(f.form->focusWidget(), f.button("btnNext"));
    QCOMPARE(f.button("Button3")->text(), QStringLiteral("&Exit"));
    QCOMPARE(f.button("btnBack")->text(), QStringLiteral("< &Back"));
    QCOMPARE(f.button("btnBack")->geometry(), QRect(304, 327, 75, 25));
    QCOMPARE(f.button("btnNext")->geometry(), QRect(391, 327, 75, 25));
    QCOMPARE(f.button("Button3")->geometry(), QRect(8, 327, 75, 25));
    QCOMPARE(f.widget<QStackedWidget>("Notebook1")->geometry(), QRect(0, 0, 477, 318));
    QCOMPARE(f.widget<QWidget>("Panel1")->geometry(), QRect(0, 322, 477, 36));
    QCOMPARE(f.widget<QWidget>("Panel2")->geometry(), QRect(0, 318, 477, 4));
    QCOMPARE(f.terminationRequests, 0);

    // Enter on the focused Next presses it, as on the system's own buttons.
    QTest::keyClick(f.button("btnNext"), Qt::Key_Return);
    QCOMPARE(f.page(), 1);
}

// Each letter is a click or an action: N next, B back, A add one file to the list; n and b
// press Next and Back by keyboard (Alt+N, Alt+B), L and R put the focus in the list page (on
// the list, on Remove File(s)) first. `focus` names the control that has the focus at the end.
void TestWizard::navigation_data() {
    QTest::addColumn<QString>("steps");
    QTest::addColumn<int>("page");
    QTest::addColumn<bool>("backShown");
    QTest::addColumn<QString>("next");
    QTest::addColumn<int>("listed");
    QTest::addColumn<int>("messages");
    QTest::addColumn<QString>("focus");

    QTest::newRow("welcome to list") << "N" << 1 << true << "&Next" << 0 << 0 << "btnNext";
    QTest::newRow("list back to welcome") << "NB" << 0 << false << "&Next" << 0 << 0 << "btnNext";
    QTest::newRow("empty list refuses next") << "NN" << 1 << true << "&Next" << 0 << 1 << "btnNext";
    QTest::newRow("list to process") << "NAN" << 2 << true << "&Next" << 1 << 0 << "btnNext";
    QTest::newRow("process to finish") << "NANN" << 3 << true << "&Close" << 1 << 0 << "btnNext";
    QTest::newRow("finish back to process")
        << "NANNB" << 2 << true << "&Next" << 1 << 0 << "btnBack";
    QTest::newRow("process back to list empties it")
        << "NANB" << 1 << true << "&Next" << 0 << 0 << "btnBack";
    QTest::newRow("finish back twice") << "NANNBB" << 1 << true << "&Next" << 0 << 0 << "btnBack";
    QTest::newRow("finish, back, next") << "NANNBN" << 3 << true << "&Close" << 1 << 0 << "btnNext";
    QTest::newRow("all the way back") << "NANNBBB" << 0 << false << "&Next" << 0 << 0 << "btnNext";
    QTest::newRow("round trip") << "NBNANN" << 3 << true << "&Close" << 1 << 0 << "btnNext";
    // Focus in the stack moves to the new page's first control, or to the stack itself; after
    // a run it rests on a control a person can see.
    QTest::newRow("list focused, back to welcome")
        << "NLb" << 0 << false << "&Next" << 0 << 0 << "Notebook1";
    QTest::newRow("list focused, on to process")
        << "NALn" << 2 << true << "&Next" << 1 << 0 << "btnNext";
    QTest::newRow("remove focused, back and on again")
        << "NRbn" << 1 << true << "&Next" << 0 << 0 << "Button4";
}

void TestWizard::navigation() {
    QFETCH(QString, steps);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    FormFixture f;
    for (const QChar step : steps) {
        if (step == 'A') {  // a file the run erases without a word
            QFile file(folder.filePath(QStringLiteral("file-%1").arg(f.listCount())));
            QVERIFY(file.open(QIODevice::WriteOnly));
            f.addFiles({file.fileName()});
        } else if (step == 'N' || step == 'B')
            f.click(step == 'N' ? "btnNext" : "btnBack");
        else if (step == 'n' || step == 'b')
            QTest::keyClick(f.form.get(), step == 'n' ? Qt::Key_N : Qt::Key_B, Qt::AltModifier);
        else
            f.widget<QWidget>(step == 'L' ? "ListView" : "Button5")->setFocus();
        if (step == 'n' || step == 'b')
            QVERIFY2(QTest::qWaitFor([&] { return !aButtonIsDown(f); }, 60000),
                     "a button pressed by its mnemonic was never clicked");
    }
    QTEST(f.page(), "page");
    QTEST(f.backShown(), "backShown");
    QTEST(f.nextCaption(), "next");
    QTEST(f.listCount(), "listed");
    QTEST(int(f.messages.size()), "messages");
    QVERIFY(f.form->focusWidget());
    QTEST(f.form->focusWidget()->objectName(), "focus");
    QCOMPARE(f.terminationRequests, 0);
    for (const auto& message : f.messages)
        QCOMPARE(message.text, QStringLiteral("Please add files to erase."));
}

void TestWizard::enterAndEscapeWithoutFocusDoNothing() {
    FormFixture f;
    QVERIFY(QTest::qWaitForWindowActive(f.form.get()));
    f.click("btnNext");
    f.form->setFocus();  // nothing but the window itself has the focus
    QTest::keyClick(f.form.get(), Qt::Key_Return);
    QTest::keyClick(f.form.get(), Qt::Key_Escape);
    QCOMPARE(f.page(), 1);
    QVERIFY(f.form->isVisible());
    QCOMPARE(f.terminationRequests, 0);
    QVERIFY(f.messages.isEmpty());
}

// A mnemonic presses its button at once and clicks it a moment later, so each effect is
// waited for. Back, hidden on page 0, is neither pressed by Alt+B there nor clicked by the time
// Next, pressed after it, has been.
void TestWizard::acceleratorsAnswerOnVisibleButtonsOnly() {
    FormFixture f;
    QVERIFY(QTest::qWaitForWindowActive(f.form.get()));
    QSignalSpy backPressed(f.button("btnBack"), &QAbstractButton::pressed);
    QSignalSpy backClicked(f.button("btnBack"), &QAbstractButton::clicked);
    QTest::keyClick(f.form.get(), Qt::Key_B, Qt::AltModifier);
    QCOMPARE(backPressed.count(), 0);
    QVERIFY(!aButtonIsDown(f));
    QCOMPARE(f.page(), 0);
    QTest::keyClick(f.form.get(), Qt::Key_N, Qt::AltModifier);
    QTRY_COMPARE_WITH_TIMEOUT(f.page(), 1, 60000);
    QCOMPARE(backClicked.count(), 0);
    QTest::keyClick(f.form.get(), Qt::Key_B, Qt::AltModifier);
    QTRY_COMPARE_WITH_TIMEOUT(f.page(), 0, 60000);
    QCOMPARE(backClicked.count(), 1);
    QTest::keyClick(f.form.get(), Qt::Key_E, Qt::AltModifier);
    QTRY_COMPARE_WITH_TIMEOUT(f.terminationRequests, 1, 60000);
}

void TestWizard::exitPaths_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("Exit button") << "exit";
    QTest::newRow("close box") << "close";
    QTest::newRow("Close on the last page") << "finish";
    QTest::newRow("SIGTERM") << "SIGTERM";
    QTest::newRow("SIGHUP") << "SIGHUP";
    QTest::newRow("SIGINT") << "SIGINT";
}

// Each way out asks the application to end and leaves the window as it was until it does.
void TestWizard::exitPaths() {
    QFETCH(QString, how);
    QTemporaryDir folder;
    FormFixture f;
    int expectedPage = 0;
    if (how == QLatin1String("exit")) {
        f.click("Button3");
    } else if (how == QLatin1String("close")) {
        QVERIFY(!f.form->close());
    } else if (how.startsWith(QLatin1String("SIG"))) {  // a logout, a closed terminal, Ctrl+C
        ::raise(how == "SIGTERM" ? SIGTERM : how == "SIGHUP" ? SIGHUP : SIGINT);
        QTRY_COMPARE_WITH_TIMEOUT(f.terminationRequests, 1, 60000);
    } else {
        f.click("btnNext");
        f.addFiles({folder.filePath(QStringLiteral("gone"))});
        f.click("btnNext");
        f.click("btnNext");
        QCOMPARE(f.terminationRequests, 0);
        f.click("btnNext");
        expectedPage = 3;
    }
    QCOMPARE(f.terminationRequests, 1);
    QVERIFY(platform::terminationRequested());
    QCOMPARE(f.page(), expectedPage);
    QVERIFY(f.form->isVisible());
}

// The real request, without the seam: it ends the event loop, but only once the work that
// holds it back (and the nested loop that work waits in) is done.
void TestWizard::terminationWaitsForWorkInProgress() {
    platform::resetTermination();
    qint64 nestedMs = -1;
    QTimer::singleShot(0, [&] {
        const platform::TerminationBlocker running;
        platform::requestTermination();
        QElapsedTimer timer;
        timer.start();
        QEventLoop nested;
        QTimer::singleShot(150, &nested, &QEventLoop::quit);
        nested.exec();
        nestedMs = timer.elapsed();
    });
    QTimer::singleShot(60000, [] { QCoreApplication::exit(2); });  // only if it never ends
    const int code = QCoreApplication::exec();
    platform::resetTermination();
    QCOMPARE(code, 0);
    QVERIFY2(nestedMs >= 140, qPrintable(QString::number(nestedMs)));
}

void TestWizard::escapedExceptionIsReportedAndWindowGoesOn() {
    FormFixture f;
    f.click("btnNext");
    f.onDialog = [](QFileDialog&) { throw std::runtime_error("The dialog broke"); };
    f.click("Button4");
    QCOMPARE(f.messages.size(), 1);
    QCOMPARE(int(f.messages[0].kind), int(platform::MessageKind::Error));
    QCOMPARE(f.messages[0].caption, QStringLiteral("Tovrin File Eraser [Free]"));
    QCOMPARE(f.messages[0].text, QStringLiteral("The dialog broke."));

    f.onDialog = nullptr;
    f.click("btnBack");
    QCOMPARE(f.page(), 0);
    f.click("btnNext");
    QCOMPARE(f.page(), 1);
    QCOMPARE(platform::escapedExceptionText("Ends with a stop."),
             QStringLiteral("Ends with a stop."));
}

// A screen reader finds a name for every control the user meets, and each page says what it is
// for: a page that is one picture says what the picture says.
void TestWizard::everyControlCanBeReadAloud() {
    FormFixture f;
    const QList<QWidget*> controls = f.form->findChildren<QWidget*>();
    int checked = 0;
    for (QWidget* control : controls) {
        if (control->objectName().isEmpty()) continue;  // Qt's own parts, such as scroll bars
        if (!qobject_cast<QAbstractButton*>(control) && !qobject_cast<QLabel*>(control) &&
            !qobject_cast<QTableView*>(control) && !qobject_cast<QProgressBar*>(control) &&
            !qobject_cast<QStackedWidget*>(control))
            continue;
        QAccessibleInterface* readable = QAccessible::queryAccessibleInterface(control);
        QVERIFY2(readable, qPrintable(control->objectName()));
        QVERIFY2(!readable->text(QAccessible::Name).isEmpty(),
                 qPrintable(control->objectName() + QStringLiteral(" has no accessible name")));
        ++checked;
    }
    QCOMPARE(checked, 15);  // 6 buttons, 5 pictures, the label, the list, the bar, the pages

    const auto* pages = f.widget<QStackedWidget>("Notebook1");
    QCOMPARE(pages->count(), 4);
    for (int i = 0; i < pages->count(); ++i) {
        QAccessibleInterface* page = QAccessible::queryAccessibleInterface(pages->widget(i));
        const QString name = page->text(QAccessible::Name);
        QVERIFY2(!name.isEmpty(), qPrintable(QStringLiteral("page %1 has no name").arg(i)));
        QVERIFY2(page->text(QAccessible::Description).size() > 20,
                 qPrintable(name + QStringLiteral(" does not say what it is for")));
    }
    QCOMPARE(pages->widget(0)->accessibleDescription(),
             f.widget<QLabel>("Image3")->accessibleName());
    QCOMPARE(pages->widget(3)->accessibleDescription(),
             f.widget<QLabel>("Image5")->accessibleName());
}

// What a screen reader is told, whatever has the focus, as the pages change: what each page is
// for, the run's result, and never the progress line; and what Back and Next say of the page
// when the focus reaches them (at start, the welcome text with Next), and the window while a
// run holds the focus there.
void TestWizard::screenReaderIsToldEachPage() {
    QTemporaryDir folder;
    QStringList files;
    for (const char* name : {"a.txt", "b.txt", "read-only.txt"}) {
        QFile file(folder.filePath(QLatin1String(name)));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("secret") == 6);
        files << file.fileName();
    }
    QVERIFY(QFile::setPermissions(files.last(), QFile::ReadOwner));  // its box comes in the run
    FormFixture f;
    QStringList windowSaysInBox;
    f.onMessage = [&](platform::ShownMessage&) {
        windowSaysInBox << f.form->accessibleDescription();
    };
    ToldToScreenReader told(f.form.get());
    const auto* pages = f.widget<QStackedWidget>("Notebook1");
    const QString welcome = f.widget<QLabel>("Image3")->accessibleName();
    const QString list = pages->widget(1)->accessibleDescription();
    const QString run = pages->widget(2)->accessibleDescription();
    const QString result =
        QStringLiteral("Process Complete. 2 files wiped. Click Next to continue.");
    const QString finish = f.widget<QLabel>("Image5")->accessibleName();
    QVERIFY(list.contains(QLatin1String("for good")));
    QCOMPARE(f.button("btnNext")->accessibleDescription(), welcome);

    struct Step {
        const char* click;
        QStringList told;  // what this click tells
        QString described;
    };
    const Step road[] = {
        {"btnNext", {list}, list},
        {"Button4", {}, list},
        {"btnNext", {run, result}, result},
        {"btnNext", {finish}, finish},
        {"btnNext", {}, finish},  // Close: the program ends, and nothing is told again
        {"btnBack", {result}, result},
        {"btnBack", {list}, list},
        {"btnBack", {welcome}, welcome},
        {"btnNext", {list}, list},
    };
    f.dialogAnswers.enqueue(files);
    for (const Step& step : road) {
        const int before = int(told.lines.size());
        f.click(step.click);
        if (qstrcmp(step.click, "Button4") == 0) QVERIFY(f.waitUntilListed());
        QCOMPARE(told.lines.mid(before), step.told);
        for (const char* button : {"btnBack", "btnNext"})
            QCOMPARE(f.button(button)->accessibleDescription(), step.described);
        QCOMPARE(f.widget<QWidget>("Notebook1")->accessibleDescription(), step.described);
    }
    QCOMPARE(windowSaysInBox, QStringList{run});
    QCOMPARE(f.form->accessibleDescription(), QString());
    QCOMPARE(f.terminationRequests, 1);
    QVERIFY(QFile::exists(files.takeLast()));
    for (const QString& file : files) QVERIFY2(!QFile::exists(file), qPrintable(file));
}

void TestWizard::messageBoxMakeUp_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("icon");
    QTest::newRow("user message") << int(platform::MessageKind::Plain) << int(QMessageBox::NoIcon);
    QTest::newRow("error") << int(platform::MessageKind::Error) << int(QMessageBox::Critical);
}

void TestWizard::messageBoxMakeUp() {
    QFETCH(int, kind);
    const auto box = platform::createMessageBox(nullptr, QStringLiteral("Ботва, однако!"),
                                                platform::MessageKind(kind));
    QCOMPARE(box->windowTitle(), QStringLiteral("Tovrin File Eraser [Free]"));
    QCOMPARE(box->text(), QStringLiteral("Ботва, однако!"));
    QCOMPARE(box->buttons().size(), 1);
    QCOMPARE(box->buttons().first()->text(), QStringLiteral("OK"));
    QTEST(int(box->icon()), "icon");
    QCOMPARE(box->windowModality(), Qt::ApplicationModal);
}

// Without the seam the box is modal, centred on the screen, and returns when OK is pressed.
void TestWizard::messageBoxShowsForRealAndCloses() {
    QString seenText;
    QPoint offCentre(9999, 9999);
    QTimer poll;
    poll.setInterval(20);
    connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) return;
        seenText = box->text();
        offCentre = box->frameGeometry().center() - box->screen()->availableGeometry().center();
        QTest::keyClick(box, Qt::Key_Return);
    });
    poll.start();
    platform::setMessageHook({});
    platform::showMessage(nullptr, QStringLiteral("Please add files to erase."));
    poll.stop();
    QCOMPARE(seenText, QStringLiteral("Please add files to erase."));
    QVERIFY2(qAbs(offCentre.x()) <= 1 && qAbs(offCentre.y()) <= 1,
             qPrintable(QStringLiteral("the box is off centre by %1, %2")
                            .arg(offCentre.x())
                            .arg(offCentre.y())));
}

// The real program, sent a signal as a logout or Ctrl+C does: it ends as Exit ends it, with
// status 0, and its scratch folder goes with it.
void TestWizard::signalEndsTheProgramCleanly_data() {
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGHUP") << int(SIGHUP);
    QTest::newRow("SIGINT") << int(SIGINT);
}

void TestWizard::signalEndsTheProgramCleanly() {
    QFETCH(int, signal);
    QTemporaryDir scratch;
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("TMPDIR", scratch.path());
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(TFE_PROGRAM));
    QVERIFY2(program.waitForStarted(), qPrintable(program.errorString()));
    const QDir where(scratch.path(), QStringLiteral("tovrin-file-eraser-*"));
    QTRY_VERIFY2_WITH_TIMEOUT(!where.entryList(QDir::Dirs).isEmpty(),
                              "the program made no scratch folder", 60000);
    // Sent before the program has its handler, the signal would end it on the spot; once it
    // has, the request waits in its event loop, running or about to run.
    QTRY_VERIFY2_WITH_TIMEOUT(catchesSignal(program.processId(), signal),
                              "the program never took the signal", 60000);
    ::kill(pid_t(program.processId()), signal);
    const bool ended = program.waitForFinished(60000);
    if (!ended) program.kill();
    QVERIFY2(ended, "the program did not end");
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
    QCOMPARE(where.entryList(QDir::Dirs), QStringList());
}

// Qt would act on its own options: an unknown platform ends the program at once, a title
// option changes the caption. The program must hand Qt none of them and run as usual.
void TestWizard::programGivesQtNoOptions() {
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    // Killed, the program cannot remove its scratch folder: it goes with this one.
    QTemporaryDir scratch;
    environment.insert("TMPDIR", scratch.path());
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(TFE_PROGRAM),
                  {"-platform", "no-such-platform", "-qwindowtitle", "Hello", "-reverse"});
    QVERIFY2(program.waitForStarted(), qPrintable(program.errorString()));
    // Had Qt taken the platform, the program would end before its application object is made;
    // made, that object handles SIGTERM.
    const bool settled = QTest::qWaitFor(
        [&] {
            return program.state() != QProcess::Running ||
                   catchesSignal(program.processId(), SIGTERM);
        },
        60000);
    const bool ended = program.state() != QProcess::Running;
    program.terminate();  // ends it as a logout does, scratch folder and all
    if (!program.waitForFinished(60000)) program.kill();
    QVERIFY2(!ended, qPrintable("the program ended at once: " + program.readAllStandardError()));
    QVERIFY2(settled, "the program was neither set up nor ended");
}

TFE_GUI_TEST_MAIN(TestWizard)
#include "tst_wizard.moc"
