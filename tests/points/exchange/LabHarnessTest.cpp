// The point exchange's lab harness, switched on by "rp-" arguments: the lab device and its
// connections, driving, watching, pinging, resolving, the malformed-message patterns, and
// the exchange's indifference to them.
#include <string>
#include <vector>

#include "ExchangeFixture.h"

using namespace exchange_test;

namespace {

// The lab device id of a peer named in an argument.
std::string LabId(const char* name)
{
  uuid id;
  uuid_GenerateHash(&id, (std::string("rp-lab-") + name).c_str());
  return id.text;
}

// The 20 patterns: body (compact, sorted keys) and whether it goes as a Request.
struct Pattern {
  const char* body;
  bool request;
};
const Pattern kPatterns[] = {
    {R"j({"cmd":"set","v":1})j", false},
    {R"j({"cmd":"set","dst":42,"v":1,"value":"I32(1)"})j", false},
    {R"j({"cmd":"set","dst":"notauuid","v":1,"value":"I32(1)"})j", false},
    {R"j({"cmd":"set","dst":"xyz.point","v":1,"value":"I32(1)"})j", false},
    {R"j({"cmd":"set","dst":"deadbeef-0000-0000-0000-000000000000.O","v":1,"value":"I32(1)"})j", false},
    {R"j({"cmd":"set","dst":"deadbeef-0000-0000-0000-000000000000.O","v":1,"value":7})j", false},
    {R"j({"cmd":"set","dst":"deadbeef-0000-0000-0000-000000000000.O","v":1,"value":"GARBAGE(x)"})j", false},
    {nullptr /* 299 letters A */, false},
    {R"j({"cmd":"get","v":1})j", true},
    {R"j({"cmd":"get","src":"junk","v":1})j", true},
    {R"j({"cmd":"get","src":"deadbeef-0000-0000-0000-000000000000.O","v":1})j", true},
    {R"j({"cmd":"resolve","id":"not-a-uuid","v":1})j", true},
    {R"j({"cmd":"announce","v":1})j", false},
    {R"j({"cmd":"announce","hash":12345,"v":1})j", false},
    {R"j({"cmd":"frobnicate","v":1})j", false},
    {R"j({"cmd":"announce","v":9999})j", false},
    {R"j({"v":1})j", false},
    {R"j({"cmd":5,"v":1})j", false},
    {R"j(["cmd","set"])j", false},
    {R"j({"cmd":"resolved","hash":"deadbeef","ids":["a","b","c"],"v":1})j", false},
};

std::string PatternBody(int index)
{
  if (kPatterns[index].body) return kPatterns[index].body;
  return R"j({"cmd":"set","dst":"deadbeef-0000-0000-0000-000000000000.O","v":1,"value":")j" + std::string(299, 'A') +
         "\"}";
}

class Lab : public ExchangeStack {
protected:
  static void Argument(const char* name, const char* value = "") { ASSERT_EQ(Args_Add(name, value), 0); }
  static VirtualPoint* LabPoint(const std::string& device, const char* name)
  {
    VirtualPoint* point = nullptr;
    return VirtualManager_GetPoint((device + "." + name).c_str(), &point) == 0 ? point : nullptr;
  }
};

TEST_F(Lab, WithoutArgumentsTheHarnessDoesNothing)
{
  Run(5000, 100);
  EXPECT_EQ(VirtualManager_GetModel(RemotePoints_LAB_MODEL), nullptr);
  EXPECT_EQ(State().lab.resolveResult, RemotePoints_LAB_RESOLVE_NONE);
  EXPECT_TRUE(Sent("ping").empty());
}

TEST_F(Lab, TheLabDeviceIsMadeTwoSecondsAfterItsModelAndDriven)
{
  Argument("rp-dev", "b");
  Argument("rp-drive", "2");
  Run(1000, 100);
  VirtualModel* model = VirtualManager_GetModel(RemotePoints_LAB_MODEL);
  ASSERT_NE(model, nullptr);
  EXPECT_STREQ(model->kind, "device");
  EXPECT_STREQ(model->description, "RemotePoints lab device");
  const std::string id = LabId("b");
  EXPECT_EQ(VirtualManager_GetDeviceByID(id.c_str(), nullptr), 1);
  Run(1500, 100);
  VirtualDevice* device = nullptr;
  ASSERT_EQ(VirtualManager_GetDeviceByID(id.c_str(), &device), 0);
  EXPECT_STREQ(JSON_getString(device->json, "name", "", nullptr), "b");
  EXPECT_STREQ(JSON_getString(device->json, "model", "", nullptr), "RPLAB");
  struct Expected {
    const char* name;
    int direction;
    uint8_t type;
    bool pulse;
  };
  for (const Expected& e : {Expected{"O", 1, ComValue_Type_I32, false}, Expected{"I", 0, ComValue_Type_I32, false},
                            Expected{"PO", 1, ComValue_Type_BOOL, false}, Expected{"P", 0, ComValue_Type_BOOL, true}}) {
    VirtualPoint* point = LabPoint(id, e.name);
    ASSERT_NE(point, nullptr) << e.name;
    EXPECT_EQ(point->direction, e.direction) << e.name;
    EXPECT_EQ(point->value.type, e.type) << e.name;
    EXPECT_EQ(point->isPulse != 0, e.pulse) << e.name;
  }
  EXPECT_EQ(stack_test::Text(LabPoint(id, "P")->cold->pulse), "BOOL(True)");
  EXPECT_EQ(stack_test::Text(LabPoint(id, "P")->cold->defaultValue), "BOOL(False)");
  // The counter every two seconds: "O" counts, "PO" says whether it is odd.
  std::vector<std::string> counts;
  for (int i = 0; i < 60; ++i) {
    Run(100, 100);
    const std::string now = stack_test::Text(LabPoint(id, "O")->value);
    if (counts.empty() || counts.back() != now) counts.push_back(now);
  }
  EXPECT_EQ(counts, (std::vector<std::string>{"I32(0)", "I32(1)", "I32(2)", "I32(3)"}));
  EXPECT_EQ(stack_test::Text(LabPoint(id, "PO")->value), "BOOL(True)");

  // The model creates the points its data lists; a point that fails is warned about.
  json_t* data = Json(R"j({"points":[{"type":7},{"name":"extra","type":7}]})j");
  VirtualDevice* lab = nullptr;
  ASSERT_EQ(VirtualManager_GetDeviceByID(id.c_str(), &lab), 0);
  EXPECT_EQ(RemotePoints_LabModelCreate(model, nullptr, data, lab), 0);
  json_decref(data);
  EXPECT_TRUE(log_.has("RemotePoints: rp-dev: point 0 failed"));
  EXPECT_NE(LabPoint(id, "extra"), nullptr);
}

TEST_F(Lab, ConnectionsPushToAndPullFromThePeersLabDevice)
{
  Argument("rp-dev", "a");
  Argument("rp-connect", "b");
  Argument("rp-connect-pull", "cccccccc-3333-4333-8333-000000000003");
  Argument("rp-pull-drop", "3");
  Run(3100, 100);
  const std::string a = LabId("a"), b = LabId("b");
  EXPECT_EQ(VirtualPoint_IsConnected(LabPoint(a, "O"), (b + ".I").c_str()), 1);
  EXPECT_EQ(VirtualPoint_IsConnected(LabPoint(a, "PO"), (b + ".P").c_str()), 1);
  const std::string pulled = "cccccccc-3333-4333-8333-000000000003.O";
  EXPECT_EQ(VirtualPoint_IsConnected(LabPoint(a, "I"), pulled.c_str()), 1);
  // Ready at the tick after 2 s, dropped 3 s later.
  Run(1800, 100);
  EXPECT_EQ(VirtualPoint_IsConnected(LabPoint(a, "I"), pulled.c_str()), 1);
  Run(300, 100);
  EXPECT_EQ(VirtualPoint_IsConnected(LabPoint(a, "I"), nullptr), 0);
}

TEST_F(Lab, WatchingMakesReceivedValuesCurrentAndAPullingInputRefusesPushes)
{
  Argument("rp-dev", "a");
  Argument("rp-watch");
  Run(2500, 100);
  const std::string a = LabId("a");
  ASSERT_NE(LabPoint(a, "I"), nullptr);
  PeerSend(R"j({"v":1,"cmd":"set","dst":")j" + a + R"j(.I","value":"I32(5)"})j");
  for (int i = 0; i < 10; ++i)
    Pass(10);  // the stacks only: taken on receipt, so the peer's next "get" sees it
  EXPECT_EQ(stack_test::Text(LabPoint(a, "I")->value), "I32(5)");
  PeerSend(R"j({"v":1,"cmd":"set","dst":")j" + a + R"j(.P","value":"BOOL(False)"})j");
  PeerSend(R"j({"v":1,"cmd":"set","dst":")j" + a + R"j(.P","value":"BOOL(True)"})j");
  Run(100, 10);
  EXPECT_EQ(stack_test::Text(LabPoint(a, "I")->value), "I32(5)");
  EXPECT_EQ(stack_test::Text(LabPoint(a, "P")->value), "BOOL(True)");
  Run(400, 10);
  EXPECT_EQ(stack_test::Text(LabPoint(a, "P")->value), "BOOL(False)");  // the pulse ended

  ASSERT_EQ(VirtualPoint_Connect(LabPoint(a, "I"), "cccccccc-3333-4333-8333-000000000003.O"), 0);
  PeerSend(R"j({"v":1,"cmd":"set","dst":")j" + a + R"j(.I","value":"I32(6)"})j");
  Run(100, 10);
  EXPECT_EQ(stack_test::Text(LabPoint(a, "I")->value), "I32(5)");
}

TEST_F(Lab, WithoutWatchingAReceivedValueStaysPending)
{
  Argument("rp-dev", "a");
  Run(2500, 100);
  const std::string a = LabId("a");
  PeerSend(R"j({"v":1,"cmd":"set","dst":")j" + a + R"j(.I","value":"I32(5)"})j");
  Run(100, 10);
  EXPECT_EQ(stack_test::Text(LabPoint(a, "I")->pending), "I32(5)");
  EXPECT_EQ(stack_test::Text(LabPoint(a, "I")->value), "I32(0)");
}

// A device made with the lab model by a user (the app's "create") takes each value it is
// offered at once, so that the next read shows it; the harness's own device beside it keeps
// its inputs pending for their reader.
TEST_F(Lab, ADeviceAUserMakesWithTheLabModelTakesWhatItReceives)
{
  Argument("rp-dev", "a");
  Run(2500, 100);
  const std::string room = "eeeeeeee-5555-4555-8555-000000000043";
  json_t* made =
      Json(R"j({"id":")j" + room + R"j(","name":"Room","model":"RPLAB","data":{"points":[)j" +
           R"j({"name":"t","type":10,"value":"FLOAT(30)"},)j" + R"j({"name":"n","type":7,"direction":0}]}})j");
  ASSERT_EQ(VirtualManager_CreateDevice(RemotePoints_LAB_MODEL, made, nullptr), 0);
  json_decref(made);
  ASSERT_NE(LabPoint(room, "t"), nullptr);
  struct Case {
    const char* how;
    const char* point;
    const char* value;
  };
  for (const Case& c : {Case{"written", "t", "FLOAT(22.50)"}, Case{"sent", "t", "FLOAT(23.50)"},
                        Case{"sent", "n", "I32(7)"}, Case{"written", "n", "I32(8)"}}) {
    SCOPED_TRACE(std::string(c.how) + " " + c.value);
    if (std::string(c.how) == "written") {
      ComValue value;
      ASSERT_GT(ComValue_Parse(c.value, &value), 0);
      EXPECT_EQ(VirtualPoint_WriteValue(LabPoint(room, c.point), &value), VirtualPoint_TAKEN);
    } else {
      PeerSend(R"j({"v":1,"cmd":"set","dst":")j" + room + "." + c.point + R"j(","value":")j" + c.value + "\"}");
      for (int i = 0; i < 10; ++i)
        Pass(10);  // the stacks only: no turn of the manager
    }
    EXPECT_EQ(stack_test::Text(LabPoint(room, c.point)->value), c.value);
  }

  const std::string a = LabId("a");
  PeerSend(R"j({"v":1,"cmd":"set","dst":")j" + a + R"j(.I","value":"I32(5)"})j");
  Run(100, 10);
  EXPECT_EQ(stack_test::Text(LabPoint(a, "I")->pending), "I32(5)");
  EXPECT_EQ(stack_test::Text(LabPoint(a, "I")->value), "I32(0)");
}

TEST_F(Lab, PingsAreSentEveryFiveSecondsAndTheirAnswersChecked)
{
  Argument("rp-ping", kPeer);
  answer_ = [](const json_t*) { return Json(R"j({"v":1,"cmd":"pong","id":"x"})j"); };
  Run(5200, 100);
  ASSERT_EQ(Sent("ping").size(), 2u);
  EXPECT_EQ(Sent("ping")[0].body, R"j({"cmd":"ping","v":1})j");
  EXPECT_EQ(Sent("ping")[0].type, uint32_t(ComMessage_Type_Request));
  EXPECT_FALSE(log_.has("RemotePoints: rpoint"));
  answer_ = [](const json_t*) { return Json(R"j({"v":1,"cmd":"nope"})j"); };
  Run(5000, 100);
  EXPECT_TRUE(log_.has("RemotePoints: rpoint response without pong (cmd \"nope\")"));
  answer_ = nullptr;
  Run(8100, 100);
  EXPECT_TRUE(log_.has("RemotePoints: rpoint ping timed out"));
}

TEST_F(Lab, APingArgumentThatIsNoUuidIsWarnedAboutEveryFiveSeconds)
{
  Argument("rp-ping", "xyz");
  Run(11000, 100);
  EXPECT_EQ(log_.count("RemotePoints: rp-ping argument \"xyz\" is not a uuid"), 3);
  EXPECT_TRUE(Sent("ping").empty());
}

TEST_F(Lab, ResolveKeepsTheLastResult)
{
  Argument("rp-resolve", "cccccccc-3333-4333-8333-000000000003");
  EXPECT_EQ(State().lab.resolveResult, RemotePoints_LAB_RESOLVE_NONE);
  Run(100, 10);
  EXPECT_EQ(State().lab.resolveResult, RemotePoints_UNRESOLVED);
  PeerHosts({"cccccccc-3333-4333-8333-000000000003"});
  Run(1000, 100);
  EXPECT_EQ(State().lab.resolveResult, RemotePoints_RESOLVED);
}

TEST_F(Lab, TheFuzzerSendsThePatternsInTurnAndTheirTargetShrugsThemOff)
{
  Argument("rp-fuzz", kPeer);
  Run(10, 10);
  Run(90, 10);
  // One burst of 30: the 20 patterns, then the first 10 again.
  ASSERT_EQ(got_.size(), 30u);
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got_[i].body, PatternBody(i % 20));
    EXPECT_EQ(got_[i].type, uint32_t(kPatterns[i % 20].request ? ComMessage_Type_Request : ComMessage_Type_UnAck));
    EXPECT_TRUE(got_[i].addressed);
  }
  Run(100, 10);
  EXPECT_EQ(got_.size(), 60u);
  EXPECT_EQ(got_[30].body, PatternBody(10));

  // The same patterns sent to this controller change nothing and get no answer; genuine
  // requests are still answered.
  constexpr const char* kA = "aaaaaaaa-1111-4111-8111-000000000001";
  MakeDevice(std::string(R"j({"id":")j") + kA +
             R"j(","name":"A","data":{"points":[{"name":"O","type":7,"direction":1}]}})j");
  const uint32_t hash = VirtualManager_GetHash();
  for (int i = 0; i < 20; ++i) {
    stack_test::Recorder r;
    PeerSend(PatternBody(i), kPatterns[i].request ? ComMessage_Type_Request : ComMessage_Type_UnAck, &r);
    Run(kPatterns[i].request ? 600 : 20, 10);
    EXPECT_EQ(r.Count(ComMessage_Event_RESPONSE), 0) << i;
    wComSession_RemoveCallbacks(peer_, &r);
  }
  EXPECT_EQ(VirtualManager_GetHash(), hash);
  EXPECT_EQ(stack_test::Text(LabPoint(kA, "O")->pending), "I32(0)");
  for (const RemoteDirectoryEntry& entry : State().directory)
    EXPECT_EQ(entry.used, 0);
  Run(1100, 100);
  EXPECT_EQ(PeerAsk(R"j({"v":1,"cmd":"ping"})j"),
            std::string(R"j({"code":0,"data":{"cmd":"pong","id":")j") + kSelf + R"j(","v":1}})j");
  EXPECT_EQ(PeerAsk(std::string(R"j({"v":1,"cmd":"get","src":")j") + kA + R"j(.O"})j"),
            std::string(R"j({"code":0,"data":{"cmd":"value","src":")j") + kA + R"j(.O","v":1,"value":"I32(0)"}})j");
}

TEST_F(Lab, AnEvilEchoAnswersWithAnotherSource)
{
  Argument("rp-evil-echo", "1");
  constexpr const char* kA = "aaaaaaaa-1111-4111-8111-000000000001";
  MakeDevice(std::string(R"j({"id":")j") + kA +
             R"j(","name":"A","data":{"points":[{"name":"O","type":7,"direction":1}]}})j");
  Run(10, 10);
  EXPECT_EQ(PeerAsk(std::string(R"j({"v":1,"cmd":"get","src":")j") + kA + R"j(.O"})j"),
            std::string(R"j({"code":0,"data":{"cmd":"value","src":"ffffffff-ffff-4fff-8fff-ffffffffffff.X","v":1,)j") +
                R"j("value":"I32(0)"}})j");
}

}  // namespace
