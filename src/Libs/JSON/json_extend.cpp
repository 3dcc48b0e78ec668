#include "Libs/JSON/json_extend.h"

#include "Libs/RealConvert.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace {

int Find(const json_value* object, const char* name, const json_value** member)
{
  if (!object) return JSON_EXTEND_BAD_VALUE;
  if (object->type != json_object) return JSON_EXTEND_NOT_OBJECT;
  if (name) {
    const std::string_view wanted(name);
    for (unsigned i = 0; i < object->u.object.length; ++i) {
      const json_object_entry& entry = object->u.object.values[i];
      if (std::string_view(entry.name, entry.name_length) == wanted) {
        *member = entry.value;
        return JSON_EXTEND_OK;
      }
    }
  }
  return JSON_EXTEND_NO_MEMBER;
}

std::string_view Text(const json_value* v) { return {v->u.string.ptr, v->u.string.length}; }

// Runs a strtoX conversion over the member's text and insists that all of it is used.
template <typename T, typename Parse>
int ParseWhole(const json_value* v, T* out, Parse parse)
{
  const std::string_view text = Text(v);
  char* end = nullptr;
  const T parsed = parse(text.data(), &end);
  if (end != text.data() + text.size()) return JSON_EXTEND_NOT_A_NUMBER;
  *out = parsed;
  return JSON_EXTEND_OK;
}

// Decimal strtol and strtoul as the 32-bit device reads them (long is 32 bits there), so that
// 64-bit hosts give the same results: out-of-range magnitudes saturate and a minus sign
// negates an unsigned value modulo 2^32.
int32_t ParseInt32(const char* text, char** end)
{
  errno = 0;
  const long long value = std::strtoll(text, end, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

uint32_t ParseUInt32(const char* text, char** end)
{
  errno = 0;
  const unsigned long long value = std::strtoull(text, end, 10);
  const bool overflow = errno == ERANGE;
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p)))
    ++p;
  const bool negative = *p == '-';
  const unsigned long long magnitude = negative ? 0 - value : value;
  if (overflow || magnitude > UINT32_MAX) return UINT32_MAX;
  return static_cast<uint32_t>(negative ? 0 - magnitude : magnitude);
}

// Finds the member and hands it to convert, which returns the result code.
template <typename Convert>
int GetMember(const json_value* object, const char* name, Convert convert)
{
  const json_value* member = nullptr;
  if (const int code = Find(object, name, &member); code != JSON_EXTEND_OK) return code;
  return convert(member);
}

}  // namespace

int json_extend_getNodeByName(const json_value* object, const char* name, const json_value** out)
{
  if (object) *out = nullptr;
  return GetMember(object, name, [&](const json_value* v) -> int {
    *out = v;
    return JSON_EXTEND_OK;
  });
}

int json_extend_getIntValueByName(const json_value* object, const char* name, int32_t* out)
{
  return GetMember(object, name, [&](const json_value* v) -> int {
    switch (v->type) {
      case json_integer: *out = static_cast<int32_t>(v->u.integer); return JSON_EXTEND_OK;
      case json_double: *out = static_cast<int32_t>(RealConvert_ToInt64(v->u.dbl)); return JSON_EXTEND_OK;
      case json_string: return ParseWhole(v, out, ParseInt32);
      default: return JSON_EXTEND_BAD_VALUE;
    }
  });
}

int json_extend_getUIntValueByName(const json_value* object, const char* name, uint32_t* out)
{
  return GetMember(object, name, [&](const json_value* v) -> int {
    switch (v->type) {
      case json_integer: *out = static_cast<uint32_t>(v->u.integer); return JSON_EXTEND_OK;
      case json_double: *out = static_cast<uint32_t>(RealConvert_ToInt64(v->u.dbl)); return JSON_EXTEND_OK;
      case json_string: return ParseWhole(v, out, ParseUInt32);
      default: return JSON_EXTEND_BAD_VALUE;
    }
  });
}

int json_extend_getDblValueByName(const json_value* object, const char* name, double* out)
{
  return GetMember(object, name, [&](const json_value* v) -> int {
    switch (v->type) {
      case json_integer: *out = static_cast<double>(v->u.integer); return JSON_EXTEND_OK;
      case json_double: *out = v->u.dbl; return JSON_EXTEND_OK;
      case json_string: return ParseWhole(v, out, [](const char* s, char** end) { return std::strtod(s, end); });
      default: return JSON_EXTEND_BAD_VALUE;
    }
  });
}

int json_extend_getBoolValueByName(const json_value* object, const char* name, uint8_t* out)
{
  return GetMember(object, name, [&](const json_value* v) -> int {
    switch (v->type) {
      case json_integer: *out = v->u.integer > 0 ? 1 : 0; return JSON_EXTEND_OK;
      case json_double: *out = v->u.dbl > 0.0 ? 1 : 0; return JSON_EXTEND_OK;
      case json_boolean: *out = v->u.boolean ? 1 : 0; return JSON_EXTEND_OK;
      case json_string: {
        const std::string_view text = Text(v);
        if (text == "true" || text == "True")
          *out = 1;
        else if (text == "false" || text == "False")
          *out = 0;
        else
          return JSON_EXTEND_NOT_A_NUMBER;
        return JSON_EXTEND_OK;
      }
      default: return JSON_EXTEND_BAD_VALUE;
    }
  });
}

int json_extend_getStringValueByName(const json_value* object, const char* name, const char** out)
{
  if (object) *out = nullptr;
  return GetMember(object, name, [&](const json_value* v) -> int {
    if (v->type != json_string) return JSON_EXTEND_BAD_VALUE;
    *out = v->u.string.ptr;
    return JSON_EXTEND_OK;
  });
}

int json_extend_getArrayByName(const json_value* object, const char* name, const json_value** out)
{
  return GetMember(object, name, [&](const json_value* v) -> int {
    if (v->type != json_array) return JSON_EXTEND_BAD_VALUE;
    *out = v;
    return JSON_EXTEND_OK;
  });
}
