// Outside texts through the text decoders: base64 and hex never write past their output,
// whole base64 groups encode back to the text they came from, and the time parsers stay within
// their input and keep their records sound.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Libs/DateTimeMS.h"
#include "Libs/wString.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const std::string text(reinterpret_cast<const char*>(data), size);  // NUL-terminated copy
  const char* c = text.c_str();
  const int length = static_cast<int>(size);

  // Exact-size output: ASan reports any byte written past it.
  for (int room : {1, 3, 16}) {
    std::vector<uint8_t> out(static_cast<size_t>(room));
    const int n = base64_decode_s(c, length, out.data(), room);
    if (n > room) std::abort();
  }
  std::vector<uint8_t> decoded(size);
  const int n = base64_decode_s(c, length, decoded.data(), static_cast<int>(decoded.size()) + 1);
  if (n >= 0) {
    std::vector<char> encoded(static_cast<size_t>(base64_length(n)) + 1);
    if (base64_encode_s(decoded.data(), n, encoded.data(), static_cast<int>(encoded.size())) != base64_length(n))
      std::abort();
    // Whole groups come back as they were.
    const size_t whole = static_cast<size_t>(n / 3) * 4;
    if (std::strncmp(encoded.data(), c, whole) != 0) std::abort();
  }

  uint8_t bytes[8];
  int consumed = -1;
  const int stored = hex_parse_string(c, bytes, sizeof(bytes), &consumed);
  if (stored > 8 || (stored >= 0 && (consumed < 0 || static_cast<size_t>(consumed) > std::strlen(c)))) std::abort();

  int fields[7];
  for (const char* format : {"%Y-%m-%dT%H:%M:%S", "%a, %d %b %Y %H:%M:%S", "%y%m%d %e%%"}) {
    const char* end =
        my_strptime(c, format, &fields[0], &fields[1], &fields[2], &fields[3], &fields[4], &fields[5], &fields[6]);
    if (end && (end < c || end > c + std::strlen(c))) std::abort();
  }

  g_DateTimeMS_TimeZoneApplied = 1;
  DateTimeMS dt;
  for (int utc : {0, 1}) {
    if (DateTimeMS_Parse(&dt, c, utc) == 0 &&
        (std::strlen(dt.utcText) >= sizeof(dt.utcText) || std::strlen(dt.localDate) > 10))
      std::abort();
    DateTimeMS_ParseCustom(&dt, c, utc, "%Y-%m-%dT%H:%M:%S");
  }
  char line[64];
  my_strftime(line, sizeof(line), c, &dt.localTm);
  return 0;
}
