#include "Libs/wCom/wComTransport.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "Libs/DateTimeMS.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/wComDevice_Record.h"

namespace {

constexpr const char* kTag = "wComTransport";

bool IsNone(const ComValue& v) { return v.type == ComValue_Type_NONE; }
bool Equal(const ComValue& a, const ComValue& b) { return ComValue_Compare(&a, &b) == 0; }

// The answer a waiting message expects, or NONE.
uint32_t ExpectedAnswer(uint32_t type)
{
  switch (type) {
    case ComMessage_Type_ServiceRequest: return ComMessage_Type_ServiceResponse;
    case ComMessage_Type_ServiceResponse: return ComMessage_Type_ConfirmServiceResponse;
    case ComMessage_Type_Ack: return ComMessage_Type_ConfirmAck;
    case ComMessage_Type_Request: return ComMessage_Type_Response;
    case ComMessage_Type_Response: return ComMessage_Type_ConfirmResponse;
    case ComMessage_Type_SegmentRequest: return ComMessage_Type_SegmentResponse;
    case ComMessage_Type_SegmentResponse: return ComMessage_Type_ConfirmSegmentResponse;
    default: return ComMessage_Type_NONE;
  }
}

bool IsConfirmation(uint32_t type)
{
  return type == ComMessage_Type_ConfirmServiceResponse || type == ComMessage_Type_ConfirmAck ||
         type == ComMessage_Type_ConfirmResponse || type == ComMessage_Type_ConfirmSegmentResponse;
}

bool IsResponse(uint32_t type)
{
  return type == ComMessage_Type_ServiceResponse || type == ComMessage_Type_Response ||
         type == ComMessage_Type_SegmentResponse;
}

bool IsSegmentType(uint32_t type)
{
  return type == ComMessage_Type_SegmentRequest || type == ComMessage_Type_SegmentResponse ||
         type == ComMessage_Type_ConfirmSegmentResponse;
}

int LimitFor(const wComTransport* t, uint32_t type)
{
  return wComTransport_IsServiceType(type) ? t->queueLimit : t->queueLimit - wComTransport_SERVICE_RESERVE;
}

// Creates a message at the end of the queue; 0, 1 queue full, -1 record not created,
// `notQueued` when it could not be listed (logged with the text `failed`).
int Enqueue(wComTransport* t, uint32_t type, int bodySize, const char* failed, int notQueued, ComMessage** out)
{
  if (t->queue.count >= LimitFor(t, type)) {
    t->refused++;
    VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "Queue full (%i messages): type %u refused, %u refused so far", t->queue.count,
                 unsigned(type), unsigned(t->refused));
    return 1;
  }
  ComMessage* m = nullptr;
  if (ComMessage_InitializePtr(type, bodySize, &m) != 0) return -1;
  if (LinkedList_AddLast(&t->queue, m) != 0) {
    VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "%s", failed);
    ComMessage_DisposePtr(&m);
    return notQueued;
  }
  m->state = ComMessage_State_INIT;
  *out = m;
  return 0;
}

// Header of an answer to `of`: its id, sequence, network, function and channel, the
// addresses swapped, and (when asked) its segment block.
void AnswerHeader(ComMessage* answer, const ComMessage* of, bool withSegment)
{
  answer->id = of->id;
  answer->sequence = of->sequence;
  answer->network = of->network;
  answer->function = of->function;
  answer->channel = of->channel;
  answer->dst = of->src;
  answer->src = of->dst;
  if (withSegment) {
    answer->segment.id = of->segment.id;
    answer->segment.address = of->segment.address;
    answer->segment.size = of->segment.size;
  }
}

// Sends an automatic confirmation or acknowledgement with swapped addresses; false when
// none could be created. A confirmation that cannot be queued is left to be removed.
bool SendAutomaticAnswer(wComTransport* t, uint32_t type, const ComMessage* of, bool withSegment)
{
  ComMessage* answer = nullptr;
  if (wComTransport_CreateMessage(t, type, 0, &answer) != 0) return false;
  answer->proto = of->proto;
  AnswerHeader(answer, of, withSegment);
  if (wComTransport_SendMessage(t, answer, wComTransport_CONFIRM_TIMEOUT, 0) != 0)
    answer->state = ComMessage_State_REMOVE;
  return true;
}

// Whether a message handed down waits in the queue: one with repetitions, or of a type that
// waits for an answer, unless it is an answer itself that nothing will confirm (a response
// without the stack's mark and without repetitions).
bool StaysAfterSending(const ComMessage* m)
{
  if (m->retries >= 1) return true;
  if (IsResponse(m->type) && m->proto != ComMessage_ProtoType_WCOM) return false;
  return wComTransport_TypeWaits(m->type);
}

bool DeviceTakesPart(const wComDevice* d, const ComMessage* m)
{
  bool network = IsNone(d->network) || IsNone(m->network) || Equal(d->network, m->network);
  bool notOwn = IsNone(d->ownId) || !Equal(d->ownId, m->src);
  bool addressed = IsNone(m->dst) || Equal(m->dst, d->ownId);
  return network && notOwn && addressed;
}

// A change after the work pass's walk that the queue's due time must include.
void Lower(wComTransport* t, uint64_t when)
{
  if (t != nullptr && when < t->due) t->due = when;
}

// The timed work of a queued message as it stands: its time-out and, with repetitions, its
// next resend; at once for one to remove; none for one not sent yet or held by the segment
// layer.
uint64_t MessageDue(const ComMessage* m)
{
  switch (m->state) {
    case ComMessage_State_INIT:
    case ComMessage_State_SEGMENTED: return UINT64_MAX;
    case ComMessage_State_REMOVE:
    case ComMessage_State_ERROR: return 0;
    default: {
      const bool resends =
          m->resendAt != 0 && (m->state == ComMessage_State_WAITING || m->state == ComMessage_State_ENQUEUED);
      return resends ? std::min(m->time + m->timeout, m->resendAt) : m->time + m->timeout;
    }
  }
}

void FreeDevice(wComDevice* device)
{
  wComDeviceSlots_Cleanup(device);
  WAllocator_Free(device);
}

}  // namespace

void wComTransport_GiveBack(wComTransport* t, ComMessage* m, bool waits)
{
  m->state = waits && !m->settled ? ComMessage_State_WAITING : ComMessage_State_REMOVE;
  Lower(t, 0);
}

void wComTransport_Drop(wComTransport* t, ComMessage* m)
{
  m->state = ComMessage_State_REMOVE;
  Lower(t, 0);
}

bool wComTransport_TypeWaits(uint32_t type) { return ExpectedAnswer(type) != ComMessage_Type_NONE; }

bool wComTransport_IsServiceType(uint32_t type)
{
  return type >= ComMessage_Type_Service && type <= ComMessage_Type_ConfirmServiceResponse;
}

int wComTransport_Initialize(wComTransport* t)
{
  std::memset(t, 0, sizeof(*t));
  t->queueLimit = wComTransport_QUEUE_LIMIT;
  ComValue_Clear(&t->segmentId);
  t->segmentId.type = ComValue_Type_UI16;
  t->segmentId.length = 2;
  t->due = UINT64_MAX;
  LinkedList_Initialize(&t->queue);
  LinkedList_Initialize(&t->devices);
  return 0;
}

int wComTransport_InitializePtr(wComTransport** out)
{
  auto* t = static_cast<wComTransport*>(WAllocator_Alloc(sizeof(wComTransport)));
  if (t == nullptr) return -1;
  wComTransport_Initialize(t);
  *out = t;
  return 0;
}

int wComTransport_CreateMessage(wComTransport* t, uint32_t type, int bodySize, ComMessage** out)
{
  ComMessage* m = nullptr;
  int rc = Enqueue(t, type, bodySize, "FAILED 1!", -2, &m);
  if (rc != 0) return rc;
  ComValue_Clear(&m->id);
  m->id.type = ComValue_Type_UI16;
  m->id.length = 2;
  std::memcpy(m->id.data, &t->messageId, sizeof(uint16_t));
  t->messageId++;
  *out = m;
  return 0;
}

int wComTransport_CreateReponseMessage(wComTransport* t, int bodySize, ComMessage* request, ComMessage** out)
{
  // The answers a request waits for are exactly the response types.
  uint32_t type = ExpectedAnswer(request->type);
  if (!IsResponse(type)) return -2;
  ComMessage* m = nullptr;
  int rc = Enqueue(t, type, bodySize, "FAILED 2!", -3, &m);
  if (rc != 0) return rc;
  AnswerHeader(m, request, true);
  m->method = request->method;
  m->proto = ComMessage_ProtoType_NONE;
  m->content = ComMessage_Content_RAW;
  *out = m;
  return 0;
}

int wComTransport_SendMessage(wComTransport* t, ComMessage* m, uint64_t timeout, int retries)
{
  if (m->state != ComMessage_State_INIT) return 1;
  if (timeout < wComTransport_MIN_TIMEOUT) timeout = wComTransport_MIN_TIMEOUT;
  if (retries < 2) retries = 0;
  m->timeout = timeout;
  m->retries = retries;
  m->time = SystemMonotonicMS(nullptr);
  m->retry = 0;
  m->resendAt = retries > 0 ? m->time + timeout / static_cast<uint64_t>(retries) : 0;
  m->state = ComMessage_State_ENQUEUED;
  if (t != nullptr) {
    t->unsent = 1;
    Lower(t, MessageDue(m));
  }
  // Due now: the bus and the links take it before the worker sleeps.
  StateMachineWorker_WakeAt(m->time);
  return 0;
}

int wComTransport_CopyMessage(wComTransport* t, ComMessage* message, uint64_t timeout, int retries)
{
  ComMessage* copy = nullptr;
  int rc = wComTransport_CreateMessage(t, message->type, -1, &copy);
  if (rc != 0) return rc;
  ComValue id = copy->id;
  if (ComMessage_Copy(copy, message) != 0) {
    copy->state = ComMessage_State_REMOVE;
    return -1;
  }
  copy->id = id;
  return wComTransport_SendMessage(t, copy, timeout, retries);
}

void wComTransport_DestroyMessage(wComTransport* t, ComMessage* message)
{
  if (message == nullptr) return;
  message->state = ComMessage_State_REMOVE;
  Lower(t, 0);
  // Its REMOVED event comes in the next pass, not at the transport's next timed work.
  StateMachineWorker_WakeAt(SystemMonotonicMS(nullptr));
}

void wComTransport_RemoveCallbacks(wComTransport* t, void* user)
{
  for (LinkedListNode* n = t->queue.first; n != nullptr; n = n->next)
    ComMessage_RemoveCallback(static_cast<ComMessage*>(n->item), user);
}

int wComTransport_NextMessage(void* self, ComMessage* out, uint64_t now)
{
  auto* t = static_cast<wComTransport*>(self);
  for (LinkedListNode* n = t->queue.first; n != nullptr; n = n->next) {
    auto* m = static_cast<ComMessage*>(n->item);
    if (m->state != ComMessage_State_ENQUEUED || now >= m->time + m->timeout) continue;
    ComMessage_Copy(out, m);
    out->timeout = m->timeout;
    // A message that stays keeps the timers its send or the last walk counted.
    m->state = StaysAfterSending(m) ? ComMessage_State_WAITING : ComMessage_State_REMOVE;
    if (m->state == ComMessage_State_REMOVE) Lower(t, 0);
    ComMessage_EventCallback(m, m->retry == 0 ? ComMessage_Event_SENT : ComMessage_Event_RESENT, nullptr, now);
    return 1;
  }
  // Nothing left to hand down; one whose time-out passed unsent is the work pass's (its due).
  t->unsent = 0;

  // Nothing due in the queue: the owner above and the devices take turns. The scratch message
  // is set up only for a producer that is asked.
  std::array<uint8_t, ComMessage_MAX_SIZE> storage;
  ComMessage produced;
  bool prepared = false;
  const auto scratch = [&] {
    if (!prepared) {
      ComMessage_Clear(&produced);
      Buffer_Set(&produced.body, storage.data(), storage.size());
      prepared = true;
    }
    return &produced;
  };
  if (t->deviceTurn == nullptr) {
    if (t->upper.next_message == nullptr || t->upper.next_message(t->upper.user, scratch(), now) != 1) {
      t->deviceTurn = t->devices.first;
      return 0;
    }
  } else {
    for (;;) {
      if (t->deviceTurn == nullptr) return 0;
      auto* device = static_cast<wComDevice*>(t->deviceTurn->item);
      t->deviceTurn = t->deviceTurn->next;
      if (!device->disposed && wComDeviceSlots_NextMessage(device, scratch(), now) == 1) break;
    }
  }
  ComMessage_Copy(out, &produced);
  return 1;
}

int wComTransport_GetRequestMessage(wComTransport* t, ComMessage* answer, ComMessage** out)
{
  for (LinkedListNode* n = t->queue.first; n != nullptr; n = n->next) {
    auto* m = static_cast<ComMessage*>(n->item);
    if (!Equal(m->src, answer->dst)) continue;
    if (ExpectedAnswer(m->type) != answer->type) continue;
    if (IsSegmentType(answer->type) &&
        (IsNone(m->segment.id) || IsNone(answer->segment.id) || !Equal(m->segment.id, answer->segment.id)))
      continue;
    if (!Equal(m->id, answer->id)) continue;
    if (!IsNone(m->dst) && !Equal(m->dst, answer->src)) continue;
    *out = m;
    return 0;
  }
  return 1;
}

int wComTransport_MessageReceived(void* self, ComMessage* message, uint64_t now)
{
  auto* t = static_cast<wComTransport*>(self);
  uint32_t type = message->type;
  // What arrives may move an exchange on in the devices' work (the next piece of a segmented
  // transfer): the bus runs again before the worker sleeps.
  StateMachineWorker_WakeAt(now);

  if (IsConfirmation(type) || IsResponse(type)) {
    ComMessage* waiting = nullptr;
    if (wComTransport_GetRequestMessage(t, message, &waiting) != 0) return 0;
    if (waiting->state == ComMessage_State_REMOVE) return 0;
    bool confirmation = IsConfirmation(type);
    int r = ComMessage_EventCallback(waiting, confirmation ? ComMessage_Event_CONFIRMED : ComMessage_Event_RESPONSE,
                                     message, now);
    // A message the segment layer holds is finished when it is given back.
    bool segmented = waiting->state == ComMessage_State_SEGMENTED;
    if (confirmation) {
      if (segmented)
        waiting->settled = 1;
      else
        waiting->state = ComMessage_State_REMOVE;
      Lower(t, MessageDue(waiting));
      return 1;
    }
    if (message->proto == ComMessage_ProtoType_WCOM) SendAutomaticAnswer(t, ExpectedAnswer(type), message, true);
    if (IsNone(waiting->dst)) {
      if (r == ComMessage_EventResult_FINISH) waiting->state = ComMessage_State_REMOVE;
    } else if (r == ComMessage_EventResult_LEAVE) {
      // left as it is
    } else if (r == ComMessage_EventResult_WAIT) {
      if (!segmented) waiting->state = ComMessage_State_WAITING;
      waiting->resendAt = 0;
    } else if (segmented) {
      waiting->settled = 1;
    } else {
      waiting->state = ComMessage_State_REMOVE;
    }
    Lower(t, MessageDue(waiting));
    return 1;
  }

  bool taken = false;
  uint32_t readAt = Buffer_GetReadAddress(&message->body);
  for (LinkedListNode* n = t->devices.first; n != nullptr;) {
    auto* device = static_cast<wComDevice*>(n->item);
    n = n->next;
    if (device->disposed || !DeviceTakesPart(device, message)) continue;
    if (wComDeviceSlots_MessageReceived(device, message, now) == 1) taken = true;
    Buffer_SetReadAddress(&message->body, readAt);
  }
  if (!taken) {
    if (t->upper.message_received == nullptr || t->upper.message_received(t->upper.user, message, now) != 1) return -3;
  }
  if (type == ComMessage_Type_Ack && !SendAutomaticAnswer(t, ComMessage_Type_ConfirmAck, message, false)) return -3;
  return 1;
}

int wComTransport_GetMaxSize(void* self, ComMessage* message)
{
  auto* t = static_cast<wComTransport*>(self);
  if (t->lower.max_size == nullptr) return ComMessage_MAX_SIZE;
  return t->lower.max_size(t->lower.lower, message);
}

void wComTransport_GetNextSegmentID(wComTransport* t, ComValue* out)
{
  uint16_t v;
  std::memcpy(&v, t->segmentId.data, sizeof(v));
  v++;
  std::memcpy(t->segmentId.data, &v, sizeof(v));
  *out = t->segmentId;
}

uint16_t wComTransport_GetNextMessageID(wComTransport* t) { return t->messageId++; }

void wComTransport_Work(wComTransport* t, uint64_t now)
{
  // The walk finds the queue's next timed work; what its callbacks change lowers it as they go.
  t->due = UINT64_MAX;
  t->unsent = 0;
  for (LinkedListNode* n = t->queue.first; n != nullptr;) {
    LinkedListNode* next = n->next;
    auto* m = static_cast<ComMessage*>(n->item);
    switch (m->state) {
      case ComMessage_State_INIT:
      case ComMessage_State_SEGMENTED: break;
      case ComMessage_State_REMOVE:
        ComMessage_EventCallback(m, ComMessage_Event_REMOVED, nullptr, now);
        next = n->next;  // the callback may have queued messages behind this one
        LinkedList_Remove(&t->queue, m);
        ComMessage_DisposePtr(&m);
        break;
      case ComMessage_State_ERROR:
        ComMessage_EventCallback(m, ComMessage_Event_ERROR, nullptr, now);
        m->state = ComMessage_State_REMOVE;
        Lower(t, 0);
        break;
      default:
        if (now >= m->time + m->timeout) {
          bool timeout = wComTransport_TypeWaits(m->type) || m->retries == 0 || m->retry + 1 < m->retries;
          ComMessage_EventCallback(m, timeout ? ComMessage_Event_TIMEOUT : ComMessage_Event_DONE, nullptr, now);
          m->state = ComMessage_State_REMOVE;
        } else if (m->state == ComMessage_State_WAITING && m->resendAt != 0 && now >= m->resendAt) {
          m->retry++;
          if (m->retry < m->retries) {
            m->resendAt = now + m->timeout / static_cast<uint64_t>(m->retries);
            m->state = ComMessage_State_ENQUEUED;
            next = n->next;
            if (next != nullptr) LinkedList_MoveToEnd(&t->queue, m);
          } else {
            m->resendAt = 0;
            m->state = ComMessage_State_REMOVE;
          }
        }
        if (m->state == ComMessage_State_ENQUEUED) t->unsent = 1;
        Lower(t, MessageDue(m));
        break;
    }
    n = next;
  }

  for (LinkedListNode* n = t->devices.first; n != nullptr;) {
    auto* device = static_cast<wComDevice*>(n->item);
    if (!device->disposed) wComDeviceSlots_Work(device, now);
    if (device->disposed) {
      if (t->deviceTurn != nullptr && t->deviceTurn->item == device) t->deviceTurn = nullptr;
      LinkedList_Remove(&t->devices, device);
      device->transport = nullptr;
      FreeDevice(device);
      break;
    }
    n = n->next;
  }
}

uint64_t wComTransport_NextDue(const wComTransport* t, uint64_t now)
{
  if (t->upper.next_message != nullptr || t->unsent || t->due <= now) return now;
  return t->due;
}

int wComTransport_GetDevice(wComTransport* t, const ComValue* id, const ComValue* network, wComDevice** out)
{
  for (LinkedListNode* n = t->devices.first; n != nullptr; n = n->next) {
    auto* device = static_cast<wComDevice*>(n->item);
    if (id != nullptr && !Equal(device->ownId, *id)) continue;
    if (network != nullptr && !Equal(device->network, *network)) continue;
    *out = device;
    return 0;
  }
  return 1;
}

void wComTransport_Dispose(wComTransport* t)
{
  while (t->devices.count > 0) {
    auto* device = static_cast<wComDevice*>(LinkedList_RemoveFirst(&t->devices));
    device->transport = nullptr;
    FreeDevice(device);
  }
  while (t->queue.count > 0) {
    auto* m = static_cast<ComMessage*>(LinkedList_RemoveFirst(&t->queue));
    ComMessage_DisposePtr(&m);
  }
  t->deviceTurn = nullptr;
  LinkedList_Dispose(&t->queue);
  LinkedList_Dispose(&t->devices);
}

void wComTransport_DisposePtr(wComTransport** t)
{
  if (t == nullptr || *t == nullptr) return;
  wComTransport_Dispose(*t);
  WAllocator_Free(*t);
  *t = nullptr;
}
