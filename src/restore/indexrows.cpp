/*
 * Takes the index reader's output apart and turns a row's SourcePath into a relative folder.
 * parseReaderOutput moves a cursor through the records with two bounds-checked helpers and keeps
 * only offsets for each row. On a final 'D' record it moves the whole output into raw.texts, so
 * those offsets point into the same bytes. An 'E' record or a stream cut short gives a reason
 * instead. folderPart and relativeFolder then turn a SourcePath into a path without ".." segments.
 */
#include "restore/indexrows.h"

#include "restore/indexreaderprotocol.h"

#include <cstdint>
#include <cstring>
#include <sys/wait.h>

namespace velmora::restore {

namespace fs = std::filesystem;
using namespace indexreader;

namespace {

// a names a column only for NoColumn and NotText; for Damaged, a and b are row counts. A code
// outside the enum falls through the switch to the final line.
QString readerErrorText(std::uint32_t code, std::uint32_t a, std::uint32_t b) {
    const QLatin1String table(tableName);
    const QLatin1String column(a == 0 ? nameColumn : pathColumn);
    switch (static_cast<ReaderError>(code)) {
    case ReaderError::NoInput:
    case ReaderError::NotDatabase:
        return QStringLiteral("the database library cannot open it");
    case ReaderError::CatalogUnreadable:
        return QStringLiteral("the list of its tables cannot be read");
    case ReaderError::NoTable:
        return QStringLiteral("it has no table %1").arg(table);
    case ReaderError::TableUnreadable:
        return QStringLiteral("the table %1 cannot be read").arg(table);
    case ReaderError::NoColumn:
        return QStringLiteral("the table %1 has no column %2").arg(table, column);
    case ReaderError::NotText:
        return QStringLiteral("the column %2 of the table %1 does not hold text").arg(table, column);
    case ReaderError::Damaged:
        return QStringLiteral("the table %1 is damaged: %2 rows can be read of the %3 it lists")
            .arg(table)
            .arg(a)
            .arg(b);
    }
    return QStringLiteral("the index reader gives an unknown answer (%1)").arg(code);
}

} // namespace

bool parseReaderOutput(std::string& output, int status, RawRows& raw, QString& reason) {
    std::size_t at = 0;
    const auto number = [&output, &at](std::uint32_t& value) {
        // Compares the bytes left rather than at + size, so a huge length cannot overflow; at
        // never passes output.size(), so the subtraction cannot wrap.
        if (output.size() - at < sizeof value)
            return false;
        std::memcpy(&value, output.data() + at, sizeof value);
        at += sizeof value;
        return true;
    };
    const auto bytesAt = [&output, &at](std::uint32_t length, std::size_t& start) {
        if (output.size() - at < length)
            return false;
        start = at;
        at += length;
        return true;
    };
    while (at < output.size()) {
        const char tag = output[at++];
        if (tag == rowTag) {
            RawRows::Row row;
            std::uint32_t nameLength = 0, pathLength = 0;
            if (!number(nameLength) || !bytesAt(nameLength, row.nameStart) || !number(pathLength))
                break;
            row.nameLength = nameLength;
            // The marker value means no path bytes follow, so pathStart and pathLength stay 0 for
            // that row.
            row.pathCut = pathLength == pathCut;
            if (!row.pathCut) {
                if (!bytesAt(pathLength, row.pathStart))
                    break;
                row.pathLength = pathLength;
            }
            raw.rows.push_back(row);
            continue;
        }
        std::uint32_t code = 0, a = 0, b = 0;
        // Any other record must be 'D' (two numbers) or 'E' (three) and end exactly at the
        // output's end; trailing bytes count as a reader that stopped. Example: 'D' plus 8 bytes
        // leaves at equal to 9, the full size.
        if ((tag != doneTag && tag != errorTag) || (tag == errorTag && !number(code)) || !number(a) ||
            !number(b) || at != output.size())
            break;
        if (tag == errorTag) {
            reason = readerErrorText(code, a, b);
            return false;
        }
        // All is here; how the reader ends after its last record does not matter.
        raw.texts = std::move(output);
        return true;
    }
    // The reader stopped in the middle: libmdb failed on the file.
    if (WIFSIGNALED(status))
        reason = QStringLiteral("the database is damaged: the database library fails on it (signal %1)")
                     .arg(WTERMSIG(status));
    else
        reason = QStringLiteral("the database is damaged: the index reader stops on it (exit status %1)")
                     .arg(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return false;
}

std::string_view folderPart(std::string_view sourcePath) {
    // Example: "C:\docs\a.txt" gives "C:\docs\"; "a.txt", with no separator, gives an empty view.
    const std::size_t last = sourcePath.find_last_of("\\/:");
    return last == std::string_view::npos ? std::string_view() : sourcePath.substr(0, last + 1);
}

std::optional<fs::path> relativeFolder(std::string_view folderPart) {
    QString folder = QString::fromUtf8(folderPart.data(), static_cast<qsizetype>(folderPart.size()));
    // Example: "C:\docs\" becomes "C\docs\", which yields segments "C" and "docs", so the result
    // is C/docs.
    if (folder.size() >= 2)
        folder.remove(1, 1);
    fs::path result;
    qsizetype start = 0;
    // i runs up to folder.size() so that a last segment with no trailing separator is still taken.
    for (qsizetype i = 0; i <= folder.size(); ++i) {
        if (i < folder.size() && folder.at(i) != u'\\' && folder.at(i) != u'/')
            continue;
        const QStringView segment = QStringView(folder).mid(start, i - start);
        start = i + 1;
        if (segment.isEmpty() || segment == u".")
            continue;
        if (segment == u".." || segment.contains(QChar(u'\0')))
            return std::nullopt;
        result /= segment.toString().toStdString();
    }
    return result;
}

} // namespace velmora::restore
