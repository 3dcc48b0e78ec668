#include "Libs/Mcp/McpTools.h"

#include <array>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "Libs/Communication/ComValue.h"
#include "Libs/JSON/JSON.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "core/VornCore.h"

namespace {

constexpr const char* kTag = "McpTools";
constexpr const char* kProtocolVersions[] = {"2025-06-18", "2025-03-26", "2024-11-05"};
// A point-bus destination: 36 uuid characters and a full stop.
constexpr size_t kDestinationDot = 36;

using Id = std::array<char, McpTools_ID_MAX + 1>;

struct Tool {
  const char* name;
  uint32_t scope;
  const char* description;
};

enum ToolIndex { LIST_DEVICES, LIST_POINTS, READ_POINT, WRITE_POINT, PULSE_POINT };

constexpr Tool kTools[] = {
    {"list_devices", McpManifest_Scope_READ,
     "List the devices on this controller that have points exposed to MCP, with how many points each one exposes; "
     "list_points takes its `device` argument from this list."},
    {"list_points", McpManifest_Scope_READ,
     "List the exposed points of one device with their direction, type, unit, description and current value; "
     "read_point, write_point and pulse_point take a `point` id built as \"<device>/<point>\"."},
    {"read_point", McpManifest_Scope_READ,
     "Read the current value of one exposed point, named by the id list_points reports."},
    {"write_point", McpManifest_Scope_WRITE,
     "Write a value to one exposed input point, named by the id list_points reports."},
    {"pulse_point", McpManifest_Scope_WRITE, "Trigger one exposed pulse point, named by the id list_points reports."},
};

json_t* InputSchema(int tool)
{
  if (tool == LIST_DEVICES)
    return json_pack("{s:s, s:{}, s:b}", "type", "object", "properties", "additionalProperties", 0);
  if (tool == LIST_POINTS)
    return json_pack("{s:s, s:{s:{s:s, s:s}}, s:[s], s:b}", "type", "object", "properties", "device", "type", "string",
                     "description", "The device label from list_devices, for example \"ventilation\".", "required",
                     "device", "additionalProperties", 0);
  json_t* schema = json_pack(
      "{s:s, s:{s:{s:s, s:s}}, s:[s], s:b}", "type", "object", "properties", "point", "type", "string", "description",
      "The point id from list_points, \"<device>/<point>\", for example \"ventilation/TimerTime\".", "required",
      "point", "additionalProperties", 0);
  if (schema && tool == WRITE_POINT) {
    json_object_set_new(
        json_object_get(schema, "properties"), "value",
        json_pack("{s:[{s:s}, {s:s}, {s:s}], s:s}", "anyOf", "type", "boolean", "type", "number", "type", "string",
                  "description", "The value to write, in the point's own type as list_points reports it."));
    json_array_append_new(json_object_get(schema, "required"), json_string("value"));
  }
  return schema;
}

// ---------------------------------------------------------------------------------------
// Devices, labels and point ids

template <typename Fn>
void ForEachDevice(Fn&& fn)
{
  if (!g_VirtualManager) return;
  for (LinkedListNode* node = g_VirtualManager->devices.first; node; node = node->next)
    if (!fn(static_cast<VirtualDevice*>(node->item))) return;
}

template <typename Fn>
void ForEachExposedPoint(VirtualDevice* device, Fn&& fn)
{
  for (LinkedListNode* node = device->points.first; node; node = node->next) {
    auto* point = static_cast<VirtualPoint*>(node->item);
    if (point->mcp == 1 && !fn(point)) return;
  }
}

bool Exposes(VirtualDevice* device)
{
  bool any = false;
  ForEachExposedPoint(device, [&](VirtualPoint*) { return !(any = true); });
  return any;
}

const char* DeviceName(VirtualDevice* device)
{
  const char* name = json_string_value(json_object_get(device->json, "name"));
  return name ? name : VirtualPoint_DEFAULT_NAME;
}

const char* PointName(const VirtualPoint* point) { return point->name ? point->name : ""; }

// The device's label into out: false when it would be longer than McpTools_ID_MAX.
bool Label(VirtualDevice* device, Id& out)
{
  const char* name = DeviceName(device);
  bool duplicate = false;
  ForEachDevice([&](VirtualDevice* earlier) {
    if (earlier == device) return false;
    if (Exposes(earlier) && std::strcmp(DeviceName(earlier), name) == 0) duplicate = true;
    return !duplicate;
  });
  const int n = duplicate ? std::snprintf(out.data(), out.size(), "%s#%.4s", name, device->id.text)
                          : std::snprintf(out.data(), out.size(), "%s", name);
  return n >= 0 && n <= McpTools_ID_MAX;
}

// label "/" name into out: false when longer than McpTools_ID_MAX.
bool PointId(const Id& label, const VirtualPoint* point, Id& out)
{
  const int n = std::snprintf(out.data(), out.size(), "%s/%s", label.data(), PointName(point));
  return n >= 0 && n <= McpTools_ID_MAX;
}

// The exposed point an argument names, with its canonical id.
VirtualPoint* FindPoint(const char* argument, Id& id)
{
  VirtualPoint* found = nullptr;
  ForEachDevice([&](VirtualDevice* device) {
    Id label;
    if (!Exposes(device) || !Label(device, label)) return true;
    ForEachExposedPoint(device, [&](VirtualPoint* point) {
      if (PointId(label, point, id) && std::strcmp(id.data(), argument) == 0) found = point;
      return !found;
    });
    return !found;
  });
  if (found) return found;
  if (std::strlen(argument) <= kDestinationDot + 1 || argument[kDestinationDot] != '.') return nullptr;
  VirtualPoint* point = nullptr;
  if (VirtualManager_GetPoint(argument, &point) != 0 || !point || point->mcp != 1) return nullptr;
  Id label;
  if (!Label(point->device, label) || !PointId(label, point, id)) return nullptr;
  return point;
}

// ---------------------------------------------------------------------------------------
// Texts and results

// The value's plain text, cut to McpTools_VALUE_TEXT_MAX characters.
std::array<char, McpTools_VALUE_TEXT_MAX + 1> PlainText(const ComValue& value)
{
  std::array<char, McpTools_VALUE_TEXT_MAX + 1> text{};
  std::snprintf(text.data(), text.size(), "%s", ComValue_ToString_ex(&value));
  return text;
}

json_t* TextContent(const char* text) { return json_pack("[{s:s, s:s}]", "type", "text", "text", text); }

json_t* ToolSuccess(const char* text, json_t* structured)
{
  if (!structured) return nullptr;
  return json_pack("{s:o, s:o}", "content", TextContent(text), "structuredContent", structured);
}

__attribute__((format(printf, 1, 2))) json_t* ToolError(const char* format, ...)
{
  char message[McpTools_ERROR_SIZE];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  return json_pack("{s:o, s:b}", "content", TextContent(message), "isError", 1);
}

// The point object of read, write and pulse.
json_t* PointObject(VirtualPoint* point, const Id& id)
{
  ComValue value;
  VirtualPoint_PeekValue(point, &value);
  return json_pack("{s:s, s:s, s:s, s:s, s:b, s:s, s:s, s:s, s:o}", "id", id.data(), "device",
                   DeviceName(point->device), "point", PointName(point), "direction",
                   point->direction == VirtualPoint_OUTPUT ? "out" : "in", "pulse", point->isPulse, "type",
                   ComValue_Type_ToString(value.type), "unit", point->unit ? point->unit : "", "description",
                   point->description ? point->description : "", "value", McpTools_ValueToJson(&value));
}

// ---------------------------------------------------------------------------------------
// The tools

json_t* ListDevices()
{
  json_t* devices = json_array();
  std::string text;
  int count = 0;
  ForEachDevice([&](VirtualDevice* device) {
    if (!Exposes(device)) return true;
    Id label;
    if (!Label(device, label)) {
      VLOG_LIMITED(VLOG_LEVEL_WRN, kTag,
                   "list_devices: a device label is longer than %i bytes, the device is not exposed",
                   McpTools_ID_MAX + 1);
      return true;
    }
    int points = 0;
    ForEachExposedPoint(device, [&](VirtualPoint*) { return ++points > 0; });
    json_array_append_new(devices, json_pack("{s:s, s:i}", "device", label.data(), "points", points));
    char line[McpTools_LINE_SIZE];
    std::snprintf(line, sizeof line, "%.*s  %i points\n", McpTools_ID_MAX, label.data(), points);
    text += line;
    count++;
    return true;
  });
  return ToolSuccess(text.c_str(), json_pack("{s:i, s:o}", "count", count, "devices", devices));
}

json_t* ListPoints(const char* wanted)
{
  VirtualDevice* device = nullptr;
  Id label;
  ForEachDevice([&](VirtualDevice* candidate) {
    if (Exposes(candidate) && Label(candidate, label) && std::strcmp(label.data(), wanted) == 0) device = candidate;
    return !device;
  });
  if (!device) return ToolError("Unknown device \"%s\". Call list_devices for the devices that expose points.", wanted);
  json_t* points = json_array();
  std::string lines;
  int count = 0;
  bool truncated = false;
  ForEachExposedPoint(device, [&](VirtualPoint* point) {
    if (count == McpTools_LIST_MAX) {
      truncated = true;
      return false;
    }
    Id id;
    if (!PointId(label, point, id)) {
      VLOG_LIMITED(VLOG_LEVEL_WRN, kTag,
                   "list_points: the id for \"%s\" is longer than %i bytes, the point is not exposed", PointName(point),
                   McpTools_ID_MAX + 1);
      truncated = true;
      return true;
    }
    ComValue value;
    VirtualPoint_PeekValue(point, &value);
    const bool pulse = point->isPulse;
    const char* direction = point->direction == VirtualPoint_OUTPUT ? "out" : "in";
    const char* type = ComValue_Type_ToString(value.type);
    const char* unit = point->unit ? point->unit : "";
    const char* description = point->description ? point->description : "";
    json_array_append_new(points, json_pack("{s:s, s:s, s:b, s:s, s:s, s:s, s:o}", "point", PointName(point),
                                            "direction", direction, "pulse", pulse, "type", type, "unit", unit,
                                            "description", description, "value", McpTools_ValueToJson(&value)));
    const auto plain = PlainText(value);
    char line[McpTools_LINE_SIZE];
    std::snprintf(line, sizeof line, "%.*s  %.5s  %.*s%.*s%.*s  %.*s%.*s%.*s\n", McpTools_ID_MAX, PointName(point),
                  pulse ? "pulse" : direction, McpTools_TYPE_NAME_MAX, type, *unit ? 1 : 0, " ", McpTools_UNIT_MAX,
                  unit, McpTools_VALUE_TEXT_MAX, plain.data(), *description ? 2 : 0, "  ", McpTools_DESCRIPTION_MAX,
                  description);
    lines += line;
    count++;
    return true;
  });
  char head[McpTools_LINE_SIZE];
  std::snprintf(head, sizeof head, "%.*s: %i points\n", McpTools_ID_MAX, label.data(), count);
  json_t* structured = json_pack("{s:s, s:i, s:o}", "device", label.data(), "count", count, "points", points);
  if (structured && truncated) json_object_set_new(structured, "truncated", json_true());
  return ToolSuccess((head + lines).c_str(), structured);
}

json_t* ReadPoint(VirtualPoint* point, const Id& id)
{
  ComValue value;
  if (VirtualPoint_PeekValue(point, &value) != 0) return ToolError("Could not read \"%s\".", id.data());
  const auto plain = PlainText(value);
  char text[McpTools_TEXT_SIZE];
  if (point->unit && *point->unit)
    std::snprintf(text, sizeof text, "%s %.*s", plain.data(), McpTools_UNIT_MAX, point->unit);
  else
    std::snprintf(text, sizeof text, "%s", plain.data());
  return ToolSuccess(text, PointObject(point, id));
}

bool IsInteger(uint8_t type) { return type >= ComValue_Type_UI8 && type <= ComValue_Type_I64; }

// The text form of the JSON value for the point's type, or a tool error in *error.
bool ValueText(uint8_t type, const json_t* value, const Id& id, char* text, size_t size, json_t** error)
{
  const char* typeName = ComValue_Type_ToString(type);
  if (IsInteger(type)) {
    if (!json_is_integer(value)) {
      *error = ToolError("\"%s\" takes an integer value (%s).", id.data(), typeName);
      return false;
    }
    std::snprintf(text, size, "%.*s(%lld)", McpTools_TYPE_NAME_MAX, typeName,
                  static_cast<long long>(json_integer_value(value)));
  } else if (type == ComValue_Type_BOOL) {
    if (!json_is_boolean(value)) {
      *error = ToolError("\"%s\" takes a boolean value (%s).", id.data(), typeName);
      return false;
    }
    std::snprintf(text, size, "BOOL(%.8s)", json_is_true(value) ? "True" : "False");
  } else if (type == ComValue_Type_FLOAT || type == ComValue_Type_DOUBLE) {
    if (!json_is_number(value)) {
      *error = ToolError("\"%s\" takes a number value (%s).", id.data(), typeName);
      return false;
    }
    std::snprintf(text, size, "%.*s(%.17g)", McpTools_TYPE_NAME_MAX, typeName, json_number_value(value));
  } else {
    if (!json_is_string(value)) {
      *error = ToolError("\"%s\" takes a string value (%s).", id.data(), typeName);
      return false;
    }
    const std::string_view s(json_string_value(value), json_string_length(value));
    if (s.find(')') != std::string_view::npos) {
      *error = ToolError("A string value for \"%s\" cannot contain ')'.", id.data());
      return false;
    }
    if (s.size() > size_t(McpTools_STRING_VALUE_MAX)) {
      *error = ToolError("A string value for \"%s\" is at most %i bytes.", id.data(), McpTools_STRING_VALUE_MAX);
      return false;
    }
    std::snprintf(text, size, "STRING(%.*s)", int(s.size()), s.data());
  }
  return true;
}

bool Writable(uint8_t type)
{
  return IsInteger(type) || type == ComValue_Type_BOOL || type == ComValue_Type_FLOAT || type == ComValue_Type_DOUBLE ||
         type == ComValue_Type_STRING;
}

// *invalid set (and none returned) when the value is no string, number or boolean.
json_t* WritePoint(VirtualPoint* point, const Id& id, const json_t* value, bool* invalid)
{
  if (point->direction == VirtualPoint_OUTPUT)
    return ToolError("\"%s\" is an output and cannot be written. Use read_point to read it.", id.data());
  if (point->isPulse)
    return ToolError("\"%s\" is a pulse point and takes no value. Use pulse_point to trigger it.", id.data());
  ComValue current;
  VirtualPoint_PeekValue(point, &current);
  const char* typeName = ComValue_Type_ToString(current.type);
  if (!Writable(current.type)) return ToolError("\"%s\" holds a %s, which MCP cannot write.", id.data(), typeName);
  if (!json_is_string(value) && !json_is_number(value) && !json_is_boolean(value)) {
    *invalid = true;
    return nullptr;
  }
  char text[McpTools_STRING_VALUE_MAX + 16];
  json_t* error = nullptr;
  if (!ValueText(current.type, value, id, text, sizeof text, &error)) return error;
  ComValue written;
  ComValue_Clear(&written);
  if (ComValue_Parse(text, &written) < 0)
    return ToolError("Could not parse a %s value for \"%s\".", typeName, id.data());
  const int result = VirtualPoint_WriteValue(point, &written);
  if (result == VirtualPoint_REFUSED)
    return ToolError("\"%s\" is driven by a connection and cannot be written.", id.data());
  if (result < 0) return ToolError("The device refused the value for \"%s\".", id.data());
  const auto plain = PlainText(written);
  char message[McpTools_TEXT_SIZE];
  if (point->unit && *point->unit)
    std::snprintf(message, sizeof message, "Wrote %.*s %.*s to %.*s.", McpTools_VALUE_TEXT_MAX, plain.data(),
                  McpTools_UNIT_MAX, point->unit, McpTools_ID_MAX, id.data());
  else
    std::snprintf(message, sizeof message, "Wrote %.*s to %.*s.", McpTools_VALUE_TEXT_MAX, plain.data(),
                  McpTools_ID_MAX, id.data());
  json_t* structured = PointObject(point, id);
  if (structured) {
    json_object_set_new(structured, "written", McpTools_ValueToJson(&written));
    json_object_set_new(structured, "unchanged", json_boolean(result == VirtualPoint_UNCHANGED));
  }
  return ToolSuccess(message, structured);
}

json_t* PulsePoint(VirtualPoint* point, const Id& id)
{
  if (!point->isPulse) return ToolError("\"%s\" is not a pulse point. Use write_point to set its value.", id.data());
  const int result = VirtualPoint_ReceivedValue(point, nullptr);
  if (result == VirtualPoint_REFUSED)
    return ToolError("\"%s\" is driven by a connection and cannot be pulsed.", id.data());
  if (result < 0) return ToolError("The device refused the pulse for \"%s\".", id.data());
  char message[McpTools_TEXT_SIZE];
  std::snprintf(message, sizeof message, "Pulsed %.*s.", McpTools_ID_MAX, id.data());
  json_t* structured = PointObject(point, id);
  if (structured) json_object_set_new(structured, "pulsed", json_true());
  return ToolSuccess(message, structured);
}

// ---------------------------------------------------------------------------------------
// JSON-RPC

json_t* Response(json_t* id, json_t* result)
{
  if (!result) return nullptr;
  return json_pack("{s:s, s:O, s:o}", "jsonrpc", "2.0", "id", id ? id : json_null(), "result", result);
}

json_t* ErrorResponse(json_t* id, int code, const char* message)
{
  return json_pack("{s:s, s:O, s:{s:i, s:s}}", "jsonrpc", "2.0", "id", id ? id : json_null(), "error", "code", code,
                   "message", message && *message ? message : "Error");
}

__attribute__((format(printf, 3, 4))) json_t* ErrorResponsef(json_t* id, int code, const char* format, ...)
{
  char message[McpTools_ERROR_SIZE];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  return ErrorResponse(id, code, message);
}

json_t* Initialize(const json_t* params)
{
  const char* asked = json_string_value(json_object_get(params, "protocolVersion"));
  const char* version = McpTools_PROTOCOL_VERSION;
  for (const char* known : kProtocolVersions)
    if (asked && std::strcmp(asked, known) == 0) version = known;
  const char* name = g_VornCore.config ? JSON_getString(g_VornCore.config, "name", nullptr, nullptr) : nullptr;
  char software[16];
  std::snprintf(software, sizeof software, "%u.%u.%u", unsigned(VornCore_SOFTWARE_VERSION >> 16 & 0xff),
                unsigned(VornCore_SOFTWARE_VERSION >> 8 & 0xff), unsigned(VornCore_SOFTWARE_VERSION & 0xff));
  return json_pack("{s:s, s:{s:{}}, s:{s:s, s:s}}", "protocolVersion", version, "capabilities", "tools", "serverInfo",
                   "name", name ? name : McpTools_DEFAULT_SERVER_NAME, "version", software);
}

// *response set; the dispatcher's result.
int Dispatch(const McpManifestAuth* auth, json_t* rpc, json_t** response)
{
  if (!json_is_object(rpc)) {
    *response = ErrorResponse(nullptr, McpTools_INVALID_REQUEST, "Invalid Request: not a JSON-RPC object");
    return 0;
  }
  json_t* id = json_object_get(rpc, "id");
  const char* version = json_string_value(json_object_get(rpc, "jsonrpc"));
  if (!version || std::strcmp(version, "2.0") != 0) {
    *response = ErrorResponse(id, McpTools_INVALID_REQUEST, "Invalid Request: jsonrpc must be \"2.0\"");
    return 0;
  }
  const char* method = json_string_value(json_object_get(rpc, "method"));
  if (!method || !*method) {
    *response = ErrorResponse(id, McpTools_INVALID_REQUEST, "Invalid Request: no method");
    return 0;
  }
  json_t* params = json_object_get(rpc, "params");
  if (!json_is_object(params)) params = nullptr;
  const bool notification = std::string_view(method).starts_with("notifications/");
  const bool wanted = !notification && json_object_get(rpc, "id") != nullptr;
  auto reply = [&](json_t* message) {
    if (wanted)
      *response = message;
    else
      json_decref(message);
    return 0;
  };

  if (std::strcmp(method, "initialize") == 0) return reply(Response(id, Initialize(params)));
  if (std::strcmp(method, "ping") == 0) return reply(Response(id, json_object()));
  if (notification) return 0;
  if (std::strcmp(method, "tools/list") == 0) {
    json_t* tools = nullptr;
    if (McpTools_List(auth, &tools) != 0) return McpTools_NO_MEMORY;
    return reply(Response(id, json_pack("{s:o}", "tools", tools)));
  }
  if (std::strcmp(method, "tools/call") == 0) {
    const char* name = json_string_value(json_object_get(params, "name"));
    if (!name || !*name) {
      *response = ErrorResponse(id, McpTools_INVALID_PARAMS, "Invalid params: no tool name");
      return 0;
    }
    json_t* result = nullptr;
    const int called = McpTools_Call(auth, name, json_object_get(params, "arguments"), &result);
    if (called == McpTools_SCOPE) return McpTools_SCOPE;
    if (called == McpTools_UNKNOWN_TOOL)
      *response = ErrorResponsef(id, McpTools_INVALID_PARAMS, "Invalid params: unknown tool \"%.64s\"", name);
    else if (called == McpTools_INVALID_ARGUMENTS)
      *response = ErrorResponsef(id, McpTools_INVALID_PARAMS, "Invalid params for \"%.64s\"", name);
    else if (called != 0 || !result)
      *response = ErrorResponse(id, McpTools_INTERNAL_ERROR, "Internal error");
    else
      return reply(Response(id, result));
    return 0;
  }
  return reply(ErrorResponsef(id, McpTools_METHOD_NOT_FOUND, "Method not found: %.64s", method));
}

}  // namespace

json_t* McpTools_ValueToJson(const ComValue* value)
{
  if (!value) return json_null();
  switch (value->type) {
    case ComValue_Type_UI8:
    case ComValue_Type_UI16:
    case ComValue_Type_UI32: return json_integer(json_int_t(ComValue_ToUInt64(value)));
    case ComValue_Type_UI64: {
      // JSON integers here are signed 64-bit: larger values go out as the nearest real
      // rather than wrapping to a negative number.
      const uint64_t number = ComValue_ToUInt64(value);
      return number > uint64_t(INT64_MAX) ? json_real(double(number)) : json_integer(json_int_t(number));
    }
    case ComValue_Type_I8:
    case ComValue_Type_I16:
    case ComValue_Type_I32:
    case ComValue_Type_I64: return json_integer(json_int_t(ComValue_ToInt64(value)));
    case ComValue_Type_BOOL: return json_boolean(ComValue_ToBool(value));
    case ComValue_Type_FLOAT:
    case ComValue_Type_DOUBLE: {
      // JSON has no NaN or infinity: such a value is reported as null.
      json_t* real = json_real(ComValue_ToDouble(value));
      return real ? real : json_null();
    }
    case ComValue_Type_STRING: return json_string(reinterpret_cast<const char*>(value->data));
    default: return json_string(PlainText(*value).data());
  }
}

int McpTools_ExposedPoints()
{
  int count = 0;
  ForEachDevice([&](VirtualDevice* device) {
    ForEachExposedPoint(device, [&](VirtualPoint*) { return ++count > 0; });
    return true;
  });
  return count;
}

int McpTools_List(const McpManifestAuth* auth, json_t** list)
{
  if (!list) return McpTools_NO_MEMORY;
  *list = json_array();
  if (!*list) return McpTools_NO_MEMORY;
  for (int i = 0; i < int(std::size(kTools)); i++) {
    if (!McpManifest_HasScope(auth, kTools[i].scope)) continue;
    json_t* tool = json_pack("{s:s, s:s, s:o}", "name", kTools[i].name, "description", kTools[i].description,
                             "inputSchema", InputSchema(i));
    if (!tool || json_array_append_new(*list, tool) != 0) {
      json_decref(*list);
      *list = nullptr;
      return McpTools_NO_MEMORY;
    }
  }
  return 0;
}

int McpTools_Call(const McpManifestAuth* auth, const char* name, json_t* arguments, json_t** result)
{
  if (!result) return McpTools_NO_MEMORY;
  *result = nullptr;
  int tool = -1;
  for (int i = 0; i < int(std::size(kTools)); i++)
    if (name && std::strcmp(name, kTools[i].name) == 0) tool = i;
  if (tool < 0) return McpTools_UNKNOWN_TOOL;
  if (!McpManifest_HasScope(auth, kTools[tool].scope)) return McpTools_SCOPE;
  if (arguments && !json_is_object(arguments)) return McpTools_INVALID_ARGUMENTS;

  if (tool == LIST_DEVICES) {
    *result = ListDevices();
    return *result ? 0 : McpTools_NO_MEMORY;
  }
  const char* key = tool == LIST_POINTS ? "device" : "point";
  const char* argument = json_string_value(json_object_get(arguments, key));
  if (!argument || !*argument) return McpTools_INVALID_ARGUMENTS;
  if (tool == LIST_POINTS) {
    *result = ListPoints(argument);
    return *result ? 0 : McpTools_NO_MEMORY;
  }
  Id id;
  VirtualPoint* point = FindPoint(argument, id);
  if (!point) {
    *result = ToolError("Unknown point \"%s\". Call list_points for the exposed points.", argument);
  } else if (tool == READ_POINT) {
    *result = ReadPoint(point, id);
  } else if (tool == WRITE_POINT) {
    bool invalid = false;
    *result = WritePoint(point, id, json_object_get(arguments, "value"), &invalid);
    if (invalid) return McpTools_INVALID_ARGUMENTS;
  } else {
    *result = PulsePoint(point, id);
  }
  return *result ? 0 : McpTools_NO_MEMORY;
}

int McpTools_Dispatch(const McpManifestAuth* auth, json_t* rpc, json_t** response)
{
  if (!response) return McpTools_NO_MEMORY;
  *response = nullptr;
  return Dispatch(auth, rpc, response);
}
