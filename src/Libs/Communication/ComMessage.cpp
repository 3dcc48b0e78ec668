#include "Libs/Communication/ComMessage.h"

#include "Libs/crc.h"
#include "Libs/DateTimeMS.h"
#include "Libs/Settings.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string_view>

const char* const ComMessage_Type_PRI[ComMessage_Type_COUNT] = {"NONE",
                                                                "Service",
                                                                "ServiceRequest",
                                                                "ServiceResponse",
                                                                "ConfirmServiceResponse",
                                                                "UnAck",
                                                                "Ack",
                                                                "ConfirmAck",
                                                                "Request",
                                                                "Response",
                                                                "ConfirmResponse",
                                                                "SegmentRequest",
                                                                "SegmentResponse",
                                                                "ConfirmSegmentResponse"};

const char* const ComMessage_State_PRI[ComMessage_State_COUNT] = {
    "INIT", "ENQUEUED", "WAITING", "DEQUEUED", "SEGMENTED", "TIMEOUT", "REMOVE", "ERROR", "RECEIVED"};

const char* const ComMessage_ProtoType_PRI[ComMessage_ProtoType_COUNT] = {
    "NONE", "WCOM", "BACNET", "MODBUS", "LONWORKS", "MBUS", "SHELLY", "KORVEX", "DODORO"};

const char* const ComMessage_Content_PRI[ComMessage_Content_COUNT] = {"RAW", "STRING", "JSON"};

const char* const ComMessage_Event_PRI[ComMessage_Event_COUNT] = {
    "SENDING",           "SENT",       "RESENT",    "SEGMENTED",       "REQUESTING", "TRANSFERING", "RESPONSE",
    "SEGMENTEDRESPONSE", "CONFIRMED",  "DONE",      "TIMEOUT",         "ERROR",      "REMOVED",     "CHUNK_START",
    "CHUNK_NEXT",        "CHUNK_SENT", "CHUNK_END", "DECRYPTION_ERROR"};

namespace {

constexpr const char* kTag = "ComMessage";

// zlib allocates its state through the program's allocator.
voidpf ZAlloc(voidpf, uInt items, uInt size) { return WAllocator_Alloc(static_cast<size_t>(items) * size); }
void ZFree(voidpf, voidpf block) { WAllocator_Free(block); }

// A body that does not parse: the error line and the text on standard output, both paced by
// the site's limiter, since any sender can repeat such bodies at will.
void ReportUnparsed(VLog_Site& site, unsigned line, const char* error, const char* text, size_t length)
{
  if (!VLog_ShouldLog(VLOG_LEVEL_ERR, kTag) || !VLog_SitePass(&site, VLOG_LEVEL_ERR, kTag, VLOG_FILE, line)) return;
  VLog_Write(VLOG_LEVEL_ERR, kTag, VLOG_FILE, line, "%s", error);
  std::printf("JSON data:\r\n%.*s\r\n", static_cast<int>(length), text);
}

// Owns a block taken with WAllocator_Alloc.
struct AllocatedBlock {
  uint8_t* bytes = nullptr;
  explicit AllocatedBlock(size_t size) : bytes(static_cast<uint8_t*>(WAllocator_Alloc(size))) {}
  ~AllocatedBlock() { WAllocator_Free(bytes); }
  AllocatedBlock(const AllocatedBlock&) = delete;
  AllocatedBlock& operator=(const AllocatedBlock&) = delete;
};

// Owns a text from json_dumps.
struct DumpedText {
  char* text;
  ~DumpedText() { std::free(text); }
};

const char* NameOf(const char* const* names, uint32_t count, uint32_t number)
{
  return number < count ? names[number] : "";
}

// The one deflate stream of the process: set up on first use and reset for every message,
// which gives the same bytes as a fresh stream without taking and returning its ~270 KB of
// state (and the page faults that come with it) each time.
z_stream* DeflateStream()
{
  static z_stream stream{};
  static bool ready = false;
  if (!ready) {
    stream.zalloc = ZAlloc;
    stream.zfree = ZFree;
    if (deflateInit(&stream, ComMessage_JSON_COMPRESS_LEVEL) != Z_OK) return nullptr;
    ready = true;
  } else if (deflateReset(&stream) != Z_OK) {
    return nullptr;
  }
  return &stream;
}

// Compresses text into out (capacity in *outLength); the zlib result code.
int Deflate(std::string_view text, uint8_t* out, uLongf* outLength)
{
  z_stream* stream = DeflateStream();
  if (!stream) return Z_MEM_ERROR;
  stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream->avail_in = static_cast<uInt>(text.size());
  stream->next_out = out;
  stream->avail_out = static_cast<uInt>(*outLength);
  const int rc = deflate(stream, Z_FINISH);
  *outLength = stream->total_out;
  return rc == Z_STREAM_END ? Z_OK : (rc == Z_OK ? Z_BUF_ERROR : rc);
}

// Inflates a whole zlib stream into out of room bytes; *produced gets the bytes written.
// Z_OK only when the stream ended within the room.
int Inflate(const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t room, uint32_t* produced)
{
  z_stream stream{};
  stream.zalloc = ZAlloc;
  stream.zfree = ZFree;
  int rc = inflateInit(&stream);
  if (rc != Z_OK) return rc;
  stream.next_in = const_cast<Bytef*>(in);
  stream.avail_in = inLength;
  stream.next_out = out;
  stream.avail_out = room;
  rc = inflate(&stream, Z_FINISH);
  *produced = static_cast<uint32_t>(stream.total_out);
  inflateEnd(&stream);
  if (rc == Z_STREAM_END) return Z_OK;
  // Z_FINISH without the end of the stream: truncated input or too little room.
  if (rc == Z_NEED_DICT) return Z_DATA_ERROR;
  return rc == Z_OK ? Z_BUF_ERROR : rc;
}

json_t* ParseText(const char* text, size_t length)
{
  json_error_t error;
  return json_loadb(text, length, JSON_DECODE_ANY, &error);
}

}  // namespace

int ComMessage_Initialize(ComMessage* message, uint32_t type, int bodySize)
{
  ComMessage_Clear(message);
  message->type = type;
  if (bodySize == 0) return 0;
  return ComMessage_Alloc(message, bodySize);
}

int ComMessage_InitializePtr(uint32_t type, int bodySize, ComMessage** out)
{
  auto* message = static_cast<ComMessage*>(WAllocator_Alloc(sizeof(ComMessage)));
  if (!message) return -1;
  if (ComMessage_Initialize(message, type, bodySize) != 0) {
    WAllocator_Free(message);
    return -2;
  }
  *out = message;
  return 0;
}

void ComMessage_Clear(ComMessage* message) { std::memset(message, 0, sizeof(*message)); }

void ComMessage_Reset(ComMessage* message) { Buffer_Reset(&message->body); }

void ComMessage_Dispose(ComMessage* message) { ComMessage_Free(message); }

void ComMessage_DisposePtr(ComMessage** message)
{
  if (!message || !*message) return;
  ComMessage_Dispose(*message);
  WAllocator_Free(*message);
  *message = nullptr;
}

int ComMessage_Alloc(ComMessage* message, int bodySize)
{
  ComMessage_Free(message);
  const bool grow = bodySize < 0;
  const uint32_t size = grow ? ComMessage_GROWING_BODY_SIZE : static_cast<uint32_t>(bodySize);
  return Buffer_Allocate(&message->body, size, grow ? 1 : 0) == 0 ? 0 : -1;
}

void ComMessage_Free(ComMessage* message) { Buffer_Free(&message->body); }

void ComMessage_Set(ComMessage* destination, const ComMessage* source)
{
  destination->type = source->type;
  destination->proto = source->proto;
  destination->content = source->content;
  destination->highSpeed = source->highSpeed;
  destination->id = source->id;
  destination->src = source->src;
  destination->dst = source->dst;
  destination->sequence = source->sequence;
  destination->network = source->network;
  destination->function = source->function;
  destination->channel = source->channel;
  destination->method = source->method;
  destination->segment = source->segment;
  destination->hops = source->hops;
  destination->retry = source->retry;
  destination->cryptography = source->cryptography;
}

int ComMessage_Copy(ComMessage* destination, const ComMessage* source)
{
  ComMessage_Set(destination, source);
  Buffer_Reset(&destination->body);
  if (source->body.written == 0) return 0;
  return Buffer_AddBuffer(&destination->body, source->body.start, source->body.written);
}

int ComMessage_Clone(ComMessage* destination, const ComMessage* source) { return ComMessage_Copy(destination, source); }

int ComMessage_SetMethodString(ComMessage* message, const char* text)
{
  const size_t length = text ? std::strlen(text) : 0;
  if (length > ComMessage_METHOD_MAX) return -1;
  if (length == 0) {
    ComValue_Clear(&message->method);
    return 0;
  }
  return ComValue_SetString(&message->method, text, 0) == 0 ? 0 : -1;
}

int ComMessage_ReadValue(ComMessage* message, ComValue* value) { return Buffer_ReadComValue(&message->body, value); }

int ComMessage_WriteValue(ComMessage* message, ComValue* value) { return Buffer_AddComValue(&message->body, value); }

int ComMessage_SetJSON(ComMessage* message, json_t* value)
{
  DumpedText dumped{value ? json_dumps(value, JSON_COMPACT | JSON_ENCODE_ANY) : nullptr};
  std::string_view text = "{}";
  if (value) {
    if (!dumped.text) {
      VLOG(VLOG_LEVEL_ERR, kTag, "Failed to dump JSON data!");
      return -1;
    }
    text = dumped.text;
  }
  Buffer* body = &message->body;

  if (text.size() < ComMessage_JSON_COMPRESS_FROM) {
    if (Buffer_ValidateSize(body, body->written, static_cast<uint32_t>(text.size() + 1)) != 0) return -2;
    Buffer_AddBuffer(body, reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
    Buffer_AddUInt8(body, 0);
  } else {
    uLongf streamLength = compressBound(text.size());
    AllocatedBlock stream(streamLength);
    if (!stream.bytes) return -3;
    const int rc = Deflate(text, stream.bytes, &streamLength);
    if (rc != Z_OK) {
      VLOG(VLOG_LEVEL_ERR, kTag, "Compression failed! Code: %i", rc);
      return -4;
    }
    // Room for the whole body first, so a body that does not fit gets nothing appended.
    if (Buffer_ValidateSize(body, body->written, static_cast<uint32_t>(5 + streamLength)) != 0) return -2;
    Buffer_AddUInt8(body, 0);
    Buffer_AddUInt32(body, static_cast<uint32_t>(text.size()));
    Buffer_AddBuffer(body, stream.bytes, static_cast<uint32_t>(streamLength));
  }
  message->content = ComMessage_Content_JSON;
  return 0;
}

json_t* ComMessage_ReadJSON(ComMessage* message)
{
  if (message->content != ComMessage_Content_JSON) {
    VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "Message content is not JSON!");
    return nullptr;
  }
  Buffer* body = &message->body;
  uint8_t flag = 0;
  if (Buffer_ReadUInt8(body, &flag) != 0) {
    VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "Failed to read JSON flag from message!");
    return nullptr;
  }

  if (flag != 0) {
    Buffer_ReverseRead(body, 1);
    const auto* start = reinterpret_cast<const char*>(Buffer_GetReadPtr(body));
    const void* nul = std::memchr(start, 0, body->unread);
    const size_t length = nul ? static_cast<const char*>(nul) - start : body->unread;
    json_t* value = nul ? ParseText(start, length) : nullptr;
    if (!value) {
      static VLog_Site site{};
      ReportUnparsed(site, __LINE__, "Failed to parse JSON (uncompressed) data from message!", start, length);
      return nullptr;
    }
    Buffer_ForwardRead(body, static_cast<uint32_t>(length + 1));
    return value;
  }

  uint32_t announced = 0;
  if (Buffer_ReadUInt32(body, &announced) != 0) {
    VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "Failed to read original JSON size from message!");
    return nullptr;
  }
  // The wire announces the length: never allocate more than the cap allows.
  if (announced > g_Settings.jsonMaxInflated) {
    VLOG_LIMITED(VLOG_LEVEL_ERR, kTag,
                 "Compressed JSON announces %u bytes, more than the limit of %u - message dropped!", announced,
                 g_Settings.jsonMaxInflated);
    return nullptr;
  }
  // One byte more than announced: room for the NUL, and a stream that fills it is too long.
  AllocatedBlock text(static_cast<size_t>(announced) + 1);
  if (!text.bytes) {
    VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "Failed to allocate memory for decompression!");
    return nullptr;
  }
  uint32_t produced = 0;
  const int rc = Inflate(Buffer_GetReadPtr(body), body->unread, text.bytes, announced + 1, &produced);
  if (rc != Z_OK || produced > announced) {
    VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "Decompression failed! Code: %i", rc == Z_OK ? Z_BUF_ERROR : rc);
    return nullptr;
  }
  Buffer_ForwardRead(body, body->unread);
  text.bytes[produced] = 0;
  json_t* value = ParseText(reinterpret_cast<const char*>(text.bytes), produced);
  if (!value) {
    static VLog_Site site{};
    ReportUnparsed(site, __LINE__, "Failed to parse JSON (compressed) data from message!",
                   reinterpret_cast<const char*>(text.bytes), produced);
  }
  return value;
}

int ComMessage_SetCallback(ComMessage* message, ComMessage_EventCallbackFn callback, void* user)
{
  for (auto& slot : message->callbacks) {
    if (!slot.callback) {
      slot = {user, callback};
      return 0;
    }
  }
  return -1;
}

int ComMessage_GetCallback(const ComMessage* message, void* user)
{
  for (int i = 0; i < ComMessage_CALLBACK_SLOTS; ++i)
    if (message->callbacks[i].callback && message->callbacks[i].user == user) return i;
  return -1;
}

int ComMessage_EventCallback(ComMessage* message, int event, ComMessage* other, uint64_t now)
{
  for (int i = ComMessage_CALLBACK_SLOTS - 1; i >= 0; --i) {
    const ComMessage_CallbackSlot slot = message->callbacks[i];
    if (!slot.callback) continue;
    const int result = slot.callback(slot.user, event, message, other, now);
    if (result != ComMessage_EventResult_PASS) return result;
  }
  return ComMessage_EventResult_PASS;
}

int ComMessage_RemoveCallback(ComMessage* message, void* user)
{
  for (auto& slot : message->callbacks)
    if (slot.user == user) slot = {nullptr, nullptr};
  return 0;
}

uint32_t ComMessage_GetHeaderCRC(const ComMessage* message)
{
  const ComValue* values[] = {&message->id,       &message->src,     &message->dst,
                              &message->sequence, &message->network, &message->function,
                              &message->channel,  &message->method,  &message->segment.id};
  uint32_t crc = 0;
  for (const ComValue* value : values) {
    const char* text = ComValue_ToString(value);
    crc = crc32(crc, reinterpret_cast<const uint8_t*>(text), std::strlen(text));
  }
  return crc;
}

void ComMessage_Print(const char* title, const ComMessage* message)
{
  auto value = [](const ComValue& v) { return ComValue_ToString(&v); };
  auto flag = [](uint8_t f) { return f ? "True" : "False"; };
  DateTimeMS when{};
  const char* whenText = DateTimeMS_SetEpoch(&when, message->time) == 0 ? when.utcText : "";

  std::printf("\r\n-----------%s-------------", title ? title : "");
  std::printf("\r\ntype(%u): %s", message->type, NameOf(ComMessage_Type_PRI, ComMessage_Type_COUNT, message->type));
  std::printf("\r\nstate(%u): %s", message->state,
              NameOf(ComMessage_State_PRI, ComMessage_State_COUNT, message->state));
  std::printf("\r\nproto(%u): %s", message->proto,
              NameOf(ComMessage_ProtoType_PRI, ComMessage_ProtoType_COUNT, message->proto));
  std::printf("\r\ncontent(%u): %s", message->content,
              NameOf(ComMessage_Content_PRI, ComMessage_Content_COUNT, message->content));
  std::printf("\r\nhighSpeed: %s", flag(message->highSpeed));
  std::printf("\r\nhops: %u", message->hops);
  std::printf("\r\nretry: %u", message->retry);
  std::printf("\r\ntime: %llu (%s)", static_cast<unsigned long long>(message->time), whenText);
  // Each value text lives in the shared scratch buffer: print before the next one is made.
  std::printf("\r\nid: %s", value(message->id));
  std::printf("\r\nsequence: %s", value(message->sequence));
  std::printf("\r\nnetwork: %s", value(message->network));
  std::printf("\r\nsrc: %s", value(message->src));
  std::printf("\r\ndst: %s", value(message->dst));
  std::printf("\r\nfunction: %s", value(message->function));
  std::printf("\r\nchannel: %s", value(message->channel));
  std::printf("\r\nmethod: %s", value(message->method));
  std::printf("\r\nsegment.id: %s", value(message->segment.id));
  std::printf("\r\nsegment.address: %u", message->segment.address);
  std::printf("\r\nsegment.size = %u", message->segment.size);
  const auto& c = message->cryptography;
  std::printf("\r\ncryptography.RSA_Signed: %s", flag(c.RSA_Signed));
  std::printf("\r\ncryptography.RSA_Validated: %s", flag(c.RSA_Validated));
  std::printf("\r\ncryptography.RSA_Encrypted: %s", flag(c.RSA_Encrypted));
  std::printf("\r\ncryptography.RSA_Decrypted: %s", flag(c.RSA_Decrypted));
  std::printf("\r\ncryptography.AES_Encrypted: %s", flag(c.AES_Encrypted));
  std::printf("\r\ncryptography.AES_Decrypted: %s", flag(c.AES_Decrypted));
  const Buffer& body = message->body;
  std::printf("\r\nBODY(%ub): ", body.unread);
  for (uint32_t i = 0; i < body.unread; ++i)
    std::printf("%02X ", body.readCursor[i]);
  std::printf("\r\nRAW(%ub): ", body.written);
  if (body.written) Buffer_Print(const_cast<Buffer*>(&body));
  std::printf("\r\n-------------------------------\r\n");
}
