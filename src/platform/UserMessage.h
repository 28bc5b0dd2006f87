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

// What a box says: its main line, below it a smaller text (plain, never markup), a details
// area for a long text, and a check box when `checkBox` names one.
struct Message {
    QString text;
    QString informative;
    QString details;
    QString checkBox;
    MessageKind kind = MessageKind::Plain;
};

struct ShownMessage {
    MessageKind kind;
    QString caption;
    QString text;
    QString informative;
    QString details;
    QString checkBox;
    bool checked = false;  // a test hook sets it to tick the check box
};

// Builds the user message box: the texts, a single OK button, the application title as
// caption, no icon for a plain message and the error icon for an error. Not shown yet.
std::unique_ptr<QMessageBox> createMessageBox(QWidget* parent, const Message& message);
std::unique_ptr<QMessageBox> createMessageBox(QWidget* parent, const QString& text,
                                              MessageKind kind = MessageKind::Plain);

// Shows the box modally, centred on the screen, and returns once the user has dismissed it:
// true when its check box was ticked.
bool showMessage(QWidget* parent, const Message& message);
void showMessage(QWidget* parent, const QString& text, MessageKind kind = MessageKind::Plain);

// Closes every box that showMessage has open, as if nobody had answered it (its check box
// counts as not ticked): the program is ending.
void dismissOpenMessages();

// Test seam: while a hook is set, showMessage hands the message to it and returns at once,
// as if the user had pressed OK (with the check box as the hook leaves `checked`). An empty
// hook restores the real box.
using MessageHook = std::function<void(ShownMessage&)>;
void setMessageHook(MessageHook hook);

}  // namespace platform
