// The program's own command-line options, answered on the terminal before any
// window (or connection to a display) exists. Every other argument is left to
// the toolkit (-platform, -style, ...).
#pragma once

#include <optional>
#include <ostream>

namespace velmora::app {

// Answers --help (-h) and --version (-v) on out. Returns the exit status when
// one of them was given, nothing when the program is to start as usual.
std::optional<int> answerCommandLine(int argc, const char* const* argv, std::ostream& out);

} // namespace velmora::app
