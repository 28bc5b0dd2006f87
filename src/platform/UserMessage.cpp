#include "UserMessage.h"

#include <QCheckBox>
#include <QLabel>
#include <QList>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QShowEvent>

#include "Placement.h"

namespace platform {
namespace {

constexpr int kDismissed = -1;  // what exec returns for a box closed by dismissOpenMessages

MessageHook& hook() {
    static MessageHook instance;
    return instance;
}

// QMessageBox centres itself on its parent; ours belongs in the middle of the screen. OK takes
// the focus, whatever else the box holds: Space or Enter must never tick its check box.
class CentredMessageBox : public QMessageBox {
public:
    using QMessageBox::QMessageBox;

protected:
    void showEvent(QShowEvent* event) override {
        QMessageBox::showEvent(event);
        if (event->spontaneous()) return;
        centreOnScreen(this);
        if (QPushButton* ok = defaultButton()) ok->setFocus(Qt::OtherFocusReason);
    }
};

// The boxes showMessage has open now, innermost last.
QList<QPointer<QMessageBox>>& openBoxes() {
    static QList<QPointer<QMessageBox>> boxes;
    return boxes;
}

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
    box->setDefaultButton(QMessageBox::Ok);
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
    openBoxes().append(box.get());
    const int answer = box->exec();
    openBoxes().removeAll(box.get());
    return answer != kDismissed && box->checkBox() && box->checkBox()->isChecked();
}

void dismissOpenMessages() {
    for (const QPointer<QMessageBox>& box : QList<QPointer<QMessageBox>>(openBoxes()))
        if (box) box->done(kDismissed);
}

void showMessage(QWidget* parent, const QString& text, MessageKind kind) {
    showMessage(parent, Message{text, {}, {}, {}, kind});
}

void setMessageHook(MessageHook newHook) { hook() = std::move(newHook); }

}  // namespace platform
