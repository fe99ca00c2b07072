/*
 * Reads, checks and writes the bay file, an INI-like text that describes virtual drives, discs and
 * robots, and guards it with a lock file. load takes only a regular file and hands its text to
 * parse. There Parser checks each line as it comes, cross-checks the sections in contradictions
 * and returns a Bay with its drives sorted by letter. save goes the other way: format writes the
 * text, which must parse back equal to the bay before it goes to a temporary file that is renamed
 * into place. Lock serialises the programs that change the bay with an exclusive flock on a
 * companion .lock file, which also records who holds it.
 */
#include "bay/bay.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace velmora::bay {

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// Carriage returns are trimmed with the blanks, so a file with CRLF line ends reads the same as
// one with LF.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (isBlank(s.front()) || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (isBlank(s.back()) || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

std::string lower(std::string_view s) {
    std::string out(s);
    // The unsigned char parameter keeps bytes above 0x7F from reaching std::tolower as negative
    // values.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Raises ASCII a to z only, whatever the locale.
char upperLetter(char c) {
    return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}

// Succeeds only when from_chars uses up the whole text, so "12ms", " 12" and "+5" fail, and so
// does a value out of T's range. A leading "-" is accepted for signed T, and callers check the
// range where it matters.
template <typename T> bool toNumber(std::string_view text, T& value) {
    if (text.empty())
        return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

// Case does not matter: "Yes", "ON" and "1" are all true. Any other text fails and leaves value
// untouched.
bool toBool(std::string_view text, bool& value) {
    const std::string t = lower(text);
    if (t == "yes" || t == "true" || t == "1" || t == "on")
        value = true;
    else if (t == "no" || t == "false" || t == "0" || t == "off")
        value = false;
    else
        return false;
    return true;
}

bool toLetter(std::string_view text, char& letter) {
    if (text.size() != 1 || !std::isalpha(static_cast<unsigned char>(text[0])))
        return false;
    letter = upperLetter(text[0]);
    return true;
}

// The value part of "key = value": either a double-quoted text, in which a
// backslash escapes the next character, or a bare text that ends where a comment
// (";" or "#" after a blank) begins.
std::optional<std::string> parseValue(std::string_view raw) {
    raw = trim(raw);
    if (!raw.empty() && raw.front() == '"') {
        std::string out;
        size_t i = 1;
        // A backslash makes the next character literal, so "a\"b" reads as a"b; a backslash that
        // is the last character is kept as it is.
        for (; i < raw.size() && raw[i] != '"'; ++i) {
            if (raw[i] == '\\' && i + 1 < raw.size())
                ++i;
            out += raw[i];
        }
        if (i >= raw.size())
            return std::nullopt; // no closing quote
        // After the closing quote only blanks or a comment may follow: "x" ; note reads as x,
        // while "x" y fails.
        std::string_view rest = trim(raw.substr(i + 1));
        if (!rest.empty() && rest.front() != ';' && rest.front() != '#')
            return std::nullopt;
        return out;
    }
    for (size_t i = 0; i < raw.size(); ++i) {
        // A ";" or "#" starts a comment only at the start of the value or after a blank, so a#b
        // stays whole while a #b becomes a.
        if ((raw[i] == ';' || raw[i] == '#') && (i == 0 || isBlank(raw[i - 1])))
            return std::string(trim(raw.substr(0, i)));
    }
    return std::string(raw);
}

// A value as format() writes it: bare when parseValue() reads it back as it
// is, else in double quotes with '"' and '\' escaped.
std::string quoteIfNeeded(std::string_view value) {
    // Quoting is needed wherever parseValue would change the text: blanks at either edge
    // (trimmed), a leading quote, comment characters, backslashes, or control bytes that could
    // break the line. Example: C: data stays bare, while " x" with its leading blank is written in
    // quotes.
    bool needed = !value.empty() && (isBlank(value.front()) || isBlank(value.back()) || value.front() == '"');
    for (char c : value)
        needed =
            needed || c == ';' || c == '#' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    if (!needed)
        return std::string(value);
    std::string out = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items)
        out += (out.empty() ? "" : " ") + item;
    return out;
}

// Each entry is written as kind:code, with heldCall written as hold, the form parseScript reads
// back. Example: kinds a and b with codes 5 and heldCall give "a:5 b:hold".
std::string joinScript(const std::vector<ScriptEntry>& script) {
    std::string out;
    for (const auto& e : script)
        out +=
            (out.empty() ? "" : " ") + e.kind + ":" + (e.code == heldCall ? "hold" : std::to_string(e.code));
    return out;
}

// An identifier has to survive both a section header and a blank-separated list, hence no blanks,
// brackets or control bytes; bytes above 0x7F are allowed.
bool validId(std::string_view id) {
    if (id.empty())
        return false;
    for (char c : id)
        if (isBlank(c) || c == '[' || c == ']' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return false;
    return true;
}

std::string at(int line, const std::string& problem) {
    return "line " + std::to_string(line) + ": " + problem;
}

// Reads in one pass: it tracks the current section kind, appends a new object for each header and
// fills the last one with the keys that follow. Disc references and robot services are only
// recorded while reading and are checked in contradictions once every section is known, since a
// drive may name a disc whose section comes later.
class Parser {
public:
    std::optional<Bay> run(std::string_view text) {
        while (!text.empty()) {
            // Lines are split at "\n" only; the last line needs no newline because npos makes
            // substr take the rest.
            size_t end = text.find('\n');
            std::string_view line = trim(text.substr(0, end));
            text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
            ++lineNo;
            // A three-byte marker at the very start of the file is dropped before the first line
            // is classified.
            if (lineNo == 1 && line.starts_with("\xEF\xBB\xBF"))
                line = trim(line.substr(3));
            if (line.empty() || line.front() == ';' || line.front() == '#')
                continue;
            // The first problem stops parsing, so at most one error is reported, prefixed with its
            // line number.
            std::string problem = line.front() == '[' ? section(line) : entry(line);
            if (!problem.empty()) {
                error = at(lineNo, problem);
                return std::nullopt;
            }
        }
        error = contradictions();
        if (!error.empty())
            return std::nullopt;
        // Sorting waits until contradictions has run; that lookup searches drives linearly, so the
        // order does not matter there. Discs and robots keep their file order.
        std::sort(bay.drives.begin(), bay.drives.end(),
                  [](const Drive& a, const Drive& b) { return a.letter < b.letter; });
        return bay;
    }

    std::string error;

private:
    // None until the first header, which is why a key before any section is refused.
    enum class Kind { None, Bay, Drive, Disc, Robot };

    // A disc named in a drive or a robot's bin, and the line that names it.
    struct Place {
        int line;
        std::string id;
        std::string where;
    };
    // A drive a robot serves, and the line that says so.
    struct Service {
        int line;
        char letter;
        int32_t robot;
    };

    // Checks the header and builds a canonical key such as "drive E" or "robot 1001" to catch
    // duplicates. It then starts a fresh object of that kind and forgets the previous section's
    // keys.
    std::string section(std::string_view line) {
        const char* const shape = "a section header must look like [kind name]";
        // The first "]" ends the header, so a name cannot contain one.
        size_t close = line.find(']');
        if (close == std::string_view::npos)
            return shape;
        std::string_view rest = trim(line.substr(close + 1));
        if (!rest.empty() && rest.front() != ';' && rest.front() != '#')
            return std::string(shape) + " (a comment after it starts with ; or #)";
        std::string_view inner = trim(line.substr(1, close - 1));
        size_t blank = inner.find_first_of(" \t");
        // The kind is case-insensitive ([Drive e] is accepted), while names keep their case,
        // except drive letters, which toLetter raises.
        const std::string kind = lower(inner.substr(0, blank));
        std::string_view name = blank == std::string_view::npos ? "" : trim(inner.substr(blank));
        std::string key;
        Kind next = Kind::None;
        int32_t robotId = 0;
        // [bay] takes no name: [bay x] matches no branch and is reported as an unknown section.
        if (kind == "bay" && name.empty()) {
            key = "bay";
            next = Kind::Bay;
        } else if (kind == "drive") {
            char letter = 0;
            if (!toLetter(name, letter))
                return "a drive is named by one letter";
            key = std::string("drive ") + letter;
            next = Kind::Drive;
        } else if (kind == "disc") {
            if (!validId(name))
                return "a disc needs an identifier without blanks, brackets or control characters";
            key = "disc " + std::string(name);
            next = Kind::Disc;
        } else if (kind == "robot") {
            // The id is parsed into int32_t, so negative ids such as [robot -3] pass, and numbers
            // beyond 32 bits fail.
            if (!toNumber(name, robotId))
                return "a robot is named by a decimal 32-bit number";
            // [robot 01001] is robot 1001 too.
            key = "robot " + std::to_string(robotId);
            next = Kind::Robot;
        } else {
            return "unknown section [" + excerpt(inner) + "]";
        }
        // Duplicates are found on the canonical key, so [drive e] and [drive E] clash, reported
        // with the line of the first header.
        const auto [first, fresh] = sectionLines.emplace(key, lineNo);
        if (!fresh)
            return "section [" + excerpt(inner) + "] appears twice (also on line " +
                   std::to_string(first->second) + ")";
        keyLines.clear();
        current = next;
        if (next == Kind::Drive) {
            // key.back() is the upper-case letter that toLetter produced.
            bay.drives.emplace_back().letter = key.back();
        } else if (next == Kind::Disc) {
            bay.discs.emplace_back().id = std::string(name);
        } else if (next == Kind::Robot) {
            bay.robots.emplace_back().id = robotId;
        }
        return {};
    }

    // The line is split at the first "=", so a value may itself contain "=". Keys are lower-cased,
    // so realDrives and realdrives are the same key, and a second one in a section is refused.
    std::string entry(std::string_view line) {
        size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            return "expected key = value";
        const std::string key = lower(trim(line.substr(0, eq)));
        if (current == Kind::None)
            return "key " + excerpt(key) + " before any section";
        const auto [first, fresh] = keyLines.emplace(key, lineNo);
        if (!fresh)
            return "key " + excerpt(key) + " appears twice in this section (also on line " +
                   std::to_string(first->second) + ")";
        // The value is read from the raw rest of the line, so values keep their case.
        std::optional<std::string> parsed = parseValue(line.substr(eq + 1));
        if (!parsed)
            return "badly quoted value for " + excerpt(key);
        const std::string& v = *parsed;
        bool ok = false;
        switch (current) {
        case Kind::None:
            break;
        case Kind::Bay:
            if (key == "realdrives")
                ok = toBool(v, bay.realDrives);
            else if (key == "script")
                ok = script(v, bay.script);
            else
                return "unknown key " + excerpt(key) + " in [bay]";
            break;
        case Kind::Drive: {
            Drive& d = bay.drives.back();
            if (key == "name") {
                d.name = v;
                ok = true;
            } else if (key == "tray") {
                // Case-insensitive: Open opens the tray and CLOSED closes it; any other word
                // fails.
                ok = lower(v) == "open" || lower(v) == "closed";
                d.trayOpen = lower(v) == "open";
            } else if (key == "disc") {
                d.disc = v;
                // An empty disc means an empty drive and is not recorded; any other one is checked
                // against the [disc] sections in contradictions.
                ok = v.empty() || validId(v);
                if (ok && !v.empty())
                    places.push_back({lineNo, v, std::string("drive ") + d.letter});
            } else if (key == "device") {
                d.device = v;
                // device must be empty or an absolute path.
                ok = v.empty() || v.front() == '/';
            } else {
                return "unknown key " + excerpt(key) + " in a drive";
            }
            break;
        }
        case Kind::Disc: {
            Disc& d = bay.discs.back();
            if (key == "label") {
                d.label = v;
                ok = true;
            } else if (key == "medium") {
                // medium must lie between 0 and 8; size may be 0 but not negative.
                ok = toNumber(v, d.medium) && d.medium >= 0 && d.medium <= 8;
            } else if (key == "size") {
                ok = toNumber(v, d.size) && d.size >= 0;
            } else if (key == "folder") {
                d.folder = v;
                ok = true;
            } else if (key == "image") {
                d.image = v;
                ok = true;
            } else if (key == "query") {
                ok = lower(v) == "ok" || lower(v) == "fail";
                d.queryFails = lower(v) == "fail";
            } else {
                return "unknown key " + excerpt(key) + " in a disc";
            }
            break;
        }
        case Kind::Robot: {
            Robot& r = bay.robots.back();
            if (key == "usable") {
                ok = toBool(v, r.usable);
            } else if (key == "drives") {
                // A drives line replaces any earlier list, and each letter is recorded as a
                // service for the cross-check; one bad letter makes the whole value fail.
                r.drives.clear();
                ok = true;
                for (const auto& w : words(v)) {
                    char letter = 0;
                    ok = ok && toLetter(w, letter);
                    r.drives.push_back(letter);
                    services.push_back({lineNo, letter, r.id});
                }
            } else if (key == "input" || key == "output" || key == "reject") {
                // input, output and reject share one path and differ only in the list they fill
                // and the wording of messages; an empty value gives an empty list.
                std::vector<std::string>& list = key == "input"    ? r.input
                                                 : key == "output" ? r.output
                                                                   : r.reject;
                list = words(v);
                const std::string where =
                    (key == "input" ? "the input stack of robot " : "the " + key + " bin of robot ") +
                    std::to_string(r.id);
                ok = true;
                for (const auto& id : list) {
                    ok = ok && validId(id);
                    places.push_back({lineNo, id, where});
                }
            } else if (key == "delay") {
                ok = toNumber(v, r.delayMs) && r.delayMs >= 0;
            } else if (key == "script") {
                ok = script(v, r.script);
            } else {
                return "unknown key " + excerpt(key) + " in a robot";
            }
            break;
        }
        }
        // Keys and values appear in messages only through excerpt, so control bytes or a long text
        // cannot garble the message.
        return ok ? std::string() : "bad value for " + excerpt(key) + ": " + excerpt(v);
    }

    // What the sections say about each other: every disc named in a drive or
    // a bin exists and lies in one place only; every drive a robot serves
    // exists and is served by that one robot, once. The fault is reported on
    // the later of the two lines that contradict each other.
    std::string contradictions() {
        auto byLine = [](const auto& a, const auto& b) { return a.line < b.line; };
        std::stable_sort(places.begin(), places.end(), byLine);
        std::set<std::string> known;
        for (const Disc& d : bay.discs)
            known.insert(d.id);
        // The pointers into places hold, since places does not change while the map is in use.
        std::map<std::string, const Place*> placed;
        for (const Place& p : places) {
            const std::string disc = "disc " + excerpt(p.id);
            if (!known.count(p.id))
                return at(p.line, p.where + " names " + disc + ", which has no [" + disc + "] section");
            const auto [first, fresh] = placed.emplace(p.id, &p);
            if (fresh)
                continue;
            const Place& other = *first->second;
            if (other.where == p.where)
                return at(p.line, disc + " appears twice in " + p.where);
            return at(p.line, disc + " is in " + p.where + " and also in " + other.where + " (line " +
                                  std::to_string(other.line) + ")");
        }
        std::stable_sort(services.begin(), services.end(), byLine);
        std::map<char, const Service*> served;
        for (const Service& s : services) {
            const std::string robot = "robot " + std::to_string(s.robot);
            const std::string drive = std::string("drive ") + s.letter;
            // bay.drive finds a drive whatever the order of drives, so the check works before run
            // sorts them.
            if (!bay.drive(s.letter))
                return at(s.line, robot + " serves " + drive + ", which has no [" + drive + "] section");
            const auto [first, fresh] = served.emplace(s.letter, &s);
            if (fresh)
                continue;
            const Service& other = *first->second;
            if (other.robot == s.robot)
                return at(s.line, robot + " lists " + drive + " twice");
            return at(s.line, drive + " is served by " + robot + " and also by robot " +
                                  std::to_string(other.robot) + " (line " + std::to_string(other.line) + ")");
        }
        return {};
    }

    // out is replaced only when the whole script parses; a bad script returns false and that error
    // stops parsing.
    static bool script(std::string_view v, std::vector<ScriptEntry>& out) {
        auto parsed = parseScript(v);
        if (parsed)
            out = *parsed;
        return parsed.has_value();
    }

    Bay bay;
    Kind current = Kind::None;
    int lineNo = 0;
    // Section keys mapped to the line of their header, used to report a section that appears
    // twice.
    std::map<std::string, int> sectionLines; // "drive E", "robot 1001"... -> header line
    // Emptied at each header, so the same key may appear once in every section.
    std::map<std::string, int> keyLines;     // keys of the current section -> line
    // Every disc reference from drives and robot bins, in the order read, for contradictions.
    std::vector<Place> places;
    // Every drive letter from robots' drives lines, in the order read, for contradictions.
    std::vector<Service> services;
};

// Length of the valid UTF-8 sequence at the start of s, 0 when there is none.
size_t utf8Length(std::string_view s) {
    // s must not be empty; excerpt calls this only while bytes are left. The lead byte decides the
    // length, and 0xC0, 0xC1 and 0xF5 upward give none. Example: C3 A9 gives 2, while a lone A9
    // gives 0.
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = byte(0);
    size_t length = c < 0x80                 ? 1
                    : c >= 0xC2 && c <= 0xDF ? 2
                    : c >= 0xE0 && c <= 0xEF ? 3
                    : c >= 0xF0 && c <= 0xF4 ? 4
                                             : 0;
    if (length == 0 || s.size() < length)
        return 0;
    for (size_t i = 1; i < length; ++i)
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
    // Overlong forms, surrogates and code points above U+10FFFF.
    if ((c == 0xE0 && byte(1) < 0xA0) || (c == 0xED && byte(1) > 0x9F) || (c == 0xF0 && byte(1) < 0x90) ||
        (c == 0xF4 && byte(1) > 0x8F))
        return 0;
    return length;
}

} // namespace

Drive* Bay::drive(char letter) {
    // Letters are compared in upper case, so drive('e') finds drive E.
    letter = upperLetter(letter);
    for (auto& d : drives)
        if (d.letter == letter)
            return &d;
    return nullptr;
}

const Drive* Bay::drive(char letter) const {
    // The const overloads reuse the non-const search, which changes nothing in the bay.
    return const_cast<Bay*>(this)->drive(letter);
}

Disc* Bay::disc(std::string_view id) {
    // An empty id, as an empty drive holds, returns null without a search.
    if (id.empty())
        return nullptr;
    for (auto& d : discs)
        if (d.id == id)
            return &d;
    return nullptr;
}

const Disc* Bay::disc(std::string_view id) const {
    return const_cast<Bay*>(this)->disc(id);
}

Robot* Bay::robot(int32_t id) {
    for (auto& r : robots)
        if (r.id == id)
            return &r;
    return nullptr;
}

// The first robot in file order that lists the letter is returned; contradictions refuses a drive
// served by two robots.
Robot* Bay::robotServing(char letter) {
    letter = upperLetter(letter);
    for (auto& r : robots)
        if (std::find(r.drives.begin(), r.drives.end(), letter) != r.drives.end())
            return &r;
    return nullptr;
}

// Splits on spaces and tabs only and drops empty pieces: "  a  b " gives a and b, and a text of
// blanks gives nothing.
std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isBlank(text[i]))
            ++i;
        size_t start = i;
        while (i < text.size() && !isBlank(text[i]))
            ++i;
        if (i > start)
            out.emplace_back(text.substr(start, i - start));
    }
    return out;
}

// Each word must be kind:code with a non-empty kind. The code is hold in any case, or a decimal
// int32 other than heldCall, so the value kept for hold cannot be written as a number. Kinds are
// lower-cased. Example: "X:5 y:HOLD" gives x with 5 and y with heldCall, while ":5", "x" or
// "x:5:6" fail.
std::optional<std::vector<ScriptEntry>> parseScript(std::string_view text) {
    std::vector<ScriptEntry> out;
    for (const auto& w : words(text)) {
        size_t colon = w.find(':');
        ScriptEntry e;
        if (colon == 0 || colon == std::string::npos)
            return std::nullopt;
        const std::string_view code = std::string_view(w).substr(colon + 1);
        if (lower(std::string(code)) == "hold")
            e.code = heldCall;
        else if (!toNumber(code, e.code) || e.code == heldCall)
            return std::nullopt;
        e.kind = lower(w.substr(0, colon));
        out.push_back(e);
    }
    return out;
}

std::filesystem::path holdFile(const std::filesystem::path& bayFile) {
    // The companion path is the bay path with .held added, as in bay.ini.held.
    return bayFile.string() + ".held";
}

// Removes and returns the first entry of that kind, so repeated calls use the entries up one by
// one. Kinds from parseScript are lower case, so kind must be lower case to match.
std::optional<int32_t> takeScripted(std::vector<ScriptEntry>& script, std::string_view kind) {
    auto it =
        std::find_if(script.begin(), script.end(), [&](const ScriptEntry& e) { return e.kind == kind; });
    if (it == script.end())
        return std::nullopt;
    int32_t code = it->code;
    script.erase(it);
    return code;
}

std::optional<Bay> parse(std::string_view text, std::string* error) {
    // A fresh Parser on each call, so no state carries over; error is filled only on failure and
    // may be null.
    Parser parser;
    std::optional<Bay> bay = parser.run(text);
    if (!bay && error)
        *error = parser.error;
    return bay;
}

// Counts characters, not bytes, and adds "..." once maxChars characters are out. Each invalid
// byte, C0 control, DEL or C1 control becomes \xNN and counts as one. Example: a, tab, b gives
// a\x09b; U+0085 gives \xC2\x85, its second byte being escaped as invalid on its own.
std::string excerpt(std::string_view text, size_t maxChars) {
    std::string out;
    size_t chars = 0;
    while (!text.empty()) {
        if (chars++ == maxChars) {
            out += "...";
            break;
        }
        const size_t length = utf8Length(text);
        const auto c = static_cast<unsigned char>(text.front());
        // C1 controls (U+0080..U+009F) are as unprintable as C0 ones.
        const bool c1 = c == 0xC2 && length == 2 && static_cast<unsigned char>(text[1]) < 0xA0;
        if (length == 0 || c < 0x20 || c == 0x7f || c1) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", unsigned(c));
            out += escaped;
            text.remove_prefix(1);
        } else {
            out += text.substr(0, length);
            text.remove_prefix(length);
        }
    }
    return out;
}

std::string format(const Bay& bay) {
    std::ostringstream out;
    // Writes [bay] first, then drives, discs and robots in the order of their vectors.
    out << "; Velmora device bay: virtual drives, discs and robots (see README.md)\n\n";
    out << "[bay]\nrealDrives = " << (bay.realDrives ? "yes" : "no") << "\n";
    if (!bay.script.empty())
        out << "script = " << quoteIfNeeded(joinScript(bay.script)) << "\n";
    for (const auto& d : bay.drives) {
        out << "\n[drive " << d.letter << "]\n";
        out << "name = " << quoteIfNeeded(d.name) << "\n";
        out << "tray = " << (d.trayOpen ? "open" : "closed") << "\n";
        // disc is written even when empty, so an empty drive reads back with an empty disc.
        out << "disc = " << quoteIfNeeded(d.disc) << "\n";
        if (!d.device.empty())
            out << "device = " << quoteIfNeeded(d.device) << "\n";
    }
    for (const auto& d : bay.discs) {
        out << "\n[disc " << d.id << "]\n";
        out << "label = " << quoteIfNeeded(d.label) << "\n";
        out << "medium = " << d.medium << "\n";
        out << "size = " << d.size << "\n";
        // Only one of image and folder is written, image first; a disc with both would not read
        // back equal, and save then refuses it.
        if (d.image.empty())
            out << "folder = " << quoteIfNeeded(d.folder) << "\n";
        else
            out << "image = " << quoteIfNeeded(d.image) << "\n";
        out << "query = " << (d.queryFails ? "fail" : "ok") << "\n";
    }
    for (const auto& r : bay.robots) {
        out << "\n[robot " << r.id << "]\n";
        out << "usable = " << (r.usable ? "yes" : "no") << "\n";
        std::vector<std::string> letters;
        for (char c : r.drives)
            letters.emplace_back(1, c);
        out << "drives = " << join(letters) << "\n";
        out << "input = " << quoteIfNeeded(join(r.input)) << "\n";
        out << "output = " << quoteIfNeeded(join(r.output)) << "\n";
        out << "reject = " << quoteIfNeeded(join(r.reject)) << "\n";
        out << "delay = " << r.delayMs << "\n";
        out << "script = " << quoteIfNeeded(joinScript(r.script)) << "\n";
    }
    // An empty value is written as "key =", without a trailing blank.
    std::string text = out.str();
    // erase(at + 2) drops the blank after "="; searching on from at finds no new match there,
    // because the text now reads "key =\n".
    for (size_t at = text.find(" = \n"); at != std::string::npos; at = text.find(" = \n", at))
        text.erase(at + 2, 1);
    return text;
}

std::filesystem::path defaultDataFolder() {
    // XDG_DATA_HOME when set and non-empty, else $HOME/.local/share, else /tmp/.local/share, with
    // Velmora added in every case.
    const char* xdg = std::getenv("XDG_DATA_HOME");
    std::filesystem::path base;
    if (xdg && *xdg) {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        base = std::filesystem::path(home && *home ? home : "/tmp") / ".local" / "share";
    }
    return base / "Velmora";
}

std::filesystem::path bayFile(const std::filesystem::path& dataFolder) {
    return dataFolder / "bay.ini";
}

std::filesystem::path currentBayFile() {
    // A non-empty VELMORA_BAY names the bay file itself, and the data folder is then not used.
    const char* own = std::getenv("VELMORA_BAY");
    return own && *own ? std::filesystem::path(own) : bayFile(defaultDataFolder());
}

int32_t mediumOfImageSize(int64_t bytes) {
    // The bounds are strict: an image of exactly 900,000,000 bytes is medium 0.
    if (bytes > 8'547'991'552LL)
        return 7; // BD
    if (bytes > 900'000'000LL)
        return 6; // DVD
    return 0;     // CD-ROM
}

namespace {
std::filesystem::path besideBay(const std::filesystem::path& bayFile, const std::string& name) {
    std::filesystem::path path(name);
    if (name.empty())
        return {};
    // Relative names resolve against the bay file's folder, not the working directory;
    // lexically_normal then drops "." and ".." without touching the disk. Example: bay /d/bay.ini
    // with folder ../x gives /x.
    if (path.is_relative())
        path = bayFile.parent_path() / path;
    return std::filesystem::absolute(path).lexically_normal();
}
} // namespace

std::filesystem::path discFolder(const std::filesystem::path& bayFile, const Disc& disc) {
    // An image takes precedence: a disc that has one reports an empty folder.
    return disc.image.empty() ? besideBay(bayFile, disc.folder) : std::filesystem::path{};
}

std::filesystem::path discImage(const std::filesystem::path& bayFile, const Disc& disc) {
    return besideBay(bayFile, disc.image);
}

LoadResult load(const std::filesystem::path& file, Bay& bay, std::string* error) {
    auto fail = [&](LoadResult result, const std::string& problem) {
        if (error)
            *error = file.string() + ": " + problem;
        return result;
    };
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        // Missing only for ENOENT or ENOTDIR; any other stat failure, such as EACCES, is Damaged.
        if (errno == ENOENT || errno == ENOTDIR)
            return fail(LoadResult::Missing, "no bay file there");
        return fail(LoadResult::Damaged, std::string("cannot be read: ") + std::strerror(errno));
    }
    // A folder or a device in its place is no empty bay but a fault to show.
    if (!S_ISREG(st.st_mode))
        return fail(LoadResult::Damaged,
                    S_ISDIR(st.st_mode) ? "is a folder, not a bay file" : "is not a plain file");
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return fail(LoadResult::Damaged, std::string("cannot be read: ") + std::strerror(errno));
    std::ostringstream text;
    // The whole file is read into memory, and only bad() counts as a read error. An empty file
    // gives empty text, which parses to a default bay.
    text << in.rdbuf();
    if (in.bad())
        return fail(LoadResult::Damaged, "cannot be read to its end");
    std::string problem;
    std::optional<Bay> parsed = parse(text.str(), &problem);
    if (!parsed)
        return fail(LoadResult::Damaged, problem);
    // bay changes only on success; on any failure it keeps what the caller passed in.
    bay = std::move(*parsed);
    return LoadResult::Ok;
}

namespace {

// "<pid> <program>" of the process holding a lock file, as it wrote it.
std::string lockHolder(int fd) {
    char buffer[256] = {};
    // Reads at most 255 bytes from the start and keeps the zero at the end. Only the first line
    // counts: its first two words must be a positive pid and a name, else the message falls back
    // to "another program". The name is cut to 32 characters.
    const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
    const std::string text(buffer, n > 0 ? size_t(n) : 0);
    const std::vector<std::string> parts = words(text.substr(0, text.find('\n')));
    long pid = 0;
    if (parts.size() < 2 || !toNumber(std::string_view(parts[0]), pid) || pid <= 0)
        return "another program";
    return excerpt(parts[1], 32) + " (pid " + std::to_string(pid) + ")";
}

} // namespace

Lock::Lock(const std::filesystem::path& bayFile, std::chrono::milliseconds wait) {
    std::error_code ec;
    // The folder is created so that the lock can be taken before any bay file exists; a failure
    // shows up as the open error below.
    std::filesystem::create_directories(bayFile.parent_path(), ec);
    const std::string lockName = bayFile.string() + ".lock";
    // O_CLOEXEC keeps programs started by exec from inheriting the descriptor, and with it the
    // lock.
    fd_ = ::open(lockName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        error_ = "cannot open the lock file " + lockName + ": " + std::strerror(errno);
        return;
    }
    // flock has no time-out of its own: try again every few milliseconds.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // Non-blocking tries every 10 ms until the deadline. EINTR retries at once, and any error but
    // EWOULDBLOCK gives up at once. A wait of 0 still makes one try.
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const int problem = errno;
        if (problem == EINTR)
            continue;
        if (problem != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
            error_ = problem == EWOULDBLOCK ? "the bay is locked by " + lockHolder(fd_) + "; gave up after " +
                                                  std::to_string(wait.count()) + " ms waiting for " + lockName
                                            : "cannot lock " + lockName + ": " + std::strerror(problem);
            ::close(fd_);
            // fd_ of -1 marks a lock not held, and error_ says why.
            fd_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Who holds the bay, for those that wait for it.
    const std::string holder = std::to_string(::getpid()) + " " + program_invocation_short_name + "\n";
    // Written only once the lock is held; the truncate comes first so that a shorter line leaves
    // no tail of the previous holder's.
    if (::ftruncate(fd_, 0) == 0 && ::pwrite(fd_, holder.data(), holder.size(), 0) < 0) {
        // Only the waiters' message suffers; the lock itself is held.
    }
}

Lock::~Lock() {
    if (fd_ >= 0)
        ::close(fd_); // closing the descriptor releases the lock
}

bool save(const std::filesystem::path& file, const Bay& bay, std::string* error) {
    const std::string text = format(bay);
    // What is written must read back as this very bay; a contradiction (a disc
    // in two places...) or a text that cannot be written is refused here.
    std::string problem;
    std::optional<Bay> again = parse(text, &problem);
    // Compared with a copy whose drives are sorted, since parse returns drives in letter order
    // whatever order the bay had; discs and robots must already match in order.
    Bay sorted = bay;
    std::sort(sorted.drives.begin(), sorted.drives.end(),
              [](const Drive& a, const Drive& b) { return a.letter < b.letter; });
    if (!again || *again != sorted) {
        if (error)
            *error = "refusing to write a damaged bay to " + file.string() + ": " +
                     (again ? std::string("a text in it would not read back as it is") : problem);
        return false;
    }
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    // Writes a unique temporary beside the target and renames it over the file, so a reader of the
    // path sees either the old text or the whole new one, never part of it.
    std::string temp = file.string() + ".XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        if (error)
            *error = "cannot write " + file.string() + ": " + std::strerror(errno);
        return false;
    }
    // mkstemp creates the file with mode 0600; fchmod sets 0644 for the bay file.
    bool ok = ::fchmod(fd, 0644) == 0;
    size_t done = 0;
    // Loops over partial writes: EINTR retries, and a result of 0 or an error stops with ok false.
    while (ok && done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        done += n > 0 ? size_t(n) : 0;
    }
    // fsync and close run even after a failed write, so the descriptor is closed in every case,
    // and the data is on disk before the rename makes it visible.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (ok)
        ok = ::rename(temp.c_str(), file.c_str()) == 0;
    // On failure the temporary is unlinked and the old bay file is left as it was.
    if (!ok) {
        if (error)
            *error = "cannot write " + file.string() + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
    }
    return ok;
}

} // namespace velmora::bay
