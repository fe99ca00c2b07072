/*
 * A command-line editor for the device bay file. runTool calls run and turns its exceptions into
 * exit codes: a UsageError prints the usage text and gives 2, while a Failure or any other
 * std::exception gives 1. run removes an optional leading "--data DIR", takes the command word and
 * passes the remaining words to split, which sorts them into positional words, value options and
 * flags. Commands that change the bay do so through edit, which loads the bay, applies the change
 * and saves it under the bay lock. Notes about discs moved by a change are collected and printed
 * only after edit returns.
 */
#include "tool/baytool.h"

#include "bay/bay.h"
#include "discreader/disctree.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <utility>

namespace velmora::bay {

namespace {

const char* const usageText =
    "usage: velmora-bay [--data DIR] COMMAND ...\n"
    "Edits the device bay DIR/bay.ini (DIR defaults to $XDG_DATA_HOME/Velmora).\n"
    "commands:\n"
    "  help, --help, -h                 show this text\n"
    "  --version                        show the version\n"
    "  create [--force]                 write an empty bay\n"
    "  list                             show drives, discs and robots\n"
    "  add-drive LETTER [NAME] [--device NODE]\n"
    "                                   add a virtual drive, or a real one at a device node\n"
    "  add-disc ID FOLDER [--label L] [--medium N] [--size BYTES] [--query-fail]\n"
    "                                   add a disc whose files lie in FOLDER\n"
    "  add-disc ID --image FILE [--label L] [--medium N] [--size BYTES] [--query-fail]\n"
    "                                   add a disc read from an ISO 9660 or UDF image file\n"
    "                                   (label, size and medium from the image unless given)\n"
    "  insert LETTER DISC               put a disc into a drive and close its tray (a disc\n"
    "                                   already in the drive is taken out)\n"
    "  remove LETTER                    take the disc out of a drive\n"
    "  open LETTER | close LETTER       open or close a drive's tray\n"
    "  add-robot ID --drives \"E F\" [--input \"d1 d2\"] [--delay MS]\n"
    "                                   add a robot serving these drives\n"
    "  script ROBOT|bay \"load:423 unload:5\"\n"
    "                                   set the result codes of the next calls\n"
    "  demo [--force] DIR               lay out the demo bay in DIR (--force replaces a bay there)\n";

// Raised for a malformed command line.
struct UsageError {
    std::string message;
};

// Raised when the command line is well formed but the bay or the file system refuses the command.
struct Failure {
    std::string message;
};

// Positional arguments and --options of one command.
struct Args {
    std::vector<std::string> positional;
    // Holds one value per option name; a value option given twice keeps the last value.
    std::map<std::string, std::string> options;
    // A flag given twice appears twice here, and flag() matches either.
    std::vector<std::string> flags;

    bool flag(const std::string& name) const {
        return std::find(flags.begin(), flags.end(), name) != flags.end();
    }
    std::optional<std::string> option(const std::string& name) const {
        auto it = options.find(name);
        return it == options.end() ? std::nullopt : std::optional(it->second);
    }
};

Args split(const std::vector<std::string>& args, const std::vector<std::string>& valueOptions,
           const std::vector<std::string>& flagOptions) {
    Args out;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Only words longer than "--" count as options, so "--" itself and single-dash words are
        // positional. A value option takes the next word whatever it is: ["E", "--device",
        // "/dev/sr0"] with valueOptions {"--device"} gives positional {"E"} and options {--device:
        // /dev/sr0}.
        if (a.starts_with("--") && a.size() > 2) {
            if (std::find(valueOptions.begin(), valueOptions.end(), a) != valueOptions.end()) {
                if (i + 1 >= args.size())
                    throw UsageError{excerpt(a) + " needs a value"};
                out.options[a] = args[++i];
            } else if (std::find(flagOptions.begin(), flagOptions.end(), a) != flagOptions.end()) {
                out.flags.push_back(a);
            } else {
                throw UsageError{"unknown option " + excerpt(a)};
            }
        } else {
            out.positional.push_back(a);
        }
    }
    return out;
}

void expectPositional(const Args& a, size_t min, size_t max) {
    if (a.positional.size() < min)
        throw UsageError{"missing argument"};
    if (a.positional.size() > max)
        throw UsageError{"too many arguments"};
}

template <typename T> T number(const std::string& text, const char* what) {
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A text that is all digits but too big for T is reported as too large, for example
    // "99999999999" for int32_t. Any other bad text, such as "", "12x" or "+5", is reported as not
    // a number, because from_chars takes no leading plus sign or blanks.
    if (!text.empty() && ec == std::errc::result_out_of_range && end == text.data() + text.size())
        throw UsageError{std::string(what) + " is too large: " + excerpt(text)};
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        throw UsageError{std::string(what) + " must be a number: " + excerpt(text)};
    return value;
}

char letter(const std::string& text) {
    if (text.size() != 1 || !std::isalpha(static_cast<unsigned char>(text[0])))
        throw UsageError{"a drive is named by one letter: " + excerpt(text)};
    // Returns the letter in upper case, so "e" and "E" name the same drive.
    return char(std::toupper(static_cast<unsigned char>(text[0])));
}

void rejectControls(const std::string& text, const char* what) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            throw UsageError{std::string(what) + " must not hold control characters"};
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& i : items)
        out += (out.empty() ? "" : " ") + i;
    // An empty list prints as "-", so list never shows an empty input, output or reject line.
    return out.empty() ? "-" : out;
}

// The bay lock, or a failure saying who holds it.
void needLock(const Lock& lock) {
    if (!lock.held())
        throw Failure{lock.error()};
}

// Loads the bay (an empty one when there is none yet), lets change() edit it and saves it.
void edit(const std::filesystem::path& file, const std::function<void(Bay&)>& change) {
    Lock lock(file);
    // The lock is held through load, change and save, so the bay that is read is the one written
    // back for any user that takes the same lock.
    needLock(lock);
    Bay b;
    std::string error;
    // Only a damaged bay stops the edit; when the file is missing, b stays an empty Bay and the
    // save below writes a new file.
    if (load(file, b, &error) == LoadResult::Damaged)
        throw Failure{error};
    // If change throws, save is skipped and the file stays as it was.
    change(b);
    if (!save(file, b, &error))
        throw Failure{error};
}

Drive& needDrive(Bay& b, char l) {
    Drive* d = b.drive(l);
    if (!d)
        throw Failure{std::string("no drive ") + l + ": in the bay"};
    return *d;
}

Disc& needDisc(Bay& b, const std::string& id) {
    Disc* d = b.disc(id);
    if (!d)
        throw Failure{"no disc " + excerpt(id) + " in the bay"};
    return *d;
}

// A disc lies in one place only: take it out of every drive and bin, and say
// where it was taken from.
void takeOutEverywhere(Bay& b, const std::string& id, std::ostream& out) {
    // Every drive is checked, not just the first match; the tray state of an emptied drive is left
    // as it was.
    for (Drive& d : b.drives) {
        if (d.disc == id) {
            d.disc.clear();
            out << "disc " << excerpt(id) << " taken out of drive " << d.letter << ":\n";
        }
    }
    for (Robot& r : b.robots) {
        for (auto [list, name] : {std::pair{&r.input, "input stack"}, std::pair{&r.output, "output bin"},
                                  std::pair{&r.reject, "reject bin"}}) {
            // std::erase returns the number of entries removed, so each list where the disc lay is
            // reported once.
            if (std::erase(*list, id) > 0)
                out << "disc " << excerpt(id) << " taken out of the " << name << " of robot " << r.id << "\n";
        }
    }
}

// Tells of a disc taken out of a drive that now lies in no drive or bin.
void sayLeftOut(std::ostream& out, const std::string& id, char letter) {
    out << "disc " << excerpt(id) << " taken out of drive " << letter << ": (now in no drive or bin)\n";
}

// A disc identifier reads back from the bay as it was given: one word without
// brackets or control characters (quotes, ";" and "#" are written quoted).
void checkDiscId(const std::string& id) {
    // Blanks and brackets are refused here; control characters are refused by rejectControls.
    if (id.empty() || id.find_first_of(" \t[]") != std::string::npos)
        throw UsageError{"a disc identifier is one word without blanks or brackets: " + excerpt(id)};
    rejectControls(id, "a disc identifier");
}

struct ImageFacts {
    std::string label;
    int64_t size = 0;
    int32_t medium = 0;
};

// Label (from the volume descriptor), size and likely medium of a disc image.
ImageFacts imageFacts(const std::string& path) {
    discreader::BlockSource source;
    discreader::DiscTree tree;
    std::string error;
    // Either the open or the parse can fail; the error text is cut to 200 characters.
    if (!source.open(path, &error) || !discreader::readDisc(source, tree, &error))
        throw Failure{"not a disc image (" + excerpt(error, 200) + ")"};
    // The medium is guessed from the image's byte count alone.
    return {tree.label, int64_t(source.bytes()), mediumOfImageSize(int64_t(source.bytes()))};
}

void list(const std::filesystem::path& file, std::ostream& out) {
    Bay b;
    std::string error;
    // Unlike edit, list treats a missing bay as an error and takes no lock.
    switch (load(file, b, &error)) {
    case LoadResult::Missing:
        throw Failure{"no bay at " + file.string() + " (use create or demo)"};
    case LoadResult::Damaged:
        throw Failure{error};
    case LoadResult::Ok:
        break;
    }
    out << "bay " << file.string() << " (real drives: " << (b.realDrives ? "yes" : "no") << ")\n";
    if (!b.script.empty()) {
        out << "script:";
        for (const auto& e : b.script)
            out << " " << e.kind << ":" << e.code;
        out << "\n";
    }
    out << "drives:\n";
    for (const Drive& d : b.drives) {
        out << "  " << d.letter << ": " << d.name << " | ";
        // A real drive shows only its device node; its tray state and disc are not printed.
        if (!d.device.empty()) {
            out << "real drive " << d.device << "\n";
            continue;
        }
        out << "tray " << (d.trayOpen ? "open" : "closed") << " | ";
        out << (d.disc.empty() ? "no disc" : "disc " + d.disc) << "\n";
    }
    out << "discs:\n";
    for (const Disc& d : b.discs) {
        std::error_code ec;
        const auto folder = discFolder(file, d);
        const auto image = discImage(file, d);
        out << "  " << d.id << " \"" << d.label << "\" medium " << d.medium << " size " << d.size
            << (image.empty() ? " folder " + folder.string() : " image " + image.string())
            << ((image.empty() ? std::filesystem::is_directory(folder, ec)
                               : std::filesystem::is_regular_file(image, ec))
                    ? ""
                    : " (missing)")
            << (d.queryFails ? " query fails" : "") << "\n";
    }
    out << "robots:\n";
    for (const Robot& r : b.robots) {
        std::string drives;
        for (char c : r.drives) {
            if (!drives.empty())
                drives += ' ';
            drives += c;
        }
        out << "  " << r.id << (r.usable ? "" : " (not usable)") << " drives "
            << (drives.empty() ? "-" : drives) << " delay " << r.delayMs << " ms\n";
        out << "    input: " << joined(r.input) << "\n    output: " << joined(r.output)
            << "\n    reject: " << joined(r.reject) << "\n";
        if (!r.script.empty()) {
            out << "    script:";
            for (const auto& e : r.script)
                out << " " << e.kind << ":" << e.code;
            out << "\n";
        }
    }
}

bool isHelp(const std::string& arg) {
    return arg == "help" || arg == "--help" || arg == "-h";
}

int run(std::vector<std::string> args, std::ostream& out) {
    std::filesystem::path dataFolder = defaultDataFolder();
    // "--data" is recognised only before the command word; after it, split rejects the word as an
    // unknown option.
    if (args.size() >= 2 && args[0] == "--data") {
        dataFolder = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty())
        throw UsageError{"no command"};
    const std::string command = args[0];
    args.erase(args.begin());
    // Every command uses this file except demo, which writes to the folder it is given.
    const std::filesystem::path file = bayFile(dataFolder);

    if (isHelp(command)) {
        out << usageText;
    } else if (command == "--version") {
        out << "velmora-bay " << VELMORA_VERSION << "\n";
    } else if (command == "create") {
        Args a = split(args, {}, {"--force"});
        expectPositional(a, 0, 0);
        Lock lock(file);
        needLock(lock);
        std::error_code ec;
        // symlink_status makes a dangling symlink at the bay path count as an existing bay, so it
        // is replaced only with --force.
        if (std::filesystem::exists(std::filesystem::symlink_status(file, ec)) && !a.flag("--force"))
            throw Failure{"a bay already exists at " + file.string() + " (use --force to replace it)"};
        std::string error;
        if (!save(file, Bay{}, &error))
            throw Failure{error};
        out << "created " << file.string() << "\n";
    } else if (command == "list") {
        expectPositional(split(args, {}, {}), 0, 0);
        list(file, out);
    } else if (command == "add-drive") {
        Args a = split(args, {"--device"}, {});
        expectPositional(a, 1, 2);
        const char l = letter(a.positional[0]);
        const std::optional<std::string> device = a.option("--device");
        // With no NAME given, the default depends on --device: "Optical drive" for a real drive,
        // "Virtual DVD-ROM" otherwise.
        const std::string name = a.positional.size() > 1 ? a.positional[1]
                                 : device                ? "Optical drive"
                                                         : "Virtual DVD-ROM";
        rejectControls(name, "a drive name");
        std::string node;
        if (device) {
            rejectControls(*device, "a device path");
            // The node is made absolute and normalised without following links, so
            // "/dev/../dev/sr0" is stored as "/dev/sr0".
            node = std::filesystem::absolute(*device).lexically_normal().string();
        }
        edit(file, [&](Bay& b) {
            if (b.drive(l))
                throw Failure{std::string("drive ") + l + ": exists already"};
            Drive d;
            d.letter = l;
            d.name = name;
            d.device = node;
            b.drives.push_back(d);
            // Drives are kept in letter order after each addition.
            std::sort(b.drives.begin(), b.drives.end(),
                      [](const Drive& x, const Drive& y) { return x.letter < y.letter; });
        });
    } else if (command == "add-disc") {
        Args a = split(args, {"--label", "--medium", "--size", "--image"}, {"--query-fail"});
        const std::optional<std::string> image = a.option("--image");
        // The image form takes only ID; the folder form takes ID and FOLDER.
        expectPositional(a, image ? 1 : 2, image ? 1 : 2);
        // A relative path given on the command line means one under the current folder.
        const std::string where =
            std::filesystem::absolute(image ? *image : a.positional[1]).lexically_normal().string();
        Disc d{.id = a.positional[0],
               .label = a.option("--label").value_or(""),
               .medium = number<int32_t>(a.option("--medium").value_or("-1"), "the medium"),
               .size = number<int64_t>(a.option("--size").value_or("-1"), "the size"),
               .folder = image ? "" : where,
               .queryFails = a.flag("--query-fail"),
               .image = image ? where : ""};
        checkDiscId(d.id);
        rejectControls(d.label, "a label");
        rejectControls(where, image ? "an image" : "a folder");
        // For example "--medium 9" and "--medium -1" are both refused, while a missing --medium
        // passes as -1.
        if (d.medium < -1 || d.medium > 8 || (d.medium == -1 && a.option("--medium")))
            throw UsageError{"the medium is a number from 0 to 8"};
        if (d.size < -1 || (d.size == -1 && a.option("--size")))
            throw UsageError{"the size cannot be negative"};
        std::error_code ec;
        if (image) {
            // An image disc takes its label, size and (unless given) medium from the image.
            const ImageFacts facts = imageFacts(where);
            // The image's label is used only when --label is absent, so "--label ''" keeps an
            // empty label.
            if (!a.option("--label"))
                d.label = facts.label;
            if (d.size < 0)
                d.size = facts.size;
            if (d.medium < 0)
                d.medium = facts.medium;
        } else if (!std::filesystem::is_directory(where, ec)) {
            throw Failure{(std::filesystem::exists(where, ec) ? "not a folder: " : "no folder ") +
                          excerpt(where, 200)};
        }
        // A folder disc given without --medium or --size ends with 0 for each; an image disc has
        // them filled from the image.
        d.medium = std::max(d.medium, 0);
        d.size = std::max<int64_t>(d.size, 0);
        edit(file, [&](Bay& b) {
            if (b.disc(d.id))
                throw Failure{"disc " + excerpt(d.id) + " exists already"};
            b.discs.push_back(d);
        });
    } else if (command == "insert") {
        Args a = split(args, {}, {});
        expectPositional(a, 2, 2);
        const char l = letter(a.positional[0]);
        const std::string id = a.positional[1];
        std::ostringstream notes; // shown once the bay is saved
        edit(file, [&](Bay& b) {
            // The drive and disc are both checked before anything changes, so an unknown name
            // leaves the bay unchanged.
            needDrive(b, l);
            needDisc(b, id);
            const std::string before = needDrive(b, l).disc;
            // Inserting the disc a drive already holds only closes the tray and prints no notes.
            if (before == id) {
                needDrive(b, l).trayOpen = false;
                return;
            }
            // The disc that was in the drive stays in the bay, in no drive or bin.
            if (!before.empty())
                sayLeftOut(notes, before, l);
            // The disc leaves every other place it lay, drives and robot bins alike, so it ends up
            // only in drive l.
            takeOutEverywhere(b, id, notes);
            Drive& d = needDrive(b, l);
            d.disc = id;
            d.trayOpen = false;
        });
        out << notes.str();
    } else if (command == "remove" || command == "open" || command == "close") {
        Args a = split(args, {}, {});
        expectPositional(a, 1, 1);
        const char l = letter(a.positional[0]);
        std::string removed;
        edit(file, [&](Bay& b) {
            Drive& d = needDrive(b, l);
            if (command == "remove")
                removed = std::exchange(d.disc, std::string());
            else
                d.trayOpen = command == "open";
        });
        // The disc stays in the bay, in no drive or bin, until it is inserted again.
        if (!removed.empty())
            sayLeftOut(out, removed, l);
    } else if (command == "add-robot") {
        Args a = split(args, {"--drives", "--input", "--delay"}, {});
        expectPositional(a, 1, 1);
        Robot r;
        r.id = number<int32_t>(a.positional[0], "the robot identifier");
        if (!a.option("--drives"))
            throw UsageError{"add-robot needs --drives"};
        for (const auto& w : words(*a.option("--drives"))) {
            const char l = letter(w);
            // Each --drives word must be one letter, and a letter may appear only once.
            if (std::find(r.drives.begin(), r.drives.end(), l) != r.drives.end())
                throw UsageError{std::string("drive ") + l + ": is listed twice"};
            r.drives.push_back(l);
        }
        r.input = words(a.option("--input").value_or(""));
        for (size_t i = 0; i < r.input.size(); ++i)
            if (std::find(r.input.begin(), r.input.begin() + i, r.input[i]) != r.input.begin() + i)
                throw UsageError{"disc " + excerpt(r.input[i]) + " is listed twice"};
        r.delayMs = number<int32_t>(a.option("--delay").value_or("0"), "the delay");
        if (r.delayMs < 0)
            throw UsageError{"the delay cannot be negative"};
        std::ostringstream notes; // shown once the bay is saved
        edit(file, [&](Bay& b) {
            if (b.robot(r.id))
                throw Failure{"robot " + std::to_string(r.id) + " exists already"};
            // All drives must exist and be free of other robots before the robot is added; any
            // failure throws before the save.
            for (char l : r.drives) {
                needDrive(b, l);
                if (const Robot* other = b.robotServing(l))
                    throw Failure{std::string("drive ") + l + ": is served by robot " +
                                  std::to_string(other->id) + " already"};
            }
            // All input discs are checked before any is moved, so an unknown disc leaves every
            // drive and bin as it was.
            for (const auto& id : r.input)
                needDisc(b, id);
            for (const auto& id : r.input)
                takeOutEverywhere(b, id, notes);
            b.robots.push_back(r);
        });
        out << notes.str();
    } else if (command == "script") {
        Args a = split(args, {}, {});
        expectPositional(a, 2, 2);
        // The script must parse and must also hold no control characters; either failure is a
        // usage error.
        const std::optional<std::vector<ScriptEntry>> script = parseScript(a.positional[1]);
        if (!script)
            throw UsageError{"a script is a list of KIND:CODE words"};
        rejectControls(a.positional[1], "a script");
        // The word "bay" targets the bay-level script; any other word must be a robot identifier.
        const bool bayLevel = a.positional[0] == "bay";
        const int32_t id = bayLevel ? 0 : number<int32_t>(a.positional[0], "the robot identifier");
        edit(file, [&](Bay& b) {
            if (bayLevel) {
                // The whole script is replaced, not appended to.
                b.script = *script;
                return;
            }
            Robot* r = b.robot(id);
            if (!r)
                throw Failure{"no robot " + std::to_string(id) + " in the bay"};
            r->script = *script;
        });
    } else if (command == "demo") {
        Args a = split(args, {}, {"--force"});
        expectPositional(a, 1, 1);
        std::string error;
        // makeDemo gets the folder named on the command line, not the --data folder.
        if (!makeDemo(a.positional[0], a.flag("--force"), &error))
            throw Failure{error};
        out << "demo bay written to " << bayFile(a.positional[0]).string() << "\n";
    } else {
        throw UsageError{"unknown command " + excerpt(command)};
    }
    return 0;
}

} // namespace

int runTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    // Messages may hold paths and texts given on the command line (a folder
    // given with --data, a system error naming a path): they are printed as a
    // bounded, printable excerpt whatever was given.
    auto say = [&](const std::string& message) { err << "velmora-bay: " << excerpt(message, 400) << "\n"; };
    try {
        return run(args, out);
    } catch (const UsageError& e) {
        say(e.message);
        err << usageText;
        return 2;
    } catch (const Failure& e) {
        say(e.message);
        return 1;
    } catch (const std::exception& e) {
        // Catches other exceptions, such as a filesystem_error thrown while making a path
        // absolute, and reports them like a Failure.
        say(e.what());
        return 1;
    }
}

} // namespace velmora::bay
