#pragma once

// Drives the real wizard window with the message box, file dialog and termination seams in
// place, so that nothing blocks and everything the user would see is recorded.

#include <QFileDialog>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QQueue>
#include <QStackedWidget>
#include <QTableView>
#include <QTest>
#include <functional>
#include <memory>

#include "Unit1.h"
#include "list/FileListModel.h"
#include "platform/Announcer.h"
#include "platform/OpenDialog.h"
#include "platform/Termination.h"
#include "platform/UserMessage.h"

class FormFixture {
public:
    FormFixture() {
        platform::resetTermination();
        platform::setTerminationHook([this] { ++terminationRequests; });
        platform::setMessageHook([this](platform::ShownMessage& message) {
            if (onMessage) onMessage(message);
            messages.append(message);
        });
        platform::OpenDialog::setHook([this](QFileDialog& dialog) {
            if (onDialog) onDialog(dialog);
            return dialogAnswers.isEmpty() ? QStringList() : dialogAnswers.dequeue();
        });
        form = std::make_unique<TForm1>();
        form->show();
        if (!QTest::qWaitForWindowActive(form.get())) qWarning("the window did not become active");
    }

    ~FormFixture() {
        form.reset();
        platform::OpenDialog::setHook({});
        platform::setMessageHook({});
        platform::setTerminationHook({});
        platform::resetTermination();
    }

    template <typename T>
    T* widget(const char* name) const {
        T* found = form->findChild<T*>(QString::fromLatin1(name));
        if (!found) qFatal("the window has no %s named %s", T::staticMetaObject.className(), name);
        return found;
    }

    QPushButton* button(const char* name) const { return widget<QPushButton>(name); }
    int page() const { return widget<QStackedWidget>("Notebook1")->currentIndex(); }
    bool backShown() const { return !button("btnBack")->isHidden(); }
    QString nextCaption() const { return button("btnNext")->text(); }
    int listCount() const { return widget<QTableView>("ListView")->model()->rowCount(); }
    QString listEntry(int row) const {
        const QAbstractItemModel* model = widget<QTableView>("ListView")->model();
        return model->data(model->index(row, 0)).toString();
    }

    // Clicks as the user does: with the mouse, through the application's event delivery.
    void click(const char* name) { QTest::mouseClick(button(name), Qt::LeftButton); }

    // Adds these paths through the Add File(s) button and the file dialog, and waits until the
    // list shows them and has looked at each, as a person would before going on.
    void addFiles(const QStringList& paths) {
        dialogAnswers.enqueue(paths);
        click("Button4");
        if (!waitUntilListed()) qWarning("the list did not take the files within a minute");
    }

    FileListModel* listModel() const {
        return qobject_cast<FileListModel*>(widget<QTableView>("ListView")->model());
    }
    // Waits, a minute at most, until every path handed to the list shows and has been looked at.
    bool waitUntilListed() const {
        return QTest::qWaitFor([this] { return listModel()->settled(); }, 60000);
    }

    std::unique_ptr<TForm1> form;
    QList<platform::ShownMessage> messages;
    QQueue<QStringList> dialogAnswers;
    std::function<void(QFileDialog&)> onDialog;
    std::function<void(platform::ShownMessage&)> onMessage;
    int terminationRequests = 0;
};

// The lines the window tells a screen reader of its own accord, in order, while this lives: the
// name of its announcer each time that appears. (Qt's offscreen platform has no accessibility,
// so the events themselves cannot be caught here; the screen reader test hears them.)
class ToldToScreenReader : public QObject {
public:
    explicit ToldToScreenReader(QWidget* window) {
        auto* announcer = window->findChild<platform::Announcer*>();
        if (!announcer) qFatal("the window has no announcer");
        announcer->installEventFilter(this);
    }

    QStringList lines;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show)
            lines << static_cast<QWidget*>(watched)->accessibleName();
        return false;
    }
};

// QtTest's main, with our application object so that escaped exceptions are handled as in
// the program.
#define TFE_GUI_TEST_MAIN(TestClass)             \
    int main(int argc, char** argv) {            \
        platform::Application app(argc, argv);   \
        app.setAttribute(Qt::AA_Use96Dpi, true); \
        TestClass test;                          \
        return QTest::qExec(&test, argc, argv);  \
    }
