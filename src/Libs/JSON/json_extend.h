// Member getters over documents parsed by json-parser (weekly schedule files, the booking
// block's server reply).
//
// json-parser's header and Jansson's declare the same names, so a source file includes
// either this header or JSON.h, never both.
//
// Each getter takes an object, a member name and an output; the member is the first one
// whose name equals the given name exactly. The output is written only on 0, except
// where said. Reals become integers by the rule of RealConvert.h; texts must be consumed
// wholly by the number conversion (the empty text gives 0).
#pragma once

#include <json-parser/json.h>

#include <cstdint>

// Result codes.
enum {
  JSON_EXTEND_OK = 0,
  JSON_EXTEND_NOT_OBJECT = -1,    // the given value is not an object
  JSON_EXTEND_NO_MEMBER = -2,     // the object has no member of that name
  JSON_EXTEND_BAD_VALUE = -3,     // no object given, or a member type the getter refuses
  JSON_EXTEND_NOT_A_NUMBER = -4,  // a text that is not wholly a number (or a boolean word)
};

// Any member. When an object pointer is given, out is set to none before anything else.
int json_extend_getNodeByName(const json_value* object, const char* name, const json_value** out);
// Integer: low 32 bits; double: truncated toward zero; string: decimal strtol.
int json_extend_getIntValueByName(const json_value* object, const char* name, int32_t* out);
// Integer: low 32 bits; double: converted to unsigned; string: decimal strtoul.
int json_extend_getUIntValueByName(const json_value* object, const char* name, uint32_t* out);
// Integer converted; double; string: strtod.
int json_extend_getDblValueByName(const json_value* object, const char* name, double* out);
// Integer or double: 1 when greater than 0; string "true"/"True" 1, "false"/"False" 0,
// other texts -4; boolean its value.
int json_extend_getBoolValueByName(const json_value* object, const char* name, uint8_t* out);
// String (borrowed). When an object pointer is given, out is set to none before anything else.
int json_extend_getStringValueByName(const json_value* object, const char* name, const char** out);
// Array.
int json_extend_getArrayByName(const json_value* object, const char* name, const json_value** out);
