/*
 * Scans the arguments for the program's own two options and answers the first one found on the
 * given stream.
 */
#include "app/commandline.h"

#include <string_view>

namespace velmora::app {

namespace {

const char* const helpText =
    "Usage: velmora [--help | --version]\n"
    "\n"
    "Velmora restores archived optical discs (CD, DVD, BD) to this computer, one disc\n"
    "after another, by hand or through a disc robot. Started without options it opens\n"
    "its main window.\n"
    "\n"
    "Options:\n"
    "  -h, --help     show this help and end\n"
    "  -v, --version  show the version and end\n"
    "\n"
    "The options of the Qt toolkit (-platform, -style, ...) are passed on to it.\n"
    "Settings and the run report live in $XDG_DATA_HOME/Velmora\n"
    "(default ~/.local/share/Velmora).\n"
    "Restoring without a window: velmora-restore --help. The virtual device bay: velmora-bay.\n";

} // namespace

std::optional<int> answerCommandLine(int argc, const char* const* argv, std::ostream& out) {
    // The first of --help or --version wins. For example, "velmora -v -h" prints only the version,
    // and an option after "--" is never seen.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Whatever follows "--" is no option of ours.
        if (arg == "--")
            break;
        if (arg == "--help" || arg == "-h") {
            out << helpText;
            return 0;
        }
        if (arg == "--version" || arg == "-v") {
            out << "velmora " << VELMORA_VERSION << "\n";
            return 0;
        }
    }
    // Unknown arguments are skipped, not rejected, so toolkit options reach QApplication
    // untouched.
    return std::nullopt;
}

} // namespace velmora::app
