// Growable text and the small text helpers the whole program shares.
//
// A wString is a NUL-terminated text held by value. Its storage is reached through three
// pointer fields that always hold the same address (storage, text, bytes), and its length
// through two equal fields (length, lengthCopy); other modules read these fields directly.
// Copying the record copies the pointers, not the text: one holder disposes it.
//
// Result codes of the wString operations:
//    0  done
//   -1  out of memory (the text is unchanged), or for ReadFromFile: open failed
//   -2  formatting failed (sprintf); open failed (Save/AppendToFile); empty file or out
//       of memory (ReadFromFile)
//   -3  write or read failed
//   -4  the time limit was reached
//
// Static result buffers: one instance each in the process; a result returned in one of
// them is valid only until the next use of the same buffer by any of its users.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr size_t kStringBufferSize = 4096;  // g_StringBuffer
constexpr size_t kTimeBufferSize = 64;      // g_TimeBuffer

// Shared scratch text: hex and MD5 texts, typed-value texts, JSON path segments, paths.
extern char g_StringBuffer[kStringBufferSize];
// Time texts of ms_time_to_string when the caller gives no buffer.
extern char g_TimeBuffer[kTimeBufferSize];

// A time limit of 0 seconds in the file operations means this many.
constexpr uint32_t kWStringDefaultFileSeconds = 5;
// File writes that move nothing are tried this many times in one call.
constexpr int kWStringWriteAttempts = 11;
// File reads that yield nothing this many times in a row end the read.
constexpr int kWStringEmptyReads = 12;
// hex_toString serves fewer bytes than this (two characters each in g_StringBuffer).
constexpr size_t kHexToStringMaxBytes = kStringBufferSize / 2;

struct wString {
  char* storage;        // capacity + 1 bytes; none after Dispose
  char* text;           // == storage
  uint8_t* bytes;       // == storage
  uint32_t capacity;    // characters before the terminating NUL
  uint32_t growthStep;  // the initial capacity
  uint32_t length;
  uint32_t lengthCopy;     // == length
  FILE* lineFile;          // none; no operation uses it
  int32_t sourceEncoding;  // 0; 1 would mark ISO-8859-1 text
};

// Storage of capacity + 1 zero bytes, growth step = capacity, length 0. 0, or -1 when out
// of memory or for a capacity of 0 (the record then has no storage and every operation
// on it fails with -1).
int wString_Initialize(wString* s, uint32_t capacity);
// Appends count bytes (0: up to the first NUL of bytes); bytes none: 0 and no change.
int wString_Append(wString* s, const void* bytes, uint32_t count);
// Appends a NUL-terminated text.
int wString_Put(wString* s, const char* text);
// Replaces the text (Clear, then Put); text none: 0 and no change.
int wString_Set(wString* s, const char* text);
// Zeroes the whole storage; length 0, capacity kept.
void wString_Clear(wString* s);
// Appends printf-formatted text: 0, -1 growing failed, -2 formatting failed.
int wString_sprintf(wString* s, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Appends the text to the file (mode "a+b"): 0, -2 open, -3 write, -4 time limit.
int wString_AppendToFile(wString* s, const char* path, uint32_t seconds);
// Writes the text as the file's whole contents (mode "w+b"); codes as AppendToFile.
int wString_SaveToFile(wString* s, const char* path, uint32_t seconds);
// Loads the whole file into the (empty) text: 0, -1 open failed, -2 empty file or
// growing failed, -3 read failed, -4 time limit.
int wString_ReadFromFile(wString* s, const char* path, uint32_t seconds);
// Frees the storage and sets the storage pointers to none.
void wString_Dispose(wString* s);

// Lower-cases every byte in place (ASCII letters only).
void strToLower(char* text);
// Case-insensitive comparison; the difference of the first differing lowered bytes.
int strcmpi(const char* a, const char* b);
// Case-insensitive comparison of at most n bytes that also folds UTF-8 Ä, Å, Ö onto
// ä, å, ö; the difference of the last compared pair, 0 for n <= 0.
int strncmpi(const char* a, const char* b, int n);
// 1 when text ends with suffix, else 0.
int strEndsWith(const char* text, const char* suffix);
// A copy from the allocation wrappers (the caller frees it); none when out of memory.
char* strdup_(const char* text);
// Replaces *owned by a copy of text; changes nothing unless both are given and the copy
// succeeds.
void strset(char** owned, const char* text);

// Parses two-digit hex bytes, skipping ':' separators: the count stored, or -1 for a pair
// that does not scan (consumed untouched then). consumed = characters used.
int hex_parse_string(const char* text, uint8_t* out, int maximum, int* consumed);
// Lower-case hex text of the bytes in g_StringBuffer; none for kHexToStringMaxBytes or more.
char* hex_toString(const void* bytes, size_t count);
// Length of the base64 text of count bytes, padding included, NUL not included.
int base64_length(int count);
// Standard base64 with padding, NUL-terminated: the text length, or -1 when outSize is
// positive and not larger than base64_length(count). outSize <= 0: the caller guarantees room.
int base64_encode_s(const void* bytes, int count, char* out, int outSize);
// Decodes standard base64 up to textLength characters, the first "=" or the first foreign
// character: the byte count, or -1 when outSize is positive and would be exceeded.
int base64_decode_s(const char* text, int textLength, uint8_t* out, int outSize);
// Debug dumps; compiled without effect.
void hex_printf(const void* bytes, int count);
void hex_printf2(const char* name, const void* bytes, int count);
void hex_printf_ex(const void* bytes, int count);
