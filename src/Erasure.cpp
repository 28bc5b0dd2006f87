// The erasure run over the list, and erasing one file.

#include <QAbstractEventDispatcher>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QScopeGuard>
#include <QTimer>
#include <deque>
#include <stdexcept>
#include <utility>

#include "TextFit.h"
#include "Unit1.h"
#include "erasure/EraseEngine.h"
#include "list/DisplayText.h"
#include "list/FileListModel.h"
#include "platform/Announcer.h"
#include "platform/Termination.h"
#include "platform/UserMessage.h"
#include "ui_Unit1.h"

namespace {

const QString kEraseFailed = QStringLiteral("Движа глюка, аднака!!!");
const QString kEntryFailed = QStringLiteral("Ботва, однако!");
const QString kQuiet = QStringLiteral("Don't show this again during this run");
constexpr int kListedInSummary = 5;    // more than this, and the summary lists them in its details
constexpr int kProgressEveryMs = 250;  // the progress line changes at most this often

// The run's closing box where writing to a disk failed during it: once for each file system,
// what failed and how many files it left unconfirmed (each was told with that reason).
void reportWriteFailures(QWidget* window, core::EraseEngine& engine) {
    QStringList lines;
    for (const core::EraseEngine::WriteFailure& failure : engine.writeFailures())
        lines << QString::fromStdString(core::EraseEngine::describe(failure));
    if (lines.isEmpty()) return;
    platform::Message message;
    message.text = QStringLiteral("Writing to the disk failed during the run.");
    message.informative = lines.join(QStringLiteral("\n\n"));
    platform::showMessage(window, message);
}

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
        if (m_endOnNext) {
            m_next->setFocus(Qt::OtherFocusReason);
            return;
        }
        if (m_focused && m_focused->isVisible()) {
            m_focused->setFocus();
            return;
        }
        QWidget* focused = m_next->window()->focusWidget();
        if (!focused || !focused->isVisible() || !(focused->focusPolicy() & Qt::TabFocus) ||
            focused == m_next->window())
            m_next->setFocus(Qt::OtherFocusReason);
    }

    // The run has its result: Next, which goes on from it, takes the focus whatever had it, so
    // that a screen reader reads Next with its description, the result.
    void endOnNext() { m_endOnNext = true; }

private:
    QWidget* m_back;
    QWidget* m_next;
    QPointer<QWidget> m_focused;
    bool m_endOnNext = false;
};

// The entry's path as handed to the erasure, or its place in the list when it had none.
QString entryName(const std::optional<QString>& path, int row) {
    return path.value_or(QStringLiteral("Entry %1 of the list").arg(row + 1));
}

}  // namespace

// What a run keeps while it goes: the engine, how far the list has been handed to it, and the
// entries that were not erased. The engine starts files ahead of the entry being reported;
// outcomes still come in list order. Whatever ends the run, normally or not, it goes with its
// engine, and no file is left half erased: nothing more starts, and the files in work go
// through to their end before the workers are gone.
struct TForm1::ErasureRun {
    explicit ErasureRun(int entries) : total(entries) {}
    ~ErasureRun() { engine.stop(); }
    ErasureRun(const ErasureRun&) = delete;
    ErasureRun& operator=(const ErasureRun&) = delete;

    // An entry from the list position being reported up to `fed`.
    struct Handed {
        int row;                       // its place in the list
        std::optional<QString> shown;  // as the window shows it; nothing where the list had none
        std::optional<size_t> index;   // the engine's count of it, when it was handed on
        bool unheld = false;           // refused for want of room to hold it, told before the run
    };
    // The entry the engine counts as `index`, while the run holds it.
    const Handed* handed(size_t index) const {
        if (current.index == index) return &current;
        for (const Handed& each : handedOn)
            if (each.index == index) return &each;
        return nullptr;
    }

    const int total;  // entries in the list when the run started
    core::EraseEngine engine;
    int fed = 0;           // the next list position to hand to the engine
    size_t submitted = 0;  // entries the engine has taken
    std::deque<Handed> handedOn;
    QStringList notErased;              // each: the path as shown, a line break, the reason
    int erased = 0;                     // files wiped
    int notStarted = 0;                 // entries the run stopped before
    std::optional<size_t> lastStarted;  // the engine's count of the last file known started
    bool quiet = false;                 // the person asked for no more boxes in this run
    bool unheldTold = false;            // entries that could not be held were told of at the start
    bool stopping = false;              // the program is ending: no more files start, no more boxes
    bool ended = false;                 // every file that had started is done
    bool stoppedBefore = false;         // the outcome just taken: the run stopped before that file
    Handed current{0, std::nullopt, std::nullopt};  // the entry whose outcome is awaited
    std::optional<size_t> named;  // the file the line named alone at its last update
};

void TForm1::RunDeleter::operator()(ErasureRun* run) const { delete run; }

// Hands the engine as many of the run's next entries as it takes. Reads the list only: no disk.
void TForm1::feedRun() {
    ErasureRun& run = *m_run;
    while (!run.stopping && run.fed < run.total) {
        const std::optional<core::ListedFile> entry = m_files->listedAt(run.fed);
        std::optional<size_t> index;
        if (entry) {
            if (!run.engine.submit(*entry)) return;
            index = run.submitted++;
        }
        run.handedOn.push_back(
            {run.fed, m_files->shownAt(run.fed), index, entry && core::unheld(*entry)});
        ++run.fed;
    }
}

// Tells the person which entry failed and why, unless they asked for quiet or the program is
// ending; from the second failure on, the box offers quiet. No new file starts while a box is
// open.
void TForm1::reportFailure(const QString& line, const QString& shown, const QString& reason) {
    m_run->notErased << shown + '\n' + reason;
    if (m_run->quiet || m_run->stopping) return;
    showProgress();  // the page as it stands while the box waits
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
    try {
        const QString line = stoppingLine();
        setResultText(line);
        tellWhileRunning(line);
    } catch (...) {
        // The run stops all the same; only the line is not told.
    }
    platform::dismissOpenMessages();
}

namespace {

QString files(qsizetype count) {
    return count == 1 ? QStringLiteral("1 file") : QStringLiteral("%1 files").arg(count);
}

}  // namespace

// How many files are still being finished, and how many will be left as they were: those
// never handed to the engine, and those it holds after the last file known to have started
// (it starts them in list order). A file that started and ended quickly is counted among the
// left until its outcome comes in, which is soon.
QString TForm1::stoppingLine() {
    ErasureRun& run = *m_run;
    const std::vector<size_t> inWork = run.engine.inWork();
    if (!inWork.empty()) run.lastStarted = std::max(run.lastStarted.value_or(0), inWork.back());
    for (const ErasureRun::Handed& each : run.handedOn) {
        if (!each.index || (run.lastStarted && *each.index <= *run.lastStarted)) continue;
        const auto progress = run.engine.progressOf(*each.index);
        if (progress && progress->size > 0) run.lastStarted = *each.index;
    }
    const size_t started = run.lastStarted ? *run.lastStarted + 1 : 0;
    const qsizetype left = qsizetype(run.total - run.fed) + qsizetype(run.submitted - started);
    if (run.ended)
        return QStringLiteral(
                   "Stopping: the files in work are finished; %1 left as they were. "
                   "The program ends.")
            .arg(files(run.notStarted + (run.total - run.fed)));
    if (inWork.empty())
        return QStringLiteral("Stopping: %1 will be left as they were. Then the program ends.")
            .arg(files(left));
    return QStringLiteral(
               "Stopping: finishing %1 in work; %2 will be left as they were. Then the program "
               "ends.")
        .arg(files(qsizetype(inWork.size())), QString::number(left));
}

// What is in work, of how many: with one file in work, its place and name, and once it has
// been in work for a while, how far into it the run is; with several, which of the list they
// are. With none (a box is open, or the window is taking outcomes), the entry being reported.
QString TForm1::progressLine() {
    ErasureRun& run = *m_run;
    std::vector<const ErasureRun::Handed*> inWork;
    for (size_t index : run.engine.inWork())
        if (const ErasureRun::Handed* each = run.handed(index)) inWork.push_back(each);
    if (inWork.size() > 1) {
        run.named.reset();
        const int first = inWork.front()->row + 1, last = inWork.back()->row + 1;
        if (last - first + 1 == int(inWork.size()))
            return QStringLiteral("Erasing files %1 to %2 of %3")
                .arg(first)
                .arg(last)
                .arg(run.total);
        return QStringLiteral("Erasing %1 files between %2 and %3 of %4")
            .arg(inWork.size())
            .arg(first)
            .arg(last)
            .arg(run.total);
    }
    const ErasureRun::Handed& shown = inWork.empty() ? run.current : *inWork.front();
    QString after;
    if (inWork.empty()) {
        run.named.reset();
    } else {
        const size_t index = *shown.index;
        if (run.named == index) {
            const auto progress = run.engine.progressOf(index);
            if (progress && progress->size > 0)
                after = QStringLiteral(", %1% done")
                            .arg(std::min<int64_t>(99, progress->written * 100 / progress->size));
        }
        run.named = index;
    }
    const QString line =
        QStringLiteral("Erasing file %1 of %2: ").arg(shown.row + 1).arg(run.total);
    // The page is as wide as the window: a long name is cut in its middle to fit.
    const QFontMetrics metrics(m_ui->Label1->font());
    const int room = width() - 2 * m_ui->Label1->x() - metrics.horizontalAdvance(line + after);
    const QString name = shown.shown ? QFileInfo(*shown.shown).fileName() : QString();
    return line + middleCut(name, metrics, std::max(room, 0)) + after;
}

void TForm1::showProgress() {
    if (!m_run || m_run->ended) return;
    try {
        setResultText(m_run->stopping ? stoppingLine() : progressLine());
    } catch (...) {
        // The line stays as it was until the next update.
    }
}

void TForm1::setResultText(const QString& text) {
    m_ui->Label1->setText(text);
    m_ui->Label1->adjustSize();
}

void TForm1::wipeFiles() {
    if (m_run || m_waitingForListing) return;  // one run at a time
    try {
        runErasure();
    } catch (const std::exception& e) {
        platform::Message message;
        message.text = kEntryFailed;
        message.informative = QString::fromLocal8Bit(e.what());
        platform::showMessage(this, message);
    } catch (...) {
        platform::showMessage(this, kEntryFailed);
    }
}

// Next goes on from the list only once every entry has been looked at. Meanwhile the page says
// how far that is, the window answers, and Exit ends the wait, and the program, with nothing
// erased. False when the run is not to start.
bool TForm1::waitForListing() {
    if (m_files->settled()) return true;
    bool ending = false;
    const platform::TerminationBlocker endWaiting([&ending] { ending = true; });
    QProgressBar* bar = m_ui->ProgressBar1;
    const auto showLooking = [this, bar] {
        const int total = m_files->count() + m_files->arriving();
        const int done = m_files->count() - m_files->looking();
        bar->setRange(0, std::max(total, 1));
        bar->setValue(done);
        setResultText(QStringLiteral("Looking at the listed files: %1 of %2").arg(done).arg(total));
    };
    showLooking();
    // A wait of a blink is not worth telling; a longer one is told once.
    bool told = false;
    QTimer progress;
    progress.setInterval(kProgressEveryMs);
    connect(&progress, &QTimer::timeout, this, [&] {
        showLooking();
        if (!std::exchange(told, true)) m_announcer->announce(m_ui->Label1->text());
    });
    progress.start();
    m_waitingForListing = true;
    const auto waited = qScopeGuard([this] { m_waitingForListing = false; });
    while (!ending && !m_files->settled())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    if (ending) {
        const QString line = QStringLiteral("Stopping: nothing was erased. The program ends.");
        setResultText(line);
        tellWhileRunning(line);
        platform::dismissOpenMessages();
        return false;
    }
    if (m_files->count() < 1) {  // every path was refused
        m_ui->Notebook1->setPageIndex(1);
        setCaptions();
        platform::showMessage(this, QStringLiteral("Please add files to erase."));
        return false;
    }
    return true;
}

void TForm1::runErasure() {
    NavigationLock lock(m_ui->btnBack, m_ui->btnNext);
    if (!waitForListing()) return;
    QProgressBar* bar = m_ui->ProgressBar1;
    const int total = m_files->count();
    bar->setRange(0, total);
    bar->setValue(0);

    m_run.reset(new ErasureRun(total));
    const auto endRun = qScopeGuard([this] { m_run.reset(); });
    ErasureRun& run = *m_run;
    // Entries that could not be held are told of once, here, not one box each as they come.
    if (const int unheld = m_files->unheldCount()) {
        platform::Message message;
        message.text = kEraseFailed;
        message.informative = QString::fromStdString(core::unheldNotice(size_t(unheld))) +
                              QStringLiteral(" They are listed at the end of the run.");
        platform::showMessage(this, message);
        run.unheldTold = true;
    }
    // A request to end (Exit, the close box, a signal) stops the run at a file boundary.
    const platform::TerminationBlocker finishFilesInWorkFirst([this] { stopRun(); });
    // A finished file wakes the event loop, which otherwise sleeps until the next event. Its
    // dispatcher outlives the run and its workers, and waking it takes nothing from them that
    // the window must free.
    QAbstractEventDispatcher* loop = QAbstractEventDispatcher::instance();
    run.engine.setOnDone([loop] {
        if (loop) loop->wakeUp();
    });
    QTimer progress;
    progress.setInterval(kProgressEveryMs);
    connect(&progress, &QTimer::timeout, this, &TForm1::showProgress);
    progress.start();
    for (int i = 0; i < total; ++i) {
        std::optional<QString> shown;
        try {
            feedRun();
            if (run.handedOn.empty()) break;  // stopped before this entry was handed on
            run.current = run.handedOn.front();
            run.handedOn.pop_front();
            shown = run.current.shown;
            if (!run.current.index) {
                if (run.stopping) continue;
                throw std::out_of_range(
                    "There was no entry at this place: the list became "
                    "shorter during the run. Nothing was erased for it.");
            }
            if (i == 0) showProgress();  // the last run's result must not stand a moment longer
            if (eraseFile(*shown)) ++run.erased;
            if (run.stoppedBefore) {  // stopped before its turn: no step, but later ones may be
                                      // done
                run.stoppedBefore = false;
                ++run.notStarted;
                continue;
            }
            run.lastStarted = std::max(run.lastStarted.value_or(0), *run.current.index);
            bar->setValue(bar->value() + 1);
            QCoreApplication::processEvents();
        } catch (const std::exception& e) {
            reportFailure(kEntryFailed, entryName(shown, i), QString::fromLocal8Bit(e.what()));
        } catch (...) {
            reportFailure(kEntryFailed, entryName(shown, i),
                          QStringLiteral("An unexpected error."));
        }
    }
    progress.stop();
    run.ended = true;
    if ((run.quiet || run.unheldTold) && !run.stopping && !run.notErased.isEmpty())
        reportQuietFailures();
    if (!run.stopping) reportWriteFailures(this, run.engine);
    if (run.stopping) {  // the program is ending: the page says how it leaves the list
        const QString line = stoppingLine();
        setResultText(line);
        tellWhileRunning(line);
        return;
    }
    setResultText(QStringLiteral("Process Complete. %1 files wiped. Click Next to continue.")
                      .arg(run.erased));
    m_runEnded = true;
    describePage();  // the result, told to a screen reader
    lock.endOnNext();
    m_runEndedSincePress = true;
}

bool TForm1::eraseFile(const QString& shown) {
    // The run's engine started this entry already, on a worker thread; the window keeps
    // answering while it waits. Events are processed rather than a nested loop run, because a
    // loop would return early if anything asked the application to quit.
    std::optional<core::EraseResult> result;
    while (!(result = m_run->engine.next())) {
        feedRun();
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    if (result->step == core::EraseStep::NotStarted) {
        m_run->stoppedBefore = true;
        return false;
    }
    if (result->erased()) return true;
    // A file this run has erased already, listed again, is neither counted nor a failure.
    if (!result->failed()) return false;
    const QString reason = QString::fromStdString(core::describe(*result));
    // Told of before the run began: listed at its end, with no box of its own.
    if (m_run->current.unheld && result->step == core::EraseStep::CannotTell)
        m_run->notErased << shown + '\n' + reason;
    else
        reportFailure(kEraseFailed, shown, reason);
    return false;
}
