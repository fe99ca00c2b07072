/*
 * Wraps every event delivery in a catch-all that reports the error and returns false, so the event
 * counts as unhandled and the loop goes on.
 */
#include "app/errorhandler.h"

#include <stdexcept>

namespace velmora::app {

VelmoraApplication::VelmoraApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool VelmoraApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& error) {
        ui::reportError(error);
    } catch (...) {
        ui::reportError(std::runtime_error("An unexpected error ended the action."));
    }
    return false;
}

} // namespace velmora::app
