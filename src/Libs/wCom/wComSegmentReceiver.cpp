#include "Libs/wCom/wComSegmentReceiver.h"

#include <algorithm>
#include <cstring>

#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/wComDevice_Record.h"
#include "Libs/wCom/wComSegmentSender.h"
#include "Libs/wCom/wComTransport.h"

const char* const wComSegmentReceiver_State_PRI[8] = {"Initiated", "Requested", "Receiving", "Done",
                                                      "Timeout",   "Error",     "Remove",    "Dispose"};

namespace {

constexpr const char* kTag = "wComSegmentReceiver";
constexpr uint32_t kMaxType = 13;

// Creates and queues an answer with the given bytes. 0, -2 not created, -3 not queued.
int Answer(wComDevice* device, ComMessage* piece, const uint8_t* bytes, uint32_t length)
{
  ComMessage* answer = nullptr;
  if (wComDeviceSlots_CreateResponseMessage(device, static_cast<int>(length), piece, &answer) != 0) return -2;
  Buffer_AddBuffer(&answer->body, bytes, length);
  if (wComDeviceSlots_SendMessage(device, answer, wComSegmentReceiver_ANSWER_TIMEOUT, 1) != 0) {
    wComDeviceSlots_DestroyMessage(device, answer);
    return -3;
  }
  return 0;
}

// The waiting request is used only while the transport still lists it.
ComMessage* WaitingRequest(wComSegmentReceiver* r)
{
  if (r->request == nullptr) return nullptr;
  wComTransport* t = r->device->transport;
  if (t == nullptr || LinkedList_IndexOf(&t->queue, r->request) < 0) {
    r->request = nullptr;
    return nullptr;
  }
  return r->request;
}

// Marks the waiting request SEGMENTED (noting when the receiver did so) and hands it the
// assembled response.
void MarkSegmented(wComSegmentReceiver* r, ComMessage* request, uint64_t now)
{
  if (request->state != ComMessage_State_SEGMENTED) {
    request->state = ComMessage_State_SEGMENTED;
    r->markedSegmented = 1;
  }
  ComMessage_EventCallback(request, ComMessage_Event_SEGMENTEDRESPONSE, r->message, now);
}

// Room for `end` bytes: the body at least doubles (up to the total), so the copies stay few
// while the memory held stays within twice the bytes received. 0, or -1 out of memory.
int Grow(wComSegmentReceiver* r, uint32_t end)
{
  Buffer* body = &r->message->body;
  if (end <= body->capacity) return 0;
  const uint64_t doubled = std::min<uint64_t>(uint64_t(body->capacity) * 2, r->total);
  return Buffer_ExpandTo(body, static_cast<uint32_t>(std::max<uint64_t>(doubled, end))) == 0 ? 0 : -1;
}

void KeepRequestWaiting(wComSegmentReceiver* r, uint64_t now)
{
  ComMessage* request = WaitingRequest(r);
  if (request == nullptr) return;
  MarkSegmented(r, request, now);
  request->time = now;
}

int ReceiveRequest(wComSegmentReceiver* r, ComMessage* piece, uint64_t now)
{
  uint8_t reply[3] = {wComSegmentReceiver_Status_OK, 0, 0};
  uint32_t replyLength = 1;
  if (r->delivered) {
    // Under the id of a delivered transfer: its sender started afresh (a restarted node counts
    // its segment ids from 1 again) or a late copy of the delivered transfer's request. Either
    // way a new transfer begins; until its first chunk a confirm is the delivered one's.
    r->delivered = 0;
    r->state = wComSegmentReceiver_State_Initiated;
  }
  if (r->message == nullptr) {
    uint8_t version = 0, type = 0;
    if (Buffer_ReadUInt8(&piece->body, &version) != 0)
      reply[0] = wComSegmentReceiver_Status_NO_VERSION;
    else if (version != wComSegment_VERSION)
      reply[0] = wComSegmentReceiver_Status_BAD_VERSION;
    else if (Buffer_ReadUInt8(&piece->body, &type) != 0 || type > kMaxType)
      reply[0] = wComSegmentReceiver_Status_BAD_TYPE;
    if (reply[0] == wComSegmentReceiver_Status_OK && piece->segment.size > wComSegmentReceiver_MAX_TOTAL) {
      // Allowing would reserve memory for any size a peer announces.
      reply[1] = 1;
      reply[2] = wComSegmentSender_DeniedReason_TooLarge;
      replyLength = 3;
      r->state = wComSegmentReceiver_State_Error;
    } else if (reply[0] == wComSegmentReceiver_Status_OK) {
      // The body grows as chunks arrive, so an announced total reserves nothing.
      ComMessage* m = nullptr;
      if (ComMessage_InitializePtr(type, -1, &m) != 0) {
        reply[0] = wComSegmentReceiver_Status_NO_MEMORY;
      } else {
        ComMessage_Set(m, piece);
        m->type = type;
        ComValue_Clear(&m->segment.id);
        m->segment.address = 0;
        m->segment.size = 0;
        ComValue id;
        uint32_t wait = 0;
        if (Buffer_ReadComValue(&piece->body, &id) == 0) m->id = id;
        if (Buffer_ReadUInt32(&piece->body, &wait) == 0)
          r->waitTime = std::min<uint64_t>(wait, wComSegmentReceiver_MAX_WAIT);
        r->message = m;
        r->total = piece->segment.size;
        r->received = 0;
        r->lastChunk = now;
        r->state = wComSegmentReceiver_State_Requested;
        replyLength = 2;
        if (m->type == ComMessage_Type_Response) {
          ComMessage* request = nullptr;
          wComTransport* t = r->device->transport;
          if (t != nullptr && wComTransport_GetRequestMessage(t, m, &request) == 0 &&
              request->state != ComMessage_State_REMOVE) {
            r->request = request;
            MarkSegmented(r, request, now);
          } else {
            reply[0] = wComSegmentReceiver_Status_NOT_WAITING;
            replyLength = 1;
            r->state = wComSegmentReceiver_State_Error;
          }
        }
      }
    }
  } else if (r->state == wComSegmentReceiver_State_Requested || r->state == wComSegmentReceiver_State_Receiving) {
    replyLength = 2;
  } else {
    reply[0] = wComSegmentReceiver_Status_NOT_WAITING;
  }

  int rc = Answer(r->device, piece, reply, replyLength);
  if (rc == -2)
    VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "Failed to initialize wComSegment. Failed to create response message!");
  if (rc == -3)
    VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "Failed to initialize wComSegment. Failed to add response message to queue!");
  if (rc != 0) return rc;
  r->deadline = now + r->waitTime;
  if (ComMessage* request = WaitingRequest(r); request != nullptr) request->time = now;
  return 1;
}

int ReceiveTransfer(wComSegmentReceiver* r, ComMessage* piece, uint64_t now)
{
  if (r->message == nullptr) {
    r->state = wComSegmentReceiver_State_Error;
    return 1;
  }
  if (r->state == wComSegmentReceiver_State_Initiated) {
    VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "Warning! SegmentReceiver received transfer segment before request message!");
    r->state = wComSegmentReceiver_State_Error;
    return 1;
  }
  if (r->state != wComSegmentReceiver_State_Requested && r->state != wComSegmentReceiver_State_Receiving) {
    VLOG_LIMITED(VLOG_LEVEL_WRN, kTag,
                 "Warning! SegmentReceiver received transfer segment when Segment is in state: %s!",
                 wComSegmentReceiver_State_PRI[r->state]);
    return 1;
  }
  r->state = wComSegmentReceiver_State_Receiving;
  uint8_t reply[5] = {wComSegmentReceiver_Status_OK, 0, 0, 0, 0};
  uint32_t replyLength = 1;
  uint8_t version = 0;
  if (Buffer_ReadUInt8(&piece->body, &version) != 0) {
    reply[0] = wComSegmentReceiver_Piece_NO_VERSION;
  } else if (version != wComSegment_VERSION) {
    reply[0] = wComSegmentReceiver_Piece_BAD_VERSION;
  } else {
    uint64_t offset = piece->segment.address - 1;
    uint32_t length = piece->body.unread;
    Buffer* body = &r->message->body;
    // A chunk continues the bytes held (or repeats some of them) and stays within the total.
    int rc = offset > r->received || offset + length > r->total ? -1 : Grow(r, static_cast<uint32_t>(offset) + length);
    if (rc == 0) rc = Buffer_WriteBuffer(body, static_cast<uint32_t>(offset), Buffer_GetReadPtr(&piece->body), length);
    if (rc < 0 || (length > 0 && static_cast<uint32_t>(rc) != length)) {
      VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "Failed to write received segment into buffer! Errorocode: %i", rc);
      reply[0] = wComSegmentReceiver_Piece_NOT_WRITTEN;
    } else {
      uint32_t end = static_cast<uint32_t>(offset) + length;
      Buffer_Reset(body);
      Buffer_ForwardWrite(body, end);
      if (end > r->received) r->received = end;
      r->lastChunk = now;
      reply[1] = static_cast<uint8_t>(length >> 24);
      reply[2] = static_cast<uint8_t>(length >> 16);
      reply[3] = static_cast<uint8_t>(length >> 8);
      reply[4] = static_cast<uint8_t>(length);
      replyLength = 5;
    }
  }
  int rc = Answer(r->device, piece, reply, replyLength);
  if (rc == -2)
    VLOG_LIMITED(VLOG_LEVEL_ERR, kTag,
                 "Failed to initialize wComSegment. Failed to create SegmentTransfer response message!");
  if (rc == -3)
    VLOG_LIMITED(VLOG_LEVEL_ERR, kTag,
                 "Failed to initialize wComSegment. Failed to add SegmentTransfer response message to queue!");
  if (rc != 0) return rc;
  r->deadline = now + r->waitTime;
  KeepRequestWaiting(r, now);
  return 1;
}

int ReceiveConfirm(wComSegmentReceiver* r, ComMessage* piece, uint64_t now)
{
  uint8_t status = wComSegmentReceiver_Status_OK;
  uint8_t version = 0;
  if (Buffer_ReadUInt8(&piece->body, &version) != 0) {
    status = wComSegmentReceiver_Piece_NO_VERSION;
  } else if (version != wComSegment_VERSION) {
    status = wComSegmentReceiver_Piece_BAD_VERSION;
  } else if (!r->delivered && r->received == 0 && now < r->deliveredUntil) {
    // The confirm of the transfer delivered under this id, sent again after a copy of its
    // request came late: answered as complete, and that transfer's record is back.
    wComSegmentReceiver_Dispose(r);
    r->markedSegmented = 0;
    r->delivered = 1;
    r->state = wComSegmentReceiver_State_Done;
    r->deadline = r->deliveredUntil;
  } else if (!r->delivered) {
    if (r->message == nullptr || r->received < r->total) {
      // Only a complete body is delivered.
      status = wComSegmentReceiver_Piece_NOT_WRITTEN;
    } else {
      Buffer* body = &r->message->body;
      Buffer_Reset(body);
      Buffer_ForwardWrite(body, r->total);
      r->message->state = ComMessage_State_RECEIVED;
      r->message->time = now;
      if (ComMessage* request = WaitingRequest(r); request != nullptr && r->markedSegmented) {
        wComTransport_GiveBack(r->device != nullptr ? r->device->transport : nullptr, request, true);
        request->time = now;
        r->markedSegmented = 0;
      }
      if (r->device->transport != nullptr) wComTransport_MessageReceived(r->device->transport, r->message, now);
      // What a confirm sent again needs is the record alone: the message goes now.
      ComMessage_DisposePtr(&r->message);
      r->request = nullptr;
      r->delivered = 1;
      r->state = wComSegmentReceiver_State_Done;
      r->deadline = now + r->waitTime;
      r->deliveredUntil = r->deadline;
    }
  }
  int rc = Answer(r->device, piece, &status, 1);
  if (rc == -2)
    VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "Failed to initialize wComSegment. Failed to create confirm message!");
  if (rc == -3)
    VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "Failed to initialize wComSegment. Failed to add confirm message to queue!");
  return rc != 0 ? rc : 1;
}

}  // namespace

int wComSegmentReceiver_InitializePtr(wComDevice* device, ComMessage* piece, wComSegmentReceiver** out)
{
  if (piece->segment.address != 0 || piece->segment.size == 0) return -2;
  auto* r = static_cast<wComSegmentReceiver*>(WAllocator_Calloc(sizeof(wComSegmentReceiver)));
  if (r == nullptr) return -1;
  r->device = device;
  r->segmentId = piece->segment.id;
  r->source = piece->src;
  r->state = wComSegmentReceiver_State_Initiated;
  r->waitTime = wComSegmentReceiver_DEFAULT_WAIT;
  *out = r;
  return 0;
}

int wComSegmentReceiver_MessageReceived(wComSegmentReceiver* r, ComMessage* piece, uint64_t now)
{
  bool atStart = piece->segment.address == 0;
  bool sized = piece->segment.size != 0;
  if (atStart && sized) return ReceiveRequest(r, piece, now);
  if (!atStart && !sized) return ReceiveTransfer(r, piece, now);
  if (!atStart && sized) return ReceiveConfirm(r, piece, now);
  if (r->message == nullptr && !r->delivered) r->state = wComSegmentReceiver_State_Error;
  return 1;
}

int wComSegmentReceiver_NoMemory(wComDevice* device, ComMessage* piece)
{
  const uint8_t status = wComSegmentReceiver_Status_NO_MEMORY;
  int rc = Answer(device, piece, &status, 1);
  return rc == 0 ? 1 : rc;
}

void wComSegmentReceiver_Work(wComSegmentReceiver* r, uint64_t now)
{
  if (r->deadline == 0) {
    r->deadline = now + r->waitTime;
  } else if (now >= r->deadline && r->state != wComSegmentReceiver_State_Remove &&
             r->state != wComSegmentReceiver_State_Dispose && r->state != wComSegmentReceiver_State_Done &&
             r->state != wComSegmentReceiver_State_Error) {
    r->state = wComSegmentReceiver_State_Timeout;
  }
  switch (r->state) {
    case wComSegmentReceiver_State_Done:
      // A delivered transfer's record stays for the wait its confirm set: a confirm sent again
      // (its answer lost or late) is answered as complete.
      if (now >= r->deadline) r->state = wComSegmentReceiver_State_Remove;
      break;
    case wComSegmentReceiver_State_Timeout:
    case wComSegmentReceiver_State_Error: r->state = wComSegmentReceiver_State_Remove; break;
    case wComSegmentReceiver_State_Remove: r->state = wComSegmentReceiver_State_Dispose; break;
    default: break;
  }
}

uint64_t wComSegmentReceiver_NextDue(const wComSegmentReceiver* r, uint64_t now)
{
  // Waiting for a piece (whose arrival wakes the worker) or holding a delivered transfer's
  // record, the work has nothing to do before the deadline.
  const bool waiting = r->state == wComSegmentReceiver_State_Requested ||
                       r->state == wComSegmentReceiver_State_Receiving || r->state == wComSegmentReceiver_State_Done;
  return waiting && r->deadline > now ? r->deadline : now;
}

void wComSegmentReceiver_RemoveCallbacks(wComSegmentReceiver* r, void* user)
{
  if (ComMessage* request = WaitingRequest(r); request != nullptr) ComMessage_RemoveCallback(request, user);
}

void wComSegmentReceiver_Dispose(wComSegmentReceiver* r)
{
  if (ComMessage* request = WaitingRequest(r); request != nullptr && r->markedSegmented)
    wComTransport_GiveBack(r->device != nullptr ? r->device->transport : nullptr, request, true);
  r->request = nullptr;
  ComMessage_DisposePtr(&r->message);
}

void wComSegmentReceiver_DisposePtr(wComSegmentReceiver** r)
{
  if (r == nullptr || *r == nullptr) return;
  wComSegmentReceiver_Dispose(*r);
  WAllocator_Free(*r);
  *r = nullptr;
}
