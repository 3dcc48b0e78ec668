// Network header layer, and the slot convention by which the layers of the stack chain.
//
// Every layer holds an upper slot group (the upper layer's user pointer, next_message,
// message_received) and a lower slot group (the lower layer's object, max_size) that its
// owner fills after the layer's _Initialize. Messages go down by being pulled through
// next_message (1 = a message was produced) and up by being pushed through
// message_received (1 = taken). max_size tells how many body bytes still fit; an empty
// slot means no limit below, that is ComMessage_MAX_SIZE.
//
// Going down, this layer prefixes each body with the network header; going up it parses
// the header into the message. The clock message "UTC" is taken here on every link, but
// sets the system clock only on a layer whose setSystemTime flag its owner has set.
#pragma once

#include "Libs/Communication/ComMessage.h"

#include <cstdint>

typedef int (*wCom_NextMessageFn)(void* user, ComMessage* message, uint64_t now);
typedef int (*wCom_MessageReceivedFn)(void* user, ComMessage* message, uint64_t now);
typedef int (*wCom_MaxSizeFn)(void* lower, ComMessage* message);

struct wCom_UpperSlots {
  void* user;
  wCom_NextMessageFn next_message;
  wCom_MessageReceivedFn message_received;
};

struct wCom_LowerSlots {
  void* lower;
  wCom_MaxSizeFn max_size;
};

// Header layout: fixed bytes, flags of the first and second flag byte.
constexpr uint8_t wComNetwork_VERSION = 1;
constexpr uint32_t wComNetwork_FIXED_HEADER_SIZE = 7;
constexpr uint8_t wComNetwork_FLAG_ID = 1 << 0;
constexpr uint8_t wComNetwork_FLAG_SEQUENCE = 1 << 1;
constexpr uint8_t wComNetwork_FLAG_NETWORK = 1 << 2;
constexpr uint8_t wComNetwork_FLAG_SRC = 1 << 3;
constexpr uint8_t wComNetwork_FLAG_DST = 1 << 4;
constexpr uint8_t wComNetwork_FLAG_FUNCTION = 1 << 5;
constexpr uint8_t wComNetwork_FLAG_CHANNEL = 1 << 6;
constexpr uint8_t wComNetwork_FLAG_METHOD = 1 << 7;
constexpr uint8_t wComNetwork_FLAG2_SEGMENT = 1 << 0;
constexpr uint8_t wComNetwork_FLAG2_HIGHSPEED = 1 << 1;
constexpr uint8_t wComNetwork_FLAG2_CRYPTO = 1 << 2;
constexpr uint8_t wComNetwork_CRYPTO_VERSION = 1;
constexpr uint8_t wComNetwork_CRYPTO_RSA_SIGNED = 1 << 0;
constexpr uint8_t wComNetwork_CRYPTO_RSA_ENCRYPTED = 1 << 1;
constexpr uint8_t wComNetwork_CRYPTO_AES_ENCRYPTED = 1 << 2;

// The clock message: a Service message with method "UTC" and no network, source or
// destination. Its body is a format byte and the time.
constexpr const char* wComNetwork_UTC_METHOD = "UTC";
constexpr uint8_t wComNetwork_UTC_FORMAT_DOUBLE = 1;  // IEEE-754 double of ms since 1970
constexpr uint8_t wComNetwork_UTC_FORMAT_UINT64 = 2;  // unsigned 64-bit ms since 1970
// Times outside 1970-01-01T00:00:00.001Z .. 9999-12-31T23:59:59.999Z leave the clock alone.
constexpr uint64_t wComNetwork_UTC_MAX_MS = 253402300799999ULL;

struct wComNetwork {
  wCom_UpperSlots upper;
  wCom_LowerSlots lower;
  // Whether a received "UTC" message sets the system clock. Clear after _Initialize; only
  // the owner of a trusted link (the cloud router's) sets it.
  uint8_t setSystemTime;
};

// Clears both slot groups and the clock flag; 0.
int wComNetwork_Initialize(wComNetwork* layer);
// Allocates and initialises a layer: 0, -1 out of memory.
int wComNetwork_InitializePtr(wComNetwork** out);

// Header bytes the message will take. A NONE sequence becomes UI64(0) in the message.
uint32_t wComNetwork_GetHeaderSize(ComMessage* message);
// Body bytes that still fit below for the message (500 without a lower max_size), minus
// its header; never below 0. Installed as the max_size slot of the layer above.
int wComNetwork_GetMaxSize(void* layer, ComMessage* message);

// Copies the header fields of message into out and appends the header and the whole body.
// 0, or the code of the append that failed: id -1, sequence -2, network -3, function -4,
// channel -5, src -6, dst -7, method -8, segment.id -9, segment.address -10,
// segment.size -11, crypto version -12, crypto flags -13, body -14.
int wComNetwork_BuildMessage(wComNetwork* layer, ComMessage* out, ComMessage* message);

// Lower layer's next_message: pulls one message from above and builds it into out.
// 1 when a message was built, else 0.
int wComNetwork_NextMessage(void* layer, ComMessage* out, uint64_t now);

// Lower layer's message_received: parses the header at the read cursor and passes the
// message up. 1 taken, 0 ignored (version 0) or not taken, negative when malformed:
// -1 empty body or no flags, -2 no hops/type/proto/content, -3 content above 2, -4 id, -5 sequence,
// -6 network, -7 src, -8 dst, -9 function, -10 channel, -11 method, -12 segment.id,
// -13 segment.address, -14 segment.size, -15 no crypto version, -16 crypto version not 1,
// -17 no crypto flags, -18 unknown crypto flags.
int wComNetwork_MessageReceived(void* layer, ComMessage* message, uint64_t now);

void wComNetwork_Dispose(wComNetwork* layer);
void wComNetwork_DisposePtr(wComNetwork** layer);
