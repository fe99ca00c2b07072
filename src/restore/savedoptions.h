// The run options saved by the main window in backSettings.ini, read without
// a window: the same store and the same rules as the window applies them
// (choosing mode 3 clears the subfolder switch, a text longer than its edit
// takes is cut), for the command-line restore.
#pragma once

#include "app/settingsstore.h"
#include "restore/restorerun.h"

namespace velmora::restore {

class SavedOptions : public app::SettingsTarget {
public:
    RunOptions options;
    int languagePosition = -1; // lanCombo.ItemIndex; -1 when the file has none

    std::optional<QString> readProperty(const QString& control, const QString& property) const override;
    bool applyProperty(const QString& control, const QString& property, const QString& value) override;
};

} // namespace velmora::restore
