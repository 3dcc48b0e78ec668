#include "Libs/Buffer.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "Libs/MD5.h"
#include "Libs/Memory.h"
#include "Libs/Platform.h"
#include "Libs/WAllocator.h"

namespace {

uint32_t readOffset(const Buffer* b) { return uint32_t(b->readCursor - b->start); }
uint32_t freeRoom(const Buffer* b) { return b->capacity - b->written; }

// Makes room for `count` more bytes at the write end: 0, -1 does not fit and no
// auto-grow, -2 growing failed.
int reserve(Buffer* b, uint32_t count)
{
  if (count <= freeRoom(b)) return 0;
  if (!b->autoGrow) return -1;
  return Buffer_Expand(b, count) == 0 ? 0 : -2;
}

void commit(Buffer* b, uint32_t count)
{
  b->written += count;
  b->unread += count;
  b->writeCursor = b->start + b->written;
}

// Appends a number through its big-endian codec; 0 or -1.
template <typename T, typename Codec>
int addNumber(Buffer* b, T value, Codec codec)
{
  if (reserve(b, sizeof(T)) != 0) return -1;
  commit(b, uint32_t(codec(&value, b->writeCursor)));
  return 0;
}

template <typename T, typename Codec>
int writeNumber(Buffer* b, uint32_t offset, T value, Codec codec)
{
  if (Buffer_ValidateSize(b, offset, sizeof(T)) != 0) return -1;
  return codec(&value, b->start + offset);
}

// Reads a number through its big-endian codec; 0, or 1 when it is not wholly there.
template <typename T, typename Codec>
int readNumber(Buffer* b, T* value, Codec codec)
{
  if (b->unread < sizeof(T)) return 1;
  T read{};
  uint32_t used = uint32_t(codec(b->readCursor, &read));
  b->readCursor += used;
  b->unread -= used;
  if (value) *value = read;
  return 0;
}

int u8ToBuffer(const uint8_t* v, uint8_t* out)
{
  *out = *v;
  return 1;
}
int parseU8(const uint8_t* in, uint8_t* v)
{
  *v = *in;
  return 1;
}

}  // namespace

// ---- set-up, state and growth ----

int Buffer_Allocate(Buffer* buffer, uint32_t size, uint8_t grow)
{
  auto* memory = static_cast<uint8_t*>(WAllocator_Alloc(size));
  if (!memory) {
    buffer->start = nullptr;
    return -1;
  }
  Buffer_Set(buffer, memory, size);
  buffer->ownsMemory = 1;
  buffer->expandStep = Buffer_ExpandStep;
  buffer->autoGrow = grow;
  return 0;
}

int Buffer_Set(Buffer* buffer, uint8_t* memory, uint32_t size)
{
  if (!memory) return -2;
  buffer->start = memory;
  buffer->capacity = size;
  buffer->ownsMemory = 0;
  buffer->autoGrow = 0;
  buffer->expandStep = 0;
  buffer->littleEndian = 0;
  Buffer_Reset(buffer);
  return 0;
}

void Buffer_SetExandSize(Buffer* buffer, uint32_t step) { buffer->expandStep = step; }

void Buffer_Reset(Buffer* buffer)
{
  buffer->written = 0;
  buffer->unread = 0;
  buffer->writeCursor = buffer->start;
  buffer->readCursor = buffer->start;
}

void Buffer_ResetRead(Buffer* buffer)
{
  buffer->readCursor = buffer->start;
  buffer->unread = buffer->written;
}

void Buffer_Free(Buffer* buffer)
{
  if (buffer->ownsMemory) WAllocator_Free(buffer->start);
  buffer->start = nullptr;
  buffer->capacity = 0;
  Buffer_Reset(buffer);
}

int Buffer_Expand(Buffer* buffer, uint32_t needed)
{
  if (!buffer->ownsMemory) return -2;
  uint64_t grown = uint64_t(buffer->capacity) + std::max(buffer->expandStep, needed);
  if (grown > UINT32_MAX) return -1;
  auto* memory = static_cast<uint8_t*>(WAllocator_Alloc(size_t(grown)));
  if (!memory) return -1;
  // The whole old block moves, so bytes already patched into the room are kept too.
  if (buffer->capacity) std::memcpy(memory, buffer->start, buffer->capacity);
  uint32_t read = readOffset(buffer);
  WAllocator_Free(buffer->start);
  buffer->start = memory;
  buffer->capacity = uint32_t(grown);
  buffer->writeCursor = memory + buffer->written;
  buffer->readCursor = memory + read;
  return 0;
}

int Buffer_ExpandTo(Buffer* buffer, uint32_t wanted)
{
  if (buffer->capacity >= wanted) return 0;
  return Buffer_Expand(buffer, wanted - buffer->capacity);
}

int Buffer_ValidateSize(Buffer* buffer, uint32_t offset, uint32_t count)
{
  uint64_t end = uint64_t(offset) + count;
  if (end <= buffer->capacity) return 0;
  if (buffer->autoGrow && end <= UINT32_MAX && Buffer_Expand(buffer, uint32_t(end - buffer->capacity)) == 0) return 0;
  return -1;
}

uint32_t Buffer_GetWriteAddress(const Buffer* buffer) { return buffer->written; }
uint8_t* Buffer_GetReadPtr(const Buffer* buffer) { return buffer->readCursor; }
uint32_t Buffer_GetReadAddress(const Buffer* buffer) { return readOffset(buffer); }

int Buffer_SetReadPtr(Buffer* buffer, uint8_t* pointer)
{
  if (pointer < buffer->start) return -1;
  if (pointer > buffer->writeCursor) return -2;
  if (buffer->written == 0 && pointer != buffer->start) return -3;
  buffer->readCursor = pointer;
  buffer->unread = uint32_t(buffer->writeCursor - pointer);
  return 0;
}

int Buffer_SetReadAddress(Buffer* buffer, uint32_t offset)
{
  if (offset > buffer->written) return -1;
  buffer->readCursor = buffer->start + offset;
  buffer->unread = buffer->written - offset;
  return 0;
}

int Buffer_ForwardRead(Buffer* buffer, uint32_t n)
{
  if (n > buffer->unread) return 1;
  buffer->readCursor += n;
  buffer->unread -= n;
  return 0;
}

int Buffer_ReverseRead(Buffer* buffer, uint32_t n)
{
  n = std::min(n, readOffset(buffer));
  buffer->readCursor -= n;
  buffer->unread += n;
  return 0;
}

int Buffer_ForwardWrite(Buffer* buffer, uint32_t n)
{
  if (n > freeRoom(buffer)) return -1;
  commit(buffer, n);
  return 0;
}

int Buffer_ReverseWrite(Buffer* buffer, uint32_t n)
{
  // Only bytes nobody has read yet may be taken back.
  if (n > buffer->unread) return -1;
  buffer->written -= n;
  buffer->unread -= n;
  buffer->writeCursor = buffer->start + buffer->written;
  return 0;
}

int Buffer_PushDataForward(Buffer* buffer, uint32_t n)
{
  if (int result = reserve(buffer, n); result != 0) return result;
  std::memmove(buffer->start + n, buffer->start, buffer->written);
  std::memset(buffer->start, 0, n);
  commit(buffer, n);
  return 0;
}

int Buffer_EndsWith(const Buffer* buffer, const uint8_t* bytes, uint32_t n)
{
  if (n == 0) return 1;
  if (buffer->written < n) return 0;
  return std::memcmp(buffer->writeCursor - n, bytes, n) == 0 ? 1 : 0;
}

uint8_t* Buffer_FindString(Buffer* buffer, const char* text)
{
  size_t length = std::strlen(text);
  if (length > buffer->unread) return nullptr;
  for (size_t at = 0; at + length <= buffer->unread; ++at) {
    uint8_t* candidate = buffer->readCursor + at;
    if (std::memcmp(candidate, text, length) == 0) {
      buffer->readCursor = candidate;
      buffer->unread -= uint32_t(at);
      return candidate;
    }
  }
  return nullptr;
}

void Buffer_GetHash(const Buffer* buffer, uint8_t hash[16])
{
  MD5Context context;
  MD5_Init(&context);
  MD5_Update(&context, buffer->start, buffer->written);
  MD5_Final(hash, &context);
}

void Buffer_Print(const Buffer* buffer)
{
  // A debug-level dump: debug calls are not compiled into the program.
  (void)buffer;
}

int Buffer_ReadFromFile(Buffer* buffer, const char* path)
{
  std::FILE* file = std::fopen(Platform_Path(path).c_str(), "rb");
  if (!file) return -1;
  int result = 0;
  long size = -1;
  if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
  if (size < 0 || std::fseek(file, 0, SEEK_SET) != 0) result = -3;
  uint8_t chunk[Buffer_FileChunk];
  for (long left = size; result == 0 && left > 0;) {
    size_t want = size_t(std::min<long>(left, Buffer_FileChunk));
    if (std::fread(chunk, 1, want, file) != want || Buffer_AddBuffer(buffer, chunk, uint32_t(want)) != 0) result = -3;
    left -= long(want);
  }
  if (std::fclose(file) != 0 && result == 0) result = -2;
  return result;
}

int Buffer_WriteToFile(const Buffer* buffer, const char* path)
{
  std::FILE* file = std::fopen(Platform_Path(path).c_str(), "wb");
  if (!file) return -1;
  int result = 0;
  for (uint32_t done = 0; done < buffer->written;) {
    size_t n = std::fwrite(buffer->start + done, 1, buffer->written - done, file);
    if (n == 0) {  // a write that moves nothing is an error, not something to retry
      result = -3;
      break;
    }
    done += uint32_t(n);
  }
  if (std::fclose(file) != 0 && result == 0) result = -2;
  return result;
}

// ---- appending ----

int Buffer_AddUInt8(Buffer* buffer, uint8_t value) { return addNumber(buffer, value, u8ToBuffer); }
int Buffer_AddUChar(Buffer* buffer, unsigned char value) { return Buffer_AddUInt8(buffer, value); }
int Buffer_AddInt8(Buffer* buffer, int8_t value) { return Buffer_AddUInt8(buffer, uint8_t(value)); }
int Buffer_AddChar(Buffer* buffer, char value) { return Buffer_AddUInt8(buffer, uint8_t(value)); }
int Buffer_AddBool(Buffer* buffer, int value) { return Buffer_AddUInt8(buffer, value == 1 ? 1 : 0); }
int Buffer_AddUInt16(Buffer* buffer, uint16_t value) { return addNumber(buffer, value, Memory_UInt16ToBuffer); }
int Buffer_AddInt16(Buffer* buffer, int16_t value) { return addNumber(buffer, value, Memory_Int16ToBuffer); }
int Buffer_AddUInt32(Buffer* buffer, uint32_t value) { return addNumber(buffer, value, Memory_UInt32ToBuffer); }
int Buffer_AddInt32(Buffer* buffer, int32_t value) { return addNumber(buffer, value, Memory_Int32ToBuffer); }
int Buffer_AddUInt64(Buffer* buffer, uint64_t value) { return addNumber(buffer, value, Memory_UInt64ToBuffer); }
int Buffer_AddInt64(Buffer* buffer, int64_t value) { return addNumber(buffer, value, Memory_Int64ToBuffer); }
int Buffer_AddFloat(Buffer* buffer, float value) { return addNumber(buffer, value, Memory_Float32ToBuffer); }
int Buffer_AddDouble(Buffer* buffer, double value) { return addNumber(buffer, value, Memory_Double64ToBuffer); }

int Buffer_AddBuffer(Buffer* buffer, const void* bytes, uint32_t count)
{
  if (count == 0) return 0;
  if (!bytes) return -1;
  if (int result = reserve(buffer, count); result != 0) return result;
  std::memcpy(buffer->writeCursor, bytes, count);
  commit(buffer, count);
  return 0;
}

int Buffer_AddBuffer_Debug(Buffer* buffer, const void* bytes, uint32_t count, const char*)
{
  return Buffer_AddBuffer(buffer, bytes, count);
}

int Buffer_AddString(Buffer* buffer, const char* text)
{
  return Buffer_AddBuffer(buffer, text, uint32_t(std::strlen(text) + 1));
}

int Buffer_AddString_Debug(Buffer* buffer, const char* text, const char*) { return Buffer_AddString(buffer, text); }

int Buffer_Addsprintf(Buffer* buffer, const char* format, ...)
{
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int length = std::vsnprintf(reinterpret_cast<char*>(buffer->writeCursor), freeRoom(buffer), format, args);
  va_end(args);
  int result = length;
  if (length < 0) {
    result = -1;
  } else if (uint32_t(length) + 1 > freeRoom(buffer)) {
    // The text and its NUL did not fit: grow by both and format again.
    if (!buffer->autoGrow)
      result = -2;
    else if (Buffer_Expand(buffer, uint32_t(length) + 1) != 0)
      result = -3;
    else if (std::vsnprintf(reinterpret_cast<char*>(buffer->writeCursor), freeRoom(buffer), format, again) != length)
      result = -4;
  }
  va_end(again);
  if (result >= 0) commit(buffer, uint32_t(length));
  return result;
}

uint32_t Buffer_AddBufferFill(Buffer* buffer, const void* bytes, uint32_t count)
{
  uint32_t n = std::min(count, freeRoom(buffer));
  if (n == 0) return 0;
  std::memcpy(buffer->writeCursor, bytes, n);
  commit(buffer, n);
  return n;
}

// ---- writing at an offset ----

int Buffer_WriteUInt8(Buffer* buffer, uint32_t offset, uint8_t value)
{
  return writeNumber(buffer, offset, value, u8ToBuffer);
}
int Buffer_WriteUChar(Buffer* buffer, uint32_t offset, unsigned char value)
{
  return Buffer_WriteUInt8(buffer, offset, value);
}
int Buffer_WriteInt8(Buffer* buffer, uint32_t offset, int8_t value)
{
  return Buffer_WriteUInt8(buffer, offset, uint8_t(value));
}
int Buffer_WriteChar(Buffer* buffer, uint32_t offset, char value)
{
  return Buffer_WriteUInt8(buffer, offset, uint8_t(value));
}
int Buffer_WriteBool(Buffer* buffer, uint32_t offset, int value)
{
  return Buffer_WriteUInt8(buffer, offset, value == 1 ? 1 : 0);
}
int Buffer_WriteUInt16(Buffer* buffer, uint32_t offset, uint16_t value)
{
  return writeNumber(buffer, offset, value, Memory_UInt16ToBuffer);
}
int Buffer_WriteInt16(Buffer* buffer, uint32_t offset, int16_t value)
{
  return writeNumber(buffer, offset, value, Memory_Int16ToBuffer);
}
int Buffer_WriteUInt32(Buffer* buffer, uint32_t offset, uint32_t value)
{
  return writeNumber(buffer, offset, value, Memory_UInt32ToBuffer);
}
int Buffer_WriteInt32(Buffer* buffer, uint32_t offset, int32_t value)
{
  return writeNumber(buffer, offset, value, Memory_Int32ToBuffer);
}
int Buffer_WriteUInt64(Buffer* buffer, uint32_t offset, uint64_t value)
{
  return writeNumber(buffer, offset, value, Memory_UInt64ToBuffer);
}
int Buffer_WriteInt64(Buffer* buffer, uint32_t offset, int64_t value)
{
  return writeNumber(buffer, offset, value, Memory_Int64ToBuffer);
}
int Buffer_WriteFloat(Buffer* buffer, uint32_t offset, float value)
{
  return writeNumber(buffer, offset, value, Memory_Float32ToBuffer);
}
int Buffer_WriteDouble(Buffer* buffer, uint32_t offset, double value)
{
  return writeNumber(buffer, offset, value, Memory_Double64ToBuffer);
}

int Buffer_WriteBuffer(Buffer* buffer, uint32_t offset, const void* bytes, uint32_t count)
{
  if (Buffer_ValidateSize(buffer, offset, count) != 0) return -1;
  if (count) std::memcpy(buffer->start + offset, bytes, count);
  return int(count);
}

int Buffer_WriteString(Buffer* buffer, uint32_t offset, const char* text)
{
  return Buffer_WriteBuffer(buffer, offset, text, uint32_t(std::strlen(text) + 1));
}

// ---- reading ----

int Buffer_ReadUInt8(Buffer* buffer, uint8_t* value) { return readNumber(buffer, value, parseU8); }
int Buffer_ReadInt8(Buffer* buffer, int8_t* value)
{
  return Buffer_ReadUInt8(buffer, reinterpret_cast<uint8_t*>(value));
}

int Buffer_ReadBool(Buffer* buffer, uint8_t* value)
{
  uint8_t byte = 0;
  if (Buffer_ReadUInt8(buffer, &byte) != 0) return 1;
  if (value) *value = byte == 1 ? 1 : 0;
  return 0;
}

int Buffer_ReadUInt16(Buffer* buffer, uint16_t* value) { return readNumber(buffer, value, Memory_ParseUInt16); }
int Buffer_ReadInt16(Buffer* buffer, int16_t* value) { return readNumber(buffer, value, Memory_ParseInt16); }
int Buffer_ReadUInt32(Buffer* buffer, uint32_t* value) { return readNumber(buffer, value, Memory_ParseUInt32); }
int Buffer_ReadInt32(Buffer* buffer, int32_t* value) { return readNumber(buffer, value, Memory_ParseInt32); }
int Buffer_ReadUInt64(Buffer* buffer, uint64_t* value) { return readNumber(buffer, value, Memory_ParseUInt64); }
int Buffer_ReadInt64(Buffer* buffer, int64_t* value) { return readNumber(buffer, value, Memory_ParseInt64); }
int Buffer_ReadFloat(Buffer* buffer, float* value) { return readNumber(buffer, value, Memory_ParseFloat32); }
int Buffer_ReadDouble(Buffer* buffer, double* value) { return readNumber(buffer, value, Memory_ParseDouble64); }

uint32_t Buffer_ReadBuffer(Buffer* buffer, void* dest, uint32_t n)
{
  uint32_t count = Buffer_ReadBuffer_Peek(buffer, dest, n);
  buffer->readCursor += count;
  buffer->unread -= count;
  return count;
}

uint32_t Buffer_ReadBuffer_Peek(const Buffer* buffer, void* dest, uint32_t n)
{
  uint32_t count = std::min(n, buffer->unread);
  if (count) std::memcpy(dest, buffer->readCursor, count);
  return count;
}

int Buffer_ReadString(Buffer* buffer, char** text)
{
  auto* end = static_cast<uint8_t*>(std::memchr(buffer->readCursor, 0, buffer->unread));
  if (!end) {
    buffer->readCursor += buffer->unread;
    buffer->unread = 0;
    if (text) *text = nullptr;
    return 1;
  }
  if (text) *text = reinterpret_cast<char*>(buffer->readCursor);
  uint32_t used = uint32_t(end - buffer->readCursor) + 1;
  buffer->readCursor += used;
  buffer->unread -= used;
  return 0;
}

int Buffer_ReadStringBuffer(Buffer* buffer, char* dest, uint32_t size)
{
  if (size == 0) return 1;
  for (uint32_t i = 0;; ++i) {
    if (buffer->unread == 0 || i == size - 1) {
      dest[i] = '\0';
      return 1;
    }
    char c = char(*buffer->readCursor++);
    --buffer->unread;
    dest[i] = c;
    if (c == '\0') return 0;
  }
}
