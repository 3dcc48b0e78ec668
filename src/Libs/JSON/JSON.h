// Path lookups, typed getters and deep merge over Jansson documents.
//
// Lookups borrow: a returned value or text belongs to the document and stays valid while
// the document holds it; no reference is added. A path is a key or keys joined by "/".
// Splitting a path copies each segment into g_StringBuffer, so a lookup overwrites
// whatever was kept there, and a path must not itself live in that buffer.
//
// Reals become integers by the rule of RealConvert.h (NaN 0, truncation, saturation,
// low bits of the target width).
#pragma once

#include <jansson.h>

#include <cstddef>
#include <cstdint>

// Error codes of the path getters' optional error out.
enum {
  JSON_FOUND = 0,
  JSON_MISSING = -1,     // nothing at that key or path
  JSON_WRONG_TYPE = -2,  // present, of another type
};

// Result codes of the jansson_extend_ member getters.
enum {
  JANSSON_EXTEND_OK = 0,
  JANSSON_EXTEND_NOT_STRING = -1,    // string getter: no value, or not a string
  JANSSON_EXTEND_NO_MEMBER = -2,     // named member missing, or the value is not an object
  JANSSON_EXTEND_BAD_VALUE = -3,     // no value (and no name), or a type the getter refuses
  JANSSON_EXTEND_NOT_A_NUMBER = -4,  // double getter: a text that is not wholly a number
};

// Longest path segment; it must fit g_StringBuffer with its NUL.
constexpr int JSON_MAX_SEGMENT = 4095;

// The value at the key or path, or none.
json_t* JSON_getObject(const json_t* obj, const char* path);

// Typed getters: the default is returned whenever the error is not JSON_FOUND.
// String: its text (borrowed).
const char* JSON_getString(const json_t* obj, const char* path, const char* def, int* err);
// Integer only: its low 8 bits.
uint8_t JSON_getUInt8(const json_t* obj, const char* path, uint8_t def, int* err);
// Integer only: its low 32 bits, unsigned.
uint32_t JSON_getUInt32(const json_t* obj, const char* path, uint32_t def, int* err);
// Integer only: its 64-bit value.
uint64_t JSON_getUInt64(const json_t* obj, const char* path, uint64_t def, int* err);
// Integer: low 32 bits; real: truncated toward zero; string: its leading decimal number as
// atoi reads it (0 when there is none).
int JSON_getInt(const json_t* obj, const char* path, int def, int* err);
// Real; integer converted; string: its leading number as atof reads it.
double JSON_getDouble(const json_t* obj, const char* path, double def, int* err);
// true 1, false 0; numbers and texts are another type.
int JSON_getBool(const json_t* obj, const char* path, int def, int* err);
// Array (borrowed).
json_t* JSON_getArray(const json_t* obj, const char* path, json_t* def, int* err);

// Deep merge of source into destination: objects merge member by member, everything else
// of the source replaces the destination's member and is shared by both documents;
// members only in the destination stay. 0, or -1 when either is not an object.
int JSON_update(json_t* source, json_t* destination);
int jansson_update(json_t* source, json_t* destination);

// Member getters: with a name they read that member of value, with none the value itself.
// The output is written only on JANSSON_EXTEND_OK.
int jansson_extend_getNodeByName(json_t* value, const char* name, json_t** out);          // object
int jansson_extend_getIntValueByName(json_t* value, const char* name, int32_t* out);      // integer, real
int jansson_extend_getUIntValueByName(json_t* value, const char* name, uint32_t* out);    // integer, real
int jansson_extend_getUInt64ValueByName(json_t* value, const char* name, uint64_t* out);  // integer, real
// Integer, real, or a string that strtod consumes wholly (else -4; the empty text is 0).
int jansson_extend_getDblValueByName(json_t* value, const char* name, double* out);
int jansson_extend_getFloatValueByName(json_t* value, const char* name, float* out);  // integer, real
// Integer or real: 1 when greater than 0; true 1; false 0.
int jansson_extend_getBoolValueByName(json_t* value, const char* name, uint8_t* out);
int jansson_extend_getStringValueByName(json_t* value, const char* name, const char** out);
// Array. Also 0, with the output untouched, when no value is given or it is not an array;
// only a missing named member gives -2.
int jansson_extend_getArrayByName(json_t* value, const char* name, json_t** out);

// The document of a NUL-terminated text (no flags), or none.
json_t* jansson_parse(const char* text);
// Releases one reference; none is allowed.
void jansson_free(json_t* value);
// The member's text, or a shared empty text when it is missing or not a string.
const char* jansson_readString(const json_t* value, const char* name);
// Whether the bytes parse as a JSON object: the completeness check (a File_ScratchCheck) of
// the file families stored as one JSON object.
bool JSON_IsObjectText(const uint8_t* bytes, size_t size);
