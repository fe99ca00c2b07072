// The settings store: the main window's options in "backSettings.ini", one
// section "korvoForm" whose keys are a control's name, "." and a property.
// The store reads and writes texts; the window (a SettingsTarget) turns them
// into control states, so the rules here work without any window.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace velmora::app {

// The keys written, in this order.
const QStringList& settingsKeys();
inline constexpr const char* settingsSection = "korvoForm";
// The options of our own (checksum manifests and their verification), in a
// section of their own so that the main window's section stays as it is.
const QStringList& ownSettingsKeys();
inline constexpr const char* ownSettingsSection = "Velmora";

class SettingsTarget {
public:
    virtual ~SettingsTarget() = default;
    // The property's value as text; nothing when it cannot be read.
    virtual std::optional<QString> readProperty(const QString& control, const QString& property) const = 0;
    // Sets the property from its text; false when it cannot be applied.
    virtual bool applyProperty(const QString& control, const QString& property, const QString& value) = 0;
};

class SettingsStore {
public:
    void setFileName(const QString& fileName) { fileName_ = fileName; }
    const QString& fileName() const { return fileName_; }

    // Applies the saved keys in file order. Keys outside the list, keys without
    // a control, empty values and values that cannot be applied are skipped, and so
    // are lines with bytes that are not text (the rest of the file still counts).
    // False (with error) when the file cannot be read at all (unreadable, or larger
    // than a settings file can be); nothing is applied then.
    bool load(SettingsTarget& target, QString* error = nullptr) const;
    // Writes the two sections anew, with every key of their lists that can be read, at the
    // place of the old one (appended when there was none); the rest of the file is
    // kept byte for byte. False (with error) when the file exists but cannot be read
    // at all: it is then left as it was.
    bool save(const SettingsTarget& target, QString* error = nullptr) const;

private:
    QString fileName_;
};

// Values as the settings file holds them.
QString formatBoolean(bool value);
std::optional<bool> parseBoolean(const QString& text);
std::optional<int> parseInteger(const QString& text);

} // namespace velmora::app
