// The controller's own service: its start registers the feature services in their fixed
// order, its stop disposes them in the stop order and leaves the hardware and Modbus
// services (and the modules without a service) running; a second start gives every
// service one session again. The module table's walk: a stop and a start leave every module
// as the first start did, an installed bundle's logic working again.
#include "VornController.h"

#include "Libs/Args.h"
#include "Libs/Bundles/BundleManager.h"
#include "Libs/OwnerTrust/OwnerTrust_Module.h"
#include "Libs/Replay/Replay.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/Services/Service.h"
#include "Libs/Services/Services.h"
#include "Libs/VLog/VLog.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "Libs/wCom/wComSession.h"
#include "core/VornCore.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "PointBusFixture.h"
#include "TestSupport.h"
#include "../../bundles/BundleFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

namespace {

std::vector<std::string> Names()
{
  std::vector<std::string> names;
  for (LinkedListNode* n = Services_GetList()->first; n; n = n->next)
    names.emplace_back(static_cast<Service*>(n->item)->name);
  return names;
}

// Names of the services whose sessions were closed, in that order.
std::vector<std::string> s_closed;

int SessionEvent(EventHooks*, int key, EventHook* hook, void*)
{
  if (key == wComSession_Event_DISPOSED) s_closed.emplace_back(static_cast<const char*>(hook->userData));
  return 0;
}

void WatchSessions()
{
  for (LinkedListNode* n = Services_GetList()->first; n; n = n->next) {
    auto* service = static_cast<Service*>(n->item);
    ASSERT_NE(service->session, nullptr) << service->name;
    EventHooks_Hook(&service->session->hooks, service->name, SessionEvent);
  }
}

// Spawned sessions of the core session whose channel is a service's UUID.
int ServiceSessions()
{
  int count = 0;
  for (LinkedListNode* n = g_VornCore.coreSession->session->spawned.first; n; n = n->next)
    count += static_cast<wComSession*>(n->item)->channel.type == ComValue_Type_UUID;
  return count;
}

// What the modules leave registered: services (started or not), the core session's spawned
// sessions, worker tasks, point bus models and devices. Sorted where a kept module's entries
// may stand before those made anew.
struct Registered {
  std::vector<std::string> services, sessions, tasks, models, devices;
  bool operator==(const Registered&) const = default;
};

std::vector<std::string> Sorted(std::vector<std::string> texts)
{
  std::sort(texts.begin(), texts.end());
  return texts;
}

// Taken once the services framework started every enabled service.
Registered Snapshot()
{
  const auto settled = [] {
    for (LinkedListNode* n = Services_GetList()->first; n; n = n->next)
      if (auto* service = static_cast<Service*>(n->item); service->enabled != service->started) return false;
    return true;
  };
  EXPECT_TRUE(vorn_test::WaitUntil(settled, 10000, [] { StateMachineWorker_Work(nullptr); }));
  Registered r;
  for (LinkedListNode* n = Services_GetList()->first; n; n = n->next) {
    auto* service = static_cast<Service*>(n->item);
    r.services.push_back(std::string(service->name) + (service->started ? " started" : " stopped"));
  }
  for (LinkedListNode* n = g_VornCore.coreSession->session->spawned.first; n; n = n->next)
    r.sessions.emplace_back(ComValue_ToString(&static_cast<wComSession*>(n->item)->channel));
  for (LinkedListNode* n = g_StateMachineWorker.tasks.first; n; n = n->next)
    if (auto* task = static_cast<StateMachineTask*>(n->item); !task->deleted) r.tasks.emplace_back(task->name.text);
  for (LinkedListNode* n = g_VirtualManager->models.first; n; n = n->next)
    r.models.emplace_back(static_cast<VirtualModel*>(n->item)->typeName);
  for (LinkedListNode* n = g_VirtualManager->devices.first; n; n = n->next)
    r.devices.emplace_back(static_cast<VirtualDevice*>(n->item)->id.text);
  r.sessions = Sorted(r.sessions);
  r.tasks = Sorted(r.tasks);
  r.models = Sorted(r.models);
  r.devices = Sorted(r.devices);
  return r;
}

void PrintTo(const Registered& r, std::ostream* out)
{
  for (const auto* list : {&r.services, &r.sessions, &r.tasks, &r.models, &r.devices}) {
    *out << "\n ";
    for (const std::string& text : *list)
      *out << " [" << text << "]";
  }
}

}  // namespace

TEST(ControllerService, StartsTheFeatureServicesInOrderAndStopsThemInTheStopOrder)
{
  vorn_test::TempRoot root;
  VLog_Initialize();
  // No router listens on port 1: the core session exists all the same.
  const char* argv[] = {"VornController", "rp-router=127.0.0.1", "rp-router-port=1", "mac-interface=lo"};
  Args_Init(4, const_cast<char**>(argv));
  ASSERT_EQ(VornController_Init(), 0);
  ASSERT_NE(g_VornCore.coreSession, nullptr);
  Service* controller = g_VornController.service;
  ASSERT_NE(controller, nullptr);
  EXPECT_EQ(Names(), std::vector<std::string>{"VornController"});

  ASSERT_EQ(Service_Start(controller), 0);
  const std::vector<std::string> started = {"VornController", "Hardware",  "Calendar", "BNS",     "Logics",
                                            "Oled",           "Spotprice", "Weather",  "Metrics", "Report",
                                            "Notification",   "MCP",       "Modbus",   "Shelly"};
  EXPECT_EQ(Names(), started);
  EXPECT_EQ(ServiceSessions(), int(started.size()));
  EXPECT_EQ(g_VornCore.button, &g_VornController.button);
  EXPECT_NE(OwnerTrust_GetModule(), nullptr);
  WatchSessions();

  s_closed.clear();
  ASSERT_EQ(Service_Stop(controller), 0);
  EXPECT_EQ(s_closed, (std::vector<std::string>{"MCP", "Notification", "Report", "Metrics", "Weather", "Spotprice",
                                                "Oled", "Logics", "BNS", "Calendar", "Shelly", "Modbus"}));
  EXPECT_EQ(Names(), (std::vector<std::string>{"VornController", "Hardware"}));
  EXPECT_EQ(g_VornCore.button, nullptr);
  // Disposed modules are made anew; the ones left running exist already.
  EXPECT_EQ(TimeSeriesRegistry_Initialize(), 0);
  TimeSeriesRegistry_Dispose();
  EXPECT_EQ(Replay_Initialize(), 1);
  EXPECT_EQ(Bundles_Initialize(), 1);
  EXPECT_NE(OwnerTrust_GetModule(), nullptr);

  // Started again: the kept services stay where they are, the others come back after them,
  // each with one session.
  ASSERT_EQ(Service_Start(controller), 0);
  EXPECT_EQ(Names(), started);
  EXPECT_EQ(ServiceSessions(), int(started.size()));

  ASSERT_EQ(Service_Stop(controller), 0);
  VornController_Dispose();
  Args_Dispose();
  VLog_Shutdown();
}

TEST(ControllerService, AStopAndAStartLeaveEveryModuleAsTheFirstStartDid)
{
  constexpr const char* kApp = "5a3c1e2d-0000-4000-8000-0000000000b1";
  vorn_test::TempRoot root;
  VLog_Initialize();
  const char* argv[] = {"VornController", "rp-router=127.0.0.1", "rp-router-port=1", "mac-interface=lo"};
  Args_Init(4, const_cast<char**>(argv));
  // A bundle trusted by the master key, whose logic passes "In" to "Out".
  auto& master = bundles_test::MasterPair::Get();
  vorn_test::WriteFile(root.device(ComPublicKey_GetMasterKeyPath()), vorn_test::ReadFile(master.record));
  std::filesystem::create_directories("app");
  vorn_test::WriteFile("app/manifest.json",
                       std::string(R"({"uuid":")") + kApp + R"(","name":"Walk","version":"1.0.0"})");
  vorn_test::WriteFile(
      "app/Plant.logic",
      logics_test::Document(logics_test::Block(1, 4, R"("constant":{"Scope":3,"Name":"In"})") + "," +
                                logics_test::Block(2, 5,
                                                   R"("constant":{"Scope":3,"Name":"Out"},"input":[)" +
                                                       logics_test::Input("DEC", "Input", "Output", 1) + "]"),
                            kApp, "Plant"));
  std::filesystem::create_directories("bundles");
  ASSERT_EQ(bundles_test::KeyTool({"bundle", master.der, master.record, "app", "bundles/walk.bundle", "--publisher-key",
                                   master.publisher}),
            0);
  // The logic turns its output: a value written to "In" reaches "Out".
  const auto turns = [&](const char* value) {
    VirtualDevice* device = nullptr;
    VirtualPoint *in = nullptr, *out = nullptr;
    if (VirtualManager_GetDeviceByID(kApp, &device) != 0 || VirtualDevice_GetPoint(device, "In", &in) != 0 ||
        VirtualDevice_GetPoint(device, "Out", &out) != 0)
      return false;
    const ComValue written = points_test::Value(value);
    if (VirtualPoint_WriteValue(in, &written) != VirtualPoint_TAKEN) return false;
    const std::string expected = points_test::Text(written);
    return vorn_test::WaitUntil([&] { return points_test::Text(out->value) == expected; }, 10000,
                                [] { StateMachineWorker_Work(nullptr); });
  };

  ASSERT_EQ(VornController_Init(), 0);
  Service* controller = g_VornController.service;
  ASSERT_EQ(Service_Start(controller), 0);
  const Registered first = Snapshot();
  ASSERT_NE(std::find(first.devices.begin(), first.devices.end(), kApp), first.devices.end());
  EXPECT_TRUE(turns("DOUBLE(2.5)"));

  ASSERT_EQ(Service_Stop(controller), 0);
  ASSERT_EQ(Service_Start(controller), 0);
  EXPECT_EQ(Snapshot(), first);
  EXPECT_TRUE(turns("DOUBLE(4.5)"));

  ASSERT_EQ(Service_Stop(controller), 0);
  VornController_Dispose();
  Args_Dispose();
  VLog_Shutdown();
}
