#include "Libs/Mcp/McpService.h"

#include <jansson.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "Libs/Communication/ComMessage.h"
#include "Libs/DateTimeMS.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/Mcp/McpManifest.h"
#include "Libs/Mcp/McpTools.h"
#include "Libs/Gate.h"
#include "Libs/Platform.h"
#include "Libs/Services/ServiceModule.h"
#include "Libs/Services/Services.h"
#include "Libs/VLog/VLog.h"

namespace {

constexpr const char* kTag = "McpService";

McpService* s_Context = nullptr;

std::string StatePath(const McpService* context)
{
  char path[96];
  std::snprintf(path, sizeof path, McpService_STATE_FORMAT, context->service->identity.text);
  return path;
}

// A left-over scratch file of "tokens.json" is complete when it is the whole state object.
bool StateComplete(const uint8_t* bytes, size_t size)
{
  json_t* state = json_loadb(reinterpret_cast<const char*>(bytes), size, 0, nullptr);
  const bool complete = json_is_object(state) && json_is_array(json_object_get(state, "manifests"));
  json_decref(state);
  return complete;
}

// The state file cannot be trusted: it stays where it is (a restart finds it unusable again),
// a copy goes aside, and every manifest counts as blocked until an owner blocks or unblocks
// one (a lost file must not bring blocked manifests back).
void FailClosed(McpService* context, const std::string& path, const char* why, const std::string& bytes)
{
  if (context->stateDamaged) return;  // told already; the copy is there
  context->stateDamaged = 1;
  const std::string aside = path + McpService_BAD_SUFFIX;
  const bool copied = !bytes.empty() && File_WriteAtomicTmp(aside.c_str(), bytes.data(), int32_t(bytes.size())) == 0;
  VLOG(VLOG_LEVEL_ERR, kTag,
       "tokens.json is not usable (%s): every manifest is refused as blocked until an owner blocks or unblocks "
       "one%s",
       why, copied ? "; a copy is kept as tokens.json.bad" : "");
}

void LoadState(McpService* context)
{
  context->stateLoaded = 1;
  const std::string path = StatePath(context);
  File_RecoverTmp(path.c_str(), StateComplete);
  const std::string full = Platform_Path(Folder_GetFullPath(path.c_str()));
  FILE* file = std::fopen(full.c_str(), "rb");
  if (!file) {
    // Missing: a first start keeps the state it has. Present but unreadable: fail closed.
    if (errno != ENOENT) FailClosed(context, path, std::strerror(errno), {});
    return;
  }
  std::string bytes;
  char chunk[4096];
  for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
    bytes.append(chunk, got);
  const bool readError = std::ferror(file) != 0;
  std::fclose(file);
  json_error_t error{};
  json_t* state = readError ? nullptr : json_loadb(bytes.data(), bytes.size(), 0, &error);
  const json_t* rows = json_object_get(state, "manifests");
  const char* why = readError                      ? "read error"
                    : !state                       ? error.text
                    : !json_is_object(state)       ? "not an object"
                    : rows && !json_is_array(rows) ? "manifests is not an array"
                                                   : nullptr;
  if (why) {
    FailClosed(context, path, why, bytes);
  } else {
    McpManifest_ImportState(state);
    context->stateDamaged = 0;
  }
  json_decref(state);
}

int SaveState(McpService* context)
{
  json_t* state = nullptr;
  if (McpManifest_ExportState(&state) != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Could not export the manifest state");
    return -2;
  }
  char* text = json_dumps(state, JSON_INDENT(1));
  json_decref(state);
  const int written = text ? File_WriteAtomicTmp(StatePath(context).c_str(), text, int32_t(std::strlen(text))) : -1;
  std::free(text);
  if (written != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Could not persist the manifest state: %i", written);
    return -3;
  }
  return 0;
}

int Refuse(int code, const uuid* manifestId, const uint32_t* have, json_t** reply)
{
  json_t* data = json_pack("{s:s}", "reason", McpManifest_ReasonString(code));
  if (!data) return -1;
  if (manifestId && !uuid_IsEmpty(manifestId)) json_object_set_new(data, "manifestId", json_string(manifestId->text));
  if (have && code == McpManifest_MANIFEST_NEEDED) json_object_set_new(data, "have", json_integer(*have));
  *reply = data;
  return -403;
}

// "v": an integer, a real by its integer part, a text by its leading digits; 0 missing.
int EnvelopeVersion(const json_t* value)
{
  if (json_is_integer(value)) return int(json_integer_value(value));
  if (json_is_real(value)) return int(json_real_value(value));
  if (json_is_string(value)) return std::atoi(json_string_value(value));
  return 0;
}

int HandleEnvelope(McpService* context, json_t* body, json_t** reply)
{
  const int version = EnvelopeVersion(json_object_get(body, "v"));
  if (version != McpService_ENVELOPE_VERSION) {
    VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "mcp: unsupported envelope version %i", version);
    return Refuse(McpManifest_BAD_FORMAT, nullptr, nullptr, reply);
  }
  const char* token = json_string_value(json_object_get(body, "token"));
  if (!token) return Refuse(McpManifest_BAD_ENCODING, nullptr, nullptr, reply);
  const json_t* claimed = json_object_get(body, "manifestVersion");
  if (!json_is_integer(claimed)) {
    VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "mcp: manifestVersion is missing or not an integer");
    return Refuse(McpManifest_BAD_FORMAT, nullptr, nullptr, reply);
  }
  json_t* rpc = json_object_get(body, "rpc");
  if (!json_is_object(rpc)) {
    VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "mcp: no rpc object in the request");
    return Refuse(McpManifest_BAD_FORMAT, nullptr, nullptr, reply);
  }

  uuid attachedId{};
  uuid_Clear(&attachedId);
  if (const json_t* attached = json_object_get(body, "manifest"); json_is_object(attached)) {
    auto* manifest = new (std::nothrow) McpManifest;
    if (!manifest) return Refuse(McpManifest_INTERNAL, nullptr, nullptr, reply);
    if (const int parsed = McpManifest_Parse(manifest, attached); parsed != 0) {
      delete manifest;
      VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "mcp: the attached manifest does not parse");
      return Refuse(parsed, nullptr, nullptr, reply);
    }
    uuid_Set(&attachedId, manifest->id.bytes);
    uint8_t changed = 0;
    const int installed = McpManifest_Install(manifest, &changed);
    delete manifest;
    if (installed != 0) return Refuse(installed, &attachedId, nullptr, reply);
    if (changed && !context->stateDamaged) SaveState(context);
  }

  McpManifestAuth auth;
  uint32_t have = 0;
  const int admitted = McpManifest_Authorize(token, uint32_t(json_integer_value(claimed)), &auth, &have);
  if (admitted != 0)
    return Refuse(admitted, uuid_IsEmpty(&auth.manifestId) ? &attachedId : &auth.manifestId, &have, reply);
  if (context->stateDamaged) return Refuse(McpManifest_BLOCKED, &auth.manifestId, nullptr, reply);

  bool seenBefore = false;
  for (int i = 0; i < McpManifest_SeenCount() && !seenBefore; i++) {
    McpManifestSeen row;
    seenBefore = McpManifest_GetSeen(i, &row) == 0 && uuid_Compare(&row.manifestId, &auth.manifestId) == 0;
  }
  McpManifest_NoteUse(&auth, g_SystemTimeMS_IsSet ? SystemTime() : 0);

  json_t* response = nullptr;
  const int dispatched = McpTools_Dispatch(&auth, rpc, &response);
  if (!seenBefore) SaveState(context);
  if (dispatched == McpTools_SCOPE) return Refuse(McpManifest_SCOPE, &auth.manifestId, nullptr, reply);
  if (dispatched != 0) {
    json_decref(response);
    VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "mcp: dispatch failed: %i", dispatched);
    return -1;
  }
  *reply = response ? json_pack("{s:o}", "rpc", response) : json_object();
  return *reply ? 0 : -1;
}

json_t* Status(McpService* context)
{
  json_t* rows = json_array();
  for (int i = 0; i < McpManifest_SeenCount(); i++) {
    McpManifestSeen row;
    if (McpManifest_GetSeen(i, &row) != 0) continue;
    int sites = 0, tokens = 0;
    const bool cached = McpManifest_CachedCounts(&row.manifestId, &sites, &tokens) == 0;
    json_array_append_new(
        rows,
        json_pack("{s:s, s:I, s:s, s:o, s:o, s:b, s:I, s:I, s:I}", "manifestId", row.manifestId.text, "version",
                  json_int_t(row.version), "signerId", uuid_IsEmpty(&row.signer) ? "" : row.signer.text, "sites",
                  cached ? json_integer(sites) : json_null(), "tokens", cached ? json_integer(tokens) : json_null(),
                  "blocked", int(row.blocked || context->stateDamaged), "firstSeen", json_int_t(row.firstSeen),
                  "lastUse", json_int_t(row.lastUse), "calls", json_int_t(row.calls)));
  }
  return json_pack("{s:b, s:i, s:o}", "enabled", context->service->enabled == 1, "tools", McpTools_ExposedPoints(),
                   "manifests", rows);
}

int HandleBlock(McpService* context, json_t* body, int block, json_t** reply)
{
  const json_t* value = json_object_get(body, "manifestId");
  if (!value) {
    *reply = json_pack("{s:s}", "error", "manifestId required");
    return -2;
  }
  uuid id;
  const char* text = json_string_value(value);
  if (!text || uuid_Parse(&id, text) != 0 || uuid_IsEmpty(&id)) {
    *reply = json_pack("{s:s}", "error", "manifestId is not a uuid");
    return -3;
  }
  // The first owner decision after an unusable state file keeps every other known manifest
  // blocked in the state that replaces it.
  if (context->stateDamaged)
    for (int i = 0; i < McpManifest_SeenCount(); i++) {
      McpManifestSeen row;
      if (McpManifest_GetSeen(i, &row) == 0 && uuid_Compare(&row.manifestId, &id) != 0)
        McpManifest_Block(&row.manifestId);
    }
  const int result = block ? McpManifest_Block(&id) : McpManifest_Unblock(&id);
  if (result == McpManifest_MANIFESTS_FULL) {
    *reply = json_pack("{s:s, s:i}", "reason", "manifestsFull", "manifests", McpManifest_SeenCount());
    return -4;
  }
  if (result != 0) {
    *reply = json_pack("{s:s}", "reason", McpManifest_ReasonString(result));
    return -5;
  }
  if (SaveState(context) != 0) return -1;
  context->stateDamaged = 0;
  *reply = json_pack("{s:s, s:b}", "manifestId", id.text, "blocked", block);
  return *reply ? 0 : -1;
}

// ---------------------------------------------------------------------------------------
// Service callbacks

int Start(void* context)
{
  if (!context) return -1;
  LoadState(static_cast<McpService*>(context));
  return 0;
}

int Stop(void* context)
{
  if (!context) return -1;
  McpManifest_ClearCache();
  return 0;
}

int Work(void*, uint64_t) { return 1; }

json_t* Configure(void*, json_t* app) { return app; }

int Received(void* user, ComMessage* message, json_t* body, json_t** reply, uint64_t)
{
  auto* context = static_cast<McpService*>(user);
  if (!context || !message || !reply) return -1;
  const char* method = nullptr;
  if (message->method.type == ComValue_Type_STRING && message->method.data[0])
    method = reinterpret_cast<const char*>(message->method.data);
  else
    method = json_string_value(json_object_get(body, "method"));
  if (!method || !*method) return 0;
  if (!context->stateLoaded) LoadState(context);

  if (std::strcmp(method, McpService_OPEN_METHOD) == 0) {
    if (!context->service->started) {
      VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "mcp: the service is not enabled");
      return -1;
    }
    return HandleEnvelope(context, body, reply);
  }
  if (std::strcmp(method, "status") == 0) {
    if (Gate_AuthorizeMessage(message, Gate_Scope_USER) != 1) return -403;
    *reply = Status(context);
    return *reply ? 0 : -1;
  }
  const bool block = std::strcmp(method, "block") == 0;
  if (block || std::strcmp(method, "unblock") == 0) {
    if (Gate_AuthorizeMessage(message, Gate_Scope_OWNER) != 1) return -403;
    return HandleBlock(context, body, block ? 1 : 0, reply);
  }
  *reply = json_string(Services_UNKNOWN_METHOD);
  return -1;
}

constexpr ServiceModuleTable kTable{
    McpService_UUID, McpService_NAME, McpService_ICON, 0,    kTag, "McpService: Services_Register failed: %i",
    Start,           Configure,       Received,        Work, Stop, McpService_OPEN_METHOD};

}  // namespace

int McpService_Initialize()
{
  const int result = ServiceModule_Create(&s_Context, kTable);
  if (result == 0) LoadState(s_Context);
  return result;
}

void McpService_Dispose() { ServiceModule_Destroy(&s_Context, kTable); }
