/*
 * Shows an exception that ended an action in an error message box.
 */
#include "ui/actions.h"

#include "platform/failure.h"
#include "ui/dialogs.h"

#include <QApplication>

namespace velmora::ui {

void reportError(const std::exception& error) {
    const auto* failure = dynamic_cast<const Failure*>(&error);
    // An open modal dialog takes precedence as parent; a Failure shows its own text.
    showMessage(QApplication::activeModalWidget() ? QApplication::activeModalWidget()
                                                  : QApplication::activeWindow(),
                MsgIcon::Error, failure ? failure->text() : QString::fromLocal8Bit(error.what()));
}

} // namespace velmora::ui
