#include "Libs/Communication/ComID.h"

#include <cstdio>
#include <cstring>

#include "Libs/Buffer.h"
#include "Libs/Communication/ComValue.h"
#include "Libs/Memory.h"
#include "Libs/uuid.h"
#include "Libs/wString.h"

namespace {

// Offsets of the packed form.
constexpr int kPrefix = 0;
constexpr int kIndex = 4;
constexpr int kCode = 6;
constexpr int kSubcode = 7;
constexpr int kReserved = 8;
constexpr int kFlags = 9;
constexpr int kMac = 10;

// Text of the last ComID_ToString or ComID_ToShortString.
char s_text[UUID_TEXT_LENGTH + 1];

}  // namespace

void ComID_Clear(ComID* id) { std::memset(id, 0, sizeof *id); }

void ComID_Set(ComID* destination, const ComID* source)
{
  if (destination && source) *destination = *source;
}

void ComID_Copy(const ComID* source, ComID* destination) { ComID_Set(destination, source); }

void ComID_Pack(const ComID* id, uint8_t packed[ComID_PackedSize])
{
  if (!id) return;
  std::memcpy(packed + kPrefix, id->typePrefix, sizeof id->typePrefix);
  Memory_UInt16ToBuffer(&id->index, packed + kIndex);
  packed[kCode] = id->code;
  packed[kSubcode] = id->subcode;
  packed[kReserved] = 0;
  packed[kFlags] = uint8_t(id->flag0 | id->flag1 << 1 | id->flag2 << 2);
  std::memcpy(packed + kMac, id->mac, ComID_MacSize);
}

int ComID_Unpack(const uint8_t packed[ComID_PackedSize], ComID* id)
{
  std::memcpy(id->typePrefix, packed + kPrefix, sizeof id->typePrefix);
  Memory_ParseUInt16(packed + kIndex, &id->index);
  id->code = packed[kCode];
  if (id->code >= ComID_CodeLimit) return 0;
  id->subcode = packed[kSubcode];
  if (id->subcode > ComID_SubcodeMax || (id->subcode != 0 && id->code == 0)) return 0;
  if (packed[kReserved] != 0) return 0;
  const uint8_t flags = packed[kFlags];
  if (flags >= ComID_FlagsLimit) return 0;
  id->flag0 = flags & 1;
  id->flag1 = (flags >> 1) & 1;
  id->flag2 = (flags >> 2) & 1;
  id->reservedFlags = 0;
  std::memcpy(id->mac, packed + kMac, ComID_MacSize);
  return 1;
}

int ComID_Parse(const char* text, ComID* id)
{
  if (!text || !id || !uuid_Validate(text)) return 0;
  uuid packed{};
  if (uuid_Parse(&packed, text) != 0) return 0;
  return ComID_Unpack(packed.bytes, id);
}

const char* ComID_ToString(const ComID* id)
{
  uint8_t packed[ComID_PackedSize] = {};
  ComID_Pack(id, packed);
  uuid_ToString(packed, s_text);
  return s_text;
}

const char* ComID_ToShortString(const ComID* id)
{
  const uint8_t* p = id->typePrefix;
  const uint8_t* m = id->mac;
  std::snprintf(s_text, sizeof s_text, "%02x%02x%02x%02x-%02x%02x%02x%02x%02x%02x", p[0], p[1], p[2], p[3], m[0], m[1],
                m[2], m[3], m[4], m[5]);
  return s_text;
}

void ComID_ToUUID(const ComID* id, uuid* out)
{
  if (!id || !out) return;
  uint8_t packed[ComID_PackedSize];
  ComID_Pack(id, packed);
  uuid_SetData(out, packed, ComID_PackedSize);
}

int ComID_ToComValue(const ComID* id, ComValue* value)
{
  std::snprintf(g_StringBuffer, sizeof g_StringBuffer, "UUID(%s)", ComID_ToString(id));
  return ComValue_Parse(g_StringBuffer, value);
}

int ComID_FromComValue(ComID* id, const ComValue* value)
{
  if (!id || !value) return -1;
  if (value->type != ComValue_Type_UUID) return -2;
  return ComID_Unpack(value->data, id) == 1 ? 0 : -3;
}

int ComID_Compare(const ComID* a, const ComID* b)
{
  uint8_t packedA[ComID_PackedSize], packedB[ComID_PackedSize];
  ComID_Pack(a, packedA);
  ComID_Pack(b, packedB);
  return std::memcmp(packedA, packedB, ComID_PackedSize) == 0 ? 1 : 0;
}

void ComID_Printf(const ComID*) {}

void ComID_FromMac(ComID* id, const uint8_t mac[ComID_MacSize])
{
  uuid deviceType{};
  uuid_Parse(&deviceType, ComID_DeviceTypeUUID);
  ComID_Clear(id);
  std::memcpy(id->typePrefix, deviceType.bytes, sizeof id->typePrefix);
  // Without a MAC the device-type UUID's last six bytes stand in for it.
  std::memcpy(id->mac, mac ? mac : deviceType.bytes + 10, ComID_MacSize);
}

int Buffer_AddComID(Buffer* buffer, const ComID* id)
{
  uint8_t packed[ComID_PackedSize];
  ComID_Pack(id, packed);
  return Buffer_AddBuffer(buffer, packed, ComID_PackedSize);
}

int Buffer_ReadComID(Buffer* buffer, ComID* id)
{
  uint8_t packed[ComID_PackedSize];
  if (Buffer_ReadBuffer_Peek(buffer, packed, ComID_PackedSize) < ComID_PackedSize) return -1;
  if (ComID_Unpack(packed, id) != 1) return -3;
  Buffer_ForwardRead(buffer, ComID_PackedSize);
  return 0;
}
