// Opening the manual: the compiled help file where the desktop names a program
// for it, otherwise the same pages as HTML from beside it (in the desktop's
// browser). Each is handed to the desktop's opener (xdg-open) in a process of
// its own, whose exit status tells whether anything took it: where nothing
// did, the caller tells the operator where the pages are. Nothing of it waits
// on the user-interface thread.
#pragma once

#include <QString>
#include <functional>

class QObject;

namespace velmora::app {

// Opens the manual kept in the program folder's "manual" folder. done(false)
// follows, on context's thread, when neither of its forms could be opened;
// done(true) once one was.
void openManual(const QString& programFolder, QObject* context, std::function<void(bool opened)> done);

// The folder of the manual's pages, for the operator to open by hand.
QString manualFolder(const QString& programFolder);

} // namespace velmora::app
