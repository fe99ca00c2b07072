// Texts from outside (file names of a disc, volume labels, error texts) as one
// line of the report shows them: control characters escaped ("\n", "\t",
// "\xHH"), so one entry is always one line, and bytes that are no UTF-8 shown
// as "\xHH" instead of being lost.
#pragma once

#include <QString>
#include <filesystem>
#include <string_view>

namespace velmora::platform {

// The bytes as text: UTF-8 decoded where it is valid, every other byte "\xHH";
// control characters escaped as escapeControls() does.
QString displayBytes(std::string_view bytes);
QString displayPath(const std::filesystem::path& path);

// The text with its control characters escaped: "\n", "\r", "\t", other C0
// characters and DEL as "\xHH", and the characters that end a line elsewhere
// (U+0085, U+2028, U+2029) as "\uHHHH".
QString escapeControls(const QString& text);

} // namespace velmora::platform
