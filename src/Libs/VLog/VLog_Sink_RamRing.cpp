#include "Libs/VLog/VLog_Sink_RamRing.h"

#include <algorithm>
#include <array>
#include <cstring>

VLog_Sink g_VLog_Sink_RamRing = {"ramring", VLOG_LEVEL_TRC, VLog_Sink_RamRing_Write, nullptr, nullptr};

namespace {

struct RamRing {
  std::array<uint8_t, VLOG_RAMRING_SIZE> bytes{};
  size_t writePos = 0;
  size_t readPos = 0;  // oldest record
  size_t used = 0;
  uint32_t count = 0;
  uint32_t dropped = 0;
};

RamRing s_ring;
char s_line[VLOG_LINE_SIZE];

void Reset()
{
  s_ring.writePos = 0;
  s_ring.readPos = 0;
  s_ring.used = 0;
  s_ring.count = 0;
}

uint8_t ByteAt(size_t pos) { return s_ring.bytes[pos % VLOG_RAMRING_SIZE]; }

// Both copies take at most the ring's size and wrap once: two block copies, no per-byte
// arithmetic on the path every log call takes.
void CopyOut(size_t pos, char* out, size_t n)
{
  pos %= VLOG_RAMRING_SIZE;
  const size_t first = std::min(n, VLOG_RAMRING_SIZE - pos);
  std::memcpy(out, s_ring.bytes.data() + pos, first);
  std::memcpy(out + first, s_ring.bytes.data(), n - first);
}

void CopyIn(const uint8_t* data, size_t n)
{
  const size_t first = std::min(n, VLOG_RAMRING_SIZE - s_ring.writePos);
  std::memcpy(s_ring.bytes.data() + s_ring.writePos, data, first);
  std::memcpy(s_ring.bytes.data(), data + first, n - first);
  s_ring.writePos = (s_ring.writePos + n) % VLOG_RAMRING_SIZE;
}

// Length stored in the header of the record at pos.
size_t LengthAt(size_t pos) { return ByteAt(pos + 1) | (static_cast<size_t>(ByteAt(pos + 2)) << 8); }

void DropOldest()
{
  const size_t recordSize = std::min(VLOG_RAMRING_HEADER + LengthAt(s_ring.readPos), s_ring.used);
  s_ring.readPos = (s_ring.readPos + recordSize) % VLOG_RAMRING_SIZE;
  s_ring.used -= recordSize;
  s_ring.count--;
  s_ring.dropped++;
}

}  // namespace

void VLog_Sink_RamRing_Initialize(int minLevel)
{
  g_VLog_Sink_RamRing.min_level = minLevel;
  Reset();
  s_ring.dropped = 0;
  VLog_AddSink(&g_VLog_Sink_RamRing);
}

void VLog_Sink_RamRing_Write(VLog_Sink*, const VLogRecord* record)
{
  const size_t length = std::min<size_t>(VLog_FormatLine(record, s_line, sizeof s_line), 65535);
  if (length == 0) return;
  if (length > VLOG_RAMRING_SIZE - VLOG_RAMRING_HEADER) {
    s_ring.dropped++;
    return;
  }
  while (VLOG_RAMRING_SIZE - s_ring.used < length + VLOG_RAMRING_HEADER) {
    if (s_ring.count == 0 || s_ring.used < VLOG_RAMRING_HEADER) {
      Reset();
      break;
    }
    DropOldest();
  }
  const uint8_t header[VLOG_RAMRING_HEADER] = {static_cast<uint8_t>(record->level), static_cast<uint8_t>(length & 0xFF),
                                               static_cast<uint8_t>(length >> 8)};
  CopyIn(header, sizeof header);
  CopyIn(reinterpret_cast<const uint8_t*>(s_line), length);
  s_ring.used += VLOG_RAMRING_HEADER + length;
  s_ring.count++;
}

uint32_t VLog_Sink_RamRing_Count() { return s_ring.count; }
uint32_t VLog_Sink_RamRing_DroppedCount() { return s_ring.dropped; }

void VLog_Sink_RamRing_Dump(VLog_Sink* sink, int minLevel)
{
  if (!sink || !sink->write) return;
  char line[VLOG_LINE_SIZE];
  size_t pos = s_ring.readPos;
  size_t left = s_ring.used;
  for (uint32_t i = 0; i < s_ring.count && left >= VLOG_RAMRING_HEADER; ++i) {
    const int level = ByteAt(pos);
    const size_t length = LengthAt(pos);
    if (VLOG_RAMRING_HEADER + length > left) break;
    if (level >= minLevel) {
      const size_t shown = std::min(length, sizeof line - 1);
      CopyOut(pos + VLOG_RAMRING_HEADER, line, shown);
      line[shown] = '\0';
      VLogRecord raw{};
      raw.level = level;
      raw.text = line;
      raw.length = static_cast<uint16_t>(shown);
      sink->write(sink, &raw);
    }
    pos = (pos + VLOG_RAMRING_HEADER + length) % VLOG_RAMRING_SIZE;
    left -= VLOG_RAMRING_HEADER + length;
  }
}
