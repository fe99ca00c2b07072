// Names and texts from outside as a report line shows them: one line, no
// control character, and every byte accounted for.
#include "platform/displaytext.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {
void mustBeOneLine(const QString& text) {
    for (const QChar c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c.unicode() == 0x85 || c.unicode() == 0x2028 ||
            c.unicode() == 0x2029) {
            std::fprintf(stderr, "broken invariant: a report text holds a line break or control character\n");
            std::abort();
        }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const QString shown = velmora::platform::displayBytes(bytes);
    mustBeOneLine(shown);
    if (!bytes.empty() && shown.isEmpty()) {
        std::fprintf(stderr, "broken invariant: bytes shown as nothing\n");
        std::abort();
    }
    mustBeOneLine(
        velmora::platform::escapeControls(QString::fromUtf8(bytes.data(), qsizetype(bytes.size()))));
    return 0;
}
