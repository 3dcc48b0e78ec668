// The calendar booking block over a real calendar service and the booking-server block
// against its stand-in server: setpoints from bookings, the sync edge, the one hand-over of
// the old constants, the open retry, the request forms, the answers and the request's end.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "../LogicsFixture.h"
#include "Libs/DeviceCalendar/DeviceCalendarBas.h"
#include "Libs/DeviceCalendar/DeviceCalendarService.h"
#include "Libs/DeviceCalendar/DeviceCalendarState.h"
#include "Libs/Logics/Blocks/Scheduling/BNSSchedule.h"
#include "Libs/Logics/Blocks/Timing/TQBBokning.h"
#include "Libs/Services/Services.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemClock.h"
#include "CalendarRuntime.h"
#include "LocalZone.h"
#include "LogCapture.h"
#include "NetPeers.h"
#include "TestSupport.h"

using logics_test::Block;
using logics_test::Json;

namespace {

constexpr int64_t kWall = 1767258000000;  // 2026-01-01T09:00:00Z
constexpr int64_t kMono = 5000000;
constexpr int64_t kMinute = 60000;
constexpr const char* kResource = "11111111-2222-4333-8444-555555555555";

// One block built from its object, its inputs wired to cells the test owns.
class TestBlock {
public:
  TestBlock(Logic* logic, unsigned type, const std::string& settings, unsigned uuidTail)
  {
    object_ = Json(Block(1, type, settings, uuidTail));
    EXPECT_EQ(LogicBlock_Initialize(logic, object_, &block_), LogicBlock_OK);
  }
  ~TestBlock()
  {
    Dispose();
    json_decref(object_);
  }
  void Dispose()
  {
    if (block_) LogicBlock_Dispose(block_);
    block_ = nullptr;
  }
  void Set(const char* type, const char* name, double value)
  {
    void** slot = nullptr;
    ASSERT_EQ(LogicBlock_GetInput(block_, type, name, &slot), 1) << name;
    Cell& cell = cells_[name];
    cell.dec = value;
    cell.flag = static_cast<uint8_t>(value);  // a BOOL byte as given: 2 is not on
    *slot = std::strcmp(type, "BOOL") == 0 ? static_cast<void*>(&cell.flag) : static_cast<void*>(&cell.dec);
  }
  void Unwire(const char* type, const char* name)
  {
    void** slot = nullptr;
    ASSERT_EQ(LogicBlock_GetInput(block_, type, name, &slot), 1) << name;
    *slot = nullptr;
  }
  double Dec(const char* name)
  {
    void* address = nullptr;
    EXPECT_EQ(LogicBlock_GetOutput(block_, "DEC", name, &address), 1) << name;
    return address ? *static_cast<double*>(address) : -12345.0;
  }
  int Bool(const char* name)
  {
    void* address = nullptr;
    EXPECT_EQ(LogicBlock_GetOutput(block_, "BOOL", name, &address), 1) << name;
    return address ? *static_cast<uint8_t*>(address) : -1;
  }
  std::string Text(const char* name)
  {
    void* address = nullptr;
    EXPECT_EQ(LogicBlock_GetOutput(block_, "STRING", name, &address), 1) << name;
    const auto* text = static_cast<wString*>(address);
    return text && text->text ? text->text : "";
  }
  void Work(double now) { block_->work(block_->instance, now, 1); }
  template <typename T>
  T* Instance()
  {
    return static_cast<T*>(block_->instance);
  }

private:
  struct Cell {
    double dec = 0.0;
    uint8_t flag = 0;
  };
  json_t* object_ = nullptr;
  LogicBlock* block_ = nullptr;
  std::map<std::string, Cell> cells_;
};

// ---- Calendar booking block ------------------------------------------------------------

struct Booking {
  std::string id;
  int64_t start, end;  // from kWall, ms
  int heat;
  std::string title;
};

int g_syncs = 0;
int g_handOverDays = 0;
int g_handOvers = 0;
int g_handOverResult = 0;

class CalendarBlockTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    vorn_test::StartCalendarRuntime();
    g_syncs = g_handOvers = g_handOverDays = g_handOverResult = 0;
  }
  void TearDown() override
  {
    g_DeviceCalendar_SyncHook = nullptr;
    g_DeviceCalendar_MigrateHook = nullptr;
    vorn_test::StopCalendarRuntime();
  }
  static std::string CalendarId(unsigned tail)
  {
    char id[40];
    std::snprintf(id, sizeof id, "b10c0000-0000-4000-8000-%012u", tail);
    return id;
  }
  // Connects the calendar and makes its booking files these bookings.
  static void Bookings(DeviceCalendar* calendar, const std::vector<Booking>& bookings)
  {
    if (!calendar->bas) {
      DeviceCalendarBasConnection connection{};
      std::snprintf(connection.provider, sizeof connection.provider, "hall");
      std::snprintf(connection.customer, sizeof connection.customer, "c0c0c0c0-0000-4000-8000-000000000001");
      std::snprintf(connection.resources[0], 37, "%s", kResource);
      connection.count = 1;
      connection.daysAhead = 7;
      ASSERT_EQ(DeviceCalendar_SetBas(calendar, &connection), 0);
    }
    static std::vector<Booking> held;
    held = bookings;
    const DeviceCalendarBasList list{static_cast<uint32_t>(held.size()),
                                     [](void*, uint32_t i, DeviceCalendarBasBooking* out) {
                                       const Booking& b = held[i];
                                       *out = DeviceCalendarBasBooking{b.id.c_str(),
                                                                       kResource,
                                                                       static_cast<uint64_t>(kWall + b.start),
                                                                       static_cast<uint64_t>(kWall + b.end),
                                                                       0,
                                                                       b.heat,
                                                                       b.title.c_str(),
                                                                       ""};
                                       return 0;
                                     },
                                     nullptr};
    ASSERT_EQ(DeviceCalendar_ReplaceBasEvents(calendar, &list, kWall - 86400000, kWall + 7 * 86400000, kWall, nullptr),
              0);
  }

  vorn_test::TempRoot root_;
  vorn_test::ManualClock clock_{kWall, kMono};
  vorn_test::LocalZone zone_;
  vorn_test::LogCapture log_;
  Logic logic_{};
};

TEST_F(CalendarBlockTest, BookingsBecomeSetpointsByTheirHeat)
{
  TestBlock block(&logic_, 802, "", 1);
  block.Work(1);
  DeviceCalendar* calendar = DeviceCalendarService_Find(CalendarId(1).c_str());
  ASSERT_NE(calendar, nullptr);
  const struct {
    const char* name;
    std::vector<int> heats;  // bookings running now, titled "A", "B"
    std::map<std::string, double> wired;
    double value;
    const char* title;
    int protection;
  } kCases[] = {
      {"heat above SetpMax", {21}, {{"SetpMax", 20}}, 20, "A", 1},
      {"heat below SetpMax", {19}, {{"SetpMax", 20}}, 19, "A", 1},
      {"heat without SetpMax", {21}, {}, 21, "A", 1},
      {"0 with SetpUnbooked only", {0}, {{"SetpUnbooked", 16}}, 16, "A", 1},
      {"0 with SetpBooked", {0}, {{"SetpUnbooked", 16}, {"SetpBooked", 19}}, 19, "A", 1},
      {"0 unwired", {0}, {}, 0, "A", 1},
      {"-1 clears the protection", {-1}, {{"SetpUnbooked", 16}, {"SetpBooked", 19}}, 16, "A", 0},
      {"-3 with SetpClean", {-3}, {{"SetpClean", 12}, {"SetpBooked", 19}}, 12, "A", 1},
      {"-3 without SetpClean", {-3}, {{"SetpBooked", 19}}, 19, "A", 1},
      {"an unknown code controls as 0", {-7}, {{"SetpBooked", 19}, {"SetpClean", 12}}, 19, "A", 1},
      {"the largest of two, its title", {18, 22}, {}, 22, "B", 1},
      {"the first of equal ones", {22, 22}, {}, 22, "A", 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<Booking> bookings;
    for (size_t i = 0; i < c.heats.size(); ++i)
      bookings.push_back({"b0000000-0000-4000-8000-00000000000" + std::to_string(i + 1), -10 * kMinute,
                          60 * kMinute + static_cast<int64_t>(i) * kMinute, c.heats[i], std::string(1, 'A' + i)});
    Bookings(calendar, bookings);
    for (const char* name : {"SetpUnbooked", "SetpBooked", "SetpClean", "SetpMax"})
      if (c.wired.count(name))
        block.Set("DEC", name, c.wired.at(name));
      else
        block.Unwire("DEC", name);
    block.Work(2);
    EXPECT_EQ(block.Bool("Active"), 1);
    EXPECT_EQ(block.Dec("Value"), c.value);
    EXPECT_EQ(block.Text("Title"), c.title);
    EXPECT_EQ(block.Bool("Protection"), c.protection);
    EXPECT_EQ(block.Dec("TTNB"), 0.0);
  }
}

TEST_F(CalendarBlockTest, ANextBookingCountsDownAndDisabledShowsNone)
{
  TestBlock block(&logic_, 802, "", 2);
  block.Work(1);
  DeviceCalendar* calendar = DeviceCalendarService_Find(CalendarId(2).c_str());
  ASSERT_NE(calendar, nullptr);
  calendar->onlineTimeout = 7200000;  // online for two hours after the sync at kWall
  Bookings(calendar, {{"b0000000-0000-4000-8000-000000000001", 90 * kMinute, 150 * kMinute, 20, "Match"}});
  block.Work(2);
  EXPECT_EQ(block.Bool("Active"), 0);
  EXPECT_EQ(block.Dec("TTNB"), 5400.0);
  EXPECT_EQ(block.Dec("TTEND"), 9000.0);
  EXPECT_EQ(block.Dec("Value"), 20.0);
  EXPECT_EQ(block.Text("Title"), "Match");
  EXPECT_EQ(block.Bool("Online"), 1);

  clock_.advance(90 * kMinute);
  block.Work(3);
  EXPECT_EQ(block.Bool("Active"), 1);
  EXPECT_EQ(block.Dec("TTNB"), 0.0);
  EXPECT_EQ(block.Dec("TTEND"), 3600.0);

  block.Set("BOOL", "Disabled", 1);
  block.Set("DEC", "SetpUnbooked", 15);
  block.Work(4);
  EXPECT_EQ(block.Bool("Active"), 0);
  EXPECT_EQ(block.Dec("TTNB"), -1.0);
  EXPECT_EQ(block.Dec("TTEND"), -1.0);
  EXPECT_EQ(block.Dec("Value"), 15.0);
  EXPECT_EQ(block.Text("Title"), "");
  EXPECT_EQ(block.Bool("Online"), 1);  // still the state's

  // After the booking: nothing ahead, and the link offline.
  block.Set("BOOL", "Disabled", 0);
  clock_.advance(61 * kMinute);
  block.Work(5);
  EXPECT_EQ(block.Bool("Active"), 0);
  EXPECT_EQ(block.Dec("TTNB"), -1.0);
  EXPECT_EQ(block.Dec("Value"), 15.0);
  EXPECT_EQ(block.Bool("Online"), 0);
}

TEST_F(CalendarBlockTest, ARisingSyncAsksOnce)
{
  g_DeviceCalendar_SyncHook = [](DeviceCalendar*, uint64_t, int) {
    ++g_syncs;
    return 0;
  };
  TestBlock block(&logic_, 802, "", 3);
  block.Work(1);
  Bookings(DeviceCalendarService_Find(CalendarId(3).c_str()), {});
  const struct {
    double sync;  // < 0: unwired
    int total;
  } kSteps[] = {{1, 1}, {1, 1}, {1, 1}, {0, 1}, {1, 2}, {2, 2}, {-1, 2}, {1, 3}, {0.5, 3}, {1, 4}};
  for (const auto& step : kSteps) {
    if (step.sync < 0)
      block.Unwire("BOOL", "Sync");
    else
      block.Set("BOOL", "Sync", step.sync);
    block.Work(2);
    EXPECT_EQ(g_syncs, step.total) << step.sync;
  }
}

TEST_F(CalendarBlockTest, TheConstantsAreHandedOverOncePerOpening)
{
  g_DeviceCalendar_MigrateHook = [](DeviceCalendar*, const char*, const char*, int days) {
    ++g_handOvers;
    g_handOverDays = days;
    return g_handOverResult;
  };
  const std::string connection =
      R"("Customer":"c0c0c0c0-0000-4000-8000-000000000001","Resources":"11111111-2222-4333-8444-555555555555")";
  const struct {
    std::string days;  // the DaysAhead member, or none
    int handed;
  } kCases[] = {{"0.4", 1}, {"364.6", 365}, {"400", 365}, {"\"abc\"", 7}, {"", 7}, {"\"12\"", 12}, {"-3", 1}};
  unsigned tail = 10;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.days);
    g_handOvers = 0;
    const std::string days = c.days.empty() ? "" : ",\"DaysAhead\":" + c.days;
    TestBlock block(&logic_, 802, "\"constant\":{" + connection + days + "}", ++tail);
    for (int i = 0; i < 3; ++i)
      block.Work(1 + i);
    EXPECT_EQ(g_handOvers, 1);
    EXPECT_EQ(g_handOverDays, c.handed);
  }

  // Another opening asks again; a refusal warns.
  TestBlock block(&logic_, 802, "\"constant\":{" + connection + "}", ++tail);
  block.Work(1);
  DeviceCalendar* calendar = DeviceCalendarService_Find(CalendarId(tail).c_str());
  ASSERT_EQ(DeviceCalendarService_Close(calendar), 0);
  g_handOvers = 0;
  g_handOverResult = -1;
  block.Work(2);
  EXPECT_EQ(g_handOvers, 1);
  EXPECT_TRUE(log_.has(": the BAS connection could not be made from Customer/Resources (-1)"));
  // Without a booking service the constants cannot act.
  g_DeviceCalendar_MigrateHook = nullptr;
  ASSERT_EQ(DeviceCalendarService_Close(DeviceCalendarService_Find(CalendarId(tail).c_str())), 0);
  block.Work(3);
  EXPECT_TRUE(log_.has(CalendarId(tail) +
                       ": Customer/Resources are set but no BAS connection can be made from them yet; they do not "
                       "control"));
}

TEST_F(CalendarBlockTest, ARefusedOpenWarnsOnceAndIsTriedAgainAfterAMinute)
{
  std::vector<DeviceCalendar*> held;
  for (int i = 0; i < DeviceCalendarService_MAX_OPEN; ++i) {
    DeviceCalendar* calendar = nullptr;
    ASSERT_EQ(DeviceCalendarService_Open(CalendarId(100 + i).c_str(), nullptr, &calendar), 0);
    held.push_back(calendar);
  }
  TestBlock block(&logic_, 802, R"("constant":{"Name":"Hall"})", 4);
  const std::string id = CalendarId(4);
  for (double now : {1.0, 2.0, 30.0})
    block.Work(now);
  EXPECT_EQ(log_.count("DeviceCalendarService_Open(" + id + "): "), 1);
  EXPECT_TRUE(log_.has(", retry in 60 s"));
  EXPECT_EQ(block.Bool("Protection"), 1);
  ASSERT_EQ(DeviceCalendarService_Close(held.back()), 0);
  block.Work(60.5);
  EXPECT_EQ(DeviceCalendarService_Find(id.c_str()), nullptr);
  block.Work(61);
  DeviceCalendar* calendar = DeviceCalendarService_Find(id.c_str());
  ASSERT_NE(calendar, nullptr);
  EXPECT_STREQ(calendar->name, "Hall");
  EXPECT_EQ(log_.count("DeviceCalendarService_Open("), 1);

  // Disposing the block closes its calendar; a calendar it no longer holds stays open.
  block.Dispose();
  EXPECT_EQ(DeviceCalendarService_Find(id.c_str()), nullptr);
  EXPECT_NE(DeviceCalendarService_Find(CalendarId(100).c_str()), nullptr);
}

TEST_F(CalendarBlockTest, WithoutTheCalendarServiceTheBlockLetsGo)
{
  TestBlock block(&logic_, 802, "", 5);
  block.Work(1);
  Bookings(DeviceCalendarService_Find(CalendarId(5).c_str()),
           {{"b0000000-0000-4000-8000-000000000001", -kMinute, kMinute, 20, "Match"}});
  block.Work(2);
  EXPECT_EQ(block.Bool("Active"), 1);
  DeviceCalendarService_Dispose();
  block.Work(3);
  EXPECT_EQ(block.Bool("Active"), 0);
  EXPECT_EQ(block.Instance<Logics_BNSSchedule>()->calendar, nullptr);
  ASSERT_EQ(DeviceCalendarService_Initialize(), 0);
  block.Work(4);
  EXPECT_EQ(block.Bool("Active"), 1);
}

TEST(CalendarBlockTitle, TitlesAreCutOnACharacterBoundary)
{
  const std::string ae = "\xC3\xA4", euro = "\xE2\x82\xAC";
  std::string twoByte, shifted = "a", threeByte(127, 'a');
  for (int i = 0; i < 100; ++i) {
    twoByte += ae;
    shifted += ae;
  }
  threeByte += euro;
  const struct {
    std::string text;
    size_t length;
  } kCases[] = {{std::string(200, 'x'), 128}, {twoByte, 128}, {shifted, 127}, {threeByte, 127}, {"Match", 5},
                {std::string(128, 'x'), 128}};
  for (const auto& c : kCases)
    EXPECT_EQ(Logics_BNSSchedule_CutLength(c.text.c_str(), 128), c.length) << c.text.size();
}

// ---- Booking-server block ---------------------------------------------------------------

class ServerBlockTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    StateMachineWorker_Initialize();
    served_ = root_.base() + "/served";
    std::filesystem::create_directories(served_);
  }
  void TearDown() override
  {
    if (HasFailure())
      for (const auto& line : log_.all())
        std::printf("log: %s: %s\n", line.tag.c_str(), line.text.c_str());
    net_test::Pump([] { return g_StateMachineWorker.tasks.count == 0; }, 20000);
    StateMachineWorker_Dispose();
    server_.Stop();
  }
  void StartServer()
  {
    port_ = net_test::FreePort(SOCK_STREAM);
    ASSERT_TRUE(server_.Start(
        {"/usr/bin/python3", VORN_SOURCE_DIR "/sim/bns/getnext-server.py", std::to_string(port_), served_}));
    ASSERT_TRUE(net_test::WaitForTcp(port_));
  }
  std::string Settings(const std::string& url, const std::string& uuid = "5c4ed01e-0000-4000-8000-000000000608")
  {
    return "\"constant\":{\"Address\":\"127.0.0.1\",\"Port\":" + std::to_string(port_) + ",\"URL\":\"" + url +
           "\",\"UUID\":\"" + uuid + "\",\"UpdateInterval\":120}";
  }
  // Works the block 2 s later (its first poll) and waits for the answer.
  static bool Poll(TestBlock& block, vorn_test::ManualClock& clock, int64_t ms = 2000)
  {
    clock.advance(ms);
    block.Work(0);
    auto* self = block.Instance<Logics_TQBBokning>();
    return net_test::Pump([self] { return !self->inFlight; }, 30000);
  }
  std::vector<std::string> Requests() const
  {
    std::vector<std::string> lines;
    const std::string all = vorn_test::ReadFile(served_ + "/requests.log");
    size_t from = 0;
    for (size_t end; (end = all.find('\n', from)) != std::string::npos; from = end + 1)
      lines.push_back(all.substr(from, end - from));
    return lines;
  }
  void Answer(const std::string& text) { vorn_test::WriteFile(served_ + "/answer", text); }

  vorn_test::TempRoot root_;
  vorn_test::ManualClock clock_{kWall, kMono};
  vorn_test::LogCapture log_;
  net_test::Peer server_;
  std::string served_;
  uint16_t port_ = 0;
  Logic logic_{};
};

TEST_F(ServerBlockTest, PostsGetNextToItsUrl)
{
  StartServer();
  const struct {
    const char* url;
    const char* path;
  } kCases[] = {{"api/next", "/api/next"}, {"/x/y", "/x/y"}, {"", "/"}};
  unsigned tail = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    std::filesystem::remove(served_ + "/requests.log");
    TestBlock block(&logic_, 608, Settings(c.url), ++tail);
    block.Work(0);
    ASSERT_TRUE(Requests().empty());  // the first poll comes 2 s after building
    ASSERT_TRUE(Poll(block, clock_));
    const std::vector<std::string> lines = Requests();
    ASSERT_EQ(lines.size(), 1u);
    json_t* request = Json(lines[0]);
    EXPECT_STREQ(json_string_value(json_object_get(request, "path")), c.path);
    EXPECT_STREQ(json_string_value(json_object_get(request, "body")),
                 "{\"method\":\"getNext\",\"uuid\":\"5c4ed01e-0000-4000-8000-000000000608\"}");
    char* headers = json_dumps(json_object_get(request, "headers"), JSON_COMPACT);
    EXPECT_STREQ(headers, "[\"host\",\"content-length\"]");
    free(headers);
    json_decref(request);
    EXPECT_EQ(block.Text("NextTitle"), "");
    EXPECT_EQ(block.Instance<Logics_TQBBokning>()->start, Logics_TQBBokning_NONE);
  }
}

TEST_F(ServerBlockTest, AnAnswerFromTheServerIsPublished)
{
  StartServer();
  const int64_t now = kWall / 1000;
  Answer("{\"success\":0,\"title\":\"Match\",\"start\":" + std::to_string(now + 602) +
         ",\"end\":" + std::to_string(now + 4202) + ",\"heat\":-5}");
  TestBlock block(&logic_, 608, Settings("book"), 1);
  block.Set("DEC", "SetpHigh", 21);
  block.Set("DEC", "Setpoint2", 17);
  ASSERT_TRUE(Poll(block, clock_));
  block.Work(0);
  EXPECT_EQ(block.Bool("HasBooking"), 1);
  EXPECT_EQ(block.Bool("Active"), 0);
  EXPECT_EQ(block.Dec("TimeToStart"), 600.0);
  EXPECT_EQ(block.Dec("TimeToEnd"), 4200.0);
  EXPECT_EQ(block.Text("NextTitle"), "Match");
  EXPECT_EQ(block.Text("InfoText"), "Bokad om: 10m 0s");
  EXPECT_EQ(block.Dec("NextSetpoint"), 17.0);
  // Polled again UpdateInterval after the last start.
  clock_.advance(119000);
  block.Work(0);
  EXPECT_FALSE(block.Instance<Logics_TQBBokning>()->inFlight);
  ASSERT_TRUE(Poll(block, clock_, 1000));
  EXPECT_EQ(Requests().size(), 2u);
}

TEST_F(ServerBlockTest, AnswersAndTheClockDriveTheOutputs)
{
  const int64_t now = kWall / 1000;
  const auto booking = [now](const std::string& extra, int64_t start = 600, int64_t end = 4200) {
    return "{\"success\":0,\"start\":" + std::to_string(now + start) + ",\"end\":" + std::to_string(now + end) + extra +
           "}";
  };
  TestBlock block(&logic_, 608, R"("constant":{"UUID":"s"})", 1);
  auto* self = block.Instance<Logics_TQBBokning>();
  const auto take = [self](const std::string& text) { Logics_TQBBokning_TakeAnswer(self, text.data(), text.size()); };
  block.Set("DEC", "SetpHigh", 21);

  // Times without a title right after building.
  take(booking(",\"heat\":-5"));
  block.Work(0);
  EXPECT_EQ(block.Text("NextTitle"), "Extern bokning");
  EXPECT_EQ(block.Dec("NextSetpoint"), 21.0);  // Setpoint2 not wired
  const struct {
    const char* name;
    int heat;
    std::map<std::string, double> wired;
    double setpoint;
  } kHeats[] = {{"-8", -8, {{"Setpoint5", 5}}, 5},   {"-4", -4, {{"Setpoint1", 1}}, 1},
                {"-3", -3, {{"SetpClean", 12}}, 12}, {"-1", -1, {{"SetpLow", 16}}, 16},
                {"-2", -2, {{"SetpLow", 16}}, 21},   {"-9", -9, {{"Setpoint5", 5}}, 21},
                {"0", 0, {{"SetpLow", 16}}, 21},     {"25 over SetpMax", 25, {{"SetpMax", 22}}, 22},
                {"25 without SetpMax", 25, {}, 25},  {"single precision", 21, {{"SetpMax", 20.1}}, double(20.1f)}};
  for (const auto& c : kHeats) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"SetpLow", "SetpClean", "Setpoint1", "Setpoint5", "SetpMax"})
      if (c.wired.count(name))
        block.Set("DEC", name, c.wired.at(name));
      else
        block.Unwire("DEC", name);
    take(booking(",\"heat\":" + std::to_string(c.heat)));
    block.Work(0);
    EXPECT_EQ(block.Dec("NextSetpoint"), c.setpoint);
  }

  // Running: the setpoint stays; ended: SetpHigh and no text.
  take(booking(",\"title\":\"Match\",\"heat\":-1"));
  block.Set("DEC", "SetpLow", 16);
  block.Work(0);
  EXPECT_EQ(block.Dec("NextSetpoint"), 16.0);
  clock_.advance(3600000);
  block.Work(0);
  EXPECT_EQ(block.Bool("Active"), 1);
  EXPECT_EQ(block.Dec("TimeToEnd"), 600.0);
  EXPECT_EQ(block.Text("InfoText"), "Avslutas om 10m 0s");
  EXPECT_EQ(block.Dec("NextSetpoint"), 16.0);
  clock_.advance(601000);
  block.Work(0);
  EXPECT_EQ(block.Bool("HasBooking"), 0);
  EXPECT_EQ(block.Dec("TimeToStart"), 4294967295.0);
  EXPECT_EQ(block.Dec("NextSetpoint"), 21.0);
  EXPECT_EQ(block.Text("InfoText"), "");
  EXPECT_EQ(block.Text("NextTitle"), "Match");  // kept until a booking shows again

  // No booking, then times without a title: the title stays "Ingen bokning".
  const int64_t later = (kWall + 3600000 + 601000) / 1000 - now;
  take("{\"success\":1}");
  take(booking("", later + 60, later + 120));
  block.Work(0);
  EXPECT_EQ(block.Text("NextTitle"), "Ingen bokning");
  EXPECT_EQ(block.Text("InfoText"), "Bokad om: 1m 0s");

  // Errors and unreadable answers keep the booking.
  const struct {
    const char* text;
    const char* log;
  } kBad[] = {{"{\"success\":3}", "Logics_TQBBokning: Failed to fetch data. Server responded with error: 3"},
              {"<html>", "JSON error: "},
              {"{\"title\":\"x\"}", nullptr},
              {"{\"success\":\"x\"}", nullptr}};
  for (const auto& bad : kBad) {
    SCOPED_TRACE(bad.text);
    log_.clear();
    take(bad.text);
    block.Work(0);
    EXPECT_EQ(block.Dec("TimeToStart"), 60.0);
    EXPECT_EQ(block.Text("NextTitle"), "Ingen bokning");
    if (bad.log) {
      EXPECT_TRUE(log_.has(bad.log));
    }
  }
  // Times that cannot be read keep the old ones; an unreadable heat is 0.
  take("{\"success\":0,\"title\":\"New\",\"start\":\"soon\",\"end\":1,\"heat\":\"hot\"}");
  block.Work(0);
  EXPECT_EQ(block.Dec("TimeToStart"), 60.0);
  EXPECT_EQ(block.Text("NextTitle"), "New");
  EXPECT_EQ(self->heat, 0);
}

TEST_F(ServerBlockTest, AnEmptyUuidWarnsAtEveryPollAndSendsNothing)
{
  StartServer();
  TestBlock block(&logic_, 608, Settings("", ""), 1);
  for (int64_t step : {2000, 1000, 118000, 1000}) {
    clock_.advance(step);
    block.Work(0);
  }
  EXPECT_EQ(log_.count("Warning! No Schedule-UUID set for Logics_TQBBokning!"), 2);
  EXPECT_FALSE(vorn_test::Exists(served_ + "/requests.log"));
}

TEST_F(ServerBlockTest, ARunningRequestPostponesThePollAndEndsWithTheBlock)
{
  StartServer();
  vorn_test::WriteFile(served_ + "/mode", "hang");
  auto block = std::make_unique<TestBlock>(&logic_, 608, Settings("x"), 1);
  auto* self = block->Instance<Logics_TQBBokning>();
  clock_.advance(2000);
  block->Work(0);
  ASSERT_TRUE(self->inFlight);
  ASSERT_TRUE(net_test::Pump([this] { return Requests().size() == 1; }, 30000));
  clock_.advance(120000);
  block->Work(0);
  EXPECT_EQ(self->nextPoll, static_cast<uint32_t>((kMono + 122000) / 1000 + 10));
  // Disposed with the request running: the request ends without reaching the freed block.
  block.reset();
  EXPECT_TRUE(net_test::Pump([] { return g_StateMachineWorker.tasks.count == 0; }, 30000));
}

TEST_F(ServerBlockTest, ARequestThatCannotStartIsTriedAgainIn10Seconds)
{
  TestBlock block(&logic_, 608, R"("constant":{"Address":"","Port":-5,"UUID":"s"})", 1);
  auto* self = block.Instance<Logics_TQBBokning>();
  clock_.advance(2000);
  block.Work(0);
  EXPECT_FALSE(self->inFlight);
  EXPECT_EQ(self->nextPoll, static_cast<uint32_t>((kMono + 2000) / 1000 + 10));
}

}  // namespace
