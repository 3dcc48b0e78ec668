#include "Libs/Replay/ReplaySession.h"

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "Libs/Buffer.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Folder.h"
#include "Libs/Platform.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComSession.h"
#include "Libs/wCom/wComTransport.h"
#include "Libs/wString.h"
#include "core/VornCore.h"

namespace {

constexpr const char* kTag = "ReplaySession";

bool MethodIs(const ComMessage* message, const char* name)
{
  return std::strcmp(reinterpret_cast<const char*>(message->method.data), name) == 0;
}

// Sends an answer of the given bytes to a request: 0, or the failed step's code (the
// answer is discarded).
int Answer(ReplaySession* session, ComMessage* request, const uint8_t* bytes, size_t length)
{
  ComMessage* answer = nullptr;
  int result = wComSession_CreateResponseMessage(session->session, int(length), request, &answer);
  if (result != 0) return result;
  if ((result = Buffer_AddBuffer(&answer->body, bytes, uint32_t(length))) == 0 &&
      (result = wComSession_SendMessage(session->session, answer, ReplaySession_ANSWER_TIMEOUT_MS, 1, nullptr,
                                        nullptr)) == 0)
    return 0;
  wComSession_DestroyMessage(session->session, answer);
  return result;
}

ReplaySessionSeries* FindLoaded(ReplaySession* session, const char* uuidText)
{
  for (LinkedListNode* node = session->loaded.first; node; node = node->next) {
    auto* loaded = static_cast<ReplaySessionSeries*>(node->item);
    if (std::strcmp(loaded->uuidText, uuidText) == 0) return loaded;
  }
  return nullptr;
}

void Heartbeat(ReplaySession* session, ComMessage* message, uint64_t now)
{
  session->expires = now + ReplaySession_LIFETIME_MS;
  if (message->type != ComMessage_Type_Request) return;
  const uint8_t alive[] = {ReplaySession_VERSION};
  if (const int sent = Answer(session, message, alive, sizeof alive); sent != 0)
    VLOG(VLOG_LEVEL_ERR, kTag, "ReplaySession Heartbeat send failed: %i", sent);
}

// Only a series that is open or has its file is acquired: acquiring a missing one would
// leave an empty file behind for every uuid a client names.
bool SeriesExists(const uuid& id)
{
  if (TimeSeriesRegistry_Find(id.text, nullptr) == 0) return true;
  char path[TimeSeries_PATH_SIZE];
  std::snprintf(path, sizeof path, "%s/%s.ts", TimeSeries_FOLDER, id.text);
  struct stat info {};
  return ::stat(Platform_Path(Folder_GetFullPath(path)).c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         info.st_size > 0;
}

// The series already held by the session, or else acquired as a reader and kept: its
// handle, or none. One hold per series however often it is loaded.
TimeSeries* Load(ReplaySession* session, const uuid& id)
{
  if (const ReplaySessionSeries* held = FindLoaded(session, id.text)) return held->series;
  if (!SeriesExists(id)) return nullptr;
  TimeSeries* series = nullptr;
  const int acquired = TimeSeriesRegistry_Acquire(id.text, TimeSeriesRegistry_READER, &series);
  if (acquired < 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "ReplaySession: TimeSeriesRegistry_Acquire failed: %i", acquired);
    return nullptr;
  }
  if (acquired == TimeSeriesRegistry_NEW) {  // there was no such series
    TimeSeriesRegistry_Release(id.text, TimeSeriesRegistry_READER);
    return nullptr;
  }
  auto* loaded = static_cast<ReplaySessionSeries*>(WAllocator_Calloc(sizeof(ReplaySessionSeries)));
  if (loaded) loaded->uuidText = strdup_(id.text);
  if (!loaded || !loaded->uuidText || LinkedList_AddLast(&session->loaded, loaded) != 0) {
    if (loaded) WAllocator_Free(loaded->uuidText);
    WAllocator_Free(loaded);
    TimeSeriesRegistry_Release(id.text, TimeSeriesRegistry_READER);
    return nullptr;
  }
  loaded->series = series;
  return series;
}

void ReceiveLoad(ReplaySession* session, ComMessage* message)
{
  uint8_t version = 0;
  if (Buffer_ReadUInt8(&message->body, &version) != 0 || version != ReplaySession_VERSION) return;
  uint8_t bytes[16];
  if (Buffer_ReadBuffer(&message->body, bytes, sizeof bytes) != sizeof bytes) {
    VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "ReplaySession_BinaryReceived: Failed to read load ID");
    return;
  }
  uuid id;
  uuid_Set(&id, bytes);
  std::array<uint8_t, 64> answer{};
  Buffer body;
  Buffer_Set(&body, answer.data(), uint32_t(answer.size()));
  Buffer_AddUInt8(&body, ReplaySession_VERSION);
  if (TimeSeries* series = Load(session, id)) {
    char unit[TimeSeries_UNIT_SIZE + 1] = {};
    std::memcpy(unit, series->unit, TimeSeries_UNIT_SIZE);
    Buffer_AddUInt8(&body, 0);
    Buffer_AddUInt64(&body, series->start);
    Buffer_AddUInt64(&body, TimeSeries_GetEndTime(series));
    Buffer_AddUInt64(&body, series->interval);
    Buffer_AddUInt8(&body, series->type);
    Buffer_AddString(&body, unit);
  } else {
    Buffer_AddInt8(&body, -1);
  }
  if (const int sent = Answer(session, message, answer.data(), body.written); sent != 0)
    VLOG(VLOG_LEVEL_ERR, kTag, "ReplaySession load response send failed: %i", sent);
}

int8_t SetFrame(ReplaySession* session, ComMessage* message)
{
  uint8_t version = 0;
  if (Buffer_ReadUInt8(&message->body, &version) != 0) return ReplaySession_Frame_SHORT;
  if (version != ReplaySession_VERSION) return ReplaySession_Frame_VERSION;
  uint8_t bytes[16];
  uint64_t from = 0, to = 0;
  if (Buffer_ReadBuffer(&message->body, bytes, sizeof bytes) != sizeof bytes ||
      Buffer_ReadUInt64(&message->body, &from) != 0 || Buffer_ReadUInt64(&message->body, &to) != 0)
    return ReplaySession_Frame_SHORT;
  uuid id;
  uuid_Set(&id, bytes);
  const ReplaySessionSeries* loaded = FindLoaded(session, id.text);
  if (to < from || !loaded || loaded->series->interval == 0) return ReplaySession_Frame_REFUSED;
  const uint64_t interval = loaded->series->interval;
  const uint64_t start = from / interval * interval;
  const uint64_t end = (to / interval + 1) * interval;
  const uint64_t slots = (end - start) / interval;
  if (slots < 2 || slots > UINT32_MAX / 2) return ReplaySession_Frame_REFUSED;
  session->current = loaded->series;
  session->rangeStart = start;
  session->rangeEnd = end;
  ReplaySession_StartWalk(session, uint32_t(slots));
  session->active = 1;
  session->nextFrame = 0;
  return ReplaySession_Frame_STARTED;
}

// A frame that cannot be sent is discarded; the walk has moved on.
void SendFrameMessage(ReplaySession* session, ComMessage* frame)
{
  if (wComSession_SendMessage(session->session, frame, ReplaySession_FRAME_TIMEOUT_MS, 1, nullptr, nullptr) != 0)
    wComSession_DestroyMessage(session->session, frame);
}

void SendEndFrame(ReplaySession* session)
{
  ComMessage* frame = nullptr;
  if (wComSession_CreateMessage(session->session, nullptr, ComMessage_Type_UnAck, "EndFrame", 1, &frame) != 0) return;
  Buffer_AddUInt8(&frame->body, ReplaySession_VERSION);
  SendFrameMessage(session, frame);
}

// One visited slot as a frame entry: its start time and the stored value; false when the
// slot holds no readable value.
bool Entry(ReplaySession* session, uint32_t slot, Buffer* entry)
{
  uint64_t time = session->rangeStart + uint64_t(slot) * session->current->interval;
  ComValue value;
  ComValue_Clear(&value);
  if (TimeSeries_GetValue(session->current, &time, &value, TimeSeries_MODE_EXACT) != TimeSeries_GET_FOUND) return false;
  return Buffer_AddUInt64(entry, time) == 0 && Buffer_AddComValue(entry, &value) == 0;
}

void SendFrame(ReplaySession* session)
{
  ComMessage* frame = nullptr;
  if (wComSession_CreateMessage(session->session, nullptr, ComMessage_Type_UnAck, "Frame", -1, &frame) != 0) return;
  const wComDevice* device = session->session->device;
  const int room = device && device->transport ? wComTransport_GetMaxSize(device->transport, frame) : 0;
  const uint32_t limit = room > int(ReplaySession_HEADER_RESERVE) ? uint32_t(room) - ReplaySession_HEADER_RESERVE : 0;
  Buffer_AddUInt8(&frame->body, ReplaySession_VERSION);
  Buffer_AddUInt8(&frame->body, 0);
  uint32_t visited = 0;
  std::array<uint8_t, 160> bytes{};
  while ((session->carried >= 0 || !session->done) && frame->body.written + ReplaySession_FRAME_MARGIN <= limit &&
         visited < ReplaySession_MAX_FRAME_SLOTS) {
    uint32_t slot = 0;
    if (session->carried >= 0) {
      slot = uint32_t(session->carried);
      session->carried = -1;
    } else if (!ReplaySession_Step(session, &slot)) {
      continue;
    }
    Buffer entry;
    Buffer_Set(&entry, bytes.data(), uint32_t(bytes.size()));
    if (Entry(session, slot, &entry)) {
      // A long text value that no longer fits goes first into the next frame.
      if (frame->body.written + entry.written > limit) {
        session->carried = slot;
        break;
      }
      Buffer_AddBuffer(&frame->body, bytes.data(), entry.written);
    }
    visited++;
  }
  Buffer_WriteUInt8(&frame->body, 1, uint8_t(visited));
  if (visited == 0) {
    wComSession_DestroyMessage(session->session, frame);
    return;
  }
  SendFrameMessage(session, frame);
}

}  // namespace

int ReplaySession_Initialize(ReplaySession** out, wComSession* parent, const ComValue* remote)
{
  if (!out) return ReplaySession_INIT_NO_OUT;
  auto* session = static_cast<ReplaySession*>(WAllocator_Calloc(sizeof(ReplaySession)));
  if (!session) return ReplaySession_INIT_NO_MEMORY;
  uuid_Generate(&session->id);
  if (remote) session->remote = *remote;
  LinkedList_Initialize(&session->loaded);
  session->carried = -1;
  ComValue channel;
  ComValue_Clear(&channel);
  channel.type = ComValue_Type_UUID;
  channel.length = 16;
  std::memcpy(channel.data, session->id.bytes, 16);
  const int spawned = parent ? wComSession_Spawn(parent, ReplaySession_SESSION_TYPE, nullptr, &channel,
                                                 &session->remote, &session->session)
                             : -2;
  if (spawned != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "wComSession_Spawn failed: %i", spawned);
    LinkedList_Dispose(&session->loaded);
    WAllocator_Free(session);
    return ReplaySession_INIT_SPAWN;
  }
  session->session->user = session;
  session->session->binaryHandler = ReplaySession_BinaryReceived;
  session->session->jsonHandler = nullptr;
  session->session->nextMessage = nullptr;
  *out = session;
  return ReplaySession_INIT_OK;
}

void ReplaySession_Dispose(ReplaySession** pointer)
{
  if (!pointer || !*pointer) return;
  ReplaySession* session = *pointer;
  while (auto* loaded = static_cast<ReplaySessionSeries*>(LinkedList_RemoveFirst(&session->loaded))) {
    TimeSeriesRegistry_Release(loaded->uuidText, TimeSeriesRegistry_READER);
    WAllocator_Free(loaded->uuidText);
    WAllocator_Free(loaded);
  }
  LinkedList_Dispose(&session->loaded);
  if (session->session) {
    if (session->session->parent)
      wComSession_Unspawn(session->session->parent, session->session);
    else
      VornCore_UnSpawnSession(session->session);
  }
  WAllocator_Free(session);
  *pointer = nullptr;
}

int ReplaySession_BinaryReceived(void* user, ComMessage* message, uint64_t now)
{
  auto* session = static_cast<ReplaySession*>(user);
  if (!session || !message) return 0;
  // The channel is known to every node that sees it: only the client is served.
  if (session->remote.type == ComValue_Type_NONE || ComValue_Compare(&message->src, &session->remote) != 0) return 1;
  if (message->method.type != ComValue_Type_STRING) return 0;
  if (MethodIs(message, "Heartbeat")) {
    Heartbeat(session, message, now);
  } else if (MethodIs(message, "load")) {
    ReceiveLoad(session, message);
  } else if (MethodIs(message, "SetFrame")) {
    const uint8_t answer[] = {ReplaySession_VERSION, uint8_t(SetFrame(session, message))};
    if (const int sent = Answer(session, message, answer, sizeof answer); sent != 0)
      VLOG(VLOG_LEVEL_ERR, kTag, "ReplaySession SetFrame send failed: %i", sent);
  } else {
    return 0;
  }
  return 1;
}

int ReplaySession_Work(ReplaySession* session, uint64_t now)
{
  if (session->expires == 0) session->expires = now + ReplaySession_LIFETIME_MS;
  if (now >= session->expires) return 1;
  if (!session->active || now <= session->nextFrame) return 0;
  if (session->done && session->carried < 0) {
    SendEndFrame(session);
    session->active = 0;
    return 0;
  }
  session->nextFrame = now + ReplaySession_FRAME_PERIOD_MS;
  SendFrame(session);
  return 0;
}

void ReplaySession_StartWalk(ReplaySession* session, uint32_t slots)
{
  uint32_t walk = 2;
  while (walk < slots)
    walk = (walk - 1) * 2 + 1;
  session->slots = slots;
  session->walkSlots = walk;
  session->step = walk - 1;
  session->multiplier = 0;
  session->done = 0;
  session->carried = -1;
}

int ReplaySession_Step(ReplaySession* session, uint32_t* slot)
{
  if (session->done || session->step == 0) {
    session->done = 1;
    return 0;
  }
  uint32_t& s = session->step;
  uint32_t& k = session->multiplier;
  const uint32_t q = (session->walkSlots - 1) / s;
  uint32_t m = 0;
  if (q == 1) {
    if (k == 0) {
      k = 1;
      m = 0;
    } else {
      m = k * s;
      k = 1;
      s /= 2;
    }
  } else if (q == 2) {
    m = k * s;
    k = 0;
    s /= 2;
  } else {
    k = (q == 4 && k == 0) ? 1 : k + 2;
    if (k > q) {
      if (s == 1) {
        session->done = 1;
        return 0;
      }
      k = 1;
      s /= 2;
    }
    m = k * s;
  }
  if (s == 0) session->done = 1;
  if (m >= session->slots) return 0;  // beyond the range: a slot of the larger walk only
  *slot = m;
  return 1;
}
