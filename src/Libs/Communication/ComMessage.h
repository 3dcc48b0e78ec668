// One message of the communication stack: type, header values, body and the callbacks
// that report its fate. Every layer passes this record up and down.
//
// Results: 0 success; negative codes as listed per operation.
#pragma once

#include "Libs/Buffer.h"
#include "Libs/Communication/ComValue.h"

#include <jansson.h>

#include <cstdint>

// The largest body one link frame carries; larger messages travel in segments.
constexpr uint32_t ComMessage_MAX_SIZE = 500;
// JSON texts of this many characters or more travel zlib-compressed.
constexpr uint32_t ComMessage_JSON_COMPRESS_FROM = 500;
constexpr int ComMessage_JSON_COMPRESS_LEVEL = 6;
// Growable bodies (body size below 0) start with this many bytes.
constexpr int ComMessage_GROWING_BODY_SIZE = 64;
constexpr int ComMessage_CALLBACK_SLOTS = 4;
constexpr uint32_t ComMessage_METHOD_MAX = 128;

// The cap on the inflated length a compressed JSON body may announce is a setting,
// g_Settings.jsonMaxInflated.

enum ComMessage_Type : uint32_t {
  ComMessage_Type_NONE = 0,
  ComMessage_Type_Service = 1,
  ComMessage_Type_ServiceRequest = 2,
  ComMessage_Type_ServiceResponse = 3,
  ComMessage_Type_ConfirmServiceResponse = 4,
  ComMessage_Type_UnAck = 5,
  ComMessage_Type_Ack = 6,
  ComMessage_Type_ConfirmAck = 7,
  ComMessage_Type_Request = 8,
  ComMessage_Type_Response = 9,
  ComMessage_Type_ConfirmResponse = 10,
  ComMessage_Type_SegmentRequest = 11,
  ComMessage_Type_SegmentResponse = 12,
  ComMessage_Type_ConfirmSegmentResponse = 13,
  ComMessage_Type_COUNT
};

enum ComMessage_State : uint32_t {
  ComMessage_State_INIT = 0,
  ComMessage_State_ENQUEUED = 1,
  ComMessage_State_WAITING = 2,
  ComMessage_State_DEQUEUED = 3,
  ComMessage_State_SEGMENTED = 4,
  ComMessage_State_TIMEOUT = 5,
  ComMessage_State_REMOVE = 6,
  ComMessage_State_ERROR = 7,
  ComMessage_State_RECEIVED = 8,
  ComMessage_State_COUNT
};

enum ComMessage_ProtoType : uint32_t {
  ComMessage_ProtoType_NONE = 0,
  ComMessage_ProtoType_WCOM = 1,
  ComMessage_ProtoType_BACNET = 2,
  ComMessage_ProtoType_MODBUS = 3,
  ComMessage_ProtoType_LONWORKS = 4,
  ComMessage_ProtoType_MBUS = 5,
  ComMessage_ProtoType_SHELLY = 6,
  ComMessage_ProtoType_KORVEX = 7,
  ComMessage_ProtoType_DODORO = 8,
  ComMessage_ProtoType_COUNT
};

enum ComMessage_Content : uint32_t {
  ComMessage_Content_RAW = 0,
  ComMessage_Content_STRING = 1,
  ComMessage_Content_JSON = 2,
  ComMessage_Content_COUNT
};

enum ComMessage_Event : int {
  ComMessage_Event_SENDING = 0,
  ComMessage_Event_SENT = 1,
  ComMessage_Event_RESENT = 2,
  ComMessage_Event_SEGMENTED = 3,
  ComMessage_Event_REQUESTING = 4,
  ComMessage_Event_TRANSFERING = 5,
  ComMessage_Event_RESPONSE = 6,
  ComMessage_Event_SEGMENTEDRESPONSE = 7,
  ComMessage_Event_CONFIRMED = 8,
  ComMessage_Event_DONE = 9,
  ComMessage_Event_TIMEOUT = 10,
  ComMessage_Event_ERROR = 11,
  ComMessage_Event_REMOVED = 12,
  ComMessage_Event_CHUNK_START = 13,
  ComMessage_Event_CHUNK_NEXT = 14,
  ComMessage_Event_CHUNK_SENT = 15,
  ComMessage_Event_CHUNK_END = 16,
  ComMessage_Event_DECRYPTION_ERROR = 17,
  ComMessage_Event_COUNT
};

extern const char* const ComMessage_Type_PRI[ComMessage_Type_COUNT];
extern const char* const ComMessage_State_PRI[ComMessage_State_COUNT];
extern const char* const ComMessage_ProtoType_PRI[ComMessage_ProtoType_COUNT];
extern const char* const ComMessage_Content_PRI[ComMessage_Content_COUNT];
extern const char* const ComMessage_Event_PRI[ComMessage_Event_COUNT];

struct ComMessage;

// What a message event callback returns. A non-zero result claims the event: the callbacks
// added before it are not asked. For a RESPONSE the transport decides with the result what
// becomes of the waiting request; any value not named here finishes a request with a
// destination and keeps one without destination waiting.
enum ComMessage_EventResult : int {
  // Not claimed: the next callback is asked. The transport finishes a request with a
  // destination and keeps one without destination waiting for further answers.
  ComMessage_EventResult_PASS = 0,
  // Claimed: the transport finishes the request, with or without destination.
  ComMessage_EventResult_FINISH = 1,
  // Claimed: a request with a destination is left as it is (state, repetitions, time-out).
  ComMessage_EventResult_LEAVE = 2,
  // Claimed: a request with a destination keeps waiting for its answer without further
  // repetitions.
  ComMessage_EventResult_WAIT = 3,
};

// Called as (user, event, message, other message or null, now in ms); returns a
// ComMessage_EventResult.
typedef int (*ComMessage_EventCallbackFn)(void* user, int event, ComMessage* message, ComMessage* other, uint64_t now);

struct ComMessage_CallbackSlot {
  void* user;
  ComMessage_EventCallbackFn callback;
};

struct ComMessage_Segment {
  ComValue id;       // NONE when the message is not part of a segmented transfer
  uint32_t size;     // total size of the transfer
  uint32_t address;  // offset of this part
};

struct ComMessage_Cryptography {
  uint8_t RSA_Signed;
  uint8_t RSA_Validated;
  uint8_t RSA_Encrypted;
  uint8_t RSA_Decrypted;
  uint8_t AES_Encrypted;
  uint8_t AES_Decrypted;
  uint8_t signer[16];  // key whose signature was validated; all zero when none
};

struct ComMessage {
  uint32_t type;
  uint32_t state;
  uint32_t proto;
  uint32_t content;
  ComValue id;
  ComValue src;
  ComValue dst;
  ComValue sequence;
  ComValue network;
  ComValue function;
  ComValue channel;
  ComValue method;
  ComMessage_Segment segment;
  Buffer body;
  uint64_t timeout;
  uint64_t time;
  ComMessage_CallbackSlot callbacks[ComMessage_CALLBACK_SLOTS];
  uint8_t highSpeed;
  int32_t retries;
  uint8_t retry;
  uint64_t resendAt;
  uint8_t settled;  // answered while the segment layer held it: leaves the queue when given back
  uint8_t hops;
  ComMessage_Cryptography cryptography;
};

// Clears the record and sets its type. Body size 0: no body storage (bind one later with
// Buffer_Set); above 0: a fixed body of that capacity; below 0: a growing body of 64 bytes.
// 0, or -1 when the body cannot be allocated.
int ComMessage_Initialize(ComMessage* message, uint32_t type, int bodySize);
// Allocates and initialises a record: 0, -1 out of memory, -2 body allocation failed.
int ComMessage_InitializePtr(uint32_t type, int bodySize, ComMessage** out);
// Zeroes every field: all values NONE, state INIT, no body binding, no callbacks.
void ComMessage_Clear(ComMessage* message);
// Empties the body (write end and read cursor back to the start).
void ComMessage_Reset(ComMessage* message);
// Frees the body storage the record owns.
void ComMessage_Dispose(ComMessage* message);
// Frees the body and the record and clears the caller's pointer; null is ignored.
void ComMessage_DisposePtr(ComMessage** message);

// Attaches owned body storage of the given size (growing when the size is below 0): 0 or -1.
int ComMessage_Alloc(ComMessage* message, int bodySize);
// Frees the body storage.
void ComMessage_Free(ComMessage* message);

// Copies the header (type, proto, content, highSpeed, the nine header values, segment size
// and address, hops, retry, cryptography); not state, body, times, retries or callbacks.
void ComMessage_Set(ComMessage* destination, const ComMessage* source);
// ComMessage_Set, then replaces the destination body with every written byte of the
// source body; 0 or the buffer's error.
int ComMessage_Copy(ComMessage* destination, const ComMessage* source);
int ComMessage_Clone(ComMessage* destination, const ComMessage* source);

// method = STRING(text), NONE for an empty text; -1 for a text over 128 characters.
int ComMessage_SetMethodString(ComMessage* message, const char* text);

// Reads one value in wire form at the read cursor / appends one at the write end.
int ComMessage_ReadValue(ComMessage* message, ComValue* value);
int ComMessage_WriteValue(ComMessage* message, ComValue* value);

// Appends the JSON body (compressed from 500 characters on) and sets content JSON.
// 0; -1 not dumpable; -2 does not fit the body; -3 no memory; -4 compression failed.
// Nothing is appended on failure.
int ComMessage_SetJSON(ComMessage* message, json_t* value);
// Parses the JSON body from the read cursor: a new reference, or null (reason logged).
json_t* ComMessage_ReadJSON(ComMessage* message);

// Stores (callback, user) in the first free slot; 0, -1 when all four are taken.
int ComMessage_SetCallback(ComMessage* message, ComMessage_EventCallbackFn callback, void* user);
// Slot index holding the user pointer, -1 when none.
int ComMessage_GetCallback(const ComMessage* message, void* user);
// Asks the callbacks, last added first; the first non-zero result, else
// ComMessage_EventResult_PASS.
int ComMessage_EventCallback(ComMessage* message, int event, ComMessage* other, uint64_t now);
// Clears every slot holding the user pointer; 0.
int ComMessage_RemoveCallback(ComMessage* message, void* user);

// CRC-32 over the text forms of the header values.
uint32_t ComMessage_GetHeaderCRC(const ComMessage* message);

// Debug dump to standard output.
void ComMessage_Print(const char* title, const ComMessage* message);
