#include "Libs/wCom/wComDevice.h"

#include <jansson.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "Libs/Auth/Auth_Client_Record.h"
#include "Libs/Communication/ComKey.h"
#include "Libs/Communication/ComPrivateKey.h"
#include "Libs/DateTimeMS.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/WAllocator.h"
#include "Libs/uuid.h"
#include "Libs/wCom/wComSegmentReceiver.h"
#include "Libs/wCom/wComSegmentSender.h"
#include "Libs/wCom/wComSession_Record.h"
#include "Libs/wCom/wComTransport.h"
#include "core/VornCore.h"

namespace {

bool IsNone(const ComValue& v) { return v.type == ComValue_Type_NONE; }
bool Equal(const ComValue& a, const ComValue& b) { return ComValue_Compare(&a, &b) == 0; }
bool MethodIs(const ComMessage* m, const char* name)
{
  return m->method.type == ComValue_Type_STRING &&
         std::strncmp(reinterpret_cast<const char*>(m->method.data), name, sizeof(m->method.data)) == 0;
}

// A text member of the core configuration, empty when missing or not a text.
std::string ConfigText(json_t* config, const char* key)
{
  json_t* v = config != nullptr ? json_object_get(config, key) : nullptr;
  return json_is_string(v) ? json_string_value(v) : "";
}

void AnswerDiscover(wComDevice* d, ComMessage* request)
{
  ComMessage* answer = nullptr;
  if (wComDevice_CreateResponseMessage(d, -1, request, &answer) != 0) return;
  Buffer* b = &answer->body;
  Buffer_AddUInt8(b, 1);
  // The node field carries the device's own id when that is a UUID, else zeros.
  std::array<uint8_t, 16> node{};
  if (d->ownId.type == ComValue_Type_UUID) std::memcpy(node.data(), d->ownId.data, node.size());
  Buffer_AddBuffer(b, node.data(), node.size());
  json_t* config = nullptr;
  VornCore_ReadConfig(&config);
  Buffer_AddString(b, ConfigText(config, "name").c_str());
  Buffer_AddString(b, ConfigText(config, "area").c_str());
  json_decref(config);
  for (LinkedListNode* n = d->sessions.first; n != nullptr; n = n->next) {
    auto* s = static_cast<wComSession*>(n->item);
    if (!IsNone(s->remote) && !Equal(s->remote, request->src)) continue;
    Buffer_AddBuffer(b, s->type.bytes, 16);
    Buffer_AddComValue(b, &s->identity);
    Buffer_AddComValue(b, &s->channel);
  }
  if (wComDevice_SendMessage(d, answer, wComDevice_ANSWER_TIMEOUT, 0) != 0) wComDevice_DestroyMessage(d, answer);
}

// "Sign": a challenge any peer may send. Returns false when the version is wrong (the
// message then goes no further).
bool AnswerSign(wComDevice* d, ComMessage* request)
{
  uint8_t version = 0;
  if (Buffer_ReadUInt8(&request->body, &version) != 0 || version != 1) return false;
  uint8_t length = 0;
  if (Buffer_ReadUInt8(&request->body, &length) != 0 || length > request->body.unread) return true;
  if (d->ownId.type != ComValue_Type_UUID) return true;
  char idText[37];
  uuid_ToString(d->ownId.data, idText);
  Auth_ClientKey* entry = nullptr;
  if (Auth_ClientKeySlots_AddKey(idText, wComDevice_OWN_KEY_TAG, &entry) != 0 || entry == nullptr ||
      entry->privateKey == nullptr || ComPrivateKey_IsValid(entry->privateKey) != 1)
    return true;  // no valid private record: no answer at all

  std::array<uint8_t, 1024> signature{};
  int8_t code = wComDevice_Sign_OK;
  size_t signatureLength = signature.size();
  // The signature size follows from the record's size code, which is stored in clear:
  // a key whose signature cannot be announced in one byte is refused before unlocking.
  if (ComKey_Sign_Size_Value(entry->privateKey->keySize) >= 256) {
    code = wComDevice_Sign_TOO_LONG;
  } else {
    ComKey* key = Auth_ClientKeySlots_AddAndUnlockKey(idText, wComDevice_OWN_KEY_TAG);
    if (key == nullptr) return true;
    const uint8_t* data = Buffer_GetReadPtr(&request->body);
    if (ComKey_CreateSignature(key, data, length, signature.data(), &signatureLength) != 0)
      code = wComDevice_Sign_FAILED;
    else if (signatureLength >= 256)
      code = wComDevice_Sign_TOO_LONG;
  }
  Buffer_ForwardRead(&request->body, length);

  ComMessage* answer = nullptr;
  if (wComDevice_CreateResponseMessage(d, -1, request, &answer) != 0) return true;
  Buffer_AddInt8(&answer->body, code);
  if (code == wComDevice_Sign_OK) {
    Buffer_AddUInt8(&answer->body, static_cast<uint8_t>(signatureLength));
    Buffer_AddBuffer(&answer->body, signature.data(), static_cast<uint32_t>(signatureLength));
  }
  if (wComDevice_SendMessage(d, answer, wComDevice_ANSWER_TIMEOUT, 0) != 0) wComDevice_DestroyMessage(d, answer);
  return true;
}

// Sessions are worked from a snapshot: a session's work may dispose it and its children. Once
// any session left the list during the pass, each one still to come is checked to be listed.
void WorkSessions(wComDevice* d, uint64_t now)
{
  constexpr size_t kInline = 32;
  std::array<wComSession*, kInline> inlined;
  std::vector<wComSession*> spilled;
  const size_t count = static_cast<size_t>(d->sessions.count);
  wComSession** items = inlined.data();
  if (count > kInline) {
    spilled.resize(count);
    items = spilled.data();
  }
  size_t taken = 0;
  for (LinkedListNode* n = d->sessions.first; n != nullptr && taken < count; n = n->next)
    items[taken++] = static_cast<wComSession*>(n->item);
  const uint32_t removedBefore = d->sessionsRemoved;
  for (size_t i = 0; i < taken; ++i) {
    if (d->sessionsRemoved != removedBefore && LinkedList_IndexOf(&d->sessions, items[i]) < 0) continue;
    wComSessionSlots_Work(items[i], now);
  }
}

// The earliest time any session's work has something to do (0: at once).
uint64_t SessionsDue(const wComDevice* d)
{
  uint64_t due = UINT64_MAX;
  for (const LinkedListNode* n = d->sessions.first; n != nullptr && due != 0; n = n->next)
    due = std::min(due, wComSessionSlots_NextDue(static_cast<const wComSession*>(n->item)));
  return due;
}

// The first boundary of the device's 100 ms session grid at or after `when`; the grid goes on
// from the next session work time (0, at once: from 0).
uint64_t OnGrid(const wComDevice* d, uint64_t when)
{
  const uint64_t base = d->nextSessionWork;
  if (when <= base) return base;
  const uint64_t steps = (when - base + wComDevice_SESSION_WORK_PERIOD - 1) / wComDevice_SESSION_WORK_PERIOD;
  return base + steps * wComDevice_SESSION_WORK_PERIOD;
}

// Gives a slot to a new request: the oldest record of a delivered transfer (kept only to answer
// a confirm sent again), else the oldest receiver that has had no chunk for a while (a sender
// that only repeats its request holds no slot for long). True when one was dropped.
bool DropReceiverForRequest(wComDevice* d, uint64_t now)
{
  wComSegmentReceiver* given = nullptr;
  for (LinkedListNode* n = d->receivers.first; n != nullptr; n = n->next) {
    auto* r = static_cast<wComSegmentReceiver*>(n->item);
    if (r->delivered) {
      given = r;
      break;
    }
    if (given == nullptr && now >= r->lastChunk + wComSegmentReceiver_IDLE_MS) given = r;
  }
  if (given == nullptr) return false;
  LinkedList_Remove(&d->receivers, given);
  wComSegmentReceiver_DisposePtr(&given);
  return true;
}

// The operations the transport and the segment layer call on a device.
constexpr wComDeviceSlots kSlots{wComDevice_NextMessage,   wComDevice_MessageReceived,       wComDevice_Work,
                                 wComDevice_Cleanup,       wComDevice_CreateResponseMessage, wComDevice_SendMessage,
                                 wComDevice_DestroyMessage};

}  // namespace

int wComDevice_Initialize(wComDevice* d, wComTransport* transport, const ComValue* ownId, const ComValue* network)
{
  wComDeviceSlots_Install(&kSlots);
  std::memset(d, 0, sizeof(*d));
  d->transport = transport;
  if (network != nullptr) d->network = *network;
  if (ownId != nullptr && !IsNone(*ownId)) {
    d->ownId = *ownId;
  } else {
    uuid id;
    uuid_Generate(&id);
    d->ownId.type = ComValue_Type_UUID;
    d->ownId.length = 16;
    std::memcpy(d->ownId.data, id.bytes, 16);
  }
  d->discovery = 1;
  LinkedList_Initialize(&d->sessions);
  LinkedList_Initialize(&d->receivers);
  LinkedList_Initialize(&d->senders);
  return 0;
}

int wComDevice_InitializePtr(wComTransport* transport, const ComValue* ownId, const ComValue* network, wComDevice** out)
{
  auto* d = static_cast<wComDevice*>(WAllocator_Alloc(sizeof(wComDevice)));
  if (d == nullptr) return -1;
  if (wComDevice_Initialize(d, transport, ownId, network) != 0) {
    WAllocator_Free(d);
    return -2;
  }
  *out = d;
  return 0;
}

void wComDevice_SetNetworkID(wComDevice* d, const ComValue* network)
{
  if (network != nullptr)
    d->network = *network;
  else
    ComValue_Clear(&d->network);
  for (LinkedListNode* n = d->sessions.first; n != nullptr; n = n->next)
    static_cast<wComSession*>(n->item)->nextKeepalive = 0;
  d->nextSessionWork = 0;
  StateMachineWorker_WakeAt(SystemMonotonicMS(nullptr));
}

int wComDevice_CreateMessage(wComDevice* d, uint32_t type, int bodySize, ComMessage** out)
{
  if (d->transport == nullptr) return -2;
  ComMessage* m = nullptr;
  if (wComTransport_CreateMessage(d->transport, type, bodySize, &m) != 0) return -1;
  m->proto = ComMessage_ProtoType_WCOM;
  m->src = d->ownId;
  m->network = d->network;
  *out = m;
  return 0;
}

int wComDevice_CreateResponseMessage(wComDevice* d, int bodySize, ComMessage* request, ComMessage** out)
{
  if (d->transport == nullptr) return -2;
  return wComTransport_CreateReponseMessage(d->transport, bodySize, request, out);
}

void wComDevice_DestroyMessage(wComDevice* d, ComMessage* message)
{
  if (d->transport != nullptr) wComTransport_DestroyMessage(d->transport, message);
}

int wComDevice_SendMessage(wComDevice* d, ComMessage* m, uint64_t timeout, int retries)
{
  if (d->transport == nullptr) return -2;
  if (m->state != ComMessage_State_INIT) return 1;
  m->src = d->ownId;
  int max = wComTransport_GetMaxSize(d->transport, m);
  int room = max - wComDevice_SEGMENT_RESERVE;
  int64_t length = m->body.written;
  if (room <= 0 || length <= room) {
    // A body that fits no frame cannot go segmented either when there is no room.
    if (room <= 0 && length > max) return -3;
    return wComTransport_SendMessage(d->transport, m, timeout, retries) == 0 ? 0 : -3;
  }
  if (IsNone(d->ownId)) return 2;
  if (IsNone(m->dst)) return 3;
  if (m->type == ComMessage_Type_UnAck) m->type = ComMessage_Type_Ack;
  m->time = SystemMonotonicMS(nullptr);
  m->timeout = timeout < wComTransport_MIN_TIMEOUT ? wComTransport_MIN_TIMEOUT : timeout;
  m->retries = retries < 2 ? 0 : retries;
  return wComDevice_CreateSenderSegment(d, nullptr, m, nullptr) == 0 ? 0 : -1;
}

int wComDevice_NextMessage(wComDevice* d, ComMessage* out, uint64_t now)
{
  int made = 0;
  if (d->sessionTurn == nullptr) {
    d->sessionTurn = d->sessions.first;
    if (d->upper.next_message != nullptr) made = d->upper.next_message(d->upper.user, out, now) == 1;
  } else {
    while (d->sessionTurn != nullptr) {
      auto* s = static_cast<wComSession*>(d->sessionTurn->item);
      d->sessionTurn = d->sessionTurn->next;
      if (wComSessionSlots_NextMessage(s, out, now) == 1) {
        made = 1;
        break;
      }
    }
  }
  if (!made) return 0;
  out->src = d->ownId;
  out->network = d->network;
  return 1;
}

int wComDevice_MessageReceived(wComDevice* d, ComMessage* m, uint64_t now)
{
  if (d->discovery && m->type == ComMessage_Type_ServiceRequest && m->method.type == ComValue_Type_STRING) {
    if (MethodIs(m, "Discover")) {
      AnswerDiscover(d, m);
    } else if (MethodIs(m, "Sign")) {
      uint32_t readAt = Buffer_GetReadAddress(&m->body);
      if (!AnswerSign(d, m)) return 0;
      Buffer_SetReadAddress(&m->body, readAt);
    }
  }

  if (m->type == ComMessage_Type_SegmentRequest) {
    wComSegmentReceiver* receiver = nullptr;
    if (wComDevice_GetReceiverSegment(d, m, &receiver) != 0) {
      const bool request = m->segment.address == 0 && m->segment.size != 0;
      if (request && d->receivers.count >= wComDevice_MAX_RECEIVERS && !DropReceiverForRequest(d, now))
        return wComSegmentReceiver_NoMemory(d, m);
      if (wComDevice_CreateReceiverSegment(d, m, &receiver) != 0) {
        // Its sender asks again after its pause instead of waiting out its time-out.
        if (request) return wComSegmentReceiver_NoMemory(d, m);
        receiver = nullptr;
      }
    }
    if (receiver != nullptr) return wComSegmentReceiver_MessageReceived(receiver, m, now);
    // A piece of no transfer held here (one sent again after its receiver left) carries the
    // header and crypto flags of the whole message over a piece's body: no session may take it
    // for that message.
    return 1;
  }

  bool encrypted = m->cryptography.AES_Encrypted != 0;
  for (LinkedListNode* n = d->sessions.first; n != nullptr; n = n->next) {
    auto* s = static_cast<wComSession*>(n->item);
    if (!Equal(s->identity, m->function)) continue;
    if (!Equal(s->channel, m->channel) && !(encrypted && IsNone(s->channel))) continue;
    wComSessionSlots_MessageReceived(s, m, now);
    return 1;
  }
  if (!wComTransport_IsServiceType(m->type) && d->upper.message_received != nullptr)
    return d->upper.message_received(d->upper.user, m, now);
  return 0;
}

void wComDevice_Work(wComDevice* d, uint64_t now)
{
  // Sessions are worked on the 100 ms grid, skipping the boundaries at which none has work.
  if (now >= d->nextSessionWork) {
    if (SessionsDue(d) <= now) {
      d->nextSessionWork = now + wComDevice_SESSION_WORK_PERIOD;
      WorkSessions(d, now);
    } else {
      d->nextSessionWork = OnGrid(d, now + 1);
    }
  }
  // Every transfer gets its step in this pass, also those after one that ends here (a new
  // transfer behind a finished one would otherwise wait for the next wake-up) and those its
  // step adds at the end.
  for (LinkedListNode* n = d->receivers.first; n != nullptr;) {
    auto* r = static_cast<wComSegmentReceiver*>(n->item);
    wComSegmentReceiver_Work(r, now);
    n = n->next;
    if (r->state == wComSegmentReceiver_State_Dispose) {
      LinkedList_Remove(&d->receivers, r);
      wComSegmentReceiver_DisposePtr(&r);
    }
  }
  for (LinkedListNode* n = d->senders.first; n != nullptr;) {
    auto* s = static_cast<wComSegmentSender*>(n->item);
    wComSegmentSender_Work(s, now);
    n = n->next;
    if (s->state == wComSegmentSender_State_Dispose) {
      LinkedList_Remove(&d->senders, s);
      wComSegmentSender_DisposePtr(&s);
    }
  }
}

uint64_t wComDevice_NextDue(const wComDevice* d, uint64_t now)
{
  if (d->disposed || d->senders.count > 0 || d->upper.next_message != nullptr) return now;
  uint64_t due = UINT64_MAX;
  // A receiver waiting for a piece or holding a delivered transfer's record has nothing to do
  // before its deadline; any other works every pass.
  for (const LinkedListNode* n = d->receivers.first; n != nullptr; n = n->next) {
    const uint64_t at = wComSegmentReceiver_NextDue(static_cast<const wComSegmentReceiver*>(n->item), now);
    if (at <= now) return now;
    due = std::min(due, at);
  }
  uint64_t sessionsDue = UINT64_MAX;
  for (const LinkedListNode* n = d->sessions.first; n != nullptr; n = n->next) {
    const auto* s = static_cast<const wComSession*>(n->item);
    // A producer is asked in the transport's rotation: only a pass finds out whether it has anything.
    if (s->nextMessage != nullptr) return now;
    sessionsDue = std::min(sessionsDue, wComSessionSlots_NextDue(s));
  }
  if (sessionsDue != UINT64_MAX) due = std::min(due, OnGrid(d, std::max(sessionsDue, now)));
  return due;
}

void wComDevice_WakeSessions(const wComDevice* d) { StateMachineWorker_WakeAt(OnGrid(d, SystemMonotonicMS(nullptr))); }

int wComDevice_GetSession(wComDevice* d, const char* typeUuid, const ComValue* function, const ComValue* channel,
                          const ComValue* remote, wComSession** out)
{
  for (LinkedListNode* n = d->sessions.first; n != nullptr; n = n->next) {
    auto* s = static_cast<wComSession*>(n->item);
    if (typeUuid != nullptr && std::strcmp(s->type.text, typeUuid) != 0) continue;
    if (function != nullptr && !Equal(s->identity, *function)) continue;
    if (channel != nullptr && !Equal(s->channel, *channel)) continue;
    if (remote != nullptr && !Equal(s->remote, *remote)) continue;
    *out = s;
    return 0;
  }
  return 1;
}

void wComDevice_RemoveSession(wComDevice* d, wComSession* session)
{
  LinkedList_Remove(&d->sessions, session);
  d->sessionsRemoved++;
  d->sessionTurn = nullptr;
}

int wComDevice_CreateSenderSegment(wComDevice* d, const ComValue* segmentId, ComMessage* message,
                                   wComSegmentSender** out)
{
  if (d->transport == nullptr) return -2;
  ComValue id;
  if (segmentId != nullptr)
    id = *segmentId;
  else
    wComTransport_GetNextSegmentID(d->transport, &id);
  wComSegmentSender* sender = nullptr;
  if (wComSegmentSender_InitializePtr(d, &id, message, &sender) != 0) return -1;
  if (LinkedList_AddLast(&d->senders, sender) != 0) {
    wComSegmentSender_DisposePtr(&sender);
    return -2;
  }
  // Its first piece goes in the next pass, not after the worker's wait.
  StateMachineWorker_WakeAt(SystemMonotonicMS(nullptr));
  if (out != nullptr) *out = sender;
  return 0;
}

int wComDevice_CreateReceiverSegment(wComDevice* d, ComMessage* first, wComSegmentReceiver** out)
{
  if (d->transport == nullptr) return -2;
  wComSegmentReceiver* receiver = nullptr;
  if (wComSegmentReceiver_InitializePtr(d, first, &receiver) != 0) return -1;
  if (LinkedList_AddLast(&d->receivers, receiver) != 0) {
    wComSegmentReceiver_DisposePtr(&receiver);
    return -2;
  }
  if (out != nullptr) *out = receiver;
  return 0;
}

int wComDevice_GetReceiverSegment(wComDevice* d, ComMessage* message, wComSegmentReceiver** out)
{
  for (LinkedListNode* n = d->receivers.first; n != nullptr; n = n->next) {
    auto* r = static_cast<wComSegmentReceiver*>(n->item);
    if (Equal(r->segmentId, message->segment.id) && Equal(r->source, message->src)) {
      if (out != nullptr) *out = r;
      return 0;
    }
  }
  return 1;
}

int wComDevice_GetSenderSegment(wComDevice* d, const ComValue* segmentId, wComSegmentSender** out)
{
  for (LinkedListNode* n = d->senders.first; n != nullptr; n = n->next) {
    auto* s = static_cast<wComSegmentSender*>(n->item);
    if (Equal(s->segmentId, *segmentId)) {
      if (out != nullptr) *out = s;
      return 0;
    }
  }
  return 1;
}

void wComDevice_RemoveCallbacks(wComDevice* d, void* user)
{
  for (LinkedListNode* n = d->senders.first; n != nullptr; n = n->next)
    wComSegmentSender_RemoveCallbacks(static_cast<wComSegmentSender*>(n->item), user);
  for (LinkedListNode* n = d->receivers.first; n != nullptr; n = n->next)
    wComSegmentReceiver_RemoveCallbacks(static_cast<wComSegmentReceiver*>(n->item), user);
  if (d->transport != nullptr) wComTransport_RemoveCallbacks(d->transport, user);
}

void wComDevice_Dispose(wComDevice* d) { d->disposed = 1; }

void wComDevice_Cleanup(wComDevice* d)
{
  while (d->sessions.count > 0) {
    auto* s = static_cast<wComSession*>(LinkedList_RemoveFirst(&d->sessions));
    s->device = nullptr;
    d->sessionsRemoved++;
  }
  d->sessionTurn = nullptr;
  while (d->receivers.count > 0) {
    auto* r = static_cast<wComSegmentReceiver*>(LinkedList_RemoveFirst(&d->receivers));
    wComSegmentReceiver_DisposePtr(&r);
  }
  while (d->senders.count > 0) {
    auto* s = static_cast<wComSegmentSender*>(LinkedList_RemoveFirst(&d->senders));
    wComSegmentSender_DisposePtr(&s);
  }
  d->disposed = 0;
}

int wComTransport_CreateDevice(wComTransport* t, const ComValue* ownId, const ComValue* network, wComDevice** out)
{
  wComDevice* device = nullptr;
  if (wComDevice_InitializePtr(t, ownId, network, &device) != 0) return -1;
  if (LinkedList_AddLast(&t->devices, device) != 0) {
    wComDevice_Cleanup(device);
    WAllocator_Free(device);
    return -2;
  }
  if (out != nullptr) *out = device;
  return 0;
}

void wComTransport_RemoveDevice(wComTransport*, wComDevice** device)
{
  if (device == nullptr || *device == nullptr) return;
  wComDevice_Dispose(*device);
  *device = nullptr;
  // Freed in the transport's next pass, not at its next timed work.
  StateMachineWorker_WakeAt(SystemMonotonicMS(nullptr));
}

void wComDevice_DisposePtr(wComDevice** d)
{
  if (d == nullptr || *d == nullptr) return;
  if ((*d)->transport != nullptr) {
    LinkedList_Remove(&(*d)->transport->devices, *d);
    if ((*d)->transport->deviceTurn != nullptr) (*d)->transport->deviceTurn = nullptr;
  }
  wComDevice_Cleanup(*d);
  WAllocator_Free(*d);
  *d = nullptr;
}
