// The erasure run over the list, and erasing one file.

#include <QFile>
#include <QPointer>
#include <deque>
#include <stdexcept>

#include "Unit1.h"
#include "core/EraseEngine.h"
#include "core/FileListModel.h"
#include "platform/Termination.h"
#include "platform/UserMessage.h"
#include "ui_Unit1.h"

namespace {

const QString kEraseFailed = QStringLiteral("Движа глюка, аднака!!!");
const QString kEntryFailed = QStringLiteral("Ботва, однако!");

// Back and Next stay off while a run is in progress; the focus goes back where it was.
class NavigationLock {
public:
    NavigationLock(QWidget* back, QWidget* next) : m_back(back), m_next(next) {
        QWidget* focused = back->window()->focusWidget();
        if (focused == back || focused == next) m_focused = focused;
        m_back->setEnabled(false);
        m_next->setEnabled(false);
    }
    ~NavigationLock() {
        m_back->setEnabled(true);
        m_next->setEnabled(true);
        if (m_focused && m_focused->isVisible()) m_focused->setFocus();
    }

private:
    QWidget* m_back;
    QWidget* m_next;
    QPointer<QWidget> m_focused;
};

}  // namespace

// What a run keeps while it goes: the engine, and how far the list has been handed to it.
// The engine starts files ahead of the entry being reported; outcomes still come in list order.
struct TForm1::ErasureRun {
    core::EraseEngine engine;
    int fed = 0;                // the next list position to hand to the engine
    std::deque<bool> handedOn;  // for each position from the one being reported up to `fed`:
                                // false where the list had no entry to hand on
};

// Hands the engine as many of the next entries as it takes. Reads the list only: no disk.
void TForm1::feedRun(int total) {
    while (m_run->fed < total) {
        const std::optional<QString> path = m_files->entryAt(m_run->fed);
        if (path && !m_run->engine.submit(QFile::encodeName(*path).toStdString())) return;
        m_run->handedOn.push_back(bool(path));
        ++m_run->fed;
    }
}

void TForm1::wipeFiles() {
    const platform::TerminationBlocker finishFilesFirst;
    const NavigationLock lock(m_ui->btnBack, m_ui->btnNext);
    QProgressBar* bar = m_ui->ProgressBar1;
    const int total = m_files->count();
    bar->setRange(0, total);
    bar->setValue(0);

    ErasureRun run;
    m_run = &run;
    // A finished file wakes the event loop, which otherwise sleeps until the next event.
    run.engine.setOnDone([this] { QMetaObject::invokeMethod(this, [] {}, Qt::QueuedConnection); });
    int erased = 0;
    for (int i = 0; i < total; ++i) {
        try {
            feedRun(total);
            const bool handedOn = run.handedOn.front();
            run.handedOn.pop_front();
            if (!handedOn) throw std::out_of_range("the list became shorter during the run");
            if (eraseFile(*m_files->entryAt(i))) ++erased;
            bar->setValue(bar->value() + 1);
            QCoreApplication::processEvents();
        } catch (...) {
            platform::showMessage(this, kEntryFailed);
        }
    }
    m_run = nullptr;
    m_ui->Label1->setText(
        QStringLiteral("Process Complete. %1 files wiped. Click Next to continue.").arg(erased));
    m_ui->Label1->adjustSize();
}

bool TForm1::eraseFile(const QString& path) {
    // The run's engine started this entry already, on a worker thread; the window keeps
    // answering while it waits. Events are processed rather than a nested loop run, because a
    // loop would return early if anything asked the application to quit.
    std::optional<core::EraseResult> result;
    while (!(result = m_run->engine.next())) {
        feedRun(m_files->count());
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    if (result->erased()) return true;
    // No new file starts while the person reads about this one.
    m_run->engine.setPaused(true);
    platform::showMessage(this, kEraseFailed);
    m_run->engine.setPaused(false);
    Q_UNUSED(path);
    return false;
}
