// McpTools: the JSON-RPC 2.0 dispatcher of the MCP server and its five point tools.
//
// Methods: "initialize", "ping", "notifications/..." (never answered), "tools/list" and
// "tools/call". Tools, with the scope bit each needs: "list_devices", "list_points",
// "read_point" (read) and "write_point", "pulse_point" (write). Tools see only devices with
// points flagged for MCP and only those points.
//
// A device's label is its name ("No name!" when missing), followed by "#" and the first
// four characters of its uuid text when an earlier exposing device of the point bus has the
// same name. A point id is "<label>/<point name>". Labels and ids longer than
// McpTools_ID_MAX bytes are not exposed.
//
// Tool outcomes are MCP tool results ({"content": [{"type": "text", "text": ...}],
// "structuredContent": {...}} on success, "isError": true without structured content on a
// tool error); protocol faults are JSON-RPC errors.
#pragma once

#include <jansson.h>

#include <cstdint>

#include "Libs/Mcp/McpManifest.h"

struct ComValue;

inline constexpr const char* McpTools_PROTOCOL_VERSION = "2025-06-18";
inline constexpr const char* McpTools_DEFAULT_SERVER_NAME = "Vorn Device";
inline constexpr int McpTools_ID_MAX = 191;          // labels and point ids, bytes
inline constexpr int McpTools_LIST_MAX = 128;        // points of one list_points
inline constexpr int McpTools_VALUE_TEXT_MAX = 159;  // a value's plain text
inline constexpr int McpTools_TYPE_NAME_MAX = 16;
inline constexpr int McpTools_UNIT_MAX = 48;
inline constexpr int McpTools_DESCRIPTION_MAX = 96;
inline constexpr int McpTools_STRING_VALUE_MAX = 128;  // a written STRING, bytes
inline constexpr int McpTools_LINE_SIZE = 576;         // one listing line
inline constexpr int McpTools_TEXT_SIZE = 448;         // read and write texts
inline constexpr int McpTools_ERROR_SIZE = 512;        // tool error messages

// JSON-RPC error codes.
enum : int {
  McpTools_INVALID_REQUEST = -32600,
  McpTools_METHOD_NOT_FOUND = -32601,
  McpTools_INVALID_PARAMS = -32602,
  McpTools_INTERNAL_ERROR = -32603,
};

// Results of the operations.
enum : int {
  McpTools_SCOPE = -1,  // the token's scope does not cover the tool
  McpTools_UNKNOWN_TOOL = -2,
  McpTools_INVALID_ARGUMENTS = -3,
  McpTools_NO_MEMORY = -4,  // or no out argument
};

// Handles one JSON-RPC message: 0 and *response (a new reference), or none when nothing is
// to be sent; -1 scope (the caller refuses the whole request); -4.
int McpTools_Dispatch(const McpManifestAuth* auth, json_t* rpc, json_t** response);
// 0 and the array of tool descriptions the scope allows (empty without auth); -4.
int McpTools_List(const McpManifestAuth* auth, json_t** list);
// 0 and a tool result; -1, -2, -3, -4.
int McpTools_Call(const McpManifestAuth* auth, const char* name, json_t* arguments, json_t** result);
// Points with the MCP flag on all devices; 0 before the point bus exists.
int McpTools_ExposedPoints();
// A point value as JSON: integers, booleans, reals, strings, else the value's plain text.
// A new reference; none when out of memory.
json_t* McpTools_ValueToJson(const ComValue* value);
