#include "Libs/Communication/ComValue.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "Libs/Buffer.h"
#include "Libs/JSON/JSON.h"
#include "Libs/Memory.h"
#include "Libs/RealConvert.h"
#include "Libs/uuid.h"
#include "Libs/wString.h"

const char* const ComValue_Type_PRI[ComValue_TypeCount] = {"NONE",   "UI8",    "UI16", "UI32",  "UI64",  "I8",
                                                           "I16",    "I32",    "I64",  "BOOL",  "FLOAT", "DOUBLE",
                                                           "STRING", "BUFFER", "UUID", "E48ID", "MAC",   "IP"};

const uint16_t ComValue_Type_BitSize[ComValue_TypeCount] = {0, 8,  16, 32,   64,  8,   16, 32, 64,
                                                            1, 32, 64, 1024, 136, 128, 48, 48, 32};

namespace {

constexpr size_t kTextSize = sizeof(g_StringBuffer);
constexpr int kUuidSize = 16;
constexpr int kE48Size = 6;
constexpr int kIpSize = 4;

bool known(uint8_t type) { return type < ComValue_TypeCount; }

template <typename T>
T get(const ComValue* v)
{
  T x;
  std::memcpy(&x, v->data, sizeof x);
  return x;
}

template <typename T>
void put(ComValue* v, T x)
{
  std::memcpy(v->data, &x, sizeof x);
}

// STRING text as stored: at most 128 characters, whatever the area's last byte holds.
std::string_view storedText(const ComValue* v)
{
  const char* text = reinterpret_cast<const char*>(v->data);
  return {text, strnlen(text, ComValue_StringMax)};
}

uint32_t bufferLength(const ComValue* v) { return std::min<uint32_t>(v->length, ComValue_BufferMax); }

// A number of the value through a big-endian codec (raw form) or a buffer read (wire form).
template <typename T, typename Codec>
int encode(const ComValue* v, uint8_t* dest, Codec codec)
{
  const T x = get<T>(v);
  return codec(&x, dest);
}

template <typename T, typename Codec>
int decode(ComValue* v, const uint8_t* src, Codec codec)
{
  T x;
  const int used = codec(src, &x);
  put(v, x);
  return used;
}

template <typename T, typename Reader>
int load(Buffer* buffer, ComValue* v, Reader reader)
{
  T x{};
  const int result = reader(buffer, &x);
  if (result == 0) put(v, x);
  return result;
}

// ---- text ----

constexpr char kHex[] = "0123456789abcdef";

size_t putHex(const uint8_t* bytes, size_t n, char* out, size_t room)
{
  size_t i = 0;
  for (; i < n && 2 * i + 2 < room; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0x0f];
  }
  out[2 * i] = '\0';
  return 2 * i;
}

// Writes the value's text into out (room bytes); BOOL as "True"/"False" unless lowerBool.
void valueText(const ComValue* v, bool lowerBool, char* out, size_t room)
{
  out[0] = '\0';
  switch (v->type) {
    case ComValue_Type_UI8: std::snprintf(out, room, "%u", get<uint8_t>(v)); break;
    case ComValue_Type_UI16: std::snprintf(out, room, "%u", get<uint16_t>(v)); break;
    case ComValue_Type_UI32: std::snprintf(out, room, "%u", get<uint32_t>(v)); break;
    case ComValue_Type_UI64: std::snprintf(out, room, "%llu", static_cast<unsigned long long>(get<uint64_t>(v))); break;
    case ComValue_Type_I8: std::snprintf(out, room, "%i", get<int8_t>(v)); break;
    case ComValue_Type_I16: std::snprintf(out, room, "%i", get<int16_t>(v)); break;
    case ComValue_Type_I32: std::snprintf(out, room, "%i", get<int32_t>(v)); break;
    case ComValue_Type_I64: std::snprintf(out, room, "%lli", static_cast<long long>(get<int64_t>(v))); break;
    case ComValue_Type_BOOL:
      if (lowerBool)
        std::snprintf(out, room, "%s", v->data[0] == 1 ? "true" : "false");
      else
        std::snprintf(out, room, "%s", v->data[0] == 1 ? "True" : "False");
      break;
    case ComValue_Type_FLOAT: std::snprintf(out, room, "%2.2f", double(get<float>(v))); break;
    case ComValue_Type_DOUBLE: std::snprintf(out, room, "%2.4lf", get<double>(v)); break;
    case ComValue_Type_STRING: {
      std::string_view text = storedText(v);
      std::snprintf(out, room, "%.*s", int(text.size()), text.data());
      break;
    }
    case ComValue_Type_BUFFER: putHex(v->data, bufferLength(v), out, room); break;
    case ComValue_Type_UUID: {
      char text[40];
      uuid_ToString(v->data, text);
      std::snprintf(out, room, "%s", text);
      break;
    }
    case ComValue_Type_E48ID:
    case ComValue_Type_MAC: putHex(v->data, kE48Size, out, room); break;
    case ComValue_Type_IP:
      std::snprintf(out, room, "%u.%u.%u.%u", v->data[0], v->data[1], v->data[2], v->data[3]);
      break;
    default: break;  // NONE and unknown codes have no value text
  }
}

// ---- parsing ----

// An integer as the scanf conversions read it: leading white space, an optional sign,
// digits (base 10, or with autoBase "0x" hex and leading-zero octal as "%i" does).
struct ScannedInteger {
  bool found = false;     // at least one digit
  bool overflow = false;  // magnitude beyond 64 bits
  bool negative = false;
  uint64_t magnitude = 0;
  size_t end = 0;  // characters consumed
};

int digitValue(char c)
{
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

ScannedInteger scanInteger(std::string_view s, size_t pos, bool autoBase)
{
  ScannedInteger r;
  while (pos < s.size() && std::strchr(" \t\n\v\f\r", s[pos]) && s[pos] != '\0')
    ++pos;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) r.negative = s[pos++] == '-';
  int base = 10;
  if (autoBase && pos < s.size() && s[pos] == '0') {
    base = 8;
    if (pos + 2 < s.size() && (s[pos + 1] == 'x' || s[pos + 1] == 'X') && digitValue(s[pos + 2]) < 16) {
      base = 16;
      pos += 2;
    }
  }
  for (; pos < s.size() && digitValue(s[pos]) < base; ++pos) {
    unsigned digit = unsigned(digitValue(s[pos]));
    r.found = true;
    if (r.magnitude > (UINT64_MAX - digit) / unsigned(base)) r.overflow = true;
    r.magnitude = r.magnitude * unsigned(base) + digit;
  }
  r.end = pos;
  return r;
}

// The bits of an integer of `bits` width, or false when the text's number does not fit.
// Unsigned types keep scanf's reading of a leading "-": the negated magnitude, wrapped.
bool integerBits(const ScannedInteger& n, int bits, bool isSigned, uint64_t* out)
{
  if (!n.found || n.overflow) return false;
  const uint64_t mask = bits == 64 ? UINT64_MAX : (uint64_t(1) << bits) - 1;
  if (isSigned) {
    const uint64_t limit = uint64_t(1) << (bits - 1);  // |min|; max is limit - 1
    if (n.magnitude > (n.negative ? limit : limit - 1)) return false;
  } else if (n.magnitude > mask) {
    return false;
  }
  *out = (n.negative ? 0 - n.magnitude : n.magnitude) & mask;
  return true;
}

void putIntegerBits(ComValue* v, int bits, uint64_t x)
{
  switch (bits) {
    case 8: put(v, uint8_t(x)); break;
    case 16: put(v, uint16_t(x)); break;
    case 32: put(v, uint32_t(x)); break;
    default: put(v, x); break;
  }
}

bool isIntegerType(uint8_t type) { return type >= ComValue_Type_UI8 && type <= ComValue_Type_I64; }
bool isSignedType(uint8_t type) { return type >= ComValue_Type_I8 && type <= ComValue_Type_I64; }

// First failure code of each integer type's pair (no number; the pair's second is one less).
int integerFailure(uint8_t type) { return -6 - 2 * (type - ComValue_Type_UI8); }

template <typename T>
int scanReal(const std::string& text, const char* format, int noNumber, T* out)
{
  int used = 0;
  if (std::sscanf(text.c_str(), format, out, &used) != 1) return noNumber;
  if (size_t(used) != text.size()) return noNumber - 1;
  return 0;
}

int parseValue(uint8_t type, std::string_view text, const char* fromOpen, ComValue* v)
{
  if (isIntegerType(type)) {
    const int bits = ComValue_Type_BitSize[type];
    const bool isSigned = isSignedType(type);
    ScannedInteger n = scanInteger(text, 0, isSigned);
    uint64_t x = 0;
    if (!integerBits(n, bits, isSigned, &x)) return integerFailure(type);
    if (n.end != text.size()) return integerFailure(type) - 1;
    putIntegerBits(v, bits, x);
    return 0;
  }
  switch (type) {
    case ComValue_Type_NONE: return 0;
    case ComValue_Type_BOOL:
      if (text.size() == 4) {
        if (text != "true" && text != "True") return ComValue_Parse_Bool4;
        v->data[0] = 1;
      } else if (text.size() == 5) {
        if (text != "false" && text != "False") return ComValue_Parse_Bool5;
        v->data[0] = 0;
      } else {
        return ComValue_Parse_BoolLength;
      }
      return 0;
    case ComValue_Type_FLOAT: {
      float f = 0;
      int r = scanReal(std::string(text), "%f%n", ComValue_Parse_FLOAT, &f);
      if (r == 0) put(v, f);
      return r;
    }
    case ComValue_Type_DOUBLE: {
      double d = 0;
      int r = scanReal(std::string(text), "%lf%n", ComValue_Parse_DOUBLE, &d);
      if (r == 0) put(v, d);
      return r;
    }
    case ComValue_Type_STRING:
      std::memcpy(v->data, text.data(), std::min<size_t>(text.size(), ComValue_StringMax));
      return 0;
    case ComValue_Type_BUFFER: return ComValue_Parse_BUFFER;
    case ComValue_Type_UUID: {
      uuid parsed{};
      if (uuid_Parse(&parsed, fromOpen) != 0) return ComValue_Parse_UUID;
      std::memcpy(v->data, parsed.bytes, kUuidSize);
      return 0;
    }
    case ComValue_Type_E48ID:
    case ComValue_Type_MAC: {
      const int failure = type == ComValue_Type_E48ID ? ComValue_Parse_E48ID : ComValue_Parse_MAC;
      std::string copy(text);
      int consumed = 0;
      if (hex_parse_string(copy.c_str(), v->data, kE48Size, &consumed) != kE48Size) return failure;
      if (size_t(consumed) != copy.size()) return failure - 1;
      return 0;
    }
    case ComValue_Type_IP: {
      size_t pos = 0;
      for (int octet = 0; octet < kIpSize; ++octet) {
        if (octet > 0 && (pos >= text.size() || text[pos++] != '.')) return ComValue_Parse_IP;
        ScannedInteger n = scanInteger(text, pos, false);
        uint64_t x = 0;
        if (!integerBits(n, 8, false, &x)) return ComValue_Parse_IP;
        v->data[octet] = uint8_t(x);
        pos = n.end;
      }
      return pos == text.size() ? 0 : ComValue_Parse_IP - 1;
    }
    default: return ComValue_Parse_UnknownName;
  }
}

// ---- storing numbers ----

// Stores a real into the value's current type; `single` picks the STRING format.
void storeReal(ComValue* v, double x, bool single)
{
  switch (v->type) {
    case ComValue_Type_UI8:
    case ComValue_Type_I8: put(v, uint8_t(RealConvert_ToInt64(x))); break;
    case ComValue_Type_UI16:
    case ComValue_Type_I16: put(v, uint16_t(RealConvert_ToInt64(x))); break;
    case ComValue_Type_UI32:
    case ComValue_Type_I32: put(v, uint32_t(RealConvert_ToInt64(x))); break;
    case ComValue_Type_UI64: put(v, RealConvert_ToUInt64(x)); break;
    case ComValue_Type_I64: put(v, RealConvert_ToInt64(x)); break;
    case ComValue_Type_BOOL: v->data[0] = x >= 1.0 ? 1 : 0; break;
    case ComValue_Type_FLOAT: put(v, float(x)); break;
    case ComValue_Type_DOUBLE: put(v, x); break;
    case ComValue_Type_STRING: {
      char text[ComValue_StringMax * 4];
      std::snprintf(text, sizeof text, single ? "%2.2f" : "%2.4lf", x);
      ComValue_SetString(v, text, 1);
      break;
    }
    default: break;
  }
}

// Raw-form width of a type; -1 for an unknown code.
int rawWidth(uint8_t type)
{
  if (!known(type)) return ComValue_Raw_UnknownType;
  switch (type) {
    case ComValue_Type_BOOL: return 1;
    case ComValue_Type_STRING:
    case ComValue_Type_BUFFER: return ComValue_DataSize;
    default: return ComValue_Type_BitSize[type] / 8;
  }
}

}  // namespace

// ---- names and text ----

const char* ComValue_Type_ToString(uint8_t type) { return known(type) ? ComValue_Type_PRI[type] : "UNKNOWN"; }

uint8_t ComValue_Type_Parse(const char* name)
{
  if (!name) return ComValue_Type_NONE;
  for (int code = 0; code < ComValue_TypeCount; ++code)
    if (std::strcmp(name, ComValue_Type_PRI[code]) == 0) return uint8_t(code);
  return ComValue_Type_NONE;
}

int ComValue_GetBitSize(uint8_t type) { return known(type) ? ComValue_Type_BitSize[type] : 0; }

int ComValue_IsNumber(const ComValue* value)
{
  return isIntegerType(value->type) || value->type == ComValue_Type_FLOAT || value->type == ComValue_Type_DOUBLE ? 1
                                                                                                                 : 0;
}

const char* ComValue_ToString(const ComValue* value)
{
  if (!value) {
    std::snprintf(g_StringBuffer, kTextSize, "NULL()");
    return g_StringBuffer;
  }
  int used = std::snprintf(g_StringBuffer, kTextSize, "%s(", ComValue_Type_ToString(value->type));
  valueText(value, false, g_StringBuffer + used, kTextSize - used - 1);
  std::strcat(g_StringBuffer, ")");
  return g_StringBuffer;
}

const char* ComValue_ToString_ex(const ComValue* value)
{
  valueText(value, true, g_StringBuffer, kTextSize);
  return g_StringBuffer;
}

int ComValue_Parse(const char* text, ComValue* value)
{
  if (!text) return ComValue_Parse_NullText;
  const char* open = std::strchr(text, '(');
  if (!open) return ComValue_Parse_NoOpen;
  const std::string_view name(text, size_t(open - text));
  if (name.empty() || name.size() > size_t(ComValue_TypeNameMax)) return ComValue_Parse_NameLength;
  const auto* found = std::find(std::begin(ComValue_Type_PRI), std::end(ComValue_Type_PRI), name);
  if (found == std::end(ComValue_Type_PRI)) return ComValue_Parse_UnknownName;
  const char* close = std::strchr(open + 1, ')');
  if (!close) return ComValue_Parse_NoClose;

  ComValue parsed{};
  parsed.type = uint8_t(found - std::begin(ComValue_Type_PRI));
  parsed.length = uint8_t(ComValue_Type_BitSize[parsed.type] / 8);
  const std::string_view valueText(open + 1, size_t(close - open - 1));
  if (int result = parseValue(parsed.type, valueText, open + 1, &parsed); result < 0) return result;
  if (value) *value = parsed;
  return int(close - text + 1);
}

int ComValue_ParseJSON(json_t* object, const char* name, ComValue* value)
{
  ComValue_Clear(value);
  const char* text = nullptr;
  if (jansson_extend_getStringValueByName(object, name, &text) != 0 || !text) return -1;
  return ComValue_Parse(text, value);
}

// ---- setting ----

void ComValue_Clear(ComValue* value) { std::memset(value, 0, sizeof *value); }

int ComValue_SetUInt8(ComValue* value, uint8_t byte)
{
  ComValue_Clear(value);
  value->type = ComValue_Type_UI8;
  value->length = 1;
  value->data[0] = byte;
  return 0;
}

int ComValue_SetString(ComValue* value, const char* text, int cut)
{
  size_t length = std::strlen(text);
  if (length > size_t(ComValue_StringMax)) {
    if (!cut) return -1;
    length = ComValue_StringMax;
  }
  ComValue_Clear(value);
  value->type = ComValue_Type_STRING;
  value->length = uint8_t(length + 1);
  std::memcpy(value->data, text, length);
  return 0;
}

void ComValue_SetFloat(ComValue* value, float number, int asFloat)
{
  if (asFloat) {
    value->type = ComValue_Type_FLOAT;
    put(value, number);
    return;
  }
  storeReal(value, double(number), true);
}

void ComValue_SetDouble(ComValue* value, double number, int asDouble)
{
  if (asDouble) {
    value->type = ComValue_Type_DOUBLE;
    put(value, number);
    return;
  }
  storeReal(value, number, false);
}

int ComValue_SetSmart(ComValue* target, const ComValue* source)
{
  switch (target->type) {
    case ComValue_Type_UI8:
    case ComValue_Type_UI16:
    case ComValue_Type_UI32:
      putIntegerBits(target, ComValue_Type_BitSize[target->type], ComValue_ToUInt32(source));
      return 0;
    case ComValue_Type_I8:
    case ComValue_Type_I16:
    case ComValue_Type_I32:
      putIntegerBits(target, ComValue_Type_BitSize[target->type], uint32_t(ComValue_ToInt32(source)));
      return 0;
    case ComValue_Type_UI64: put(target, ComValue_ToUInt64(source)); return 0;
    case ComValue_Type_I64: put(target, ComValue_ToInt64(source)); return 0;
    case ComValue_Type_BOOL: target->data[0] = ComValue_ToBool(source); return 0;
    case ComValue_Type_FLOAT: put(target, ComValue_ToFloat(source)); return 0;
    case ComValue_Type_DOUBLE: put(target, ComValue_ToDouble(source)); return 0;
    case ComValue_Type_STRING:
      // The source's text may be longer than a STRING holds (a BUFFER's hex): cut it.
      ComValue_SetString(target, ComValue_ToString_ex(source), 1);
      return 0;
    default: return -1;
  }
}

// ---- conversions ----

int64_t ComValue_ToInt64(const ComValue* value)
{
  switch (value->type) {
    case ComValue_Type_UI8: return get<uint8_t>(value);
    case ComValue_Type_UI16: return get<uint16_t>(value);
    case ComValue_Type_UI32: return get<uint32_t>(value);
    case ComValue_Type_UI64: return int64_t(get<uint64_t>(value));
    case ComValue_Type_I8: return get<int8_t>(value);
    case ComValue_Type_I16: return get<int16_t>(value);
    case ComValue_Type_I32: return get<int32_t>(value);
    case ComValue_Type_I64: return get<int64_t>(value);
    case ComValue_Type_BOOL: return value->data[0] == 1 ? 1 : 0;
    case ComValue_Type_FLOAT: return RealConvert_ToInt64(get<float>(value));
    case ComValue_Type_DOUBLE: return RealConvert_ToInt64(get<double>(value));
    default: return 0;
  }
}

uint64_t ComValue_ToUInt64(const ComValue* value)
{
  switch (value->type) {
    case ComValue_Type_FLOAT: return RealConvert_ToUInt64(get<float>(value));
    case ComValue_Type_DOUBLE: return RealConvert_ToUInt64(get<double>(value));
    default: return uint64_t(ComValue_ToInt64(value));
  }
}

int32_t ComValue_ToInt32(const ComValue* value) { return int32_t(ComValue_ToInt64(value)); }
uint32_t ComValue_ToUInt32(const ComValue* value) { return uint32_t(ComValue_ToInt64(value)); }

double ComValue_ToDouble(const ComValue* value)
{
  switch (value->type) {
    case ComValue_Type_UI64: return double(get<uint64_t>(value));
    case ComValue_Type_FLOAT: return double(get<float>(value));
    case ComValue_Type_DOUBLE: return get<double>(value);
    default:
      return isIntegerType(value->type) || value->type == ComValue_Type_BOOL ? double(ComValue_ToInt64(value)) : 0.0;
  }
}

float ComValue_ToFloat(const ComValue* value)
{
  switch (value->type) {
    case ComValue_Type_UI64: return float(get<uint64_t>(value));
    case ComValue_Type_I64: return float(get<int64_t>(value));
    case ComValue_Type_FLOAT: return get<float>(value);
    default: return float(ComValue_ToDouble(value));
  }
}

uint8_t ComValue_ToBool(const ComValue* value)
{
  switch (value->type) {
    case ComValue_Type_UI8:
    case ComValue_Type_UI16:
    case ComValue_Type_UI32:
    case ComValue_Type_UI64: return ComValue_ToUInt64(value) != 0 ? 1 : 0;
    case ComValue_Type_I8:
    case ComValue_Type_I16:
    case ComValue_Type_I32:
    case ComValue_Type_I64: return ComValue_ToInt64(value) > 0 ? 1 : 0;
    case ComValue_Type_BOOL: return value->data[0];
    case ComValue_Type_FLOAT: return get<float>(value) >= 1.0f ? 1 : 0;
    case ComValue_Type_DOUBLE: return get<double>(value) >= 1.0 ? 1 : 0;
    case ComValue_Type_STRING: {
      std::string_view text = storedText(value);
      return text == "true" || text == "True" ? 1 : 0;
    }
    default: return 0;
  }
}

int ComValue_ToUUID(const ComValue* value, uuid* out)
{
  if (!out) return -1;
  if (value->type != ComValue_Type_UUID) return -2;
  uuid_SetData(out, value->data, kUuidSize);
  return 0;
}

// ---- size, comparison, arithmetic ----

int ComValue_GetSize(ComValue* value)
{
  switch (value->type) {
    case ComValue_Type_NONE: return 0;
    case ComValue_Type_BOOL: return 1;
    case ComValue_Type_STRING:
      value->data[ComValue_StringMax] = '\0';
      return int(std::strlen(reinterpret_cast<const char*>(value->data)) + 1);
    case ComValue_Type_BUFFER: return value->length;
    default:
      if (!known(value->type)) return 0;
      value->length = uint8_t(ComValue_Type_BitSize[value->type] / 8);
      return value->length;
  }
}

int ComValue_Compare(const ComValue* a, const ComValue* b)
{
  if (a->type != b->type) {
    if (a->type == ComValue_Type_FLOAT && b->type == ComValue_Type_DOUBLE)
      return std::fabs(get<float>(a) - float(get<double>(b))) > 0.01f ? 1 : 0;
    if (a->type == ComValue_Type_DOUBLE && b->type == ComValue_Type_FLOAT)
      return std::fabs(get<double>(a) - double(get<float>(b))) > 0.0001 ? 1 : 0;
    return 1;
  }
  auto bytesDiffer = [&](size_t n) { return std::memcmp(a->data, b->data, n) != 0 ? 1 : 0; };
  switch (a->type) {
    case ComValue_Type_UI8:
    case ComValue_Type_I8:
    case ComValue_Type_BOOL: return bytesDiffer(1);
    case ComValue_Type_UI16:
    case ComValue_Type_I16: return bytesDiffer(2);
    case ComValue_Type_UI32:
    case ComValue_Type_I32:
    case ComValue_Type_IP: return bytesDiffer(4);
    case ComValue_Type_UI64:
    case ComValue_Type_I64: return bytesDiffer(8);
    case ComValue_Type_FLOAT: return double(std::fabs(get<float>(a) - get<float>(b))) >= 0.01 ? 1 : 0;
    case ComValue_Type_DOUBLE: return std::fabs(get<double>(a) - get<double>(b)) >= 0.0001 ? 1 : 0;
    case ComValue_Type_STRING: return storedText(a) == storedText(b) ? 0 : 1;
    case ComValue_Type_BUFFER: return a->length != b->length ? 1 : bytesDiffer(bufferLength(a));
    case ComValue_Type_UUID: return bytesDiffer(kUuidSize);
    case ComValue_Type_E48ID:
    case ComValue_Type_MAC: return bytesDiffer(kE48Size);
    default: return 0;  // NONE, or the same unknown code
  }
}

int ComValue_GetDelta(const ComValue* a, const ComValue* b, ComValue* result)
{
  if (a->type != b->type) return 1;
  switch (a->type) {
    case ComValue_Type_UI8:
    case ComValue_Type_I8: put(result, uint8_t(a->data[0] - b->data[0])); break;
    case ComValue_Type_UI16:
    case ComValue_Type_I16: put(result, uint16_t(get<uint16_t>(a) - get<uint16_t>(b))); break;
    case ComValue_Type_UI32:
    case ComValue_Type_I32: put(result, uint32_t(get<uint32_t>(a) - get<uint32_t>(b))); break;
    case ComValue_Type_UI64:
    case ComValue_Type_I64: put(result, uint64_t(get<uint64_t>(a) - get<uint64_t>(b))); break;
    case ComValue_Type_BOOL: result->data[0] = a->data[0] != b->data[0] ? 1 : 0; break;
    case ComValue_Type_FLOAT: put(result, get<float>(a) - get<float>(b)); break;
    case ComValue_Type_DOUBLE: put(result, get<double>(a) - get<double>(b)); break;
    default: break;  // NONE and the types from STRING on have no delta
  }
  return 0;
}

void ComValue_Increment(ComValue* value, double step)
{
  if (!ComValue_IsNumber(value)) return;
  storeReal(value, ComValue_ToDouble(value) + step, false);
}

void ComValue_Decrement(ComValue* value, int step) { ComValue_Increment(value, -double(step)); }

void ComValue_Multiply(ComValue* value, double factor)
{
  if (!ComValue_IsNumber(value)) return;
  storeReal(value, ComValue_ToDouble(value) * factor, false);
}

// ---- raw form ----

int ComValue_WriteToBuffer(const ComValue* value, uint8_t* dest, uint32_t room)
{
  const int width = rawWidth(value->type);
  if (width < 0) return width;
  if (room < uint32_t(width)) return ComValue_Raw_TooShort;
  switch (value->type) {
    case ComValue_Type_UI16:
    case ComValue_Type_I16: return encode<uint16_t>(value, dest, Memory_UInt16ToBuffer);
    case ComValue_Type_UI32:
    case ComValue_Type_I32: return encode<uint32_t>(value, dest, Memory_UInt32ToBuffer);
    case ComValue_Type_UI64:
    case ComValue_Type_I64: return encode<uint64_t>(value, dest, Memory_UInt64ToBuffer);
    case ComValue_Type_FLOAT: return encode<float>(value, dest, Memory_Float32ToBuffer);
    case ComValue_Type_DOUBLE: return encode<double>(value, dest, Memory_Double64ToBuffer);
    case ComValue_Type_BOOL: dest[0] = value->data[0] == 1 ? 1 : 0; return 1;
    default:  // bytes as held: UI8, I8, STRING and BUFFER areas, UUID, E48ID, MAC, IP
      if (width) std::memcpy(dest, value->data, size_t(width));
      return width;
  }
}

int ComValue_ReadFromBuffer(ComValue* value, const uint8_t* src, uint32_t available)
{
  const int width = rawWidth(value->type);
  if (width < 0) return width;
  if (available < uint32_t(width)) return ComValue_Raw_TooShort;
  switch (value->type) {
    case ComValue_Type_UI16:
    case ComValue_Type_I16: return decode<uint16_t>(value, src, Memory_ParseUInt16);
    case ComValue_Type_UI32:
    case ComValue_Type_I32: return decode<uint32_t>(value, src, Memory_ParseUInt32);
    case ComValue_Type_UI64:
    case ComValue_Type_I64: return decode<uint64_t>(value, src, Memory_ParseUInt64);
    case ComValue_Type_FLOAT: return decode<float>(value, src, Memory_ParseFloat32);
    case ComValue_Type_DOUBLE: return decode<double>(value, src, Memory_ParseDouble64);
    case ComValue_Type_BOOL: value->data[0] = src[0] == 1 ? 1 : 0; return 1;
    default:
      if (width) std::memcpy(value->data, src, size_t(width));
      return width;
  }
}

// ---- random values ----

void ComValue_Randomize(ComValue* value, uint8_t type)
{
  value->type = type;
  if (!known(type) || type == ComValue_Type_NONE || type == ComValue_Type_STRING || type == ComValue_Type_BUFFER)
    return;
  uuid random{};
  uuid_Generate(&random);
  if (type == ComValue_Type_BOOL)
    value->data[0] = random.bytes[0] > 128 ? 1 : 0;
  else
    std::memcpy(value->data, random.bytes, size_t(rawWidth(type)));
}

const char* ComValue_RandomizeToString(uint8_t type)
{
  ComValue value{};
  ComValue_Randomize(&value, type);
  return ComValue_ToString(&value);
}

// ---- wire form ----

int Buffer_AddComValue(Buffer* buffer, ComValue* value)
{
  if (Buffer_AddUInt8(buffer, value->type) != 0) return -1;
  switch (value->type) {
    case ComValue_Type_UI8:
    case ComValue_Type_I8: return Buffer_AddUInt8(buffer, value->data[0]);
    case ComValue_Type_UI16:
    case ComValue_Type_I16: return Buffer_AddUInt16(buffer, get<uint16_t>(value));
    case ComValue_Type_UI32:
    case ComValue_Type_I32: return Buffer_AddUInt32(buffer, get<uint32_t>(value));
    case ComValue_Type_UI64:
    case ComValue_Type_I64: return Buffer_AddUInt64(buffer, get<uint64_t>(value));
    case ComValue_Type_BOOL: return Buffer_AddUInt8(buffer, value->data[0] == 1 ? 1 : 0);
    case ComValue_Type_FLOAT: return Buffer_AddFloat(buffer, get<float>(value));
    case ComValue_Type_DOUBLE: return Buffer_AddDouble(buffer, get<double>(value));
    case ComValue_Type_STRING:
      value->data[ComValue_WireStringMax] = '\0';
      return Buffer_AddString(buffer, reinterpret_cast<const char*>(value->data));
    case ComValue_Type_BUFFER: {
      const uint32_t count = bufferLength(value);
      if (int result = Buffer_AddUInt8(buffer, uint8_t(count)); result != 0) return result;
      return count ? Buffer_AddBuffer(buffer, value->data, count) : 0;
    }
    case ComValue_Type_UUID: return Buffer_AddBuffer(buffer, value->data, kUuidSize);
    case ComValue_Type_E48ID:
    case ComValue_Type_MAC: return Buffer_AddBuffer(buffer, value->data, kE48Size);
    default: return 0;  // NONE, IP and unknown codes carry the type byte alone
  }
}

int Buffer_ReadComValue(Buffer* buffer, ComValue* value)
{
  if (buffer->unread == 0) return Buffer_ComValue_Empty;
  ComValue_Clear(value);
  Buffer_ReadUInt8(buffer, &value->type);
  return Buffer_LoadFromBuffer(buffer, value);
}

int Buffer_LoadFromBuffer(Buffer* buffer, ComValue* value)
{
  if (!known(value->type)) return Buffer_ComValue_UnknownType;
  value->length = uint8_t(ComValue_Type_BitSize[value->type] / 8);
  auto readBytes = [&](uint32_t n) {
    if (buffer->unread < n) return int(Buffer_ComValue_Truncated);
    Buffer_ReadBuffer(buffer, value->data, n);
    return int(Buffer_ComValue_Ok);
  };
  switch (value->type) {
    case ComValue_Type_UI8:
    case ComValue_Type_I8: return Buffer_ReadUInt8(buffer, &value->data[0]);
    case ComValue_Type_UI16:
    case ComValue_Type_I16: return load<uint16_t>(buffer, value, Buffer_ReadUInt16);
    case ComValue_Type_UI32:
    case ComValue_Type_I32: return load<uint32_t>(buffer, value, Buffer_ReadUInt32);
    case ComValue_Type_UI64:
    case ComValue_Type_I64: return load<uint64_t>(buffer, value, Buffer_ReadUInt64);
    case ComValue_Type_FLOAT: return load<float>(buffer, value, Buffer_ReadFloat);
    case ComValue_Type_DOUBLE: return load<double>(buffer, value, Buffer_ReadDouble);
    case ComValue_Type_BOOL: {
      uint8_t byte = 0;
      if (Buffer_ReadUInt8(buffer, &byte) != 0) return Buffer_ComValue_Truncated;
      value->data[0] = byte != 0 ? 1 : 0;
      return Buffer_ComValue_Ok;
    }
    case ComValue_Type_STRING: {
      std::memset(value->data, 0, sizeof value->data);
      int count = 0;
      for (;;) {
        uint8_t c = 0;
        if (Buffer_ReadUInt8(buffer, &c) != 0) {
          std::memset(value->data, 0, sizeof value->data);
          value->length = 0;
          return Buffer_ComValue_Truncated;
        }
        // After 128 characters the next byte ends the text, whatever it is.
        if (c == 0 || count == ComValue_StringMax) break;
        value->data[count++] = c;
      }
      value->length = uint8_t(count + 1);
      return Buffer_ComValue_Ok;
    }
    case ComValue_Type_BUFFER: {
      uint8_t count = 0;
      if (Buffer_ReadUInt8(buffer, &count) != 0) return Buffer_ComValue_Truncated;
      if (count > ComValue_BufferMax) return Buffer_ComValue_Short;
      if (int result = readBytes(count); result != 0) return result;
      value->length = count;
      return Buffer_ComValue_Ok;
    }
    case ComValue_Type_UUID: return readBytes(kUuidSize);
    case ComValue_Type_E48ID:
    case ComValue_Type_MAC: return readBytes(kE48Size);
    default: return Buffer_ComValue_Ok;  // NONE and IP carry no value bytes
  }
}
