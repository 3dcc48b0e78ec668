// 16-byte identifiers with their cached text.
//
// Every operation that changes the bytes rewrites the text at once, so the text can go
// straight into paths, JSON and logs. A pointer to a uuid is also a pointer to its bytes.
#pragma once

#include <cstdint>

constexpr int UUID_SIZE = 16;
constexpr int UUID_TEXT_LENGTH = 36;  // 8-4-4-4-12, without the NUL

struct uuid {
  uint8_t bytes[UUID_SIZE];         // the identifier, in the order of its text
  char text[UUID_TEXT_LENGTH + 1];  // lower-case "%02x" per byte with dashes
};

// Results of uuid_Parse_ (besides the count of characters consumed).
enum {
  UUID_PARSE_TOO_SHORT = -1,  // fewer than 36 characters
  UUID_PARSE_NO_DASH = -2,    // none of the positions 8, 13, 18, 23 holds a dash
  UUID_PARSE_NOT_HEX = -3,    // a pair that is not hex; the bytes before it stay written
};

uint8_t* uuid_GetData(uuid* u);
// Writes the 36-character lower-case text and NUL; 0.
int uuid_ToString(const uint8_t* bytes, char* text);
// Writes 32 lower-case hex digits without dashes and NUL; 0.
int uuid_ToStringEx(const uint8_t* bytes, char* text);
// Rewrites the text from the bytes.
void uuid_Update(uuid* u);
// Copy 16 bytes (another uuid or a plain array) in and rewrite the text.
void uuid_Set(uuid* u, const void* source);
void uuid_Copy(uuid* u, const void* source);
// Copies the first count bytes (at most 16; the rest keep their value), rewrites the text.
void uuid_SetData(uuid* u, const uint8_t* bytes, int count);
// Copies the 16 bytes out.
void uuid_Export(uint8_t* destination, const uuid* u);
void uuid_Clear(uuid* u);
// 1 when all 16 bytes are 0.
int uuid_IsEmpty(const uuid* u);
// A new random version 4 UUID.
void uuid_Generate(uuid* u);
// Byte-wise: negative, 0 when equal, positive.
int uuid_Compare(const uuid* a, const uuid* b);

// 0 when the text parses with exactly 36 characters consumed (a canonical text may be
// followed by more characters), 1 otherwise; on 1 the uuid is left as it was.
int uuid_Parse(uuid* u, const char* text);
// 1 when uuid_Parse succeeds, 0 otherwise.
int uuid_tryParse(uuid* u, const char* text);
// The parser's own result: characters consumed, or a UUID_PARSE_ code.
int uuid_ParseL(uuid* u, const char* text);
int uuid_Parse_(uuid* u, const char* text, int length);
// 1 when the text is exactly the 8-4-4-4-12 hex form (either case), else 0.
int uuid_Validate(const char* text);
// 1 when count is 16 and some byte is not 0.
int uuid_ValidateData(const uint8_t* bytes, int count);

// The uuid whose bytes are the MD5 of the text (no version or variant bits set), the same
// on every start and every device.
void uuid_GenerateHash(uuid* u, const char* text);
// Name-based version 5 UUID (RFC 4122, SHA-1): 0; -1 uuid or namespace missing, negative
// length, or no name with a length other than 0; -2 the SHA-1 failed.
int uuid_GenerateV5(uuid* u, const uuid* nameSpace, const uint8_t* name, int length);
