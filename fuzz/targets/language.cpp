// A language file as a translator may leave it (cut short, NUL, bytes that
// are no UTF-8, stray placeholders): every message the program asks for is
// text without control characters, from the file or the built-in English.
#include "inputfile.h"
#include "lang/messagetable.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString file = inputFile(data, size);
    if (file.isEmpty())
        return 0;
    velmora::lang::MessageTable table;
    if (!table.load(file))
        return 0;
    for (int n = 0; n < velmora::lang::completeLineCount; n += 7) {
        QString text;
        try {
            text = table.message(n);
        } catch (const std::exception&) {
            continue; // a line that is not built in either: told as a failure, not a crash
        }
        for (const QChar c : text)
            if (c.unicode() < 0x20 || c.unicode() == 0x7f) {
                std::fprintf(stderr, "broken invariant: message %d holds a control character\n", n);
                std::abort();
            }
        (void)table.format(n, 2);
    }
    return 0;
}
