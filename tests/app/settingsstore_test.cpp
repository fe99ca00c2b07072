// The settings store's reading and writing rules, with a plain map of
// properties standing in for the window.
#include "app/settingsstore.h"
#include "platform/textfile.h"
#include "support/tempdir.h"

#include <QMap>
#include <gtest/gtest.h>

using velmora::app::SettingsStore;
using velmora::test::readFile;
using velmora::test::TempDir;
using velmora::test::writeFile;

namespace {

class Controls : public velmora::app::SettingsTarget {
public:
    QMap<QString, QString> values; // "control.Property" -> value
    QStringList applied;           // in the order applied
    std::optional<QString> readProperty(const QString& control, const QString& property) const override {
        const QString key = control + u'.' + property;
        // A key holding an empty QString still counts as present, which is how path2.Text is saved
        // with an empty value while fWord.Text, removed below, is skipped.
        return values.contains(key) ? std::optional<QString>(values.value(key)) : std::nullopt;
    }
    bool applyProperty(const QString& control, const QString& property, const QString& value) override {
        // Each applied property is kept as "control.Property=value" in call order, so the load
        // tests compare the exact sequence the store applied.
        applied.append(control + u'.' + property + u'=' + value);
        return true;
    }
};

} // namespace

// Every listed key is readable as "v" except path2.Text, which reads empty, and fWord.Text, which
// cannot be read. The stale key in the old [korvoForm] section must vanish, while [other] stays
// ahead of it untouched.
TEST(SettingsStore, SavesTheListedKeysInOrderAndSkipsWhatCannotBeRead) {
    TempDir dir;
    writeFile(dir / "backSettings.ini", "[other]\r\nkeep=1\r\n[korvoForm]\r\nstale.Key=x\r\n");
    SettingsStore store;
    store.setFileName(velmora::test::qpath(dir / "backSettings.ini"));
    Controls controls;
    for (const QString& key : velmora::app::settingsKeys())
        controls.values[key] = QStringLiteral("v");
    controls.values[QStringLiteral("path2.Text")] = QString();
    controls.values.remove(QStringLiteral("fWord.Text"));
    ASSERT_TRUE(store.save(controls));

    // The section is written where the old one was; the rest of the file stays.
    std::string expected = "[other]\r\nkeep=1\r\n[korvoForm]\r\n";
    // The expected section follows settingsKeys() order, so the store must write keys in that
    // list's order. For example, path2.Text gives "path2.Text=\r\n" and every other key gives
    // "key=v\r\n".
    for (const QString& key : velmora::app::settingsKeys()) {
        if (key == QLatin1String("fWord.Text"))
            continue;
        expected += key.toStdString() + (key == QLatin1String("path2.Text") ? "=" : "=v") + "\r\n";
    }
    EXPECT_EQ(readFile(dir / "backSettings.ini"), expected);
    // Pins the count of listed keys, so adding or dropping one makes this test fail until the
    // expected file is reconsidered.
    EXPECT_EQ(velmora::app::settingsKeys().size(), 21);
    // Saving again gives the same file: nothing accumulates.
    ASSERT_TRUE(store.save(controls));
    EXPECT_EQ(readFile(dir / "backSettings.ini"), expected);
}

// Traced line by line: discCheck.Checked is applied; the empty fWord.Text is skipped; "nonsense"
// and "Caption" have no dot; cOption.ItemIndex is not a listed key; R2.CHECKED matches a listed
// key regardless of case and is applied under the listed spelling "r2.Checked".
TEST(SettingsStore, LoadsInFileOrderSkippingEmptyUnknownAndDotlessKeys) {
    TempDir dir;
    writeFile(dir / "backSettings.ini", "[korvoForm]\r\n"
                                        "discCheck.Checked=False\r\n"
                                        "fWord.Text=\r\n"
                                        "nonsense=1\r\n"
                                        "Caption=Hello\r\n"
                                        "cOption.ItemIndex=2\r\n"
                                        "R2.CHECKED=True\r\n"
                                        "path1.Text=/srv/restore\r\n");
    SettingsStore store;
    store.setFileName(velmora::test::qpath(dir / "backSettings.ini"));
    Controls controls;
    ASSERT_TRUE(store.load(controls));
    EXPECT_EQ(controls.applied,
              (QStringList{QStringLiteral("discCheck.Checked=False"), QStringLiteral("r2.Checked=True"),
                           QStringLiteral("path1.Text=/srv/restore")}));
}

// The bytes in path1.Text and discCheck.Checked spoil only those two lines, which are not applied.
// Saving must leave the leading comment, [other] and the LF-ended [tail] byte for byte as they
// were. It replaces only the [korvoForm] section, which then holds just the two readable values.
TEST(SettingsStore, DamagedLinesSpoilOnlyThemselvesAndSaveKeepsTheRestOfTheFile) {
    TempDir dir;
    const auto file = dir / "backSettings.ini";
    const std::string other = "; kept by hand\r\n[other]\r\nname=\xFF\xFE\r\n\r\n";
    const std::string tail = "[tail]\nx=\xC3\x28\n";
    writeFile(file, other +
                        "[korvoForm]\r\npath1.Text=/srv/\xC3\x28\r\nr2.Checked=True\r\n"
                        "discCheck.Checked=\xFF\r\nfWord.Text=Archive\r\n" +
                        tail);
    SettingsStore store;
    store.setFileName(velmora::test::qpath(file));
    Controls controls;
    QString error;
    ASSERT_TRUE(store.load(controls, &error)) << error.toStdString();
    EXPECT_EQ(controls.applied,
              (QStringList{QStringLiteral("r2.Checked=True"), QStringLiteral("fWord.Text=Archive")}));

    controls.values[QStringLiteral("path1.Text")] = QStringLiteral("/srv/restore");
    controls.values[QStringLiteral("r2.Checked")] = QStringLiteral("True");
    ASSERT_TRUE(store.save(controls, &error)) << error.toStdString();
    EXPECT_EQ(readFile(file), other + "[korvoForm]\r\npath1.Text=/srv/restore\r\nr2.Checked=True\r\n" + tail);
}

// resize_file pads the file one byte past defaultTextFileLimit while keeping its start. Both load
// and save must fail with an error, apply nothing, and leave the file at the padded size.
TEST(SettingsStore, FileTooLargeToBeASettingsFileIsNeitherAppliedNorReplaced) {
    TempDir dir;
    const auto file = dir / "backSettings.ini";
    writeFile(file, "[korvoForm]\r\nr2.Checked=True\r\n");
    const auto size = static_cast<std::uintmax_t>(velmora::platform::defaultTextFileLimit + 1);
    std::filesystem::resize_file(file, size);
    SettingsStore store;
    store.setFileName(velmora::test::qpath(file));
    Controls controls;
    controls.values[QStringLiteral("r2.Checked")] = QStringLiteral("False");
    QString error;
    EXPECT_FALSE(store.load(controls, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_TRUE(controls.applied.isEmpty());

    error.clear();
    EXPECT_FALSE(store.save(controls, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(std::filesystem::file_size(file), size);
    EXPECT_TRUE(readFile(file).starts_with("[korvoForm]\r\nr2.Checked=True\r\n"));
}

// parseBoolean ignores case and also reads "-1" as true. parseInteger rejects trailing text and a
// value too large to hold; both give nullopt rather than a guess.
TEST(SettingsStore, ValuesAsTheFileHoldsThem) {
    using namespace velmora::app;
    EXPECT_EQ(formatBoolean(true), QStringLiteral("True"));
    EXPECT_EQ(formatBoolean(false), QStringLiteral("False"));
    EXPECT_EQ(parseBoolean(QStringLiteral("True")), true);
    EXPECT_EQ(parseBoolean(QStringLiteral("false")), false);
    EXPECT_EQ(parseBoolean(QStringLiteral("-1")), true);
    EXPECT_EQ(parseBoolean(QStringLiteral("yes please")), std::nullopt);
    EXPECT_EQ(parseInteger(QStringLiteral("-1")), -1);
    EXPECT_EQ(parseInteger(QStringLiteral("12abc")), std::nullopt);
    EXPECT_EQ(parseInteger(QStringLiteral("99999999999")), std::nullopt);
}
