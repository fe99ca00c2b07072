// The velmora-bay command line: what an operator does by hand with the virtual
// drives, discs and robots of the device bay.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace velmora::bay {

// Runs one command (the arguments after the program name). Returns the exit
// status: 0 done, 1 the command failed, 2 wrong usage (usage printed on err).
int runTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Lays out the demo bay in dataFolder: bay.ini and the sample disc trees under
// dataFolder/discs/<disc id>. An existing bay is replaced only with `force`;
// of the folders under discs/ only those an earlier demo laid out are replaced
// (a folder of a demo disc's name that the demo did not make stops it). Returns
// false with a reason in *error.
bool makeDemo(const std::filesystem::path& dataFolder, bool force, std::string* error);

} // namespace velmora::bay
