// Shared helpers of the time-series tests: values, times, hand-made headers and file paths.
#pragma once

#include "Libs/Communication/ComValue.h"
#include "Libs/Memory.h"
#include "Libs/crc.h"
#include "Libs/uuid.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace series_test {

constexpr const char* kUuid = "5f0c2a8e-1b7d-4c3e-9a6f-0d1e2f3a4b5c";
constexpr const char* kOtherUuid = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
// 2026-01-01T00:00:00Z
constexpr uint64_t kDay = 1767225600000;
constexpr uint64_t kHour = 3600000;

inline std::string SeriesPath(const char* uuidText = kUuid) { return std::string("TS/") + uuidText + ".ts"; }
inline std::string MetaPath(const char* uuidText = kUuid) { return std::string("TS/") + uuidText + ".json"; }
// A copy set aside at the wall-clock time ms.
inline std::string CopyPath(uint64_t ms, const char* uuidText = kUuid)
{
  return SeriesPath(uuidText) + "." + std::to_string(ms) + ".bad";
}

// A value from its text form ("UI16(5)").
inline ComValue Value(const char* text)
{
  ComValue value{};
  ComValue_Parse(text, &value);
  return value;
}

struct Header {
  uint8_t version = 3;
  uint64_t start = kDay;
  uint64_t end = kDay;
  uint64_t interval = 1000;
  uint64_t capacity = 0;
  uint64_t ringStart = 0;
  uint8_t type = ComValue_Type_UI32;
  const char* unit = "";
};

// The header bytes as the format lays them out (68 bytes, or 52 below version 3), with a
// correct CRC-16/X-25.
inline std::string HeaderBytes(const Header& h, const char* uuidText = kUuid)
{
  const bool v3 = h.version >= 3;
  std::string bytes(v3 ? 68 : 52, '\0');
  auto* p = reinterpret_cast<uint8_t*>(bytes.data());
  p[0] = h.version;
  uuid id{};
  uuid_Parse(&id, uuidText);
  std::memcpy(p + 1, id.bytes, 16);
  Memory_UInt64ToBuffer(&h.start, p + 17);
  Memory_UInt64ToBuffer(&h.end, p + 25);
  Memory_UInt64ToBuffer(&h.interval, p + 33);
  size_t at = 41;
  if (v3) {
    Memory_UInt64ToBuffer(&h.capacity, p + 41);
    Memory_UInt64ToBuffer(&h.ringStart, p + 49);
    at = 57;
  }
  p[at] = h.type;
  std::memcpy(p + at + 1, h.unit, std::min<size_t>(std::strlen(h.unit), 8));
  const uint16_t crc = crc16(0xFFFF, p + 1, at + 8);
  Memory_UInt16ToBuffer(&crc, p + at + 9);
  return bytes;
}

inline uint64_t U64At(const std::string& bytes, size_t at)
{
  uint64_t value = 0;
  Memory_ParseUInt64(reinterpret_cast<const uint8_t*>(bytes.data()) + at, &value);
  return value;
}

inline uint8_t ByteAt(const std::string& bytes, size_t at) { return static_cast<uint8_t>(bytes.at(at)); }

}  // namespace series_test
