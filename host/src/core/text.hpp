#pragma once
#include <string>
#include <string_view>

namespace tagarel {

// Decodes UTF-8, replacing every invalid sequence with U+FFFD, so the result is always valid UTF-8.
std::string sanitizeUtf8(std::string_view bytes);
// Keeps at most maxUnits UTF-16 code units of a UTF-8 text (window titles are measured that way); invalid
// sequences become U+FFFD as in sanitizeUtf8, so the result is always valid UTF-8.
std::string truncateUtf16(std::string_view utf8, size_t maxUnits);
// Strips leading and trailing white space (ASCII and the Unicode spaces a pasted token may carry).
std::string trimSpace(std::string_view s);
// One line of plain text of at most maxChars code points, for a notification or a tooltip: control characters go,
// line breaks and tabs become one space, runs of spaces one, the ends are trimmed, and a longer text ends in "…".
// Invalid sequences become U+FFFD as in sanitizeUtf8.
std::string oneLine(std::string_view utf8, size_t maxChars);

}  // namespace tagarel
