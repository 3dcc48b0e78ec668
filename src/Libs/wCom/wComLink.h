// Link frames and the framed link over a byte carrier.
//
// Link frame (big-endian; CRC = crc16 with seed 0xFFFF, that is CRC-16/X-25):
//   0      1  marker: 0xFF data, 0xAA keepalive, 0xAB poll, 0xAC answer
//   1      2  body length (0 for the control frames written here)
//   3      2  CRC of bytes 0..2
//   5      n  body: one message, network header first
//   5+n    2  CRC of the body, only when n is not 0
// The body is at most ComMessage_MAX_SIZE (500) bytes, so a frame is at most 507.
//
// wComLink runs these frames over a carrier (Libs/Carrier.h; a serial port on the I/O-board
// road). It keeps a 6000 ms alive deadline renewed by good
// frames, sends a keepalive when 1000 ms passed without a frame, and once the peer polls,
// answers polls and sends each data frame only after its own poll was answered.
#pragma once

#include "Libs/Carrier.h"
#include "Libs/wCom/wComNetwork.h"

#include <cstdint>

constexpr uint8_t LinkFrame_MARKER_DATA = 0xFF;
constexpr uint8_t LinkFrame_MARKER_KEEPALIVE = 0xAA;
constexpr uint8_t LinkFrame_MARKER_POLL = 0xAB;
constexpr uint8_t LinkFrame_MARKER_ANSWER = 0xAC;
constexpr uint32_t LinkFrame_HEADER_SIZE = 5;
constexpr uint32_t LinkFrame_CRC_SIZE = 2;
constexpr uint32_t LinkFrame_MAX_SIZE = LinkFrame_HEADER_SIZE + ComMessage_MAX_SIZE + LinkFrame_CRC_SIZE;
constexpr uint16_t LinkFrame_CRC_SEED = 0xFFFF;

// Timing of the framed link, in ms.
constexpr uint64_t wComLink_ALIVE_MS = 6000;   // silence before the link is reopened
constexpr uint64_t wComLink_WINDOW_MS = 1000;  // keepalive period and poll handshake
constexpr uint32_t wComLink_READ_CHUNK = 512;  // bytes asked of the carrier per pass

// Frame reader states, in the order their names are given.
enum LinkFrame_ReadState : uint8_t {
  LinkFrame_ReadState_Idle = 0,
  LinkFrame_ReadState_Preamble = 1,
  LinkFrame_ReadState_Header = 2,
  LinkFrame_ReadState_Body = 3,
  LinkFrame_ReadState_CRC = 4,
  LinkFrame_ReadState_CRCFailed = 5,
  LinkFrame_ReadState_Complete = 6,
};

// What one byte did to the frame reader.
enum LinkFrame_ReadResult : int {
  LinkFrame_Read_MORE = 0,   // consumed; no frame yet
  LinkFrame_Read_FRAME = 1,  // a complete, checked frame is in the buffer
  LinkFrame_Read_HEADER_CRC_FAILED = -1,
  LinkFrame_Read_BODY_CRC_FAILED = -2,
  LinkFrame_Read_TOO_LONG = -3,  // length above the maximum body size; frame dropped
};

// A send or receive frame buffer.
struct wComLinkBuffer {
  uint8_t enabled;
  uint8_t prepared;  // send side: a frame is waiting to be written
  uint8_t marker;
  uint16_t cursor;  // send: next byte to write; receive: bytes stored
  uint16_t length;  // body length while building/reading, frame length once prepared
  uint8_t data[LinkFrame_MAX_SIZE];
};

// Byte-by-byte frame reader shared by the stream links.
struct LinkFrame_Reader {
  uint8_t state;
  uint16_t crcIn;  // the received and the computed CRC of the last failed check
  uint16_t crcCalc;
};

// Feeds one byte. On LinkFrame_Read_FRAME the buffer holds the frame (marker and body
// length set, data from byte 0); the next byte starts a new hunt for a marker.
int LinkFrame_ReadByte(LinkFrame_Reader* reader, wComLinkBuffer* buffer, uint8_t byte, uint16_t maxBody);
// Name of a reader state ("Idle" .. "CRCFailed"), "Unknown" beyond.
const char* LinkFrame_ReadStateToString(int state);
// Writes a frame's 5 header bytes at `frame`: marker, body length, header CRC.
void LinkFrame_WriteHeader(uint8_t* frame, uint8_t marker, uint16_t bodyLength);

// (user, 1 lost or failed to open / 0 opened, now)
typedef void (*wComLink_EventFn)(void* user, int lost, uint64_t now);

struct wComLink {
  Carrier carrier;  // open: READY opened, PENDING still opening, else failed
  wCom_UpperSlots upper;
  wCom_LowerSlots lower;
  void* eventUser;
  wComLink_EventFn event;
  uint16_t maxBodySize;
  uint8_t open;
  uint8_t quiet;  // set by the owner: read, but send nothing
  uint32_t goodFrames;
  uint32_t badFrames;
  wComLinkBuffer rx;
  wComLinkBuffer tx;
  LinkFrame_Reader reader;
  uint8_t polled;  // the peer has polled: stays set for good
  uint8_t pollSent;
  uint8_t answerReceived;
  uint8_t answerOwed;
  uint64_t handshakeUntil;
  uint64_t aliveUntil;
  uint64_t windowEnd;
};

// Sets up the link over a copy of the carrier; without an open operation the link is open
// from the start. The alive deadline and the send window start from the monotonic clock; 0.
int wComLink_Initialize(wComLink* link, const Carrier* carrier);
int wComLink_InitializePtr(const Carrier* carrier, wComLink** out);
// One pass: open/reopen, read, answer polls, send one frame or keepalive; then the
// carrier's tick.
void wComLink_Work(wComLink* link, uint64_t now);
// After a pass, when the link next has timed work (monotonic ms): the reopen or silence
// deadline, the keepalive or poll window, the handshake's end; now while a frame waits to be
// written or is owed. sendDue is when the layer above next has a message to hand down
// (UINT64_MAX: not until something wakes the worker); it counts only while the link may send
// one. UINT64_MAX: nothing timed; now also for a carrier with a tick. Input is not timed: the
// carrier's stream is watched by the worker's wait.
uint64_t wComLink_NextDue(const wComLink* link, uint64_t now, uint64_t sendDue);
// The lower max_size slot's answer when set, else the maximum body size (500).
int wComLink_GetMaxSize(void* link, ComMessage* message);
// Empties a frame buffer (not prepared, marker 0, cursor and length 0); keeps `enabled`.
void wComLink_ResetBuffer(wComLinkBuffer* buffer);
// Turns the body at data + 5 (buffer->length bytes) into a complete frame with the marker;
// length becomes the frame length, cursor 0, prepared set.
void wComLink_PrepareBuffer(wComLinkBuffer* buffer, uint8_t marker);
void wComLink_ProcessRead(wComLink* link, uint64_t now);
void wComLink_ProcessWrite(wComLink* link, uint64_t now);
void wComLink_Dispose(wComLink* link);
void wComLink_DisposePtr(wComLink** link);
