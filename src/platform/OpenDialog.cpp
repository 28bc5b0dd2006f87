/*
 * Builds a multi-file open dialog on each call; a process-wide hook, while set, gets it in place
 * of the user.
 */
#include "OpenDialog.h"

#include <QFileDialog>

namespace platform {
namespace {

OpenDialog::Hook& hook() {
    static OpenDialog::Hook instance;
    return instance;
}

}  // namespace

QStringList OpenDialog::execute(QWidget* parent) {
    QFileDialog dialog(parent);
    dialog.setFileMode(QFileDialog::ExistingFiles);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setSizeGripEnabled(true);
    // The hook's answer is returned as is, and the dialog is never shown.
    if (hook()) return hook()(dialog);
    if (dialog.exec() != QDialog::Accepted) return {};
    return dialog.selectedFiles();
}

void OpenDialog::setHook(Hook newHook) { hook() = std::move(newHook); }

}  // namespace platform
