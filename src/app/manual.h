// Opening the manual: the compiled help file where the desktop names a program
// for it, otherwise the same pages as HTML from beside it (in the desktop's
// browser). Nothing of it needs a window.
#pragma once

#include <QString>

namespace velmora::app {

// Whether the desktop names a program for files of this type (xdg-mime's
// default application); false where that cannot be asked.
bool desktopHasProgramFor(const QString& mimeType);

// Opens the manual kept in the program folder's "manual" folder. False when
// neither of its forms could be opened.
bool openManual(const QString& programFolder);

// The folder of the manual's pages, for the operator to open by hand.
QString manualFolder(const QString& programFolder);

} // namespace velmora::app
