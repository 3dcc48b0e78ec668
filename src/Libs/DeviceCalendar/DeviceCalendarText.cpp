#include "Libs/DeviceCalendar/DeviceCalendarText.h"

#include <algorithm>
#include <array>

namespace {

// UTF-8 forms of the non-ASCII blanks.
constexpr std::array<std::string_view, 17> kBlanks = {
    "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
};
constexpr std::string_view kIdeographicSpace = "\xE3\x80\x80";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool AsciiBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of the blank at the start (atEnd false) or end of text, 0 when none.
size_t BlankLength(std::string_view text, bool atEnd)
{
  if (text.empty()) return 0;
  // Every blank beyond ASCII begins and ends with a byte of 0x80 or more.
  const char edge = atEnd ? text.back() : text.front();
  if (static_cast<unsigned char>(edge) < 0x80) return AsciiBlank(edge) ? 1 : 0;
  const auto matches = [&](std::string_view blank) { return atEnd ? text.ends_with(blank) : text.starts_with(blank); };
  for (std::string_view blank : kBlanks)
    if (matches(blank)) return blank.size();
  if (matches(kIdeographicSpace)) return kIdeographicSpace.size();
  if (matches(kByteOrderMark)) return kByteOrderMark.size();
  return 0;
}

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Folds the character at text[i] to upper case: its ASCII text, and how many bytes it took;
// an empty fold means a character that does not fold to ASCII.
std::string_view FoldOne(std::string_view text, size_t i, size_t* used, char* scratch)
{
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) {
    *scratch = AsciiUpper(static_cast<char>(c));
    *used = 1;
    return {scratch, 1};
  }
  static constexpr std::string_view kLigatures[] = {"FF", "FI", "FL", "FFI", "FFL", "ST", "ST"};
  const std::string_view rest = text.substr(i);
  *used = 2;
  if (rest.starts_with("\xC4\xB1")) return "I";
  if (rest.starts_with("\xC5\xBF")) return "S";
  if (rest.starts_with("\xC3\x9F")) return "SS";
  if (rest.size() >= 3 && rest.starts_with("\xEF\xAC") && static_cast<unsigned char>(rest[2]) >= 0x80 &&
      static_cast<unsigned char>(rest[2]) <= 0x86) {
    *used = 3;
    return kLigatures[static_cast<unsigned char>(rest[2]) - 0x80];
  }
  return {};
}

// Compares the folded text with keyword; whole: the text must end with the keyword.
bool KeywordCompare(std::string_view text, std::string_view keyword, bool whole)
{
  size_t matched = 0;
  for (size_t i = 0; i < text.size();) {
    if (!whole && matched == keyword.size()) return true;
    size_t used = 0;
    char scratch = 0;
    const std::string_view folded = FoldOne(text, i, &used, &scratch);
    if (folded.empty() || keyword.substr(matched, folded.size()) != folded) return false;
    matched += folded.size();
    i += used;
  }
  return matched == keyword.size();
}

}  // namespace

std::string_view DeviceCalendarText_Trim(std::string_view text)
{
  while (size_t n = BlankLength(text, false))
    text.remove_prefix(n);
  while (size_t n = BlankLength(text, true))
    text.remove_suffix(n);
  return text;
}

bool DeviceCalendarText_KeywordEquals(std::string_view text, std::string_view keyword)
{
  return KeywordCompare(text, keyword, true);
}

bool DeviceCalendarText_KeywordStartsWith(std::string_view text, std::string_view prefix)
{
  return KeywordCompare(text, prefix, false);
}

bool DeviceCalendarText_AsciiEquals(std::string_view a, std::string_view b)
{
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return AsciiUpper(x) == AsciiUpper(y); });
}

size_t DeviceCalendarText_AsciiFind(std::string_view text, std::string_view needle, size_t from)
{
  for (size_t i = from; i + needle.size() <= text.size(); ++i)
    if (DeviceCalendarText_AsciiEquals(text.substr(i, needle.size()), needle)) return i;
  return std::string_view::npos;
}

size_t DeviceCalendarText_CutLength(std::string_view text, size_t limit)
{
  if (text.size() <= limit) return text.size();
  size_t n = limit;
  // Step back over continuation bytes to the start of the character that crosses the limit.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
    --n;
  return n;
}
