// Writes a linear FLOAT series file TS/<uuid>.ts byte by byte in the stored layout (version 3
// header, blocks of 8 big-endian values, a valid byte and a second byte), so tests and
// benches can lay down months of history without a synced write per value.
#pragma once

#include "Libs/Memory.h"
#include "Libs/crc.h"
#include "Libs/uuid.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace vorn_test {

// values[i] belongs to the slot start + i * interval; NaN leaves the slot empty.
inline std::string FloatSeriesBytes(const char* uuidText, uint64_t start, uint64_t interval,
                                    const std::vector<float>& values)
{
  constexpr size_t kHeader = 68;
  constexpr size_t kBlock = 8 * 4 + 2;
  const size_t blocks = (values.size() + 7) / 8;
  std::string bytes(kHeader + blocks * kBlock, '\0');
  auto* p = reinterpret_cast<uint8_t*>(bytes.data());
  p[0] = 3;
  uuid id{};
  uuid_Parse(&id, uuidText);
  std::memcpy(p + 1, id.bytes, 16);
  const uint64_t end = start + blocks * 8 * interval;
  const uint64_t zero = 0;
  Memory_UInt64ToBuffer(&start, p + 17);
  Memory_UInt64ToBuffer(&end, p + 25);
  Memory_UInt64ToBuffer(&interval, p + 33);
  Memory_UInt64ToBuffer(&zero, p + 41);
  Memory_UInt64ToBuffer(&zero, p + 49);
  p[57] = 10;  // FLOAT
  const uint16_t crc = crc16(0xFFFF, p + 1, 65);
  Memory_UInt16ToBuffer(&crc, p + 66);
  for (size_t i = 0; i < values.size(); ++i) {
    if (std::isnan(values[i])) continue;
    uint8_t* block = p + kHeader + (i / 8) * kBlock;
    uint32_t raw = 0;
    std::memcpy(&raw, &values[i], 4);
    Memory_UInt32ToBuffer(&raw, block + (i % 8) * 4);
    block[32] = static_cast<uint8_t>(block[32] | (1u << (i % 8)));
  }
  return bytes;
}

// The file under folder (the working folder by default).
inline void WriteFloatSeries(const std::string& folder, const char* uuidText, uint64_t start, uint64_t interval,
                             const std::vector<float>& values)
{
  const std::string ts = folder + "/TS";
  mkdir(folder.c_str(), 0755);
  mkdir(ts.c_str(), 0755);
  const std::string bytes = FloatSeriesBytes(uuidText, start, interval, values);
  FILE* file = std::fopen((ts + "/" + uuidText + ".ts").c_str(), "wb");
  if (!file) return;
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
}

}  // namespace vorn_test
