// The point exchange between controllers: the trust rule and rate limit, the answers to
// "ping", "get", "set" and "resolve", announces and directory refreshes, device queries with
// their back-off, pushing and pulling values with per-peer flow control, and housekeeping,
// all on the driven clock.
#include <cstring>
#include <string>
#include <vector>

#include "ExchangeFixture.h"

using namespace exchange_test;
using stack_test::Recorder;

namespace {

constexpr const char* kA = "aaaaaaaa-1111-4111-8111-000000000001";       // a device of the bus
constexpr const char* kRemote = "cccccccc-3333-4333-8333-000000000003";  // hosted by the peer
constexpr const char* kRemote2 = "cccccccc-3333-4333-8333-000000000004";
constexpr const char* kOther = "99999999-0000-4000-8000-000000000099";  // another network

const std::string kPoints =
    R"j([{"name":"temp","type":10,"direction":1,"value":"FLOAT(21.5)"},{"name":"in","type":7},)j"
    R"({"name":"out","type":7,"direction":1}])";

class Exchange : public ExchangeStack {
protected:
  // Directory refreshes the peer got ("resolve" without "id").
  std::vector<Got> Refreshes() const
  {
    std::vector<Got> found;
    for (const Got& g : Sent("resolve"))
      if (g.body == R"({"cmd":"resolve","v":1})") found.push_back(g);
    return found;
  }
  // Device queries the peer got.
  std::vector<Got> Queries() const
  {
    std::vector<Got> found;
    for (const Got& g : Sent("resolve"))
      if (g.body.find("\"id\"") != std::string::npos) found.push_back(g);
    return found;
  }

  void SetUp() override
  {
    ExchangeStack::SetUp();
    MakeDevice(std::string(R"({"id":")") + kA + R"(","name":"Boiler","data":{"points":)" + kPoints + "}}");
  }

  static VirtualPoint* PointA(const char* name)
  {
    VirtualPoint* point = nullptr;
    EXPECT_EQ(VirtualManager_GetPoint((std::string(kA) + "." + name).c_str(), &point), 0) << name;
    return point;
  }

  // A message as the session hands it over: from, on network, method "rpoint".
  static ComMessage Message(const ComValue& from, const ComValue& network, const char* method = "rpoint")
  {
    ComMessage m;
    ComMessage_Clear(&m);
    ComValue_SetString(&m.method, method, 1);
    m.type = ComMessage_Type_Request;
    m.src = from;
    m.network = network;
    return m;
  }

  // The handler's reply to a body ("none" when it set none).
  static std::string Handle(ComMessage m, const std::string& body, uint64_t now)
  {
    json_t* request = Json(body);
    json_t* reply = nullptr;
    EXPECT_EQ(RemotePoints_JSON_Received(nullptr, &m, request, &reply, now), 0);
    json_decref(request);
    const std::string text = Compact(reply);
    json_decref(reply);
    return text;
  }
};

TEST_F(Exchange, OnlyMessagesOfOurNetworkFromAnotherNodeUpToVersionOneAreTaken)
{
  const ComValue peer = Uuid(kPeer), self = Uuid(kSelf), network = stack_test::Parse(kNetwork);
  const ComValue other = Uuid(kOther), none{}, text = stack_test::Str(kPeer);
  const std::string pong = std::string(R"({"cmd":"pong","id":")") + kSelf + R"(","v":1})";
  struct Case {
    const char* label;
    ComMessage message;
    const char* body;
    bool taken;
  };
  const Case cases[] = {
      {"genuine", Message(peer, network), R"({"v":1,"cmd":"ping"})", true},
      {"without v", Message(peer, network), R"({"cmd":"ping"})", true},
      {"v 0", Message(peer, network), R"({"v":0,"cmd":"ping"})", true},
      {"v 2", Message(peer, network), R"({"v":2,"cmd":"ping"})", false},
      {"own node id", Message(self, network), R"({"v":1,"cmd":"ping"})", false},
      {"source not a uuid", Message(text, network), R"({"v":1,"cmd":"ping"})", false},
      {"no source", Message(none, network), R"({"v":1,"cmd":"ping"})", false},
      {"other network", Message(peer, other), R"({"v":1,"cmd":"ping"})", false},
      {"no network", Message(peer, none), R"({"v":1,"cmd":"ping"})", false},
      {"network as text", Message(peer, stack_test::Str(kNetwork)), R"({"v":1,"cmd":"ping"})", false},
      {"another method", Message(peer, network, "ping"), R"({"v":1,"cmd":"ping"})", false},
      {"unknown cmd", Message(peer, network), R"({"v":1,"cmd":"frobnicate"})", false},
      {"cmd not a text", Message(peer, network), R"({"v":1,"cmd":5})", false},
      {"not an object", Message(peer, network), R"(["cmd","ping"])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Handle(c.message, c.body, Now()), c.taken ? pong : "none");
  }
  // Without a network value of our own nothing is taken.
  const ComValue saved = devB_->network;
  devB_->network = none;
  EXPECT_EQ(Handle(Message(peer, none), R"({"v":1,"cmd":"ping"})", Now()), "none");
  devB_->network = saved;
}

TEST_F(Exchange, AKnownPeerIsHeldToSixtyFourMessagesASecond)
{
  const ComValue peer = Uuid(kPeer), network = stack_test::Parse(kNetwork);
  const uint64_t t = Now();
  // Unknown senders are not counted.
  for (int i = 0; i < 70; ++i)
    ASSERT_NE(Handle(Message(peer, network), R"({"v":1,"cmd":"ping"})", t), "none") << i;
  ASSERT_EQ(Handle(Message(peer, network), R"({"v":1,"cmd":"announce","hash":"1"})", t), "none");
  ASSERT_NE(RemotePoints_GetState()->peers[0].used, 0);
  // Now the sender is a known peer: 64 messages in a window, then nothing until it has passed.
  int answered = 0;
  for (int i = 0; i < 70; ++i)
    answered += Handle(Message(peer, network), R"({"v":1,"cmd":"ping"})", t) != "none";
  EXPECT_EQ(answered, 64);
  EXPECT_EQ(Handle(Message(peer, network), R"({"v":1,"cmd":"ping"})", t + 1000), "none");
  EXPECT_NE(Handle(Message(peer, network), R"({"v":1,"cmd":"ping"})", t + 1001), "none");
}

TEST_F(Exchange, PingGetAndResolveAreAnsweredThroughTheSession)
{
  EXPECT_EQ(PeerAsk(R"({"v":1,"cmd":"ping"})"),
            std::string(R"({"code":0,"data":{"cmd":"pong","id":")") + kSelf + R"(","v":1}})");
  const std::string temp = std::string(kA) + ".temp";
  EXPECT_EQ(PeerAsk(R"({"v":1,"cmd":"get","src":")" + temp + R"("})"),
            R"({"code":0,"data":{"cmd":"value","src":")" + temp + R"j(","v":1,"value":"FLOAT(21.50)"}})j");
  for (const std::string& source :
       {std::string("junk"), std::string(kA), std::string(kA) + ".", std::string(kA) + ".nope",
        std::string(kRemote) + ".temp", std::string("zzzzzzzz-1111-4111-8111-000000000001.temp")})
    EXPECT_EQ(PeerAsk(R"({"v":1,"cmd":"get","src":")" + source + R"("})"), "") << source;
  EXPECT_EQ(PeerAsk(R"({"v":1,"cmd":"get"})"), "");

  char hash[9];
  std::snprintf(hash, sizeof hash, "%08x", VirtualManager_GetHash());
  const std::string list = std::string(R"("ids":[")") + kA + R"("],"v":1}})";
  const std::string full =
      std::string(R"({"code":0,"data":{"cmd":"resolved","count":1,"hash":")") + hash + "\"," + list;
  EXPECT_EQ(PeerAsk(R"({"v":1,"cmd":"resolve"})"), full);
  EXPECT_EQ(PeerAsk(R"({"v":1,"cmd":"resolve","id":""})"), full);
  EXPECT_EQ(PeerAsk(R"({"v":1,"cmd":"resolve","id":")" + std::string(kA) + R"("})"),
            std::string(R"({"code":0,"data":{"cmd":"resolved","count":1,"hash":")") + hash + R"(","id":")" + kA +
                "\"," + list);
  EXPECT_EQ(PeerAsk(R"({"v":1,"cmd":"resolve","id":")" + std::string(kRemote) + R"("})"), "");
  EXPECT_EQ(PeerAsk(R"({"v":1,"cmd":"resolve","id":"not-a-uuid"})"), "");
  // The body keeps the order of the table.
  answer_ = nullptr;
}

TEST_F(Exchange, ASetReachesTheNamedPointOrIsDropped)
{
  const std::string out = std::string(kA) + ".out";
  // Value texts of 160 and 161 characters that both parse.
  const std::string text160 = "I32(" + std::string(154, '0') + "5)", text161 = "I32(" + std::string(155, '0') + "4)";
  ASSERT_EQ(text160.size(), 160u);
  struct Case {
    std::string body;
    const char* expected;  // the pending value of "out" after the set
    bool warned;
  };
  const Case cases[] = {
      {R"j({"v":1,"cmd":"set","dst":")j" + out + R"j(","value":"I32(5)"})j", "I32(5)", false},
      {R"j({"v":1,"cmd":"set","dst":")j" + out + R"j(","value":"UI8(6)"})j", "I32(6)", false},
      {R"({"v":1,"cmd":"set","dst":")" + out + R"("})", "I32(6)", false},
      {R"j({"v":1,"cmd":"set","value":"I32(7)"})j", "I32(6)", false},
      {R"j({"v":1,"cmd":"set","dst":")j" + std::string(kA) + R"j(.nope","value":"I32(7)"})j", "I32(6)", false},
      {R"j({"v":1,"cmd":"set","dst":")j" + std::string(kA) + R"j(.","value":"I32(7)"})j", "I32(6)", false},
      {R"j({"v":1,"cmd":"set","dst":")j" + std::string(kRemote) + R"j(.out","value":"I32(7)"})j", "I32(6)", false},
      {R"j({"v":1,"cmd":"set","dst":"xyz.point","value":"I32(7)"})j", "I32(6)", false},
      {R"({"v":1,"cmd":"set","dst":")" + out + R"(","value":7})", "I32(6)", true},
      {R"j({"v":1,"cmd":"set","dst":")j" + out + R"j(","value":"GARBAGE(x)"})j", "I32(6)", true},
      {R"j({"v":1,"cmd":"set","dst":")j" + out + R"j(","value":"NONE()"})j", "I32(6)", true},
      {R"j({"v":1,"cmd":"set","dst":")j" + out + R"j(","value":"STRING(x)"})j", "I32(6)", false},
      {R"({"v":1,"cmd":"set","dst":")" + out + R"(","value":")" + text160 + R"("})", "I32(5)", false},
      {R"({"v":1,"cmd":"set","dst":")" + out + R"(","value":")" + text161 + R"("})", "I32(5)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    RemotePoints_GetState()->badValueQuietUntil = 0;
    log_.clear();
    PeerSend(c.body);
    Run(50);
    EXPECT_EQ(stack_test::Text(PointA("out")->pending), c.expected);
    EXPECT_EQ(log_.has("RemotePoints: set from " + std::string(kPeer) + ": bad value for " + out + ", dropped"),
              c.warned);
  }

  // The warning is written at most once per 30 s; an input with a connection refuses.
  RemotePoints_GetState()->badValueQuietUntil = 0;
  log_.clear();
  for (int i = 0; i < 3; ++i) {
    PeerSend(R"({"v":1,"cmd":"set","dst":")" + out + R"(","value":"BAD"})");
    Run(10000, 100);
  }
  EXPECT_EQ(log_.count("bad value for"), 1);
  Run(1000, 100);
  PeerSend(R"({"v":1,"cmd":"set","dst":")" + out + R"(","value":"BAD"})");
  Run(100);
  EXPECT_EQ(log_.count("bad value for"), 2);
  ASSERT_EQ(VirtualPoint_Connect(PointA("in"), out.c_str()), 0);
  PeerSend(R"({"v":1,"cmd":"set","dst":")" + std::string(kA) + R"j(.in","value":"I32(9)"})j");
  Run(50);
  EXPECT_NE(stack_test::Text(PointA("in")->pending), "I32(9)");
}

TEST_F(Exchange, AnnouncesGoOutAfterTwoSecondsThenEveryMinuteAndSoonAfterALocalChange)
{
  State().localChange = 0;  // the device came with the start
  Run(1990);
  EXPECT_TRUE(Sent("announce").empty());
  Run(40);
  ASSERT_EQ(Sent("announce").size(), 1u);
  char hash[9];
  std::snprintf(hash, sizeof hash, "%08x", VirtualManager_GetHash());
  const Got first = Sent("announce")[0];
  EXPECT_EQ(first.body, std::string(R"({"cmd":"announce","count":1,"hash":")") + hash + R"(","v":1})");
  EXPECT_EQ(first.type, uint32_t(ComMessage_Type_UnAck));
  EXPECT_FALSE(first.addressed);
  EXPECT_TRUE(State().announced);
  EXPECT_EQ(State().announcedHash, VirtualManager_GetHash());
  // The next within 60 to 70 s.
  Run(59900, 100);
  EXPECT_EQ(Sent("announce").size(), 1u);
  Run(10200, 100);
  ASSERT_EQ(Sent("announce").size(), 2u);
  const uint64_t gap = Sent("announce")[1].at - first.at;
  EXPECT_GE(gap, 60000u);
  EXPECT_LT(gap, 70100u);
  // A new device: the next announce comes a second later, with the new hash and count.
  MakeDevice(R"({"id":"eeeeeeee-5555-4555-8555-000000000005","name":"New","data":{}})");
  Run(1200, 100);
  ASSERT_EQ(Sent("announce").size(), 3u);
  EXPECT_NE(Sent("announce")[2].body.find("\"count\":2"), std::string::npos);
}

TEST_F(Exchange, AnAnnounceWithANewHashRefreshesTheDirectoryOnce)
{
  std::vector<std::string> hosted = {kRemote, kRemote2, kA /* ours: never entered */};
  PeerHosts(hosted, "0000abcd");
  ASSERT_EQ(Refreshes().size(), 1u);
  EXPECT_EQ(Refreshes()[0].body, R"({"cmd":"resolve","v":1})");
  EXPECT_TRUE(Refreshes()[0].addressed);
  uuid host;
  EXPECT_EQ(RemotePoints_Resolve(kRemote, &host), 0);
  EXPECT_STREQ(host.text, kPeer);
  EXPECT_EQ(RemotePoints_Resolve(kRemote2, nullptr), 0);
  EXPECT_EQ(RemotePoints_Resolve(kA, nullptr), 1);
  const RemotePeer& peer = State().peers[0];
  EXPECT_EQ(peer.hashKnown, 1);
  EXPECT_EQ(peer.hash, 0xabcdu);

  // The same hash: no refresh. A new one: one refresh while it is in flight.
  PeerSend(R"({"v":1,"cmd":"announce","hash":"0000abcd"})");
  Run(200);
  EXPECT_EQ(Refreshes().size(), 1u);
  answer_ = nullptr;  // the peer stays silent
  PeerSend(R"({"v":1,"cmd":"announce","hash":"00000001"})");
  Run(100);
  PeerSend(R"({"v":1,"cmd":"announce","hash":"00000002"})");
  Run(100);
  EXPECT_EQ(Refreshes().size(), 2u);
  // After its time-out the next refresh waits 5 s.
  Run(5000, 100);
  PeerSend(R"({"v":1,"cmd":"announce","hash":"00000003"})");
  Run(100);
  EXPECT_EQ(Refreshes().size(), 2u);
  Run(5000, 100);
  PeerSend(R"({"v":1,"cmd":"announce","hash":"00000003"})");
  Run(100);
  EXPECT_EQ(Refreshes().size(), 3u);

  // A list that leaves a device out loses its entry.
  hosted = {kRemote};
  Run(10100, 100);
  PeerHosts(hosted, "00000004");
  EXPECT_EQ(RemotePoints_Resolve(kRemote, nullptr), 0);
  EXPECT_EQ(RemotePoints_Resolve(kRemote2, nullptr), 1);
}

TEST_F(Exchange, AnUnansweredQueryBacksOffThenRestsForThirtySeconds)
{
  EXPECT_EQ(RemotePoints_Resolve(kRemote, nullptr), 1);
  Run(20);
  ASSERT_EQ(Queries().size(), 1u);
  EXPECT_EQ(Queries()[0].body, std::string(R"({"cmd":"resolve","id":")") + kRemote + R"(","v":1})");
  EXPECT_FALSE(Queries()[0].addressed);
  // Asked again on every pass of the exchange, as the lab's "rp-resolve" would.
  std::vector<uint64_t> times;
  for (int i = 0; i < 500; ++i) {
    EXPECT_EQ(RemotePoints_Resolve(kRemote, nullptr), 1);
    Run(100, 100);
  }
  for (const Got& g : Queries())
    times.push_back(g.at - Queries()[0].at);
  ASSERT_GE(times.size(), 4u);
  // 3000 ms time-out, then 1000 ms; then 3000 + 2000; then rest 30 s and start over.
  EXPECT_NEAR(double(times[1]), 4000, 150);
  EXPECT_NEAR(double(times[2]), 9000, 150);
  EXPECT_NEAR(double(times[3]), 42000, 250);
  EXPECT_EQ(
      log_.count(std::string("RemotePoints: ") + kRemote + " unresolved after 3 queries, negative-cached for 30s"), 1);
  // Answered by its host: the directory has it at once.
  PeerHosts({kRemote}, "00000011");
  EXPECT_EQ(RemotePoints_Resolve(kRemote, nullptr), 0);
}

TEST_F(Exchange, AQueryAnsweredByTheHostEntersTheDevice)
{
  answer_ = [](const json_t* body) -> json_t* {
    const char* id = json_string_value(json_object_get(body, "id"));
    if (!id || std::string(id) != kRemote) return nullptr;
    return json_pack("{s:i, s:s, s:s, s:[s], s:s, s:i}", "v", 1, "cmd", "resolved", "id", id, "ids", kRemote, "hash",
                     "00000042", "count", 1);
  };
  EXPECT_EQ(RemotePoints_Resolve(kRemote, nullptr), 1);
  Run(200);
  uuid host;
  EXPECT_EQ(RemotePoints_Resolve(kRemote, &host), 0);
  EXPECT_STREQ(host.text, kPeer);
  for (const RemoteQuery& query : State().queries)
    EXPECT_EQ(query.used, 0);
  EXPECT_EQ(RemotePoints_Resolve(nullptr, nullptr), -1);
  EXPECT_EQ(RemotePoints_Resolve("nope", nullptr), -3);
}

TEST_F(Exchange, WritesToForeignPointsCoalesceAndGoOutPacedPerPeer)
{
  const std::string remote = std::string(kRemote) + ".";
  const ComValue one = stack_test::Parse("I32(1)"), two = stack_test::Parse("I32(2)");
  struct Call {
    const char* destination;
    const ComValue* value;
    int result;
  };
  const std::string longName = remote + std::string(128 - remote.size(), 'n');
  const std::string longest = remote + std::string(127 - remote.size(), 'n');
  const std::string p = remote + "p";
  const Call refused[] = {
      {nullptr, &one, 255},          {p.c_str(), nullptr, 255},
      {"nouuidhere", &one, 253},     {"zzzzzzzz-3333-4333-8333-000000000003.p", &one, 253},
      {longName.c_str(), &one, 253},
  };
  for (const Call& c : refused)
    EXPECT_EQ(RemotePoints_Send(c.destination, c.value), c.result);
  EXPECT_TRUE(
      log_.has("RemotePoints_Send: VirtualManager_ParseDestination: Failed to parse destination, missing point "
               "name: \"nouuidhere\""));
  EXPECT_TRUE(
      log_.has("RemotePoints_Send: VirtualManager_ParseDestination: Failed to parse device ID from destination"));
  for (const RemoteSend& record : State().sends)
    EXPECT_EQ(record.used, 0);

  // Before the host is known: one record per destination, the newer value.
  EXPECT_EQ(RemotePoints_Send((remote + "p").c_str(), &one), 0);
  EXPECT_EQ(RemotePoints_Send((remote + "p").c_str(), &two), 0);
  EXPECT_EQ(RemotePoints_Send(longest.c_str(), &one), 0);
  int used = 0;
  for (const RemoteSend& record : State().sends)
    used += record.used;
  EXPECT_EQ(used, 2);
  EXPECT_STREQ(State().sends[0].value, "I32(2)");
  // A 33rd destination replaces the one queued longest ago.
  for (int i = 0; i < 31; ++i) {
    clock_.advance(1);
    EXPECT_EQ(RemotePoints_Send((remote + "q" + std::to_string(i)).c_str(), &one), 0);
  }
  used = 0;
  for (const RemoteSend& record : State().sends)
    used += record.used;
  EXPECT_EQ(used, 32);
  bool keptP = false;
  for (const RemoteSend& record : State().sends)
    keptP |= record.used && remote + "p" == record.destination;
  EXPECT_FALSE(keptP);

  // Once the host is known every record goes out as a "set" to it, 20 ms apart.
  PeerHosts({kRemote}, "00000021");
  Run(2000);
  const std::vector<Got> sets = Sent("set");
  ASSERT_EQ(sets.size(), 32u);
  for (size_t i = 1; i < sets.size(); ++i)
    EXPECT_GE(sets[i].at - sets[i - 1].at, 20u) << i;
  EXPECT_TRUE(sets[0].addressed);
  EXPECT_EQ(sets[0].type, uint32_t(ComMessage_Type_UnAck));
  // The record that took the oldest one's slot goes first.
  EXPECT_EQ(sets[0].body, R"({"cmd":"set","dst":")" + remote + R"j(q30","v":1,"value":"I32(1)"})j");
  EXPECT_EQ(State().peers[0].inFlight, 0);

  // Through the point bus: a connection to a foreign point pushes its value.
  VirtualPoint* out = PointA("out");
  ASSERT_EQ(VirtualPoint_Connect(out, (remote + "x").c_str()), 0);
  ASSERT_EQ(VirtualPoint_SetValue(out, &two), 0);
  Run(500);
  EXPECT_EQ(Sent("set").back().body, R"({"cmd":"set","dst":")" + remote + R"j(x","v":1,"value":"I32(2)"})j");
  // A value text over 160 characters is dropped, still "queued".
  ComValue big;
  ComValue_Clear(&big);
  big.type = ComValue_Type_BUFFER;
  big.length = 81;
  ASSERT_GT(std::strlen(ComValue_ToString(&big)), 160u);
  const size_t before = Sent("set").size();
  EXPECT_EQ(RemotePoints_Send((remote + "big").c_str(), &big), 0);
  Run(200);
  EXPECT_EQ(Sent("set").size(), before);
  // Reported once per destination, however often it comes, and paced.
  const std::string dropped =
      "RemotePoints: value of " + std::to_string(std::strlen(ComValue_ToString(&big))) + " characters for " + remote;
  for (int i = 0; i < 3; ++i) {
    clock_.advance(1500);
    EXPECT_EQ(RemotePoints_Send((remote + "big").c_str(), &big), 0);
  }
  EXPECT_EQ(log_.count(dropped + "big too long, dropped"), 1);
  clock_.advance(1500);
  EXPECT_EQ(RemotePoints_Send((remote + "big2").c_str(), &big), 0);
  EXPECT_EQ(log_.count(dropped + "big2 too long, dropped"), 1);
}

TEST_F(Exchange, ReadsOfForeignPointsArePulledAtMostFourAtATimePerPeer)
{
  const std::string remote = std::string(kRemote) + ".";
  ComValue value;
  EXPECT_EQ(RemotePoints_GetCached(nullptr, &value), -1);
  EXPECT_EQ(RemotePoints_GetCached("x", nullptr), -1);
  for (const std::string& bad :
       {std::string("nouuid"), std::string(kRemote), remote, remote + std::string(128 - remote.size(), 'n'),
        std::string("zzzzzzzz-3333-4333-8333-000000000003.p")})
    EXPECT_EQ(RemotePoints_GetCached(bad.c_str(), &value), -2) << bad;

  PeerHosts({kRemote}, "00000031");
  answer_ = nullptr;  // the peer keeps every "get" waiting
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(RemotePoints_GetCached((remote + "p" + std::to_string(i)).c_str(), &value), -100);
  Run(1000, 10);
  std::vector<Got> gets = Sent("get");
  ASSERT_EQ(gets.size(), 4u);
  for (size_t i = 1; i < gets.size(); ++i)
    EXPECT_GE(gets[i].at - gets[i - 1].at, 20u);
  EXPECT_EQ(gets[0].body, R"({"cmd":"get","src":")" + remote + R"(p0","v":1})");
  EXPECT_EQ(State().peers[0].inFlight, 4);
  // The first ones time out after 1500 ms; the other two follow.
  Run(1000, 10);
  EXPECT_EQ(Sent("get").size(), 6u);

  // Answers fill the cache; the answer's "src" is not used, a bad value is not taken.
  answer_ = [](const json_t* body) -> json_t* {
    const std::string source = json_string_value(json_object_get(body, "src"));
    const char* value = source.back() == '0' ? "I32(40)" : source.back() == '1' ? "NONE()" : "GARBAGE";
    return json_pack("{s:i, s:s, s:s, s:s}", "v", 1, "cmd", source.back() == '2' ? "nope" : "value", "src", "other",
                     "value", value);
  };
  for (int i = 0; i < 40; ++i) {
    for (int p = 0; p < 3; ++p)
      RemotePoints_GetCached((remote + "p" + std::to_string(p)).c_str(), &value);
    Run(100, 10);
  }
  EXPECT_EQ(RemotePoints_GetCached((remote + "p0").c_str(), &value), 0);
  EXPECT_EQ(stack_test::Text(value), "I32(40)");
  EXPECT_EQ(RemotePoints_GetCached((remote + "p1").c_str(), &value), -100);
  EXPECT_EQ(RemotePoints_GetCached((remote + "p2").c_str(), &value), -100);
  // Pulls repeat every 2 s while the source is read.
  auto pullsOfP0 = [&] {
    size_t n = 0;
    for (const Got& g : Sent("get"))
      n += g.body.find("p0\"") != std::string::npos;
    return n;
  };
  const size_t pulls = pullsOfP0();
  answer_ = nullptr;
  for (int i = 0; i < 60; ++i) {
    RemotePoints_GetCached((remote + "p0").c_str(), &value);
    Run(100, 10);
  }
  EXPECT_GE(pullsOfP0() - pulls, 2u);
  EXPECT_LE(pullsOfP0() - pulls, 4u);
  // 10 s after the last answer the value is stale: -100 and one warning.
  Run(5000, 100);
  EXPECT_EQ(RemotePoints_GetCached((remote + "p0").c_str(), &value), -100);
  EXPECT_EQ(log_.count("RemotePoints: source " + remote + "p0 stale (no value for "), 1);
  EXPECT_TRUE(log_.has("s), points hold their last committed value"));
  // Sources nobody reads for 10 s are freed.
  Run(11000, 100);
  int sources = 0;
  for (const RemoteSource& source : State().sources)
    sources += source.used;
  EXPECT_EQ(sources, 0);
  EXPECT_EQ(log_.count("RemotePoints: source " + remote + "p0 stale"), 1);
}

TEST_F(Exchange, AnInputConnectedToAForeignPointPullsItsValue)
{
  PeerHosts({kRemote}, "00000041");
  answer_ = [](const json_t* body) -> json_t* {
    return json_pack("{s:i, s:s, s:O, s:s}", "v", 1, "cmd", "value", "src", json_object_get(body, "src"), "value",
                     "I32(77)");
  };
  VirtualPoint* in = PointA("in");
  ASSERT_EQ(VirtualPoint_Connect(in, (std::string(kRemote) + ".O").c_str()), 0);
  Run(3000, 10);
  EXPECT_EQ(stack_test::Text(in->pending), "I32(77)");
}

TEST_F(Exchange, APeerSilentForMoreThan210SecondsIsForgotten)
{
  PeerHosts({kRemote}, "00000051");
  Run(200000, 1000);
  EXPECT_EQ(RemotePoints_Resolve(kRemote, nullptr), 0);
  Run(11000, 1000);
  EXPECT_EQ(RemotePoints_Resolve(kRemote, nullptr), 1);
  for (const RemotePeer& peer : State().peers)
    EXPECT_EQ(peer.used, 0);
  // Forgetting a peer on request drops its devices at once.
  PeerHosts({kRemote}, "00000052");
  ASSERT_EQ(RemotePoints_Resolve(kRemote, nullptr), 0);
  const uuid peer = State().peers[0].node;
  RemotePoints_Invalidate(&peer);
  EXPECT_EQ(RemotePoints_Resolve(kRemote, nullptr), 1);
}

TEST_F(Exchange, WithoutTheModuleEveryOperationSaysSo)
{
  ComValue value;
  const ComValue one = stack_test::Parse("I32(1)");
  RemotePoints_Dispose();
  EXPECT_EQ(g_VirtualManager->deviceSession->jsonHandler, nullptr);
  EXPECT_EQ(RemotePoints_Send((std::string(kRemote) + ".p").c_str(), &one), 254);
  EXPECT_EQ(RemotePoints_GetCached((std::string(kRemote) + ".p").c_str(), &value), -100);
  EXPECT_EQ(RemotePoints_Resolve(kRemote, nullptr), -2);
  EXPECT_EQ(RemotePoints_Initialize(nullptr), -1);
  EXPECT_EQ(RemotePoints_Initialize(g_VirtualManager->deviceSession), 0);
  EXPECT_EQ(g_VirtualManager->deviceSession->jsonHandler, RemotePoints_JSON_Received);
  EXPECT_EQ(g_VirtualManager->deviceSession->user, nullptr);
}

}  // namespace
