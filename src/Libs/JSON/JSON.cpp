#include "Libs/JSON/JSON.h"

#include "Libs/RealConvert.h"
#include "Libs/wString.h"

#include <cstdlib>
#include <cstring>

static_assert(JSON_MAX_SEGMENT < kStringBufferSize);

json_t* JSON_getObject(const json_t* obj, const char* path)
{
  if (!obj || !path) return nullptr;
  const json_t* current = obj;
  const char* rest = path;
  // Only the path's own leading "/" is dropped; an empty segment later ("a//b") finds nothing.
  bool atStart = true;
  for (;;) {
    // A key that itself holds "/" is found before the text is split.
    if (json_t* whole = json_object_get(current, rest)) return whole;
    if (atStart && *rest == '/') ++rest;
    atStart = false;
    const char* slash = std::strchr(rest, '/');
    if (!slash) return json_object_get(current, rest);
    const size_t length = static_cast<size_t>(slash - rest);
    if (length < 1 || length > JSON_MAX_SEGMENT) return nullptr;
    std::memcpy(g_StringBuffer, rest, length);
    g_StringBuffer[length] = '\0';
    current = json_object_get(current, g_StringBuffer);
    if (!current) return nullptr;
    rest = slash + 1;
  }
}

namespace {

// Looks the path up and reports the getter's error; accept tells the types it takes.
template <typename T, typename Accept, typename Convert>
T GetTyped(const json_t* obj, const char* path, T def, int* err, Accept accept, Convert convert)
{
  const json_t* value = JSON_getObject(obj, path);
  int code = JSON_FOUND;
  if (!value)
    code = JSON_MISSING;
  else if (!accept(value))
    code = JSON_WRONG_TYPE;
  if (err) *err = code;
  return code == JSON_FOUND ? convert(value) : def;
}

bool IsNumber(const json_t* v) { return json_is_integer(v) || json_is_real(v); }

}  // namespace

const char* JSON_getString(const json_t* obj, const char* path, const char* def, int* err)
{
  return GetTyped(
      obj, path, def, err, [](const json_t* v) { return json_is_string(v); },
      [](const json_t* v) { return json_string_value(v); });
}

uint8_t JSON_getUInt8(const json_t* obj, const char* path, uint8_t def, int* err)
{
  return GetTyped(
      obj, path, def, err, [](const json_t* v) { return json_is_integer(v); },
      [](const json_t* v) { return static_cast<uint8_t>(json_integer_value(v)); });
}

uint32_t JSON_getUInt32(const json_t* obj, const char* path, uint32_t def, int* err)
{
  return GetTyped(
      obj, path, def, err, [](const json_t* v) { return json_is_integer(v); },
      [](const json_t* v) { return static_cast<uint32_t>(json_integer_value(v)); });
}

uint64_t JSON_getUInt64(const json_t* obj, const char* path, uint64_t def, int* err)
{
  return GetTyped(
      obj, path, def, err, [](const json_t* v) { return json_is_integer(v); },
      [](const json_t* v) { return static_cast<uint64_t>(json_integer_value(v)); });
}

int JSON_getInt(const json_t* obj, const char* path, int def, int* err)
{
  return GetTyped(
      obj, path, def, err, [](const json_t* v) { return IsNumber(v) || json_is_string(v); },
      [](const json_t* v) -> int {
        if (json_is_integer(v)) return static_cast<int32_t>(json_integer_value(v));
        if (json_is_real(v)) return static_cast<int32_t>(RealConvert_ToInt64(json_real_value(v)));
        // atoi's reading without its undefined overflow: the low 32 bits of the
        // 64-bit number, the same on the 32-bit device and on 64-bit hosts.
        return static_cast<int32_t>(std::strtoll(json_string_value(v), nullptr, 10));
      });
}

double JSON_getDouble(const json_t* obj, const char* path, double def, int* err)
{
  return GetTyped(
      obj, path, def, err, [](const json_t* v) { return IsNumber(v) || json_is_string(v); },
      [](const json_t* v) {
        if (json_is_string(v)) return std::strtod(json_string_value(v), nullptr);
        return json_number_value(v);
      });
}

int JSON_getBool(const json_t* obj, const char* path, int def, int* err)
{
  return GetTyped(
      obj, path, def, err, [](const json_t* v) { return json_is_boolean(v); },
      [](const json_t* v) { return json_is_true(v) ? 1 : 0; });
}

json_t* JSON_getArray(const json_t* obj, const char* path, json_t* def, int* err)
{
  return GetTyped(
      obj, path, def, err, [](const json_t* v) { return json_is_array(v); },
      [](const json_t* v) { return const_cast<json_t*>(v); });
}

int JSON_update(json_t* source, json_t* destination)
{
  if (!json_is_object(source) || !json_is_object(destination)) return -1;
  const char* key;
  json_t* member;
  json_object_foreach(source, key, member)
  {
    json_t* existing = json_object_get(destination, key);
    if (json_is_object(member) && json_is_object(existing) && member != existing)
      JSON_update(member, existing);
    else
      json_object_set(destination, key, member);
  }
  return 0;
}

int jansson_update(json_t* source, json_t* destination) { return JSON_update(source, destination); }

namespace {

// The value a member getter reads: the named member, or the value itself without a name.
int Resolve(json_t* value, const char* name, json_t** target)
{
  if (name) {
    *target = json_object_get(value, name);  // none for a value that is not an object
    return *target ? JANSSON_EXTEND_OK : JANSSON_EXTEND_NO_MEMBER;
  }
  *target = value;
  return value ? JANSSON_EXTEND_OK : JANSSON_EXTEND_BAD_VALUE;
}

template <typename T, typename Accept, typename Convert>
int GetMember(json_t* value, const char* name, T* out, Accept accept, Convert convert)
{
  json_t* target;
  if (const int code = Resolve(value, name, &target); code != JANSSON_EXTEND_OK) return code;
  if (!accept(target)) return JANSSON_EXTEND_BAD_VALUE;
  *out = convert(target);
  return JANSSON_EXTEND_OK;
}

}  // namespace

int jansson_extend_getNodeByName(json_t* value, const char* name, json_t** out)
{
  return GetMember(
      value, name, out, [](json_t* v) { return json_is_object(v); }, [](json_t* v) { return v; });
}

int jansson_extend_getIntValueByName(json_t* value, const char* name, int32_t* out)
{
  return GetMember(value, name, out, IsNumber, [](json_t* v) {
    return json_is_integer(v) ? static_cast<int32_t>(json_integer_value(v))
                              : static_cast<int32_t>(RealConvert_ToInt64(json_real_value(v)));
  });
}

int jansson_extend_getUIntValueByName(json_t* value, const char* name, uint32_t* out)
{
  return GetMember(value, name, out, IsNumber, [](json_t* v) {
    return json_is_integer(v) ? static_cast<uint32_t>(json_integer_value(v))
                              : static_cast<uint32_t>(RealConvert_ToInt64(json_real_value(v)));
  });
}

int jansson_extend_getUInt64ValueByName(json_t* value, const char* name, uint64_t* out)
{
  return GetMember(value, name, out, IsNumber, [](json_t* v) {
    return json_is_integer(v) ? static_cast<uint64_t>(json_integer_value(v)) : RealConvert_ToUInt64(json_real_value(v));
  });
}

int jansson_extend_getDblValueByName(json_t* value, const char* name, double* out)
{
  json_t* target;
  if (const int code = Resolve(value, name, &target); code != JANSSON_EXTEND_OK) return code;
  if (IsNumber(target)) {
    *out = json_number_value(target);
    return JANSSON_EXTEND_OK;
  }
  if (!json_is_string(target)) return JANSSON_EXTEND_BAD_VALUE;
  const char* text = json_string_value(target);
  char* end;
  const double parsed = std::strtod(text, &end);
  if (end != text + json_string_length(target)) return JANSSON_EXTEND_NOT_A_NUMBER;
  *out = parsed;
  return JANSSON_EXTEND_OK;
}

int jansson_extend_getFloatValueByName(json_t* value, const char* name, float* out)
{
  return GetMember(value, name, out, IsNumber, [](json_t* v) { return RealConvert_ToFloat(json_number_value(v)); });
}

int jansson_extend_getBoolValueByName(json_t* value, const char* name, uint8_t* out)
{
  return GetMember(
      value, name, out, [](json_t* v) { return IsNumber(v) || json_is_boolean(v); },
      [](json_t* v) -> uint8_t {
        if (json_is_integer(v)) return json_integer_value(v) > 0 ? 1 : 0;
        if (json_is_real(v)) return json_real_value(v) > 0.0 ? 1 : 0;
        return json_is_true(v) ? 1 : 0;
      });
}

int jansson_extend_getStringValueByName(json_t* value, const char* name, const char** out)
{
  json_t* target;
  const int code = Resolve(value, name, &target);
  if (code == JANSSON_EXTEND_NO_MEMBER) return code;
  if (code != JANSSON_EXTEND_OK || !json_is_string(target)) return JANSSON_EXTEND_NOT_STRING;
  *out = json_string_value(target);
  return JANSSON_EXTEND_OK;
}

int jansson_extend_getArrayByName(json_t* value, const char* name, json_t** out)
{
  json_t* target;
  const int code = Resolve(value, name, &target);
  if (code == JANSSON_EXTEND_NO_MEMBER) return code;
  if (code == JANSSON_EXTEND_OK && json_is_array(target)) *out = target;
  return JANSSON_EXTEND_OK;
}

json_t* jansson_parse(const char* text) { return text ? json_loads(text, 0, nullptr) : nullptr; }

void jansson_free(json_t* value) { json_decref(value); }

const char* jansson_readString(const json_t* value, const char* name)
{
  static const char kEmpty[] = "";
  const char* text = json_string_value(json_object_get(value, name));
  return text ? text : kEmpty;
}

bool JSON_IsObjectText(const uint8_t* bytes, size_t size)
{
  json_t* document = json_loadb(reinterpret_cast<const char*>(bytes), size, 0, nullptr);
  const bool complete = json_is_object(document);
  json_decref(document);
  return complete;
}
