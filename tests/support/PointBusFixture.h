// The point bus on its own: a message transport with a network device and a core session (no
// link), the worker and the timers, the manager started on its sessions in a temporary working
// folder on the driven clock, and a test model whose devices take their points from
// "data": {"points": [<point JSON>, ...]}.
#pragma once

#include <gtest/gtest.h>
#include <jansson.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "Libs/Communication/ComValue.h"
#include "Libs/File.h"
#include "Libs/Gate.h"
#include "Libs/JSON/JSON.h"
#include "Libs/OwnerTrust/OwnerTrust_Authorize.h"
#include "Libs/Platform.h"
#include "Libs/Scheduler.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/wCom/Client/CloudClientNetwork.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComSession.h"
#include "Libs/wCom/wComTransport.h"
#include "LogCapture.h"
#include "PointBusStart.h"
#include "TestSupport.h"
#include "core/VornCore.h"

namespace points_test {

inline ComValue Value(const char* text)
{
  ComValue v;
  ComValue_Clear(&v);
  EXPECT_GT(ComValue_Parse(text, &v), 0) << text;
  return v;
}

inline std::string Text(const ComValue& v) { return ComValue_ToString(&v); }

// Compact with sorted keys; "none" for no value.
inline std::string Compact(const json_t* v)
{
  if (!v) return "none";
  char* text = json_dumps(v, JSON_COMPACT | JSON_SORT_KEYS | JSON_ENCODE_ANY);
  std::string s = text ? text : "";
  free(text);
  return s;
}

inline json_t* Json(const std::string& text)
{
  json_error_t error;
  json_t* value = json_loads(text.c_str(), JSON_DECODE_ANY, &error);
  EXPECT_NE(value, nullptr) << text << ": " << error.text;
  return value;
}

inline json_t* LoadJson(const std::string& path)
{
  json_error_t error;
  return json_load_file(path.c_str(), 0, &error);
}

// A model whose create slot makes the points listed in "data" (points already there are
// kept) and whose destroy slot removes every point of the device.
struct TestModel {
  VirtualModel* model = nullptr;
  int creates = 0;
  int destroys = 0;
  std::vector<int> createResults;   // results of the next create calls, in order; then 0
  std::vector<int> destroyResults;  // the same for destroy
  std::vector<std::string> createdWith;

  static int Next(std::vector<int>& results)
  {
    if (results.empty()) return 0;
    const int result = results.front();
    results.erase(results.begin());
    return result;
  }

  static int Create(VirtualModel*, void* owner, json_t* data, VirtualDevice* device)
  {
    auto* m = static_cast<TestModel*>(owner);
    m->creates++;
    m->createdWith.push_back(Compact(data));
    if (const int result = Next(m->createResults); result != 0) return result;
    size_t i;
    json_t* point;
    json_array_foreach(json_object_get(data, "points"), i, point)
    {
      const char* name = json_string_value(json_object_get(point, "name"));
      if (name && VirtualDevice_GetPoint(device, name, nullptr) == 0) continue;
      VirtualDevice_CreatePoint(device, json_deep_copy(point), nullptr);
    }
    return 0;
  }

  static int Destroy(void* owner, const char* id)
  {
    auto* m = static_cast<TestModel*>(owner);
    m->destroys++;
    if (const int result = Next(m->destroyResults); result != 0) return result;
    VirtualDevice* device = nullptr;
    if (VirtualManager_GetDeviceByID(id, &device) == 0)
      while (auto* point = static_cast<VirtualPoint*>(LinkedList_GetFirst(&device->points)))
        VirtualDevice_DestroyPoint(device, &point);
    return 0;
  }

  VirtualModel* Register(const char* typeName = "TEST", const char* kind = "device")
  {
    model = VirtualManager_RegisterModel(this, kind, typeName, "Test device");
    if (model) {
      model->create = Create;
      model->destroy = Destroy;
    }
    return model;
  }
};

class PointBus : public ::testing::Test {
protected:
  static constexpr const char* kNetwork = "UUID(0511f1e8-1169-4bcb-a59b-a6ef7c3eeb38)";
  static constexpr const char* kNode = "UUID(bbbbbbbb-0000-4000-8000-00000000000b)";

  vorn_test::TempRoot root_;
  vorn_test::ManualClock clock_;
  vorn_test::LogCapture log_;
  wComTransport* transport_ = nullptr;
  CloudClientNetwork network_{};
  CloudClientSession core_{};

  void SetUp() override
  {
    VornCore_ResetRecord(nullptr);
    // An unowned device with ownership's gate: ordinary requests are admitted.
    OwnerTrust_InstallGate();
    StateMachineWorker_Initialize();
    ASSERT_EQ(Scheduler_Initialize(), 0);
    ASSERT_EQ(wComTransport_InitializePtr(&transport_), 0);
    const ComValue node = Value(kNode), network = Value(kNetwork), core = Value("STRING(Core)");
    ASSERT_EQ(wComTransport_CreateDevice(transport_, &node, &network, &network_.device), 0);
    ASSERT_EQ(wComDevice_CreateSession(network_.device, nullptr, &core, nullptr, nullptr, &core_.session), 0);
    // Modules beside the bus (replay, the services) still find the network and the core.
    g_CloudNetwork = &network_;
    g_VornCore.coreSession = &core_;
    ASSERT_EQ(VirtualManager_InitializeOn(DeviceSession(network_.device), CoreSession(core_.session)), 0);
  }

  // The bus's session on a network device, as the manager's own start makes it.
  static wComSession* DeviceSession(wComDevice* device)
  {
    wComSession* session = vorn_test::PointBusDeviceSession(device);
    EXPECT_NE(session, nullptr);
    return session;
  }
  // The bus's user-interface session, spawned on a core session.
  static wComSession* CoreSession(wComSession* core)
  {
    wComSession* session = vorn_test::PointBusCoreSession(core);
    EXPECT_NE(session, nullptr);
    return session;
  }

  void TearDown() override
  {
    g_File_AtomicStepHook = nullptr;
    VirtualManager_Dispose();
    TimeSeriesRegistry_Dispose();
    g_VornCore.coreSession = nullptr;
    g_CloudNetwork = nullptr;
    wComDevice_DestroySession(network_.device, core_.session);
    wComTransport_DisposePtr(&transport_);
    Scheduler_Dispose();
    StateMachineWorker_Dispose();
    Gate_Install(nullptr);
    VornCore_ResetRecord(nullptr);
  }

  static uint64_t Now() { return uint64_t(Platform_MonotonicMS()); }

  // The timers' task, run by hand.
  static void RunTimers()
  {
    for (LinkedListNode* n = g_StateMachineWorker.tasks.first; n; n = n->next) {
      auto* task = static_cast<StateMachineTask*>(n->item);
      if (task->callback == Scheduler_Work && !task->deleted) Scheduler_Work(task, Now());
    }
  }

  // One work pass of the manager at the clock's time.
  static void Pass() { VirtualManager_Work(g_VirtualManager->task, Now()); }

  // Advances the clock in steps, running the timers and a manager pass after each.
  void Run(uint64_t ms, uint64_t step = 10)
  {
    for (uint64_t done = 0; done < ms;) {
      const uint64_t d = std::min(step, ms - done);
      clock_.advance(int64_t(d));
      done += d;
      RunTimers();
      Pass();
    }
  }

  // A device of the model made from a point list; its file is written at set-up.
  static VirtualDevice* MakeDevice(const char* id, const char* name, const std::string& points,
                                   const char* typeName = "TEST")
  {
    json_t* json =
        Json(std::string(R"j({"id":")j") + id + R"j(","name":")j" + name + R"j(","data":{"points":)j" + points + "}}");
    VirtualDevice* device = nullptr;
    EXPECT_EQ(VirtualManager_CreateDevice(typeName, json, &device), 0) << name;
    json_decref(json);
    return device;
  }

  static VirtualPoint* PointOf(VirtualDevice* device, const char* name)
  {
    VirtualPoint* point = nullptr;
    EXPECT_EQ(VirtualDevice_GetPoint(device, name, &point), 0) << name;
    return point;
  }

  static std::string DeviceFile(const char* id, const char* typeName = "TEST")
  {
    return std::string("virtual/") + id + "." + typeName;
  }
};

}  // namespace points_test
