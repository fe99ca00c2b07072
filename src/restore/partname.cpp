#include "restore/partname.h"

#include <limits>

namespace velmora::restore {

namespace {

// A whole number: one or more decimal digits whose value fits T. Larger values
// count as no number at all, as they cannot be a part number or a count.
template <typename T> std::optional<T> wholeNumber(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    T value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const T digit = static_cast<T>(c - '0');
        if (value > (std::numeric_limits<T>::max() - digit) / 10)
            return std::nullopt;
        value = static_cast<T>(value * 10 + digit);
    }
    return value;
}

} // namespace

std::optional<PartName> parsePartName(std::string_view name) {
    const std::size_t last = name.rfind('.');
    if (last == std::string_view::npos || last == 0)
        return std::nullopt;
    const std::size_t before = name.rfind('.', last - 1);
    if (before == std::string_view::npos)
        return std::nullopt;
    const std::string_view base = name.substr(0, before);
    if (base.find('.') == std::string_view::npos || base == "." || base == "..")
        return std::nullopt;
    const std::optional<std::int32_t> count =
        wholeNumber<std::int32_t>(name.substr(before + 1, last - before - 1));
    const std::optional<std::int64_t> part = wholeNumber<std::int64_t>(name.substr(last + 1));
    if (!count || !part)
        return std::nullopt;
    return PartName{base, *count, *part};
}

} // namespace velmora::restore
