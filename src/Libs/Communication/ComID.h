// ComID: the controller's 16-byte device identifier, shown and exchanged as a UUID.
//
// Packed form (the byte order of the UUID text):
//   0  4  typePrefix (first 4 bytes of the device-type UUID)
//   4  2  index, big-endian
//   6  1  code (below 10)
//   7  1  subcode (at most 17; 0 when code is 0)
//   8  1  reserved, 0
//   9  1  flags: bits 0..2, bits 3..7 zero
//  10  6  mac
// The device's own id: the device-type UUID's prefix, every other field 0 and the MAC of
// "eth0", so its text is "a3d1e733-0000-0000-0000-" and the MAC's 12 hex digits.
//
// ComID_Compare returns 1 for equal (the opposite sense of ComValue_Compare).
#pragma once

#include <cstdint>

struct uuid;
struct ComValue;

inline constexpr int ComID_PackedSize = 16;
inline constexpr int ComID_MacSize = 6;
inline constexpr uint8_t ComID_CodeLimit = 10;   // code must be below
inline constexpr uint8_t ComID_SubcodeMax = 17;  // subcode must be at most
inline constexpr uint8_t ComID_FlagsLimit = 8;   // flag byte must be below
// The device-type UUID whose first four bytes prefix every device id of this controller.
inline constexpr const char* ComID_DeviceTypeUUID = "a3d1e733-06cb-4741-8570-15393e262402";

struct ComID {
  uint8_t typePrefix[4];
  uint16_t index;
  uint8_t code;
  uint8_t subcode;
  uint8_t flag0 : 1;
  uint8_t flag1 : 1;
  uint8_t flag2 : 1;
  uint8_t reservedFlags : 5;  // must be 0
  uint8_t mac[ComID_MacSize];
};

void ComID_Clear(ComID* id);
// Copies every field; nothing when either is null.
void ComID_Set(ComID* destination, const ComID* source);
void ComID_Copy(const ComID* source, ComID* destination);
// Writes the 16-byte packed form; nothing for a null id.
void ComID_Pack(const ComID* id, uint8_t packed[ComID_PackedSize]);
// 1 when the packed form is valid, 0 when a check fails (the id may be partly filled).
int ComID_Unpack(const uint8_t packed[ComID_PackedSize], ComID* id);
// Parses an exact 36-character 8-4-4-4-12 text; the result of ComID_Unpack, 0 otherwise.
int ComID_Parse(const char* text, ComID* id);
// The packed bytes as UUID text, in a static text the next call overwrites.
const char* ComID_ToString(const ComID* id);
// Prefix, "-", MAC: "a3d1e733-001122334455", in the same static text.
const char* ComID_ToShortString(const ComID* id);
void ComID_ToUUID(const ComID* id, uuid* out);
// A UUID value of the id; ComValue_Parse's result (42 on success).
int ComID_ToComValue(const ComID* id, ComValue* value);
// 0 unpacked; -1 null argument; -2 not a UUID; -3 does not unpack.
int ComID_FromComValue(ComID* id, const ComValue* value);
// 1 when the packed forms are equal, else 0.
int ComID_Compare(const ComID* a, const ComID* b);
void ComID_Printf(const ComID* id);
// The device id: the device-type prefix and the given 6-byte MAC, every other field 0.
void ComID_FromMac(ComID* id, const uint8_t mac[ComID_MacSize]);
