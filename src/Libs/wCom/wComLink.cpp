#include "Libs/wCom/wComLink.h"

#include "Libs/crc.h"
#include "Libs/Memory.h"
#include "Libs/Platform.h"
#include "Libs/WAllocator.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

uint16_t FrameCRC(const uint8_t* bytes, uint32_t count) { return crc16(LinkFrame_CRC_SEED, bytes, count); }

uint16_t StoredCRC(const uint8_t* at)
{
  uint16_t value = 0;
  Memory_ParseUInt16(at, &value);
  return value;
}

void RaiseEvent(wComLink* link, int lost, uint64_t now)
{
  if (link->event) link->event(link->eventUser, lost, now);
}

void CloseLink(wComLink* link, uint64_t now)
{
  if (link->carrier.close) link->carrier.close(link->carrier.user);
  link->open = 0;
  link->aliveUntil = now + wComLink_ALIVE_MS;
  RaiseEvent(link, 1, now);
}

// Asks the layer above for a data message into the send buffer; true when one came.
bool PrepareDataFrame(wComLink* link, uint64_t now)
{
  if (!link->upper.next_message) return false;
  wComLinkBuffer& tx = link->tx;
  ComMessage message;
  ComMessage_Clear(&message);
  Buffer_Set(&message.body, tx.data + LinkFrame_HEADER_SIZE, ComMessage_MAX_SIZE);
  message.proto = ComMessage_ProtoType_WCOM;
  if (link->upper.next_message(link->upper.user, &message, now) != 1) return false;
  tx.length = static_cast<uint16_t>(message.body.written);
  link->windowEnd = now + wComLink_WINDOW_MS;
  wComLink_PrepareBuffer(&tx, LinkFrame_MARKER_DATA);
  link->pollSent = 0;
  link->answerReceived = 0;
  link->handshakeUntil = link->windowEnd;
  return true;
}

void PrepareControlFrame(wComLink* link, uint8_t marker)
{
  link->tx.length = 0;
  wComLink_PrepareBuffer(&link->tx, marker);
}

// Chooses the next frame to send; true when one was prepared.
bool ChooseNextFrame(wComLink* link, uint64_t now)
{
  if (now >= link->windowEnd) {
    link->windowEnd = now + wComLink_WINDOW_MS;
    if (link->polled) {
      link->pollSent = link->answerReceived = link->answerOwed = 0;
      return false;
    }
    PrepareControlFrame(link, LinkFrame_MARKER_KEEPALIVE);
    return true;
  }
  if (!link->polled) return PrepareDataFrame(link, now);
  if (link->answerOwed) {
    link->windowEnd = now + wComLink_WINDOW_MS;
    link->answerOwed = 0;
    PrepareControlFrame(link, LinkFrame_MARKER_ANSWER);
    return true;
  }
  if (link->answerReceived) {
    if (now >= link->handshakeUntil) link->pollSent = link->answerReceived = 0;
    return PrepareDataFrame(link, now);
  }
  if (link->pollSent) {
    if (now >= link->handshakeUntil) link->pollSent = 0;
    return false;
  }
  link->pollSent = 1;
  link->answerReceived = 0;
  link->handshakeUntil = link->windowEnd = now + wComLink_WINDOW_MS;
  PrepareControlFrame(link, LinkFrame_MARKER_POLL);
  return true;
}

void HandleFrame(wComLink* link, uint64_t now)
{
  wComLinkBuffer& rx = link->rx;
  ++link->goodFrames;
  link->aliveUntil = now + wComLink_ALIVE_MS;
  switch (rx.marker) {
    case LinkFrame_MARKER_DATA:
      if (link->upper.message_received) {
        ComMessage message;
        ComMessage_Clear(&message);
        message.state = ComMessage_State_RECEIVED;
        Buffer_Set(&message.body, rx.data + LinkFrame_HEADER_SIZE, ComMessage_MAX_SIZE);
        Buffer_ForwardWrite(&message.body, rx.length);
        link->upper.message_received(link->upper.user, &message, now);
      }
      break;
    case LinkFrame_MARKER_POLL:
      link->polled = 1;
      link->answerOwed = 1;
      break;
    case LinkFrame_MARKER_ANSWER:
      link->answerReceived = 1;
      link->handshakeUntil = now + wComLink_WINDOW_MS;
      break;
    default: break;
  }
  wComLink_ResetBuffer(&rx);
}

// Open/reopen, read, answer polls, send one frame or keepalive.
void Work(wComLink* link, uint64_t now)
{
  if (!link->rx.enabled && !link->tx.enabled) {
    if (link->open) {
      if (link->carrier.close) link->carrier.close(link->carrier.user);
      link->open = 0;
      RaiseEvent(link, 1, now);
    }
    return;
  }

  if (now >= link->aliveUntil) {
    link->pollSent = link->answerReceived = link->answerOwed = 0;
    if (link->open) CloseLink(link, now);
    if (link->carrier.open) {
      const int rc = link->carrier.open(link->carrier.user);
      if (rc == CARRIER_CONNECT_PENDING) return;
      if (rc != CARRIER_CONNECT_READY) {
        CloseLink(link, now);
        return;
      }
    }
    link->aliveUntil = now + wComLink_ALIVE_MS;
    link->open = 1;
    RaiseEvent(link, 0, now);
  }
  if (!link->open) return;

  if (link->rx.enabled) wComLink_ProcessRead(link, now);

  if (link->quiet) {
    wComLink_ResetBuffer(&link->tx);
    return;
  }
  if (!link->tx.enabled) return;
  if (link->tx.prepared) {
    wComLink_ProcessWrite(link, now);
    return;
  }
  if (ChooseNextFrame(link, now)) wComLink_ProcessWrite(link, now);
}

}  // namespace

int LinkFrame_ReadByte(LinkFrame_Reader* reader, wComLinkBuffer* buffer, uint8_t byte, uint16_t maxBody)
{
  if (reader->state == LinkFrame_ReadState_Idle || reader->state >= LinkFrame_ReadState_CRCFailed) {
    wComLink_ResetBuffer(buffer);
    reader->state = LinkFrame_ReadState_Preamble;
  }
  switch (reader->state) {
    case LinkFrame_ReadState_Preamble:
      if (byte == LinkFrame_MARKER_DATA || byte == LinkFrame_MARKER_KEEPALIVE || byte == LinkFrame_MARKER_POLL ||
          byte == LinkFrame_MARKER_ANSWER) {
        buffer->marker = byte;
        buffer->data[0] = byte;
        buffer->cursor = 1;
        reader->state = LinkFrame_ReadState_Header;
      }
      return LinkFrame_Read_MORE;
    case LinkFrame_ReadState_Header: {
      buffer->data[buffer->cursor++] = byte;
      if (buffer->cursor < LinkFrame_HEADER_SIZE) return LinkFrame_Read_MORE;
      const uint16_t crcIn = StoredCRC(buffer->data + 3);
      const uint16_t crcCalc = FrameCRC(buffer->data, 3);
      if (crcIn != crcCalc) {
        reader->crcIn = crcIn;
        reader->crcCalc = crcCalc;
        reader->state = LinkFrame_ReadState_CRCFailed;
        return LinkFrame_Read_HEADER_CRC_FAILED;
      }
      uint16_t length = 0;
      Memory_ParseUInt16(buffer->data + 1, &length);
      buffer->length = length;
      if (length > maxBody || length > ComMessage_MAX_SIZE) {
        reader->state = LinkFrame_ReadState_Idle;
        return LinkFrame_Read_TOO_LONG;
      }
      if (length == 0) {
        reader->state = LinkFrame_ReadState_Complete;
        return LinkFrame_Read_FRAME;
      }
      reader->state = LinkFrame_ReadState_Body;
      return LinkFrame_Read_MORE;
    }
    case LinkFrame_ReadState_Body:
      buffer->data[buffer->cursor++] = byte;
      if (buffer->cursor == LinkFrame_HEADER_SIZE + buffer->length) reader->state = LinkFrame_ReadState_CRC;
      return LinkFrame_Read_MORE;
    case LinkFrame_ReadState_CRC: {
      buffer->data[buffer->cursor++] = byte;
      const uint32_t frameLength = LinkFrame_HEADER_SIZE + buffer->length + LinkFrame_CRC_SIZE;
      if (buffer->cursor < frameLength) return LinkFrame_Read_MORE;
      const uint16_t crcIn = StoredCRC(buffer->data + frameLength - LinkFrame_CRC_SIZE);
      const uint16_t crcCalc = FrameCRC(buffer->data + LinkFrame_HEADER_SIZE, buffer->length);
      if (crcIn != crcCalc) {
        reader->crcIn = crcIn;
        reader->crcCalc = crcCalc;
        reader->state = LinkFrame_ReadState_CRCFailed;
        return LinkFrame_Read_BODY_CRC_FAILED;
      }
      reader->state = LinkFrame_ReadState_Complete;
      return LinkFrame_Read_FRAME;
    }
    default: reader->state = LinkFrame_ReadState_Idle; return LinkFrame_Read_MORE;
  }
}

const char* LinkFrame_ReadStateToString(int state)
{
  static constexpr const char* kNames[] = {"Idle", "Preamble", "Header", "Body", "CRC", "CRCFailed"};
  return state >= 0 && state < static_cast<int>(std::size(kNames)) ? kNames[state] : "Unknown";
}

void LinkFrame_WriteHeader(uint8_t* frame, uint8_t marker, uint16_t bodyLength)
{
  frame[0] = marker;
  Memory_UInt16ToBuffer(&bodyLength, frame + 1);
  const uint16_t headerCRC = FrameCRC(frame, 3);
  Memory_UInt16ToBuffer(&headerCRC, frame + 3);
}

int wComLink_Initialize(wComLink* link, const Carrier* carrier)
{
  std::memset(link, 0, sizeof(*link));
  const uint64_t now = static_cast<uint64_t>(Platform_MonotonicMS());
  if (carrier) link->carrier = *carrier;
  const bool opens = link->carrier.open != nullptr;
  link->maxBodySize = ComMessage_MAX_SIZE;
  link->rx.enabled = 1;
  link->tx.enabled = 1;
  link->open = opens ? 0 : 1;
  link->aliveUntil = opens ? 0 : now + wComLink_ALIVE_MS;
  link->windowEnd = now;
  return 0;
}

int wComLink_InitializePtr(const Carrier* carrier, wComLink** out)
{
  auto* link = static_cast<wComLink*>(WAllocator_Alloc(sizeof(wComLink)));
  if (!link) return -1;
  wComLink_Initialize(link, carrier);
  *out = link;
  return 0;
}

void wComLink_Work(wComLink* link, uint64_t now)
{
  Work(link, now);
  if (link->carrier.tick) link->carrier.tick(link->carrier.user, now);
}

uint64_t wComLink_NextDue(const wComLink* link, uint64_t now, uint64_t sendDue)
{
  if (link->carrier.tick) return now;  // the carrier's own work, untold
  if (!link->rx.enabled && !link->tx.enabled) return link->open ? now : UINT64_MAX;
  // A carrier still opening is asked again on every pass.
  uint64_t due = link->aliveUntil;
  if (!link->open || link->quiet || !link->tx.enabled) return std::max(due, now);
  if (link->tx.prepared) return now;
  due = std::min(due, link->windowEnd);
  if (!link->polled) {
    due = std::min(due, sendDue);
  } else if (link->answerOwed) {
    return now;
  } else if (link->answerReceived) {
    due = std::min({due, link->handshakeUntil, sendDue});
  } else if (link->pollSent) {
    due = std::min(due, link->handshakeUntil);
  } else {
    return now;  // the next pass polls
  }
  return std::max(due, now);
}

int wComLink_GetMaxSize(void* user, ComMessage* message)
{
  auto* link = static_cast<wComLink*>(user);
  if (link->lower.max_size) return link->lower.max_size(link->lower.lower, message);
  return link->maxBodySize;
}

void wComLink_ResetBuffer(wComLinkBuffer* buffer)
{
  buffer->prepared = 0;
  buffer->marker = 0;
  buffer->cursor = 0;
  buffer->length = 0;
}

void wComLink_PrepareBuffer(wComLinkBuffer* buffer, uint8_t marker)
{
  const uint16_t bodyLength = buffer->length;
  uint8_t* frame = buffer->data;
  LinkFrame_WriteHeader(frame, marker, bodyLength);
  uint32_t frameLength = LinkFrame_HEADER_SIZE + bodyLength;
  if (bodyLength) {
    const uint16_t bodyCRC = FrameCRC(frame + LinkFrame_HEADER_SIZE, bodyLength);
    Memory_UInt16ToBuffer(&bodyCRC, frame + frameLength);
    frameLength += LinkFrame_CRC_SIZE;
  }
  buffer->marker = marker;
  buffer->length = static_cast<uint16_t>(frameLength);
  buffer->cursor = 0;
  buffer->prepared = 1;
}

void wComLink_ProcessRead(wComLink* link, uint64_t now)
{
  if (!link->carrier.read) return;
  if (link->carrier.pending && !link->carrier.pending(link->carrier.user)) return;
  uint8_t bytes[wComLink_READ_CHUNK];
  const int count = link->carrier.read(link->carrier.user, bytes, sizeof(bytes));
  for (int i = 0; i < count; ++i) {
    const int rc = LinkFrame_ReadByte(&link->reader, &link->rx, bytes[i], link->maxBodySize);
    if (rc == LinkFrame_Read_FRAME)
      HandleFrame(link, now);
    else if (rc == LinkFrame_Read_HEADER_CRC_FAILED || rc == LinkFrame_Read_BODY_CRC_FAILED)
      ++link->badFrames;
  }
}

void wComLink_ProcessWrite(wComLink* link, uint64_t now)
{
  wComLinkBuffer& tx = link->tx;
  if (tx.prepared && tx.enabled && tx.cursor < tx.length && link->carrier.write) {
    const int written = link->carrier.write(link->carrier.user, tx.data + tx.cursor, tx.length - tx.cursor);
    if (written > 0) {
      tx.cursor =
          static_cast<uint16_t>(tx.cursor + (written < tx.length - tx.cursor ? written : tx.length - tx.cursor));
      if (!link->rx.enabled) link->aliveUntil = now + wComLink_ALIVE_MS;
    }
  }
  if (!tx.prepared || !tx.enabled || !link->carrier.write || tx.cursor >= tx.length) wComLink_ResetBuffer(&tx);
}

void wComLink_Dispose(wComLink*) {}

void wComLink_DisposePtr(wComLink** link)
{
  if (!link || !*link) return;
  wComLink_Dispose(*link);
  WAllocator_Free(*link);
  *link = nullptr;
}
