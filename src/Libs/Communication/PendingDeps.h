// Temporary stand-ins for base modules that are being written in parallel (codecs, uuid,
// hex text, scratch text buffer, allocation, MD5). Removed once those modules exist.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <mbedtls/md5.h>
#include <uuid/uuid.h>

namespace pending {

inline char g_StringBuffer[4096];

inline void* WAllocator_Alloc(size_t size) { return std::malloc(size); }
inline void WAllocator_Free(void* p) { std::free(p); }

inline int Memory_UInt16ToBuffer(const uint16_t* v, uint8_t* b) { b[0] = *v >> 8; b[1] = *v; return 2; }
inline int Memory_UInt32ToBuffer(const uint32_t* v, uint8_t* b) {
  for (int i = 0; i < 4; ++i) b[i] = uint8_t(*v >> (24 - 8 * i));
  return 4;
}
inline int Memory_UInt64ToBuffer(const uint64_t* v, uint8_t* b) {
  for (int i = 0; i < 8; ++i) b[i] = uint8_t(*v >> (56 - 8 * i));
  return 8;
}
inline int Memory_ParseUInt16(const uint8_t* b, uint16_t* v) { *v = uint16_t(b[0] << 8 | b[1]); return 2; }
inline int Memory_ParseUInt32(const uint8_t* b, uint32_t* v) {
  *v = 0;
  for (int i = 0; i < 4; ++i) *v = *v << 8 | b[i];
  return 4;
}
inline int Memory_ParseUInt64(const uint8_t* b, uint64_t* v) {
  *v = 0;
  for (int i = 0; i < 8; ++i) *v = *v << 8 | b[i];
  return 8;
}
inline int Memory_Int16ToBuffer(const int16_t* v, uint8_t* b) { return Memory_UInt16ToBuffer(reinterpret_cast<const uint16_t*>(v), b); }
inline int Memory_Int32ToBuffer(const int32_t* v, uint8_t* b) { return Memory_UInt32ToBuffer(reinterpret_cast<const uint32_t*>(v), b); }
inline int Memory_Int64ToBuffer(const int64_t* v, uint8_t* b) { return Memory_UInt64ToBuffer(reinterpret_cast<const uint64_t*>(v), b); }
inline int Memory_ParseInt16(const uint8_t* b, int16_t* v) { return Memory_ParseUInt16(b, reinterpret_cast<uint16_t*>(v)); }
inline int Memory_ParseInt32(const uint8_t* b, int32_t* v) { return Memory_ParseUInt32(b, reinterpret_cast<uint32_t*>(v)); }
inline int Memory_ParseInt64(const uint8_t* b, int64_t* v) { return Memory_ParseUInt64(b, reinterpret_cast<uint64_t*>(v)); }
inline int Memory_Float32ToBuffer(const float* v, uint8_t* b) { uint32_t u; std::memcpy(&u, v, 4); return Memory_UInt32ToBuffer(&u, b); }
inline int Memory_Double64ToBuffer(const double* v, uint8_t* b) { uint64_t u; std::memcpy(&u, v, 8); return Memory_UInt64ToBuffer(&u, b); }
inline int Memory_ParseFloat32(const uint8_t* b, float* v) { uint32_t u; Memory_ParseUInt32(b, &u); std::memcpy(v, &u, 4); return 4; }
inline int Memory_ParseDouble64(const uint8_t* b, double* v) { uint64_t u; Memory_ParseUInt64(b, &u); std::memcpy(v, &u, 8); return 8; }

inline void MD5_Hash(const uint8_t* bytes, size_t n, uint8_t out[16]) { mbedtls_md5_ret(bytes, n, out); }

inline int hex_parse_string(const char* text, uint8_t* out, int max, int* consumed) {
  int count = 0, pos = 0;
  while (text[pos] && text[pos + 1] && count < max) {
    if (text[pos] == ':') { ++pos; continue; }
    unsigned v;
    if (std::sscanf(text + pos, "%02x", &v) != 1) return -1;
    out[count++] = uint8_t(v);
    pos += 2;
  }
  if (consumed) *consumed = pos;
  return count;
}

} // namespace pending

struct uuid {
  uint8_t bytes[16];
  char text[37];
};

namespace pending {
inline void uuid_Update(uuid* u) {
  std::snprintf(u->text, sizeof u->text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                u->bytes[0], u->bytes[1], u->bytes[2], u->bytes[3], u->bytes[4], u->bytes[5],
                u->bytes[6], u->bytes[7], u->bytes[8], u->bytes[9], u->bytes[10], u->bytes[11],
                u->bytes[12], u->bytes[13], u->bytes[14], u->bytes[15]);
}
inline int uuid_ToString(const uint8_t* b, char* text) {
  uuid u; std::memcpy(u.bytes, b, 16); uuid_Update(&u); std::memcpy(text, u.text, 37); return 0;
}
inline void uuid_SetData(uuid* u, const uint8_t* bytes, int n) { std::memcpy(u->bytes, bytes, n > 16 ? 16 : n); uuid_Update(u); }
inline void uuid_Generate(uuid* u) { uuid_generate_random(u->bytes); uuid_Update(u); }
inline int uuid_Parse(uuid* u, const char* text) {
  size_t len = std::strlen(text);
  if (len < 36) return 1;
  if (text[8] != '-' && text[13] != '-' && text[18] != '-' && text[23] != '-') return 1;
  size_t pos = 0;
  int n = 0;
  while (n < 16 && text[pos] && text[pos + 1] && pos < (len & ~size_t(1))) {
    if (text[pos] == '-') { ++pos; continue; }
    unsigned v;
    if (!std::isxdigit((unsigned char)text[pos]) || !std::isxdigit((unsigned char)text[pos + 1])) return 1;
    std::sscanf(text + pos, "%2x", &v);
    u->bytes[n++] = uint8_t(v);
    pos += 2;
  }
  uuid_Update(u);
  return pos == 36 ? 0 : 1;
}
} // namespace pending

using namespace pending;
