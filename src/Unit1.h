#pragma once

#include <QStringList>
#include <QWidget>
#include <memory>
#include <optional>

class FileListModel;
namespace platform {
class Announcer;
class OpenDialog;
}  // namespace platform
namespace Ui {
class TForm1;
}

// The wizard window: four pages (welcome, the files to erase, the erasure run, the end) under
// a strip with the Exit, Back and Next buttons.
class TForm1 : public QWidget {
    Q_OBJECT

public:
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    void Button4Click();  // Add File(s)
    void FormCreate();
    void btnBackClick();
    void btnNextClick();
    void Button3Click();  // Exit
    void setCaptions();
    void wipeFiles();
    // The erasure of one entry of the run: waits for its outcome and tells the user when the
    // file could not be erased; true only when the file was wiped.
    bool eraseFile(const QString& shown);
    void Button6Click();  // Clear List
    void Button5Click();  // Remove File(s)

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setUpWindow();
    void setUpFileList();
    void tellRefused(const QStringList& lines);
    void describePage();
    void tellWhileRunning(const QString& line);
    struct ErasureRun;
    // Ends a run with its engine; defined where the run is.
    struct RunDeleter {
        void operator()(ErasureRun* run) const;
    };
    bool waitForListing();
    void runErasure();
    void feedRun();
    void reportFailure(const QString& line, const QString& shown, const QString& reason);
    void reportQuietFailures();
    void stopRun();
    void showProgress();
    QString progressLine();
    QString stoppingLine();
    void setResultText(const QString& text);

    const std::unique_ptr<Ui::TForm1> m_ui;
    FileListModel* const m_files;
    platform::OpenDialog* const OpenDialog1;
    platform::Announcer* const m_announcer;
    std::unique_ptr<ErasureRun, RunDeleter> m_run;  // while wipeFiles runs
    bool m_waitingForListing = false;               // Next waits for the list to be looked at
    QList<QStringList> m_refusedToTell;             // boxes waiting for the one open
    bool m_tellingRefused = false;
    bool m_runEnded = false;                   // the processing page shows the result of a run
    std::optional<quint64> m_lastPressOnNext;  // its time, as the mouse event gave it
    bool m_runEndedSincePress = false;         // a run ended with its result since that press
};

extern TForm1* Form1;
