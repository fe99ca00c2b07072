// The application-wide error handler: an error that escapes the handling of
// an event is shown as an action's error is (ui/actions.h), and the program
// goes on.
#pragma once

#include "ui/actions.h"

#include <QApplication>

namespace velmora::app {

class VelmoraApplication : public QApplication {
public:
    VelmoraApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

} // namespace velmora::app
