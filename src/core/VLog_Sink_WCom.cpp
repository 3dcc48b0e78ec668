#include "core/VLog_Sink_WCom.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "Libs/Gate.h"
#include "core/VornCore.h"

VLog_Sink_WCom_Ring g_VLog_Sink_WCom_Ring{};
VLog_Sink_WCom_Stream g_VLog_Sink_WCom_Stream{};
VLog_Sink g_VLog_Sink_WCom = {"wcom", VLOG_LEVEL_TRC, VLog_Sink_WCom_Write, nullptr, nullptr};

namespace {

constexpr const char* kTag = "VLogWCom";

VLog_Sink_WCom_Ring& s_ring = g_VLog_Sink_WCom_Ring;
VLog_Sink_WCom_Stream& s_stream = g_VLog_Sink_WCom_Stream;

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
  if (size > s_ring.used) size = s_ring.used;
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

// Length of the valid UTF-8 sequence at the start of text, or 0 when it is not one.
size_t Utf8SequenceLength(std::span<const unsigned char> text)
{
  const unsigned char lead = text[0];
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF)
    length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
  } else
    return 0;
  if (text.size() < length || text[1] < low || text[1] > high) return 0;
  for (size_t i = 2; i < length; ++i)
    if (text[i] < 0x80 || text[i] > 0xBF) return 0;
  return length;
}

// Replaces every byte that does not begin a valid UTF-8 sequence with '?'.
void MakeUtf8(std::span<char> text)
{
  auto bytes = std::span(reinterpret_cast<unsigned char*>(text.data()), text.size());
  for (size_t i = 0; i < bytes.size();) {
    const size_t length = Utf8SequenceLength(bytes.subspan(i));
    if (length == 0) {
      bytes[i++] = '?';
      continue;
    }
    i += length;
  }
}

json_t* StateJSON()
{
  return json_pack("{s:I, s:I, s:I, s:I, s:b, s:i, s:i}", "count", static_cast<json_int_t>(s_ring.count), "dropped",
                   static_cast<json_int_t>(s_ring.dropped), "first", static_cast<json_int_t>(s_ring.first), "next",
                   static_cast<json_int_t>(static_cast<uint32_t>(s_ring.first + s_ring.count)), "streaming",
                   s_stream.stream.streaming ? 1 : 0, "level", std::max(VLog_GetGlobalLevel(), VLOG_COMPILE_LEVEL),
                   "compileLevel", VLOG_COMPILE_LEVEL);
}

// "level": 0 with nothing to change or the level set; else -1 and the error text as reply.
int SetLevel(const json_t* body, json_t** reply)
{
  const json_t* value = json_object_get(body, "level");
  if (!value) return 0;
  int level = -1;
  if (json_is_string(value)) {
    if (VLog_LevelFromString(json_string_value(value), &level) != 0) level = -1;
  } else if (json_is_integer(value)) {
    const json_int_t number = json_integer_value(value);
    level = number >= VLOG_LEVEL_TRC && number <= VLOG_LEVEL_OFF ? static_cast<int>(number) : -1;
  }
  if (level < VLOG_COMPILE_LEVEL || level > VLOG_LEVEL_FTL) {
    *reply = json_string("Invalid log level, or below the level this firmware was compiled with");
    return -1;
  }
  if (VornCore_SetLogLevel(level) != 0) {
    *reply = json_string("Could not save the log level to config.json");
    return -1;
  }
  return 0;
}

// Sends the line at the send cursor. 1 when the cursor may move past it (sent or given
// up), 0 when it stays; *stop ends this pump.
bool PumpLine(bool* stop)
{
  static char s_line[VLOG_LINE_SIZE];
  const uint32_t pos = s_ring.sendPos;
  const int level = ByteAt(pos);
  const size_t length = ByteAt(pos + 1) | ByteAt(pos + 2) << 8;
  const size_t copied = std::min(length, VLOG_LINE_SIZE - 1);
  for (size_t i = 0; i < copied; ++i)
    s_line[i] = static_cast<char>(ByteAt(pos + VLOG_WCOM_HEADER + static_cast<uint32_t>(i)));
  s_line[copied] = '\0';
  MakeUtf8(std::span(s_line, copied));

  json_t* body =
      json_pack("{s:I, s:i, s:s}", "seq", static_cast<json_int_t>(s_ring.sendSeq), "level", level, "line", s_line);
  const int pushed = body ? wComStream_Push(&s_stream.stream, "line", body) : -2;
  json_decref(body);
  switch (pushed) {
    case 0: s_stream.failures = 0; return true;
    case -1:  // not created: tried again at the next pump
      *stop = true;
      return false;
    case -2:  // no body: given up
      ++s_ring.dropped;
      return true;
    default:
      *stop = true;
      if (++s_stream.failures < VLOG_WCOM_MAX_SEND_FAILURES) return false;
      s_stream.failures = 0;
      ++s_ring.dropped;
      return true;
  }
}

// Every method counts as contact; "read"/"load" send from the oldest line held again.
template <int Method>
int StreamMethod(void*, ComMessage* message, json_t*, json_t** reply, uint64_t now)
{
  wComStream_Heard(&s_stream.stream, message, now, Method);
  if (Method == wComStream_Method_READ) {
    s_ring.sendSeq = s_ring.first;
    s_ring.sendPos = s_ring.readPos;
  }
  *reply = StateJSON();
  return 0;
}

int ClearMethod(void*, ComMessage* message, json_t*, json_t** reply, uint64_t now)
{
  wComStream_Heard(&s_stream.stream, message, now, wComStream_Method_STATUS);
  VLog_Sink_WCom_Clear();
  *reply = StateJSON();
  return 0;
}

int LevelMethod(void*, ComMessage* message, json_t* body, json_t** reply, uint64_t now)
{
  wComStream_Heard(&s_stream.stream, message, now, wComStream_Method_STATUS);
  if (const int result = SetLevel(body, reply); result != 0) return result;
  *reply = StateJSON();
  return 0;
}

constexpr ComponentSession_Method kMethods[] = {
    {"read", Gate_Scope_USER, StreamMethod<wComStream_Method_READ>},
    {"load", Gate_Scope_USER, StreamMethod<wComStream_Method_READ>},
    {"clear", Gate_Scope_USER, ClearMethod},
    {"stop", Gate_Scope_USER, StreamMethod<wComStream_Method_STOP>},
    {"status", Gate_Scope_USER, StreamMethod<wComStream_Method_STATUS>},
    {"level", Gate_Scope_USER, LevelMethod},
};

constexpr ComponentSession_Table kSession{.identity = VLOG_WCOM_CHANNEL,
                                          .sessionType = VLOG_WCOM_SESSION_TYPE,
                                          .encrypted = true,
                                          .clearRefusal = -1,
                                          .methods = kMethods,
                                          .requestsOnly = true};

}  // namespace

void VLog_Sink_WCom_Initialize(int minLevel)
{
  std::memset(&s_ring, 0, sizeof s_ring);
  // The session and the task, when they exist, stay the stream's.
  s_stream.stream.streaming = 0;
  ComValue_Clear(&s_stream.stream.destination);
  s_stream.stream.lastHeard = s_stream.stream.nextPump = 0;
  s_stream.failures = 0;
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
  if (length == 0) return;
  if (length > VLOG_WCOM_LINE_MAX) length = VLOG_WCOM_LINE_MAX;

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

int VLog_Sink_WCom_Start()
{
  static constexpr wComStream_Config k_config = {&kSession, "VLogWCom", VLog_Sink_WCom_TaskFunc};
  int spawned = 0;
  const int result = wComStream_Start(&s_stream.stream, &k_config, &spawned);
  if (result < 0) VLOG(VLOG_LEVEL_ERR, kTag, "VLog_Sink_WCom_Start: VornCore_SpawnSession failed: %i", spawned);
  return result;
}

void VLog_Sink_WCom_Dispose()
{
  wComStream_Dispose(&s_stream.stream);
  s_stream.failures = 0;
}

int VLog_Sink_WCom_JSONMessageReceived(void* user, ComMessage* message, json_t* body, json_t** reply, uint64_t now)
{
  return ComponentSession_Answer(&kSession, user, message, body, reply, now);
}

void VLog_Sink_WCom_TaskFunc(StateMachineTask*, uint64_t now)
{
  if (!wComStream_Due(&s_stream.stream, now, VLOG_WCOM_PUMP_PERIOD_MS)) {
    wComStream_SuspendUntilDue(&s_stream.stream, now);
    return;
  }
  bool stop = false;
  for (int i = 0; i < VLOG_WCOM_PUMP_LINES && !stop; ++i) {
    RecheckSendCursor();
    if (s_ring.sendSeq == s_ring.first + s_ring.count) break;
    const uint32_t seq = s_ring.sendSeq;
    const uint32_t size = (ByteAt(s_ring.sendPos + 1) | ByteAt(s_ring.sendPos + 2) << 8) + VLOG_WCOM_HEADER;
    // Sending may log, and logging may evict this very line: move on only from where we were.
    if (PumpLine(&stop) && s_ring.sendSeq == seq) {
      ++s_ring.sendSeq;
      s_ring.sendPos = (s_ring.sendPos + size) % VLOG_WCOM_RING_SIZE;
    }
  }
}
