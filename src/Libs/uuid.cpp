#include "Libs/uuid.h"

#include "Libs/MD5.h"

#include <mbedtls/sha1.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

constexpr char kDigits[] = "0123456789abcdef";
constexpr int kDashPositions[] = {8, 13, 18, 23};

int HexValue(char c)
{
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char* WriteHex(uint8_t byte, char* out)
{
  *out++ = kDigits[byte >> 4];
  *out++ = kDigits[byte & 15];
  return out;
}

}  // namespace

uint8_t* uuid_GetData(uuid* u) { return u->bytes; }

int uuid_ToString(const uint8_t* bytes, char* text)
{
  for (int i = 0; i < UUID_SIZE; ++i) {
    text = WriteHex(bytes[i], text);
    if (i == 3 || i == 5 || i == 7 || i == 9) *text++ = '-';
  }
  *text = '\0';
  return 0;
}

int uuid_ToStringEx(const uint8_t* bytes, char* text)
{
  for (int i = 0; i < UUID_SIZE; ++i)
    text = WriteHex(bytes[i], text);
  *text = '\0';
  return 0;
}

void uuid_Update(uuid* u) { uuid_ToString(u->bytes, u->text); }

void uuid_Set(uuid* u, const void* source)
{
  std::memmove(u->bytes, source, UUID_SIZE);
  uuid_Update(u);
}

void uuid_Copy(uuid* u, const void* source) { uuid_Set(u, source); }

void uuid_SetData(uuid* u, const uint8_t* bytes, int count)
{
  if (count > 0) std::memmove(u->bytes, bytes, static_cast<size_t>(std::min(count, UUID_SIZE)));
  uuid_Update(u);
}

void uuid_Export(uint8_t* destination, const uuid* u) { std::memcpy(destination, u->bytes, UUID_SIZE); }

void uuid_Clear(uuid* u)
{
  std::memset(u->bytes, 0, UUID_SIZE);
  uuid_Update(u);
}

int uuid_IsEmpty(const uuid* u)
{
  return std::all_of(u->bytes, u->bytes + UUID_SIZE, [](uint8_t b) { return b == 0; }) ? 1 : 0;
}

void uuid_Generate(uuid* u)
{
  uuid_generate_random(u->bytes);
  uuid_Update(u);
}

int uuid_Compare(const uuid* a, const uuid* b) { return std::memcmp(a->bytes, b->bytes, UUID_SIZE); }

int uuid_Parse_(uuid* u, const char* text, int length)
{
  if (!text || length < UUID_TEXT_LENGTH) return UUID_PARSE_TOO_SHORT;
  if (std::none_of(std::begin(kDashPositions), std::end(kDashPositions), [&](int p) { return text[p] == '-'; }))
    return UUID_PARSE_NO_DASH;

  const int limit = length & ~1;
  int at = 0;
  int stored = 0;
  while (stored < UUID_SIZE && at < length && text[at] != '\0' && at + 1 < length && text[at + 1] != '\0' &&
         at < limit) {
    if (text[at] == '-') {
      ++at;
      continue;
    }
    const int high = HexValue(text[at]);
    const int low = HexValue(text[at + 1]);
    if (high < 0 || low < 0) return UUID_PARSE_NOT_HEX;
    u->bytes[stored++] = static_cast<uint8_t>(high << 4 | low);
    at += 2;
  }
  uuid_Update(u);
  return at;
}

int uuid_ParseL(uuid* u, const char* text)
{
  return uuid_Parse_(u, text, text ? static_cast<int>(std::strlen(text)) : 0);
}

int uuid_Parse(uuid* u, const char* text)
{
  // Parse into a scratch record so that a failed parse never leaves the caller's uuid
  // half-written.
  uuid scratch = *u;
  if (uuid_ParseL(&scratch, text) != UUID_TEXT_LENGTH) return 1;
  *u = scratch;
  return 0;
}

int uuid_tryParse(uuid* u, const char* text) { return uuid_Parse(u, text) == 0 ? 1 : 0; }

int uuid_Validate(const char* text)
{
  if (!text || std::strlen(text) != UUID_TEXT_LENGTH) return 0;
  for (int i = 0; i < UUID_TEXT_LENGTH; ++i) {
    const bool dash = std::find(std::begin(kDashPositions), std::end(kDashPositions), i) != std::end(kDashPositions);
    if (dash ? text[i] != '-' : HexValue(text[i]) < 0) return 0;
  }
  return 1;
}

int uuid_ValidateData(const uint8_t* bytes, int count)
{
  if (!bytes || count != UUID_SIZE) return 0;
  return std::any_of(bytes, bytes + UUID_SIZE, [](uint8_t b) { return b != 0; }) ? 1 : 0;
}

void uuid_GenerateHash(uuid* u, const char* text)
{
  MD5Context context;
  MD5_Init(&context);
  MD5_Update(&context, text, text ? std::strlen(text) : 0);
  MD5_Final(u->bytes, &context);
  uuid_Update(u);
}

int uuid_GenerateV5(uuid* u, const uuid* nameSpace, const uint8_t* name, int length)
{
  if (!u || !nameSpace || length < 0 || (!name && length != 0)) return -1;
  mbedtls_sha1_context sha;
  uint8_t digest[20];
  mbedtls_sha1_init(&sha);
  const bool ok = mbedtls_sha1_starts_ret(&sha) == 0 &&
                  mbedtls_sha1_update_ret(&sha, nameSpace->bytes, UUID_SIZE) == 0 &&
                  (length == 0 || mbedtls_sha1_update_ret(&sha, name, static_cast<size_t>(length)) == 0) &&
                  mbedtls_sha1_finish_ret(&sha, digest) == 0;
  mbedtls_sha1_free(&sha);
  if (!ok) return -2;
  std::memcpy(u->bytes, digest, UUID_SIZE);
  u->bytes[6] = static_cast<uint8_t>((u->bytes[6] & 0x0F) | 0x50);
  u->bytes[8] = static_cast<uint8_t>((u->bytes[8] & 0x3F) | 0x80);
  uuid_Update(u);
  return 0;
}
