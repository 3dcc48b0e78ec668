// Text rules shared by the event reader and the rule parser: trimming of Unicode blanks,
// keyword comparison with the few non-ASCII letters whose upper case is ASCII, ASCII
// comparisons without case.
#pragma once

#include <cstdint>
#include <string_view>

// The text without the blanks at both ends (space, U+0009..U+000D, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000, U+FEFF as UTF-8).
std::string_view DeviceCalendarText_Trim(std::string_view text);

// Whether text folded to upper case equals keyword (upper-case ASCII). ASCII letters fold,
// and U+0131, U+017F, U+00DF and the ligatures U+FB00..U+FB06; any other non-ASCII character
// makes the comparison fail.
bool DeviceCalendarText_KeywordEquals(std::string_view text, std::string_view keyword);
// Whether text folded as above begins with prefix.
bool DeviceCalendarText_KeywordStartsWith(std::string_view text, std::string_view prefix);

// ASCII comparison without regard to case.
bool DeviceCalendarText_AsciiEquals(std::string_view a, std::string_view b);
// Position of needle in text (ASCII, any case) at or after from, npos when absent.
size_t DeviceCalendarText_AsciiFind(std::string_view text, std::string_view needle, size_t from = 0);

// Longest prefix of text of at most limit bytes that ends on a UTF-8 character boundary.
size_t DeviceCalendarText_CutLength(std::string_view text, size_t limit);
