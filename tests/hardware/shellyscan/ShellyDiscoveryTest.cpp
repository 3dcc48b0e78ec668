// The Shelly discovery on networks of its own: each test moves its program into a network
// namespace it makes (so nothing reaches the host's networks), adds interfaces there and
// switches the discovery on. Subnet rules from the interface addresses; a device found by
// mDNS (python3-zeroconf announcing on a veth pair) and by the subnet sweep.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include "PointBusFixture.h"
#include "../shelly/ShellyEmulator.h"
#include "ChildProcess.h"
#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/Services/Service.h"
#include "Libs/Services/Services.h"
#include "Libs/Settings.h"
#include "Libs/Shelly/ShellyDevice.h"
#include "Libs/Shelly/ShellyService.h"
#include "NetPeers.h"

namespace {

using points_test::Compact;
using points_test::Json;

// Into a network namespace of this test program's own, with discovery switched on there.
bool OwnNetwork()
{
  if (unshare(CLONE_NEWNET) != 0) return false;
  setenv(Settings_SHELLY_DISCOVERY_ENV, "1", 1);
  return net_test::Run("ip link set lo up") == 0;
}

std::set<std::string> Subnets(ShellyService* service)
{
  std::set<std::string> out;
  for (int s = 0; s < service->subnetCount; ++s) {
    const ShellySubnet& subnet = service->subnets[s];
    out.insert(std::string(subnet.prefix) + " " + std::to_string(subnet.next) + "-" + std::to_string(subnet.last) +
               " own " + std::to_string(subnet.own));
  }
  return out;
}

TEST(ShellySubnets, OnlyPrivateRangesAndTheOwn24OfWiderOnes)
{
  if (!OwnNetwork()) GTEST_SKIP() << "no network namespace can be made here (needs root)";
  const struct {
    const char* name;
    const char* address;
    bool up;
  } interfaces[] = {
      {"d1", "192.168.1.20/24", true}, {"d2", "10.0.5.7/16", true},     {"d3", "100.64.0.2/10", true},
      {"d4", "172.16.9.130/25", true}, {"d5", "192.168.3.5/32", true},  {"d6", "192.168.4.1/24", false},
      {"d7", "172.32.0.1/24", true},   {"d8", "192.168.1.99/24", true},
  };
  for (const auto& i : interfaces)
    ASSERT_EQ(
        0, net_test::Run(std::string("ip link add ") + i.name + " type veth peer name p" + i.name + " && ip addr add " +
                         i.address + " dev " + i.name + (i.up ? std::string(" && ip link set ") + i.name + " up" : "")))
        << i.name;
  auto service = std::make_unique<ShellyService>();
  EXPECT_EQ(3, ShellyService_DetectSubnets(service.get()));
  EXPECT_EQ((std::set<std::string>{"192.168.1. 1-254 own 20", "10.0.5. 1-254 own 7", "172.16.9. 129-254 own 130"}),
            Subnets(service.get()));
  // Switched off, nothing is read.
  setenv(Settings_SHELLY_DISCOVERY_ENV, "0", 1);
  EXPECT_EQ(0, ShellyService_DetectSubnets(service.get()));
}

// HTTP clients waiting for an answer (the others, finished or aborted, free themselves on
// their next turn) and all those not yet freed.
int Clients(bool waitingOnly)
{
  int count = 0;
  for (LinkedListNode* n = g_StateMachineWorker.tasks.first; n; n = n->next) {
    const auto* task = static_cast<StateMachineTask*>(n->item);
    if (task->deleted || task->callback != SimpleHTTPClient_Work) continue;
    const auto* client = static_cast<const SimpleHTTPClient*>(task->owner);
    if (!waitingOnly || (!client->aborted && client->state != SIMPLEHTTP_STATE_FINISHED)) count++;
  }
  return count;
}

class ShellyDiscovery : public points_test::PointBus {
protected:
  void SetUp() override
  {
    if (!OwnNetwork()) GTEST_SKIP() << "no network namespace can be made here (needs root)";
    // The controller on veth0, the device behind veth1.
    ASSERT_EQ(0, net_test::Run("ip link add veth0 type veth peer name veth1 && "
                               "ip addr add 192.168.77.1/24 dev veth0 && ip addr add 192.168.77.50/32 dev veth1 && "
                               "ip link set veth0 up && ip link set veth1 up && "
                               "ip link set veth0 multicast on && ip link set veth1 multicast on && "
                               "ip route add 224.0.0.0/4 dev veth0"));
    PointBus::SetUp();
    ASSERT_EQ(0, Services_InitializeGlobal());
    ASSERT_EQ(0, ShellyService_Initialize());
    ASSERT_EQ(0, g_ShellyService->service->start(g_ShellyService->service->context));
    ASSERT_EQ(1, g_ShellyService->mdnsOpen);
  }
  void TearDown() override
  {
    if (!g_ShellyService) return;
    // The service's end leaves no probe or device request behind.
    ShellyService_Dispose();
    EXPECT_EQ(0, Clients(true));
    SimpleHTTPClient_DisposeAll();  // as the program's end does
    Services_DisposeGlobal();
    PointBus::TearDown();
  }
  bool RunUntil(const std::function<bool()>& done, int64_t step = 10)
  {
    return shelly_test::Run(clock_, done, step, 30000);
  }
};

TEST_F(ShellyDiscovery, MdnsAndTheSweepFindTheDevice)
{
  vorn_test::ChildProcess emulator, announcer;
  ASSERT_TRUE(
      emulator.Start({"/usr/bin/python3", std::string(VORN_SOURCE_DIR) + "/tests/hardware/shelly/shelly_emulator.py",
                      "192.168.77.50", "80", "plus1pm", "C8F09E8A1B2C"}));
  ASSERT_TRUE(emulator.WaitFor("ready", 20000));
  ASSERT_TRUE(
      announcer.Start({"/usr/bin/python3", std::string(VORN_SOURCE_DIR) + "/tests/hardware/shellyscan/announce.py",
                       "shellyplus1pm-8a1b2c", "shellyplus1pm-8a1b2c", "192.168.77.50"}));
  ASSERT_TRUE(announcer.WaitFor("ready", 20000));
  json_t* json = Json(R"({"name":"Garage","data":{"mac":"C8F09E8A1B2C","gen":2,"model":"SNSW-001P16EU"}})");
  VirtualDevice* device = nullptr;
  ASSERT_EQ(0, VirtualManager_CreateDevice(Shelly_TYPE_NAME, json, &device));
  json_decref(json);
  auto* driver = static_cast<ShellyDevice*>(device->modelData);
  // The background query's answer names the device by the end of its MAC.
  ASSERT_TRUE(RunUntil([&] { return std::string(driver->address) == "192.168.77.50"; }, 100));
  ASSERT_TRUE(RunUntil([&] { return emulator.Count("AUTH GET /rpc/Switch.GetStatus") > 0; }));
  const size_t identities = emulator.Count("GET /shelly\n");
  // A scan sweeps 192.168.77.2 to .254 (and the mDNS record) and finds it once.
  json_t* request = Json("{}");
  json_t* first = VirtualManager_Scan(request);
  EXPECT_EQ(json_false(), json_object_get(first, "done"));
  json_decref(first);
  EXPECT_EQ((std::set<std::string>{"192.168.77. 1-254 own 1"}), Subnets(g_ShellyService));
  // Probes time out after 600 ms of the driven clock, which never runs ahead of real time.
  ASSERT_TRUE(RunUntil([&] { return g_ShellyService->foundCount == 1; }, 1));
  ASSERT_TRUE(RunUntil([&] { return g_ShellyService->sweeping == 0; }, 1000));
  json_t* result = VirtualManager_Scan(request);
  json_decref(request);
  EXPECT_EQ(json_true(), json_object_get(result, "done"));
  const json_t* devices = json_object_get(result, "devices");
  ASSERT_EQ(1u, json_array_size(devices)) << Compact(result);
  EXPECT_STREQ("192.168.77.50", json_string_value(json_object_get(json_array_get(devices, 0), "ip")));
  EXPECT_STREQ("Shelly Plus 1PM", json_string_value(json_object_get(json_array_get(devices, 0), "name")));
  json_decref(result);
  EXPECT_GT(emulator.Count("GET /shelly\n"), identities);  // probed by the sweep
}

}  // namespace
