// SHELLY devices and the Shelly service against the emulator (shelly_emulator.py, on port 80
// of a loopback address of its own): points from the catalog, polls, commands, Basic and
// Digest credentials, the MAC check, failures making a device unresolved, scan requests
// with "ips" and the address look-up. The discovery of the host's networks stays off.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>

#include "PointBusFixture.h"
#include "ChildProcess.h"
#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/Services/Service.h"
#include "Libs/Services/Services.h"
#include "Libs/Shelly/ShellyDescriptor.h"
#include "Libs/Shelly/ShellyDevice.h"
#include "Libs/Shelly/ShellyService.h"
#include "NetPeers.h"
#include "ShellyEmulator.h"

namespace {

using points_test::Compact;
using points_test::Json;
using points_test::Text;
using points_test::Value;
using shelly_test::Address;
using shelly_test::Emulator;

constexpr const char* kPlusMac = "C8F09E8A1B2C";
constexpr const char* kGen1Mac = "A4CF12F45A1B";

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

class ShellyBus : public points_test::PointBus {
protected:
  void SetUp() override
  {
    PointBus::SetUp();
    ASSERT_EQ(0, Services_InitializeGlobal());
    ASSERT_EQ(0, ShellyService_Initialize());
    ASSERT_EQ(1, ShellyService_Initialize());
    ASSERT_EQ(0, Service()->start(Service()->context));
  }
  void TearDown() override
  {
    // The service's end leaves no request behind (no pass of the worker follows at exit).
    ShellyService_Dispose();
    EXPECT_EQ(0, Clients(true));
    SimpleHTTPClient_DisposeAll();  // as the program's end does
    Services_DisposeGlobal();
    PointBus::TearDown();
  }
  static ::Service* Service() { return g_ShellyService->service; }

  bool RunUntil(const std::function<bool()>& done, int64_t step = 10)
  {
    return shelly_test::Run(clock_, done, step, 20000);
  }

  VirtualDevice* Create(const char* name, const std::string& data)
  {
    json_t* json = Json(std::string(R"({"name":")") + name + R"(","data":)" + data + "}");
    VirtualDevice* device = nullptr;
    if (VirtualManager_CreateDevice(Shelly_TYPE_NAME, json, &device) != 0) device = nullptr;
    json_decref(json);
    return device;
  }
  static ShellyDevice* Driver(VirtualDevice* device) { return static_cast<ShellyDevice*>(device->modelData); }
  static std::string ValueOf(VirtualDevice* device, const char* name) { return Text(PointOf(device, name)->value); }
  static void Write(VirtualDevice* device, const char* name, const char* value)
  {
    const ComValue v = Value(value);
    VirtualPoint_WriteValue(PointOf(device, name), &v);
  }
  std::string Plus1PM(const std::string& ip, const std::string& extra = "") const
  {
    return std::string(R"({"mac":")") + kPlusMac + R"(","gen":2,"app":"Plus1PM","model":"SNSW-001P16EU")" +
           (ip.empty() ? "" : R"(,"ip":")" + ip + "\"") + extra + "}";
  }
};

TEST_F(ShellyBus, Plus1PMPollsItsInputsAndSwitches)
{
  Emulator shelly;
  ASSERT_TRUE(shelly.Start(Address(2), "plus1pm", kPlusMac));
  VirtualDevice* device = Create("Garage", Plus1PM(shelly.address()));
  ASSERT_TRUE(device && device->modelData);
  // The entry's points, in order: an output with an input gets "<name>_state".
  std::string points;
  for (LinkedListNode* n = device->points.first; n; n = n->next) {
    auto* p = static_cast<VirtualPoint*>(n->item);
    points += std::string(p->name) + ":" + std::to_string(p->direction) + ":" + std::to_string(p->value.type) + " ";
  }
  EXPECT_EQ("switch0:0:9 switch0_state:1:9 power0:1:10 voltage0:1:10 current0:1:10 temperature0:1:10 input0:1:9 ",
            points);
  EXPECT_STREQ("shelly_plus_1pm", json_string_value(json_object_get(json_object_get(device->json, "data"), "image")));
  ASSERT_TRUE(RunUntil([&] {
    return ValueOf(device, "power0") == "FLOAT(12.50)" && ValueOf(device, "temperature0") == "FLOAT(41.20)" &&
           ValueOf(device, "voltage0") == "FLOAT(230.10)";
  }));
  // One check of the MAC and the command of the first read after start (the emulator's
  // threads may log them after the polls' answers).
  ASSERT_TRUE(RunUntil([&] {
    return shelly.Count("GET /shelly") == 1 && shelly.Count("AUTH GET /rpc/Switch.Set?id=0&on=false") == 1;
  })) << shelly.Output();
  Write(device, "switch0", "BOOL(true)");
  // The emulator logs a request after answering it: a poll may see the new state first.
  ASSERT_TRUE(RunUntil([&] {
    return ValueOf(device, "switch0_state") == "BOOL(True)" &&
           shelly.Count("AUTH GET /rpc/Switch.Set?id=0&on=true") == 1;
  }));
  shelly.Command("set apower 99.5");
  ASSERT_TRUE(RunUntil([&] { return ValueOf(device, "power0") == "FLOAT(99.50)"; }));
  EXPECT_EQ(0, Driver(device)->failures);
  EXPECT_EQ(0, ShellyDevice_IsUnresolved(Driver(device)));
}

TEST_F(ShellyBus, Gen1RelayWithDigestCredentials)
{
  Emulator shelly;
  ASSERT_TRUE(shelly.Start(Address(3), "shelly1", kGen1Mac, "digest", "admin", "s3cret"));
  VirtualDevice* device = Create(
      "Porch", std::string(R"({"mac":"a4cf12f45a1b","type":"SHSW-1","auth_user":"admin","auth_pass":"s3cret",)") +
                   R"("ip":")" + shelly.address() + "\"}");
  ASSERT_TRUE(device && device->modelData);
  EXPECT_STREQ(kGen1Mac, Driver(device)->mac);
  ASSERT_TRUE(RunUntil([&] { return shelly.Count("AUTH GET /relay/0?turn=off") == 1; }));
  Write(device, "relay0", "BOOL(true)");
  ASSERT_TRUE(RunUntil([&] {
    return ValueOf(device, "relay0_state") == "BOOL(True)" && shelly.Count("AUTH GET /relay/0?turn=on") == 1;
  })) << shelly.Output();
  Write(device, "relay0", "BOOL(false)");
  ASSERT_TRUE(RunUntil([&] {
    return ValueOf(device, "relay0_state") == "BOOL(False)" && shelly.Count("AUTH GET /relay/0?turn=off") == 2;
  })) << shelly.Output();
  // The password stays out of replies and logs; the device file is private.
  json_t* data = VirtualDevice_GetData(device);
  EXPECT_STREQ("********", json_string_value(json_object_get(data, "auth_pass")));
  json_decref(data);
  for (const auto& line : log_.all())
    EXPECT_EQ(std::string::npos, line.text.find("s3cret")) << line.text;
  struct stat status {};
  ASSERT_EQ(0, stat(DeviceFile(device->id.text, Shelly_TYPE_NAME).c_str(), &status));
  EXPECT_EQ(0600u, status.st_mode & 0777);
  // Wrong credentials: every request fails.
  ASSERT_EQ(0, device->model->destroy(nullptr, device->id.text));
  json_object_set_new(json_object_get(device->json, "data"), "auth_pass", json_string("wrong"));
  ASSERT_EQ(0, device->model->create(device->model, nullptr, json_object_get(device->json, "data"), device));
  ASSERT_TRUE(RunUntil([&] { return ShellyDevice_IsUnresolved(Driver(device)) == 1; }));
}

// The password, shown only as the mask, stays with the device it was given for: staged data
// that moves the address or the MAC loses it, so no other host gets it.
TEST_F(ShellyBus, TheMaskedPasswordStaysWithTheAddressAndMac)
{
  Emulator owner, other;
  ASSERT_TRUE(owner.Start(Address(11), "shelly1", kGen1Mac, "basic", "admin", "s3cret"));
  ASSERT_TRUE(other.Start(Address(12), "shelly1", kGen1Mac, "basic", "admin", "s3cret"));
  VirtualDevice* device = Create(
      "Porch", std::string(R"({"mac":"A4CF12F45A1B","type":"SHSW-1","auth_user":"admin","auth_pass":"s3cret",)") +
                   R"("ip":")" + owner.address() + "\"}");
  ASSERT_TRUE(device && device->modelData);
  ASSERT_TRUE(RunUntil([&] { return owner.Count("AUTH GET /relay/0?turn=off") == 1; })) << owner.Output();
  auto set = [](const char* key, const std::string& value) {
    return [=](json_t* data) { json_object_set_new(data, key, json_string(value.c_str())); };
  };
  struct Case {
    const char* what;
    std::function<void(json_t*)> edit;
    Emulator* host;  // where the device's commands go afterwards
    bool kept;
  };
  const Case cases[] = {
      {"unchanged", [](json_t*) {}, &owner, true},
      {"the MAC in lower case", set("mac", "a4cf12f45a1b"), &owner, true},
      {"another address", set("ip", other.address()), &other, false},
      {"another MAC", set("mac", "A4CF12F45A1C"), &owner, false},
  };
  bool on = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Staged from what a user sees, with the mask in place of the password.
    json_t* data = VirtualDevice_GetData(device);
    ASSERT_STREQ("********", json_string_value(json_object_get(data, "auth_pass")));
    json_object_del(data, "commited");
    c.edit(data);
    ASSERT_EQ(0, VirtualDevice_SetData(device, data));
    json_decref(data);
    ASSERT_EQ(0, VirtualDevice_CommitData(device));
    const json_t* stored = json_object_get(json_object_get(device->json, "data"), "auth_pass");
    EXPECT_STREQ(c.kept ? "s3cret" : nullptr, json_string_value(stored));
    // A command goes to the host the device now has, with the password only when kept.
    on = !on;
    const std::string command = std::string("GET /relay/0?turn=") + (on ? "on" : "off");
    const size_t before = c.host->Count(command);
    const size_t authorized = c.host->Count("AUTH " + command);
    Write(device, "relay0", on ? "BOOL(true)" : "BOOL(false)");
    if (c.kept) {
      ASSERT_TRUE(RunUntil([&] { return c.host->Count("AUTH " + command) > authorized; })) << c.host->Output();
      continue;
    }
    // Without the password the host's challenge fails the command.
    ASSERT_TRUE(RunUntil([&] { return Driver(device)->failures > 0 && c.host->Count(command) > before; }))
        << c.host->Output();
    EXPECT_EQ(authorized, c.host->Count("AUTH " + command)) << c.host->Output();
    // Given anew with the owner's address, it is used again.
    data = VirtualDevice_GetData(device);
    json_object_del(data, "commited");
    set("ip", owner.address())(data);
    set("mac", kGen1Mac)(data);
    set("auth_pass", "s3cret")(data);
    ASSERT_EQ(0, VirtualDevice_SetData(device, data));
    json_decref(data);
    ASSERT_EQ(0, VirtualDevice_CommitData(device));
    on = !on;
    const std::string anew = std::string("AUTH GET /relay/0?turn=") + (on ? "on" : "off");
    const size_t again = owner.Count(anew);
    Write(device, "relay0", on ? "BOOL(true)" : "BOOL(false)");
    ASSERT_TRUE(RunUntil([&] { return owner.Count(anew) > again; })) << owner.Output();
  }
  EXPECT_EQ(0u, other.Count("AUTH GET /relay/0?turn=off") + other.Count("AUTH GET /relay/0?turn=on"));
}

TEST_F(ShellyBus, AnotherMacAtTheAddressDropsIt)
{
  Emulator shelly;
  ASSERT_TRUE(shelly.Start(Address(4), "plus1pm", kPlusMac));
  VirtualDevice* device = Create("Garage", Plus1PM(shelly.address()));
  ASSERT_TRUE(device && device->modelData);
  ASSERT_TRUE(RunUntil([&] { return shelly.Count("GET /shelly") == 1 && Driver(device)->inFlight.empty(); }));
  shelly.Command("mode swap");
  // The next check comes 300000 ms later.
  clock_.advance(int64_t(ShellyDevice_VERIFY_MS));
  ASSERT_TRUE(RunUntil([&] { return Driver(device)->address[0] == '\0'; })) << shelly.Output();
  EXPECT_TRUE(log_.has(shelly.address() + " now answers for mac=FFEEDDCCBBAA, expected mac=" + kPlusMac +
                       " — dropping address and rescanning"));
  ASSERT_TRUE(RunUntil([&] { return log_.has("has no known IP"); }));
  EXPECT_TRUE(log_.has(std::string("mac=") + kPlusMac +
                       " has no known IP (mDNS miss, no scan result) — commands and polls are being skipped"));
  EXPECT_EQ(1, ShellyDevice_IsUnresolved(Driver(device)));
  // An unresolved device starts an automatic sweep, which leaves no results for a scan.
  EXPECT_EQ(1, g_ShellyService->sweeping);
  EXPECT_EQ(1, g_ShellyService->automatic);
}

TEST_F(ShellyBus, FailedRequestsMakeTheDeviceUnresolved)
{
  Emulator shelly;
  ASSERT_TRUE(shelly.Start(Address(5), "plus1pm", kPlusMac));
  VirtualDevice* device = Create("Garage", Plus1PM(shelly.address()));
  ASSERT_TRUE(device && device->modelData);
  ASSERT_TRUE(RunUntil([&] { return ValueOf(device, "power0") == "FLOAT(12.50)"; }));
  shelly.Command("mode dead");
  ASSERT_TRUE(RunUntil([&] { return ShellyDevice_IsUnresolved(Driver(device)) == 1; }));
  EXPECT_EQ(0u, Driver(device)->addressValidUntil);
  EXPECT_STREQ(shelly.address().c_str(), Driver(device)->address);  // kept while nothing better turns up
  EXPECT_EQ("FLOAT(12.50)", ValueOf(device, "power0"));
  EXPECT_EQ(1, g_ShellyService->sweeping);
  // Back to life: the next answer resets the count.
  shelly.Command("mode normal");
  ASSERT_TRUE(RunUntil([&] { return Driver(device)->failures == 0; }));
  EXPECT_EQ(0, ShellyDevice_IsUnresolved(Driver(device)));
}

TEST_F(ShellyBus, ScanRequestsProbeGivenAddressesAndResolveDevices)
{
  Emulator plus, gen1;
  ASSERT_TRUE(plus.Start(Address(6), "plus1pm", kPlusMac));
  ASSERT_TRUE(gen1.Start(Address(7), "shelly1", kGen1Mac, "basic", "u", "p"));
  VirtualDevice* device = Create("Garage", Plus1PM(""));
  ASSERT_TRUE(device && device->modelData);
  const auto scanJson = [&](const std::string& request) {
    json_t* json = Json(request);
    json_t* result = VirtualManager_Scan(json);
    json_decref(json);
    return result;
  };
  const auto scan = [&](const std::string& ips) {
    json_t* result = scanJson(R"({"ips":)" + ips + "}");
    const std::string text = Compact(result);
    json_decref(result);
    return text;
  };
  // Only dotted IPv4 addresses are probed.
  EXPECT_EQ(R"({"devices":[],"done":false})",
            scan(R"([")" + plus.address() + R"(",")" + gen1.address() + R"(","", "evil.example/x?","300.1.2.3", 7])"));
  EXPECT_EQ(2, g_ShellyService->targetCount);
  clock_.advance(10000);
  ASSERT_TRUE(RunUntil([&] { return g_ShellyService->foundCount == 2; }));
  EXPECT_EQ(0, g_ShellyService->probesInFlight);
  const std::string during = scan("[]");
  EXPECT_NE(std::string::npos, during.find(R"("done":false)")) << during;
  // The device finds its address among the results and stores it.
  ASSERT_TRUE(RunUntil([&] { return std::string(Driver(device)->address) == plus.address(); }));
  EXPECT_STREQ(plus.address().c_str(), json_string_value(json_object_get(json_object_get(device->json, "data"), "ip")));
  clock_.advance(int64_t(ShellyService_SWEEP_MIN_MS));
  ASSERT_TRUE(RunUntil([&] { return g_ShellyService->sweeping == 0; }));
  json_t* result = scanJson("{}");
  EXPECT_EQ(json_true(), json_object_get(result, "done"));
  // One record per device, in the order their answers came.
  json_t* devices = json_object_get(result, "devices");
  ASSERT_EQ(2u, json_array_size(devices)) << Compact(result);
  std::set<std::string> records;
  for (size_t i = 0; i < json_array_size(devices); ++i)
    records.insert(Compact(json_array_get(devices, i)));
  EXPECT_EQ(
      (std::set<std::string>{
          std::string(R"({"app":"Plus1PM","auth":false,"gen":2,"image":"shelly_plus_1pm","ip":")") + plus.address() +
              R"(","mac":")" + kPlusMac +
              R"(","model":"Plus1PM","name":"Shelly Plus 1PM","profile":"","type":"","vendor":"SHELLY"})",
          std::string(R"({"app":"","auth":true,"gen":1,"image":"shelly_1","ip":")") + gen1.address() + R"(","mac":")" +
              kGen1Mac + R"(","model":"SHSW-1","name":"Shelly 1","profile":"","type":"SHSW-1","vendor":"SHELLY"})"}),
      records);
  json_decref(result);
  char ip[16];
  EXPECT_EQ(1, ShellyService_LookupIP("c8f09e8a1b2c", ip, sizeof ip));
  EXPECT_EQ(plus.address(), ip);
  EXPECT_EQ(0, ShellyService_LookupIP("000000000000", ip, sizeof ip));
  EXPECT_EQ(0, ShellyService_LookupIP("", ip, sizeof ip));
  // The request after the results starts a new sweep.
  EXPECT_EQ(R"({"devices":[],"done":false})", scan("[]"));
  EXPECT_EQ(1, g_ShellyService->sweeping);
}

// A device still unresolved when a requested sweep ends starts an automatic sweep in that
// very pass: the results the scan request has not collected yet stay and are handed out.
TEST_F(ShellyBus, AnAutomaticSweepKeepsTheResultsAScanWaitsFor)
{
  Emulator plus;
  ASSERT_TRUE(plus.Start(Address(10), "plus1pm", kPlusMac));
  const auto scan = [&](const std::string& request) {
    json_t* json = Json(request);
    json_t* result = VirtualManager_Scan(json);
    json_decref(json);
    const std::string text = Compact(result);
    json_decref(result);
    return text;
  };
  EXPECT_EQ(R"({"devices":[],"done":false})", scan(R"({"ips":[")" + plus.address() + R"("]})"));
  // Nothing answers for this one.
  VirtualDevice* device = Create("Lost", R"({"mac":"C8F09E000001","gen":2,"app":"Plus1PM","model":"SNSW-001P16EU"})");
  ASSERT_TRUE(device && device->modelData);
  ASSERT_TRUE(RunUntil([&] { return g_ShellyService->foundCount == 1 && g_ShellyService->probesInFlight == 0; }));
  clock_.advance(int64_t(ShellyService_SWEEP_MIN_MS));
  ASSERT_TRUE(RunUntil([&] { return g_ShellyService->automatic == 1; }));
  const std::string during = scan("{}");
  EXPECT_NE(std::string::npos, during.find(R"("done":false)")) << during;
  EXPECT_NE(std::string::npos, during.find(plus.address())) << during;
  clock_.advance(int64_t(ShellyService_SWEEP_MIN_MS));
  ASSERT_TRUE(RunUntil([&] { return g_ShellyService->sweeping == 0; }));
  const std::string after = scan("{}");
  EXPECT_NE(std::string::npos, after.find(R"("done":true)")) << after;
  EXPECT_NE(std::string::npos, after.find(plus.address())) << after;
}

// The controller may end while requests wait for a slow device: the service's end stops
// every request of its devices and probes (no answer reaches the freed records), and the
// program's end frees every client still there.
TEST_F(ShellyBus, DisposeEndsRequestsInFlight)
{
  Emulator shelly;
  ASSERT_TRUE(shelly.Start(Address(9), "plus1pm", kPlusMac));
  shelly.Command("mode slow");
  VirtualDevice* device = Create("Garage", Plus1PM(shelly.address()));
  ASSERT_TRUE(device && device->modelData);
  json_t* request = Json(R"({"ips":[")" + shelly.address() + R"("]})");
  json_decref(VirtualManager_Scan(request));
  json_decref(request);
  // The driven clock stands still: nothing times out while the device holds its answers.
  ASSERT_TRUE(RunUntil(
      [&] { return shelly.Count("GET /shelly") == 2 && shelly.Count("GET /rpc/Switch.GetStatus?id=0") >= 1; }, 0))
      << shelly.Output();
  ASSERT_FALSE(Driver(device)->inFlight.empty());
  ASSERT_EQ(1, g_ShellyService->probesInFlight);
  const int started = Clients(true);
  ASSERT_GT(started, 2);
  ShellyService_Dispose();
  EXPECT_EQ(nullptr, device->modelData);
  EXPECT_EQ(0, Clients(true));
  EXPECT_EQ(started, Clients(false));
  SimpleHTTPClient_DisposeAll();
  EXPECT_EQ(0, Clients(false));
  // Time-outs and late answers find nothing to call.
  for (int pass = 0; pass < 50; ++pass) {
    clock_.advance(100);
    StateMachineWorker_Work(nullptr);
  }
}

TEST_F(ShellyBus, LegsOutliveTheCatalog)
{
  Emulator shelly;
  ASSERT_TRUE(shelly.Start(Address(8), "plus1pm", kPlusMac));
  VirtualDevice* device = Create("Garage", Plus1PM(shelly.address()));
  ASSERT_TRUE(device && device->modelData);
  ASSERT_EQ(0, Service()->stop(Service()->context));
  EXPECT_EQ(0, ShellyDescriptor_IsLoaded());
  ASSERT_TRUE(RunUntil([&] { return ValueOf(device, "temperature0") == "FLOAT(41.20)"; }));
  Write(device, "switch0", "BOOL(true)");
  ASSERT_TRUE(RunUntil([&] { return shelly.Count("AUTH GET /rpc/Switch.Set?id=0&on=true") == 1; }));
}

TEST_F(ShellyBus, UnknownModelGetsTheGenericEntry)
{
  VirtualDevice* device = Create("Odd", R"({"mac":"112233445566","gen":3,"model":"S3XX-NEW","ip":"not an address"})");
  ASSERT_TRUE(device && device->modelData);
  EXPECT_STREQ("", Driver(device)->address);
  ASSERT_EQ(2, Driver(device)->legCount);
  EXPECT_STREQ("/rpc/Switch.Set?id=0&on={true:false}", Driver(device)->legs[0].setTemplate);
  EXPECT_STREQ("switch0_state", Driver(device)->legs[1].point->name);
}

}  // namespace
