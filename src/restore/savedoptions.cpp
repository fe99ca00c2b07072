#include "restore/savedoptions.h"

namespace velmora::restore {

namespace {
// The lengths the main window's edits take.
constexpr int fWordLength = 38;
constexpr int fNumberLength = 5;
} // namespace

std::optional<QString> SavedOptions::readProperty(const QString&, const QString&) const {
    // Options read here are never saved back.
    return std::nullopt;
}

// Returns true when the control and property are known, even when the value is dropped. Returns
// false for unknown names, unparsable numbers or unparsable booleans.
bool SavedOptions::applyProperty(const QString& control, const QString& property, const QString& value) {
    if (property == QLatin1String("Text")) {
        if (control.size() == 5 && control.startsWith(QLatin1String("path")) && control.at(4) >= u'1' &&
            control.at(4) <= u'5') {
            // The digit after "path" picks the slot: "path3" writes paths[2].
            options.paths.at(static_cast<std::size_t>(control.at(4).digitValue() - 1)) = value;
            return true;
        }
        if (control == QLatin1String("fWord")) {
            // A text longer than the edit holds is cut: 50 characters keep the first 38.
            options.fWord = value.left(fWordLength);
            return true;
        }
        if (control == QLatin1String("fNumber")) {
            options.fNumber = value.left(fNumberLength);
            return true;
        }
        return false;
    }
    if (property == QLatin1String("ItemIndex")) {
        const std::optional<int> index = app::parseInteger(value);
        if (!index)
            return false;
        // deviceCombo is accepted but its index is not kept.
        if (control == QLatin1String("lanCombo"))
            languagePosition = *index;
        // The source drive is named on the command line instead.
        return control == QLatin1String("lanCombo") || control == QLatin1String("deviceCombo");
    }
    // Any property other than Text, ItemIndex, Checked and Enabled is rejected.
    if (property != QLatin1String("Checked"))
        return property == QLatin1String("Enabled"); // button states mean nothing here
    const std::optional<bool> checked = app::parseBoolean(value);
    if (!checked)
        return false;
    if (control == QLatin1String("discCheck")) {
        options.discCheck = *checked;
        return true;
    }
    if (control == QLatin1String("manifestCheck")) {
        // The manifest stays on while verify is on, whichever of the two keys is read first.
        options.manifest = *checked || options.verify;
        return true;
    }
    if (control == QLatin1String("salvageCheck")) {
        options.salvage = *checked;
        return true;
    }
    if (control == QLatin1String("verifyCheck")) {
        options.verify = *checked;
        options.manifest = options.manifest || *checked;
        return true;
    }
    // Mode switches are "r1" to "r3" and naming switches are "op1" to "op3". The last character
    // gives k, so "r2" gives mode 2 and "rx" gives -1, which is rejected.
    const bool mode = control.size() == 2 && control.at(0) == u'r';
    const bool naming = control.size() == 3 && control.startsWith(QLatin1String("op"));
    const int k = control.back().digitValue();
    if ((!mode && !naming) || k < 1 || k > 3)
        return false;
    if (mode) {
        // One mode is always checked: unchecking the checked one changes nothing.
        if (*checked && options.mode != k) {
            options.mode = k;
            // As in the window, mode 3 turns the subfolder switch off.
            if (k == 3)
                options.discCheck = false;
        }
    } else if (*checked) {
        options.naming = k;
    } else if (options.naming == k) {
        // Every naming choice unchecked reads as the first.
        options.naming = 1;
    }
    // A switch that is ignored, such as an unchecked mode, still counts as applied.
    return true;
}

} // namespace velmora::restore
