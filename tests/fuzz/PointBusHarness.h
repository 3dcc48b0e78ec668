// The point bus for the fuzz harnesses: a transport with the cloud network's device (node
// UUID(bbbb...0b) on network UUID(0511...38)) and its core session, the worker and the
// timers on a manual clock, in a scratch folder. Start() brings the manager up once with a
// test model "TEST" (points from "data") and sets it back to two devices for each input;
// Stop() lets the transport drop what the input queued.
#pragma once

#include <jansson.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "Libs/Communication/ComMessage.h"
#include "Libs/OwnerTrust/OwnerTrust_Authorize.h"
#include "Libs/Platform.h"
#include "Libs/Scheduler.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VirtualDevice/RemotePoints.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/wCom/Client/CloudClientNetwork.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComDevice_Record.h"
#include "Libs/wCom/wComSession.h"
#include "Libs/wCom/wComTransport.h"
#include "../support/PointBusStart.h"
#include "ScratchFolder.h"
#include "core/VornCore.h"

namespace fuzz_points {

constexpr const char* kNode = "UUID(bbbbbbbb-0000-4000-8000-00000000000b)";
constexpr const char* kNetwork = "UUID(0511f1e8-1169-4bcb-a59b-a6ef7c3eeb38)";
constexpr const char* kPeer = "UUID(aaaaaaaa-0000-4000-8000-00000000000a)";
constexpr const char* kDeviceA = "aaaaaaaa-1111-4111-8111-000000000001";
constexpr const char* kDeviceB = "bbbbbbbb-2222-4222-8222-000000000002";

inline ComValue Value(const char* text)
{
  ComValue v;
  ComValue_Clear(&v);
  ComValue_Parse(text, &v);
  return v;
}

inline int CreatePoints(VirtualModel*, void*, json_t* data, VirtualDevice* device)
{
  size_t i;
  json_t* point;
  json_array_foreach(json_object_get(data, "points"), i, point)
  {
    if (i >= 16) break;
    const char* name = json_string_value(json_object_get(point, "name"));
    if (name && VirtualDevice_GetPoint(device, name, nullptr) == 0) continue;
    json_t* copy = json_deep_copy(point);
    json_object_del(copy, "logInterval");  // series files are fuzzed on their own
    VirtualDevice_CreatePoint(device, copy, nullptr);
  }
  return 0;
}

inline int DestroyPoints(void*, const char* id)
{
  VirtualDevice* device = nullptr;
  if (VirtualManager_GetDeviceByID(id, &device) != 0) return -1;
  while (auto* point = static_cast<VirtualPoint*>(LinkedList_GetFirst(&device->points)))
    VirtualDevice_DestroyPoint(device, &point);
  return 0;
}

struct Bus {
  wComTransport* transport = nullptr;
  CloudClientNetwork network{};
  CloudClientSession core{};

  static Bus& Get()
  {
    static Bus s_bus;
    return s_bus;
  }

  Bus()
  {
    fuzz_support::EnterScratchFolder();
    static const std::string root = (std::filesystem::current_path() / "root").string();
    std::filesystem::create_directories(root);
    setenv("VORN_ROOT", root.c_str(), 1);
    Platform_UseManualClock(1767225600000, 1000000);
    // An unowned device with ownership's gate: ordinary requests are admitted.
    OwnerTrust_InstallGate();
    StateMachineWorker_Initialize();
    Scheduler_Initialize();
    wComTransport_InitializePtr(&transport);
    const ComValue node = Value(kNode), net = Value(kNetwork), core = Value("STRING(Core)");
    wComTransport_CreateDevice(transport, &node, &net, &network.device);
    g_CloudNetwork = &network;
    wComDevice_CreateSession(network.device, nullptr, &core, nullptr, nullptr, &this->core.session);
    g_VornCore.coreSession = &this->core;
  }

  static uint64_t Now() { return uint64_t(Platform_MonotonicMS()); }

  // Takes what waits to be sent, as a link would.
  void Drain(uint64_t now)
  {
    static std::array<uint8_t, ComMessage_MAX_SIZE> s_storage{};
    for (int i = 0; i < 64; ++i) {
      ComMessage out;
      ComMessage_Clear(&out);
      Buffer_Set(&out.body, s_storage.data(), uint32_t(s_storage.size()));
      if (wComTransport_NextMessage(transport, &out, now) != 1) break;
    }
  }

  // No session of the bus sends keepalives: each would queue a message at every pass of the
  // clock below and keep the queue from ever emptying (the sessions' own traffic is fuzzed
  // by the stack harnesses).
  void QuietKeepalives()
  {
    for (LinkedListNode* d = transport->devices.first; d; d = d->next)
      for (LinkedListNode* n = static_cast<wComDevice*>(d->item)->sessions.first; n; n = n->next)
        static_cast<wComSession*>(n->item)->nextKeepalive = UINT64_MAX;
  }

  // Sends what the manager queued and lets the transport drop it, retries and all, so that
  // an input leaves nothing behind for the next one.
  void Flush()
  {
    QuietKeepalives();
    for (int i = 0; i < 3 || (i < 40 && transport->queue.count > 0); ++i) {
      Platform_AdvanceManualClock(6000);
      Drain(Now());
      wComTransport_Work(transport, Now());
    }
  }
};

// What an input may change of a test device and what the next input would meet: its
// description, bindings and pending saves, each point's values, texts, connections and pulse,
// and the device file (which holds the settings; a changed one raises the save urgency until
// saved). Times, turns and caches are left out. Compared without building anything but the
// short text of the points.
struct DeviceState {
  json_t* json = nullptr;  // copies
  json_t* bindings = nullptr;
  std::string points;
  std::string file;

  static std::string Points(VirtualDevice* device)
  {
    std::string text = std::to_string(device->saveUrgency) + ' ' + std::to_string(device->pointsUrgency) +
                       (device->pendingChanged ? " told" : "") + (device->modelData ? " data" : "");
    const auto add = [&text](const char* part) { (text += '\n') += part ? part : "-"; };
    for (LinkedListNode* n = device->points.first; n; n = n->next) {
      auto* point = static_cast<VirtualPoint*>(n->item);
      add(point->name);
      add(ComValue_ToString(&point->value));
      add(ComValue_ToString(&point->pending));
      add(point->unit);
      add(point->description);
      text += {char('0' + point->direction), char('0' + point->firstRead), char('0' + point->mcp),
               char('0' + point->saveUrgency)};
      for (int i = 0; i < point->slotsUsed; ++i)
        add(VirtualPoint_Slots(point)[i].destination);
      if (const VirtualPoint_Cold* cold = point->cold) {
        for (const ComValue* value : {&cold->pulse, &cold->defaultValue, &cold->lastReceived})
          add(ComValue_ToString(value));
        text += {char('0' + (cold->pulseEnd != 0)), char('0' + cold->pulseUnread)};
      }
    }
    return text;
  }

  void Take(VirtualDevice* device, const std::string& path)
  {
    Clear();
    json = json_deep_copy(device->json);
    bindings = json_deep_copy(device->bindings);
    points = Points(device);
    file = fuzz_support::ReadFile(path.c_str());
  }

  bool Same(VirtualDevice* device, const std::string& path) const
  {
    const auto equal = [](json_t* a, json_t* b) { return a == b || (a && b && json_equal(a, b)); };
    return equal(json, device->json) && equal(bindings, device->bindings) && Points(device) == points &&
           fuzz_support::ReadFile(path.c_str()) == file;
  }

  void Clear()
  {
    json_decref(json);
    json_decref(bindings);
    *this = DeviceState{};
  }
};

// The two test devices and how each was when made.
struct TestDevice {
  const char* id;
  VirtualDevice* device;
  std::string file;  // the device file, in the working folder
  DeviceState made;
};

inline std::array<TestDevice, 2>& TestDevices()
{
  static std::array<TestDevice, 2> s_devices{TestDevice{kDeviceA, nullptr, {}, {}},
                                             TestDevice{kDeviceB, nullptr, {}, {}}};
  return s_devices;
}

// Whether both test devices are there as they were made.
inline bool TestDevicesSame()
{
  for (TestDevice& test : TestDevices()) {
    VirtualDevice* device = nullptr;
    if (!test.device || VirtualManager_GetDeviceByID(test.id, &device) != 0 || device != test.device ||
        !test.made.Same(device, test.file))
      return false;
  }
  return true;
}

// Makes the test devices that are not there, each noted as it was made.
inline void MakeTestDevices()
{
  for (TestDevice& test : TestDevices()) {
    if (test.device) continue;
    json_t* json =
        json_pack("{s:s, s:s, s:{s:[{s:s, s:i, s:i}, {s:s, s:i}, {s:s, s:i, s:i, s:s, s:s}]}}", "id", test.id, "name",
                  test.id, "data", "points", "name", "out", "type", 7, "direction", 1, "name", "in", "type", 10, "name",
                  "pulse", "type", 9, "direction", 1, "pulse", "BOOL(True)", "default", "BOOL(False)");
    if (VirtualManager_CreateDevice("TEST", json, &test.device) == VirtualManager_CREATED) {
      char file[128];
      std::snprintf(file, sizeof file, VirtualDevice_FILE_FORMAT, VirtualManager_FOLDER, test.device->id.text,
                    test.device->model->typeName);
      test.file = file;
      test.made.Take(test.device, test.file);
    } else {
      test.device = nullptr;
    }
    json_decref(json);
  }
}

// The manager is brought up once with the test model and the two test devices; each input
// then starts from them alone, a fresh exchange and an empty update queue, and Stop frees
// what the input made, so no allocation outlives its input (libFuzzer re-runs such inputs
// with its leak scan). The test devices are made again only after an input changed one.
inline void Start()
{
  static const bool up = [] {
    Bus& bus = Bus::Get();
    if (vorn_test::StartPointBus(bus.network.device, bus.core.session) != 0) return false;
    VirtualModel* model = VirtualManager_RegisterModel(nullptr, "device", "TEST", "Test device");
    if (!model) return false;
    model->create = CreatePoints;
    model->destroy = DestroyPoints;
    fuzz_support::EmptyFolder(VirtualManager_FOLDER);
    MakeTestDevices();
    return true;
  }();
  VirtualManager* manager = g_VirtualManager;
  if (!up || !manager) return;
  RemotePoints_Initialize(manager->deviceSession);
  manager->heartbeatTime = 0;
  manager->lastAuthorizedRequest = 0;
  manager->devicesHashDirty = 1;
  manager->updateHead = manager->updateTail = manager->updateCount = 0;
  manager->unansweredSends = 0;
  manager->lastSend = 0;
}

// Lets the transport drop what the input queued, then frees the input's devices (the test
// devices too when one changed: both are made again in order), the lab model the exchange
// may have registered, the exchange and the folder's other files.
inline void Stop()
{
  Bus::Get().Flush();
  VirtualManager* manager = g_VirtualManager;
  if (!manager) return;
  const bool keep = TestDevicesSame();
  for (LinkedListNode* n = manager->devices.first; n;) {
    auto* device = static_cast<VirtualDevice*>(n->item);
    n = n->next;
    if (!keep || (device != TestDevices()[0].device && device != TestDevices()[1].device))
      VirtualManager_DestroyDevice(&device, 0);
  }
  if (!keep)
    for (TestDevice& test : TestDevices())
      test.device = nullptr;
  while (VirtualModel* lab = VirtualManager_GetModel(RemotePoints_LAB_MODEL))
    VirtualManager_UnregisterModel(lab);
  RemotePoints_Dispose();
  if (keep)
    fuzz_support::EmptyFolder(VirtualManager_FOLDER, {std::filesystem::path(TestDevices()[0].file).filename().c_str(),
                                                      std::filesystem::path(TestDevices()[1].file).filename().c_str()});
  else
    fuzz_support::EmptyFolder(VirtualManager_FOLDER);
  // Here rather than at the next start: an input that allocates more than it frees gets a
  // leak scan of its own.
  MakeTestDevices();
}

// A received JSON request as the session hands it over.
inline ComMessage Request(const std::string& method, const char* from = kPeer, const char* network = kNetwork)
{
  ComMessage m;
  ComMessage_Clear(&m);
  ComValue_SetString(&m.method, method.substr(0, 127).c_str(), 1);
  m.type = ComMessage_Type_Request;
  m.src = Value(from);
  m.network = Value(network);
  return m;
}

// Splits the input into lines; calls fn(line) for at most `most` of them.
template <typename Fn>
void ForEachLine(const uint8_t* data, size_t size, int most, Fn&& fn)
{
  const std::string input(reinterpret_cast<const char*>(data), size);
  size_t at = 0;
  for (int n = 0; n < most && at <= input.size(); ++n) {
    size_t end = input.find('\n', at);
    if (end == std::string::npos) end = input.size();
    fn(input.substr(at, end - at));
    at = end + 1;
  }
}

// Lines "<method>\t<JSON body>" (no tab: "{}") as received requests: fn(message, body, plain),
// where a line starting "!" arrives unencrypted. The body may be none; it is released after.
template <typename Fn>
void ForEachRequest(const uint8_t* data, size_t size, int most, Fn&& fn)
{
  ForEachLine(data, size, most, [&](const std::string& line) {
    const bool plain = !line.empty() && line[0] == '!';
    const std::string text = plain ? line.substr(1) : line;
    const size_t tab = text.find('\t');
    const std::string rest = tab == std::string::npos ? "{}" : text.substr(tab + 1);
    json_t* body = json_loadb(rest.data(), rest.size(), JSON_DECODE_ANY, nullptr);
    ComMessage message = Request(text.substr(0, tab));
    message.cryptography.AES_Decrypted = plain ? 0 : 1;
    fn(message, body, plain);
    json_decref(body);
  });
}

}  // namespace fuzz_points
