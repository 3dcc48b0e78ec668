#include "Libs/Shelly/ShellyDescriptor.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "Libs/Communication/ComValue.h"
#include "Libs/RealConvert.h"
#include "Libs/VLog/VLog.h"

const char* const ShellyDescriptor_GENERIC_GEN1 =
    R"json({"name":"Shelly (generic)","image":"shelly_generic","points":[{"name":"relay0","out":{"type":9,"set":"/relay/0?turn={on:off}"},"in":{"type":9,"poll":"/status","path":"relays/0/ison","interval":2000}}]})json";
const char* const ShellyDescriptor_GENERIC_GEN2 =
    R"json({"name":"Shelly (generic)","image":"shelly_generic","points":[{"name":"switch0","out":{"type":9,"set":"/rpc/Switch.Set?id=0&on={true:false}"},"in":{"type":9,"poll":"/rpc/Switch.GetStatus?id=0","path":"output","interval":2000}}]})json";

namespace {

constexpr const char* kTag = "ShellyDescriptor";

json_t* s_catalog = nullptr;
json_t* s_generic1 = nullptr;
json_t* s_generic2 = nullptr;

void LoadGenerics()
{
  if (!s_generic1) s_generic1 = json_loads(ShellyDescriptor_GENERIC_GEN1, 0, nullptr);
  if (!s_generic2) s_generic2 = json_loads(ShellyDescriptor_GENERIC_GEN2, 0, nullptr);
}

void CopyField(char* out, size_t size, const json_t* object, const char* key)
{
  const char* text = json_string_value(json_object_get(object, key));
  std::snprintf(out, size, "%s", text ? text : "");
}

// -1 when the entry is passed over, else its score.
int Score(const json_t* match, const ShellyIdentity* identity)
{
  struct Field {
    const char* key;
    const char* value;
    int weight;
  };
  const Field fields[] = {{"type", identity->type, 4},
                          {"app", identity->app, 3},
                          {"model", identity->model, 8},
                          {"profile", identity->profile, 2}};
  int score = 0;
  if (const json_t* gen = json_object_get(match, "gen")) {
    if (!json_is_integer(gen) || json_integer_value(gen) != identity->gen) return -1;
    score += 1;
  }
  for (const Field& field : fields) {
    const json_t* wanted = json_object_get(match, field.key);
    if (!wanted) continue;
    const char* text = json_string_value(wanted);
    if (!text || std::strcmp(text, field.value) != 0) return -1;
    score += field.weight;
  }
  return score;
}

bool Unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

void Encode(std::string& out, std::string_view text)
{
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const unsigned char c : text) {
    if (Unreserved(c)) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

std::string ValueText(const ComValue* value)
{
  char text[64];
  switch (value->type) {
    case ComValue_Type_BOOL: return ComValue_ToBool(value) ? "true" : "false";
    case ComValue_Type_FLOAT:
    case ComValue_Type_DOUBLE: std::snprintf(text, sizeof text, "%g", ComValue_ToDouble(value)); return text;
    case ComValue_Type_STRING: return ComValue_ToString_ex(value);
    default: std::snprintf(text, sizeof text, "%lld", static_cast<long long>(ComValue_ToInt64(value))); return text;
  }
}

}  // namespace

int ShellyDescriptor_Load() { return ShellyDescriptor_LoadString(ShellyCatalog_JSON); }

int ShellyDescriptor_LoadString(const char* text)
{
  ShellyDescriptor_Dispose();
  json_error_t error;
  json_t* document = text ? json_loads(text, 0, &error) : nullptr;
  if (!document) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Failed to parse catalog");
    return -1;
  }
  if (!json_is_array(json_object_get(document, "devices"))) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Catalog has no 'devices' array");
    json_decref(document);
    return -2;
  }
  s_catalog = document;
  LoadGenerics();
  return 0;
}

void ShellyDescriptor_Dispose()
{
  json_decref(s_catalog);
  json_decref(s_generic1);
  json_decref(s_generic2);
  s_catalog = s_generic1 = s_generic2 = nullptr;
}

int ShellyDescriptor_IsLoaded() { return s_catalog ? 1 : 0; }

const json_t* ShellyDescriptor_Match(const ShellyIdentity* identity)
{
  const json_t* best = nullptr;
  int bestScore = -1;
  size_t i;
  const json_t* entry;
  json_array_foreach(json_object_get(s_catalog, "devices"), i, entry)
  {
    const json_t* match = json_object_get(entry, "match");
    if (!json_is_object(match)) continue;
    if (const int score = Score(match, identity); score > bestScore) {
      best = entry;
      bestScore = score;
    }
  }
  if (best) return best;
  LoadGenerics();
  return identity->gen == 1 ? s_generic1 : s_generic2;
}

int ShellyIdentity_Parse(const char* text, ShellyIdentity* identity)
{
  std::memset(identity, 0, sizeof *identity);
  identity->gen = 1;
  json_t* json = text ? json_loads(text, JSON_DECODE_ANY, nullptr) : nullptr;
  if (!json) return -1;
  if (const json_t* gen = json_object_get(json, "gen"); json_is_integer(gen))
    identity->gen = int32_t(json_integer_value(gen));
  CopyField(identity->type, sizeof identity->type, json, "type");
  CopyField(identity->app, sizeof identity->app, json, "app");
  CopyField(identity->model, sizeof identity->model, json, "model");
  CopyField(identity->profile, sizeof identity->profile, json, "profile");
  CopyField(identity->mac, sizeof identity->mac, json, "mac");
  for (char* c = identity->mac; *c; ++c)
    *c = char(std::toupper(static_cast<unsigned char>(*c)));
  const json_t* auth = json_object_get(json, "auth");
  if (!json_is_boolean(auth)) auth = json_object_get(json, "auth_en");
  identity->auth = json_is_true(auth) ? 1 : 0;
  json_decref(json);
  return 0;
}

int ShellyDescriptor_FormatURL(char* out, size_t size, const char* urlTemplate, const ComValue* value)
{
  if (!out || size == 0) return 0;
  std::string url;
  const std::string_view text(urlTemplate ? urlTemplate : "");
  for (size_t at = 0; at < text.size() && url.size() < size - 1;) {
    const size_t close = text[at] == '{' ? text.find('}', at + 1) : std::string_view::npos;
    if (close == std::string_view::npos) {
      url += text[at++];
      continue;
    }
    std::string_view name = text.substr(at + 1, close - at - 1);
    if (name.size() > ShellyDescriptor_PLACEHOLDER_MAX) name = name.substr(0, ShellyDescriptor_PLACEHOLDER_MAX);
    if (name == "value") {
      Encode(url, ValueText(value));
    } else if (const size_t colon = name.find(':'); colon != std::string_view::npos) {
      std::string_view choice = ComValue_ToBool(value) ? name.substr(0, colon) : name.substr(colon + 1);
      if (choice.size() > ShellyDescriptor_REPLACEMENT_MAX) choice = choice.substr(0, ShellyDescriptor_REPLACEMENT_MAX);
      url += choice;
    }
    at = close + 1;
  }
  if (url.size() > size - 1) url.resize(size - 1);
  std::memcpy(out, url.c_str(), url.size() + 1);
  return 0;
}

int ShellyDescriptor_ExtractValue(const json_t* json, const char* path, int type, ComValue* out)
{
  if (!json || !path) return -1;
  const json_t* at = json;
  const std::string_view steps(path);
  for (size_t start = 0; at;) {
    const size_t slash = steps.find('/', start);
    const std::string piece(
        steps.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    at = json_is_array(at) ? json_array_get(at, size_t(std::atoi(piece.c_str()))) : json_object_get(at, piece.c_str());
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (!at) return -2;
  const auto integer = [at]() -> long long {
    if (json_is_integer(at)) return json_integer_value(at);
    if (json_is_real(at)) return RealConvert_ToInt64(json_real_value(at));
    return json_is_true(at) ? 1 : 0;
  };
  const char* name = ComValue_Type_ToString(uint8_t(type));
  std::string text;
  char buffer[96];
  switch (type) {
    case ComValue_Type_STRING:
      text = std::string(name) + "(" + (json_is_string(at) ? json_string_value(at) : "") + ")";
      break;
    case ComValue_Type_BOOL: {
      const bool truth = json_is_true(at) || (json_is_integer(at) && json_integer_value(at) != 0) ||
                         (json_is_real(at) && json_real_value(at) != 0.0);
      text = std::string(name) + (truth ? "(true)" : "(false)");
      break;
    }
    case ComValue_Type_FLOAT:
    case ComValue_Type_DOUBLE: {
      const double number = json_is_number(at) ? json_number_value(at) : json_is_true(at) ? 1.0 : 0.0;
      std::snprintf(buffer, sizeof buffer, "%s(%g)", name, number);
      text = buffer;
      break;
    }
    default:
      // Integer types by name; any other type reads the number as a STRING.
      if (type < ComValue_Type_UI8 || type > ComValue_Type_I64) name = ComValue_Type_ToString(ComValue_Type_STRING);
      std::snprintf(buffer, sizeof buffer, "%s(%lld)", name, integer());
      text = buffer;
      break;
  }
  const int parsed = ComValue_Parse(text.c_str(), out);
  return parsed < 0 ? parsed : 0;
}
