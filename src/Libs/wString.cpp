#include "Libs/wString.h"

#include "Libs/FolderPath.h"
#include "Libs/Platform.h"
#include "Libs/SystemClock.h"
#include "Libs/WAllocator.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>

char g_StringBuffer[kStringBufferSize];
char g_TimeBuffer[kTimeBufferSize];

namespace {

void SetLength(wString* s, uint32_t length)
{
  s->length = length;
  s->lengthCopy = length;
}

void SetStorage(wString* s, char* storage, uint32_t capacity)
{
  s->storage = storage;
  s->text = storage;
  s->bytes = reinterpret_cast<uint8_t*>(storage);
  s->capacity = capacity;
}

// Makes room for n more bytes and the NUL; 0, or -1 with the text unchanged.
int Grow(wString* s, uint64_t n)
{
  if (!s->storage || s->growthStep == 0) return -1;
  if (static_cast<uint64_t>(s->capacity) - s->length >= n + 2) return 0;
  const uint64_t step = s->growthStep;
  const uint64_t added = n < step ? step : step * (n / step + 1);
  const uint64_t capacity = s->capacity + added;
  if (capacity >= UINT32_MAX) return -1;
  auto* storage = static_cast<char*>(WAllocator_Calloc(capacity + 1));
  if (!storage) return -1;
  std::memcpy(storage, s->storage, s->length);
  WAllocator_Free(s->storage);
  SetStorage(s, storage, static_cast<uint32_t>(capacity));
  return 0;
}

struct FileCloser {
  void operator()(FILE* f) const
  {
    fflush(f);
    fclose(f);
  }
};
using FileHandle = std::unique_ptr<FILE, FileCloser>;

FileHandle OpenResolved(const char* path, const char* mode)
{
  if (!path) return nullptr;
  return FileHandle(fopen(Platform_Path(Folder_GetFullPath(path)).c_str(), mode));
}

int WriteToFile(wString* s, const char* path, uint32_t seconds, const char* mode)
{
  if (!s || !s->storage) return -2;
  FileHandle file = OpenResolved(path, mode);
  if (!file) return -2;
  const uint64_t limit = seconds ? seconds : kWStringDefaultFileSeconds;
  const uint64_t start = SystemMonotonic();
  uint32_t done = 0;
  int failedWrites = 0;
  while (done < s->length) {
    if (SystemMonotonic() >= start + limit) return -4;
    const size_t moved = fwrite(s->storage + done, 1, s->length - done, file.get());
    if (moved > 0) {
      done += static_cast<uint32_t>(moved);
    } else if (++failedWrites >= kWStringWriteAttempts) {
      return -3;
    } else {
      clearerr(file.get());
    }
  }
  return 0;
}

}  // namespace

int wString_Initialize(wString* s, uint32_t capacity)
{
  if (!s) return -1;
  *s = wString{};
  if (capacity == 0 || capacity == UINT32_MAX) return -1;
  auto* storage = static_cast<char*>(WAllocator_Calloc(static_cast<size_t>(capacity) + 1));
  if (!storage) return -1;
  SetStorage(s, storage, capacity);
  s->growthStep = capacity;
  return 0;
}

int wString_Append(wString* s, const void* bytes, uint32_t count)
{
  if (!bytes) return 0;
  if (!s || !s->storage) return -1;
  const size_t n = count ? count : std::strlen(static_cast<const char*>(bytes));
  if (n == 0) return 0;
  if (Grow(s, n) != 0) return -1;
  std::memcpy(s->storage + s->length, bytes, n);
  SetLength(s, s->length + static_cast<uint32_t>(n));
  s->storage[s->length] = '\0';
  return 0;
}

int wString_Put(wString* s, const char* text) { return wString_Append(s, text, 0); }

int wString_Set(wString* s, const char* text)
{
  if (!text) return 0;
  wString_Clear(s);
  return wString_Put(s, text);
}

void wString_Clear(wString* s)
{
  if (!s || !s->storage) return;
  std::memset(s->storage, 0, static_cast<size_t>(s->capacity) + 1);
  SetLength(s, 0);
}

int wString_sprintf(wString* s, const char* format, ...)
{
  if (!s || !s->storage || !format) return -1;
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const size_t room = s->capacity > s->length ? s->capacity - s->length - 1 : 0;
  int result = 0;
  const int written = vsnprintf(s->storage + s->length, room, format, args);
  if (written < 0) {
    result = -2;
  } else if (static_cast<size_t>(written) >= room) {
    // Formatting into too small a room may have left a cut text: restore the NUL first.
    s->storage[s->length] = '\0';
    if (Grow(s, static_cast<uint64_t>(written)) != 0)
      result = -1;
    else if (vsnprintf(s->storage + s->length, s->capacity - s->length - 1, format, again) < 0)
      result = -2;
  }
  va_end(again);
  va_end(args);
  if (result != 0) {
    s->storage[s->length] = '\0';
    return result;
  }
  SetLength(s, s->length + static_cast<uint32_t>(written));
  s->storage[s->length] = '\0';
  return 0;
}

int wString_AppendToFile(wString* s, const char* path, uint32_t seconds)
{
  return WriteToFile(s, path, seconds, "a+b");
}

int wString_SaveToFile(wString* s, const char* path, uint32_t seconds) { return WriteToFile(s, path, seconds, "w+b"); }

int wString_ReadFromFile(wString* s, const char* path, uint32_t seconds)
{
  if (!s || !s->storage) return -1;
  // Read-only: a file the process may not write can still be loaded.
  FileHandle file = OpenResolved(path, "rb");
  if (!file) return -1;
  if (fseek(file.get(), 0, SEEK_END) != 0) return -3;
  const long size = ftell(file.get());
  if (size < 0) return -3;
  if (size == 0 || Grow(s, static_cast<uint64_t>(size)) != 0) return -2;
  rewind(file.get());
  const uint64_t limit = seconds ? seconds : kWStringDefaultFileSeconds;
  const uint64_t start = SystemMonotonic();
  size_t done = 0;
  int emptyReads = 0;
  while (done < static_cast<size_t>(size)) {
    if (SystemMonotonic() >= start + limit) return -4;
    const size_t got = fread(s->storage + s->length, 1, static_cast<size_t>(size) - done, file.get());
    if (got > 0) {
      done += got;
      SetLength(s, s->length + static_cast<uint32_t>(got));
      emptyReads = 0;
    } else if (++emptyReads >= kWStringEmptyReads) {
      return -3;
    } else {
      clearerr(file.get());
    }
  }
  s->storage[s->length] = '\0';
  return 0;
}

void wString_Dispose(wString* s)
{
  if (!s) return;
  WAllocator_Free(s->storage);
  SetStorage(s, nullptr, 0);
  SetLength(s, 0);
}

void strToLower(char* text)
{
  if (!text) return;
  for (; *text; ++text)
    *text = static_cast<char>(std::tolower(static_cast<unsigned char>(*text)));
}

int strcmpi(const char* a, const char* b)
{
  const auto* x = reinterpret_cast<const unsigned char*>(a);
  const auto* y = reinterpret_cast<const unsigned char*>(b);
  for (;; ++x, ++y) {
    const int cx = std::tolower(*x);
    const int cy = std::tolower(*y);
    if (cx != cy || cx == 0) return cx - cy;
  }
}

namespace {

// tolower, with the second byte of UTF-8 Ä, Å, Ö folded onto that of ä, å, ö.
int FoldByte(unsigned char byte, int previous)
{
  if (previous == 0xC3) {
    switch (byte) {
      case 0x84: return 0xA4;
      case 0x85: return 0xA5;
      case 0x96: return 0xB6;
      default: break;
    }
  }
  return std::tolower(byte);
}

}  // namespace

int strncmpi(const char* a, const char* b, int n)
{
  const auto* x = reinterpret_cast<const unsigned char*>(a);
  const auto* y = reinterpret_cast<const unsigned char*>(b);
  int previousX = -1;
  int previousY = -1;
  int difference = 0;
  for (int i = 0; i < n; ++i) {
    const int cx = FoldByte(x[i], previousX);
    const int cy = FoldByte(y[i], previousY);
    difference = cx - cy;
    if (difference != 0 || x[i] == 0) break;
    previousX = cx;
    previousY = cy;
  }
  return difference;
}

int strEndsWith(const char* text, const char* suffix)
{
  if (!text || !suffix) return 0;
  const size_t t = std::strlen(text);
  const size_t s = std::strlen(suffix);
  return t >= s && std::memcmp(text + t - s, suffix, s) == 0 ? 1 : 0;
}

char* strdup_(const char* text)
{
  if (!text) return nullptr;
  const size_t n = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(WAllocator_Alloc(n));
  if (copy) std::memcpy(copy, text, n);
  return copy;
}

void strset(char** owned, const char* text)
{
  if (!owned || !text) return;
  char* copy = strdup_(text);
  if (!copy) return;
  WAllocator_Free(*owned);
  *owned = copy;
}

namespace {

int HexDigit(char c)
{
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(char c)
{
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

int hex_parse_string(const char* text, uint8_t* out, int maximum, int* consumed)
{
  if (!text || (!out && maximum > 0)) return -1;
  int position = 0;
  int stored = 0;
  while (text[position] != '\0' && text[position + 1] != '\0' && stored < maximum) {
    if (text[position] == ':') {
      ++position;
      continue;
    }
    // At most two hex digits, as "%02x" reads them.
    const int high = HexDigit(text[position]);
    if (high < 0) return -1;
    const int low = HexDigit(text[position + 1]);
    out[stored++] = static_cast<uint8_t>(low < 0 ? high : high * 16 + low);
    position += 2;
  }
  if (consumed) *consumed = position;
  return stored;
}

char* hex_toString(const void* bytes, size_t count)
{
  if (count >= kHexToStringMaxBytes || (!bytes && count > 0)) return nullptr;
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto* in = static_cast<const uint8_t*>(bytes);
  for (size_t i = 0; i < count; ++i) {
    g_StringBuffer[2 * i] = kDigits[in[i] >> 4];
    g_StringBuffer[2 * i + 1] = kDigits[in[i] & 0x0F];
  }
  g_StringBuffer[2 * count] = '\0';
  return g_StringBuffer;
}

int base64_length(int count) { return count <= 0 ? 0 : 4 * ((count + 2) / 3); }

int base64_encode_s(const void* bytes, int count, char* out, int outSize)
{
  if (!out || count < 0 || (!bytes && count > 0)) return -1;
  if (outSize > 0 && outSize <= base64_length(count)) return -1;
  const auto* in = static_cast<const uint8_t*>(bytes);
  int length = 0;
  for (int i = 0; i < count; i += 3) {
    const int left = std::min(3, count - i);
    const uint32_t group = (static_cast<uint32_t>(in[i]) << 16) |
                           (left > 1 ? static_cast<uint32_t>(in[i + 1]) << 8 : 0) | (left > 2 ? in[i + 2] : 0);
    out[length++] = kBase64Alphabet[(group >> 18) & 0x3F];
    out[length++] = kBase64Alphabet[(group >> 12) & 0x3F];
    out[length++] = left > 1 ? kBase64Alphabet[(group >> 6) & 0x3F] : '=';
    out[length++] = left > 2 ? kBase64Alphabet[group & 0x3F] : '=';
  }
  out[length] = '\0';
  return length;
}

int base64_decode_s(const char* text, int textLength, uint8_t* out, int outSize)
{
  if (!text || textLength < 0) return -1;
  int produced = 0;
  auto store = [&](uint8_t byte) {
    if (outSize > 0 && produced >= outSize) return false;
    if (out) out[produced] = byte;
    ++produced;
    return true;
  };
  uint32_t group = 0;
  int inGroup = 0;
  for (int i = 0; i < textLength; ++i) {
    const int value = Base64Value(text[i]);
    if (value < 0) break;  // "=" or a foreign character ends the text
    group = (group << 6) | static_cast<uint32_t>(value);
    if (++inGroup == 4) {
      if (!store(static_cast<uint8_t>(group >> 16)) || !store(static_cast<uint8_t>(group >> 8)) ||
          !store(static_cast<uint8_t>(group)))
        return -1;
      group = 0;
      inGroup = 0;
    }
  }
  // A final group of k = 2 or 3 characters gives k - 1 bytes.
  if (inGroup >= 2) {
    group <<= 6 * (4 - inGroup);
    if (!store(static_cast<uint8_t>(group >> 16))) return -1;
    if (inGroup == 3 && !store(static_cast<uint8_t>(group >> 8))) return -1;
  }
  return produced;
}

void hex_printf(const void*, int) {}
void hex_printf2(const char*, const void*, int) {}
void hex_printf_ex(const void*, int) {}
