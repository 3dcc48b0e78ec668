// Virtual points: set-up from JSON, the value operations of producers, consumers and
// writers, pulses, connections, settings, and the work pass (pulls, transmits, user
// interface pacing and logging) on the driven clock.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "PointBusFixture.h"
#include "Libs/DateTimeMS.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/TimeSeries/TimeSeriesMeta.h"
#include "Libs/WAllocator.h"

using namespace points_test;

namespace {

constexpr const char* kA = "aaaaaaaa-1111-4111-8111-000000000001";
constexpr const char* kForeign = "cccccccc-3333-4333-8333-000000000003";
constexpr const char* kForeignSeries = "dddddddd-4444-4444-8444-000000000004";

class Point : public PointBus {
protected:
  TestModel model_;
  VirtualDevice* device_ = nullptr;

  void SetUp() override
  {
    PointBus::SetUp();
    ASSERT_NE(model_.Register(), nullptr);
    device_ = MakeDevice(kA, "Boiler", "[]");
    ASSERT_NE(device_, nullptr);
  }
  VirtualPoint* Make(const std::string& json)
  {
    VirtualPoint* point = nullptr;
    EXPECT_EQ(VirtualDevice_CreatePoint(device_, Json(json), &point), 0) << json;
    return point;
  }
  static std::string Destination(const char* point) { return std::string(kA) + "." + point; }

  void TearDown() override
  {
    g_SystemTimeMS_IsSet = 0;
    PointBus::TearDown();
  }
  // The wall clock moved as the router's clock message moves it: the wall clock alone, which
  // counts as set from then on.
  static void SetWall(uint64_t ms) { ASSERT_GE(SetSystemTimeMS(&ms), 0); }
  static uint64_t Wall() { return SystemTimeMS(nullptr); }
  // The uuid of the series that the point "temp" of device kA logs to, and its file.
  static std::string LogUuid()
  {
    uuid id;
    uuid_GenerateHash(&id, (std::string("cdb-") + kA + "-temp").c_str());
    return id.text;
  }
  static std::string LogFile() { return "TS/" + LogUuid() + ".ts"; }
  // The log series' copies set aside, by name.
  static std::vector<std::string> Copies()
  {
    std::vector<std::string> copies;
    for (const auto& entry : std::filesystem::directory_iterator("TS")) {
      const std::string name = "TS/" + entry.path().filename().string();
      if (name.starts_with(LogFile() + ".") && name.ends_with(".bad")) copies.push_back(name);
    }
    std::sort(copies.begin(), copies.end());
    return copies;
  }
  // One value a minute, the minute's number times ten, from the next minute boundary on.
  void LogMinutes(VirtualPoint* point, int minutes)
  {
    for (int minute = 1; minute <= minutes; ++minute) {
      const ComValue v = Value(("FLOAT(" + std::to_string(minute * 10) + ")").c_str());
      VirtualPoint_SetValue(point, &v);
      Run(60000, 1000);
    }
  }
  // The stored value of the slot of t in the series, or "" when there is none.
  static std::string Logged(TimeSeries* series, uint64_t t)
  {
    ComValue v;
    return TimeSeries_GetValue(series, &t, &v, TimeSeries_MODE_EXACT) == TimeSeries_GET_FOUND ? Text(v) : "";
  }
};

}  // namespace

TEST_F(Point, SetUpReadsTheJsonWithItsDefaults)
{
  VirtualPoint* plain = Make(R"j({"name":null})j");
  EXPECT_STREQ(plain->name, "No name!");
  EXPECT_STREQ(plain->unit, "");
  EXPECT_EQ(plain->direction, VirtualPoint_INPUT);
  EXPECT_EQ(Text(plain->value), "NONE()");
  EXPECT_EQ(plain->firstRead, 1);
  EXPECT_EQ(Compact(plain->settings), "{}");

  struct Case {
    const char* json;
    const char* value;
    int direction;
    int mcp;
  };
  const Case cases[] = {
      {R"j({"name":"a","type":3,"value":"UI32(7)"})j", "UI32(7)", 0, 0},
      {R"j({"name":"b","type":3,"value":"UI8(7)"})j", "UI32(0)", 0, 0},  // another type: the zero value
      {R"j({"name":"c","type":3,"value":"rubbish"})j", "UI32(0)", 0, 0},
      {R"j({"name":"d","type":18,"value":"UI8(1)"})j", "NONE()", 0, 0},  // unknown type: NONE
      {R"j({"name":"e","type":-1})j", "NONE()", 0, 0},
      {R"j({"name":"f","type":"3"})j", "NONE()", 0, 0},
      {R"j({"name":"g","type":9,"direction":1,"mcp":true})j", "BOOL(False)", 1, 1},
      {R"j({"name":"h","type":9,"direction":2,"mcp":1})j", "BOOL(False)", 0, 0},
      {R"j({"name":"i","type":12,"value":"STRING(hello)"})j", "STRING(hello)", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    VirtualPoint* p = Make(c.json);
    EXPECT_EQ(Text(p->value), c.value);
    EXPECT_EQ(Text(p->pending), c.value);
    EXPECT_EQ(p->direction, c.direction);
    EXPECT_EQ(p->mcp, c.mcp);
  }

  VirtualPoint* full = Make(R"j({"name":"full","unit":"°C","description":"Vorlauf","type":10,"direction":1,)j"
                            R"j("mcp":true,"value":"FLOAT(1.5)","pulse":"FLOAT(9)","default":"FLOAT(2)"})j");
  ASSERT_EQ(VirtualPoint_Connect(full, "x.y"), 0);
  json_t* settings = Json(R"j({"colour":"blue"})j");
  ASSERT_EQ(VirtualPoint_SetSettings(full, settings), 0);
  json_decref(settings);
  json_t* data = VirtualPoint_GetData(full);
  EXPECT_EQ(Compact(data), R"j({"connections":["x.y"],"description":"Vorlauf","direction":1,"isPulse":true,)j"
                           R"j("logUUID":null,"mcp":true,"name":"full","settings":{"colour":"blue"},"type":10,)j"
                           R"j("unit":"°C","value":"FLOAT(1.50)"})j");
  json_decref(data);
  EXPECT_EQ(Text(full->cold->defaultValue), "FLOAT(2.00)");
  EXPECT_EQ(Text(full->cold->lastReceived), "FLOAT(9.00)");
}

TEST_F(Point, OfferedValuesAreConvertedIntoThePointTypeBeforeTheyAreCompared)
{
  VirtualPoint* p = Make(R"j({"name":"f","type":10,"direction":1})j");
  struct Case {
    const char* offered;  // nullptr: no value
    int result;
    const char* pending;
  };
  const Case cases[] = {
      {"FLOAT(1.00)", VirtualPoint_TAKEN, "FLOAT(1.00)"},
      {"FLOAT(1.00)", VirtualPoint_UNCHANGED, "FLOAT(1.00)"},
      {"FLOAT(1.005)", VirtualPoint_UNCHANGED, "FLOAT(1.00)"},  // within 0.01
      {"UI16(5)", VirtualPoint_TAKEN, "FLOAT(5.00)"},
      {"UI16(5)", VirtualPoint_UNCHANGED, "FLOAT(5.00)"},  // the value already pending
      {"I64(-3)", VirtualPoint_TAKEN, "FLOAT(-3.00)"},
      {"DOUBLE(-3.0)", VirtualPoint_UNCHANGED, "FLOAT(-3.00)"},
      {"STRING(x)", VirtualPoint_UNUSABLE, "FLOAT(-3.00)"},
      {"BOOL(True)", VirtualPoint_UNUSABLE, "FLOAT(-3.00)"},
      {nullptr, VirtualPoint_UNUSABLE, "FLOAT(-3.00)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offered ? c.offered : "none");
    p->saveUrgency = 0;
    ComValue v;
    if (c.offered) v = Value(c.offered);
    EXPECT_EQ(VirtualPoint_ReceivedValue(p, c.offered ? &v : nullptr), c.result);
    EXPECT_EQ(Text(p->pending), c.pending);
    EXPECT_EQ(p->saveUrgency, c.result == VirtualPoint_TAKEN ? VirtualDevice_URGENCY_RECEIVED : 0);
  }
  EXPECT_EQ(Text(p->value), "FLOAT(0.00)");  // the owner has not taken it over
  EXPECT_TRUE(log_.has("VirtualPoint_ReceivedValue: Non-pulse virtual point cannot receive NULL value"));

  // A write raises the urgency to 3 only when the value is taken.
  const ComValue seven = Value("UI8(7)");
  p->saveUrgency = 0;
  EXPECT_EQ(VirtualPoint_WriteValue(p, &seven), VirtualPoint_TAKEN);
  EXPECT_EQ(p->saveUrgency, VirtualDevice_URGENCY_WRITTEN);
  p->saveUrgency = 0;
  EXPECT_EQ(VirtualPoint_WriteValue(p, &seven), VirtualPoint_UNCHANGED);
  EXPECT_EQ(p->saveUrgency, 0);
}

TEST_F(Point, AnInputWithAConnectionRefusesEveryOfferedValue)
{
  VirtualPoint* in = Make(R"j({"name":"in","type":10})j");
  const ComValue one = Value("FLOAT(1.00)");
  EXPECT_EQ(VirtualPoint_ReceivedValue(in, &one), VirtualPoint_TAKEN);
  ASSERT_EQ(VirtualPoint_Connect(in, Destination("src").c_str()), 0);
  const ComValue two = Value("FLOAT(2.00)");
  EXPECT_EQ(VirtualPoint_ReceivedValue(in, &two), VirtualPoint_REFUSED);
  EXPECT_EQ(VirtualPoint_WriteValue(in, &two), VirtualPoint_REFUSED);
  EXPECT_EQ(VirtualPoint_ReceivedValue(in, nullptr), VirtualPoint_REFUSED);
  EXPECT_EQ(Text(in->pending), "FLOAT(1.00)");
  // Disconnected, it takes values again.
  ASSERT_EQ(VirtualPoint_Disconnect(in, Destination("src").c_str()), 0);
  EXPECT_EQ(VirtualPoint_ReceivedValue(in, &two), VirtualPoint_TAKEN);
}

TEST_F(Point, APulseStartsOnARisingEdgeOrAPlainPulseAndEndsAfter250ms)
{
  VirtualPoint* p = Make(R"j({"name":"p","type":9,"direction":1,"pulse":"BOOL(True)","default":"BOOL(False)"})j");
  const ComValue on = Value("BOOL(True)"), off = Value("BOOL(False)");
  // The last received value starts as the pulse value: no edge yet.
  EXPECT_EQ(VirtualPoint_ReceivedValue(p, &on), VirtualPoint_UNCHANGED);
  EXPECT_EQ(VirtualPoint_ReceivedValue(p, &off), VirtualPoint_UNCHANGED);
  EXPECT_EQ(VirtualPoint_ReceivedValue(p, &on), VirtualPoint_TAKEN);
  EXPECT_EQ(Text(p->pending), "BOOL(True)");
  EXPECT_EQ(p->saveUrgency, 0);
  EXPECT_EQ(VirtualPoint_ReceivedValue(p, &on), VirtualPoint_UNCHANGED);  // still high: no edge
  p->changedForConnections = 0;
  Run(240);
  EXPECT_EQ(Text(p->pending), "BOOL(True)");
  Run(10);
  EXPECT_EQ(Text(p->pending), "BOOL(False)");
  EXPECT_EQ(p->cold->pulseEnd, 0u);
  // The owner sees both.
  ComValue seen;
  // A plain pulse always starts one.
  EXPECT_EQ(VirtualPoint_ReceivedValue(p, nullptr), VirtualPoint_TAKEN);
  EXPECT_EQ(VirtualPoint_GetValue(p, &seen), 0);
  EXPECT_EQ(Text(seen), "BOOL(True)");
  Run(250);
  EXPECT_EQ(VirtualPoint_GetValue(p, &seen), 0);
  EXPECT_EQ(Text(seen), "BOOL(False)");
  EXPECT_EQ(p->saveUrgency, 0);
}

TEST_F(Point, TheOwnerProducesAndConsumes)
{
  VirtualPoint* p = Make(R"j({"name":"p","type":7,"direction":1})j");
  ComValue seen;
  EXPECT_EQ(VirtualPoint_GetValue(p, &seen), 0);  // the first read
  EXPECT_EQ(VirtualPoint_GetValue(p, nullptr), 1);
  const ComValue five = Value("I32(5)");
  EXPECT_EQ(VirtualPoint_SetValue(p, nullptr), -1);
  p->changedForConnections = p->changedForUI = 0;
  EXPECT_EQ(VirtualPoint_SetValue(p, &five), 0);
  EXPECT_EQ(p->changedForConnections, 1);
  EXPECT_EQ(p->changedForUI, 1);
  EXPECT_EQ(p->saveUrgency, VirtualDevice_URGENCY_PRODUCED);
  EXPECT_EQ(Text(p->pending), "I32(0)");  // untouched
  EXPECT_EQ(VirtualPoint_SetValue(p, &five), 1);
  EXPECT_EQ(VirtualPoint_PeekValue(p, &seen), 0);
  EXPECT_EQ(Text(seen), "I32(5)");
  EXPECT_EQ(VirtualPoint_PeekValue(p, nullptr), -1);
  EXPECT_EQ(VirtualPoint_PeekValue(nullptr, &seen), -1);
  // The pending value differs from the produced one: the next read takes it over.
  EXPECT_EQ(VirtualPoint_GetValue(p, &seen), 0);
  EXPECT_EQ(Text(seen), "I32(0)");
  const ComValue nine = Value("I32(9)");
  ASSERT_EQ(VirtualPoint_ReceivedValue(p, &nine), 0);
  EXPECT_EQ(VirtualPoint_GetValue(p, &seen), 0);
  EXPECT_EQ(Text(seen), "I32(9)");
  EXPECT_EQ(VirtualPoint_GetValue(p, &seen), 1);
}

TEST_F(Point, SixteenConnectionsAndSettings)
{
  VirtualPoint* p = Make(R"j({"name":"p","type":1,"direction":1})j");
  for (int i = 0; i < VirtualPoint_MAX_DESTINATIONS; ++i)
    ASSERT_EQ(VirtualPoint_Connect(p, (Destination("t") + std::to_string(i)).c_str()), 0);
  EXPECT_EQ(VirtualPoint_Connect(p, Destination("t16").c_str()), -1);
  EXPECT_EQ(VirtualPoint_Connect(p, Destination("t3").c_str()), 1);
  EXPECT_EQ(p->saveUrgency, VirtualDevice_URGENCY_CONNECTED);
  EXPECT_EQ(VirtualPoint_IsConnected(p, Destination("t15").c_str()), 1);
  EXPECT_EQ(VirtualPoint_IsConnected(p, Destination("t16").c_str()), 0);
  EXPECT_EQ(VirtualPoint_Disconnect(p, Destination("t3").c_str()), 0);
  EXPECT_EQ(VirtualPoint_Connect(p, Destination("t16").c_str()), 0);  // the freed slot
  EXPECT_STREQ(VirtualPoint_Slots(p)[3].destination, Destination("t16").c_str());
  for (int i = 0; i < VirtualPoint_MAX_DESTINATIONS; ++i) {
    const char* destination = VirtualPoint_Slots(p)[i].destination;
    VirtualPoint_Disconnect(p, destination ? std::string(destination).c_str() : "");
  }
  EXPECT_EQ(p->connected, 0);
  EXPECT_EQ(VirtualPoint_IsConnected(p, nullptr), 0);
  p->saveUrgency = 0;
  EXPECT_EQ(VirtualPoint_Disconnect(p, "x"), 1);
  EXPECT_EQ(p->saveUrgency, 0);

  json_t* list = Json("[1]");
  EXPECT_EQ(VirtualPoint_SetSettings(nullptr, nullptr), -1);
  EXPECT_EQ(VirtualPoint_SetSettings(p, list), -2);
  json_decref(list);
  json_t* settings = Json(R"j({"a":"b"})j");
  EXPECT_EQ(VirtualPoint_SetSettings(p, settings), 0);
  EXPECT_NE(VirtualPoint_GetSettings(p), settings);  // a copy
  json_decref(settings);
  EXPECT_EQ(Compact(VirtualPoint_GetSettings(p)), R"j({"a":"b"})j");
  EXPECT_EQ(p->saveUrgency, VirtualDevice_URGENCY_SETTINGS);
  EXPECT_EQ(VirtualPoint_SetSettings(p, nullptr), 0);
  EXPECT_EQ(Compact(VirtualPoint_GetSettings(p)), "{}");
}

TEST_F(Point, ValuesReachEveryTakenSlotAroundFreedOnes)
{
  VirtualPoint* out = Make(R"j({"name":"out","type":10,"direction":1})j");
  std::vector<VirtualPoint*> targets;
  for (const char* name : {"a", "b", "c", "d"})
    targets.push_back(Make(std::string(R"j({"name":")j") + name + R"j(","type":10,"direction":1})j"));
  struct Step {
    const char* connect;     // nullptr: none
    const char* disconnect;  // nullptr: none
    const char* reached;     // the targets a new value reaches, also the connections' slot order
  };
  const Step steps[] = {
      {"a", nullptr, "a"},    // the first slot
      {"b", nullptr, "ab"},   // the next one
      {"c", nullptr, "abc"},  // and a third
      {nullptr, "b", "ac"},   // a free slot below a taken one
      {nullptr, "c", "a"},    // the last taken slot freed
      {"d", nullptr, "ad"},   // into the first free slot
      {nullptr, "a", "d"},    // only a slot above a free one
      {nullptr, "d", ""},     // none left
  };
  float number = 1;
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.connect ? "+" : "-") + (step.connect ? step.connect : step.disconnect));
    if (step.connect) {
      ASSERT_EQ(VirtualPoint_Connect(out, Destination(step.connect).c_str()), 0);
    }
    if (step.disconnect) {
      ASSERT_EQ(VirtualPoint_Disconnect(out, Destination(step.disconnect).c_str()), 0);
    }
    ComValue v;
    ComValue_Clear(&v);
    ComValue_SetFloat(&v, ++number, 1);
    ASSERT_EQ(VirtualPoint_SetValue(out, &v), 0);
    Run(100);
    std::string reached, listed;
    for (size_t i = 0; i < targets.size(); ++i)
      if (Text(targets[i]->pending) == Text(v)) reached += char('a' + i);
    json_t* data = VirtualPoint_GetData(out);
    for (size_t i = 0; i < json_array_size(json_object_get(data, "connections")); ++i)
      listed += json_string_value(json_array_get(json_object_get(data, "connections"), i))[std::strlen(kA) + 1];
    json_decref(data);
    EXPECT_EQ(reached, step.reached);
    EXPECT_EQ(listed, step.reached);
    EXPECT_EQ(out->connected, *step.reached ? 1 : 0);
    for (const char* name = step.reached; *name; ++name)
      EXPECT_EQ(VirtualPoint_IsConnected(out, Destination(std::string(1, *name).c_str()).c_str()), 1) << *name;
  }
}

// A copy of a value shows what a whole copy shows, whatever the target held before.
TEST(PointValue, ACopyShowsTheWholeValue)
{
  const char* const values[] = {
      "STRING(a text that fills more than a few bytes)", "FLOAT(1.50)", "I64(-7)", "BOOL(True)",
      "UUID(aaaaaaaa-1111-4111-8111-000000000001)",      "UI8(200)"};
  for (const char* before : values)
    for (const char* copied : values) {
      SCOPED_TRACE(std::string(before) + " <- " + copied);
      ComValue to = Value(before), from = Value(copied);
      VirtualPoint_CopyValue(&to, &from);
      EXPECT_EQ(ComValue_Compare(&to, &from), 0);
      EXPECT_EQ(Text(to), Text(from));
    }
}

TEST_F(Point, AnInputPullsItsSourcesEverySecond)
{
  VirtualPoint* source = Make(R"j({"name":"src","type":10,"direction":1})j");
  VirtualPoint* in = Make(R"j({"name":"in","type":10})j");
  ASSERT_EQ(VirtualPoint_Connect(in, Destination("src").c_str()), 0);
  ASSERT_EQ(VirtualPoint_Connect(in, (std::string(kForeign) + ".x").c_str()), 0);  // no fresh value: silent
  ASSERT_EQ(VirtualPoint_Connect(in, Destination("missing").c_str()), 0);
  in->saveUrgency = 0;
  Pass();  // the first pass starts the period
  const ComValue three = Value("FLOAT(3.00)");
  ASSERT_EQ(VirtualPoint_SetValue(source, &three), 0);
  Run(990);
  EXPECT_EQ(Text(in->pending), "FLOAT(0.00)");
  Run(10);
  EXPECT_EQ(Text(in->pending), "FLOAT(3.00)");
  EXPECT_EQ(in->saveUrgency, VirtualDevice_URGENCY_RECEIVED);
  EXPECT_EQ(log_.count(std::string("VirtualDevice_ReceivePoint(") + kA + ".in) failed with error code: -2"), 1);
  EXPECT_EQ(log_.count("VirtualDevice_ReceivePoint"), 1);
  Run(1000);
  EXPECT_EQ(log_.count("VirtualDevice_ReceivePoint"), 2);
  // An output does not pull.
  VirtualPoint* out = Make(R"j({"name":"out","type":10,"direction":1})j");
  ASSERT_EQ(VirtualPoint_Connect(out, Destination("src").c_str()), 0);
  Run(3000);
  EXPECT_EQ(Text(out->pending), "FLOAT(0.00)");
}

TEST_F(Point, ChangesGoToTheConnectionsWithin50msAndEveryPointButAPulseIsRefreshedEvery2s)
{
  VirtualPoint* out = Make(R"j({"name":"out","type":10,"direction":1})j");
  VirtualPoint* target = Make(R"j({"name":"target","type":10,"direction":1})j");
  VirtualPoint* pulse =
      Make(R"j({"name":"pulse","type":9,"direction":1,"pulse":"BOOL(True)","default":"BOOL(False)"})j");
  ASSERT_EQ(VirtualPoint_Connect(out, Destination("target").c_str()), 0);
  // Transmit times of each point over the run, one pass every 10 ms.
  std::vector<uint64_t> outTimes, pulseTimes;
  const uint64_t start = Now();
  auto runRecording = [&](uint64_t ms) {
    for (uint64_t t = 0; t < ms; t += 10) {
      const uint64_t o = out->lastTransmit, p = pulse->lastTransmit;
      Run(10);
      if (out->lastTransmit != o) outTimes.push_back(out->lastTransmit - start);
      if (pulse->lastTransmit != p) pulseTimes.push_back(pulse->lastTransmit - start);
    }
  };
  // A new point transmits at its first pass: the clock is far beyond the periods.
  runRecording(10);
  ASSERT_EQ(outTimes, std::vector<uint64_t>{10});
  EXPECT_EQ(Text(target->pending), "FLOAT(0.00)");
  const ComValue four = Value("FLOAT(4.00)");
  ASSERT_EQ(VirtualPoint_SetValue(out, &four), 0);
  runRecording(100);
  EXPECT_EQ(outTimes, (std::vector<uint64_t>{10, 60}));  // 50 ms after the last one
  EXPECT_EQ(Text(target->pending), "FLOAT(4.00)");
  runRecording(4000);
  EXPECT_EQ(outTimes, (std::vector<uint64_t>{10, 60, 2060, 4060}));
  // The pulse point is never refreshed: it transmits when its pulse ends.
  EXPECT_TRUE(pulseTimes.empty());
  ASSERT_EQ(VirtualPoint_ReceivedValue(pulse, nullptr), 0);
  runRecording(1000);
  EXPECT_EQ(pulseTimes, std::vector<uint64_t>{4360});
}

TEST_F(Point, UserInterfaceUpdatesArePacedWithAndWithoutHeartbeat)
{
  VirtualPoint* busy = Make(R"j({"name":"busy","type":7,"direction":1})j");
  VirtualPoint* idle = Make(R"j({"name":"idle","type":7,"direction":1})j");
  g_VirtualManager->heartbeatTime = Now();
  std::vector<uint64_t> busyTimes, idleTimes;
  const uint64_t start = Now();
  int counter = 0;
  // 10 s with a heartbeat every 10 s: the busy point changes every 100 ms.
  for (int step = 0; step < 1000; ++step) {
    if (step % 10 == 0) {
      ComValue v;
      ComValue_Clear(&v);
      v = Value(("I32(" + std::to_string(++counter) + ")").c_str());
      VirtualPoint_SetValue(busy, &v);
    }
    if (step % 1000 == 0) g_VirtualManager->heartbeatTime = Now();
    const uint64_t b = busy->lastUIUpdate, i = idle->lastUIUpdate;
    Run(10);
    if (busy->lastUIUpdate != b) busyTimes.push_back(busy->lastUIUpdate - start);
    if (idle->lastUIUpdate != i) idleTimes.push_back(idle->lastUIUpdate - start);
  }
  EXPECT_EQ(busyTimes, (std::vector<uint64_t>{10, 1010, 2010, 3010, 4010, 5010, 6010, 7010, 8010, 9010}));
  EXPECT_EQ(idleTimes, (std::vector<uint64_t>{10, 4010, 8010}));

  // Without a heartbeat: every 600000 ms, changed or not.
  g_VirtualManager->heartbeatTime = 0;
  busyTimes.clear();
  idleTimes.clear();
  for (int step = 0; step < 1300; ++step) {
    const ComValue v = Value(("I32(" + std::to_string(++counter) + ")").c_str());
    VirtualPoint_SetValue(busy, &v);
    const uint64_t b = busy->lastUIUpdate, i = idle->lastUIUpdate;
    Run(1000, 1000);
    if (busy->lastUIUpdate != b) busyTimes.push_back(busy->lastUIUpdate - start);
    if (idle->lastUIUpdate != i) idleTimes.push_back(idle->lastUIUpdate - start);
  }
  EXPECT_EQ(busyTimes, (std::vector<uint64_t>{610000, 1210000}));
  EXPECT_EQ(idleTimes, (std::vector<uint64_t>{609000, 1209000}));
}

TEST_F(Point, AFullUpdateQueueIsTriedAgainOnTheNextPass)
{
  VirtualPoint* p = Make(R"j({"name":"p","type":7,"direction":1})j");
  g_VirtualManager->heartbeatTime = Now();
  g_VirtualManager->lastAuthorizedRequest = Now();
  g_VirtualManager->unansweredSends = VirtualManager_MAX_UNANSWERED_SENDS;  // nothing drains meanwhile
  for (int i = 0; i < VirtualManager_UPDATE_QUEUE_SIZE; ++i)
    ASSERT_EQ(VirtualManager_EnqueueUpdate(("k" + std::to_string(i)).c_str(), "UI8(0)", 0), 0);
  const ComValue one = Value("I32(1)");
  ASSERT_EQ(VirtualPoint_SetValue(p, &one), 0);
  Run(10);
  EXPECT_EQ(p->lastUIUpdate, 0u);
  EXPECT_EQ(p->changedForUI, 1);
  g_VirtualManager->updateHead = g_VirtualManager->updateTail = g_VirtualManager->updateCount = 0;
  Run(10);
  EXPECT_EQ(p->lastUIUpdate, Now());
  EXPECT_EQ(p->changedForUI, 0);
  ASSERT_EQ(g_VirtualManager->updateCount, 1);
  EXPECT_EQ(std::string(g_VirtualManager->updates[0].key), Destination("p"));
  EXPECT_STREQ(g_VirtualManager->updates[0].value, "I32(1)");
}

TEST_F(Point, ALoggedPointWritesOneValueAMinuteIntoItsSeries)
{
  SetWall(Wall());
  VirtualPoint* p = Make(R"j({"name":"temp","unit":"degC","type":10,"direction":1,"logInterval":60000})j");
  uuid expected;
  uuid_GenerateHash(&expected, (std::string("cdb-") + kA + "-temp").c_str());
  ASSERT_EQ(p->logHeld, 1);
  EXPECT_STREQ(p->cold->logUuid.text, expected.text);
  json_t* data = VirtualPoint_GetData(p);
  EXPECT_STREQ(json_string_value(json_object_get(data, "logUUID")), expected.text);
  json_decref(data);
  EXPECT_EQ(std::string(p->cold->logSeries->unit, 4), "degC");
  EXPECT_EQ(p->cold->logSeries->interval, 60000u);
  EXPECT_EQ(p->cold->logSeries->type, ComValue_Type_FLOAT);
  char* name = nullptr;
  char* description = nullptr;
  ASSERT_EQ(TimeSeriesMeta_Get(expected.text, &name, &description), 0);
  EXPECT_STREQ(name, "temp");
  EXPECT_EQ(std::string(description), std::string("VirtualPoint log ") + kA + ".temp");
  WAllocator_Free(name);
  WAllocator_Free(description);

  // The clock starts on a minute boundary; the point logs at each following one.
  const uint64_t wallStart = uint64_t(Platform_WallClockMS());
  for (int minute = 1; minute <= 3; ++minute) {
    const ComValue v = Value(("FLOAT(" + std::to_string(minute * 10) + ")").c_str());
    VirtualPoint_SetValue(p, &v);
    Run(60000, 1000);
  }
  Run(30000, 1000);
  TimeSeries* series = p->cold->logSeries;
  for (int minute = 0; minute <= 4; ++minute) {
    SCOPED_TRACE(minute);
    uint64_t time = wallStart + uint64_t(minute) * 60000;
    ComValue v;
    const int result = TimeSeries_GetValue(series, &time, &v, TimeSeries_MODE_EXACT);
    if (minute == 0 || minute == 4) {
      EXPECT_EQ(result, TimeSeries_GET_EMPTY);
    } else {
      ASSERT_EQ(result, TimeSeries_GET_FOUND);
      EXPECT_EQ(Text(v), "FLOAT(" + std::to_string(minute * 10) + ".00)");
    }
  }

  // Disposing the point gives the writer's hold back.
  VirtualDevice_DestroyPoint(device_, &p);
  TimeSeries* again = nullptr;
  EXPECT_EQ(TimeSeriesRegistry_Acquire(expected.text, TimeSeriesRegistry_WRITER, &again), TimeSeriesRegistry_ACQUIRED);
  // While another writer holds it, a new point works without logging.
  log_.clear();
  p = Make(R"j({"name":"temp","type":10,"direction":1,"logInterval":60000})j");
  EXPECT_EQ(p->logHeld, 0);
  EXPECT_TRUE(log_.has("VirtualPoint: TimeSeriesRegistry_Acquire failed: -1"));
  data = VirtualPoint_GetData(p);
  EXPECT_TRUE(json_is_null(json_object_get(data, "logUUID")));
  json_decref(data);
  Run(120000, 1000);
  EXPECT_EQ(TimeSeriesRegistry_Release(expected.text, TimeSeriesRegistry_WRITER), 0);
}

// Until the wall clock counts as set, a logged point neither creates nor writes its series;
// the series starts at the time the clock was set to.
TEST_F(Point, LoggingWaitsUntilTheWallClockIsSet)
{
  VirtualPoint* p = Make(R"j({"name":"temp","type":10,"direction":1,"logInterval":60000})j");
  EXPECT_EQ(p->logHeld, 0);
  json_t* data = VirtualPoint_GetData(p);
  EXPECT_TRUE(json_is_null(json_object_get(data, "logUUID")));
  json_decref(data);
  LogMinutes(p, 3);
  EXPECT_FALSE(vorn_test::Exists(LogFile()));

  const uint64_t set = Wall() + 2 * 3600000 + 15000;
  SetWall(set);
  Run(1000, 1000);
  ASSERT_EQ(p->logHeld, 1);
  EXPECT_STREQ(p->cold->logUuid.text, LogUuid().c_str());
  EXPECT_EQ(p->cold->logSeries->start, set - set % 60000);
  LogMinutes(p, 1);
  EXPECT_EQ(Logged(p->cold->logSeries, set + 60000), "FLOAT(10.00)");
}

// A clock message four years ahead put right a minute later: the write between is refused and
// the series kept. A clock that stays four years ahead, or back, for three log intervals sets
// the series aside once, under the wall-clock time of that moment, and starts it anew at the
// clock's time, with one warning; no write fills the storage with the years between.
TEST_F(Point, AWrongClockSetsTheSeriesAsideOnlyOnceItStaysThere)
{
  constexpr uint64_t kFourYears = 1461ull * 24 * 3600000;
  SetWall(Wall());
  VirtualPoint* p = Make(R"j({"name":"temp","unit":"degC","type":10,"direction":1,"logInterval":60000})j");
  ASSERT_EQ(p->logHeld, 1);
  const uint64_t first = Wall();
  LogMinutes(p, 10);
  TimeSeries* series = p->cold->logSeries;

  log_.clear();
  SetWall(Wall() + kFourYears);
  LogMinutes(p, 1);
  SetWall(Wall() - kFourYears);
  const uint64_t back = Wall();
  LogMinutes(p, 2);
  EXPECT_EQ(log_.count("would grow the file"), 1);
  EXPECT_EQ(log_.count("set aside"), 0);
  EXPECT_EQ(log_.count("VirtualPoint: TimeSeries_SetValue failed"), 0);
  EXPECT_TRUE(Copies().empty());
  EXPECT_EQ(series->start, first);
  EXPECT_EQ(Logged(series, first + 10 * 60000), "FLOAT(100.00)");
  EXPECT_EQ(Logged(series, back), "") << "the refused minute";
  EXPECT_EQ(Logged(series, back + 60000), "FLOAT(10.00)");
  EXPECT_EQ(Logged(series, back + 2 * 60000), "FLOAT(20.00)");

  struct Stay {
    const char* name;
    int64_t by;
    const char* warning;
    uint64_t setAsideAfter;  // ms after the move: the copy's time
    uint64_t startAfter;     // the new start after the time moved to
  };
  const Stay stays[] = {
      // Found by the writes of the next minutes: refused three intervals, then set aside.
      {"ahead", int64_t(kFourYears), "was left behind by the wall clock; set aside, started anew", 240000, 240000},
      // Found by the passes from the next second on.
      {"back", -int64_t(kFourYears), "lies ahead of the wall clock; set aside, started anew", 181000, 180000},
  };
  std::vector<std::string> copies;
  for (const Stay& stay : stays) {
    SCOPED_TRACE(stay.name);
    log_.clear();
    const std::string before = vorn_test::ReadFile(LogFile());
    const uint64_t startBefore = series->start;
    const uint64_t to = uint64_t(int64_t(Wall()) + stay.by);
    SetWall(to);
    LogMinutes(p, 2);
    EXPECT_EQ(log_.count("set aside"), 0) << "kept for two intervals";
    EXPECT_EQ(series->start, startBefore);
    EXPECT_EQ(vorn_test::ReadFile(LogFile()), before);
    LogMinutes(p, 3);
    EXPECT_EQ(log_.count(stay.warning), 1);
    // Ahead: four writes refused; the fourth, three intervals after the first, sets it aside.
    EXPECT_EQ(log_.count("would grow the file"), stay.by > 0 ? 4 : 0);
    EXPECT_EQ(log_.count("VirtualPoint: TimeSeries_SetValue failed"), 0);
    ASSERT_EQ(p->logHeld, 1);
    EXPECT_EQ(p->cold->logSeries, series) << "readers keep the same open series";
    EXPECT_EQ(series->start, to + stay.startAfter);
    EXPECT_EQ(Logged(series, to + 4 * 60000), "FLOAT(20.00)");
    EXPECT_EQ(Logged(series, to + 5 * 60000), "FLOAT(30.00)");
    EXPECT_EQ(vorn_test::ReadFile(LogFile()).size(), 68u + 34);
    const std::string copy = LogFile() + "." + std::to_string(to + stay.setAsideAfter) + ".bad";
    EXPECT_EQ(vorn_test::ReadFile(copy), before);
    copies.push_back(copy);
  }
  std::vector<std::string> named = copies;
  std::sort(named.begin(), named.end());
  EXPECT_EQ(Copies(), named);
  // The history set aside first still reads as it was written.
  vorn_test::WriteFile("TS/" + std::string(kForeignSeries) + ".ts", vorn_test::ReadFile(copies.front()));
  TimeSeries kept{};
  ASSERT_EQ(TimeSeries_Initialize(&kept, kForeignSeries), TimeSeries_OPEN_READ);
  EXPECT_EQ(Logged(&kept, first + 60000), "FLOAT(10.00)");
  EXPECT_EQ(Logged(&kept, first + 10 * 60000), "FLOAT(100.00)");
  TimeSeries_Dispose(&kept);
}

// Smaller moves of the clock keep the series: an outage of three days fills in, and a clock
// set back to before the series' start waits for it.
TEST_F(Point, SmallClockMovesKeepTheSeries)
{
  struct Move {
    const char* name;
    int64_t by;
    uint64_t writtenAfter;  // ms after the move until the next value is written, at that time
  };
  const Move moves[] = {
      {"three days ahead", 3 * 24 * 3600000ll, 60000},
      // Three minutes after the start, back by an hour: 57 minutes before the start.
      {"an hour back", -3600000ll, 57 * 60000},
  };
  for (const Move& move : moves) {
    SCOPED_TRACE(move.name);
    File_Remove(LogFile().c_str());
    SetWall(Wall() - Wall() % 60000 + 60000);
    VirtualPoint* p = Make(R"j({"name":"temp","type":10,"direction":1,"logInterval":60000})j");
    ASSERT_EQ(p->logHeld, 1);
    const uint64_t first = Wall();
    LogMinutes(p, 3);
    log_.clear();
    const uint64_t to = uint64_t(int64_t(Wall()) + move.by);
    SetWall(to);
    const ComValue v = Value("FLOAT(7)");
    VirtualPoint_SetValue(p, &v);
    Run(move.writtenAfter - 1000, 1000);
    EXPECT_EQ(Logged(p->cold->logSeries, to + move.writtenAfter), "");
    Run(2000, 1000);
    EXPECT_EQ(Logged(p->cold->logSeries, to + move.writtenAfter), "FLOAT(7.00)");
    EXPECT_EQ(Logged(p->cold->logSeries, first + 60000), "FLOAT(10.00)");
    EXPECT_EQ(Logged(p->cold->logSeries, first + 3 * 60000), "FLOAT(30.00)");
    EXPECT_TRUE(log_.all().empty()) << log_.all().front().text;
    EXPECT_TRUE(Copies().empty());
    VirtualDevice_DestroyPoint(device_, &p);
  }
}

// Each change of a pending value that the owner did not make by reading tells the device's
// pendingChanged, with the new pending value in place: a taken write or transmitted value, a
// pulse and its end, a pulled value. Unchanged or refused offers, the owner's own read and
// what the owner produces tell nothing.
TEST_F(Point, EveryNewPendingValueTellsTheDevice)
{
  static std::vector<std::string> s_told;
  s_told.clear();
  device_->pendingChanged = [](VirtualPoint* point) {
    s_told.push_back(std::string(point->name) + "=" + Text(point->pending));
  };
  VirtualPoint* out = Make(R"j({"name":"out","type":7})j");
  VirtualPoint* src = Make(R"j({"name":"src","type":7,"direction":1})j");
  VirtualPoint* in = Make(R"j({"name":"in","type":7})j");
  VirtualPoint* pulse = Make(R"j({"name":"pulse","type":9,"pulse":"BOOL(True)","default":"BOOL(False)"})j");
  ASSERT_EQ(VirtualPoint_Connect(in, Destination("src").c_str()), 0);
  Pass();  // the pull period starts
  const ComValue five = Value("I32(5)"), six = Value("FLOAT(6.00)"), seven = Value("I32(7)");
  struct Step {
    const char* what;
    std::function<void()> act;
    std::vector<std::string> told;
  };
  const std::vector<Step> steps = {
      {"a received value",
       [&] { EXPECT_EQ(VirtualPoint_ReceivedValue(out, &five), VirtualPoint_TAKEN); },
       {"out=I32(5)"}},
      {"the same again", [&] { EXPECT_EQ(VirtualPoint_ReceivedValue(out, &five), VirtualPoint_UNCHANGED); }, {}},
      {"a written value of another type",
       [&] { EXPECT_EQ(VirtualPoint_WriteValue(out, &six), VirtualPoint_TAKEN); },
       {"out=I32(6)"}},
      {"the owner's read and value",
       [&] {
         EXPECT_EQ(VirtualPoint_GetValue(out, nullptr), 0);
         EXPECT_EQ(VirtualPoint_SetValue(out, &seven), 0);
       },
       {}},
      {"a transmitted value",
       [&] { EXPECT_EQ(VirtualDevice_TransmitPoint(src, Destination("out").c_str(), &five), 0); },
       {"out=I32(5)"}},
      {"an offer to a connected input",
       [&] { EXPECT_EQ(VirtualPoint_ReceivedValue(in, &five), VirtualPoint_REFUSED); },
       {}},
      {"a pulled value",
       [&] {
         EXPECT_EQ(VirtualPoint_SetValue(src, &seven), 0);
         Run(1000);
       },
       {"in=I32(7)"}},
      {"a pulse and its end",
       [&] {
         EXPECT_EQ(VirtualPoint_ReceivedValue(pulse, nullptr), VirtualPoint_TAKEN);
         Run(VirtualPoint_PULSE_MS + 10);
       },
       {"pulse=BOOL(True)", "pulse=BOOL(False)"}},
  };
  for (const Step& step : steps) {
    s_told.clear();
    step.act();
    EXPECT_EQ(s_told, step.told) << step.what;
  }
  // Without a hook nothing is told, and the value is still taken.
  device_->pendingChanged = nullptr;
  s_told.clear();
  EXPECT_EQ(VirtualPoint_ReceivedValue(out, &seven), VirtualPoint_TAKEN);
  EXPECT_TRUE(s_told.empty());
}
