// The engine on the point bus: its model, registering and unregistering applications, and a
// new engine after the service was stopped and started again.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "../LogicBusFixture.h"
#include "Libs/wCom/wComSession_Record.h"
#include "Libs/wCom/Client/CloudClientSession.h"

using logics_test::Block;
using logics_test::Document;

namespace {

class LogicsServiceTest : public logics_test::LogicBus {};

TEST_F(LogicsServiceTest, TheEngineRegistersTheLogicModelItsFolderTaskAndSession)
{
  VirtualModel* model = VirtualManager_GetModel("LOGIC");
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->owner, engine_);
  EXPECT_STREQ(model->kind, "process");
  EXPECT_STREQ(model->description, "Logic application");
  EXPECT_EQ(model->dataNotStored, 1);
  json_t* description = model->get(model->owner);
  EXPECT_EQ(points_test::Compact(description), R"({"version":6})");
  json_decref(description);
  EXPECT_TRUE(std::filesystem::is_directory("storage"));
  ASSERT_NE(engine_->task, nullptr);
  EXPECT_STREQ(engine_->task->name.text, "Logics/Logics");
  ASSERT_NE(engine_->session.session, nullptr);
  EXPECT_EQ(engine_->session.session->jsonHandler, ComponentSession_Received);
  EXPECT_EQ(engine_->session.user, engine_);
}

// A failed start leaves no engine behind as the model's owner.
TEST_F(LogicsServiceTest, TheEngineFailsWithoutItsFolderOrItsSession)
{
  Logics_Dispose(engine_);
  engine_ = nullptr;
  std::filesystem::remove_all("storage");
  vorn_test::WriteFile("storage", "not a folder");
  Logics* engine = nullptr;
  EXPECT_EQ(Logics_Initialize(&engine), Logics_NO_FOLDER);
  EXPECT_EQ(VirtualManager_GetModel("LOGIC")->owner, nullptr);
  std::filesystem::remove("storage");

  // A core session without a device spawns nothing.
  wComSession* core = g_VornCore.coreSession->session;
  wComSession orphan{};
  g_VornCore.coreSession->session = &orphan;
  EXPECT_EQ(Logics_Initialize(&engine), Logics_NO_SESSION);
  g_VornCore.coreSession->session = core;
  EXPECT_TRUE(log_.has("Failed to initialize session for Logics!"));
  EXPECT_EQ(VirtualManager_GetModel("LOGIC")->owner, nullptr);
  EXPECT_EQ(engine, nullptr);
}

TEST_F(LogicsServiceTest, RegisteringAndUnregisteringGiveTheirCodes)
{
  json_t* document = logics_test::Json(Document(Block(1, 4)));
  EXPECT_EQ(LogicsService_RegisterLogic(kApp, "bad \xff text", document), LogicsService_NO_MEMBER);
  EXPECT_EQ(LogicsService_RegisterLogic(nullptr, "n", document), LogicsService_MISSING_ARGUMENT);
  EXPECT_EQ(LogicsService_RegisterLogic(kApp, nullptr, document), LogicsService_MISSING_ARGUMENT);
  EXPECT_EQ(LogicsService_RegisterLogic(kApp, "n", nullptr), LogicsService_MISSING_ARGUMENT);
  json_decref(document);

  EXPECT_EQ(Register(R"({"version":2,"block":[]})"), LogicsService_NOT_CREATED);
  EXPECT_TRUE(log_.has("VirtualManager_CreateDevice(LOGIC/5a3c1e2d-0000-4000-8000-000000000001): -3"));
  EXPECT_EQ(Device(), nullptr);

  ASSERT_EQ(Register(Document(Block(1, 4))), LogicsService_REGISTERED);
  Logic* running = App();
  ASSERT_NE(running, nullptr);
  EXPECT_EQ(running->device, Device());
  EXPECT_STREQ(running->task->name.text, "Logic/5a3c1e2d-0000-4000-8000-000000000001");
  // The same id again: refused, and the running logic stays as it was.
  EXPECT_EQ(Register(Document(Block(1, 4) + "," + Block(2, 4))), LogicsService_NOT_CREATED);
  EXPECT_EQ(App(), running);
  EXPECT_EQ(running->blocks.count, 1);
  EXPECT_EQ(engine_->applications.count, 1);

  EXPECT_EQ(LogicsService_UnregisterLogic(nullptr), LogicsService_NO_ID);
  EXPECT_EQ(LogicsService_UnregisterLogic("5a3c1e2d-0000-4000-8000-0000000000ff"), LogicsService_NO_SUCH_DEVICE);
  EXPECT_EQ(LogicsService_UnregisterLogic(kApp), LogicsService_UNREGISTERED);
  EXPECT_EQ(App(), nullptr);
  EXPECT_EQ(Device(), nullptr);
  EXPECT_TRUE(std::filesystem::exists(DeviceFile(kApp, "LOGIC")));
}

// The application belongs to its device whatever its document says of its "id": it takes
// the device's id and goes with it when unregistered; the bus's own delete is refused and
// leaves it running. Nothing works on a freed device afterwards.
TEST_F(LogicsServiceTest, AnApplicationGoesWithItsDeviceWhateverItsDocumentId)
{
  const std::string blocks = Block(1, 2, R"("constant":{"Scope":3,"Name":"In"})");
  const struct {
    const char* label;
    std::string document;
  } documents[] = {
      {"no id", R"({"version":3,"name":"Plant","block":[)" + blocks + "]}"},
      {"another id", Document(blocks, "5a3c1e2d-0000-4000-8000-0000000000aa")},
      {"upper-case id", Document(blocks, "5A3C1E2D-0000-4000-8000-000000000001")},
  };
  const struct {
    const char* label;
    std::function<int()> remove;
    int expected;
  } roads[] = {
      {"unregister", [] { return LogicsService_UnregisterLogic(kApp); }, 0},
      {"the bus's delete", [] { return BusRequest("delete", std::string(R"({"id":")") + kApp + "\"}"); }, -1},
  };
  for (const auto& road : roads)
    for (const auto& document : documents) {
      SCOPED_TRACE(std::string(road.label) + ", " + document.label);
      ASSERT_EQ(Register(document.document), LogicsService_REGISTERED);
      Logic* logic = App();
      ASSERT_NE(logic, nullptr);
      EXPECT_EQ(logic->device, Device());
      EXPECT_STREQ(logic->task->name.text, "Logic/5a3c1e2d-0000-4000-8000-000000000001");
      Turn();
      EXPECT_EQ(road.remove(), road.expected);
      if (road.expected != 0) {
        EXPECT_EQ(App(), logic);
        Turn();
        EXPECT_EQ(LogicsService_UnregisterLogic(kApp), 0);
      }
      EXPECT_EQ(Device(), nullptr);
      EXPECT_EQ(engine_->applications.count, 0);
      const uint64_t now = Now();
      StateMachineWorker_Work(&now);  // no task of the application is left to work
      clock_.advance(20);
    }
}

// Logic runs only from bundles: a user's app can neither make, replace nor remove a logic
// device through the point bus, and the running logic stays as it was.
TEST_F(LogicsServiceTest, TheBusRefusesUsersLogicDevices)
{
  const std::string in = Block(1, 4, R"("constant":{"Scope":3,"Name":"In","Value":2})");
  ASSERT_EQ(Register(Document(in)), LogicsService_REGISTERED);
  Logic* running = App();
  ASSERT_NE(running, nullptr);
  const std::string id = kApp;
  const std::string other = "5a3c1e2d-0000-4000-8000-0000000000bb";
  const std::string document = Document(in + "," + Block(2, 4), other.c_str());
  const struct {
    const char* method;
    std::string body;
  } requests[] = {
      {"create", R"({"model":"LOGIC","id":")" + other + R"(","name":"Mine","data":)" + document + "}"},
      {"set", R"({"id":")" + id + R"(","data":)" + document + "}"},
      {"commit", R"({"id":")" + id + "\"}"},
      {"delete", R"({"id":")" + id + "\"}"},
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(request.method);
    std::string reply;
    EXPECT_EQ(BusRequest(request.method, request.body, &reply), -1);
    EXPECT_EQ(reply, R"("Devices of this model are made by its engine only")");
    EXPECT_EQ(App(), running);
    EXPECT_EQ(running->blocks.count, 1);
    EXPECT_EQ(Device(other.c_str()), nullptr);
    Turn();
  }
  EXPECT_FALSE(std::filesystem::exists("virtual/" + id + ".save"));
  // The user interface's bindings are no logic: they are kept as for any device.
  EXPECT_EQ(BusRequest("set", R"({"id":")" + id + R"(","bindings":{"x":1}})"), 0);
  EXPECT_EQ(points_test::Compact(VirtualDevice_GetBindings(Device())), R"({"x":1})");
}

// Stopping the service disposes the engine; its handlers must not reach it, and a new start
// makes a new engine that serves the model again.
TEST_F(LogicsServiceTest, AStartAfterAStopMakesANewEngineThatTakesOverTheModel)
{
  ASSERT_EQ(Register(Document(Block(1, 4))), LogicsService_REGISTERED);
  LogicsService module{nullptr, engine_};
  engine_ = nullptr;
  ASSERT_EQ(LogicsService_Stop(&module), 0);
  EXPECT_EQ(module.engine, nullptr);
  VirtualModel* model = VirtualManager_GetModel("LOGIC");
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->owner, nullptr);
  EXPECT_EQ(model->create(model, model->owner, nullptr, nullptr), -1);
  EXPECT_EQ(model->destroy(model->owner, kApp), 1);
  EXPECT_EQ(LogicsService_UnregisterLogic(kApp), LogicsService_UNREGISTERED);  // the device goes all the same
  EXPECT_EQ(Register(Document(Block(1, 4))), LogicsService_NOT_CREATED);       // no engine to build it

  ASSERT_EQ(LogicsService_Start(&module), 0);
  ASSERT_NE(module.engine, nullptr);
  Logics* engine = module.engine;
  ASSERT_EQ(LogicsService_Start(&module), 0);
  EXPECT_EQ(module.engine, engine);  // a running engine is kept
  engine_ = engine;
  EXPECT_EQ(VirtualManager_GetModel("LOGIC"), model);  // taken over, not registered twice
  int logicModels = 0;
  for (LinkedListNode* node = g_VirtualManager->models.first; node; node = node->next)
    logicModels += std::string(static_cast<VirtualModel*>(node->item)->typeName) == "LOGIC";
  EXPECT_EQ(logicModels, 1);
  EXPECT_EQ(model->owner, engine);
  ASSERT_EQ(Register(Document(Block(1, 4))), LogicsService_REGISTERED);
  EXPECT_NE(App(), nullptr);
}

TEST_F(LogicsServiceTest, WithoutACoreSessionTheEngineRunsWithNoSession)
{
  Logics_Dispose(engine_);
  engine_ = nullptr;
  CloudClientSession* core = g_VornCore.coreSession;
  g_VornCore.coreSession = nullptr;
  const int result = Logics_Initialize(&engine_);
  g_VornCore.coreSession = core;
  ASSERT_EQ(result, Logics_OK);
  EXPECT_EQ(engine_->session.session, nullptr);
  ASSERT_EQ(Register(Document(Block(1, 4, R"("constant":{"Scope":3,"Name":"In","Value":2})") + "," +
                              Block(2, 5,
                                    R"("constant":{"Scope":3,"Name":"Out"},"input":[)" +
                                        logics_test::Input("DEC", "Input", "Output", 1) + "]"))),
            LogicsService_REGISTERED);
  Turn();
  EXPECT_EQ(points_test::Text(Point("Out")->value), "DOUBLE(2.0000)");
}

}  // namespace

// A block's store changed since its last write goes to its file when the logic ends, however
// it ends: a count made within the save interval survives.
TEST_F(LogicsServiceTest, AChangedBlockStoreIsWrittenWhenItsLogicEnds)
{
  const std::string counter =
      Document(Block(1, 2, R"("constant":{"Scope":3,"Name":"In"})") + "," +
               Block(2, 706, R"("input":[)" + logics_test::Input("BOOL", "Input", "Output", 1) + "]") + "," +
               Block(3, 5,
                     R"("constant":{"Scope":3,"Name":"Count"},"input":[)" +
                         logics_test::Input("DEC", "Input", "Output", 2) + "]"));
  const auto edges = [&](int n) {
    for (int i = 0; i < n; ++i)
      for (const char* text : {"BOOL(True)", "BOOL(False)"}) {
        const ComValue value = points_test::Value(text);
        ASSERT_EQ(VirtualPoint_WriteValue(Point("In"), &value), VirtualPoint_TAKEN);
        Turn();
      }
  };
  const auto unregister = [&] { ASSERT_EQ(LogicsService_UnregisterLogic(kApp), LogicsService_UNREGISTERED); };
  const auto stopService = [&] {
    LogicsService module{nullptr, engine_};
    engine_ = nullptr;
    ASSERT_EQ(LogicsService_Stop(&module), 0);
    unregister();
    ASSERT_EQ(LogicsService_Start(&module), 0);
    engine_ = module.engine;
  };
  int expected = 0;
  for (const auto& end : {std::function<void()>(unregister), std::function<void()>(stopService)}) {
    ASSERT_EQ(Register(counter), LogicsService_REGISTERED);
    edges(3);  // the first edge is written at once, the next two wait for the save interval
    expected += 3;
    end();
    ASSERT_EQ(Register(counter), LogicsService_REGISTERED);
    Turn();
    EXPECT_EQ(points_test::Text(Point("Count")->value), "DOUBLE(" + std::to_string(expected) + ".0000)");
    EXPECT_FALSE(std::filesystem::exists("storage/b10c0000-0000-4000-8000-000000000002.json.tmp"));
    unregister();
  }
}
