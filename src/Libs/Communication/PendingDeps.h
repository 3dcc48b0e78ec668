// Temporary stand-in for the hex reader of the string helpers, removed once it exists.
#pragma once

#include <cstdint>
#include <cstdio>

namespace pending {

inline int hex_parse_string(const char* text, uint8_t* out, int max, int* consumed) {
  int count = 0, pos = 0;
  while (text[pos] && text[pos + 1] && count < max) {
    if (text[pos] == ':') {
      ++pos;
      continue;
    }
    unsigned v;
    if (std::sscanf(text + pos, "%02x", &v) != 1) return -1;
    out[count++] = uint8_t(v);
    pos += 2;
  }
  if (consumed) *consumed = pos;
  return count;
}

} // namespace pending

using pending::hex_parse_string;
