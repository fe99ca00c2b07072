#include "platform/profileini.h"

#include <QByteArrayView>
#include <QFileInfo>
#include <QHash>
#include <QStringDecoder>
#include <QStringEncoder>
#include <QStringView>
#include <optional>

// The file is parsed here line by line on its bytes rather than handed whole to an
// ini library: a library needs the whole text valid and writes the whole file anew,
// while a damaged line must spoil only itself and a save must leave everything but
// the changed sections exactly as it was.

namespace velmora::platform {

namespace {

// How the file's text is stored, told by its byte-order mark: the locale's
// character set without one.
struct Coding {
    QStringConverter::Encoding encoding = QStringConverter::System;
    qsizetype markSize = 0;
    qsizetype unitSize = 1; // bytes of a code unit: 2 for UTF-16

    static Coding of(const QByteArray& bytes) {
        if (bytes.startsWith("\xEF\xBB\xBF"))
            return {QStringConverter::Utf8, 3, 1};
        if (bytes.startsWith("\xFF\xFE"))
            return {QStringConverter::Utf16LE, 2, 2};
        if (bytes.startsWith("\xFE\xFF"))
            return {QStringConverter::Utf16BE, 2, 2};
        return {};
    }

    // The code unit at byte position i; -1 for a unit cut off by the end of bytes.
    int unit(QByteArrayView bytes, qsizetype i) const {
        if (i + unitSize > bytes.size())
            return -1;
        const auto byte = [&](qsizetype k) { return static_cast<unsigned char>(bytes[k]); };
        if (unitSize == 1)
            return byte(i);
        return encoding == QStringConverter::Utf16LE ? byte(i) | byte(i + 1) << 8
                                                     : byte(i) << 8 | byte(i + 1);
    }

    QByteArray encode(const QString& text) const {
        if (encoding == QStringConverter::System)
            return encodeAnsi(text);
        QStringEncoder encoder(encoding); // no byte-order mark: the text goes after the file's own
        return encoder.encode(text);
    }
};

struct Line {
    qsizetype begin; // first byte of the content
    qsizetype end;   // first byte of the line break (or the end of the file)
    qsizetype next;  // first byte of the next line
};

bool isBlank(QChar c) {
    return c == u' ' || c == u'\t' || c == u'\v' || c == u'\f';
}

QStringView trimBlanks(QStringView text) {
    while (!text.isEmpty() && isBlank(text.front()))
        text = text.mid(1);
    while (!text.isEmpty() && isBlank(text.back()))
        text.chop(1);
    return text;
}

// A key or value as a line can hold it.
QString oneLine(const QString& text) {
    QString line = text;
    for (QChar& c : line) {
        if (c == u'\r' || c == u'\n' || c == u'\0')
            c = u' ';
    }
    return line;
}

// Blank lines and comments are Ignored; lines that hold no key (no "=", nothing
// before it) are Other.
enum class Kind { Ignored, Other, Header, DamagedHeader, Key, Unreadable };

struct Parsed {
    Kind kind = Kind::Ignored;
    QString name; // section name of a header, key name of a key
    QString value;
};

// A line that decoded as text.
Parsed parseText(QStringView text) {
    text = trimBlanks(text);
    if (text.isEmpty() || text.front() == u';' || text.front() == u'#')
        return {};
    if (text.front() == u'[') {
        const qsizetype close = text.indexOf(u']');
        if (close < 0)
            return {Kind::DamagedHeader, {}, {}};
        return {Kind::Header, trimBlanks(text.mid(1, close - 1)).toString(), {}};
    }
    const qsizetype equals = text.indexOf(u'=');
    const QStringView key = trimBlanks(text.left(equals));
    if (equals < 0 || key.isEmpty())
        return {Kind::Other, {}, {}};
    return {Kind::Key, key.toString(), trimBlanks(text.mid(equals + 1)).toString()};
}

struct Entry {
    QString key;
    QString value;
};

struct Section {
    QString name; // as first written
    QList<Entry> entries;
    QHash<QString, qsizetype> positions; // case-folded key -> place in entries
    bool changed = false;                // erased or set since the load

    void set(const QString& key, const QString& value) {
        const QString folded = key.toCaseFolded();
        const auto found = positions.constFind(folded);
        if (found != positions.constEnd()) {
            entries[*found].value = value;
            return;
        }
        positions.insert(folded, entries.size());
        entries.append({key, value});
    }

    QString text() const {
        if (entries.isEmpty())
            return {};
        QString text = u'[' + name + QStringLiteral("]\r\n");
        for (const Entry& entry : entries)
            text += entry.key + u'=' + entry.value + QStringLiteral("\r\n");
        return text;
    }
};

// A stretch of the loaded file. A save writes it back as it was, unless it is the
// place of a section changed since.
struct Span {
    qsizetype begin;
    qsizetype end;
    qsizetype section; // -1: always kept
};

} // namespace

struct ProfileIni::Store {
    QByteArray bytes; // the file as loaded
    Coding coding;
    QList<Section> sections;
    QHash<QString, qsizetype> sectionPositions; // case-folded name -> place in sections
    QList<Span> spans;
    QList<int> unreadable;

    qsizetype find(const QString& name) const { return sectionPositions.value(name.toCaseFolded(), -1); }
    // The place of the section with this name, added when missing.
    qsizetype add(const QString& name) {
        qsizetype position = find(name);
        if (position < 0) {
            position = sections.size();
            sectionPositions.insert(name.toCaseFolded(), position);
            sections.append({name, {}, {}, false});
        }
        return position;
    }

    std::optional<QString> decode(QStringDecoder& decoder, QByteArrayView bytes) const {
        if (bytes.size() % coding.unitSize != 0)
            return std::nullopt;
        decoder.resetState();
        QString text = decoder.decode(bytes);
        if (decoder.hasError() || text.contains(QChar(u'\0')))
            return std::nullopt;
        return text;
    }

    // A line that is not text as a whole may still be a section header whose name is.
    Parsed parseDamaged(QStringDecoder& decoder, const Line& line) const {
        const qsizetype unit = coding.unitSize;
        qsizetype i = line.begin;
        while (i < line.end && (coding.unit(bytes, i) == ' ' || coding.unit(bytes, i) == '\t'))
            i += unit;
        if (i >= line.end || coding.unit(bytes, i) != '[')
            return {Kind::Unreadable, {}, {}};
        qsizetype close = i + unit;
        while (close < line.end && coding.unit(bytes, close) != ']')
            close += unit;
        if (close >= line.end)
            return {Kind::DamagedHeader, {}, {}};
        const std::optional<QString> name =
            decode(decoder, QByteArrayView(bytes).sliced(i + unit, close - i - unit));
        if (!name)
            return {Kind::DamagedHeader, {}, {}};
        return {Kind::Header, trimBlanks(*name).toString(), {}};
    }

    Line nextLine(qsizetype begin) const {
        const qsizetype size = bytes.size();
        const qsizetype unit = coding.unitSize;
        qsizetype i = begin;
        int c = -1;
        for (; i < size; i += unit) {
            c = coding.unit(bytes, i);
            if (c == '\n' || c == '\r')
                break;
        }
        if (i >= size)
            return {begin, size, size};
        qsizetype next = i + unit;
        if (c == '\r' && coding.unit(bytes, next) == '\n')
            next += unit;
        return {begin, i, next};
    }

    void parse() {
        coding = Coding::of(bytes);
        QStringDecoder decoder(coding.encoding, QStringConverter::Flag::Stateless);
        // Keys before the first header belong to the section without a name.
        qsizetype current = -2; // -2: that section, not made yet; -1: no section
        qsizetype keptFrom = 0;
        std::optional<Span> open; // the section at hand: its header up to its last content line
        int number = 0;
        for (qsizetype at = coding.markSize; at < bytes.size();) {
            const Line line = nextLine(at);
            at = line.next;
            ++number;
            const QByteArrayView content = QByteArrayView(bytes).sliced(line.begin, line.end - line.begin);
            Parsed parsed;
            if (const std::optional<QString> text = decode(decoder, content)) {
                parsed = parseText(*text);
            } else {
                parsed = parseDamaged(decoder, line);
                if (parsed.kind != Kind::Header)
                    unreadable.append(number);
            }

            switch (parsed.kind) {
            case Kind::Header:
            case Kind::DamagedHeader:
                if (open) {
                    spans.append(*open);
                    keptFrom = open->end;
                }
                if (keptFrom < line.begin)
                    spans.append({keptFrom, line.begin, -1});
                current = parsed.kind == Kind::Header ? add(parsed.name) : -1;
                open = Span{line.begin, line.next, current};
                break;
            case Kind::Key:
                if (current == -2)
                    current = add(QString());
                if (current >= 0)
                    sections[current].set(parsed.name, parsed.value);
                [[fallthrough]];
            case Kind::Other:
            case Kind::Unreadable:
                if (open)
                    open->end = line.next;
                break;
            case Kind::Ignored:
                // Blank lines and comments after a section's last line stay with
                // what follows.
                break;
            }
        }
        if (open) {
            spans.append(*open);
            keptFrom = open->end;
        }
        if (keptFrom < bytes.size())
            spans.append({keptFrom, bytes.size(), -1});
    }

    bool endsWithLineBreak(const QByteArray& data) const {
        if (data.size() < coding.unitSize)
            return false;
        const int c = coding.unit(data, data.size() - coding.unitSize);
        return c == '\n' || c == '\r';
    }

    QByteArray saved() const {
        QByteArray out;
        QList<bool> written(sections.size(), false);
        for (const Span& span : spans) {
            if (span.section >= 0 && sections[span.section].changed) {
                if (!written[span.section])
                    out += coding.encode(sections[span.section].text());
                written[span.section] = true;
            } else {
                out += QByteArrayView(bytes).sliced(span.begin, span.end - span.begin);
            }
        }
        for (qsizetype i = 0; i < sections.size(); ++i) {
            if (!sections[i].changed || written[i] || sections[i].entries.isEmpty())
                continue;
            if (!out.isEmpty() && !endsWithLineBreak(out))
                out += coding.encode(QStringLiteral("\r\n"));
            out += coding.encode(sections[i].text());
        }
        return out;
    }
};

ProfileIni::ProfileIni(const QString& fileName) : fileName_(fileName), store_(std::make_unique<Store>()) {}

ProfileIni::~ProfileIni() = default;

bool ProfileIni::load() {
    store_ = std::make_unique<Store>();
    error_.clear();
    loadError_.clear();
    if (!QFileInfo::exists(fileName_))
        return true;
    if (!readFileBytes(fileName_, &store_->bytes, &error_, maxFileSize)) {
        store_ = std::make_unique<Store>();
        loadError_ = error_;
        return false;
    }
    store_->parse();
    return true;
}

const QList<int>& ProfileIni::unreadableLines() const {
    return store_->unreadable;
}

QStringList ProfileIni::keys(const QString& section) const {
    QStringList result;
    if (const qsizetype position = store_->find(section); position >= 0) {
        for (const Entry& entry : store_->sections[position].entries)
            result.append(entry.key);
    }
    return result;
}

QString ProfileIni::value(const QString& section, const QString& key, const QString& def) const {
    const qsizetype position = store_->find(section);
    if (position < 0)
        return def;
    const Section& found = store_->sections[position];
    const qsizetype entry = found.positions.value(key.toCaseFolded(), -1);
    return entry >= 0 ? found.entries[entry].value : def;
}

void ProfileIni::eraseSection(const QString& section) {
    const qsizetype position = store_->find(section);
    if (position < 0)
        return;
    Section& found = store_->sections[position];
    found.entries.clear();
    found.positions.clear();
    found.changed = true;
}

void ProfileIni::setValue(const QString& section, const QString& key, const QString& value) {
    Section& found = store_->sections[store_->add(oneLine(section))];
    // A section written anew takes the name as the program spells it.
    if (found.entries.isEmpty())
        found.name = oneLine(section);
    found.set(oneLine(key), oneLine(value));
    found.changed = true;
}

bool ProfileIni::save() {
    if (!loadError_.isEmpty()) {
        error_ = QStringLiteral("%1 is not replaced, as it could not be read: %2").arg(fileName_, loadError_);
        return false;
    }
    error_.clear();
    return writeFileAtomically(fileName_, store_->saved(), &error_);
}

} // namespace velmora::platform
