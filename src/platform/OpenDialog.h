#pragma once

#include <QObject>
#include <QStringList>
#include <functional>

class QFileDialog;
class QWidget;

namespace platform {

// The file-open dialog: several existing files at once, all files listed, no title of its own,
// no initial folder, no default extension, resizable.
class OpenDialog : public QObject {
public:
    using QObject::QObject;

    // Shows the dialog modally; the full path of each chosen file, or none after a cancel.
    QStringList execute(QWidget* parent);

    // Test seam: while set, the hook gets the configured dialog instead of the user and its
    // answer is taken as the user's choice.
    using Hook = std::function<QStringList(QFileDialog&)>;
    static void setHook(Hook hook);
};

}  // namespace platform
