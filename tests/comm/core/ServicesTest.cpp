// Service framework: registration and stored configuration, start and stop by the
// "Services" task, request handling on service sessions and the "Services" session.
#include "Libs/Services/Services.h"

#include <filesystem>

#include "Libs/Auth/Auth_Client.h"

#include "Libs/Communication/ComMessage.h"
#include "Libs/Gate.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Authorize.h"
#include "Libs/Platform.h"
#include "OwnerRecords.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "core/VornCore.h"
#include "CoreStackFixture.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

using stack_test::Compact;
using vorn_test::Exists;
using vorn_test::ReadFile;
using vorn_test::WriteFile;

namespace {

constexpr const char* kId = "562a23a1-c255-4bc3-9736-7579831030db";
constexpr const char* kOther = "db065994-2082-4904-9381-ffdc428d8324";
const std::string kPath = std::string("apps/") + kId + "/config.json";

// A module record: the Service pointer first, then what the callbacks record.
struct Module {
  Service* service = nullptr;
  int startResult = 0, stopResult = 0, starts = 0, stops = 0, works = 0, workResult = 1;
  bool memoryRunsOutAfterStart = false;
  std::string configured;  // the last "app" handed to configure
  static int Start(void* c)
  {
    auto* m = static_cast<Module*>(c);
    m->starts++;
    if (m->memoryRunsOutAfterStart) g_WAllocator_FailHook = [](size_t) { return true; };
    return m->startResult;
  }
  static int Stop(void* c)
  {
    auto* m = static_cast<Module*>(c);
    g_WAllocator_FailHook = nullptr;
    m->stops++;
    return m->stopResult;
  }
  uint64_t due = UINT64_MAX;  // what the due callback answers
  uint64_t lastWork = 0;      // the time of the last work call
  static int Work(void* c, uint64_t now)
  {
    auto* m = static_cast<Module*>(c);
    m->works++;
    m->lastWork = now;
    return m->workResult;
  }
  static uint64_t Due(void* c, uint64_t) { return static_cast<Module*>(c)->due; }
  static json_t* Configure(void* c, json_t* app)
  {
    static_cast<Module*>(c)->configured = Compact(app);
    return app;
  }
  static int Received(void*, ComMessage*, json_t*, json_t** reply, uint64_t)
  {
    *reply = json_string("own");
    return 7;
  }
};

ComMessage Request(const char* method, bool encrypted)
{
  ComMessage m;
  ComMessage_Clear(&m);
  ComValue_SetString(&m.method, method, 1);
  m.type = ComMessage_Type_Request;
  m.cryptography.AES_Decrypted = encrypted ? 1 : 0;
  return m;
}

class ServicesTest : public ::testing::Test {
protected:
  vorn_test::TempRoot root_;
  vorn_test::ManualClock clock_;
  Module module_;

  void SetUp() override
  {
    VLog_Initialize();
    VornCore_ResetRecord(nullptr);
    // An unowned device with ownership's gate: ordinary requests are admitted.
    OwnerTrust_InstallGate();
    StateMachineWorker_Initialize();
    ASSERT_EQ(Services_InitializeGlobal(), 0);
    EXPECT_EQ(Services_InitializeGlobal(), 1);
  }
  void TearDown() override
  {
    Services_DisposeGlobal();
    StateMachineWorker_Dispose();
    OwnerTrust_Dispose();
    Gate_Install(nullptr);
    VornCore_ResetRecord(nullptr);
    VLog_Shutdown();
  }
  Service* Register(uint8_t enabled = 1)
  {
    EXPECT_EQ(Services_Register(kId, "Spotprice", "0000000", enabled, &module_), 0);
    Service* s = module_.service;
    s->context = &module_;
    s->start = Module::Start;
    s->stop = Module::Stop;
    s->work = Module::Work;
    s->configure = Module::Configure;
    s->received = Module::Received;
    return s;
  }
  void RunFor(uint64_t ms)
  {
    for (uint64_t t = 0; t < ms; t += 50) {
      StateMachineWorker_Work(nullptr);
      clock_.advance(50);
    }
  }
  int Call(Service* s, const char* method, json_t* body, json_t** reply, bool encrypted = true)
  {
    ComMessage m = Request(method, encrypted);
    *reply = nullptr;
    return Service_MessageReceived(s, &m, body, reply, 0);
  }
  int CallServices(const char* method, json_t* body, json_t** reply, bool encrypted = true)
  {
    ComMessage m = Request(method, encrypted);
    *reply = nullptr;
    return Services_JSONMessageReceived(g_Services, &m, body, reply, 0);
  }
};

TEST_F(ServicesTest, FirstStartWritesTheDefaultFileAndStartsWithinASecond)
{
  Service* s = Register();
  EXPECT_TRUE(Exists(kPath));
  json_t* stored = json_load_file(kPath.c_str(), 0, nullptr);
  EXPECT_EQ(Compact(stored), R"({"app":{},"enabled":true,"version":1})");
  json_decref(stored);
  EXPECT_EQ(ReadFile(kPath).find("{\n \"version\": 1,\n \"enabled\": true"), 0u);
  RunFor(1100);
  EXPECT_EQ(module_.starts, 1);
  EXPECT_TRUE(s->started);
  ASSERT_NE(s->task, nullptr);
  // A work callback answering 1 runs about once a second.
  const int works = module_.works;
  RunFor(3000);
  EXPECT_GE(module_.works - works, 2);
  EXPECT_LE(module_.works - works, 4);
}

TEST_F(ServicesTest, StoredFilesAtRegistration)
{
  struct Case {
    const char* file;
    uint8_t enabled;  // registration default
    const char* expectApp;
    uint8_t expectEnabled;
  };
  const Case cases[] = {
      {R"({"version":1,"enabled":false,"app":{"a":1}})", 1, R"({"a":1})", 0},
      {R"({"version":1,"enabled":3,"app":{"a":1}})", 0, R"({"a":1})", 1},
      {R"({"version":2,"enabled":false,"app":{"a":1}})", 1, "{}", 1},
      {R"({"version":1,"app":{"keep":true}})", 0, R"({"keep":true})", 0},
      {R"({"version":1,"enabled":"yes","app":{"keep":true}})", 1, R"({"keep":true})", 1},
      {R"({"version":1,"enabled":true})", 0, "{}", 1},
      {R"([1,2])", 1, "{}", 1},
      {R"(not json)", 0, "{}", 0},
      // A real version is cut to an integer by the shared rule, never beyond its range.
      {R"({"version":1.5,"enabled":false,"app":{"a":1}})", 1, R"({"a":1})", 0},
      {R"({"version":1e300,"enabled":false,"app":{"a":1}})", 1, "{}", 1},
      {R"({"version":-1e300,"enabled":false,"app":{"a":1}})", 1, "{}", 1},
      {R"({"version":4294967297.0,"enabled":false,"app":{"a":1}})", 1, "{}", 1},
  };
  for (const Case& c : cases) {
    Services_DisposeGlobal();
    ASSERT_EQ(Services_InitializeGlobal(), 0);
    WriteFile(kPath, c.file);
    ASSERT_EQ(Services_Register(kId, "Spotprice", "0000000", c.enabled, &module_), 0) << c.file;
    json_t* app = Service_GetConfig(module_.service);
    EXPECT_EQ(Compact(app), c.expectApp) << c.file;
    json_decref(app);
    EXPECT_EQ(module_.service->enabled, c.expectEnabled) << c.file;
    json_t* stored = json_load_file(kPath.c_str(), 0, nullptr);
    const json_t* flag = json_object_get(stored, "enabled");
    const bool on = json_is_true(flag) || (json_is_number(flag) && json_number_value(flag) > 0);
    EXPECT_EQ(on, c.expectEnabled != 0) << c.file;
    json_decref(stored);
  }
}

TEST_F(ServicesTest, LeftOverTmpIsRecoveredBeforeLoading)
{
  WriteFile(kPath + ".tmp", R"({"version":1,"enabled":false,"app":{"from":"tmp"}})");
  Service* s = Register();
  json_t* app = Service_GetConfig(s);
  EXPECT_EQ(Compact(app), R"({"from":"tmp"})");
  json_decref(app);
  EXPECT_FALSE(Exists(kPath + ".tmp"));
}

TEST_F(ServicesTest, RequestsNeedEncryptionAndTheGate)
{
  Service* s = Register();
  json_t* reply = nullptr;
  EXPECT_EQ(Call(s, "read_config", nullptr, &reply, false), -1);
  EXPECT_EQ(reply, nullptr);
  EXPECT_EQ(Call(s, "own", nullptr, &reply, false), -1);
  {
    // Owned by somebody else: an unsigned request is refused.
    vorn_test::OwnershipRecord record;
    record.OwnedByAStranger();
    EXPECT_EQ(Call(s, "read_config", nullptr, &reply), -403);
    EXPECT_EQ(reply, nullptr);
  }
  s->ownerOnly = 1;  // unowned: nobody passes the owner scope
  EXPECT_EQ(Call(s, "read_config", nullptr, &reply), -403);
  s->ownerOnly = 0;
  EXPECT_EQ(Call(s, "read_config", nullptr, &reply), 0);
  EXPECT_EQ(Compact(reply), "{}");
  json_decref(reply);
  EXPECT_EQ(Call(s, "own", nullptr, &reply), 7);
  EXPECT_EQ(Compact(reply), R"("own")");
  json_decref(reply);
  s->received = nullptr;
  EXPECT_EQ(Call(s, "own", nullptr, &reply), -1);
  EXPECT_EQ(Compact(reply), R"("Unknown method")");
  json_decref(reply);
}

TEST_F(ServicesTest, TheOpenMessageTypeSkipsTheGateButNotTheEncryption)
{
  Service* s = Register();
  s->openMessageType = "mcp";
  s->ownerOnly = 1;
  vorn_test::OwnershipRecord record;  // owned by somebody else: the gate refuses the test's sender
  record.OwnedByAStranger();
  json_t* reply = nullptr;
  EXPECT_EQ(Call(s, "mcp", nullptr, &reply), 7);
  EXPECT_EQ(Compact(reply), R"("own")");
  json_decref(reply);
  EXPECT_EQ(Call(s, "mcp", nullptr, &reply, false), -1);
  // Only the exact method: other methods, the framework's own and near misses stay gated.
  for (const char* method : {"MCP", "mcp2", "read_config", "status"})
    EXPECT_EQ(Call(s, method, nullptr, &reply), -403) << method;
  EXPECT_EQ(reply, nullptr);
  // A method that is not a text never matches.
  ComMessage m = Request("mcp", true);
  ComValue_SetUInt8(&m.method, 1);
  EXPECT_EQ(Service_MessageReceived(s, &m, nullptr, &reply, 0), -403);
  // Without an open type everything is gated.
  s->openMessageType = nullptr;
  EXPECT_EQ(Call(s, "mcp", nullptr, &reply), -403);
}

TEST_F(ServicesTest, WriteConfigMergesAndStoresAtomically)
{
  Service* s = Register();
  json_t* first = json_pack("{s:{s:i}, s:[i,i]}", "a", "c", 2, "d", 1, 2);
  json_t* reply = nullptr;
  ASSERT_EQ(Call(s, "write_config", first, &reply), 0);
  json_decref(first);
  json_decref(reply);
  json_t* second = json_pack("{s:{s:i}}", "a", "b", 1);
  ASSERT_EQ(Call(s, "write_config", second, &reply), 0);
  EXPECT_EQ(module_.configured, R"({"a":{"b":1,"c":2},"d":[1,2]})");
  EXPECT_EQ(Compact(reply), R"({"a":{"b":1,"c":2},"d":[1,2]})");
  json_decref(reply);
  // Unchanged: nothing written, still the current settings.
  const std::string before = ReadFile(kPath);
  ASSERT_EQ(unlink(kPath.c_str()), 0);
  ASSERT_EQ(Call(s, "write_config", second, &reply), 0);
  EXPECT_FALSE(Exists(kPath));
  EXPECT_EQ(Compact(reply), R"({"a":{"b":1,"c":2},"d":[1,2]})");
  json_decref(reply);
  json_decref(second);
  WriteFile(kPath, before);
  // An array replaces the stored one whole; a body that is not an object is refused.
  json_t* third = json_pack("{s:[i]}", "d", 9);
  ASSERT_EQ(Call(s, "write_config", third, &reply), 0);
  json_decref(reply);
  json_decref(third);
  json_t* stored = json_load_file(kPath.c_str(), 0, nullptr);
  EXPECT_EQ(Compact(json_object_get(stored, "app")), R"({"a":{"b":1,"c":2},"d":[9]})");
  json_decref(stored);
  // Each refusal answers -1 with its reason.
  struct Refused {
    json_t* body;
    bool configurable;
    std::string reason;
  };
  const Refused refusals[] = {
      {json_string("x"), true, "the settings must be a JSON object"},
      {nullptr, true, "the settings must be a JSON object"},
      {json_object(), false,
       R"(the service keeps no settings of its own: the controller's ("location", "area", "timezone") are )"
       R"(written with the core's "Write")"},
  };
  const auto configure = s->configure;
  for (const Refused& c : refusals) {
    SCOPED_TRACE(c.reason);
    s->configure = c.configurable ? configure : nullptr;
    reply = nullptr;
    EXPECT_EQ(Call(s, "write_config", c.body, &reply), -1);
    EXPECT_STREQ(json_string_value(json_object_get(reply, "error")), c.reason.c_str());
    json_decref(reply);
    json_decref(c.body);
  }
}

TEST_F(ServicesTest, StopKeepsTheTaskUntilTheStopSucceeds)
{
  Service* s = Register();
  RunFor(1100);
  ASSERT_TRUE(s->started);
  StateMachineTask* task = s->task;
  module_.stopResult = -5;
  EXPECT_EQ(Service_Stop(s), -1);
  EXPECT_TRUE(s->started);
  EXPECT_EQ(s->task, task);
  module_.stopResult = 0;
  EXPECT_EQ(Service_Stop(s), 0);
  EXPECT_FALSE(s->started);
  EXPECT_EQ(s->task, nullptr);
  EXPECT_EQ(Service_Stop(s), 1);
  EXPECT_EQ(Service_Start(s), 0);
  EXPECT_NE(s->task, nullptr);
  EXPECT_EQ(Service_Start(s), 1);
  // A failing start is retried every pass.
  EXPECT_EQ(Service_Stop(s), 0);
  module_.startResult = 3;
  const int starts = module_.starts;
  RunFor(3000);
  EXPECT_GE(module_.starts - starts, 2);
  EXPECT_FALSE(s->started);
}

// The start callback succeeded but the task could not be made: the service is not started,
// and its stop callback undoes the start.
TEST_F(ServicesTest, AStartWithoutTaskIsUndoneByTheStop)
{
  struct Restore {
    ~Restore() { g_WAllocator_FailHook = nullptr; }
  } restore;
  Service* s = Register(0);
  module_.memoryRunsOutAfterStart = true;
  EXPECT_EQ(Service_Start(s), -2);
  EXPECT_FALSE(s->started);
  EXPECT_EQ(s->task, nullptr);
  EXPECT_EQ(module_.starts, 1);
  EXPECT_EQ(module_.stops, 1);
  module_.memoryRunsOutAfterStart = false;
  EXPECT_EQ(Service_Start(s), 0);
  EXPECT_EQ(module_.starts, 2);
  EXPECT_EQ(module_.stops, 1);
}

// A service's callback unregisters a service while the registry's pass is under way: the
// pass goes on safely whichever service goes, itself included, and the rest start.
TEST_F(ServicesTest, TheRegistryPassSurvivesARemovalOfAnyService)
{
  const char* ids[] = {kId, kOther, "d6e86843-9806-4f5d-8dca-a9db067be64d"};
  struct Remover {
    Service* service = nullptr;
    Service* target = nullptr;
    int starts = 0;
    static int Start(void* c)
    {
      auto* m = static_cast<Remover*>(c);
      m->starts++;
      if (m->target != nullptr) Services_Unregister(std::exchange(m->target, nullptr));
      return 0;
    }
  };
  for (int remover = 0; remover < 3; ++remover) {
    for (int target = 0; target < 3; ++target) {
      SCOPED_TRACE(testing::Message() << "service " << remover << " removes service " << target);
      Services_DisposeGlobal();
      ASSERT_EQ(Services_InitializeGlobal(), 0);
      Remover modules[3];
      for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(Services_Register(ids[i], "S", "0000000", 1, &modules[i]), 0);
        modules[i].service->context = &modules[i];
        modules[i].service->start = Remover::Start;
      }
      modules[remover].target = modules[target].service;
      Services_Work(g_Services->task, 0);
      EXPECT_EQ(Services_GetList()->count, 2);
      Service* found = nullptr;
      EXPECT_EQ(Services_Get(ids[target], &found), 1);
      for (int i = 0; i < 3; ++i) {
        if (i == target) continue;
        ASSERT_EQ(Services_Get(ids[i], &found), 0);
        EXPECT_TRUE(found->started) << i;
        EXPECT_EQ(modules[i].starts, 1) << i;
      }
    }
  }
}

// The teardown stops the services in order; the first one's stop disposes the second's
// module (as the controller's stop disposes the feature services), which unregisters it. The
// teardown then frees the second's record without calling into the module again.
TEST_F(ServicesTest, AModuleDisposedDuringTheTeardownIsNotCalledAgain)
{
  static Module* s_second = nullptr;
  Module second;
  s_second = &second;
  Service* first = Register();
  ASSERT_EQ(Services_Register(kOther, "Weather", "0000000", 1, &second), 0);
  first->stop = [](void*) {
    Module::Stop(s_second);  // the module stops its own engine, then leaves the registry
    Services_Unregister(s_second->service);
    return 0;
  };
  second.service->context = &second;
  second.service->start = Module::Start;
  second.service->stop = Module::Stop;
  RunFor(1100);
  ASSERT_TRUE(first->started);
  ASSERT_TRUE(second.service->started);
  Services_DisposeGlobal();
  EXPECT_EQ(second.stops, 1);
  s_second = nullptr;
  ASSERT_EQ(Services_InitializeGlobal(), 0);  // for the fixture's teardown
}

TEST_F(ServicesTest, ServicesSession)
{
  Register();
  ASSERT_EQ(Services_Register(kOther, "Weather", "0000000", 0, nullptr), 0);
  json_t* reply = nullptr;
  EXPECT_EQ(CallServices("list", nullptr, &reply, false), -1);
  EXPECT_EQ(CallServices("list", nullptr, &reply), 0);
  EXPECT_EQ(Compact(reply), std::string("[{\"enabled\":true,\"icon\":\"0000000\",\"id\":\"") + kId +
                                "\",\"name\":\"Spotprice\"},{\"enabled\":false,\"icon\":\"0000000\",\"id\":\"" +
                                kOther + "\",\"name\":\"Weather\"}]");
  json_decref(reply);
  EXPECT_EQ(CallServices("Discover", nullptr, &reply), 0);
  EXPECT_EQ(Compact(reply), "{}");
  json_decref(reply);
  EXPECT_EQ(CallServices("nosuchmethod", nullptr, &reply), -1);
  EXPECT_EQ(Compact(reply), R"("Unknown method")");
  json_decref(reply);

  json_t* none = json_object();
  json_t* unknown = json_pack("{s:s}", "id", "00000000-0000-0000-0000-000000000000");
  json_t* other = json_pack("{s:s}", "id", kOther);
  EXPECT_EQ(CallServices("enable", none, &reply), -1);
  EXPECT_EQ(CallServices("enable", unknown, &reply), -2);
  EXPECT_EQ(CallServices("enable", other, &reply), 0);
  EXPECT_EQ(Compact(reply), std::string("{\"enabled\":true,\"id\":\"") + kOther + "\"}");
  json_decref(reply);
  Service* weather = nullptr;
  ASSERT_EQ(Services_Get(kOther, &weather), 0);
  EXPECT_TRUE(weather->started);
  weather->ownerOnly = 1;
  EXPECT_EQ(CallServices("disable", other, &reply), -403);
  weather->ownerOnly = 0;
  EXPECT_EQ(CallServices("disable", other, &reply), 0);
  json_decref(reply);
  EXPECT_FALSE(weather->started);
  json_t* stored = json_load_file((std::string("apps/") + kOther + "/config.json").c_str(), 0, nullptr);
  EXPECT_TRUE(json_is_false(json_object_get(stored, "enabled")));
  json_decref(stored);
  vorn_test::OwnershipRecord record;
  record.OwnedByAStranger();
  EXPECT_EQ(CallServices("list", nullptr, &reply), -403);
  json_decref(none);
  json_decref(unknown);
  json_decref(other);
}

// Two stacks: the device's core session with the registry's and a service's sessions
// spawned from it, and a client that reaches them by channel.
class ServiceSessionStack : public stack_test::CoreStackPair {
protected:
  Module module_;

  void SetUp() override
  {
    CoreStackPair::SetUp();
    ASSERT_EQ(Services_InitializeGlobal(), 0);
    ASSERT_EQ(Services_Register(kId, "Spotprice", "0000000", 1, &module_), 0);
    module_.service->context = &module_;
    module_.service->configure = Module::Configure;
    module_.service->received = Module::Received;
  }
  void TearDown() override
  {
    Services_DisposeGlobal();
    CoreStackPair::TearDown();
  }
};

TEST_F(ServiceSessionStack, RequestsThroughTheStack)
{
  wComSession* plain = Client(stack_test::Str("Services"), false);
  EXPECT_EQ(Ask(plain, "list", nullptr), R"({"code":-1})");
  wComSession* services = Client(stack_test::Str("Services"), true);
  EXPECT_EQ(Ask(services, "list", nullptr),
            std::string("{\"code\":0,\"data\":[{\"enabled\":true,\"icon\":\"0000000\",\"id\":\"") + kId +
                "\",\"name\":\"Spotprice\"}]}");
  wComSession* service = Client(Uuid(kId), true);
  EXPECT_EQ(Ask(service, "write_config", json_pack("{s:i}", "x", 1)), R"({"code":0,"data":{"x":1}})");
  EXPECT_EQ(Ask(service, "read_config", nullptr), R"({"code":0,"data":{"x":1}})");
  EXPECT_EQ(Ask(service, "own", nullptr), R"({"code":7,"data":"own"})");
  // Every request gets an answer: an unknown method of the registry, any method of a service
  // without a received callback.
  EXPECT_EQ(Ask(services, "nosuchmethod", nullptr), R"({"code":-1,"data":"Unknown method"})");
  module_.service->received = nullptr;
  EXPECT_EQ(Ask(service, "own", nullptr), R"({"code":-1,"data":"Unknown method"})");
  module_.service->received = Module::Received;
  {
    vorn_test::OwnershipRecord record;
    record.OwnedByAStranger();
    EXPECT_EQ(Ask(service, "read_config", nullptr), R"({"code":-403})");
  }

  // Unregistering closes the session first: the service's channel no longer answers.
  ASSERT_EQ(core_->spawned.count, 2);
  EXPECT_EQ(Services_Unregister(module_.service), 0);
  EXPECT_EQ(core_->spawned.count, 1);
  EXPECT_NE(Ask(service, "own", nullptr), R"({"code":7,"data":"own"})");
  // Registering again gives one session, not two.
  ASSERT_EQ(Services_Register(kId, "Spotprice", "0000000", 1, &module_), 0);
  EXPECT_EQ(core_->spawned.count, 2);
}

}  // namespace

TEST_F(ServicesTest, AServiceWithADueTimeRestsUntilThenAtMostASecondAndAWakeEndsTheRest)
{
  Service* s = Register();
  RunFor(1100);
  ASSERT_TRUE(s->started);
  StateMachineTask* task = s->task;
  s->due = Module::Due;
  const uint64_t now = Platform_MonotonicMS();
  struct Case {
    const char* label;
    int workResult;
    uint64_t due;
    uint64_t resume;  // 0: runs at its next turn
  } cases[] = {
      {"a time ahead", 0, now + 300, now + 300},
      {"its time has come", 0, now, 0},
      {"a time already passed", 0, now - 5, 0},
      {"nothing due: looks again within a second", 0, UINT64_MAX, now + Service_IDLE_MS},
      {"a time past a second", 0, now + 5000, now + Service_IDLE_MS},
      {"work that rests rests a second", 1, now + 300, now + Service_IDLE_MS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    task->resume_ms = 0;
    module_.workResult = c.workResult;
    module_.due = c.due;
    Service_TaskFunc(task, now);
    EXPECT_EQ(task->resume_ms, c.resume);
  }

  // Driven by the worker, the work runs at its due time, not before; a wake runs it at once.
  module_.workResult = 0;
  module_.due = now + 300;
  task->resume_ms = 0;
  const auto step = [&] {
    clock_.advance(1);
    StateMachineWorker_Work(nullptr);
  };
  const int before = module_.works;
  step();
  step();
  const int works = module_.works;
  ASSERT_EQ(works, before + 1);  // one turn in two passes
  module_.due = UINT64_MAX;
  while (Platform_MonotonicMS() < static_cast<int64_t>(now + 305))
    step();
  EXPECT_EQ(module_.works, works + 1);
  EXPECT_GE(module_.lastWork, now + 300);
  EXPECT_LE(module_.lastWork, now + 302);
  Service_Wake(s);
  step();
  step();
  EXPECT_EQ(module_.works, works + 2);
  Service_Wake(nullptr);  // nothing
}

// The registry's pass sleeps while every service is in its enabled state; whatever takes one out
// of it wakes the pass, which brings it back at its next turn (a failed start once a second).
TEST_F(ServicesTest, TheRegistrySleepsUntilAServiceLeavesItsEnabledState)
{
  Service* s = Register();
  RunFor(100);
  ASSERT_TRUE(s->started);
  EXPECT_EQ(g_Services->task->resume_ms, STATEMACHINE_SUSPENDED);

  Module other;
  ASSERT_EQ(Services_Register(kOther, "Other", "0000000", 1, &other), 0);
  other.service->context = &other;
  other.service->start = Module::Start;
  other.service->stop = Module::Stop;
  RunFor(300);
  EXPECT_TRUE(other.service->started) << "a service registered while the pass sleeps";
  // Without work its task has nothing to run until it is woken.
  EXPECT_EQ(other.service->task->resume_ms, STATEMACHINE_SUSPENDED);
  Service_Wake(other.service);
  EXPECT_EQ(other.service->task->resume_ms, 0u);

  RunFor(5000);
  EXPECT_EQ(Service_Stop(s), 0);
  RunFor(100);
  EXPECT_TRUE(s->started) << "a stop from outside the pass";

  RunFor(5000);
  module_.startResult = 3;
  EXPECT_EQ(Service_Stop(s), 0);
  const int starts = module_.starts;
  RunFor(200);
  EXPECT_EQ(module_.starts - starts, 1) << "at once";
  RunFor(3000);
  EXPECT_EQ(module_.starts - starts, 4) << "then once a second";
  EXPECT_GT(g_Services->task->resume_ms, uint64_t(Platform_MonotonicMS()));
  EXPECT_LE(g_Services->task->resume_ms, uint64_t(Platform_MonotonicMS()) + Services_PERIOD_MS);
  module_.startResult = 0;
  RunFor(1000);
  EXPECT_TRUE(s->started);
  EXPECT_EQ(g_Services->task->resume_ms, STATEMACHINE_SUSPENDED);
}
