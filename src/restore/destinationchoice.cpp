/*
 * Lays a DestinationChoice over a copy of RunOptions and checks each part before it writes the
 * copy back, so any refusal leaves the caller's options untouched. Named folders are made absolute
 * against the current directory and gathered into a list. The mode is set from whichever single
 * group of options was given. makeStatedFolders can then create the folders in that list one level
 * deep. missingDestinationFolders reports the folders the options' mode uses that are not
 * directories.
 */
#include "restore/destinationchoice.h"

#include "platform/destination.h"

#include <QDir>
#include <QFileInfo>
#include <cerrno>
#include <sys/stat.h>

namespace velmora::restore {

namespace {

// The lengths the main window's edits take.
constexpr int prefixLength = 38;
constexpr int numberLength = 5;

// The folders path1 ... path5 stand for.
constexpr std::size_t oneFolder = 0, cdFolder = 1, dvdFolder = 2, bdFolder = 3, indexFolder = 4;

// A relative folder is resolved against the process's current directory and then cleaned: from
// /srv, "discs/../out" gives /srv/out.
QString absolute(const QString& folder) {
    return QDir::cleanPath(QDir::current().absoluteFilePath(folder));
}

} // namespace

std::optional<QString> applyDestinationChoice(RunOptions& options, const DestinationChoice& choice,
                                              QStringList* statedFolders) {
    // Every change goes into this copy, so an early return leaves options exactly as they came in.
    RunOptions result = options;
    QStringList stated;
    const bool kinds = choice.cdTo || choice.dvdTo || choice.bdTo;
    // The three per-kind options count as one mode, so --cd-to with --dvd-to gives 1. --to with
    // --by-index gives 2 and is refused.
    const int modes = int(choice.to.has_value()) + int(kinds) + int(choice.byIndex.has_value());
    if (modes > 1)
        return QStringLiteral("--to, --cd-to/--dvd-to/--bd-to and --by-index each choose where discs go: "
                              "give one of them");
    // An absent option is skipped and an empty one is an error. Otherwise the folder is stored
    // absolute in its slot and recorded as stated.
    const auto take = [&](const std::optional<QString>& folder, std::size_t path,
                          const char* option) -> std::optional<QString> {
        if (!folder)
            return std::nullopt;
        if (folder->isEmpty())
            return QStringLiteral("%1 takes a folder").arg(QLatin1String(option));
        result.paths.at(path) = absolute(*folder);
        stated.append(result.paths.at(path));
        return std::nullopt;
    };
    for (const auto& [folder, path, option] :
         {std::tuple{&choice.to, oneFolder, "--to"}, std::tuple{&choice.cdTo, cdFolder, "--cd-to"},
          std::tuple{&choice.dvdTo, dvdFolder, "--dvd-to"}, std::tuple{&choice.bdTo, bdFolder, "--bd-to"},
          std::tuple{&choice.byIndex, indexFolder, "--by-index"}}) {
        if (auto error = take(*folder, path, option))
            return error;
    }
    // The mode check above lets at most one of these three assignments run.
    if (choice.to)
        result.mode = 1;
    if (kinds) {
        result.mode = 2;
        // A kind not named keeps the saved settings' folder; with none there,
        // a disc of that kind would have nowhere to go.
        for (const auto& [path, option] : {std::pair{cdFolder, "--cd-to"}, std::pair{dvdFolder, "--dvd-to"},
                                           std::pair{bdFolder, "--bd-to"}}) {
            // Whitespace alone counts as no folder. The slot is either the one just stated or the
            // saved one.
            if (result.paths.at(path).trimmed().isEmpty())
                return QStringLiteral(
                           "a folder per disc kind needs all three: %1 is missing (and the settings "
                           "name none)")
                    .arg(QLatin1String(option));
        }
    }
    if (choice.byIndex) {
        result.mode = 3;
        result.discCheck = false;
    }

    if (choice.discFolder) {
        const QStringList names{QStringLiteral("none"), QStringLiteral("label"), QStringLiteral("label-time"),
                                QStringLiteral("serial")};
        // Matching is exact and case-sensitive: none 0, label 1, label-time 2, serial 3. "none"
        // only turns off the disc check and keeps the saved naming.
        const int k = int(names.indexOf(*choice.discFolder));
        if (k < 0)
            return QStringLiteral("--disc-folder takes none, label, label-time or serial");
        // This tests the resulting mode, so a saved index mode refuses a naming too, even without
        // --by-index.
        if (k > 0 && result.mode == 3)
            return QStringLiteral("restoring by index puts every file into its original folder: "
                                  "--disc-folder does not apply");
        result.discCheck = k > 0;
        if (k > 0)
            result.naming = k;
    }
    if (choice.prefix) {
        // An empty prefix passes these checks. A 39-character prefix is refused.
        if (choice.prefix->size() > prefixLength || choice.prefix->contains(u'/') ||
            *choice.prefix == QLatin1String(".") || *choice.prefix == QLatin1String(".."))
            return QStringLiteral("--prefix takes at most %1 characters and no \"/\"").arg(prefixLength);
        result.fWord = *choice.prefix;
    }
    if (choice.firstNumber) {
        const QString& digits = *choice.firstNumber;
        // The digits are kept as text so that leading zeros survive: "00001" passes, while "" and
        // "123456" are refused.
        bool allDigits = !digits.isEmpty() && digits.size() <= numberLength;
        for (const QChar c : digits)
            allDigits = allDigits && c >= u'0' && c <= u'9';
        if (!allDigits)
            return QStringLiteral("--first-number takes 1 to %1 digits (00001: five digits, from 1)")
                .arg(numberLength);
        result.fNumber = digits;
    }
    // This is reached only once every check has passed.
    options = result;
    if (statedFolders)
        *statedFolders = stated;
    return std::nullopt;
}

// The first failure returns at once, and folders made before it stay.
std::optional<QString> makeStatedFolders(const QStringList& folders) {
    for (const QString& folder : folders) {
        const QByteArray path = QFile::encodeName(folder);
        struct stat st {};
        if (::stat(path.constData(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                return QStringLiteral("the destination %1 is not a folder").arg(folder);
            continue;
        }
        // mkdir makes one level only, so a missing parent fails. EEXIST is accepted because the
        // folder may appear between stat and mkdir.
        if (::mkdir(path.constData(), 0777) != 0 && errno != EEXIST)
            return QStringLiteral("the destination folder %1 cannot be made: %2")
                .arg(folder, QString::fromStdString(platform::failureText(errno)));
    }
    return std::nullopt;
}

QStringList missingDestinationFolders(const RunOptions& options) {
    QStringList missing;
    for (const int i : modeFolders(options.mode)) {
        const QString& folder = options.paths.at(std::size_t(i));
        // An unset folder is an empty string, which isDir rejects, so it is listed as empty text.
        if (!QFileInfo(folder).isDir())
            missing.append(folder);
    }
    return missing;
}

} // namespace velmora::restore
