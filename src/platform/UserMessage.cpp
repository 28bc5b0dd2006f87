#include "UserMessage.h"

#include <QCheckBox>
#include <QLabel>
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

std::unique_ptr<QMessageBox> createMessageBox(QWidget* parent, const Message& message) {
    auto box = std::make_unique<CentredMessageBox>(parent);
    box->setWindowTitle(applicationTitle());
    box->setText(message.text);
    box->setTextFormat(Qt::PlainText);
    if (!message.informative.isEmpty()) {
        box->setInformativeText(message.informative);
        // A file name may look like markup; it must show as it is.
        if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
            label->setTextFormat(Qt::PlainText);
    }
    if (!message.details.isEmpty()) box->setDetailedText(message.details);
    if (!message.checkBox.isEmpty()) box->setCheckBox(new QCheckBox(message.checkBox, box.get()));
    box->setIcon(message.kind == MessageKind::Error ? QMessageBox::Critical : QMessageBox::NoIcon);
    box->setStandardButtons(QMessageBox::Ok);
    QAbstractButton* ok = box->button(QMessageBox::Ok);
    ok->setText(QStringLiteral("OK"));
    ok->setIcon(QIcon());  // some styles put a tick on it; the box is plain text and OK
    box->setWindowModality(Qt::ApplicationModal);
    return box;
}

std::unique_ptr<QMessageBox> createMessageBox(QWidget* parent, const QString& text,
                                              MessageKind kind) {
    return createMessageBox(parent, Message{text, {}, {}, {}, kind});
}

bool showMessage(QWidget* parent, const Message& message) {
    if (hook()) {
        ShownMessage shown{message.kind,    applicationTitle(), message.text, message.informative,
                           message.details, message.checkBox,   false};
        hook()(shown);
        return shown.checked && !message.checkBox.isEmpty();
    }
    const auto box = createMessageBox(parent, message);
    box->exec();
    return box->checkBox() && box->checkBox()->isChecked();
}

void showMessage(QWidget* parent, const QString& text, MessageKind kind) {
    showMessage(parent, Message{text, {}, {}, {}, kind});
}

void setMessageHook(MessageHook newHook) { hook() = std::move(newHook); }

}  // namespace platform
