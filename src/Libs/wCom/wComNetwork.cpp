#include "Libs/wCom/wComNetwork.h"

#include "Libs/DateTimeMS.h"
#include "Libs/WAllocator.h"

#include <cmath>
#include <cstring>
#include <iterator>

namespace {

// Bytes a value takes on the wire after its type byte (what Buffer_AddComValue appends).
uint32_t WireValueSize(const ComValue& value)
{
  switch (value.type) {
    case ComValue_Type_STRING:
      return static_cast<uint32_t>(strnlen(reinterpret_cast<const char*>(value.data), 127)) + 1;
    case ComValue_Type_BUFFER: return 1u + (value.length < sizeof(value.data) ? value.length : sizeof(value.data));
    case ComValue_Type_IP: return 0;
    case ComValue_Type_BOOL: return 1;
    default: return value.type <= ComValue_Type_IP ? ComValue_GetBitSize(value.type) / 8 : 0;
  }
}

bool Present(const ComValue& value) { return value.type != ComValue_Type_NONE; }

uint32_t PresentSize(const ComValue& value) { return Present(value) ? 1 + WireValueSize(value) : 0; }

bool HasCryptoBlock(const ComMessage& m)
{
  return m.cryptography.RSA_Signed || m.cryptography.RSA_Encrypted || m.cryptography.AES_Encrypted;
}

bool IsClockMessage(const ComMessage& m)
{
  return m.type == ComMessage_Type_Service && !Present(m.network) && !Present(m.src) && !Present(m.dst) &&
         m.method.type == ComValue_Type_STRING &&
         std::strncmp(reinterpret_cast<const char*>(m.method.data), wComNetwork_UTC_METHOD, sizeof(m.method.data)) == 0;
}

// Reads the time of a clock message body; false when it is missing, short or out of range.
bool ReadClockTime(Buffer* body, uint64_t* ms)
{
  uint8_t format = 0;
  if (Buffer_ReadUInt8(body, &format) != 0) return false;
  if (format == wComNetwork_UTC_FORMAT_DOUBLE) {
    double value = 0;
    if (Buffer_ReadDouble(body, &value) != 0) return false;
    // NaN fails both comparisons.
    if (!(value >= 1.0 && value <= static_cast<double>(wComNetwork_UTC_MAX_MS))) return false;
    *ms = static_cast<uint64_t>(value);
    return true;
  }
  if (format == wComNetwork_UTC_FORMAT_UINT64) {
    uint64_t value = 0;
    if (Buffer_ReadUInt64(body, &value) != 0 || value == 0 || value > wComNetwork_UTC_MAX_MS) return false;
    *ms = value;
    return true;
  }
  return false;
}

struct ValueField {
  ComValue ComMessage::*field;
  uint8_t flag;
  int readError;
};

// Header values in wire order, with their flag and their parse error.
constexpr ValueField kWireOrder[] = {
    {&ComMessage::id, wComNetwork_FLAG_ID, -4},
    {&ComMessage::sequence, wComNetwork_FLAG_SEQUENCE, -5},
    {&ComMessage::network, wComNetwork_FLAG_NETWORK, -6},
    {&ComMessage::src, wComNetwork_FLAG_SRC, -7},
    {&ComMessage::dst, wComNetwork_FLAG_DST, -8},
    {&ComMessage::function, wComNetwork_FLAG_FUNCTION, -9},
    {&ComMessage::channel, wComNetwork_FLAG_CHANNEL, -10},
    {&ComMessage::method, wComNetwork_FLAG_METHOD, -11},
};

// The build codes of the same values, in the same order.
constexpr int kBuildError[] = {-1, -2, -3, -6, -7, -4, -5, -8};

}  // namespace

int wComNetwork_Initialize(wComNetwork* layer)
{
  *layer = wComNetwork{};
  return 0;
}

int wComNetwork_InitializePtr(wComNetwork** out)
{
  auto* layer = static_cast<wComNetwork*>(WAllocator_Alloc(sizeof(wComNetwork)));
  if (!layer) return -1;
  wComNetwork_Initialize(layer);
  *out = layer;
  return 0;
}

uint32_t wComNetwork_GetHeaderSize(ComMessage* message)
{
  if (!Present(message->sequence)) {
    ComValue_Clear(&message->sequence);
    message->sequence.type = ComValue_Type_UI64;
    message->sequence.length = 8;
  }
  uint32_t size = wComNetwork_FIXED_HEADER_SIZE;
  for (const auto& field : kWireOrder)
    size += PresentSize(message->*field.field);
  if (Present(message->segment.id)) size += 1 + WireValueSize(message->segment.id) + 8;
  if (HasCryptoBlock(*message)) size += 2;
  return size;
}

int wComNetwork_GetMaxSize(void* user, ComMessage* message)
{
  auto* layer = static_cast<wComNetwork*>(user);
  const int below = layer && layer->lower.max_size ? layer->lower.max_size(layer->lower.lower, message)
                                                   : static_cast<int>(ComMessage_MAX_SIZE);
  const int room = below - static_cast<int>(wComNetwork_GetHeaderSize(message));
  return room > 0 ? room : 0;
}

int wComNetwork_BuildMessage(wComNetwork*, ComMessage* out, ComMessage* message)
{
  ComMessage_Set(out, message);
  Buffer* body = &out->body;

  uint8_t flags1 = wComNetwork_FLAG_SEQUENCE;
  for (const auto& field : kWireOrder)
    if (Present(message->*field.field)) flags1 |= field.flag;
  const bool segmented = Present(message->segment.id);
  const bool crypto = HasCryptoBlock(*message);
  uint8_t flags2 = 0;
  if (segmented) flags2 |= wComNetwork_FLAG2_SEGMENT;
  if (message->highSpeed) flags2 |= wComNetwork_FLAG2_HIGHSPEED;
  if (crypto) flags2 |= wComNetwork_FLAG2_CRYPTO;

  Buffer_AddUInt8(body, wComNetwork_VERSION);
  Buffer_AddUInt8(body, flags1);
  Buffer_AddUInt8(body, flags2);
  Buffer_AddUInt8(body, static_cast<uint8_t>(message->hops + 1));
  Buffer_AddUInt8(body, static_cast<uint8_t>(message->type));
  Buffer_AddUInt8(body, static_cast<uint8_t>(message->proto));
  Buffer_AddUInt8(body, static_cast<uint8_t>(message->content));

  for (size_t i = 0; i < std::size(kWireOrder); ++i) {
    ComValue& value = message->*kWireOrder[i].field;
    // The sequence always travels, as the NONE type byte when absent.
    if ((Present(value) || kWireOrder[i].flag == wComNetwork_FLAG_SEQUENCE) && Buffer_AddComValue(body, &value) != 0)
      return kBuildError[i];
  }
  if (segmented) {
    if (Buffer_AddComValue(body, &message->segment.id) != 0) return -9;
    if (Buffer_AddUInt32(body, message->segment.address) != 0) return -10;
    if (Buffer_AddUInt32(body, message->segment.size) != 0) return -11;
  }
  if (crypto) {
    if (Buffer_AddUInt8(body, wComNetwork_CRYPTO_VERSION) != 0) return -12;
    uint8_t cryptoFlags = 0;
    if (message->cryptography.RSA_Signed) cryptoFlags |= wComNetwork_CRYPTO_RSA_SIGNED;
    if (message->cryptography.RSA_Encrypted) cryptoFlags |= wComNetwork_CRYPTO_RSA_ENCRYPTED;
    if (message->cryptography.AES_Encrypted) cryptoFlags |= wComNetwork_CRYPTO_AES_ENCRYPTED;
    if (Buffer_AddUInt8(body, cryptoFlags) != 0) return -13;
  }
  if (message->body.written && Buffer_AddBuffer(body, message->body.start, message->body.written) != 0) {
    ComMessage_Print("wComNetwork_BuildMessage", message);
    return -14;
  }
  return 0;
}

int wComNetwork_NextMessage(void* user, ComMessage* out, uint64_t now)
{
  auto* layer = static_cast<wComNetwork*>(user);
  if (!layer->upper.next_message) return 0;
  uint8_t storage[ComMessage_MAX_SIZE];
  ComMessage message;
  ComMessage_Clear(&message);
  message.type = ComMessage_Type_UnAck;
  Buffer_Set(&message.body, storage, sizeof(storage));
  if (layer->upper.next_message(layer->upper.user, &message, now) != 1) return 0;
  return wComNetwork_BuildMessage(layer, out, &message) == 0 ? 1 : 0;
}

int wComNetwork_MessageReceived(void* user, ComMessage* message, uint64_t now)
{
  auto* layer = static_cast<wComNetwork*>(user);
  Buffer* body = &message->body;

  uint8_t version = 0;
  if (Buffer_ReadUInt8(body, &version) != 0) return -1;
  if (version == 0) return 0;
  uint8_t flags1 = 0, flags2 = 0;
  if (body->unread < 2) return -1;
  Buffer_ReadUInt8(body, &flags1);
  Buffer_ReadUInt8(body, &flags2);
  if (body->unread < 4) return -2;
  uint8_t hops = 0, type = 0, proto = 0, content = 0;
  Buffer_ReadUInt8(body, &hops);
  Buffer_ReadUInt8(body, &type);
  Buffer_ReadUInt8(body, &proto);
  Buffer_ReadUInt8(body, &content);
  message->hops = hops;
  message->type = type;
  message->proto = proto;
  if (content > ComMessage_Content_JSON) return -3;
  message->content = content;
  message->highSpeed = (flags2 & wComNetwork_FLAG2_HIGHSPEED) ? 1 : 0;

  for (const auto& field : kWireOrder) {
    ComValue& value = message->*field.field;
    if (!(flags1 & field.flag))
      ComValue_Clear(&value);
    else if (Buffer_ReadComValue(body, &value) != 0)
      return field.readError;
  }

  if (flags2 & wComNetwork_FLAG2_SEGMENT) {
    if (Buffer_ReadComValue(body, &message->segment.id) != 0) return -12;
    if (Buffer_ReadUInt32(body, &message->segment.address) != 0) return -13;
    if (Buffer_ReadUInt32(body, &message->segment.size) != 0) return -14;
  } else {
    ComValue_Clear(&message->segment.id);
    message->segment.address = 0;
    message->segment.size = 0;
  }

  message->cryptography = ComMessage_Cryptography{};
  if (flags2 & wComNetwork_FLAG2_CRYPTO) {
    uint8_t cryptoVersion = 0, cryptoFlags = 0;
    if (Buffer_ReadUInt8(body, &cryptoVersion) != 0) return -15;
    if (cryptoVersion != wComNetwork_CRYPTO_VERSION) return -16;
    if (Buffer_ReadUInt8(body, &cryptoFlags) != 0) return -17;
    if (cryptoFlags & 0xF8) return -18;
    message->cryptography.RSA_Signed = (cryptoFlags & wComNetwork_CRYPTO_RSA_SIGNED) ? 1 : 0;
    message->cryptography.RSA_Encrypted = (cryptoFlags & wComNetwork_CRYPTO_RSA_ENCRYPTED) ? 1 : 0;
    message->cryptography.AES_Encrypted = (cryptoFlags & wComNetwork_CRYPTO_AES_ENCRYPTED) ? 1 : 0;
  }

  if (IsClockMessage(*message)) {
    // Taken on every link, so the wire stays the same; only a trusted link sets the clock.
    uint64_t ms = 0;
    if (layer->setSystemTime && ReadClockTime(body, &ms)) SetSystemTimeMS(&ms);
    return 1;
  }

  message->time = now;
  if (!layer->upper.message_received) return 0;
  return layer->upper.message_received(layer->upper.user, message, now) == 1 ? 1 : 0;
}

void wComNetwork_Dispose(wComNetwork*) {}

void wComNetwork_DisposePtr(wComNetwork** layer)
{
  if (!layer || !*layer) return;
  wComNetwork_Dispose(*layer);
  WAllocator_Free(*layer);
  *layer = nullptr;
}
