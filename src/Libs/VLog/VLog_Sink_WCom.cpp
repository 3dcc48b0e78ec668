#include "Libs/VLog/VLog_Sink_WCom.h"

#include <cstring>

VLog_Sink_WCom_Ring g_VLog_Sink_WCom_Ring{};
VLog_Sink g_VLog_Sink_WCom = {"wcom", VLOG_LEVEL_TRC, VLog_Sink_WCom_Write, nullptr, nullptr};

namespace {

VLog_Sink_WCom_Ring& s_ring = g_VLog_Sink_WCom_Ring;

uint8_t ByteAt(uint32_t pos) { return s_ring.bytes[pos % VLOG_WCOM_RING_SIZE]; }

void Put(uint32_t pos, const void* data, size_t n)
{
  const auto* bytes = static_cast<const uint8_t*>(data);
  pos %= VLOG_WCOM_RING_SIZE;
  const size_t head = n < VLOG_WCOM_RING_SIZE - pos ? n : VLOG_WCOM_RING_SIZE - pos;
  std::memcpy(s_ring.bytes + pos, bytes, head);
  std::memcpy(s_ring.bytes, bytes + head, n - head);
}

// The send cursor restarts at the oldest record when it has fallen behind it.
void RecheckSendCursor()
{
  if (s_ring.count < s_ring.sendSeq - s_ring.first) {
    s_ring.sendSeq = s_ring.first;
    s_ring.sendPos = s_ring.readPos;
  }
}

void EvictOldest()
{
  uint32_t size = (ByteAt(s_ring.readPos + 1) | ByteAt(s_ring.readPos + 2) << 8) + VLOG_WCOM_HEADER;
  if (size > s_ring.used)
    size = s_ring.used;
  s_ring.readPos = (s_ring.readPos + size) % VLOG_WCOM_RING_SIZE;
  s_ring.used -= size;
  --s_ring.count;
  ++s_ring.dropped;
  ++s_ring.first;
  RecheckSendCursor();
}

void Reset()
{
  s_ring.writePos = s_ring.readPos = s_ring.sendPos = 0;
  s_ring.first += s_ring.count;
  s_ring.sendSeq = s_ring.first;
  s_ring.used = s_ring.count = 0;
}

} // namespace

void VLog_Sink_WCom_Initialize(int minLevel)
{
  std::memset(&s_ring, 0, sizeof s_ring);
  g_VLog_Sink_WCom.min_level = minLevel;
  VLog_AddSink(&g_VLog_Sink_WCom);
}

void VLog_Sink_WCom_Write(VLog_Sink*, const VLogRecord* record)
{
  static char s_line[VLOG_LINE_SIZE];
  const char* text;
  size_t length;
  if (!record->tag && record->text) {
    text = record->text;
    length = record->length;
  } else {
    length = VLog_FormatLine(record, s_line, sizeof s_line);
    text = s_line;
  }
  if (length == 0)
    return;
  if (length > VLOG_WCOM_LINE_MAX)
    length = VLOG_WCOM_LINE_MAX;

  while (s_ring.used + length + VLOG_WCOM_HEADER > VLOG_WCOM_RING_SIZE && s_ring.count > 0) {
    if (s_ring.used > 2)
      EvictOldest();
    else
      Reset();
  }
  const uint8_t header[VLOG_WCOM_HEADER] = {static_cast<uint8_t>(record->level), static_cast<uint8_t>(length & 0xFF),
                                            static_cast<uint8_t>(length >> 8)};
  Put(s_ring.writePos, header, sizeof header);
  Put(s_ring.writePos + VLOG_WCOM_HEADER, text, length);
  const uint32_t size = static_cast<uint32_t>(length + VLOG_WCOM_HEADER);
  s_ring.writePos = (s_ring.writePos + size) % VLOG_WCOM_RING_SIZE;
  s_ring.used += size;
  ++s_ring.count;
}

void VLog_Sink_WCom_Clear()
{
  s_ring.first += s_ring.count;
  s_ring.count = s_ring.used = 0;
  s_ring.readPos = s_ring.writePos;
  s_ring.sendSeq = s_ring.first;
  s_ring.sendPos = s_ring.writePos;
}

uint32_t VLog_Sink_WCom_Count() { return s_ring.count; }

uint32_t VLog_Sink_WCom_DroppedCount() { return s_ring.dropped; }
