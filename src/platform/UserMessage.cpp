#include "UserMessage.h"

#include <QMessageBox>
#include <QPushButton>
#include <QShowEvent>

#include "Placement.h"

namespace platform {
namespace {

MessageHook& hook() {
    static MessageHook instance;
    return instance;
}

// QMessageBox centres itself on its parent; ours belongs in the middle of the screen.
class CentredMessageBox : public QMessageBox {
public:
    using QMessageBox::QMessageBox;

protected:
    void showEvent(QShowEvent* event) override {
        QMessageBox::showEvent(event);
        if (!event->spontaneous()) centreOnScreen(this);
    }
};

}  // namespace

QString applicationTitle() { return QStringLiteral("Tovrin File Eraser [Free]"); }

std::unique_ptr<QMessageBox> createMessageBox(QWidget* parent, const QString& text,
                                              MessageKind kind) {
    auto box = std::make_unique<CentredMessageBox>(parent);
    box->setWindowTitle(applicationTitle());
    box->setText(text);
    box->setTextFormat(Qt::PlainText);
    box->setIcon(kind == MessageKind::Error ? QMessageBox::Critical : QMessageBox::NoIcon);
    box->setStandardButtons(QMessageBox::Ok);
    QAbstractButton* ok = box->button(QMessageBox::Ok);
    ok->setText(QStringLiteral("OK"));
    ok->setIcon(QIcon());  // some styles put a tick on it; the box is plain text and OK
    box->setWindowModality(Qt::ApplicationModal);
    return box;
}

void showMessage(QWidget* parent, const QString& text, MessageKind kind) {
    if (hook()) {
        hook()({kind, applicationTitle(), text});
        return;
    }
    createMessageBox(parent, text, kind)->exec();
}

void setMessageHook(MessageHook newHook) { hook() = std::move(newHook); }

}  // namespace platform
