// The device bay file and the robot's scripted answers, as an administrator
// may leave them: parsed, and what parses is written back and parsed again to
// the same bay.
#include "bay/bay.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    if (const auto bay = velmora::bay::parse(text, &error)) {
        const std::string written = velmora::bay::format(*bay);
        const auto again = velmora::bay::parse(written, &error);
        if (!again || velmora::bay::format(*again) != written) {
            std::fprintf(stderr, "broken invariant: a bay written back does not read the same\n");
            std::abort();
        }
    }
    if (auto script = velmora::bay::parseScript(text))
        (void)velmora::bay::takeScripted(*script, "load");
    (void)velmora::bay::words(text);
    (void)velmora::bay::excerpt(text);
    return 0;
}
