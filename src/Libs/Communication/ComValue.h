// ComValue: the universal tagged value passed around the whole system.
//
// A value is one of 18 types and carries its contents inline (no heap memory). It has
//  - a text form:  the type name and the value in parentheses, "UI8(0)", "STRING(Core)";
//  - a wire form:  a type byte and the value, big-endian (Buffer_AddComValue and
//                  Buffer_ReadComValue in Libs/Buffer.h; NONE and IP carry no value bytes);
//  - a raw form:   the value alone, big-endian, for fixed-width records such as
//                  time-series slots (ComValue_WriteToBuffer, ComValue_ReadFromBuffer).
// The type codes 0 to 17 are also stored in time-series headers: never renumber them.
//
// Texts returned by ComValue_ToString and ComValue_ToString_ex live in g_StringBuffer
// and stay valid only until its next use.
#pragma once

#include <cstdint>

struct uuid;
struct json_t;

// Type codes, in table order.
enum ComValue_Type : uint8_t {
  ComValue_Type_NONE = 0,
  ComValue_Type_UI8 = 1,
  ComValue_Type_UI16 = 2,
  ComValue_Type_UI32 = 3,
  ComValue_Type_UI64 = 4,
  ComValue_Type_I8 = 5,
  ComValue_Type_I16 = 6,
  ComValue_Type_I32 = 7,
  ComValue_Type_I64 = 8,
  ComValue_Type_BOOL = 9,
  ComValue_Type_FLOAT = 10,
  ComValue_Type_DOUBLE = 11,
  ComValue_Type_STRING = 12,
  ComValue_Type_BUFFER = 13,
  ComValue_Type_UUID = 14,
  ComValue_Type_E48ID = 15,
  ComValue_Type_MAC = 16,
  ComValue_Type_IP = 17,
};

inline constexpr int ComValue_TypeCount = 18;
// Bytes of the value area.
inline constexpr int ComValue_DataSize = 129;
// Most characters a STRING holds in memory (the area's last byte stays for the NUL).
inline constexpr int ComValue_StringMax = 128;
// Most characters a STRING carries in the wire form.
inline constexpr int ComValue_WireStringMax = 127;
// Most bytes a BUFFER holds.
inline constexpr int ComValue_BufferMax = 129;
// Longest type name accepted by the text parser.
inline constexpr int ComValue_TypeNameMax = 15;

struct ComValue {
  uint8_t type;                     // ComValue_Type code
  uint8_t length;                   // BUFFER: bytes held; STRING: characters + 1 when set as text; else width
  uint8_t data[ComValue_DataSize];  // numbers in host representation at the start
};

// Type names ("NONE" ... "IP") and bit sizes, indexed by the code.
extern const char* const ComValue_Type_PRI[ComValue_TypeCount];
extern const uint16_t ComValue_Type_BitSize[ComValue_TypeCount];

// The type's name; "UNKNOWN" for a code above 17.
const char* ComValue_Type_ToString(uint8_t type);
// The code of the type with exactly that name; NONE when none matches.
uint8_t ComValue_Type_Parse(const char* name);
// Bit size of a type (0 for a code above 17).
int ComValue_GetBitSize(uint8_t type);
// 1 for the integer types, FLOAT and DOUBLE, else 0.
int ComValue_IsNumber(const ComValue* value);

// The text form: "UI8(200)", "NULL()" for a null value, "UNKNOWN()" above code 17.
const char* ComValue_ToString(const ComValue* value);
// The value's text alone; BOOL as "true"/"false"; empty for NONE and unknown codes.
const char* ComValue_ToString_ex(const ComValue* value);

// Text-form parse failures (ComValue_Parse). A type's pair is (no number, not ending at ")").
enum ComValue_ParseResult : int {
  ComValue_Parse_NullText = -1,
  ComValue_Parse_NoOpen = -2,
  ComValue_Parse_NameLength = -3,
  ComValue_Parse_UnknownName = -4,
  ComValue_Parse_NoClose = -5,
  ComValue_Parse_UI8 = -6,     // -6, -7
  ComValue_Parse_UI16 = -8,    // -8, -9
  ComValue_Parse_UI32 = -10,   // -10, -11
  ComValue_Parse_UI64 = -12,   // -12, -13
  ComValue_Parse_I8 = -14,     // -14, -15
  ComValue_Parse_I16 = -16,    // -16, -17
  ComValue_Parse_I32 = -18,    // -18, -19
  ComValue_Parse_I64 = -20,    // -20, -21
  ComValue_Parse_Bool4 = -22,  // 4 characters but not "true"/"True"
  ComValue_Parse_Bool5 = -23,  // 5 characters but not "false"/"False"
  ComValue_Parse_BoolLength = -24,
  ComValue_Parse_FLOAT = -25,   // -25, -26
  ComValue_Parse_DOUBLE = -27,  // -27, -28
  ComValue_Parse_BUFFER = -29,  // no text form is accepted
  ComValue_Parse_UUID = -30,
  ComValue_Parse_E48ID = -31,  // -31, -32
  ComValue_Parse_MAC = -33,    // -33, -34
  ComValue_Parse_IP = -35,     // -35, -36
};

// Parses a text form. On success returns the characters consumed through the closing ")"
// and, when value is given, replaces the whole record; on failure a negative code above
// and the value is untouched. A null value makes it a pure syntax check.
int ComValue_Parse(const char* text, ComValue* value);
// Clears the value and parses the text member `name` of a JSON object; -1 when missing.
int ComValue_ParseJSON(json_t* object, const char* name, ComValue* value);

// All bytes zero: NONE.
void ComValue_Clear(ComValue* value);
// A UI8 holding the byte; 0.
int ComValue_SetUInt8(ComValue* value, uint8_t byte);
// A STRING holding the text; 0. A text over 128 characters gives -1 (value unchanged)
// unless cut is set, then it is cut to 128 characters.
int ComValue_SetString(ComValue* value, const char* text, int cut);
// asFloat set: the value becomes FLOAT. Otherwise the number is converted into the value's
// current type (integers truncate, BOOL is 1 from 1.0 up, STRING takes "%2.2f").
void ComValue_SetFloat(ComValue* value, float number, int asFloat);
// As ComValue_SetFloat with a double (DOUBLE, and "%2.4lf" into a STRING).
void ComValue_SetDouble(ComValue* value, double number, int asDouble);
// Converts the source into the target's current type; 0, or -1 when the target's type has
// no conversion (NONE, BUFFER, UUID, E48ID, MAC, IP; target unchanged).
int ComValue_SetSmart(ComValue* target, const ComValue* source);

// Conversions; types without numbers give 0. Reals truncate toward zero; NaN gives 0.
int32_t ComValue_ToInt32(const ComValue* value);
uint32_t ComValue_ToUInt32(const ComValue* value);
int64_t ComValue_ToInt64(const ComValue* value);
uint64_t ComValue_ToUInt64(const ComValue* value);
float ComValue_ToFloat(const ComValue* value);
double ComValue_ToDouble(const ComValue* value);
// Unsigned: not 0; signed: above 0; reals: 1.0 or more; STRING: "true" or "True".
uint8_t ComValue_ToBool(const ComValue* value);
// Fills the uuid record from a UUID value; 0, -1 no record, -2 not a UUID.
int ComValue_ToUUID(const ComValue* value, uuid* out);

// Byte size of the value (STRING: characters + 1; BUFFER: length); fixed types also
// store their width in `length`.
int ComValue_GetSize(ComValue* value);
// 0 when equal, 1 when different. FLOAT tolerance 0.01, DOUBLE 0.0001; a FLOAT against a
// DOUBLE compares in the first value's precision and tolerance.
int ComValue_Compare(const ComValue* a, const ComValue* b);
// Same types: a - b at the type's width into result->data, 0; different types: 1.
int ComValue_GetDelta(const ComValue* a, const ComValue* b, ComValue* result);

// In-place arithmetic on numbers (through a double, stored back as ComValue_SetDouble).
void ComValue_Increment(ComValue* value, double step);
void ComValue_Decrement(ComValue* value, int step);
void ComValue_Multiply(ComValue* value, double factor);

// Raw form results.
enum ComValue_RawResult : int {
  ComValue_Raw_UnknownType = -1,
  ComValue_Raw_TooShort = -2,
};
// Writes the raw form; the bytes written, or a negative ComValue_RawResult.
int ComValue_WriteToBuffer(const ComValue* value, uint8_t* dest, uint32_t room);
// Reads the raw form of the value's current type; the bytes read, or a negative code.
int ComValue_ReadFromBuffer(ComValue* value, const uint8_t* src, uint32_t available);

// Sets the type and fills the value from a fresh random uuid's bytes.
void ComValue_Randomize(ComValue* value, uint8_t type);
// The text form of a randomized value of that type (in g_StringBuffer).
const char* ComValue_RandomizeToString(uint8_t type);
