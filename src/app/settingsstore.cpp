/*
 * Keeps the main window's options in an INI profile, split into two sections that each have a
 * fixed key list. load matches the file's keys against a list without regard to case and passes
 * the list's own spelling, split at the dot into control and property, to the target. save
 * rebuilds each section from whatever the target can read. Both load the whole file through
 * ProfileIni first; when that fails they return false with its error and touch neither the target
 * nor the file. The free helpers turn the file's texts into booleans and integers and back.
 */
#include "app/settingsstore.h"

#include "platform/profileini.h"

#include <array>

namespace velmora::app {

// The list's order is the order save writes the keys. Every key holds a dot, because load and save
// split it into control and property there.
const QStringList& settingsKeys() {
    static const QStringList keys{
        QStringLiteral("deviceCombo.ItemIndex"),
        QStringLiteral("path1.Text"),
        QStringLiteral("path2.Text"),
        QStringLiteral("path3.Text"),
        QStringLiteral("path4.Text"),
        QStringLiteral("path5.Text"),
        QStringLiteral("op1.Checked"),
        QStringLiteral("op2.Checked"),
        QStringLiteral("op3.Checked"),
        QStringLiteral("fWord.Text"),
        QStringLiteral("fNumber.Text"),
        QStringLiteral("lanCombo.ItemIndex"),
        QStringLiteral("r1.Checked"),
        QStringLiteral("r2.Checked"),
        QStringLiteral("r3.Checked"),
        QStringLiteral("btn1.Enabled"),
        QStringLiteral("btn2.Enabled"),
        QStringLiteral("btn3.Enabled"),
        QStringLiteral("btn4.Enabled"),
        QStringLiteral("btn5.Enabled"),
        QStringLiteral("discCheck.Checked"),
    };
    return keys;
}

const QStringList& ownSettingsKeys() {
    static const QStringList keys{
        QStringLiteral("manifestCheck.Checked"),
        QStringLiteral("verifyCheck.Checked"),
        QStringLiteral("salvageCheck.Checked"),
    };
    return keys;
}

namespace {

// keys refers to a function-local static list, so a Section stays valid for the whole run.
struct Section {
    const char* name;
    const QStringList& keys;
};

std::array<Section, 2> sections() {
    return {Section{settingsSection, settingsKeys()}, Section{ownSettingsSection, ownSettingsKeys()}};
}

} // namespace

bool SettingsStore::load(SettingsTarget& target, QString* error) const {
    platform::ProfileIni ini(fileName_);
    if (!ini.load()) {
        if (error)
            *error = ini.errorString();
        return false;
    }
    for (const Section& s : sections()) {
        const QString section = QString::fromLatin1(s.name);
        for (const QString& key : ini.keys(section)) {
            // Key names, like control and property names, are matched without regard to case.
            qsizetype position = -1;
            // The first list entry that matches wins. For example, "PATH1.text" in the file finds
            // "path1.Text" at position 1, and that canonical spelling is what the target receives.
            for (qsizetype i = 0; i < s.keys.size() && position < 0; ++i) {
                if (s.keys.at(i).compare(key, Qt::CaseInsensitive) == 0)
                    position = i;
            }
            if (position < 0)
                continue;
            const QString value = ini.value(section, key);
            // An empty value leaves the control as it was rather than applying an empty text.
            if (value.isEmpty())
                continue;
            const QString& canonical = s.keys.at(position);
            const qsizetype dot = canonical.indexOf(u'.');
            // A false result from applyProperty is not checked, so one value that cannot be
            // applied does not stop the rest.
            target.applyProperty(canonical.left(dot), canonical.mid(dot + 1), value);
        }
    }
    return true;
}

bool SettingsStore::save(const SettingsTarget& target, QString* error) const {
    platform::ProfileIni ini(fileName_);
    // Only this section is written anew; the rest of the file stays as it was. A file
    // that cannot be read at all is left alone rather than replaced by this section.
    if (!ini.load()) {
        if (error)
            *error = ini.errorString();
        return false;
    }
    for (const Section& s : sections()) {
        const QString section = QString::fromLatin1(s.name);
        // Only the keys the target can read come back after the erase; a key it cannot read
        // disappears from the section.
        ini.eraseSection(section);
        for (const QString& key : s.keys) {
            const qsizetype dot = key.indexOf(u'.');
            if (const std::optional<QString> value = target.readProperty(key.left(dot), key.mid(dot + 1)))
                ini.setValue(section, key, *value);
        }
    }
    if (!ini.save()) {
        if (error)
            *error = ini.errorString();
        return false;
    }
    return true;
}

QString formatBoolean(bool value) {
    return value ? QStringLiteral("True") : QStringLiteral("False");
}

std::optional<bool> parseBoolean(const QString& text) {
    const QString t = text.trimmed();
    // Any case is accepted once blanks are trimmed, and so is any integer. For example, "0" gives
    // false, "-1" gives true, and "yes" gives nothing.
    if (t.compare(QStringLiteral("True"), Qt::CaseInsensitive) == 0)
        return true;
    if (t.compare(QStringLiteral("False"), Qt::CaseInsensitive) == 0)
        return false;
    bool ok = false;
    const int n = t.toInt(&ok);
    if (ok)
        return n != 0;
    return std::nullopt;
}

std::optional<int> parseInteger(const QString& text) {
    bool ok = false;
    // Only base 10 is read, so " 42 " gives 42 while "0x2A" gives nothing.
    const int n = text.trimmed().toInt(&ok, 10);
    return ok ? std::optional<int>(n) : std::nullopt;
}

} // namespace velmora::app
