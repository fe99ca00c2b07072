// Byte counts as the operator reads them: "1.50 KB (1,536 bytes)", in the
// number style of the current locale (QLocale's default).
#pragma once

#include <QString>
#include <cstdint>

namespace velmora::restore {

QString BytesToDisplay(std::int64_t bytes);
// Its main part alone, for progress lines: "1.50 KB".
QString shortBytesToDisplay(std::int64_t bytes);
// A number of seconds as a time left: "1:05", "2:03:04".
QString durationToDisplay(std::int64_t seconds);

} // namespace velmora::restore
