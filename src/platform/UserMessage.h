#pragma once

#include <QString>
#include <functional>
#include <memory>

class QMessageBox;
class QWidget;

namespace platform {

// Caption of every message box, and the name the taskbar shows.
QString applicationTitle();

enum class MessageKind { Plain, Error };

struct ShownMessage {
    MessageKind kind;
    QString caption;
    QString text;
};

// Builds the user message box: the text, a single OK button, the application title as caption,
// no icon for a plain message and the error icon for an error. Not shown yet.
std::unique_ptr<QMessageBox> createMessageBox(QWidget* parent, const QString& text,
                                              MessageKind kind = MessageKind::Plain);

// Shows the box modally, centred on the screen, and returns once the user has dismissed it.
void showMessage(QWidget* parent, const QString& text, MessageKind kind = MessageKind::Plain);

// Test seam: while a hook is set, showMessage hands the message to it and returns at once,
// as if the user had pressed OK. An empty hook restores the real box.
using MessageHook = std::function<void(const ShownMessage&)>;
void setMessageHook(MessageHook hook);

}  // namespace platform
