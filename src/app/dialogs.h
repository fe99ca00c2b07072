// The shared dialog helpers live in ui/dialogs.h; windows of the restore run
// still reach them under their former names here.
#pragma once

#include "ui/dialogs.h"

namespace velmora::app {
using ui::chooseFolder;
using ui::chooseSaveFile;
using ui::MsgIcon;
using ui::okCancelRow;
using ui::setFolderDialogHook;
using ui::setMessageHook;
using ui::setSaveDialogHook;
using ui::showMessage;
} // namespace velmora::app
