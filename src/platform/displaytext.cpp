/*
 * Turns bytes of unknown encoding, such as file names, and QStrings into text fit for one line of
 * display. Valid UTF-8 is decoded code point by code point. Each byte that does not start a valid
 * sequence is shown as \xNN, and controls and line or paragraph separators are shown as escapes.
 * escapeControls() applies the same rule to text that is already decoded.
 */
#include "platform/displaytext.h"

namespace velmora::platform {

namespace {

// Covers the C0 controls, DEL, NEL and the two Unicode line and paragraph separators, which would
// break or hide a line.
bool needsEscape(char32_t c) {
    return c < 0x20 || c == 0x7f || c == 0x85 || c == 0x2028 || c == 0x2029;
}

void appendEscaped(QString& out, char32_t c) {
    switch (c) {
    case '\n':
        out += QLatin1String("\\n");
        return;
    case '\r':
        out += QLatin1String("\\r");
        return;
    case '\t':
        out += QLatin1String("\\t");
        return;
    default:
        break;
    }
    if (c < 0x80)
        out += QStringLiteral("\\x%1").arg(static_cast<unsigned>(c), 2, 16, QLatin1Char('0'));
    else
        out += QStringLiteral("\\u%1").arg(static_cast<unsigned>(c), 4, 16, QLatin1Char('0'));
}

void appendCodePoint(QString& out, char32_t c) {
    if (needsEscape(c))
        appendEscaped(out, c);
    else
        out += QString::fromUcs4(&c, 1);
}

// The length of the valid UTF-8 sequence at the start of bytes and its code
// point; 0 when it is not valid (overlong forms, surrogates and values above
// U+10FFFF included).
std::size_t decodeOne(std::string_view bytes, char32_t& c) {
    // For example, C3 A9 gives (3 << 6) | 0x29 = 0xE9 with length 2. The overlong C0 80 gives 0 <
    // 0x80 and is refused.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char first = byte(0);
    if (first < 0x80) {
        c = first;
        return 1;
    }
    std::size_t length = 0;
    char32_t minimum = 0;
    if ((first & 0xe0) == 0xc0) {
        length = 2;
        c = first & 0x1f;
        minimum = 0x80;
    } else if ((first & 0xf0) == 0xe0) {
        length = 3;
        c = first & 0x0f;
        minimum = 0x800;
    } else if ((first & 0xf8) == 0xf0) {
        length = 4;
        c = first & 0x07;
        minimum = 0x10000;
    } else {
        return 0;
    }
    if (bytes.size() < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80)
            return 0;
        c = (c << 6) | (byte(i) & 0x3f);
    }
    if (c < minimum || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff))
        return 0;
    return length;
}

} // namespace

QString displayBytes(std::string_view bytes) {
    QString out;
    out.reserve(static_cast<qsizetype>(bytes.size()));
    while (!bytes.empty()) {
        char32_t c = 0;
        const std::size_t length = decodeOne(bytes, c);
        if (length == 0) {
            // Only the first byte is escaped; decoding starts again at the next byte. So C0 80
            // becomes "\xc0\x80".
            out += QStringLiteral("\\x%1").arg(static_cast<unsigned char>(bytes.front()), 2, 16,
                                               QLatin1Char('0'));
            bytes.remove_prefix(1);
            continue;
        }
        appendCodePoint(out, c);
        bytes.remove_prefix(length);
    }
    return out;
}

QString displayPath(const std::filesystem::path& path) {
    return displayBytes(path.native());
}

QString escapeControls(const QString& text) {
    bool clean = true;
    for (const QChar c : text) {
        // This works on UTF-16 units, which is enough because every code point that needs escaping
        // lies below U+10000.
        if (needsEscape(c.unicode())) {
            clean = false;
            break;
        }
    }
    // Text with nothing to escape is returned as given, without building a new string.
    if (clean)
        return text;
    QString out;
    out.reserve(text.size() + 8);
    for (const QChar c : text) {
        if (needsEscape(c.unicode()))
            appendEscaped(out, c.unicode());
        else
            out += c;
    }
    return out;
}

} // namespace velmora::platform
