// Replay through two in-process stacks: the service's JSON methods on "STRING(Replay)" (taken
// only encrypted, behind the gate), and a binary replay session that loads series, answers
// "SetFrame" and streams frames coarse to fine until "EndFrame", and expires without
// heartbeats.
#include "Libs/Replay/Replay.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "CoreStackFixture.h"
#include "Libs/Replay/ReplaySession.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/TimeSeries/TimeSeriesMeta.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "LogCapture.h"
#include "OwnerRecords.h"

namespace {

using Bytes = std::vector<uint8_t>;
using stack_test::Compact;

constexpr uint64_t kStart = 1767225600000;  // the clock's wall time, on a minute
constexpr const char* kTemp = "11111111-2222-4333-8444-555555555555";
constexpr const char* kText = "11111111-2222-4333-8444-666666666666";
constexpr const char* kNameless = "11111111-2222-4333-8444-777777777777";

ComValue Value(const std::string& text)
{
  ComValue v;
  ComValue_Clear(&v);
  EXPECT_GT(ComValue_Parse(text.c_str(), &v), 0) << text;
  return v;
}

json_t* Parsed(const std::string& text)
{
  json_error_t error;
  json_t* value = json_loads(text.c_str(), JSON_DECODE_ANY, &error);
  EXPECT_NE(value, nullptr) << text;
  return value;
}

void PutU64(Bytes& b, uint64_t v)
{
  for (int i = 7; i >= 0; --i)
    b.push_back(uint8_t(v >> (8 * i)));
}

Bytes UuidBytes(const char* text)
{
  uuid id;
  EXPECT_TRUE(uuid_tryParse(&id, text));
  return Bytes(id.bytes, id.bytes + 16);
}

// A series with values in the given slots ("slot -> text form"), a name and a description.
void MakeSeries(const char* id, uint64_t interval, uint8_t type, const std::vector<std::pair<int, std::string>>& values,
                const char* name, const char* description = nullptr, const char* unit = nullptr)
{
  TimeSeries* series = nullptr;
  ASSERT_EQ(TimeSeriesRegistry_Acquire(id, TimeSeriesRegistry_WRITER, &series), TimeSeriesRegistry_NEW);
  ASSERT_EQ(TimeSeries_Create(series, kStart, interval, type), 0);
  if (unit) {
    ASSERT_EQ(TimeSeries_SetUnit(series, unit), 0);
  }
  for (const auto& [slot, text] : values) {
    uint64_t time = kStart + uint64_t(slot) * interval;
    const ComValue value = Value(text);
    ASSERT_EQ(TimeSeries_SetValue(series, &time, &value, 1), 0) << text;
  }
  ASSERT_EQ(TimeSeriesRegistry_Release(id, TimeSeriesRegistry_WRITER), 0);
  if (name) {
    ASSERT_EQ(TimeSeriesMeta_Set(id, name, description), 0);
  }
}

// What the app got on its replay channel.
struct Frame {
  std::string method;
  Bytes body;
  uint32_t type;
  uint64_t at;
};

class Replay : public stack_test::CoreStackPair {
protected:
  vorn_test::LogCapture log_;
  wComSession* json_ = nullptr;  // encrypted, to "STRING(Replay)"
  wComSession* binary_ = nullptr;
  std::vector<Frame> frames_;

  void SetUp() override
  {
    CoreStackPair::SetUp();
    ASSERT_EQ(TimeSeriesRegistry_Initialize(), 0);
    ASSERT_EQ(Replay_Initialize(), 0);
    EXPECT_EQ(Replay_Initialize(), 1);
    MakeSeries(kTemp, 60000, ComValue_Type_FLOAT, {{0, "FLOAT(1.5)"}, {2, "FLOAT(3.5)"}}, "Temperature", "Hall",
               "degC");
    MakeSeries(kText, 1000, ComValue_Type_STRING, {}, "Notes");
    MakeSeries(kNameless, 1000, ComValue_Type_I32, {}, nullptr);
    json_ = Client(stack_test::Str("Replay"), true);
  }
  void TearDown() override
  {
    Replay_Dispose();
    TimeSeriesRegistry_Dispose();
    CoreStackPair::TearDown();
  }
  // The stacks and the task "Replay".
  void Step(uint64_t ms) override
  {
    Pass(ms);
    Replay_Work(nullptr, Now());
  }
  void Run(uint64_t ms, uint64_t step = 10)
  {
    for (uint64_t t = 0; t < ms; t += step)
      Step(step);
  }

  std::string Json(const char* method, const std::string& body = "{}") { return Ask(json_, method, Parsed(body)); }

  // Opens a replay session and the app's session on its channel.
  std::string Open()
  {
    json_t* answer = Parsed(Json("NewSession"));
    const char* id = json_string_value(json_object_get(json_object_get(answer, "data"), "id"));
    const std::string text = id ? id : "";
    json_decref(answer);
    EXPECT_EQ(uuid_Validate(text.c_str()), 1) << text;
    binary_ = Client(Uuid(text.c_str()), false);
    binary_->user = this;
    binary_->binaryHandler = [](void* user, ComMessage* m, uint64_t) {
      auto* self = static_cast<Replay*>(user);
      const uint8_t* at = Buffer_GetReadPtr(&m->body);
      self->frames_.push_back({stack_test::Text(m->method), Bytes(at, at + m->body.unread), m->type, self->Now()});
      return 1;
    };
    return text;
  }

  // A binary request on the replay session: the answer's body, or none.
  struct Answer {
    bool came = false;
    Bytes body;
    static int Callback(void* user, int event, ComMessage*, ComMessage* response, uint64_t)
    {
      auto* a = static_cast<Answer*>(user);
      if (event == ComMessage_Event_RESPONSE && response) {
        a->came = true;
        const uint8_t* at = Buffer_GetReadPtr(&response->body);
        a->body.assign(at, at + response->body.unread);
      }
      return ComMessage_EventResult_PASS;
    }
  };
  Answer Binary(const char* method, const Bytes& body, uint32_t type = ComMessage_Type_Request)
  {
    Answer a;
    ComMessage* m = nullptr;
    EXPECT_EQ(wComSession_CreateMessage(binary_, nullptr, type, method, int(body.size()) + 1, &m), 0);
    Buffer_AddBuffer(&m->body, body.data(), uint32_t(body.size()));
    EXPECT_EQ(wComSession_SendMessage(binary_, m, 1000, 1, Answer::Callback, &a), 0);
    for (int i = 0; i < 100 && !a.came; ++i)
      Pass(10);
    wComSession_RemoveCallbacks(binary_, &a);
    return a;
  }
  Answer Load(const char* series, uint8_t version = 1)
  {
    Bytes body{version};
    const Bytes id = UuidBytes(series);
    body.insert(body.end(), id.begin(), id.end());
    return Binary("load", body);
  }
  Answer SetFrame(const char* series, uint64_t from, uint64_t to)
  {
    Bytes body{1};
    const Bytes id = UuidBytes(series);
    body.insert(body.end(), id.begin(), id.end());
    PutU64(body, from);
    PutU64(body, to);
    return Binary("SetFrame", body);
  }
  std::vector<Frame> FramesNamed(const char* method) const
  {
    std::vector<Frame> found;
    for (const Frame& f : frames_)
      if (f.method == std::string("STRING(") + method + ")") found.push_back(f);
    return found;
  }
  // The slots each frame visited (by its count) and the entries it carried (slot start times).
  struct Walked {
    std::vector<int> counts;
    std::vector<uint64_t> times;
    std::vector<std::string> values;
  };
  Walked Decode(uint64_t interval, uint8_t type) const
  {
    Walked w;
    for (const Frame& f : FramesNamed("Frame")) {
      EXPECT_GE(f.body.size(), 2u);
      EXPECT_EQ(f.body[0], 1);
      w.counts.push_back(f.body[1]);
      Buffer b;
      Bytes copy = f.body;
      Buffer_Set(&b, copy.data(), uint32_t(copy.size()));
      Buffer_ForwardWrite(&b, uint32_t(copy.size()));
      Buffer_ForwardRead(&b, 2);
      while (b.unread > 0) {
        uint64_t time = 0;
        ComValue value;
        EXPECT_EQ(Buffer_ReadUInt64(&b, &time), 0);
        EXPECT_EQ(Buffer_ReadComValue(&b, &value), 0);
        EXPECT_EQ(value.type, type);
        EXPECT_EQ((time - kStart) % interval, 0u);
        w.times.push_back(time);
        w.values.push_back(stack_test::Text(value));
      }
    }
    return w;
  }
};

TEST_F(Replay, TheServiceAnswersEncryptedRequestsOnly)
{
  EXPECT_EQ(Json("Discover"), R"j({"code":0,"data":{"name":"Replay","version":1}})j");
  EXPECT_EQ(Json("Nope"), R"j({"code":-1,"data":"Unknown method"})j");
  wComSession* plain = Client(stack_test::Str("Replay"), false);
  for (const char* method : {"Discover", "List", "NewSession", "Nope"})
    EXPECT_EQ(Ask(plain, method), R"j({"code":-1})j") << method;
  EXPECT_TRUE(g_Replay->sessions.count == 0);
  // Owned by someone else: the app's requests are refused.
  vorn_test::OwnershipRecord ownership;
  ownership.OwnedByAStranger();
  EXPECT_EQ(Json("Discover"), R"j({"code":-403})j");
  EXPECT_EQ(Json("NewSession"), R"j({"code":-403})j");
}

TEST_F(Replay, ListGivesEveryNamedSeriesWithItsHints)
{
  ASSERT_EQ(TimeSeriesMeta_SetInsights(kTemp, 0.25, 2), 0);
  ASSERT_EQ(TimeSeriesMeta_SetVisual(kTemp, "bars"), 0);
  json_t* list = Parsed(Json("List"));
  const json_t* items = json_object_get(json_object_get(list, "data"), "items");
  ASSERT_EQ(json_array_size(items), 2u) << Compact(list);
  std::vector<std::string> entries;
  for (size_t i = 0; i < json_array_size(items); ++i)
    entries.push_back(Compact(json_array_get(items, i)));
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries[0], std::string(R"j({"description":"Hall","end":)j") + std::to_string(kStart + 8 * 60000) +
                            R"j(,"id":")j" + kTemp + R"j(","insights":{"x":0.25,"y":2.0},"interval":60000,)j" +
                            R"j("name":"Temperature","start":)j" + std::to_string(kStart) +
                            R"j(,"type":10,"unit":"degC","visual":"bars"})j");
  EXPECT_EQ(entries[1], std::string(R"j({"end":)j") + std::to_string(kStart) + R"j(,"id":")j" + kText +
                            R"j(","interval":1000,"name":"Notes","start":)j" + std::to_string(kStart) +
                            R"j(,"type":12,"unit":""})j");
  json_decref(list);
}

TEST_F(Replay, DisplayHintsAreStoredForUuidIdsOnly)
{
  const std::string meta = std::string("TS/") + kTemp + ".json";
  const std::string longer = std::string(kTemp) + "-and-more";
  struct Case {
    const char* method;
    std::string body;
    const char* expected;
  };
  const std::string id = kTemp;
  const Case cases[] = {
      {"SetInsights", "{}", R"j({"code":-1,"data":"Missing id"})j"},
      {"SetInsights", R"j({"id":""})j", R"j({"code":-1,"data":"Missing id"})j"},
      {"SetInsights", R"j({"id":5})j", R"j({"code":-1,"data":"Missing id"})j"},
      {"SetInsights", R"j({"id":")j" + longer + R"j(","x":1,"y":1})j",
       R"j({"code":-1,"data":"Failed to store insights placement"})j"},
      {"SetInsights", R"j({"id":"../../etc"})j", R"j({"code":-1,"data":"Failed to store insights placement"})j"},
      {"SetInsights", R"j({"id":")j" + id + R"j(","x":1.5})j", R"j({"code":0,"data":{"ok":true}})j"},
      {"ClearInsights", R"j({"id":")j" + longer + R"j("})j",
       R"j({"code":-1,"data":"Failed to clear insights placement"})j"},
      {"SetVisual", R"j({"id":")j" + id + R"j(","visual":"pie"})j", R"j({"code":-1,"data":"Unknown visual"})j"},
      {"SetVisual", R"j({"id":")j" + longer + R"j(","visual":"line"})j",
       R"j({"code":-1,"data":"Failed to store visual"})j"},
      {"SetVisual", R"j({"id":")j" + id + R"j(","visual":"step"})j", R"j({"code":0,"data":{"ok":true}})j"},
      {"ClearVisual", R"j({"id":")j" + longer + R"j("})j", R"j({"code":-1,"data":"Failed to clear visual"})j"},
      {"ClearVisual", "{}", R"j({"code":-1,"data":"Missing id"})j"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.body);
    EXPECT_EQ(Json(c.method, c.body), c.expected);
  }
  // The longer ids touched nothing.
  json_t* stored = json_load_file(meta.c_str(), 0, nullptr);
  EXPECT_EQ(Compact(json_object_get(stored, "insights")), R"j({"x":1.5,"y":0.0})j");
  EXPECT_STREQ(json_string_value(json_object_get(stored, "visual")), "step");
  json_decref(stored);
  // An empty visual clears it; clearing what is not there is fine.
  EXPECT_EQ(Json("SetVisual", R"j({"id":")j" + id + R"j(","visual":""})j"), R"j({"code":0,"data":{"ok":true}})j");
  EXPECT_EQ(Json("ClearVisual", R"j({"id":")j" + id + R"j("})j"), R"j({"code":0,"data":{"ok":true}})j");
  EXPECT_EQ(Json("ClearInsights", R"j({"id":")j" + id + R"j("})j"), R"j({"code":0,"data":{"ok":true}})j");
  stored = json_load_file(meta.c_str(), 0, nullptr);
  EXPECT_EQ(Compact(stored), R"j({"description":"Hall","name":"Temperature"})j");
  json_decref(stored);
}

TEST_F(Replay, LoadAndSetFrameAnswerWithTheirCodes)
{
  Open();
  Answer a = Load(kTemp);
  ASSERT_TRUE(a.came);
  Bytes expected{1, 0};
  PutU64(expected, kStart);
  PutU64(expected, kStart + 8 * 60000);
  PutU64(expected, 60000);
  expected.push_back(ComValue_Type_FLOAT);
  for (char c : std::string("degC"))
    expected.push_back(uint8_t(c));
  expected.push_back(0);
  EXPECT_EQ(a.body, expected);
  constexpr const char* kUnknown = "22222222-2222-4222-8222-222222222222";
  EXPECT_EQ(Load(kUnknown).body, (Bytes{1, 0xFF}));
  EXPECT_EQ(TimeSeriesRegistry_Find(kUnknown, nullptr), 1);
  EXPECT_FALSE(std::filesystem::exists(std::string("TS/") + kUnknown + ".ts"));
  // Loading again answers with the series already held: one hold, one list node.
  EXPECT_EQ(Load(kTemp).body, expected);
  const auto* replaying = static_cast<ReplaySession*>(g_Replay->sessions.first->item);
  EXPECT_EQ(replaying->loaded.count, 1);
  EXPECT_FALSE(Load(kTemp, 2).came);
  EXPECT_FALSE(Binary("load", Bytes{1, 2, 3}).came);
  EXPECT_TRUE(log_.has("ReplaySession_BinaryReceived: Failed to read load ID"));

  struct Case {
    Bytes body;
    int8_t code;
  };
  Bytes good{1};
  const Bytes id = UuidBytes(kTemp);
  good.insert(good.end(), id.begin(), id.end());
  PutU64(good, kStart);
  PutU64(good, kStart + 60000);
  Bytes version = good;
  version[0] = 2;
  Bytes backwards{1};
  backwards.insert(backwards.end(), id.begin(), id.end());
  PutU64(backwards, kStart + 60000);
  PutU64(backwards, kStart);
  Bytes oneSlot{1};
  oneSlot.insert(oneSlot.end(), id.begin(), id.end());
  PutU64(oneSlot, kStart + 1000);
  PutU64(oneSlot, kStart + 59999);
  Bytes notLoaded{1};
  const Bytes other = UuidBytes(kText);
  notLoaded.insert(notLoaded.end(), other.begin(), other.end());
  PutU64(notLoaded, kStart);
  PutU64(notLoaded, kStart + 5000);
  const Case cases[] = {
      {{}, -2},        {{1}, -2},       {Bytes(good.begin(), good.end() - 1), -2},
      {version, -1},   {backwards, -3}, {oneSlot, -3},
      {notLoaded, -3}, {good, 0},
  };
  for (const Case& c : cases) {
    const Answer answer = Binary("SetFrame", c.body);
    ASSERT_TRUE(answer.came) << c.body.size();
    EXPECT_EQ(answer.body, (Bytes{1, uint8_t(c.code)})) << c.body.size();
  }
  // Two slots: slot 0, then slot 1 (empty: counted, no entry), then "EndFrame".
  Run(500);
  const Walked w = Decode(60000, ComValue_Type_FLOAT);
  EXPECT_EQ(w.counts, (std::vector<int>{2}));
  EXPECT_EQ(w.times, (std::vector<uint64_t>{kStart}));
  EXPECT_EQ(w.values, (std::vector<std::string>{"FLOAT(1.50)"}));
  ASSERT_EQ(FramesNamed("EndFrame").size(), 1u);
  EXPECT_EQ(FramesNamed("EndFrame")[0].body, (Bytes{1}));
  EXPECT_EQ(FramesNamed("EndFrame")[0].type, uint32_t(ComMessage_Type_UnAck));
  // A heartbeat Request is answered; other types are not.
  EXPECT_EQ(Binary("Heartbeat", {}).body, (Bytes{1}));
  EXPECT_FALSE(Binary("Heartbeat", {}, ComMessage_Type_UnAck).came);
}

TEST_F(Replay, TheWalkVisitsEverySlotOnceCoarseToFine)
{
  ReplaySession session{};
  auto walk = [&](uint32_t n) {
    ReplaySession_StartWalk(&session, n);
    std::vector<uint32_t> order;
    for (int guard = 0; guard < 100000 && !session.done; ++guard) {
      uint32_t slot = 0;
      if (ReplaySession_Step(&session, &slot)) order.push_back(slot);
    }
    return order;
  };
  EXPECT_EQ(walk(2), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(walk(9), (std::vector<uint32_t>{0, 8, 4, 2, 6, 1, 3, 5, 7}));
  EXPECT_EQ(walk(17), (std::vector<uint32_t>{0, 16, 8, 4, 12, 2, 6, 10, 14, 1, 3, 5, 7, 9, 11, 13, 15}));
  EXPECT_EQ(walk(4), (std::vector<uint32_t>{0, 2, 1, 3}));
  EXPECT_EQ(walk(6), (std::vector<uint32_t>{0, 4, 2, 1, 3, 5}));
  for (uint32_t n = 2; n <= 1100; ++n) {
    const std::vector<uint32_t> order = walk(n);
    ASSERT_EQ(order.size(), n) << n;
    EXPECT_EQ(std::set<uint32_t>(order.begin(), order.end()).size(), n) << n;
    EXPECT_EQ(*std::max_element(order.begin(), order.end()), n - 1) << n;
  }
}

TEST_F(Replay, FramesCarryAtMost255SlotsWithinTheRoomAtMostEvery100Ms)
{
  // 600 slots of a second, every third one stored.
  constexpr const char* kMany = "33333333-2222-4333-8444-555555555555";
  std::vector<std::pair<int, std::string>> values;
  for (int slot = 0; slot < 600; slot += 3)
    values.push_back({slot, "I32(" + std::to_string(slot) + ")"});
  MakeSeries(kMany, 1000, ComValue_Type_I32, values, "Many");
  Open();
  ASSERT_EQ(Load(kMany).body[1], 0);
  ASSERT_EQ(SetFrame(kMany, kStart + 10, kStart + 599999).body, (Bytes{1, 0}));
  Run(3000);
  const Walked w = Decode(1000, ComValue_Type_I32);
  int visited = 0;
  for (int count : w.counts) {
    EXPECT_LE(count, 255);
    visited += count;
  }
  EXPECT_EQ(visited, 600);
  EXPECT_EQ(w.times.size(), 200u);
  EXPECT_EQ(std::set<uint64_t>(w.times.begin(), w.times.end()).size(), 200u);
  for (size_t i = 0; i < w.times.size(); ++i)
    EXPECT_EQ(w.values[i], "I32(" + std::to_string((w.times[i] - kStart) / 1000) + ")");
  // Coarse first: the range ends, then the middle.
  EXPECT_EQ(w.times[0], kStart);
  const auto frames = FramesNamed("Frame");
  for (size_t i = 1; i < frames.size(); ++i)
    EXPECT_GE(frames[i].at - frames[i - 1].at, 100u);
  ComMessage probe;
  ComMessage_Clear(&probe);
  const int room = wComTransport_GetMaxSize(devB_->transport, &probe);
  for (const Frame& f : frames)
    EXPECT_LE(int(f.body.size()), room - 12);
  ASSERT_EQ(FramesNamed("EndFrame").size(), 1u);
  EXPECT_GT(FramesNamed("EndFrame")[0].at, frames.back().at);

  // A stream of long texts stays within the room too and misses no slot.
  frames_.clear();
  constexpr const char* kLong = "44444444-2222-4333-8444-555555555555";
  values.clear();
  for (int slot = 0; slot < 40; ++slot)
    values.push_back({slot, "STRING(" + std::string(120, char('a' + slot % 26)) + ")"});
  MakeSeries(kLong, 1000, ComValue_Type_STRING, values, "Long");
  ASSERT_EQ(Load(kLong).body[1], 0);
  ASSERT_EQ(SetFrame(kLong, kStart, kStart + 39999).body, (Bytes{1, 0}));
  Run(3000);
  const Walked texts = Decode(1000, ComValue_Type_STRING);
  EXPECT_EQ(std::set<uint64_t>(texts.times.begin(), texts.times.end()).size(), 40u);
  for (const Frame& f : FramesNamed("Frame"))
    EXPECT_LE(int(f.body.size()), room - 12);
}

TEST_F(Replay, ASessionWithoutHeartbeatsEndsAfterAMinuteAndReleasesItsSeries)
{
  Open();
  ASSERT_EQ(Load(kTemp).body[1], 0);
  ASSERT_EQ(Load(kTemp).body[1], 0);  // still one hold
  TimeSeries* series = nullptr;
  ASSERT_EQ(TimeSeriesRegistry_Find(kTemp, &series), 0);
  Run(50000, 1000);
  EXPECT_EQ(Binary("Heartbeat", {}).body, (Bytes{1}));
  Run(59000, 1000);
  EXPECT_EQ(g_Replay->sessions.count, 1);
  EXPECT_EQ(TimeSeriesRegistry_Find(kTemp, nullptr), 0);
  Run(2000, 1000);
  EXPECT_EQ(g_Replay->sessions.count, 0);
  EXPECT_EQ(TimeSeriesRegistry_Find(kTemp, nullptr), 1);
}

TEST_F(Replay, OnlyTheClientIsServedOnItsReplaySession)
{
  Open();
  // Another node on the link addresses the same channel.
  constexpr const char* kStranger = "cccccccc-0000-4000-8000-00000000000c";
  ComValue network = stack_test::Parse(kNetwork), c = Uuid(kStranger), device = Uuid(kDevice);
  wComDevice* devC = nullptr;
  ASSERT_EQ(wComTransport_CreateDevice(a_.transport(), &c, &network, &devC), 0);
  ComValue core = stack_test::Str("Core");
  wComSession* stranger = nullptr;
  ASSERT_EQ(wComDevice_CreateSession(devC, nullptr, &core, &binary_->channel, &device, &stranger), 0);
  std::swap(binary_, stranger);
  constexpr const char* kUnknown = "22222222-2222-4222-8222-222222222222";
  EXPECT_FALSE(Load(kTemp).came);
  EXPECT_FALSE(Load(kUnknown).came);
  EXPECT_FALSE(SetFrame(kTemp, kStart, kStart + 60000).came);
  EXPECT_FALSE(Binary("Heartbeat", {}).came);
  EXPECT_EQ(TimeSeriesRegistry_Find(kTemp, nullptr), 1);
  EXPECT_FALSE(std::filesystem::exists(std::string("TS/") + kUnknown + ".ts"));
  // Its heartbeats keep nothing alive.
  Run(40000, 1000);
  EXPECT_FALSE(Binary("Heartbeat", {}, ComMessage_Type_UnAck).came);
  Run(25000, 1000);
  EXPECT_EQ(g_Replay->sessions.count, 0);
  std::swap(binary_, stranger);

  // A session started for a request without a source serves nobody.
  ComMessage anonymous;
  ComMessage_Clear(&anonymous);
  ReplaySession* session = nullptr;
  ASSERT_EQ(Replay_NewSession(g_Replay, &anonymous, &session), 0);
  binary_ = Client(Uuid(session->id.text), false);
  EXPECT_FALSE(Load(kTemp).came);
  EXPECT_FALSE(Binary("Heartbeat", {}).came);
  EXPECT_EQ(session->loaded.count, 0);
}

TEST_F(Replay, NoCoreSessionNoReplaySession)
{
  CloudClientSession* core = g_VornCore.coreSession;
  g_VornCore.coreSession = nullptr;
  ComMessage request;
  ComMessage_Clear(&request);
  ReplaySession* session = nullptr;
  EXPECT_EQ(Replay_NewSession(g_Replay, &request, &session), ReplaySession_INIT_SPAWN);
  EXPECT_TRUE(log_.has("Replay_NewSession: Failed to initialize replay session: -3"));
  g_VornCore.coreSession = core;
  EXPECT_EQ(ReplaySession_Initialize(nullptr, nullptr, nullptr), ReplaySession_INIT_NO_OUT);
}

}  // namespace
