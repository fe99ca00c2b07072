/*
 * Turns byte counts and seconds into text in the current locale's number style. BytesToDisplay
 * picks a unit and decimal count from thresholds, formats the value with number() and appends the
 * exact count from count(). shortBytesToDisplay keeps only the part before that count, and
 * durationToDisplay formats seconds on its own.
 */
#include "restore/bytestodisplay.h"

#include <QLocale>
#include <algorithm>
#include <cmath>

namespace velmora::restore {

namespace {

// Both helpers round to at most this many significant digits.
constexpr int maxDigits = 15;

// A number in the locale's style with thousands separators and exactly this
// many decimals (fewer where more would pass 15 significant digits). Unit
// values stay far below 15 integer digits.
QString number(double value, int decimals) {
    const double magnitude = std::fabs(value);
    if (magnitude >= 1) {
        // Values below 1 skip this step, since their log10 is negative; 12345.6 gives floor(4.09)
        // + 1 = 5 integer digits, so up to 10 decimals are allowed and the requested 1 stays.
        const int integerDigits = static_cast<int>(std::floor(std::log10(magnitude))) + 1;
        decimals = std::clamp(maxDigits - integerDigits, 0, decimals);
    }
    return QLocale().toString(value, 'f', decimals);
}

// A byte count in the locale's style, rounded to 15 significant digits.
QString count(std::int64_t bytes) {
    // Negating in unsigned arithmetic is well defined, so even the most negative int64 gives its
    // magnitude without overflow.
    std::uint64_t magnitude =
        bytes < 0 ? 0 - static_cast<std::uint64_t>(bytes) : static_cast<std::uint64_t>(bytes);
    int digits = 1;
    for (std::uint64_t rest = magnitude; rest >= 10; rest /= 10)
        ++digits;
    if (digits > maxDigits) {
        std::uint64_t scale = 1;
        for (int i = maxDigits; i < digits; ++i)
            scale *= 10;
        // Rounds half up at the 15th digit: 1234567890123456 (16 digits) has scale 10, so
        // 123456789012345 plus 1 (remainder 6 is at least 5) becomes 1234567890123460.
        magnitude = (magnitude / scale + (magnitude % scale >= scale / 2 ? 1 : 0)) * scale;
    }
    const QString text = QLocale().toString(static_cast<qulonglong>(magnitude));
    // The magnitude is unsigned, so the locale's minus sign is put back by hand.
    return bytes < 0 ? QLocale().negativeSign() + text : text;
}

} // namespace

QString BytesToDisplay(std::int64_t bytes) {
    const double b = static_cast<double>(bytes);
    const double kb = b / 1024;
    const double mb = kb / 1024;
    const double gb = mb / 1024;
    struct Row {
        double value;
        int decimals;
        const char* unit;
    };
    // Each unit shows 2 decimals below 10, 1 below 100 and none above; 1536 bytes gives kb 1.5, so
    // "1.50 KB", and anything under 1024 stays in whole bytes.
    const Row row = kb < 1     ? Row{b, 0, " bytes"}
                    : kb < 10  ? Row{kb, 2, " KB"}
                    : kb < 100 ? Row{kb, 1, " KB"}
                    : mb < 1   ? Row{kb, 0, " KB"}
                    : mb < 10  ? Row{mb, 2, " MB"}
                    : mb < 100 ? Row{mb, 1, " MB"}
                    : gb < 1   ? Row{mb, 0, " MB"}
                    : gb < 10  ? Row{gb, 2, " GB"}
                    : gb < 100 ? Row{gb, 1, " GB"}
                               : Row{gb, 0, " GB"};
    return number(row.value, row.decimals) + QString::fromLatin1(row.unit) + QStringLiteral(" (") +
           count(bytes) + QStringLiteral(" bytes)");
}

QString shortBytesToDisplay(std::int64_t bytes) {
    const QString text = BytesToDisplay(bytes);
    // BytesToDisplay's text always holds " (", so this cuts just before the exact count.
    return text.left(text.indexOf(QLatin1String(" (")));
}

QString durationToDisplay(std::int64_t seconds) {
    // 7384 seconds gives h 2, m 3, s 4, so "2:03:04"; 65 seconds gives "1:05".
    const std::int64_t h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
    return h > 0 ? QStringLiteral("%1:%2:%3")
                       .arg(h)
                       .arg(m, 2, 10, QLatin1Char('0'))
                       .arg(s, 2, 10, QLatin1Char('0'))
                 : QStringLiteral("%1:%2").arg(m).arg(s, 2, 10, QLatin1Char('0'));
}

} // namespace velmora::restore
