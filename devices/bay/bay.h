// The device bay: a hand-editable text file (bay.ini) describing virtual drives,
// the discs in and around them, and virtual disc robots. Both device libraries
// and the velmora-bay tool read it; writers hold an exclusive lock on a lock file
// beside it and replace it atomically. The format is described in README.md.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::bay {

// A scripted result code: the next call of kind `kind` returns `code`.
struct ScriptEntry {
    std::string kind;
    int32_t code = 0;
    bool operator==(const ScriptEntry&) const = default;
};

struct Disc {
    std::string id;
    std::string label;
    int32_t medium = 0;
    int64_t size = 0;
    std::string folder; // relative to the bay file's folder, or absolute
    bool queryFails = false;
    std::string image; // a disc image file in place of a folder, relative or absolute
    bool operator==(const Disc&) const = default;
};

struct Drive {
    char letter = 'A'; // upper case
    std::string name;
    bool trayOpen = false;
    std::string disc; // id of the disc in the drive (also when the tray is open); empty = none
    // A real drive at this device node (absolute): its tray and disc are the
    // device's own, and tray and disc above are not used. Empty: a virtual drive.
    std::string device;
    bool operator==(const Drive&) const = default;
};

struct Robot {
    int32_t id = 0;
    bool usable = true;
    std::vector<char> drives;       // upper-case letters, in order
    std::vector<std::string> input; // the disc loaded next first
    std::vector<std::string> output;
    std::vector<std::string> reject;
    int32_t delayMs = 0;
    std::vector<ScriptEntry> script;
    bool operator==(const Robot&) const = default;
};

struct Bay {
    bool realDrives = true;
    std::vector<ScriptEntry> script; // calls not tied to one robot (connect, active)
    std::vector<Drive> drives;       // kept in letter order
    std::vector<Disc> discs;         // in file order
    std::vector<Robot> robots;       // in file order

    Drive* drive(char letter);
    const Drive* drive(char letter) const;
    Disc* disc(std::string_view id);
    const Disc* disc(std::string_view id) const;
    Robot* robot(int32_t id);
    // The first robot (in file order) that serves this drive letter, any case.
    Robot* robotServing(char letter);
    bool operator==(const Bay&) const = default;
};

// Parses bay text. Returns nothing (and a reason naming the line in *error) for
// a damaged bay: one that cannot be read, or that contradicts itself (a disc in
// two places, a stack naming an unknown disc, a drive served twice...).
std::optional<Bay> parse(std::string_view text, std::string* error = nullptr);
// Writes a bay as text that parse() reads back unchanged, as long as every text
// in it is one parse() could have produced (no line breaks).
std::string format(const Bay& bay);

// A short, printable excerpt of a text taken from input, for error messages: at
// most maxChars characters, control characters and bytes that are not UTF-8
// shown as \xNN, "..." where it was cut.
std::string excerpt(std::string_view text, size_t maxChars = 40);

// The per-user data folder: $XDG_DATA_HOME/Velmora (XDG_DATA_HOME defaults to
// $HOME/.local/share), read from the environment at each call.
std::filesystem::path defaultDataFolder();
// bay.ini in a data folder.
std::filesystem::path bayFile(const std::filesystem::path& dataFolder);
// The bay the device libraries use: the file $VELMORA_BAY names (a run of its own,
// such as velmora-restore --images), else bay.ini of the per-user data folder.
std::filesystem::path currentBayFile();
// The medium an image file of this many bytes most likely came from: a CD up to
// 900 MB, a DVD up to 8.5 GB, a BD above.
int32_t mediumOfImageSize(int64_t bytes);
// Absolute folder of a disc's file tree.
std::filesystem::path discFolder(const std::filesystem::path& bayFile, const Disc& disc);
// Absolute path of a disc's image file; empty for a disc that is a folder.
std::filesystem::path discImage(const std::filesystem::path& bayFile, const Disc& disc);

enum class LoadResult { Ok, Missing, Damaged };
// Reads and parses the bay file. Missing: there is no file (nor anything else)
// of that name. Damaged: it cannot be parsed, is no plain file (a folder) or
// cannot be read; *error then names the file and, for a parse error, the line.
LoadResult load(const std::filesystem::path& file, Bay& bay, std::string* error = nullptr);

// Exclusive lock on "<bay file>.lock", held while the object lives. The holder
// writes its process id and program name into the lock file, so that a writer
// that gives up after `wait` can say who holds the bay.
class Lock {
public:
    static constexpr std::chrono::milliseconds defaultWait{3000};

    explicit Lock(const std::filesystem::path& bayFile, std::chrono::milliseconds wait = defaultWait);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    bool held() const { return fd_ >= 0; }
    // Why the lock is not held: "the bay is locked by <program> (pid N)..." or
    // why the lock file could not be opened. Empty while held.
    const std::string& error() const { return error_; }

private:
    int fd_ = -1;
    std::string error_;
};

// Writes the bay to a temporary file beside `file` and renames it over `file`.
// The caller holds the Lock. Creates the folder when needed. A bay that would
// not read back as itself (a damaged one) is refused and the file left alone.
bool save(const std::filesystem::path& file, const Bay& bay, std::string* error = nullptr);

// Splits a text at blanks (spaces and tabs).
std::vector<std::string> words(std::string_view text);
// The code of a scripted call that is held ("load:hold"): the call waits until
// the file holdFile() that it creates is removed, then carries on as usual.
inline constexpr int32_t heldCall = INT32_MIN;
// "<bay file>.held": there while a held call waits; holds the call's kind.
std::filesystem::path holdFile(const std::filesystem::path& bayFile);
// Parses "load:423 unload:5 reject:hold" into script entries.
std::optional<std::vector<ScriptEntry>> parseScript(std::string_view text);
// Removes and returns the code of the first entry of this kind, if any.
std::optional<int32_t> takeScripted(std::vector<ScriptEntry>& script, std::string_view kind);

} // namespace velmora::bay
