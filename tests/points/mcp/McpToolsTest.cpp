// The JSON-RPC dispatcher and the five point tools on a point bus of test devices.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../ownership/OwnershipPeer.h"
#include "PointBusFixture.h"
#include "Libs/Mcp/McpTools.h"

using points_test::Json;

namespace {

// Compact, keys in their order.
std::string Compact(const json_t* v)
{
  if (!v) return "none";
  char* text = json_dumps(v, JSON_COMPACT | JSON_ENCODE_ANY);
  std::string s = text ? text : "";
  free(text);
  return s;
}

constexpr const char* kVent = "aaaa1111-0000-4000-8000-000000000001";
constexpr const char* kVent2 = "bbbb2222-0000-4000-8000-000000000002";
constexpr const char* kHidden = "cccc3333-0000-4000-8000-000000000003";
constexpr const char* kBig = "dddd4444-0000-4000-8000-000000000004";

// Points of the ventilation device: every kind the tools treat differently.
constexpr const char* kVentPoints = R"j([
  {"name":"Temp","unit":"C","description":"Supply air","mcp":true,"type":10,"direction":0,"value":"FLOAT(21.5)"},
  {"name":"Fan","mcp":true,"type":1,"direction":0,"value":"UI8(3)"},
  {"name":"Count","mcp":true,"type":7,"direction":0,"value":"I32(-4)"},
  {"name":"On","mcp":true,"type":9,"direction":0,"value":"BOOL(False)"},
  {"name":"Ratio","mcp":true,"type":11,"direction":0,"value":"DOUBLE(0.25)"},
  {"name":"Mode","mcp":true,"type":12,"direction":0,"value":"STRING(auto)"},
  {"name":"Serial","mcp":true,"type":14,"direction":0,"value":"UUID(aaaa1111-0000-4000-8000-0000000000ff)"},
  {"name":"Alarm","mcp":true,"type":9,"direction":1,"value":"BOOL(True)"},
  {"name":"Timer","mcp":true,"type":9,"direction":0,"value":"BOOL(False)","pulse":"BOOL(True)","default":"BOOL(False)"},
  {"name":"Linked","mcp":true,"type":10,"direction":0,"value":"FLOAT(0)"},
  {"name":"Secret","mcp":false,"type":10,"direction":0,"value":"FLOAT(1)"}
])j";

class McpToolsTest : public points_test::PointBus {
protected:
  void SetUp() override
  {
    PointBus::SetUp();
    ASSERT_NE(model_.Register(), nullptr);
  }

  McpManifestAuth Auth(uint32_t scope)
  {
    McpManifestAuth auth{};
    auth.scope = scope;
    return auth;
  }

  // The dispatcher's result and its response (compact, "none" when nothing is sent).
  std::string Rpc(const std::string& request, uint32_t scope = 3, int* result = nullptr)
  {
    json_t* rpc = Json(request);
    json_t* response = nullptr;
    const McpManifestAuth auth = Auth(scope);
    const int r = McpTools_Dispatch(&auth, rpc, &response);
    json_decref(rpc);
    if (result)
      *result = r;
    else
      EXPECT_EQ(r, 0) << request;
    const std::string text = Compact(response);
    json_decref(response);
    return text;
  }

  // A tool call's result object, with the call's return code in *code.
  json_t* Call(const char* tool, const std::string& arguments, uint32_t scope = 3, int* code = nullptr)
  {
    json_t* args = arguments.empty() ? nullptr : Json(arguments);
    json_t* result = nullptr;
    const McpManifestAuth auth = Auth(scope);
    const int r = McpTools_Call(&auth, tool, args, &result);
    json_decref(args);
    if (code)
      *code = r;
    else
      EXPECT_EQ(r, 0) << tool << " " << arguments;
    return result;
  }
  static std::string Text(const json_t* result)
  {
    return json_string_value(json_object_get(json_array_get(json_object_get(result, "content"), 0), "text"));
  }
  static std::string Structured(const json_t* result) { return Compact(json_object_get(result, "structuredContent")); }
  // The text of a tool error (empty when the result is no error).
  std::string ToolError(const char* tool, const std::string& arguments)
  {
    json_t* result = Call(tool, arguments);
    const bool error = json_is_true(json_object_get(result, "isError"));
    EXPECT_EQ(json_object_get(result, "structuredContent"), nullptr);
    const std::string text = error ? Text(result) : "";
    json_decref(result);
    return text;
  }

  points_test::TestModel model_;
};

TEST_F(McpToolsTest, LifecycleMethods)
{
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2024-11-05","capabilities":{"tools":{}},"serverInfo":{"name":"Vorn Device","version":"2.5.44"}}})"},
      {R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":{"protocolVersion":"2025-03-26"}})",
       R"({"jsonrpc":"2.0","id":"a","result":{"protocolVersion":"2025-03-26","capabilities":{"tools":{}},"serverInfo":{"name":"Vorn Device","version":"2.5.44"}}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"2099-01-01"}})",
       R"({"jsonrpc":"2.0","id":2,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"Vorn Device","version":"2.5.44"}}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":[]})",
       R"({"jsonrpc":"2.0","id":3,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"Vorn Device","version":"2.5.44"}}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"ping"})", R"({"jsonrpc":"2.0","id":4,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", R"({"jsonrpc":"2.0","id":null,"result":{}})"},
      {R"({"jsonrpc":"2.0","method":"ping"})", "none"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "none"},
      {R"({"jsonrpc":"2.0","id":5,"method":"notifications/cancelled"})", "none"},
      {R"({"jsonrpc":"2.0","id":6,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32601,"message":"Method not found: resources/list"}})"},
      {R"({"jsonrpc":"2.0","method":"resources/list"})", "none"},
      {R"([1,2])",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: not a JSON-RPC object"}})"},
      {R"({"id":7,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"Invalid Request: jsonrpc must be \"2.0\""}})"},
      {R"({"jsonrpc":"1.0","method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: jsonrpc must be \"2.0\""}})"},
      {R"({"jsonrpc":"2.0","id":8,"method":""})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32600,"message":"Invalid Request: no method"}})"},
      {R"({"jsonrpc":"2.0"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: no method"}})"},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"arguments":{}}})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"Invalid params: no tool name"}})"},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":""}})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32602,"message":"Invalid params: no tool name"}})"},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"shutdown"}})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32602,"message":"Invalid params: unknown tool \"shutdown\""}})"},
      {R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"read_point","arguments":[]}})",
       R"({"jsonrpc":"2.0","id":10,"error":{"code":-32602,"message":"Invalid params for \"read_point\""}})"},
      {R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"read_point"}})",
       R"({"jsonrpc":"2.0","id":11,"error":{"code":-32602,"message":"Invalid params for \"read_point\""}})"},
  };
  for (const auto& [request, response] : cases)
    EXPECT_EQ(Rpc(request), response) << request;

  // The server's name comes from the configuration.
  g_VornCore.config = Json(R"({"name":"Plant room"})");
  EXPECT_NE(Rpc(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})").find(R"("name":"Plant room")"), std::string::npos);
  json_decref(g_VornCore.config);
  g_VornCore.config = nullptr;

  // A tool the scope does not cover is no response at all: the whole request is refused.
  int result = 0;
  EXPECT_EQ(Rpc(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"write_point"}})", 1, &result),
            "none");
  EXPECT_EQ(result, -1);
  EXPECT_EQ(McpTools_Dispatch(nullptr, nullptr, nullptr), -4);
}

TEST_F(McpToolsTest, ToolsListedByScope)
{
  auto names = [&](uint32_t scope) {
    json_t* response = Json(Rpc(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", scope));
    std::string list;
    size_t i;
    json_t* tool;
    json_array_foreach(json_object_get(json_object_get(response, "result"), "tools"), i, tool)
    {
      list += json_string_value(json_object_get(tool, "name"));
      list += " ";
    }
    json_decref(response);
    return list;
  };
  EXPECT_EQ(names(1), "list_devices list_points read_point ");
  EXPECT_EQ(names(2), "write_point pulse_point ");
  EXPECT_EQ(names(3), "list_devices list_points read_point write_point pulse_point ");
  EXPECT_EQ(names(4), "");
  json_t* list = nullptr;
  ASSERT_EQ(McpTools_List(nullptr, &list), 0);
  EXPECT_EQ(Compact(list), "[]");
  json_decref(list);

  const McpManifestAuth auth = Auth(3);
  ASSERT_EQ(McpTools_List(&auth, &list), 0);
  EXPECT_EQ(Compact(json_object_get(json_array_get(list, 0), "inputSchema")),
            R"({"type":"object","properties":{},"additionalProperties":false})");
  EXPECT_EQ(
      Compact(json_object_get(json_array_get(list, 3), "inputSchema")),
      R"({"type":"object","properties":{"point":{"type":"string","description":"The point id from list_points, \"<device>/<point>\", for example \"ventilation/TimerTime\"."},"value":{"anyOf":[{"type":"boolean"},{"type":"number"},{"type":"string"}],"description":"The value to write, in the point's own type as list_points reports it."}},"required":["point","value"],"additionalProperties":false})");
  EXPECT_EQ(
      Compact(json_object_get(json_array_get(list, 1), "inputSchema")),
      R"({"type":"object","properties":{"device":{"type":"string","description":"The device label from list_devices, for example \"ventilation\"."}},"required":["device"],"additionalProperties":false})");
  json_decref(list);
  EXPECT_EQ(McpTools_List(&auth, nullptr), -4);
}

// The schemas as a client library checks them: valid JSON Schemas, and the arguments the
// tests call with validate against them (and what the tools refuse does not).
TEST_F(McpToolsTest, InputSchemasCheckOutside)
{
  const McpManifestAuth auth = Auth(3);
  json_t* tools = nullptr;
  ASSERT_EQ(McpTools_List(&auth, &tools), 0);
  json_t* calls = Json(R"([
    ["list_devices", {}, true],
    ["list_devices", {"x": 1}, false],
    ["list_points", {"device": "Vent"}, true],
    ["list_points", {}, false],
    ["list_points", {"device": 3}, false],
    ["read_point", {"point": "Vent/Temp"}, true],
    ["read_point", {"point": "Vent/Temp", "value": 1}, false],
    ["write_point", {"point": "Vent/Temp", "value": 22.25}, true],
    ["write_point", {"point": "Vent/On", "value": true}, true],
    ["write_point", {"point": "Vent/Mode", "value": "eco"}, true],
    ["write_point", {"point": "Vent/Fan"}, false],
    ["write_point", {"point": "Vent/Fan", "value": [1]}, false],
    ["write_point", {"point": "Vent/Fan", "value": null}, false],
    ["pulse_point", {"point": "Vent/Timer"}, true]
  ])");
  json_t* plan = json_pack("{s:o, s:o}", "tools", tools, "calls", calls);
  const std::string path = root_.base() + "/schemas.json";
  ASSERT_EQ(json_dump_file(plan, path.c_str(), 0), 0);
  json_decref(plan);
  EXPECT_EQ(ownership_test::Run(
                {"/usr/bin/python3", std::string(VORN_SOURCE_DIR) + "/tests/points/mcp/check_schemas.py", path}),
            0);
}

TEST_F(McpToolsTest, DevicesAndLabels)
{
  MakeDevice(kVent, "Vent", kVentPoints);
  MakeDevice(kHidden, "Hidden", R"j([{"name":"X","type":10,"value":"FLOAT(1)"}])j");
  MakeDevice(kVent2, "Vent", R"j([{"name":"Temp","mcp":true,"type":10,"value":"FLOAT(18)"}])j");
  EXPECT_EQ(McpTools_ExposedPoints(), 11);

  json_t* result = Call("list_devices", "{}");
  EXPECT_EQ(Text(result), "Vent  10 points\nVent#bbbb  1 points\n");
  EXPECT_EQ(Structured(result),
            R"({"count":2,"devices":[{"device":"Vent","points":10},{"device":"Vent#bbbb","points":1}]})");
  json_decref(result);

  // The duplicate is addressed by its label, with its id built from it.
  result = Call("read_point", R"({"point":"Vent#bbbb/Temp"})");
  EXPECT_EQ(
      Structured(result),
      R"({"id":"Vent#bbbb/Temp","device":"Vent","point":"Temp","direction":"in","pulse":false,"type":"FLOAT","unit":"","description":"","value":18.0})");
  json_decref(result);

  // A device without exposed points: not listed, not addressable by label nor uuid address.
  EXPECT_EQ(ToolError("list_points", R"({"device":"Hidden"})"),
            "Unknown device \"Hidden\". Call list_devices for the devices that expose points.");
  EXPECT_EQ(ToolError("read_point", std::string(R"({"point":")") + kHidden + R"(.X"})"),
            std::string("Unknown point \"") + kHidden + ".X\". Call list_points for the exposed points.");
  // Nor the unexposed point of an exposing device.
  EXPECT_EQ(ToolError("read_point", std::string(R"({"point":")") + kVent + R"(.Secret"})"),
            std::string("Unknown point \"") + kVent + ".Secret\". Call list_points for the exposed points.");
  EXPECT_EQ(ToolError("read_point", R"({"point":"Vent/Secret"})"),
            "Unknown point \"Vent/Secret\". Call list_points for the exposed points.");

  // Read by the point-bus address: the canonical id is reported.
  result = Call("read_point", std::string(R"({"point":")") + kVent + R"(.Temp"})");
  EXPECT_EQ(Text(result), "21.50 C");
  EXPECT_EQ(
      Structured(result),
      R"({"id":"Vent/Temp","device":"Vent","point":"Temp","direction":"in","pulse":false,"type":"FLOAT","unit":"C","description":"Supply air","value":21.5})");
  json_decref(result);

  // Labels too long to be exposed.
  const std::string longName(190, 'L');
  MakeDevice(kBig, longName.c_str(), R"j([{"name":"ab","mcp":true,"type":10,"value":"FLOAT(1)"}])j");
  result = Call("list_devices", "{}");
  EXPECT_EQ(json_integer_value(json_object_get(json_object_get(result, "structuredContent"), "count")), 3);
  json_decref(result);
  result = Call("list_points", R"({"device":")" + longName + R"("})");
  EXPECT_EQ(Structured(result), R"({"device":")" + longName + R"(","count":0,"points":[],"truncated":true})");
  json_decref(result);
  EXPECT_TRUE(log_.has("list_points: the id for \"ab\" is longer than 192 bytes, the point is not exposed"));
  json_t* renamed = Json(R"({"name":")" + std::string(192, 'L') + R"("})");
  json_object_set(g_VirtualManager ? static_cast<VirtualDevice*>(g_VirtualManager->devices.last->item)->json : nullptr,
                  "name", json_object_get(renamed, "name"));
  json_decref(renamed);
  result = Call("list_devices", "{}");
  EXPECT_EQ(json_integer_value(json_object_get(json_object_get(result, "structuredContent"), "count")), 2);
  json_decref(result);
  EXPECT_TRUE(log_.has("list_devices: a device label is longer than 192 bytes, the device is not exposed"));
}

TEST_F(McpToolsTest, ListPoints)
{
  MakeDevice(kVent, "Vent", kVentPoints);
  json_t* result = Call("list_points", R"({"device":"Vent"})");
  EXPECT_EQ(Text(result),
            "Vent: 10 points\n"
            "Temp  in  FLOAT C  21.50  Supply air\n"
            "Fan  in  UI8  3\n"
            "Count  in  I32  -4\n"
            "On  in  BOOL  false\n"
            "Ratio  in  DOUBLE  0.2500\n"
            "Mode  in  STRING  auto\n"
            "Serial  in  UUID  aaaa1111-0000-4000-8000-0000000000ff\n"
            "Alarm  out  BOOL  true\n"
            "Timer  pulse  BOOL  false\n"
            "Linked  in  FLOAT  0.00\n");
  json_t* points = json_object_get(json_object_get(result, "structuredContent"), "points");
  ASSERT_EQ(json_array_size(points), 10u);
  EXPECT_EQ(
      Compact(json_array_get(points, 0)),
      R"({"point":"Temp","direction":"in","pulse":false,"type":"FLOAT","unit":"C","description":"Supply air","value":21.5})");
  EXPECT_EQ(
      Compact(json_array_get(points, 8)),
      R"({"point":"Timer","direction":"in","pulse":true,"type":"BOOL","unit":"","description":"","value":false})");
  EXPECT_EQ(json_object_get(json_object_get(result, "structuredContent"), "truncated"), nullptr);
  json_decref(result);

  std::string many = "[";
  for (int i = 0; i < 200; i++)
    many += std::string(i ? "," : "") + R"({"name":"P)" + std::to_string(i) +
            R"j(","mcp":true,"type":1,"value":"UI8(1)"})j";
  MakeDevice(kBig, "Big", many + "]");
  result = Call("list_points", R"({"device":"Big"})");
  const json_t* structured = json_object_get(result, "structuredContent");
  EXPECT_EQ(json_integer_value(json_object_get(structured, "count")), 128);
  EXPECT_EQ(json_array_size(json_object_get(structured, "points")), 128u);
  EXPECT_TRUE(json_is_true(json_object_get(structured, "truncated")));
  EXPECT_EQ(Text(result).rfind("Big: 128 points\nP0  in  UI8  1\n", 0), 0u);
  json_decref(result);

  int code = 0;
  for (const char* args : {"{}", R"({"device":""})", R"({"device":3})"}) {
    EXPECT_EQ(Call("list_points", args, 3, &code), nullptr);
    EXPECT_EQ(code, -3) << args;
  }
  EXPECT_EQ(Call("list_points", R"({"device":"Vent"})", 2, &code), nullptr);
  EXPECT_EQ(code, -1);
  EXPECT_EQ(Call("nothing", "{}", 3, &code), nullptr);
  EXPECT_EQ(code, -2);
}

TEST_F(McpToolsTest, WritePointConvertsByType)
{
  VirtualDevice* vent = MakeDevice(kVent, "Vent", kVentPoints);
  ASSERT_EQ(VirtualDevice_ConnectPoint(vent, "Linked", (std::string(kVent) + ".Temp").c_str()), 0);
  const std::string s128(128, 's'), s129(129, 's');
  struct Case {
    const char* point;
    std::string value;
    std::string text;  // the success text or the tool error
    std::string written;
  };
  const std::vector<Case> cases = {
      {"Temp", "22", "Wrote 22.00 C to Vent/Temp.", "22.0"},
      {"Temp", "22.25", "Wrote 22.25 C to Vent/Temp.", "22.25"},
      {"Temp", "\"22\"", "\"Vent/Temp\" takes a number value (FLOAT).", ""},
      {"Fan", "7", "Wrote 7 to Vent/Fan.", "7"},
      {"Fan", "300", "Could not parse a UI8 value for \"Vent/Fan\".", ""},
      {"Fan", "true", "\"Vent/Fan\" takes an integer value (UI8).", ""},
      {"Count", "1.5", "\"Vent/Count\" takes an integer value (I32).", ""},
      {"Count", "-9", "Wrote -9 to Vent/Count.", "-9"},
      {"On", "true", "Wrote true to Vent/On.", "true"},
      {"On", "1", "\"Vent/On\" takes a boolean value (BOOL).", ""},
      {"Ratio", "2", "Wrote 2.0000 to Vent/Ratio.", "2.0"},
      {"Mode", "\"eco\"", "Wrote eco to Vent/Mode.", "\"eco\""},
      {"Mode", "\"a)b\"", "A string value for \"Vent/Mode\" cannot contain ')'.", ""},
      {"Mode", "\"" + s129 + "\"", "A string value for \"Vent/Mode\" is at most 128 bytes.", ""},
      {"Mode", "\"" + s128 + "\"", "Wrote " + s128 + " to Vent/Mode.", "\"" + s128 + "\""},
      {"Mode", "4", "\"Vent/Mode\" takes a string value (STRING).", ""},
      {"Serial", "\"x\"", "\"Vent/Serial\" holds a UUID, which MCP cannot write.", ""},
      {"Alarm", "true", "\"Vent/Alarm\" is an output and cannot be written. Use read_point to read it.", ""},
      {"Timer", "true", "\"Vent/Timer\" is a pulse point and takes no value. Use pulse_point to trigger it.", ""},
      {"Linked", "1", "\"Vent/Linked\" is driven by a connection and cannot be written.", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.point) + " " + c.value);
    json_t* result = Call("write_point", std::string(R"({"point":"Vent/)") + c.point + R"(","value":)" + c.value + "}");
    EXPECT_EQ(Text(result), c.text);
    if (c.written.empty()) {
      EXPECT_TRUE(json_is_true(json_object_get(result, "isError")));
    } else {
      const json_t* structured = json_object_get(result, "structuredContent");
      EXPECT_EQ(Compact(json_object_get(structured, "written")), c.written);
      EXPECT_TRUE(json_is_false(json_object_get(structured, "unchanged")));
      EXPECT_EQ(json_object_get(result, "isError"), nullptr);
    }
    json_decref(result);
  }
  // The same value again is unchanged; the reported value stays the current one.
  json_t* result = Call("write_point", R"({"point":"Vent/Fan","value":7})");
  const json_t* structured = json_object_get(result, "structuredContent");
  EXPECT_TRUE(json_is_true(json_object_get(structured, "unchanged")));
  EXPECT_EQ(Compact(json_object_get(structured, "value")), "3");
  json_decref(result);
  // A value that is no scalar, or none, is an invalid argument.
  int code = 0;
  for (const char* args :
       {R"({"point":"Vent/Fan"})", R"({"point":"Vent/Fan","value":[1]})", R"({"point":"Vent/Fan","value":null})"}) {
    EXPECT_EQ(Call("write_point", args, 3, &code), nullptr);
    EXPECT_EQ(code, -3) << args;
  }
  EXPECT_EQ(Call("write_point", R"({"point":"Vent/Fan","value":1})", 1, &code), nullptr);
  EXPECT_EQ(code, -1);
}

TEST_F(McpToolsTest, PulseAndRead)
{
  VirtualDevice* vent = MakeDevice(kVent, "Vent", kVentPoints);
  json_t* result = Call("pulse_point", R"({"point":"Vent/Timer"})", 2);
  EXPECT_EQ(Text(result), "Pulsed Vent/Timer.");
  EXPECT_TRUE(json_is_true(json_object_get(json_object_get(result, "structuredContent"), "pulsed")));
  json_decref(result);
  ComValue pending = PointOf(vent, "Timer")->pending;
  EXPECT_EQ(points_test::Text(pending), "BOOL(True)");
  EXPECT_EQ(ToolError("pulse_point", R"({"point":"Vent/Fan"})"),
            "\"Vent/Fan\" is not a pulse point. Use write_point to set its value.");

  result = Call("read_point", R"({"point":"Vent/Mode"})");
  EXPECT_EQ(Text(result), "auto");
  json_decref(result);
  result = Call("read_point", R"({"point":"Vent/Serial"})");
  EXPECT_EQ(Compact(json_object_get(json_object_get(result, "structuredContent"), "value")),
            R"("aaaa1111-0000-4000-8000-0000000000ff")");
  json_decref(result);
  int code = 0;
  EXPECT_EQ(Call("read_point", R"({"point":""})", 3, &code), nullptr);
  EXPECT_EQ(code, -3);
  EXPECT_EQ(Call("read_point", R"({"point":"Vent/Fan"})", 2, &code), nullptr);
  EXPECT_EQ(code, -1);
}

TEST_F(McpToolsTest, ValuesAsJson)
{
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"UI8(200)", "200"},
      {"UI64(18446744073709551615)", "1.8446744073709552e19"},
      {"UI64(9223372036854775807)", "9223372036854775807"},
      {"I16(-5)", "-5"},
      {"BOOL(True)", "true"},
      {"FLOAT(1.5)", "1.5"},
      {"DOUBLE(-0.125)", "-0.125"},
      {"STRING(a b)", "\"a b\""},
      {"UUID(aaaa1111-0000-4000-8000-0000000000ff)", "\"aaaa1111-0000-4000-8000-0000000000ff\""},
      {"MAC(01:02:03:04:05:06)", nullptr},
  };
  for (const auto& [text, json] : cases) {
    ComValue value = points_test::Value(text);
    json_t* out = McpTools_ValueToJson(&value);
    if (json)
      EXPECT_EQ(Compact(out), json) << text;
    else
      EXPECT_TRUE(json_is_string(out)) << text;
    json_decref(out);
  }
  ComValue none;
  ComValue_Clear(&none);
  json_t* out = McpTools_ValueToJson(&none);
  EXPECT_EQ(Compact(out), "\"\"");
  json_decref(out);
  EXPECT_EQ(McpTools_ExposedPoints(), 0);
}

}  // namespace
