// Software-update module: the listing check, starting and stopping an update and its session.
#include "Libs/ota.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "Libs/Buffer.h"
#include "Libs/Communication/ComID.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Communication/ComValue.h"
#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/Gate.h"
#include "Libs/Settings.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/wComSession.h"
#include "Libs/wString.h"
#include "core/VornCore.h"

OTA* g_OTA = nullptr;

namespace {

constexpr const char* kTag = "ota";
constexpr int kHardware = 1;

// "software/version" of a configuration; the running version when absent.
int TargetOf(const json_t* config)
{
  const json_t* version = json_object_get(json_object_get(config, "software"), "version");
  return json_is_integer(version) ? static_cast<int>(json_integer_value(version)) : VornCore_SOFTWARE_VERSION;
}

const char* ChannelOf(const json_t* config)
{
  const char* channel = json_string_value(json_object_get(json_object_get(config, "software"), "channel"));
  return channel ? channel : OTA_DEFAULT_CHANNEL;
}

// Only an https server is ever asked: its certificate is the image's only origin check.
bool ServerUsable() { return std::strncmp(g_Settings.softwareServer, "https://", 8) == 0; }

// Records version as the configured target (creating "software" when missing) and stores it.
void RecordTarget(int version)
{
  json_t* config = nullptr;
  if (VornCore_ReadConfig(&config) != 0 || !config) return;
  json_t* software = json_object_get(config, "software");
  if (!json_is_object(software)) {
    json_object_set_new(config, "software",
                        json_pack("{s:i, s:s}", "version", version, "channel", OTA_DEFAULT_CHANNEL));
    VornCore_WriteConfig(nullptr);
  } else if (TargetOf(config) != version) {
    json_object_set_new(software, "version", json_integer(version));
    VornCore_WriteConfig(nullptr);
  }
  json_decref(config);
}

void StartListingCheck(OTA* ota)
{
  json_t* config = nullptr;
  const int read = VornCore_ReadConfig(&config);
  if (read != 0 || !config) {
    VLOG(VLOG_LEVEL_ERR, kTag, "OTA_TaskFunc: Failed to read config: %i", read != 0 ? read : -1);
    return;
  }
  if (TargetOf(config) != VornCore_SOFTWARE_VERSION && ServerUsable()) {
    SimpleHTTPClient_Config request{};
    OTA_ListingURL(ChannelOf(config), request.url, sizeof request.url);
    request.user = ota;
    request.callback = OTA_CheckLatestCallback;
    request.timeout = OTA_LISTING_TIMEOUT_MS;
    SimpleHTTPClient_GET(&request);
  }
  json_decref(config);
}

// Acts on the status operation's state while an update is active.
void FollowStatus(OTA* ota, uint64_t now)
{
  const int state = OTA_Status(nullptr);
  if (state == OTA_STATE_DROPPED) {
    const size_t steps = sizeof OTA_RETRY_MINUTES / sizeof OTA_RETRY_MINUTES[0];
    const unsigned minutes = OTA_RETRY_MINUTES[ota->retries < int(steps) ? ota->retries : int(steps) - 1];
    ota->active = 0;
    ++ota->retries;
    ota->nextCheck = now + uint64_t(minutes) * 60000;
    VLOG(VLOG_LEVEL_WRN, kTag, "OTA to version %i dropped (attempt %i) \xE2\x80\x94 retrying in %u min",
         ota->targetVersion, ota->retries, minutes);
  } else if (state == OTA_STATE_FAILED || state == OTA_STATE_FAILED_FINAL) {
    VLOG(VLOG_LEVEL_ERR, kTag, "OTA to version %i failed \xE2\x80\x94 reverting config target to running version %i",
         ota->targetVersion, VornCore_SOFTWARE_VERSION);
    ota->active = 0;
    json_t* software = json_object_get(g_VornCore.config, "software");
    if (json_is_object(software) && TargetOf(g_VornCore.config) != VornCore_SOFTWARE_VERSION) {
      json_object_set_new(software, "version", json_integer(VornCore_SOFTWARE_VERSION));
      VornCore_WriteConfig(nullptr);
    }
  }
}

int Answer(json_t** reply, int code, json_t* data)
{
  *reply = data;
  return code;
}

int Refuse(json_t** reply, int code, const char* text) { return Answer(reply, code, json_string(text)); }

int StartRequest(OTA* ota, const json_t* body, json_t** reply)
{
  const json_t* version = json_object_get(body, "version");
  if (!json_is_integer(version) || json_integer_value(version) < 0 || json_integer_value(version) > INT32_MAX)
    return Refuse(reply, -1, "Invalid version");
  uint8_t digest[16];
  if (!OTA_ParseDigest(json_string_value(json_object_get(body, "hash")), digest))
    return Refuse(reply, -1, "Invalid hash");
  const int target = static_cast<int>(json_integer_value(version));
  if (target == VornCore_SOFTWARE_VERSION) return Refuse(reply, -1, "Version is already installed");
  ota->retries = 0;
  const int started = OTA_Start(target, digest);
  if (started != 0) return Refuse(reply, started, "OTA_Start failed");
  RecordTarget(target);
  return Answer(reply, 0, json_pack("{s:i}", "version", target));
}

int StopRequest(OTA* ota, json_t** reply)
{
  const int stopped = OTA_Stop();
  if (stopped < 0) return Refuse(reply, stopped, "OTA_Stop failed");
  ota->retries = 0;
  RecordTarget(VornCore_SOFTWARE_VERSION);
  return Answer(reply, 0, json_pack("{s:b}", "stopped", stopped == 0));
}

int ControlRequest(int (*operation)(), const char* failure, json_t** reply)
{
  const int result = operation();
  if (result != 0) return Refuse(reply, result, failure);
  return Answer(reply, 0, json_pack("{s:b}", "ok", 1));
}

int StartMethod(void* user, ComMessage*, json_t* body, json_t** reply, uint64_t)
{
  return StartRequest(static_cast<OTA*>(user), body, reply);
}

int StopMethod(void* user, ComMessage*, json_t*, json_t** reply, uint64_t)
{
  return StopRequest(static_cast<OTA*>(user), reply);
}

int PauseMethod(void*, ComMessage*, json_t*, json_t** reply, uint64_t)
{
  return ControlRequest(OTA_Pause, "OTA_Pause failed", reply);
}

int ResumeMethod(void*, ComMessage*, json_t*, json_t** reply, uint64_t)
{
  return ControlRequest(OTA_Resume, "OTA_Resume failed", reply);
}

int StatusMethod(void* user, ComMessage*, json_t*, json_t** reply, uint64_t)
{
  int progress = 0;
  const int state = OTA_Status(&progress);
  return Answer(reply, 0,
                json_pack("{s:i, s:i, s:i}", "state", state, "progress", progress, "version",
                          static_cast<OTA*>(user)->targetVersion));
}

constexpr ComponentSession_Method kMethods[] = {
    {"start", Gate_Scope_OWNER, StartMethod},  {"stop", Gate_Scope_OWNER, StopMethod},
    {"pause", Gate_Scope_OWNER, PauseMethod},  {"resume", Gate_Scope_OWNER, ResumeMethod},
    {"status", Gate_Scope_USER, StatusMethod},
};

constexpr ComponentSession_Table kSession{OTA_SESSION_CHANNEL, OTA_SESSION_TYPE, true, -1, kMethods};

}  // namespace

int OTA_ParseDigest(const char* text, uint8_t out[16])
{
  if (!text || std::strlen(text) != 32) return 0;
  for (int i = 0; i < 32; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return 0;
  uint8_t bytes[16];
  int consumed = 0;
  if (hex_parse_string(text, bytes, 16, &consumed) != 16 || consumed != 32) return 0;
  std::memcpy(out, bytes, 16);
  return 1;
}

void OTA_ListingURL(const char* channel, char* out, size_t size)
{
  std::snprintf(out, size, "%s/devices/%s/hw%i/%s/%s/?json=true", g_Settings.softwareServer, ComID_DeviceTypeUUID,
                kHardware, "software", channel);
}

int OTA_ImageURL(const char* channel, int version, char* out, size_t size)
{
  const int length = std::snprintf(out, size, "%s/devices/%s/hw%i/%s/%s/%i.bin", g_Settings.softwareServer,
                                   ComID_DeviceTypeUUID, kHardware, "software", channel, version);
  return length < 0 || size_t(length) >= size ? -1 : 0;
}

int OTA_Initialize()
{
  if (g_OTA) return 1;
  auto* ota = static_cast<OTA*>(WAllocator_Alloc(sizeof(OTA)));
  if (!ota) return -1;
  std::memset(ota, 0, sizeof *ota);
  ComponentSession_Open(&ota->session, ComponentSession_Core(), &kSession, ota);
  ota->task = StateMachineWorker_CreateTask(ota, OTA_TaskFunc, "OTA", nullptr);
  g_OTA = ota;
  return 0;
}

void OTA_Dispose()
{
  OTA* ota = g_OTA;
  if (!ota) return;
  OTA_Stop();
  ComponentSession_Close(&ota->session);
  if (ota->task) StateMachineWorker_DeleteTask(ota->task);
  g_OTA = nullptr;
  WAllocator_Free(ota);
}

void OTA_TaskFunc(StateMachineTask* task, uint64_t now)
{
  auto* ota = static_cast<OTA*>(task->owner);
  if (now >= ota->nextCheck) {
    ota->nextCheck = now + OTA_CHECK_INTERVAL_MS;
    if (!ota->active) StartListingCheck(ota);
  }
  if (ota->Work) {
    ota->Work(now);
    if (ota->active) FollowStatus(ota, now);
    return;
  }
  // Nothing else to do before the next check.
  StateMachineWorker_SuspendTask(task, ota->nextCheck - now);
}

void OTA_CheckLatestCallback(void* user, int status, SimpleHTTPClient* client)
{
  if (status == 2) return;
  if (status != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "OTA_CheckLatestCallback error: %s", SimpleHTTPClient_GetErrorString(client));
    return;
  }
  OTA_HandleListing(static_cast<OTA*>(user), reinterpret_cast<const char*>(Buffer_GetReadPtr(&client->response)));
}

void OTA_HandleListing(OTA* ota, const char* body)
{
  json_error_t error;
  json_t* listing = body ? json_loads(body, 0, &error) : nullptr;
  if (!listing) {
    VLOG(VLOG_LEVEL_ERR, kTag, "OTA_CheckLatestCallback: Failed to parse JSON");
    return;
  }
  const unsigned target = static_cast<unsigned>(TargetOf(g_VornCore.config));
  uint8_t expected[16] = {}, bestDigest[16] = {};
  bool found = false;
  unsigned best = 0;
  const json_t* list = json_object_get(listing, "list");
  for (size_t i = 0; i < json_array_size(list); ++i) {
    const json_t* entry = json_array_get(list, i);
    const char* name = json_string_value(json_object_get(entry, "name"));
    unsigned version = 0;
    if (!name || std::sscanf(name, "%u.bin", &version) != 1) continue;
    const json_t* hash = json_object_get(entry, "hash");
    if (!hash) continue;
    uint8_t digest[16];
    const bool valid = OTA_ParseDigest(json_string_value(hash), digest) == 1;
    if (version == target || version > best) {
      if (!valid) {
        VLOG(VLOG_LEVEL_ERR, kTag, "OTA_CheckLatestCallback: Invalid hash for version %u", version);
        continue;
      }
      if (version == target) {
        std::memcpy(expected, digest, 16);
        found = true;
      }
      if (version > best) {
        best = version;
        std::memcpy(bestDigest, digest, 16);
      }
    }
  }
  if (target != 0) {
    if (!found) {
      VLOG(VLOG_LEVEL_WRN, kTag, "OTA_CheckLatestCallback: Target software version %u not found on server.", target);
    } else if (target == unsigned(VornCore_SOFTWARE_VERSION)) {
      ota->retries = 0;
    } else if (const int result = OTA_Start(int(target), expected); result != 0) {
      VLOG(VLOG_LEVEL_ERR, kTag, "OTA_CheckLatestCallback: Failed to start OTA for version %u. Error: %i", target,
           result);
    }
  } else if (best > unsigned(VornCore_SOFTWARE_VERSION)) {
    if (const int result = OTA_Start(int(best), bestDigest); result != 0)
      VLOG(VLOG_LEVEL_ERR, kTag, "OTA_CheckLatestCallback: Failed to start OTA for version %u. Error: %i", 0u, result);
  } else {
    ota->retries = 0;
  }
  json_decref(listing);
}

int OTA_Start(int version, const uint8_t md5[16])
{
  OTA* ota = g_OTA;
  if (!ota) return -1;
  if (const int stopped = OTA_Stop(); stopped < 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "OTA_Stop failed: %i", stopped);
    return -2;
  }
  ota->targetVersion = version;
  if (!ota->Start) return -3;
  char url[OTA_IMAGE_URL_SIZE];
  // An image URL that does not fit is never cut: the start fails as a refused one.
  int result = -1;
  if (ServerUsable() && OTA_ImageURL(ChannelOf(g_VornCore.config), version, url, sizeof url) == 0)
    result = ota->Start(url, md5);
  if (result != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "g_OTA->Start failed: %i", result);
    return -4;
  }
  ota->active = 1;
  return 0;
}

int OTA_Stop()
{
  OTA* ota = g_OTA;
  if (!ota) return -1;
  if (!ota->active) {
    if (ota->Stop) ota->Stop();
    return 1;
  }
  if (ota->Stop) {
    if (const int result = ota->Stop(); result != 0) {
      VLOG(VLOG_LEVEL_ERR, kTag, "g_OTA->Stop failed: %i", result);
      return -2;
    }
  }
  ota->active = 0;
  return 0;
}

int OTA_Pause()
{
  if (!g_OTA || !g_OTA->Pause) return -1;
  if (const int result = g_OTA->Pause(); result != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "g_OTA->Pause failed: %i", result);
    return -2;
  }
  return 0;
}

int OTA_Resume()
{
  if (!g_OTA || !g_OTA->Resume) return -1;
  if (const int result = g_OTA->Resume(); result != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "g_OTA->Resume failed: %i", result);
    return -2;
  }
  return 0;
}

int OTA_Status(int* progress)
{
  if (!g_OTA || !g_OTA->Status) return -1;
  return g_OTA->Status(progress);
}

int OTA_JSONMessageReceived(void* user, ComMessage* message, json_t* body, json_t** reply, uint64_t now)
{
  return ComponentSession_Answer(&kSession, user, message, body, reply, now);
}
