#include "Libs/wCom/wComSegmentSender.h"

#include <cstring>

#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/wComDevice_Record.h"
#include "Libs/wCom/wComTransport.h"

const char* const wComSegmentSender_State_PRI[12] = {"Initiated",   "Request", "Requesting", "Transfer",
                                                     "Transfering", "Confirm", "Confirming", "Done",
                                                     "Timeout",     "Error",   "Remove",     "Dispose"};
const char* const wComSegmentSender_DeniedReason_PRI[4] = {"NoReason", "OutOfMemory", "TooLarge", "UnSupported"};

namespace {

constexpr const char* kTag = "wComSegmentSender";
constexpr uint64_t kShortRetry = 100;
constexpr uint64_t kLongRetry = 1000;

uint64_t Deadline(const wComSegmentSender* s, uint64_t now)
{
  return now + wComSegment_DEADLINE_BASE + 2 * s->message->timeout;
}

// A piece: the header of the whole message, its own id, this device as source.
ComMessage* CreatePiece(wComSegmentSender* s, int bodySize, uint32_t address, uint32_t size)
{
  wComTransport* t = s->device->transport;
  if (t == nullptr) return nullptr;
  ComMessage* piece = nullptr;
  if (wComTransport_CreateMessage(t, ComMessage_Type_SegmentRequest, bodySize, &piece) != 0) return nullptr;
  ComValue id = piece->id;
  ComMessage_Set(piece, s->message);
  piece->id = id;
  piece->type = ComMessage_Type_SegmentRequest;
  piece->src = s->device->ownId;
  piece->segment.id = s->segmentId;
  piece->segment.address = address;
  piece->segment.size = size;
  return piece;
}

// Queues a piece with its callback; false (piece destroyed, retry later) on failure.
bool QueuePiece(wComSegmentSender* s, ComMessage* piece, ComMessage_EventCallbackFn callback, int nextState, int event,
                uint64_t now)
{
  ComMessage_SetCallback(piece, callback, s);
  wComTransport* t = s->device->transport;
  if (wComTransport_SendMessage(t, piece, s->message->timeout, s->message->retries) != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "wComSegmentSender error! State: %s", wComSegmentSender_State_PRI[s->state]);
    ComMessage_RemoveCallback(piece, s);
    wComTransport_DestroyMessage(t, piece);
    s->nextAction = now + kLongRetry;
    return false;
  }
  s->state = nextState;
  ComMessage_EventCallback(s->message, event, piece, now);
  s->inFlight = 1;
  return true;
}

void Retry(wComSegmentSender* s, int state, uint64_t now, uint64_t delay)
{
  s->state = state;
  s->nextAction = now + delay;
}

}  // namespace

int wComSegmentSender_InitializePtr(wComDevice* device, const ComValue* segmentId, ComMessage* message,
                                    wComSegmentSender** out)
{
  if (segmentId == nullptr || segmentId->type == ComValue_Type_NONE) return -2;
  auto* s = static_cast<wComSegmentSender*>(WAllocator_Calloc(sizeof(wComSegmentSender)));
  if (s == nullptr) return -1;
  s->device = device;
  s->segmentId = *segmentId;
  s->message = message;
  s->state = wComSegmentSender_State_Initiated;
  message->state = ComMessage_State_SEGMENTED;
  *out = s;
  return 0;
}

namespace {

// States that wait for an answer, or for nothing more.
bool Waits(int state)
{
  return state == wComSegmentSender_State_Requesting || state == wComSegmentSender_State_Transfering ||
         state == wComSegmentSender_State_Confirming || state == wComSegmentSender_State_Dispose;
}

// One step of the exchange.
void Step(wComSegmentSender* s, uint64_t now)
{
  if (s->message == nullptr && s->state != wComSegmentSender_State_Remove &&
      s->state != wComSegmentSender_State_Dispose)
    s->state = wComSegmentSender_State_Remove;

  ComMessage* m = s->message;
  switch (s->state) {
    case wComSegmentSender_State_Initiated:
      s->deadline = Deadline(s, now);
      ComMessage_EventCallback(m, ComMessage_Event_SEGMENTED, nullptr, now);
      s->state = wComSegmentSender_State_Request;
      break;
    case wComSegmentSender_State_Request: {
      ComMessage* piece = CreatePiece(s, wComSegment_REQUEST_ROOM, 0, m->body.written);
      if (piece == nullptr) {
        s->nextAction = now + kShortRetry;
        break;
      }
      uint64_t wait = 2 * (m->timeout + 1000);
      Buffer_AddUInt8(&piece->body, wComSegment_VERSION);
      Buffer_AddUInt8(&piece->body, static_cast<uint8_t>(m->type));
      Buffer_AddComValue(&piece->body, &m->id);
      Buffer_AddUInt32(&piece->body, static_cast<uint32_t>(wait));
      QueuePiece(s, piece, wComSegmentSender_RequestCallback, wComSegmentSender_State_Requesting,
                 ComMessage_Event_REQUESTING, now);
      break;
    }
    case wComSegmentSender_State_Transfer: {
      if (m->body.unread == 0) {
        s->state = wComSegmentSender_State_Confirm;
        break;
      }
      uint32_t offset = Buffer_GetReadAddress(&m->body);
      ComMessage* piece = CreatePiece(s, -1, offset + 1, 0);
      if (piece == nullptr) {
        s->nextAction = now + kShortRetry;
        break;
      }
      int room = wComTransport_GetMaxSize(s->device->transport, piece) - 1;
      uint32_t chunk = m->body.unread;
      if (room < 1) room = 1;
      if (chunk > static_cast<uint32_t>(room)) chunk = static_cast<uint32_t>(room);
      if (Buffer_AddUInt8(&piece->body, wComSegment_VERSION) != 0 ||
          Buffer_AddBuffer(&piece->body, Buffer_GetReadPtr(&m->body), chunk) != 0) {
        wComTransport_DestroyMessage(s->device->transport, piece);
        s->nextAction = now + kLongRetry;
        break;
      }
      s->chunkLength = chunk;
      QueuePiece(s, piece, wComSegmentSender_TransferCallback, wComSegmentSender_State_Transfering,
                 ComMessage_Event_TRANSFERING, now);
      break;
    }
    case wComSegmentSender_State_Confirm: {
      ComMessage* piece = CreatePiece(s, 1, 1, m->body.written);
      if (piece == nullptr) {
        s->nextAction = now + kShortRetry;
        break;
      }
      Buffer_AddUInt8(&piece->body, wComSegment_VERSION);
      QueuePiece(s, piece, wComSegmentSender_ConfirmCallback, wComSegmentSender_State_Confirming,
                 ComMessage_Event_TRANSFERING, now);
      break;
    }
    case wComSegmentSender_State_Done:
      ComMessage_EventCallback(m, ComMessage_Event_CONFIRMED, nullptr, now);
      s->state = wComSegmentSender_State_Remove;
      break;
    case wComSegmentSender_State_Timeout:
      ComMessage_EventCallback(m, ComMessage_Event_TIMEOUT, nullptr, now);
      s->state = wComSegmentSender_State_Remove;
      break;
    case wComSegmentSender_State_Error:
      ComMessage_EventCallback(m, ComMessage_Event_ERROR, nullptr, now);
      s->state = wComSegmentSender_State_Remove;
      break;
    case wComSegmentSender_State_Remove:
      if (s->inFlight) break;
      if (m != nullptr) {
        bool waits = m->type == ComMessage_Type_ServiceRequest || m->type == ComMessage_Type_Ack ||
                     m->type == ComMessage_Type_Request;
        wComTransport_GiveBack(s->device != nullptr ? s->device->transport : nullptr, m, waits);
        s->message = nullptr;
      }
      s->state = wComSegmentSender_State_Dispose;
      break;
    default: break;
  }
}

}  // namespace

void wComSegmentSender_Work(wComSegmentSender* s, uint64_t now)
{
  if (s->deadline == 0 && s->message != nullptr) {
    s->deadline = Deadline(s, now);
  } else if (s->deadline != 0 && now >= s->deadline) {
    if (s->state != wComSegmentSender_State_Remove && s->state != wComSegmentSender_State_Dispose &&
        s->state != wComSegmentSender_State_Timeout)
      s->state = wComSegmentSender_State_Timeout;
  } else if (s->nextAction != 0 && now < s->nextAction) {
    return;
  }
  s->nextAction = 0;
  // Steps that need no answer follow each other in the same call: a piece waits for nothing
  // but the answer to the one before it.
  for (;;) {
    const int before = s->state;
    Step(s, now);
    if (s->state == before || s->nextAction != 0 || Waits(s->state)) return;
  }
}

namespace {

enum class Outcome { None, Response, Failed };

// What a piece's event means to its callback: REMOVED ends the flight; a RESPONSE is to be
// read; TIMEOUT and ERROR failed the piece (ERROR is logged with the callback's text).
Outcome Classify(wComSegmentSender* s, int event, const ComMessage* answer, const char* errorText)
{
  if (event == ComMessage_Event_REMOVED) {
    s->inFlight = 0;
    return Outcome::None;
  }
  if (s->message == nullptr) return Outcome::None;
  if (event == ComMessage_Event_RESPONSE && answer != nullptr) return Outcome::Response;
  if (event != ComMessage_Event_TIMEOUT && event != ComMessage_Event_ERROR) return Outcome::None;
  if (event == ComMessage_Event_ERROR && errorText != nullptr) VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "%s", errorText);
  return Outcome::Failed;
}

}  // namespace

int wComSegmentSender_RequestCallback(void* self, int event, ComMessage*, ComMessage* answer, uint64_t now)
{
  auto* s = static_cast<wComSegmentSender*>(self);
  Outcome outcome = Classify(s, event, answer, "wComSegmentSender_RequestCallback: ComMessage_Event_ERROR");
  if (outcome == Outcome::None) return ComMessage_EventResult_PASS;
  if (outcome == Outcome::Response) {
    uint8_t status = 0, allow = 0, reason = 0;
    if (Buffer_ReadUInt8(&answer->body, &status) != 0) {
      VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "wComSegment_RequestCallback: Buffer_Read success error!");
    } else if (status == 0 && Buffer_ReadUInt8(&answer->body, &allow) != 0) {
      VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "wComSegment_RequestCallback: Buffer_Read allow error!");
    } else if (status == 0 && allow == 0) {
      s->deadline = Deadline(s, now);
      s->state = wComSegmentSender_State_Transfer;
      return ComMessage_EventResult_FINISH;
    } else if (status == 0 && allow == 1) {
      if (Buffer_ReadUInt8(&answer->body, &reason) != 0)
        VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "wComSegment_RequestCallback: Buffer_Read reason error!");
      else if (reason < 4)
        ComMessage_EventCallback(s->message, ComMessage_Event_ERROR, answer, now);
    }
  }
  Retry(s, wComSegmentSender_State_Request, now, kLongRetry);
  return ComMessage_EventResult_PASS;
}

int wComSegmentSender_TransferCallback(void* self, int event, ComMessage*, ComMessage* answer, uint64_t now)
{
  auto* s = static_cast<wComSegmentSender*>(self);
  Outcome outcome = Classify(s, event, answer, "wComSegmentSender_TransferCallback: ComMessage_Event_ERROR");
  if (outcome == Outcome::None) return ComMessage_EventResult_PASS;
  if (outcome == Outcome::Failed) {
    Retry(s, wComSegmentSender_State_Transfer, now, kShortRetry);  // the chunk is sent again
    return ComMessage_EventResult_PASS;
  }
  uint8_t status = 0;
  uint32_t written = 0;
  if (Buffer_ReadUInt8(&answer->body, &status) != 0) {
    VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "wComSegmentSender_TransferCallback: Buffer_Read success error!");
  } else if (status == 0 && Buffer_ReadUInt32(&answer->body, &written) != 0) {
    VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "wComSegmentSender_TransferCallback: Buffer_Read bytesWritten error!");
  } else if (status == 0 && written > 0 && written <= s->chunkLength && written <= s->message->body.unread) {
    // A count larger than the chunk sent is an error, never a skip over unsent bytes.
    Buffer_ForwardRead(&s->message->body, written);
    s->deadline = Deadline(s, now);
    s->state = wComSegmentSender_State_Transfer;
    return ComMessage_EventResult_FINISH;
  }
  Retry(s, wComSegmentSender_State_Error, now, kShortRetry);
  return ComMessage_EventResult_PASS;
}

int wComSegmentSender_ConfirmCallback(void* self, int event, ComMessage*, ComMessage* answer, uint64_t now)
{
  auto* s = static_cast<wComSegmentSender*>(self);
  Outcome outcome = Classify(s, event, answer, nullptr);
  if (outcome == Outcome::None) return ComMessage_EventResult_PASS;
  uint8_t status = 0;
  if (outcome == Outcome::Failed || Buffer_ReadUInt8(&answer->body, &status) != 0) {
    if (outcome == Outcome::Response)
      VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "wComSegmentSender_ConfirmCallback: Buffer_Read success error!");
    Retry(s, wComSegmentSender_State_Confirm, now, kShortRetry);
    return ComMessage_EventResult_PASS;
  }
  if (status == 0) {
    s->state = wComSegmentSender_State_Done;
    return ComMessage_EventResult_FINISH;
  }
  // The transfer starts over, from the first byte.
  Buffer_ResetRead(&s->message->body);
  Retry(s, wComSegmentSender_State_Request, now, kShortRetry);
  return ComMessage_EventResult_PASS;
}

void wComSegmentSender_RemoveCallbacks(wComSegmentSender* s, void* user)
{
  if (s->message != nullptr) ComMessage_RemoveCallback(s->message, user);
}

void wComSegmentSender_Dispose(wComSegmentSender* s) { s->state = wComSegmentSender_State_Dispose; }

void wComSegmentSender_DisposePtr(wComSegmentSender** s)
{
  if (s == nullptr || *s == nullptr) return;
  // Pieces still queued must not call back into a freed sender.
  if ((*s)->device != nullptr && (*s)->device->transport != nullptr)
    wComTransport_RemoveCallbacks((*s)->device->transport, *s);
  // A message still held goes back to the transport, which removes it.
  if ((*s)->message != nullptr)
    wComTransport_Drop((*s)->device != nullptr ? (*s)->device->transport : nullptr, (*s)->message);
  wComSegmentSender_Dispose(*s);
  WAllocator_Free(*s);
  *s = nullptr;
}
