#include "Libs/wCom/DataLink.h"

#include "Libs/crc.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

#include <algorithm>
#include <iterator>
#include <cstring>

namespace {

constexpr const char* kTag = "DataLink";

// Empties a record and binds its message body to the frame bytes.
void ResetRecord(DataLink_Record* record)
{
  wComLink_ResetBuffer(&record->frame);
  ComMessage_Clear(&record->message);
  record->message.proto = ComMessage_ProtoType_WCOM;
  Buffer_Set(&record->message.body, record->frame.data, LinkFrame_MAX_SIZE);
}

void HandleFrame(DataLink* link, uint64_t now)
{
  link->aliveUntil = now + DataLink_ALIVE_MS;
  DataLink_Record& rx = link->rx;
  if (rx.frame.marker != LinkFrame_MARKER_DATA) return;
  const uint16_t length = rx.frame.length;
  ComMessage& message = rx.message;
  ComMessage_Clear(&message);
  message.proto = ComMessage_ProtoType_WCOM;
  message.state = ComMessage_State_RECEIVED;
  // The body without its CRC, read from behind the frame header.
  Buffer_Set(&message.body, rx.frame.data, LinkFrame_MAX_SIZE);
  Buffer_ForwardWrite(&message.body, LinkFrame_HEADER_SIZE + length);
  Buffer_ForwardRead(&message.body, LinkFrame_HEADER_SIZE);
  if (length && link->upper.message_received) link->upper.message_received(link->upper.user, &message, now);
}

// One read of up to 507 bytes through the frame reader; the carrier's result.
int ReadOnce(DataLink* link, uint64_t now)
{
  uint8_t bytes[DataLink_READ_MAX];
  const int count = link->carrier.read(link->carrier.user, bytes, sizeof(bytes));
  if (count < 0) {
    // The stream failed or the peer closed it: writing on would only wait for the stall.
    VLOG(VLOG_LEVEL_WRN, kTag, "DataLink: read failed (%i), dropping the link", count);
    link->state = DataLink_State_Error;
    return count;
  }
  for (int i = 0; i < count && link->state == DataLink_State_Connected; ++i) {
    if (link->reader.state > LinkFrame_ReadState_Complete) {
      link->state = DataLink_State_Error;
      return count;
    }
    switch (LinkFrame_ReadByte(&link->reader, &link->rx.frame, bytes[i], ComMessage_MAX_SIZE)) {
      case LinkFrame_Read_FRAME: HandleFrame(link, now); break;
      case LinkFrame_Read_HEADER_CRC_FAILED:
        VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "DataLink Header CRC Failed! crc_in: 0x%04X crc_calc: 0x%04X",
                     link->reader.crcIn, link->reader.crcCalc);
        break;
      case LinkFrame_Read_BODY_CRC_FAILED: VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "DataLink Body CRC Failed"); break;
      case LinkFrame_Read_TOO_LONG:
        VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "Warning! wComLink RX exceeded ComMessage_MAX_SIZE (%i)! > %u",
                     static_cast<int>(ComMessage_MAX_SIZE), static_cast<unsigned>(link->rx.frame.length));
        break;
      default: break;
    }
  }
  return count;
}

// Reads until the carrier has nothing more now, at most DataLink_READS_PER_PASS times; only
// when the carrier may hold bytes, or the last pass stopped at the limit with more to come.
void Read(DataLink* link, uint64_t now)
{
  if (!link->carrier.read || !link->readEnabled) return;
  if (!link->readMore && link->carrier.pending && !link->carrier.pending(link->carrier.user)) return;
  link->readMore = 0;
  for (uint32_t reads = 0; reads < DataLink_READS_PER_PASS && link->state == DataLink_State_Connected; ++reads)
    if (ReadOnce(link, now) < static_cast<int>(DataLink_READ_MAX)) return;
  link->readMore = link->state == DataLink_State_Connected;
}

// Puts the next data frame, or a keepalive when one is due, into the empty send record.
void PrepareNextFrame(DataLink* link, uint64_t now)
{
  DataLink_Record& tx = link->tx;
  if (!link->txEmpty) ResetRecord(&tx);
  link->txEmpty = 0;
  Buffer_ForwardWrite(&tx.message.body, LinkFrame_HEADER_SIZE);
  if (link->upper.next_message && link->upper.next_message(link->upper.user, &tx.message, now) == 1) {
    const uint32_t length = tx.message.body.written - LinkFrame_HEADER_SIZE;
    if (length > ComMessage_MAX_SIZE) {
      VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "DataLink: message of %u bytes exceeds ComMessage_MAX_SIZE (%i) - dropped",
                   static_cast<unsigned>(length), static_cast<int>(ComMessage_MAX_SIZE));
      ResetRecord(&tx);
      return;
    }
    LinkFrame_WriteHeader(tx.frame.data, LinkFrame_MARKER_DATA, static_cast<uint16_t>(length));
    tx.frame.marker = LinkFrame_MARKER_DATA;
    tx.frame.length = static_cast<uint16_t>(length);
    if (length)
      Buffer_AddUInt16(&tx.message.body, crc16(LinkFrame_CRC_SEED, tx.frame.data + LinkFrame_HEADER_SIZE, length));
    link->keepaliveAt = now + DataLink_KEEPALIVE_MS;
    return;
  }
  ResetRecord(&tx);
  if (now >= link->keepaliveAt) {
    LinkFrame_WriteHeader(tx.frame.data, LinkFrame_MARKER_KEEPALIVE, 0);
    tx.frame.marker = LinkFrame_MARKER_KEEPALIVE;
    Buffer_ForwardWrite(&tx.message.body, LinkFrame_HEADER_SIZE);
    link->keepaliveAt = now + DataLink_KEEPALIVE_MS;
    return;
  }
  link->txEmpty = 1;
}

// Writes the prepared frame as far as the carrier takes it; a frame written completely is
// followed by the next one in the same pass, until nothing is left or the carrier is full.
void Write(DataLink* link, uint64_t now)
{
  Buffer& pending = link->tx.message.body;
  for (;;) {
    if (pending.unread == 0) {
      link->writeProgressAt = now;
      PrepareNextFrame(link, now);
      if (pending.unread == 0) return;
    }
    if (!link->carrier.write) {
      Buffer_ForwardRead(&pending, pending.unread);
      continue;
    }
    const uint32_t count = pending.unread;
    const int written = link->carrier.write(link->carrier.user, Buffer_GetReadPtr(&pending), static_cast<int>(count));
    if (written > 0) {
      Buffer_ForwardRead(&pending, std::min(static_cast<uint32_t>(written), count));
      link->writeProgressAt = now;
      if (pending.unread > 0) return;  // the carrier is full: the rest goes in a later pass
      continue;
    }
    if (written < 0) {
      VLOG(VLOG_LEVEL_WRN, kTag, "DataLink: write failed (%i), dropping the link", written);
      link->state = DataLink_State_Error;
      return;
    }
    if (link->writeProgressAt == 0) {
      link->writeProgressAt = now;
    } else if (now - link->writeProgressAt >= DataLink_WRITE_STALL_MS) {
      VLOG(VLOG_LEVEL_WRN, kTag, "DataLink: no write progress for %u ms (%u bytes pending), dropping the link",
           static_cast<unsigned>(now - link->writeProgressAt), static_cast<unsigned>(pending.unread));
      link->writeProgressAt = 0;
      link->state = DataLink_State_Timeout;
    }
    return;
  }
}

void WorkConnected(DataLink* link, uint64_t now)
{
  if (link->aliveUntil == 0) link->aliveUntil = now + DataLink_ALIVE_MS;
  if (now >= link->aliveUntil) {
    link->state = DataLink_State_Timeout;
    return;
  }
  Read(link, now);
  if (link->state != DataLink_State_Connected) return;
  Write(link, now);
}

}  // namespace

int DataLink_Initialize(DataLink* link)
{
  std::memset(link, 0, sizeof(*link));
  link->readEnabled = 1;
  ResetRecord(&link->rx);
  ResetRecord(&link->tx);
  return 0;
}

int DataLink_InitializePtr(DataLink** out)
{
  if (!out) return -1;
  auto* link = static_cast<DataLink*>(WAllocator_Alloc(sizeof(DataLink)));
  if (!link) return -1;
  DataLink_Initialize(link);
  *out = link;
  return 0;
}

int DataLink_Setup(DataLink* link, const Carrier* carrier)
{
  if (!link) return -1;
  link->carrier = carrier ? *carrier : Carrier{};
  if (!link->carrier.open) link->state = DataLink_State_Connected;
  return 0;
}

void DataLink_Work(DataLink* link, uint64_t now)
{
  if (!link) return;
  if (link->waitUntil) {
    if (now < link->waitUntil) return;
    link->waitUntil = 0;
  }
  switch (link->state) {
    case DataLink_State_Idle:
      link->state = link->carrier.open ? DataLink_State_Connecting : DataLink_State_Connected;
      break;
    case DataLink_State_Connecting: {
      if (!link->carrier.open) {
        link->state = DataLink_State_Connected;
        break;
      }
      const int rc = link->carrier.open(link->carrier.user);
      if (rc == CARRIER_CONNECT_READY) {
        link->aliveUntil = now + DataLink_ALIVE_MS;
        link->writeProgressAt = now;
        link->reader.state = LinkFrame_ReadState_Idle;
        link->state = DataLink_State_Connected;
      } else if (rc == CARRIER_CONNECT_DISCONNECT) {
        link->state = DataLink_State_Disconnect;
      } else if (rc == CARRIER_CONNECT_PENDING) {
        link->waitUntil = now + DataLink_CONNECT_RETRY_MS;
      } else {
        link->state = DataLink_State_Error;
      }
      break;
    }
    case DataLink_State_Connected: WorkConnected(link, now); break;
    case DataLink_State_NothingToDo: link->state = DataLink_State_Connected; break;
    case DataLink_State_Disconnect:
      if (link->carrier.close) link->carrier.close(link->carrier.user);
      link->state = DataLink_State_Disconnected;
      break;
    case DataLink_State_Disconnected:
      ResetRecord(&link->rx);
      ResetRecord(&link->tx);
      link->aliveUntil = 0;
      link->readMore = 0;
      link->reader = LinkFrame_Reader{};
      link->waitUntil = now + DataLink_RECONNECT_WAIT_MS;
      link->state = DataLink_State_Idle;
      break;
    case DataLink_State_Timeout:
    case DataLink_State_Error:
      link->waitUntil = now + DataLink_FAULT_WAIT_MS;
      link->state = DataLink_State_Disconnect;
      break;
    default: link->state = DataLink_State_Error; break;
  }
  if (link->carrier.tick) link->carrier.tick(link->carrier.user, now);
}

uint64_t DataLink_NextDue(const DataLink* link, uint64_t now)
{
  if (!link) return UINT64_MAX;
  if (link->waitUntil > now) return link->waitUntil;
  if (link->state != DataLink_State_Connected || link->carrier.tick) return now;
  if (link->aliveUntil == 0 || link->readMore) return now;
  if (link->readEnabled && link->carrier.read && !link->carrier.pending) return now;
  // Bytes the carrier did not take are offered again on every pass (not every carrier's wait
  // reports room); a frame dropped as too long ended the pass's writes, and the layer above
  // may hold more.
  if (link->tx.message.body.unread > 0 || !link->txEmpty) return now;
  return std::min(link->aliveUntil, link->keepaliveAt);
}

void DataLink_Reconnect(DataLink* link)
{
  if (!link) return;
  if (link->state == DataLink_State_Connecting || link->state == DataLink_State_Connected ||
      link->state == DataLink_State_NothingToDo) {
    link->waitUntil = 0;
    link->state = DataLink_State_Disconnect;
  }
}

int DataLink_GetMaxSize(void*, ComMessage*) { return ComMessage_MAX_SIZE; }

void DataLink_Dispose(DataLink* link)
{
  if (!link) return;
  if (link->carrier.close) link->carrier.close(link->carrier.user);
  link->waitUntil = link->aliveUntil = link->keepaliveAt = link->writeProgressAt = 0;
  link->readMore = 0;
  link->state = DataLink_State_Idle;
  link->reader = LinkFrame_Reader{};
  ResetRecord(&link->rx);
  ResetRecord(&link->tx);
  link->carrier = Carrier{};
}

void DataLink_DisposePtr(DataLink** link)
{
  if (!link || !*link) return;
  DataLink_Dispose(*link);
  WAllocator_Free(*link);
  *link = nullptr;
}

const char* DataLink_StateToString(int state)
{
  static constexpr const char* kNames[] = {"Idle",       "Connecting",   "Connected", "NothingToDo",
                                           "Disconnect", "Disconnected", "Timeout",   "Error"};
  return state >= 0 && state < static_cast<int>(std::size(kNames)) ? kNames[state] : "Unknown";
}

const char* DataLink_ReadStateToString(int state) { return LinkFrame_ReadStateToString(state); }
