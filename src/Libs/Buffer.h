// Buffer: the byte container of the message stack and of every binary format.
//
// Bytes are appended at the write end (Buffer_Add*), consumed from the read cursor
// (Buffer_Read*) and patched at an absolute offset without moving either (Buffer_Write*).
// Numbers are big-endian. A Buffer either owns heap memory (Buffer_Allocate), which it may
// grow by the larger of 64 bytes and what an append needs, or works inside its caller's
// memory (Buffer_Set) and never grows.
//
// Result codes by family:
//   Add*:    0 appended; -1 does not fit (or growing failed for the fixed-width appends);
//            Buffer_AddBuffer/AddString: -1 does not fit and no auto-grow, -2 growing failed.
//   Write*:  the bytes written; -1 does not fit.
//   Read* of numbers: 0 read; 1 not wholly there (nothing consumed).
// A failed append or write leaves the Buffer as it was.
#pragma once

#include <cstdint>

struct ComValue;
struct ComID;

// Least growth step of owned memory.
inline constexpr uint32_t Buffer_ExpandStep = 64;
// Chunk size of Buffer_ReadFromFile.
inline constexpr uint32_t Buffer_FileChunk = 255;

struct Buffer {
  uint8_t* start;        // first byte of the memory
  uint32_t capacity;     // bytes of memory at start
  uint8_t* writeCursor;  // start + written
  uint8_t* readCursor;   // next byte to read
  uint32_t written;      // bytes appended so far
  uint32_t unread;       // bytes from readCursor to the write end
  uint8_t ownsMemory;    // 1: start is ours (freed, may grow)
  uint8_t autoGrow;      // 1: appending past capacity may grow
  int32_t littleEndian;  // always 0: every Buffer is big-endian
  uint32_t expandStep;   // least growth: 64 for owned memory, 0 for caller memory
};

// Set-up, state and growth.
// Owned memory of `size` bytes; 0, -1 out of memory.
int Buffer_Allocate(Buffer* buffer, uint32_t size, uint8_t grow);
// Caller memory, never grown; 0, -2 for null memory.
int Buffer_Set(Buffer* buffer, uint8_t* memory, uint32_t size);
void Buffer_SetExandSize(Buffer* buffer, uint32_t step);
void Buffer_Reset(Buffer* buffer);
void Buffer_ResetRead(Buffer* buffer);
// Frees owned memory; caller memory is left alone. The Buffer is empty afterwards.
void Buffer_Free(Buffer* buffer);
// Grows owned memory by the larger of expandStep and `needed`; 0, -1 out of memory
// (unchanged), -2 caller memory. Does not look at autoGrow.
int Buffer_Expand(Buffer* buffer, uint32_t needed);
int Buffer_ExpandTo(Buffer* buffer, uint32_t wanted);
// 0 when offset + count fits (growing by the shortfall when autoGrow is set); -1 otherwise.
int Buffer_ValidateSize(Buffer* buffer, uint32_t offset, uint32_t count);
uint32_t Buffer_GetWriteAddress(const Buffer* buffer);
uint8_t* Buffer_GetReadPtr(const Buffer* buffer);
uint32_t Buffer_GetReadAddress(const Buffer* buffer);
// 0; -1 before start, -2 beyond the write end, -3 nothing written and not start.
int Buffer_SetReadPtr(Buffer* buffer, uint8_t* pointer);
// 0; -1 when the offset is beyond `written` (unchanged).
int Buffer_SetReadAddress(Buffer* buffer, uint32_t offset);
// 0; 1 when fewer than n bytes are unread (nothing skipped).
int Buffer_ForwardRead(Buffer* buffer, uint32_t n);
// Moves the read cursor back by n, at most to start; 0.
int Buffer_ReverseRead(Buffer* buffer, uint32_t n);
// Counts n bytes behind the write end as written; -1 past capacity; 0.
int Buffer_ForwardWrite(Buffer* buffer, uint32_t n);
// Drops the last n written bytes, which must still be unread; -1 otherwise (unchanged); 0.
int Buffer_ReverseWrite(Buffer* buffer, uint32_t n);
// Moves the written bytes n places on and zero-fills the first n; 0, -1 does not fit and
// no auto-grow, -2 growing failed.
int Buffer_PushDataForward(Buffer* buffer, uint32_t n);
// 1 when the last n written bytes equal `bytes` (n 0 always matches), else 0.
int Buffer_EndsWith(const Buffer* buffer, const uint8_t* bytes, uint32_t n);
// Finds the text in the unread bytes; moves the read cursor to it and returns it, or null.
uint8_t* Buffer_FindString(Buffer* buffer, const char* text);
// MD5 of the written bytes.
void Buffer_GetHash(const Buffer* buffer, uint8_t hash[16]);
// Hex dump of the written bytes at debug level.
void Buffer_Print(const Buffer* buffer);
// Appends a whole file; 0, -1 cannot open, -2 closing failed, -3 read failed or refused.
int Buffer_ReadFromFile(Buffer* buffer, const char* path);
// Writes the written bytes to a file; 0, -1 cannot open, -2 closing failed, -3 write failed.
int Buffer_WriteToFile(const Buffer* buffer, const char* path);

// Appending.
int Buffer_AddUInt8(Buffer* buffer, uint8_t value);
int Buffer_AddUChar(Buffer* buffer, unsigned char value);
int Buffer_AddInt8(Buffer* buffer, int8_t value);
int Buffer_AddChar(Buffer* buffer, char value);
int Buffer_AddBool(Buffer* buffer, int value);
int Buffer_AddUInt16(Buffer* buffer, uint16_t value);
int Buffer_AddInt16(Buffer* buffer, int16_t value);
int Buffer_AddUInt32(Buffer* buffer, uint32_t value);
int Buffer_AddInt32(Buffer* buffer, int32_t value);
int Buffer_AddUInt64(Buffer* buffer, uint64_t value);
int Buffer_AddInt64(Buffer* buffer, int64_t value);
int Buffer_AddFloat(Buffer* buffer, float value);
int Buffer_AddDouble(Buffer* buffer, double value);
int Buffer_AddBuffer(Buffer* buffer, const void* bytes, uint32_t count);
int Buffer_AddBuffer_Debug(Buffer* buffer, const void* bytes, uint32_t count, const char* where);
// The text and its NUL.
int Buffer_AddString(Buffer* buffer, const char* text);
int Buffer_AddString_Debug(Buffer* buffer, const char* text, const char* where);
// The formatted text without its NUL (left behind it in the room); the text length,
// -1 formatting failed, -2 does not fit and no auto-grow, -3 growing failed,
// -4 formatting failed after growing.
int Buffer_Addsprintf(Buffer* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));
// As many bytes as fit in the free room, never growing; the count appended.
uint32_t Buffer_AddBufferFill(Buffer* buffer, const void* bytes, uint32_t count);
// The 16-byte packed form of a device identifier (implemented beside the identifier,
// Communication/ComID.cpp).
int Buffer_AddComID(Buffer* buffer, const ComID* id);

// Writing at an absolute offset from start; the bytes written, or -1.
int Buffer_WriteUInt8(Buffer* buffer, uint32_t offset, uint8_t value);
int Buffer_WriteUChar(Buffer* buffer, uint32_t offset, unsigned char value);
int Buffer_WriteInt8(Buffer* buffer, uint32_t offset, int8_t value);
int Buffer_WriteChar(Buffer* buffer, uint32_t offset, char value);
int Buffer_WriteBool(Buffer* buffer, uint32_t offset, int value);
int Buffer_WriteUInt16(Buffer* buffer, uint32_t offset, uint16_t value);
int Buffer_WriteInt16(Buffer* buffer, uint32_t offset, int16_t value);
int Buffer_WriteUInt32(Buffer* buffer, uint32_t offset, uint32_t value);
int Buffer_WriteInt32(Buffer* buffer, uint32_t offset, int32_t value);
int Buffer_WriteUInt64(Buffer* buffer, uint32_t offset, uint64_t value);
int Buffer_WriteInt64(Buffer* buffer, uint32_t offset, int64_t value);
int Buffer_WriteFloat(Buffer* buffer, uint32_t offset, float value);
int Buffer_WriteDouble(Buffer* buffer, uint32_t offset, double value);
int Buffer_WriteBuffer(Buffer* buffer, uint32_t offset, const void* bytes, uint32_t count);
int Buffer_WriteString(Buffer* buffer, uint32_t offset, const char* text);

// Reading.
int Buffer_ReadUInt8(Buffer* buffer, uint8_t* value);
int Buffer_ReadInt8(Buffer* buffer, int8_t* value);
// The flag is 1 only for the byte value 1.
int Buffer_ReadBool(Buffer* buffer, uint8_t* value);
int Buffer_ReadUInt16(Buffer* buffer, uint16_t* value);
int Buffer_ReadInt16(Buffer* buffer, int16_t* value);
int Buffer_ReadUInt32(Buffer* buffer, uint32_t* value);
int Buffer_ReadInt32(Buffer* buffer, int32_t* value);
int Buffer_ReadUInt64(Buffer* buffer, uint64_t* value);
int Buffer_ReadInt64(Buffer* buffer, int64_t* value);
int Buffer_ReadFloat(Buffer* buffer, float* value);
int Buffer_ReadDouble(Buffer* buffer, double* value);
// Copies up to n unread bytes; the count copied.
uint32_t Buffer_ReadBuffer(Buffer* buffer, void* dest, uint32_t n);
// As Buffer_ReadBuffer without moving the cursor.
uint32_t Buffer_ReadBuffer_Peek(const Buffer* buffer, void* dest, uint32_t n);
// A NUL-terminated text in place: 0 and *text inside the Buffer; 1 and null when no NUL
// is left (the remaining bytes are then consumed).
int Buffer_ReadString(Buffer* buffer, char** text);
// Copies a text into dest[size]: 0 when its NUL was copied; 1 when nothing is unread or
// the array is full first (dest then NUL-terminated, the bytes copied stay consumed).
int Buffer_ReadStringBuffer(Buffer* buffer, char* dest, uint32_t size);
// 0 unpacked; -1 fewer than 16 bytes unread; -3 the bytes do not unpack.
int Buffer_ReadComID(Buffer* buffer, ComID* id);

// Wire form of ComValue (implemented beside the value, Communication/ComValue.cpp): the
// type byte, then the value big-endian (NONE and IP: nothing).
// A STRING is first cut to 127 characters in the caller's value.
// 0; -1 the type byte cannot be appended; else the value append's code.
int Buffer_AddComValue(Buffer* buffer, ComValue* value);
// Wire-form reader results.
enum Buffer_ComValueResult : int {
  Buffer_ComValue_Ok = 0,
  Buffer_ComValue_Short = 1,         // a number cut short, or a BUFFER count of 130 or more
  Buffer_ComValue_Truncated = -1,    // BOOL, STRING, BUFFER, UUID, E48ID or MAC cut short
  Buffer_ComValue_Empty = -2,        // nothing left to read (value untouched)
  Buffer_ComValue_UnknownType = -3,  // type code above 17
};
// Reads one wire-form value; clears it first unless nothing is left.
int Buffer_ReadComValue(Buffer* buffer, ComValue* value);
// Reads the value bytes of the value's current type.
int Buffer_LoadFromBuffer(Buffer* buffer, ComValue* value);
