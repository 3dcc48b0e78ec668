#include "Libs/VirtualDevice/RemotePoints.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Libs/Args.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/wCom/wComSession.h"

namespace {

constexpr const char* kTag = "RemotePoints";

void CopyArgument(char* to, size_t size, const char* name) { std::snprintf(to, size, "%s", Args_Read(name)); }

// Seconds of a lab argument in ms: the default for 0 or no number.
uint64_t LabSeconds(const char* text)
{
  const long seconds = std::strtol(text, nullptr, 10);
  return uint64_t(seconds > 0 ? seconds : long(RemotePoints_LAB_DEFAULT_SECONDS)) * 1000;
}

// The id of the lab device of that name.
uuid LabDeviceId(const char* name)
{
  char text[96];
  std::snprintf(text, sizeof text, RemotePoints_LAB_NAME_FORMAT, name);
  uuid id;
  uuid_GenerateHash(&id, text);
  return id;
}

// A peer argument: a uuid, or the name of the peer's lab device.
uuid LabPeer(const char* argument)
{
  uuid id;
  return uuid_tryParse(&id, argument) ? id : LabDeviceId(argument);
}

std::string PeerPoint(const char* argument, const char* point)
{
  return std::string(LabPeer(argument).text) + "." + point;
}

VirtualDevice* LabDevice(RemotePointsLab& lab)
{
  VirtualDevice* device = nullptr;
  return lab.ready && VirtualManager_GetDeviceByID(lab.device.text, &device) == 0 ? device : nullptr;
}

VirtualPoint* LabPoint(RemotePointsLab& lab, const char* name)
{
  VirtualDevice* device = LabDevice(lab);
  VirtualPoint* point = nullptr;
  return device && VirtualDevice_GetPoint(device, name, &point) == 0 ? point : nullptr;
}

json_t* LabDeviceJson(const char* name, const uuid& id)
{
  return json_pack(
      "{s:s, s:s, s:s, s:{s:[{s:s, s:i, s:i}, {s:s, s:i, s:i}, {s:s, s:i, s:i}, {s:s, s:i, s:i, s:s, s:s}]}}", "id",
      id.text, "name", name, "model", RemotePoints_LAB_MODEL, "data", "points", "name", "O", "direction", 1, "type",
      int(ComValue_Type_I32), "name", "I", "direction", 0, "type", int(ComValue_Type_I32), "name", "PO", "direction", 1,
      "type", int(ComValue_Type_BOOL), "name", "P", "direction", 0, "type", int(ComValue_Type_BOOL), "pulse",
      "BOOL(True)", "default", "BOOL(False)");
}

void LabMakeDevice(RemotePointsLab& lab, uint64_t now)
{
  if (!lab.model) {
    lab.model = VirtualManager_RegisterModel(nullptr, "device", RemotePoints_LAB_MODEL, "RemotePoints lab device");
    if (!lab.model) {
      lab.gaveUp = 1;
      return;
    }
    lab.model->create = RemotePoints_LabModelCreate;
    lab.registeredAt = now;
    return;
  }
  if (now < lab.registeredAt + RemotePoints_LAB_CREATE_DELAY_MS) return;
  const uuid id = LabDeviceId(lab.name);
  int result = VirtualManager_EXISTS;
  if (VirtualManager_GetDeviceByID(id.text, nullptr) != 0) {
    json_t* json = LabDeviceJson(lab.name, id);
    result = VirtualManager_CreateDevice(RemotePoints_LAB_MODEL, json, nullptr);
    json_decref(json);
  }
  if (result < 0) {
    VLOG(VLOG_LEVEL_WRN, kTag, "RemotePoints: rp-dev: VirtualManager_CreateDevice failed (%d)", result);
    lab.gaveUp = 1;
    return;
  }
  lab.ready = 1;
  lab.device = id;
  lab.readyAt = now;
  lab.nextDrive = now + lab.driveMs;
  VirtualDevice* device = LabDevice(lab);
  if (*lab.connect) {
    VirtualDevice_ConnectPoint(device, "O", PeerPoint(lab.connect, "I").c_str());
    VirtualDevice_ConnectPoint(device, "PO", PeerPoint(lab.connect, "P").c_str());
  }
  if (*lab.connectPull) VirtualDevice_ConnectPoint(device, "I", PeerPoint(lab.connectPull, "O").c_str());
}

int OnPing(void* user, int event, ComMessage*, ComMessage* response, uint64_t)
{
  if (user != RemotePoints_GetState()) return ComMessage_EventResult_PASS;
  if (event == ComMessage_Event_TIMEOUT) {
    VLOG(VLOG_LEVEL_WRN, kTag, "RemotePoints: rpoint ping timed out");
  } else if (event == ComMessage_Event_RESPONSE && response) {
    const uint32_t at = Buffer_GetReadAddress(&response->body);
    json_t* answer = ComMessage_ReadJSON(response);
    Buffer_SetReadAddress(&response->body, at);
    if (!answer) {
      VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "RemotePoints: rpoint response was not JSON");
    } else {
      const char* cmd = json_string_value(json_object_get(json_object_get(answer, "data"), "cmd"));
      if (!cmd || std::strcmp(cmd, "pong") != 0)
        VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "RemotePoints: rpoint response without pong (cmd \"%s\")", cmd ? cmd : "");
      json_decref(answer);
    }
  }
  return ComMessage_EventResult_PASS;
}

void LabPing(RemotePointsState* state, uint64_t now)
{
  RemotePointsLab& lab = state->lab;
  if (!*lab.ping || now < lab.nextPing) return;
  lab.nextPing = now + RemotePoints_LAB_PING_MS;
  ComValue node;
  ComValue_Clear(&node);
  uuid target;
  if (ComValue_Parse(("UUID(" + std::string(lab.ping) + ")").c_str(), &node) <= 0 || node.type != ComValue_Type_UUID) {
    VLOG(VLOG_LEVEL_WRN, kTag, "RemotePoints: rp-ping argument \"%s\" is not a uuid", lab.ping);
    return;
  }
  uuid_Set(&target, node.data);
  RemotePoints_SendBody(state, RemotePoints_Body("ping"), &target, ComMessage_Type_Request,
                        RemotePoints_LAB_PING_TIMEOUT_MS, OnPing);
}

// One malformed message of the pattern table.
void LabFuzzOne(RemotePointsState* state, const uuid& target, uint32_t index)
{
  constexpr const char* kDeadPoint = "deadbeef-0000-0000-0000-000000000000.O";
  const std::string letters(299, 'A');
  json_t* body = nullptr;
  bool request = false;
  switch (index) {
    case 0: body = RemotePoints_Body("set"); break;
    case 1: body = json_pack("{s:i, s:s, s:i, s:s}", "v", 1, "cmd", "set", "dst", 42, "value", "I32(1)"); break;
    case 2: body = json_pack("{s:i, s:s, s:s, s:s}", "v", 1, "cmd", "set", "dst", "notauuid", "value", "I32(1)"); break;
    case 3:
      body = json_pack("{s:i, s:s, s:s, s:s}", "v", 1, "cmd", "set", "dst", "xyz.point", "value", "I32(1)");
      break;
    case 4: body = json_pack("{s:i, s:s, s:s, s:s}", "v", 1, "cmd", "set", "dst", kDeadPoint, "value", "I32(1)"); break;
    case 5: body = json_pack("{s:i, s:s, s:s, s:i}", "v", 1, "cmd", "set", "dst", kDeadPoint, "value", 7); break;
    case 6:
      body = json_pack("{s:i, s:s, s:s, s:s}", "v", 1, "cmd", "set", "dst", kDeadPoint, "value", "GARBAGE(x)");
      break;
    case 7:
      body = json_pack("{s:i, s:s, s:s, s:s}", "v", 1, "cmd", "set", "dst", kDeadPoint, "value", letters.c_str());
      break;
    case 8: body = RemotePoints_Body("get"), request = true; break;
    case 9: body = json_pack("{s:i, s:s, s:s}", "v", 1, "cmd", "get", "src", "junk"), request = true; break;
    case 10: body = json_pack("{s:i, s:s, s:s}", "v", 1, "cmd", "get", "src", kDeadPoint), request = true; break;
    case 11: body = json_pack("{s:i, s:s, s:s}", "v", 1, "cmd", "resolve", "id", "not-a-uuid"), request = true; break;
    case 12: body = RemotePoints_Body("announce"); break;
    case 13: body = json_pack("{s:i, s:s, s:i}", "v", 1, "cmd", "announce", "hash", 12345); break;
    case 14: body = RemotePoints_Body("frobnicate"); break;
    case 15: body = json_pack("{s:i, s:s}", "v", 9999, "cmd", "announce"); break;
    case 16: body = json_pack("{s:i}", "v", 1); break;
    case 17: body = json_pack("{s:i, s:i}", "v", 1, "cmd", 5); break;
    case 18: body = json_pack("[s, s]", "cmd", "set"); break;
    default:
      body = json_pack("{s:i, s:s, s:[s, s, s], s:s}", "v", 1, "cmd", "resolved", "ids", "a", "b", "c", "hash",
                       "deadbeef");
      break;
  }
  RemotePoints_SendBody(state, body, &target, request ? ComMessage_Type_Request : ComMessage_Type_UnAck,
                        request ? RemotePoints_LAB_FUZZ_REQUEST_TIMEOUT_MS : 0, nullptr);
}

// A device made with the lab model by anyone but the harness takes each value it receives
// at once, as a device's owner would on its pass, so a "set" shows in the next "get".
void TakeReceived(VirtualPoint* point) { VirtualPoint_GetValue(point, nullptr); }

}  // namespace

void RemotePointsLab_ReadArguments(RemotePointsLab& lab)
{
  lab.argumentsRead = 1;
  CopyArgument(lab.name, sizeof lab.name, "rp-dev");
  CopyArgument(lab.connect, sizeof lab.connect, "rp-connect");
  CopyArgument(lab.connectPull, sizeof lab.connectPull, "rp-connect-pull");
  CopyArgument(lab.ping, sizeof lab.ping, "rp-ping");
  CopyArgument(lab.resolve, sizeof lab.resolve, "rp-resolve");
  CopyArgument(lab.fuzz, sizeof lab.fuzz, "rp-fuzz");
  if (Args_Exist("rp-drive")) lab.driveMs = LabSeconds(Args_Read("rp-drive"));
  if (Args_Exist("rp-pull-drop")) lab.pullDropMs = LabSeconds(Args_Read("rp-pull-drop"));
  lab.watch = uint8_t(Args_Exist("rp-watch"));
  lab.evilEcho = uint8_t(Args_Exist("rp-evil-echo"));
}

void RemotePointsLab_Watch(RemotePointsState* state)
{
  RemotePointsLab& lab = state->lab;
  if (!lab.watch || !lab.ready) return;
  for (const char* name : {"I", "P"})
    if (VirtualPoint* point = LabPoint(lab, name)) VirtualPoint_GetValue(point, nullptr);
}

void RemotePointsLab_Pass(RemotePointsState* state, uint64_t now)
{
  RemotePointsLab& lab = state->lab;
  RemotePointsLab_Watch(state);
  if (*lab.fuzz && now >= lab.nextFuzz) {
    lab.nextFuzz = now + RemotePoints_LAB_FUZZ_MS;
    uuid target;
    if (uuid_tryParse(&target, lab.fuzz))
      for (int i = 0; i < RemotePoints_LAB_FUZZ_BURST; ++i)
        LabFuzzOne(state, target, lab.fuzzCounter++ % RemotePoints_LAB_FUZZ_PATTERNS);
  }
}

void RemotePointsLab_Tick(RemotePointsState* state, uint64_t now)
{
  RemotePointsLab& lab = state->lab;
  if (*lab.name && !lab.gaveUp && !lab.ready) LabMakeDevice(lab, now);
  if (lab.ready && lab.driveMs && now >= lab.nextDrive) {
    lab.nextDrive = now + lab.driveMs;
    lab.counter++;
    ComValue counter, odd;
    ComValue_Clear(&counter);
    ComValue_Clear(&odd);
    counter.type = ComValue_Type_I32;
    counter.length = 4;
    std::memcpy(counter.data, &lab.counter, sizeof lab.counter);
    ComValue_Parse(lab.counter % 2 ? "BOOL(True)" : "BOOL(False)", &odd);
    if (VirtualPoint* point = LabPoint(lab, "O")) VirtualPoint_SetValue(point, &counter);
    if (VirtualPoint* point = LabPoint(lab, "PO")) VirtualPoint_SetValue(point, &odd);
  }
  if (lab.ready && lab.pullDropMs && *lab.connectPull && !lab.pullDropped && now >= lab.readyAt + lab.pullDropMs) {
    lab.pullDropped = 1;
    if (VirtualDevice* device = LabDevice(lab))
      VirtualDevice_DisconnectPoint(device, "I", PeerPoint(lab.connectPull, "O").c_str());
  }
  LabPing(state, now);
  if (*lab.resolve) lab.resolveResult = RemotePoints_Resolve(lab.resolve, nullptr);
}

int RemotePoints_LabModelCreate(VirtualModel*, void*, json_t* data, VirtualDevice* device)
{
  // The harness's own device keeps its inputs pending for their reader ("rp-watch").
  const RemotePointsState* state = RemotePoints_GetState();
  bool harness = false;
  if (state && *state->lab.name) {
    const uuid id = LabDeviceId(state->lab.name);
    harness = uuid_Compare(&id, &device->id) == 0;
  }
  device->pendingChanged = harness ? nullptr : TakeReceived;
  const json_t* points = json_object_get(data, "points");
  for (size_t i = 0; i < json_array_size(points); ++i) {
    json_t* point = json_array_get(points, i);
    const char* name = json_string_value(json_object_get(point, "name"));
    if (name && VirtualDevice_GetPoint(device, name, nullptr) == 0) continue;
    if (VirtualDevice_CreatePoint(device, json_deep_copy(point), nullptr) != 0)
      VLOG(VLOG_LEVEL_WRN, kTag, "RemotePoints: rp-dev: point %d failed", int(i));
  }
  return 0;
}
