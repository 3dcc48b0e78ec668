// MCP input from outside: manifests, tokens, the state file and JSON-RPC messages. Whatever
// parses builds a transcript within its bound; nothing reads or writes out of bounds.
#include <jansson.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "Libs/Mcp/McpManifest.h"
#include "Libs/Mcp/McpTools.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const std::string text(reinterpret_cast<const char*>(data), size);  // NUL-terminated copy

  // The text as a token and as a signature.
  uint8_t out[McpManifest_SIGNATURE_MAX];
  for (int capacity : {1, McpManifest_TOKEN_BYTES, McpManifest_SIGNATURE_MAX}) {
    const int n = McpManifest_DecodeBase64(text.c_str(), out, capacity, 0);
    if (n > capacity) std::abort();
  }
  McpManifest_Authorize(text.c_str(), 0, nullptr, nullptr);

  json_error_t error;
  json_t* json = json_loadb(text.data(), size, JSON_DECODE_ANY, &error);
  if (!json) return 0;
  static McpManifest manifest;
  if (McpManifest_Parse(&manifest, json) == 0) {
    static uint8_t transcript[McpManifest_TRANSCRIPT_MAX];
    const int length = McpManifest_Transcript(&manifest, transcript, sizeof transcript);
    if (length > McpManifest_TRANSCRIPT_MAX || length < -17) std::abort();
  }
  if (McpManifest_ImportState(json) == 0) {
    if (McpManifest_SeenCount() > McpManifest_SEEN_MAX) std::abort();
    json_t* back = nullptr;
    if (McpManifest_ExportState(&back) == 0) json_decref(back);
  }
  const McpManifestAuth auth{{}, {}, 1, 3, 0};
  json_t* response = nullptr;
  McpTools_Dispatch(&auth, json, &response);
  json_decref(response);
  json_decref(json);
  return 0;
}
