// A settings file as a person may leave it: read, a value changed, and the
// rest kept as it was when it is written back.
#include "inputfile.h"
#include "platform/profileini.h"

#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString file = inputFile(data, size);
    if (file.isEmpty())
        return 0;
    velmora::platform::ProfileIni ini(file);
    if (!ini.load())
        return 0;
    const QStringList keys = ini.keys(QStringLiteral("korvoForm"));
    for (const QString& key : keys)
        (void)ini.value(QStringLiteral("korvoForm"), key);
    // A value set reads back as set (line breaks as spaces).
    ini.setValue(QStringLiteral("korvoForm"), QStringLiteral("path1.Text"), QStringLiteral("/a\nb"));
    if (ini.value(QStringLiteral("korvoForm"), QStringLiteral("path1.Text")) != QStringLiteral("/a\nb") &&
        ini.value(QStringLiteral("korvoForm"), QStringLiteral("path1.Text")) != QStringLiteral("/a b")) {
        std::fprintf(stderr, "broken invariant: a value set does not read back\n");
        std::abort();
    }
    return 0;
}
