// The controller's own service: its start registers the feature services in their fixed
// order, its stop disposes them in the stop order and leaves the hardware and Modbus
// services (and the modules without a service) running; a second start gives every
// service one session again.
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
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <string>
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
