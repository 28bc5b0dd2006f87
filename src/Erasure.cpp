// The erasure run over the list, and erasing one file.

#include <QFile>
#include <QFutureWatcher>
#include <QPointer>
#include <QtConcurrent>
#include <stdexcept>

#include "Unit1.h"
#include "core/EraseFile.h"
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

void TForm1::wipeFiles() {
    const platform::TerminationBlocker finishFilesFirst;
    const NavigationLock lock(m_ui->btnBack, m_ui->btnNext);
    QProgressBar* bar = m_ui->ProgressBar1;
    const int total = m_files->count();
    bar->setRange(0, total);
    bar->setValue(0);

    int erased = 0;
    for (int i = 0; i < total; ++i) {
        try {
            const std::optional<QString> path = m_files->entryAt(i);
            if (!path) throw std::out_of_range("the list became shorter during the run");
            if (eraseFile(*path)) ++erased;
            bar->setValue(bar->value() + 1);
            QCoreApplication::processEvents();
        } catch (...) {
            platform::showMessage(this, kEntryFailed);
        }
    }
    m_ui->Label1->setText(
        QStringLiteral("Process Complete. %1 files wiped. Click Next to continue.").arg(erased));
    m_ui->Label1->adjustSize();
}

bool TForm1::eraseFile(const QString& path) {
    // The work runs on a pool thread while the window keeps answering: a large file takes a
    // while. Events are processed rather than a nested loop run, because a loop would return
    // early if anything asked the application to quit, and the wait would block the window.
    const std::string name = QFile::encodeName(path).toStdString();
    QFutureWatcher<core::EraseResult> watcher;  // its signal wakes the event loop when done
    watcher.setFuture(QtConcurrent::run([name] { return core::eraseFile(name); }));
    while (!watcher.isFinished()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);

    if (watcher.result().erased()) return true;
    platform::showMessage(this, kEraseFailed);
    return false;
}
