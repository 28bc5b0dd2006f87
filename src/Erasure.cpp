// The erasure run over the list, and erasing one file.

#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>
#include <deque>
#include <stdexcept>

#include "TextFit.h"
#include "Unit1.h"
#include "core/DisplayText.h"
#include "core/EraseEngine.h"
#include "core/FileListModel.h"
#include "platform/Announcer.h"
#include "platform/Termination.h"
#include "platform/UserMessage.h"
#include "ui_Unit1.h"

namespace {

const QString kEraseFailed = QStringLiteral("Движа глюка, аднака!!!");
const QString kEntryFailed = QStringLiteral("Ботва, однако!");
const QString kQuiet = QStringLiteral("Don't show this again during this run");
const QString kStopping =
    QStringLiteral("Stopping: finishing the files in work, then the program ends.");
constexpr int kListedInSummary = 5;    // more than this, and the summary lists them in its details
constexpr int kProgressEveryMs = 250;  // the progress line changes at most this often

// Back and Next stay off while a run is in progress. If one of them had the focus, the window
// holds it meanwhile (Qt would hand it on to Exit, and Return would then end the program).
// Afterwards the focus goes back to that control if it still shows, and otherwise to Next
// whenever it would rest on nothing a person can see (the page container, the window).
class NavigationLock {
public:
    NavigationLock(QWidget* back, QWidget* next) : m_back(back), m_next(next) {
        QWidget* focused = back->window()->focusWidget();
        if (focused == back || focused == next) {
            m_focused = focused;
            back->window()->setFocus(Qt::OtherFocusReason);
        }
        m_back->setEnabled(false);
        m_next->setEnabled(false);
    }
    ~NavigationLock() {
        m_back->setEnabled(true);
        m_next->setEnabled(true);
        if (m_focused && m_focused->isVisible()) {
            m_focused->setFocus();
            return;
        }
        QWidget* focused = m_next->window()->focusWidget();
        if (!focused || !focused->isVisible() || !(focused->focusPolicy() & Qt::TabFocus) ||
            focused == m_next->window())
            m_next->setFocus(Qt::OtherFocusReason);
    }

private:
    QWidget* m_back;
    QWidget* m_next;
    QPointer<QWidget> m_focused;
};

// The entry's path as handed to the erasure, or its place in the list when it had none.
QString entryName(const std::optional<QString>& path, int row) {
    return path.value_or(QStringLiteral("Entry %1 of the list").arg(row + 1));
}

}  // namespace

// What a run keeps while it goes: the engine, how far the list has been handed to it, and the
// entries that were not erased. The engine starts files ahead of the entry being reported;
// outcomes still come in list order.
struct TForm1::ErasureRun {
    explicit ErasureRun(int entries) : total(entries) {}

    const int total;  // entries in the list when the run started
    core::EraseEngine engine;
    int fed = 0;  // the next list position to hand to the engine
    // For each position from the one being reported up to `fed`: the path handed on, or
    // nothing where the list had no entry there.
    std::deque<std::optional<QString>> handedOn;
    QStringList notErased;    // each: the path as shown, a line break, the reason
    bool quiet = false;       // the person asked for no more boxes in this run
    bool stopping = false;    // the program is ending: no more files start, no more boxes
    bool ended = false;       // every file that had started is done
    bool notStarted = false;  // the outcome just taken: the run stopped before that file
    int current = 0;          // the list position whose outcome is awaited
    QString currentPath;
    int shownFor = -1;  // the position the progress line showed last
};

// Hands the engine as many of the run's next entries as it takes. Reads the list only: no disk.
void TForm1::feedRun() {
    while (!m_run->stopping && m_run->fed < m_run->total) {
        const std::optional<core::ListedFile> entry = m_files->listedAt(m_run->fed);
        if (entry && !m_run->engine.submit(*entry)) return;
        m_run->handedOn.push_back(m_files->entryAt(m_run->fed));
        ++m_run->fed;
    }
}

// Tells the person which entry failed and why, unless they asked for quiet or the program is
// ending; from the second failure on, the box offers quiet. No new file starts while a box is
// open.
void TForm1::reportFailure(const QString& line, const QString& path, const QString& reason) {
    const QString shown = core::displayText(path);
    m_run->notErased << shown + '\n' + reason;
    if (m_run->quiet || m_run->stopping) return;
    platform::Message message;
    message.text = line;
    message.informative = shown + "\n\n" + reason;
    if (m_run->notErased.size() > 1) message.checkBox = kQuiet;
    m_run->engine.setPaused(true);
    m_run->quiet = platform::showMessage(this, message);
    m_run->engine.setPaused(false);
}

// After a quiet run, one box lists every entry that was not erased, those shown included.
void TForm1::reportQuietFailures() {
    const QStringList& failed = m_run->notErased;
    platform::Message message;
    message.text = kEraseFailed;
    const QString list = failed.join(QStringLiteral("\n\n"));
    if (failed.size() <= kListedInSummary) {
        message.informative =
            QStringLiteral("These %1 files were not erased:\n\n%2").arg(failed.size()).arg(list);
    } else {
        message.informative = QStringLiteral(
                                  "%1 files were not erased. Show Details... lists each one "
                                  "with the reason.")
                                  .arg(failed.size());
        message.details = list;
    }
    platform::showMessage(this, message);
}

// The program is ending: the engine starts no more files and lets those in work finish; the
// page says so, and no box waits for an answer.
void TForm1::stopRun() {
    if (!m_run || m_run->stopping) return;
    m_run->stopping = true;
    m_run->engine.stop();
    setResultText(kStopping);
    m_announcer->announce(kStopping);
    platform::dismissOpenMessages();
}

// Which entry is in work, of how many, with the file's name; for a file still in work at the
// next update, how far into it the run is.
void TForm1::showProgress() {
    if (!m_run || m_run->stopping || m_run->ended) return;
    QString line =
        QStringLiteral("Erasing file %1 of %2: ").arg(m_run->current + 1).arg(m_run->total);
    QString after;
    if (m_run->shownFor == m_run->current) {
        if (const auto progress = m_run->engine.oldestProgress(); progress && progress->size > 0) {
            const int percent =
                int(std::min<int64_t>(99, progress->written * 100 / progress->size));
            after = QStringLiteral(", %1% done").arg(percent);
        }
    }
    m_run->shownFor = m_run->current;
    // The page is as wide as the window: a long name is cut in its middle to fit.
    const QFontMetrics metrics(m_ui->Label1->font());
    const int room = width() - 2 * m_ui->Label1->x() - metrics.horizontalAdvance(line + after);
    const QString name = core::displayText(QFileInfo(m_run->currentPath).fileName());
    setResultText(line + middleCut(name, metrics, std::max(room, 0)) + after);
}

void TForm1::setResultText(const QString& text) {
    m_ui->Label1->setText(text);
    m_ui->Label1->adjustSize();
}

void TForm1::wipeFiles() {
    QProgressBar* bar = m_ui->ProgressBar1;
    const int total = m_files->count();
    bar->setRange(0, total);
    bar->setValue(0);

    ErasureRun run(total);
    m_run = &run;
    // A request to end (Exit, the close box, a signal) stops the run at a file boundary.
    const platform::TerminationBlocker finishFilesInWorkFirst([this] { stopRun(); });
    const NavigationLock lock(m_ui->btnBack, m_ui->btnNext);
    // A finished file wakes the event loop, which otherwise sleeps until the next event.
    run.engine.setOnDone([this] {
        QMetaObject::invokeMethod(
            this, [] {}, Qt::QueuedConnection);
    });
    QTimer progress;
    progress.setInterval(kProgressEveryMs);
    connect(&progress, &QTimer::timeout, this, &TForm1::showProgress);
    progress.start();
    int erased = 0;
    for (int i = 0; i < total; ++i) {
        std::optional<QString> path;
        try {
            feedRun();
            if (run.handedOn.empty()) break;  // stopped before this entry was handed on
            path = run.handedOn.front();
            run.handedOn.pop_front();
            if (!path) {
                if (run.stopping) continue;
                throw std::out_of_range(
                    "There was no entry at this place: the list became "
                    "shorter during the run. Nothing was erased for it.");
            }
            run.current = i;
            run.currentPath = *path;
            if (i == 0) showProgress();  // the last run's result must not stand a moment longer
            if (eraseFile(*path)) ++erased;
            if (run.notStarted) {  // stopped before its turn: no step, but later ones may be done
                run.notStarted = false;
                continue;
            }
            bar->setValue(bar->value() + 1);
            QCoreApplication::processEvents();
        } catch (const std::exception& e) {
            reportFailure(kEntryFailed, entryName(path, i), QString::fromLocal8Bit(e.what()));
        } catch (...) {
            reportFailure(kEntryFailed, entryName(path, i), QStringLiteral("An unexpected error."));
        }
    }
    run.ended = true;
    progress.stop();
    if (run.quiet && !run.stopping) reportQuietFailures();
    m_run = nullptr;
    if (run.stopping) return;  // the page says so already, and the program is ending
    setResultText(
        QStringLiteral("Process Complete. %1 files wiped. Click Next to continue.").arg(erased));
    m_runEnded = true;
    describePage();  // the result, told to a screen reader
}

bool TForm1::eraseFile(const QString& path) {
    // The run's engine started this entry already, on a worker thread; the window keeps
    // answering while it waits. Events are processed rather than a nested loop run, because a
    // loop would return early if anything asked the application to quit.
    std::optional<core::EraseResult> result;
    while (!(result = m_run->engine.next())) {
        feedRun();
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    if (result->step == core::EraseStep::NotStarted) {
        m_run->notStarted = true;
        return false;
    }
    if (result->erased()) return true;
    // A file this run has erased already, listed again, is neither counted nor a failure.
    if (result->failed())
        reportFailure(kEraseFailed, path, QString::fromStdString(core::describe(*result)));
    return false;
}
