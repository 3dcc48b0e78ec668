// The checks every block kind passes, run over one row per built kind: it builds from a bare
// header with the table's divisor, answers exactly its ports (each only with its own type),
// shows its starting outputs, works on tick and plain turns with nothing connected, and
// disposes. Behaviour is a table of scripted cases: settings, then steps that wire inputs
// to cells the harness owns, set them, work the block and check outputs. A new kind adds its
// row and its cases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "../LogicsFixture.h"
#include "../SpotpriceFixture.h"
#include "../WeatherFixture.h"
#include "CoreStackFixture.h"
#include "Libs/Folder.h"
#include "Libs/Platform.h"
#include "Libs/Logics/LogicBlockTypes.h"
#include "Libs/Spotprice/Spotprice.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/wScheduleV2/wSchedulesV2.h"
#include "Libs/wString.h"
#include "LogCapture.h"
#include "LocalZone.h"
#include "TestSupport.h"

using logics_test::Block;
using logics_test::Json;

namespace {

struct Port {
  const char* type;
  const char* name;
};

struct Kind {
  uint32_t code;
  std::vector<Port> outputs;  // with no page or link behind them
  std::vector<Port> inputs;
  bool anyBoolOutput = false;  // every BOOL output name answers
};

const std::vector<Port> kGateIn{{"BOOL", "Input1"}, {"BOOL", "Input2"}};
const std::vector<Port> kOperands{{"DEC", "Input1"}, {"DEC", "Input2"}};
const std::vector<Port> kMinMaxOut{{"DEC", "Output"}, {"BOOL", "Selected"}};
const std::vector<Port> kConverterPorts{{"BOOL", "Boolean"}, {"DEC", "Decimal"}, {"STRING", "String"}};
const std::vector<Port> kTimeOut{{"DEC", "Time"}};

const Kind kKinds[] = {
    {0, {{"BOOL", "PageEnabled"}, {"BOOL", "PageError"}}, {{"BOOL", "PageEnable"}}},
    {2, {{"BOOL", "Output"}}, {}},
    {3, {{"BOOL", "Value"}}, {{"BOOL", "Input"}}},
    {4, {{"DEC", "Output"}}, {}},
    {5, {{"DEC", "Value"}}, {{"DEC", "Input"}}},
    {6, {{"STRING", "Output"}}, {}},
    {7, {{"STRING", "Value"}}, {{"STRING", "Input"}}},
    {101, {{"BOOL", "Output"}, {"BOOL", "Overriden"}, {"BOOL", "Error"}}, {}},
    {102, {{"DEC", "Output"}, {"DEC", "Raw"}, {"BOOL", "Overriden"}, {"BOOL", "Error"}}, {}},
    {103, {{"BOOL", "Feedback"}, {"BOOL", "Overriden"}, {"BOOL", "Error"}}, {{"BOOL", "Input"}}},
    {104, {{"DEC", "Feedback"}, {"BOOL", "Overriden"}, {"BOOL", "Error"}}, {{"DEC", "Input"}}},
    {105,
     {},
     {{"BOOL", "Activate"},
      {"DEC", "Effect"},
      {"DEC", "Speed"},
      {"DEC", "Brightness"},
      {"STRING", "Color_LED1"},
      {"STRING", "Color_LED2"},
      {"STRING", "Color_LED3"},
      {"STRING", "Color_LED4"}}},
    {106, {{"BOOL", "Feedback"}, {"BOOL", "Overriden"}, {"BOOL", "Error"}}, {{"BOOL", "Input"}}},
    {201, {{"BOOL", "Output"}}, kGateIn},
    {202, {{"BOOL", "Output"}}, kGateIn},
    {203, {{"BOOL", "Output"}}, kGateIn},
    {204, {{"BOOL", "Output"}}, {{"BOOL", "Input"}}},
    {301, {{"BOOL", "Output"}}, {{"BOOL", "Input"}}},
    {302, {{"DEC", "Output"}}, {{"BOOL", "Select"}, {"DEC", "Input1"}, {"DEC", "Input2"}}},
    {303, {{"STRING", "Output"}}, {{"BOOL", "Select"}, {"STRING", "Input1"}, {"STRING", "Input2"}}},
    {304, {{"BOOL", "Output"}}, {{"BOOL", "Input"}}},
    {305,
     {{"BOOL", "Status"}, {"BOOL", "Latch"}, {"DEC", "LatchCounter"}, {"DEC", "LatchTimer"}},
     {{"BOOL", "Input"}, {"BOOL", "Reset"}, {"DEC", "LatchTime"}, {"DEC", "LatchCount"}}},
    {306,
     {{"BOOL", "Stage1"},
      {"BOOL", "Stage2"},
      {"BOOL", "Stage3"},
      {"BOOL", "Stage4"},
      {"DEC", "Effective"},
      {"DEC", "Remaining"}},
     {{"DEC", "Input"}, {"BOOL", "Disable"}, {"DEC", "StageNumber"}}},
    {307,
     {{"DEC", "Output"}, {"BOOL", "Active"}, {"BOOL", "AtMax"}, {"BOOL", "AtMin"}, {"DEC", "Delay"}},
     {{"BOOL", "Push"},
      {"BOOL", "Toogle"},
      {"BOOL", "Up"},
      {"BOOL", "Down"},
      {"BOOL", "SetMax"},
      {"BOOL", "SetMin"},
      {"BOOL", "SetLast"},
      {"BOOL", "SetOff"},
      {"BOOL", "SetInput"},
      {"BOOL", "HoldInput"},
      {"BOOL", "TempInput"},
      {"DEC", "Input"},
      {"DEC", "MaxValue"},
      {"DEC", "MinValue"},
      {"DEC", "Speed"}}},
    {308, {{"BOOL", "Output"}}, {{"BOOL", "On"}, {"BOOL", "Off"}, {"BOOL", "Trigger"}}},
    {309,
     {{"STRING", "Output"}},
     {{"BOOL", "Bit1"},
      {"BOOL", "Bit2"},
      {"BOOL", "Bit3"},
      {"BOOL", "Bit4"},
      {"BOOL", "Bit5"},
      {"BOOL", "Bit6"},
      {"BOOL", "Bit7"},
      {"BOOL", "Bit8"},
      {"BOOL", "Bit9"},
      {"BOOL", "Bit10"},
      {"BOOL", "Bit11"},
      {"BOOL", "Bit12"},
      {"BOOL", "Bit13"},
      {"BOOL", "Bit14"},
      {"BOOL", "Bit15"},
      {"BOOL", "Bit16"}}},
    {310,
     {{"BOOL", "Enabled"},
      {"BOOL", "Stage1"},
      {"BOOL", "Stage2"},
      {"BOOL", "Stage3"},
      {"BOOL", "Stage4"},
      {"BOOL", "Stage5"},
      {"BOOL", "Stage6"},
      {"DEC", "StageCount"}},
     {{"BOOL", "Enable"}, {"DEC", "Input"}}},
    {311,
     {{"BOOL", "Hand"}, {"BOOL", "Off"}, {"BOOL", "Auto"}, {"BOOL", "Overriden"}, {"DEC", "Value"}},
     {{"BOOL", "HandInput"},
      {"BOOL", "OffInput"},
      {"BOOL", "AutoInput"},
      {"BOOL", "HandOverride"},
      {"BOOL", "OffOverride"},
      {"BOOL", "AutoOverride"},
      {"DEC", "OverrideValue"}}},
    {501, {{"STRING", "Output"}}, {{"DEC", "Input"}}},
    {502,
     {{"BOOL", "Active"}, {"BOOL", "Signed"}, {"BOOL", "Blocked"}, {"DEC", "Counter"}, {"DEC", "Delay"}},
     {{"BOOL", "State"}, {"BOOL", "Sign"}, {"BOOL", "Block"}, {"DEC", "Delay"}}},
    {503, kConverterPorts, kConverterPorts},
    {504, {{"STRING", "String"}}, {{"DEC", "Time"}, {"STRING", "Format"}, {"BOOL", "UTC"}}},
    {505, {{"DEC", "Value"}}, {{"DEC", "Value"}, {"BOOL", "Store"}}},
    {506, {{"STRING", "Output"}}, {{"STRING", "Input1"}, {"STRING", "Input2"}}},
    {601,
     {{"BOOL", "Active"}, {"DEC", "Time"}},
     {{"BOOL", "Enabled"}, {"BOOL", "Reset"}, {"BOOL", "Toggle"}, {"DEC", "Time"}}},
    {602,
     {{"BOOL", "State"}, {"DEC", "TimeToOn"}, {"DEC", "TimeToOff"}},
     {{"BOOL", "Enabled"}, {"BOOL", "Reset"}, {"DEC", "OnPeriod"}, {"DEC", "OffPeriod"}}},
    {603, kTimeOut, {}},
    {604, {{"DEC", "Monotonic"}}, {}},
    {606, {{"BOOL", "Output"}, {"DEC", "TimeToNext"}}, {{"DEC", "Duty"}, {"DEC", "Interval"}}},
    {607,
     {{"DEC", "Position"}, {"BOOL", "Increase"}, {"BOOL", "Decrease"}, {"DEC", "Startup"}},
     {{"DEC", "Input"}, {"BOOL", "Disable"}}},
    {608,
     {{"BOOL", "HasBooking"},
      {"BOOL", "Active"},
      {"DEC", "TimeToStart"},
      {"DEC", "TimeToEnd"},
      {"STRING", "NextTitle"},
      {"DEC", "NextSetpoint"},
      {"STRING", "InfoText"}},
     {{"DEC", "SetpHigh"},
      {"DEC", "SetpLow"},
      {"DEC", "SetpClean"},
      {"DEC", "Setpoint1"},
      {"DEC", "Setpoint2"},
      {"DEC", "Setpoint3"},
      {"DEC", "Setpoint4"},
      {"DEC", "Setpoint5"},
      {"DEC", "SetpMax"}}},
    {609,
     {{"DEC", "SystemTime"},
      {"DEC", "TodaysSunset"},
      {"DEC", "NextSunset"},
      {"DEC", "TimeToNextSunset"},
      {"DEC", "TodaysSunrise"},
      {"DEC", "NextSunrise"},
      {"DEC", "TimeToNextSunrise"},
      {"BOOL", "IsNight"},
      {"BOOL", "IsDay"}},
     {{"DEC", "Time"}, {"DEC", "Latitude"}, {"DEC", "Longitude"}, {"DEC", "IsNightOffset"}, {"DEC", "IsDayOffset"}}},
    {610,
     {{"BOOL", "Active"},
      {"DEC", "CurrentStage"},
      {"DEC", "TimeToNext"},
      {"BOOL", "Stage1"},
      {"BOOL", "Stage2"},
      {"BOOL", "Stage3"},
      {"BOOL", "Stage4"},
      {"BOOL", "Stage5"},
      {"BOOL", "Stage6"},
      {"BOOL", "Stage7"},
      {"BOOL", "Stage8"}},
     {{"BOOL", "Enabled"},
      {"BOOL", "Pause"},
      {"BOOL", "NextStage"},
      {"BOOL", "Inhibit"},
      {"DEC", "ForceStage"},
      {"DEC", "Stage1Time"},
      {"DEC", "Stage2Time"},
      {"DEC", "Stage3Time"},
      {"DEC", "Stage4Time"},
      {"DEC", "Stage5Time"},
      {"DEC", "Stage6Time"},
      {"DEC", "Stage7Time"},
      {"DEC", "Stage8Time"}}},
    {611, kTimeOut, {{"BOOL", "Active"}, {"BOOL", "Reset"}}},
    {612, kTimeOut, {}},
    {613, kTimeOut, {}},
    {614,
     {{"BOOL", "Output"}, {"BOOL", "Blocked"}, {"DEC", "Time"}},
     {{"BOOL", "Input"}, {"DEC", "MinOn"}, {"DEC", "MinOff"}}},
    {616,
     {{"BOOL", "Optimize"},
      {"BOOL", "EarlyStop"},
      {"BOOL", "WillReach"},
      {"BOOL", "ModelReady"},
      {"DEC", "TimeToStart"},
      {"DEC", "TimeToStop"},
      {"DEC", "RequiredTime"},
      {"DEC", "Lateness"},
      {"DEC", "MasonryTemp"},
      {"STRING", "Status"}},
     {{"DEC", "TimeToNext"},
      {"DEC", "TimeToEnd"},
      {"DEC", "BookedSetpoint"},
      {"DEC", "IndoorTemp"},
      {"DEC", "HeatDemand"},
      {"DEC", "OutdoorTemp"},
      {"DEC", "CurrentSetpoint"},
      {"DEC", "HeatPower"},
      {"DEC", "TimeToFollowing"},
      {"BOOL", "Reset"}}},
    {701, {{"DEC", "Output"}, {"BOOL", "Error"}}, kOperands},
    {702, {{"BOOL", "Output"}}, kOperands},
    {703, {{"DEC", "Output"}}, {{"DEC", "Input"}, {"DEC", "X1"}, {"DEC", "X2"}, {"DEC", "Y1"}, {"DEC", "Y2"}}},
    {704, kMinMaxOut, kOperands},
    {705, kMinMaxOut, kOperands},
    {706, {{"DEC", "Output"}}, {{"BOOL", "Input"}, {"BOOL", "Reset"}}},
    {707, {{"DEC", "Output"}}, {{"DEC", "Temperature"}, {"DEC", "Humidity"}}},
    {708, {{"BOOL", "Boolean"}, {"DEC", "Decimal"}, {"STRING", "String"}}, {}},
    {709,
     {{"DEC", "Output"}},
     {{"DEC", "Input"}, {"BOOL", "Set"}, {"BOOL", "Pause"}, {"DEC", "Span"}, {"DEC", "Time"}}},
    {710,
     {{"DEC", "Output"}, {"BOOL", "Error"}, {"BOOL", "SaturatedHigh"}, {"BOOL", "SaturatedLow"}},
     {{"DEC", "Input"}}},
    {711, {{"DEC", "Output"}}, {{"DEC", "Input1"}, {"DEC", "Input2"}, {"DEC", "Percent"}}},
    {712, {{"DEC", "Output"}}, {{"BOOL", "Enable"}, {"DEC", "Value"}, {"DEC", "Factor"}, {"BOOL", "Reset"}}},
    {713,
     {{"DEC", "Output"}, {"DEC", "Phase"}},
     {{"BOOL", "Enable"},
      {"BOOL", "Sync"},
      {"BOOL", "Pause"},
      {"DEC", "Frequency"},
      {"DEC", "Amplitude"},
      {"DEC", "Offset"}}},
    {714,
     {{"DEC", "Output"}, {"DEC", "Strength"}},
     {{"DEC", "Input"}, {"BOOL", "Bypass"}, {"DEC", "Level"}, {"DEC", "Threshold"}, {"DEC", "Aggression"}}},
    {801,
     {{"BOOL", "Active"},
      {"DEC", "Value"},
      {"DEC", "TimeToNext"},
      {"DEC", "TimeToEnd"},
      {"DEC", "NextStart"},
      {"DEC", "NextEnd"},
      {"STRING", "NextTitle"},
      {"DEC", "NextOutput"},
      {"BOOL", "Output1"},
      {"BOOL", "Output2"},
      {"BOOL", "Output3"},
      {"BOOL", "Output4"},
      {"BOOL", "Output5"},
      {"BOOL", "Output6"},
      {"BOOL", "Output7"},
      {"BOOL", "Output8"}},
     {{"BOOL", "Disabled"}}},
    {802,
     {{"BOOL", "Active"},
      {"DEC", "TTNB"},
      {"DEC", "TTEND"},
      {"DEC", "Value"},
      {"BOOL", "Protection"},
      {"STRING", "Title"},
      {"BOOL", "Online"}},
     {{"BOOL", "Disabled"},
      {"DEC", "SetpUnbooked"},
      {"DEC", "SetpBooked"},
      {"DEC", "SetpClean"},
      {"DEC", "SetpMax"},
      {"BOOL", "Sync"}}},
    {1001,
     {{"BOOL", "Active"}, {"BOOL", "Error"}},
     {{"DEC", "Temperature"}, {"DEC", "SetPoint"}, {"DEC", "Hysteresis"}}},
    {1003,
     {{"DEC", "Output"}, {"DEC", "Undamped"}, {"DEC", "Raw"}, {"DEC", "Error"}, {"BOOL", "IntegralActive"}},
     {{"DEC", "Temperature"},
      {"DEC", "SetPoint"},
      {"DEC", "Proportional"},
      {"DEC", "Integral"},
      {"DEC", "Derivative"},
      {"DEC", "LowLimit"},
      {"DEC", "HighLimit"},
      {"BOOL", "Pilot"},
      {"DEC", "Position"}}},
    {1101, {{"CARRIER_LINE", "Carrier"}}, {}},
    {1102, {{"CARRIER_LINE", "Carrier"}, {"BOOL", "Error"}}, {}},
    {1112,
     {{"NETWORK_LINE", "Network"}, {"BOOL", "Error"}},
     {{"CARRIER_LINE", "Carrier"}, {"BOOL", "DisableRX"}, {"BOOL", "DisableTX"}}},
    {1114, {{"NETWORK_LINE", "Network"}, {"BOOL", "Error"}}, {}},
    {1121, {{"NETWORK_LINE", "Network"}, {"BOOL", "Error"}}, {{"NETWORK_LINE", "Network"}}},
    {1303,
     {{"BOOL", "Status"}, {"DEC", "TimeToAlarm"}},
     {{"DEC", "Input"},
      {"DEC", "Reference"},
      {"DEC", "ReferenceShift"},
      {"DEC", "Differential"},
      {"DEC", "DelayTime"},
      {"BOOL", "Disable"}}},
    {1304,
     {{"BOOL", "Trigger"}, {"DEC", "Risk"}, {"DEC", "Cumulative"}},
     {{"DEC", "Temperature"},
      {"DEC", "Humidity"},
      {"DEC", "Speed"},
      {"DEC", "TrigThreshold"},
      {"DEC", "TrigHysteresis"},
      {"DEC", "TempThreshold"},
      {"DEC", "HumidThreshold"},
      {"BOOL", "Reset"}},
     true},
    {1401,
     {{"DEC", "Price"}, {"DEC", "Time"}, {"DEC", "TimeToPrice"}, {"BOOL", "Error"}},
     {{"DEC", "Type"}, {"DEC", "StartTime"}, {"DEC", "EndTime"}}},
    {1402, {{"DEC", "Lower"}, {"DEC", "Higher"}, {"DEC", "Value"}, {"BOOL", "Error"}}, {}},
    {1403,
     {{"BOOL", "Output"},
      {"DEC", "NextOn"},
      {"DEC", "NextOff"},
      {"DEC", "TimeToNextOn"},
      {"DEC", "TimeToNextOff"},
      {"STRING", "MapToday"},
      {"STRING", "MapTomorrow"},
      {"BOOL", "Error"}},
     {{"DEC", "Quarters"}, {"DEC", "Time"}}},
    {1601,
     {{"DEC", "Output"},
      {"DEC", "Time"},
      {"DEC", "Interval"},
      {"DEC", "Probability"},
      {"BOOL", "Valid"},
      {"BOOL", "Error"}},
     {{"DEC", "Time"}, {"DEC", "TimeDisplacement"}}},
};

const char* const kTypes[] = {"BOOL", "DEC", "STRING", "NETWORK_LINE", "CARRIER_LINE", "NOPE"};

const Kind& KindOf(uint32_t code)
{
  for (const Kind& kind : kKinds)
    if (kind.code == code) return kind;
  ADD_FAILURE() << "no row for " << code;
  return kKinds[0];
}

const Port* Find(const std::vector<Port>& ports, const char* name)
{
  for (const Port& port : ports)
    if (std::strcmp(port.name, name) == 0) return &port;
  return nullptr;
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// An input to wire (when not yet wired) and set (a STRING input to the text), or to unwire;
// or an output written by something else than the block.
struct Set {
  const char* name;
  double value;
  bool unwire = false;
  const char* text = nullptr;
  bool output = false;
};
Set Unwire(const char* name) { return {name, 0.0, true}; }
Set Text(const char* name, const char* text) { return {name, 0.0, false, text}; }
Set Overwrite(const char* name, double value, const char* text = nullptr) { return {name, value, false, text, true}; }

// An output's expected value: DEC within tolerance (NaN expects NaN), BOOL 0 or 1, STRING
// its text.
struct Expect {
  const char* name;
  double value;
  double tolerance = 0.0;
  const char* text = nullptr;
};

// The wall clock, when given, is set before the turn; a rebuild step disposes the block and
// builds it again from its object and store before its inputs are set (cells stay wired
// only when set again).
struct Step {
  double now;
  std::vector<Set> set;
  std::vector<Expect> expect;
  int32_t cycle = -1;
  int64_t wallMS = -1;
  bool rebuild = false;
};
Expect Shows(const char* name, const char* text) { return {name, 0.0, 0.0, text}; }

constexpr int64_t kWall = weather_test::kWallMS;  // 2026-01-01T00:00:00Z
constexpr double kWallS = kWall / 1000;
const std::string kForecast = weather_test::Forecast(72, weather_test::kNow);
constexpr int64_t kMonotonicMS = 1000000;
constexpr int64_t kSecondMS = 1000;

Step AtWall(double now, int64_t wallMS, std::vector<Set> set, std::vector<Expect> expect, bool rebuild = false)
{
  return {now, std::move(set), std::move(expect), -1, wallMS, rebuild};
}
Step TickAtWall(double now, int32_t cycle, int64_t wallMS, std::vector<Set> set, std::vector<Expect> expect)
{
  return {now, std::move(set), std::move(expect), cycle, wallMS};
}
Step Rebuilt(double now, std::vector<Set> set, std::vector<Expect> expect, int32_t cycle = -1)
{
  return {now, std::move(set), std::move(expect), cycle, -1, true};
}

std::string Repeat(const std::string& text, int count)
{
  std::string all;
  for (int i = 0; i < count; ++i)
    all += text;
  return all;
}
// A format whose text fills the 1024-byte buffer but for its end, and one a year longer.
const std::string kFullFormat = Repeat("%Y", 255), kFullText = Repeat("1970", 255);
const std::string kLongFormat = Repeat("%Y", 256);

struct Case {
  const char* title;
  uint32_t code;
  std::string settings;  // members of the block object beside the header
  std::vector<Step> steps;
  std::vector<Expect> initial = {};  // outputs after building; unnamed ones 0, false or empty
  void (*prepare)() = nullptr;       // fills the stores the block reads, once it is built
};

// The price store the block joined, its ring cleared, then today's fixture prices (none
// tomorrow): 100 + i % 7 öre in quarter i, but 5 in the four quarters from 10:00 and 300 at
// 20:00; the statistics brought up to date.
constexpr uint64_t kTodayMS = kWall - 3600000;  // local midnight
constexpr double kQuarterS = 900;
double At(int quarter) { return kTodayMS / 1000 + quarter * kQuarterS; }
void NoPrices()
{
  ASSERT_NE(g_Spotprice, nullptr);
  ASSERT_EQ(TimeSeries_SetCircular(g_Spotprice->series, Spotprice_RING_SLOTS, (kWall / 86400000 - 182) * 86400000), 0);
  Spotprice_Update(g_Spotprice);
}
void Prices()
{
  NoPrices();
  spotprice_test::Store(g_Spotprice->series, kTodayMS, 96, [](int i) {
    return i >= 40 && i < 44 ? 5.0 : i == 80 ? 300.0 : 100.0 + i % 7;
  });
  Spotprice_Update(g_Spotprice);
}
void PricesNowAtMinimum()
{
  Prices();
  g_Spotprice->now = 5.0f;
}
void PricesNowAtMaximum()
{
  Prices();
  g_Spotprice->now = 300.0f;
}
const std::string kCheapestFour = std::string(40, '0') + "1111" + std::string(52, '0');
const std::string kNoneChosen(96, '0'), kAllChosen(96, '1'), kUnknown(96, '?');

// The weather cache the block joined, filled with the fixture forecast made at kWall.
void Forecast() { ASSERT_EQ(Weather_TakeReply(g_Weather, kForecast.data(), kForecast.size()), 0); }

std::string Constants(const std::string& members) { return R"("constant":{)" + members + "}"; }

// Sun events at Stockholm (59.3293 N, 18.0686 E), UTC seconds.
constexpr int64_t kMidsummerNoonMS = 1718971200000;  // 2024-06-21T12:00Z
constexpr double kMidsummerSunrise = 1718933463, kMidsummerSunset = 1719000490;
constexpr double kNextSunrise = 1719019879, kNextSunset = 1719086896;  // 22 June
const std::string kStockholm = Constants(R"("Latitude":59.3293,"Longitude":18.0686)");
const std::string kTromso = Constants(R"("Latitude":69.6492,"Longitude":18.9553)");
const std::vector<Expect> kMidsummer{{"SystemTime", 1718971200},
                                     {"TodaysSunrise", kMidsummerSunrise},
                                     {"TodaysSunset", kMidsummerSunset},
                                     {"NextSunset", kMidsummerSunset},
                                     {"TimeToNextSunset", kMidsummerSunset - 1718971200},
                                     {"NextSunrise", kNextSunrise},
                                     {"TimeToNextSunrise", kNextSunrise - 1718971200},
                                     {"IsNight", 0},
                                     {"IsDay", 1}};
std::vector<Expect> PolarAllDay(bool night)
{
  return {{"TodaysSunrise", -1},
          {"TodaysSunset", -1},
          {"NextSunrise", -1},
          {"NextSunset", -1},
          {"TimeToNextSunrise", -1},
          {"TimeToNextSunset", -1},
          {"IsNight", night ? 1.0 : 0.0},
          {"IsDay", night ? 0.0 : 1.0}};
}

// Kinds whose outputs start elsewhere than at 0, false or empty.
const std::map<uint32_t, std::vector<Expect>> kStartOutputs{
    {309, {Shows("Output", "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0")}},
    {616, {{"TimeToStart", -1}, {"TimeToStop", -1}, {"RequiredTime", -1}, Shows("Status", "Starting")}},
    {802, {{"TTNB", -1}, {"TTEND", -1}, {"Protection", 1}}},
    {1601, {{"Interval", 900}}}};

// ---- The cases. Times are monotonic seconds; unnamed cycles are plain turns.
const Case kCases[] = {
    // Channel blocks without a board link (the board's road has a suite of its own)
    {"DigitalInput without a link", 101, "", {{1, {}, {{"Output", 0}, {"Error", 1}, {"Overriden", 0}}}}},
    {"AnalogInput without a link", 102, Constants(R"("SensorType":3)"), {{1, {}, {{"Raw", 0}, {"Error", 1}}}}},
    {"DigitalOutput without a link", 103, "", {{1, {{"Input", 1}}, {{"Feedback", 0}, {"Error", 1}}}}},
    {"AnalogOutput without a link", 104, "", {{1, {{"Input", 5}}, {{"Feedback", 0}, {"Error", 1}}}}},
    {"InternalDigtalOutput without a link", 106, "", {{1, {}, {{"Error", 1}}}}},

    // Gates
    {"AND unwired", 201, "", {{1, {}, {{"Output", 0}}}}},
    {"AND",
     201,
     "",
     {{1, {{"Input1", 1}}, {{"Output", 0}}},
      {2, {{"Input2", 1}}, {{"Output", 1}}},
      {3, {{"Input1", 0}}, {{"Output", 0}}}}},
    {"AND with an inverted unwired input passes the other",
     201,
     Constants(R"("InvertInput1":true)"),
     {{1, {{"Input2", 1}}, {{"Output", 1}}}, {2, {{"Input2", 0}}, {{"Output", 0}}}}},
    {"NAND",
     201,
     Constants(R"("InvertOutput":1)"),
     {{1, {{"Input1", 1}, {"Input2", 1}}, {{"Output", 0}}}, {2, {{"Input2", 0}}, {{"Output", 1}}}}},
    {"OR", 202, "", {{1, {{"Input1", 1}}, {{"Output", 1}}}, {2, {{"Input1", 0}}, {{"Output", 0}}}}},
    {"NOR from the persistent object",
     202,
     R"("persistent":{"InvertOutput":true},"constant":{"InvertOutput":false})",
     {{1, {}, {{"Output", 1}}}, {2, {{"Input2", 1}}, {{"Output", 0}}}}},
    {"XOR",
     203,
     "",
     {{1, {{"Input1", 1}}, {{"Output", 1}}},
      {2, {{"Input2", 1}}, {{"Output", 0}}},
      {3, {{"Input1", 0}}, {{"Output", 1}}}}},
    {"XNOR with InvertInput2",
     203,
     Constants(R"("InvertOutput":true,"InvertInput2":true)"),
     {{1, {{"Input1", 1}, {"Input2", 0}}, {{"Output", 1}}}, {2, {{"Input2", 1}}, {{"Output", 0}}}}},
    {"NOT",
     204,
     "",
     {{1, {}, {{"Output", 0}}}, {2, {{"Input", 0}}, {{"Output", 1}}}, {3, {{"Input", 1}}, {{"Output", 0}}}}},

    // Math: constants as operands, wired operands over them
    {"Math remainder has the sign of a",
     701,
     Constants(R"("Type":4,"Input1":-7,"Input2":3)"),
     {{1, {}, {{"Output", -1}, {"Error", 0}}}}},
    {"Math division guarded",
     701,
     Constants(R"("Type":3,"Input2":5)"),
     {{1, {}, {{"Output", 0}, {"Error", 0}}},
      {2, {{"Input1", 5}, {"Input2", 0}}, {{"Output", 0}, {"Error", 0}}},
      {3, {{"Input1", 6}, {"Input2", 3}}, {{"Output", 2}}}}},
    {"Math unknown type keeps its output",
     701,
     Constants(R"("Type":12,"Input1":2,"Input2":3)"),
     {{1, {}, {{"Output", 0}, {"Error", 0}}}}},
    {"Math NaN is an error, infinity is not",
     701,
     Constants(R"("Type":2)"),
     {{1, {{"Input1", kNaN}, {"Input2", 1}}, {{"Output", kNaN}, {"Error", 1}}},
      {2, {{"Input1", 1e308}, {"Input2", 10}}, {{"Output", kInf}, {"Error", 0}}}}},
    // Integer settings saturate: a huge real type is unknown, a negative one is 0.
    {"Math huge real type",
     701,
     Constants(R"("Type":4294967300.0,"Input1":-7,"Input2":3)"),
     {{1, {}, {{"Output", 0}}}}},
    {"Math negative type", 701, Constants(R"("Type":-1.5,"Input1":2,"Input2":3)"), {{1, {}, {{"Output", 5}}}}},
    {"Math subtraction from text constants",
     701,
     Constants(R"("Type":1,"Input1":"7.5","Input2":2)"),
     {{1, {}, {{"Output", 5.5}}}}},
    {"Math abs, floor, ceil", 701, Constants(R"("Type":5,"Input1":-2.5)"), {{1, {}, {{"Output", 2.5}}}}},
    {"Math floor", 701, Constants(R"("Type":6,"Input1":-2.5)"), {{1, {}, {{"Output", -3}}}}},
    {"Math ceil", 701, Constants(R"("Type":7,"Input1":-2.5)"), {{1, {}, {{"Output", -2}}}}},
    {"Math cosine",
     701,
     Constants(R"("Type":9)"),
     {{1, {}, {{"Output", 1}}}, {2, {{"Input1", M_PI}}, {{"Output", -1, 1e-12}}}}},
    {"Math sine", 701, Constants(R"("Type":8)"), {{1, {{"Input1", M_PI / 2}}, {{"Output", 1, 1e-12}}}}},

    // If
    {"If greater",
     702,
     Constants(R"("Type":1,"Input1":2,"Input2":1)"),
     {{1, {}, {{"Output", 1}}}, {2, {{"Input2", 2}}, {{"Output", 0}}}}},
    {"If equal and at most",
     702,
     Constants(R"("Type":4)"),
     {{1, {}, {{"Output", 1}}}, {2, {{"Input1", 1}}, {{"Output", 0}}}}},
    {"If with NaN is false: equal", 702, Constants(R"("Type":0)"), {{1, {{"Input1", kNaN}}, {{"Output", 0}}}}},
    {"If with NaN is false: at least", 702, Constants(R"("Type":3)"), {{1, {{"Input2", kNaN}}, {{"Output", 0}}}}},
    {"If with NaN is false: below", 702, Constants(R"("Type":2)"), {{1, {{"Input1", kNaN}}, {{"Output", 0}}}}},
    {"If unknown type", 702, Constants(R"("Type":7)"), {{1, {}, {{"Output", 0}}}}},

    // Span
    {"Span clamped",
     703,
     Constants(R"("X2":10,"Y2":100)"),
     {{1, {}, {{"Output", 0}}},
      {2, {{"Input", 5}}, {{"Output", 50}}},
      {3, {{"Input", 15}}, {{"Output", 100}}},
      {4, {{"Input", -3}}, {{"Output", 0}}},
      {5, {{"X2", 20}, {"Input", 15}}, {{"Output", 75}}}}},
    {"Span unclamped passes values outside",
     703,
     Constants(R"("X2":10,"Y2":100,"Y1Clamp":false,"Y2Clamp":0)"),
     {{1, {{"Input", 15}}, {{"Output", 15}}}, {2, {{"Input", -3}}, {{"Output", -3}}}}},
    {"Span of one point", 703, Constants(R"("X1":4,"X2":4,"Y1":7)"), {{1, {{"Input", 4}}, {{"Output", 7}}}}},
    {"Span of one point unclamped",
     703,
     Constants(R"("X1":4,"X2":4,"Y1":7,"Y1Clamp":false)"),
     {{1, {{"Input", 4}}, {{"Output", 4}}}}},

    // Min and Max
    {"Min ties take the second", 704, "", {{1, {}, {{"Output", 1}, {"Selected", 1}}}}},
    {"Min with factors",
     704,
     Constants(R"("Input1":3,"Input2":2,"Factor1":2)"),
     {{1, {}, {{"Output", 2}, {"Selected", 1}}}, {2, {{"Input1", 0.5}}, {{"Output", 1}, {"Selected", 0}}}}},
    {"Max",
     705,
     Constants(R"("Input1":5,"Input2":3)"),
     {{1, {}, {{"Output", 5}, {"Selected", 0}}},
      {2, {{"Input2", 6}}, {{"Output", 6}, {"Selected", 1}}},
      {3, {{"Input2", kNaN}}, {{"Output", kNaN}, {"Selected", 1}}}}},

    // Dewpoint
    {"Dewpoint",
     707,
     "",
     {{1, {{"Temperature", 20}}, {{"Output", 0}}},
      {2, {{"Humidity", 50}}, {{"Output", 9.26, 0.005}}},
      {3, {Unwire("Humidity"), {"Temperature", 30}}, {{"Output", 9.26, 0.005}}},
      {4, {{"Humidity", 0}}, {{"Output", 0}}}}},

    // Constant: set when built, no Work
    {"Constant TRUE",
     708,
     Constants(R"("Value":"TRUE")"),
     {{1, {}, {{"Boolean", 1}, {"Decimal", 0}, {"String", 0, 0, "TRUE"}}}},
     {{"Boolean", 1}, {"String", 0, 0, "TRUE"}}},
    {"Constant number first",
     708,
     Constants(R"("Value":"  12.5 litres")"),
     {{1, {}, {{"Boolean", 0}, {"Decimal", 12.5}}}},
     {{"Decimal", 12.5}, {"String", 0, 0, "  12.5 litres"}}},
    {"Constant not a text", 708, Constants(R"("Value":5)"), {{1, {}, {{"Decimal", 0}, {"String", 0, 0, ""}}}}},

    // AnalogScaler
    {"AnalogScaler out of order",
     710,
     Constants(R"("Curve":"10>100;0>0")"),
     {{1, {}, {{"Output", 0}, {"Error", 0}}},
      {2, {{"Input", 5}}, {{"Output", 50}, {"Error", 0}, {"SaturatedLow", 0}, {"SaturatedHigh", 0}}},
      {3, {{"Input", -1}}, {{"Output", 0}, {"SaturatedLow", 1}, {"SaturatedHigh", 0}}},
      {4, {{"Input", 0}}, {{"Output", 0}, {"SaturatedLow", 0}}},
      {5, {{"Input", 11}}, {{"Output", 100}, {"SaturatedHigh", 1}, {"SaturatedLow", 0}}},
      {6, {{"Input", kNaN}}, {{"Output", 100}, {"Error", 1}, {"SaturatedHigh", 0}}},
      {7, {{"Input", 2.5}}, {{"Output", 25}, {"Error", 0}}}}},
    {"AnalogScaler wants the separator right after x",
     710,
     Constants(R"("Curve":" 0> 10;20 >0")"),
     {{1, {{"Input", 10}}, {{"Output", 0}, {"Error", 1}}}}},
    {"AnalogScaler empty pieces",
     710,
     Constants(R"("Curve":";0>10;;20>30;")"),
     {{1, {{"Input", 10}}, {{"Output", 20}, {"Error", 0}}}}},
    {"AnalogScaler repeated x",
     710,
     Constants(R"("Curve":"0>0;0>5")"),
     {{1, {{"Input", 3}}, {{"Output", 0}, {"Error", 1}}}, {2, {}, {{"Output", 0}, {"Error", 1}}}}},
    {"AnalogScaler piece without numbers",
     710,
     Constants(R"("Curve":"0>0;abc")"),
     {{1, {{"Input", 3}}, {{"Output", 0}, {"Error", 1}}}}},
    {"AnalogScaler empty curve",
     710,
     "",
     {{1, {}, {{"Error", 0}}}, {2, {{"Input", 3}}, {{"Output", 0}, {"Error", 1}}}}},

    // Average
    {"Average defaults", 711, "", {{1, {}, {{"Output", 1}}}}},
    {"Average weights",
     711,
     "",
     {{1, {{"Input1", 3}, {"Input2", 7}, {"Percent", 100}}, {{"Output", 3}}},
      {2, {{"Percent", 0}}, {{"Output", 7}}},
      {3, {{"Percent", 150}}, {{"Output", 1}}},
      {4, {Unwire("Percent")}, {{"Output", 5}}}}},

    // Thermostat
    {"Thermostat heating",
     1001,
     "",
     {{1, {}, {{"Active", 0}}},
      {2, {{"Temperature", 18}}, {{"Active", 1}, {"Error", 0}}},
      {3, {{"Temperature", 19}}, {{"Active", 1}}},
      {4, {{"Temperature", 22}}, {{"Active", 0}}},
      {5, {{"Temperature", 21}}, {{"Active", 0}}},
      {6, {{"Temperature", kNaN}}, {{"Active", 0}, {"Error", 1}}},
      {7, {{"SetPoint", 25}, {"Temperature", 22}}, {{"Active", 1}, {"Error", 0}}},
      {8, {Unwire("Temperature")}, {{"Active", 1}}},
      {9, {Unwire("SetPoint"), {"Temperature", 24}}, {{"Active", 1}}}}},
    {"Thermostat cooling",
     1001,
     Constants(R"("Cooling":true,"Hysteresis":1)"),
     {{1, {{"Temperature", 21}}, {{"Active", 1}}},
      {2, {{"Temperature", 20}}, {{"Active", 1}}},
      {3, {{"Temperature", 19}}, {{"Active", 0}}},
      {4, {{"Hysteresis", 2}, {"Temperature", 21}}, {{"Active", 0}}},
      {5, {{"Temperature", 22}}, {{"Active", 1}}}}},

    // PIDRegulator: the first Work steps at once; the damping moves Output at 1.0 per second.
    {"PIDRegulator steps at once and damps",
     1003,
     "",
     {{1, {}, {{"Output", 0}, {"Error", 0}, {"Raw", 0}}},
      {1,
       {{"Temperature", 19}},
       {{"Undamped", 100}, {"Raw", 100}, {"Output", 0}, {"Error", -1}, {"IntegralActive", 0}}},
      {13.349, {}, {{"Output", 12.34}, {"Undamped", 99.0 + 1.0 / 24, 1e-9}, {"Raw", 100}, {"IntegralActive", 1}}},
      {14, {Unwire("Temperature")}, {{"Output", 0}, {"Error", 0}, {"Undamped", 99.0 + 1.0 / 24, 1e-9}}}}},
    {"PIDRegulator undamped passes through",
     1003,
     Constants(R"("Damping":0)"),
     {{1, {{"Temperature", 19}}, {{"Output", 100}}}, {2, {}, {{"Output", 99.0 + 1.0 / 24, 1e-9}}}}},
    {"PIDRegulator holds inside the dead zone",
     1003,
     Constants(R"("DeadZone":0.5,"Damping":0)"),
     {{1, {{"Temperature", 19.8}}, {{"Output", 20.2 + 0.1 / 12, 1e-9}, {"IntegralActive", 1}}},
      {5, {{"Temperature", 19.9}}, {{"Output", 20.2 + 0.1 / 12, 1e-9}, {"IntegralActive", 1}}},
      {6, {{"Temperature", 19}}, {{"Output", 100}, {"IntegralActive", 0}}},
      {9, {{"Temperature", 19.6}}, {{"Output", 100}, {"IntegralActive", 0}}}}},
    {"PIDRegulator pilot and bumpless return",
     1003,
     "",
     {{1, {{"Temperature", 19}, {"Pilot", 1}, {"Position", 40}}, {}},
      {2, {}, {{"Output", 40, 1e-9}, {"Undamped", 40, 1e-9}}},
      {3, {{"Pilot", 0}}, {{"Output", 40}, {"Undamped", 40.0 + 1.0 / 12, 1e-9}}},
      {4, {}, {{"Output", 40.16}}}}},
    {"PIDRegulator pilot position limited",
     1003,
     Constants(R"("HighLimit":30)"),
     {{1, {{"Temperature", 19}, {"Pilot", 1}, {"Position", 40}}, {}}, {2, {}, {{"Output", 30, 1e-9}}}}},
    {"PIDRegulator reverse action drives up",
     1003,
     Constants(R"("Direction":1,"Damping":0)"),
     {{1, {{"Temperature", 21}}, {{"Output", 100}, {"Error", 1}}}}},
    {"PIDRegulator derivative constant of 0 starts at 1",
     1003,
     Constants(R"("Derivative":0,"Proportional":10,"Integral":0,"Damping":0)"),
     {{1, {{"Temperature", 19}}, {{"Output", 12}}}}},
    {"PIDRegulator ignores a wired derivative of 0",
     1003,
     Constants(R"("Derivative":3,"Proportional":10,"Integral":0,"Damping":0)"),
     {{1, {{"Temperature", 19}, {"Derivative", 0}}, {{"Output", 14}}}}},
    {"PIDRegulator wired setpoint",
     1003,
     Constants(R"("Damping":0,"Proportional":10,"Integral":0)"),
     {{1, {{"Temperature", 19}, {"SetPoint", 19.5}}, {{"Output", 6}, {"Error", -0.5}}}}},
    // A band of 0 or a non-number, wired and restored: the output moves again.
    {"PIDRegulator wired band of 0 and NaN ignored",
     1003,
     Constants(R"("Proportional":10,"Integral":0,"Damping":0)"),
     {{1, {{"Temperature", 19}}, {{"Output", 12}}},
      {2, {{"Proportional", 0}}, {{"Output", 12}}},
      {3, {{"Proportional", kNaN}}, {{"Output", 13}}},
      {4, {{"Proportional", kInf}}, {{"Output", 14}}},
      {5, {{"Proportional", -1}}, {{"Output", 15}}},
      {6, {{"Proportional", 5}}, {{"Output", 26}}}}},
    {"PIDRegulator constant band of 0 starts at 1",
     1003,
     Constants(R"("Proportional":0,"Damping":0)"),
     {{1, {{"Temperature", 19}}, {{"Output", 100}}}, {2, {}, {{"Output", 99.0 + 1.0 / 24, 1e-9}}}}},
    {"PIDRegulator constant band NaN starts at 1",
     1003,
     Constants(R"("Proportional":"nan","Damping":0)"),
     {{1, {{"Temperature", 19}}, {{"Output", 100}}}, {2, {}, {{"Output", 99.0 + 1.0 / 24, 1e-9}}}}},
    {"PIDRegulator overflowing gain keeps a finite integral",
     1003,
     Constants(R"("Proportional":1e-310,"Damping":0,"Integral":0)"),
     {{1, {{"Temperature", 19}}, {{"Output", 100}, {"Raw", 100}}},
      {2, {}, {{"Output", 100}}},
      {3, {{"Temperature", 21}}, {{"Output", 0}, {"Raw", 0}}},
      {4, {}, {{"Output", 0}}}}},
    // The damping stage's two-decimal cut saturates instead of wrapping.
    {"PIDRegulator damping of a huge span saturates",
     1003,
     Constants(R"("HighLimit":1e12)"),
     {{1, {{"Temperature", 19}}, {{"Undamped", 1e12}, {"Output", 0}}}, {2, {}, {{"Output", 21474836.47, 1e-6}}}}},

    // Timer: retriggerable pulse, D = 5
    {"Timer pulse from a one-turn trigger",
     601,
     Constants(R"("Type":1,"Time":5)"),
     {{1, {{"Enabled", 1}}, {{"Active", 1}, {"Time", 5}}},
      {2, {{"Enabled", 0}}, {{"Active", 1}, {"Time", 4}}},
      {6, {}, {{"Active", 1}, {"Time", 0}}},
      {6.5, {}, {{"Active", 0}, {"Time", 0}}},
      {7, {}, {{"Active", 0}, {"Time", 5}}}}},
    {"Timer pulse from a held trigger is one pulse",
     601,
     Constants(R"("Type":1,"Time":5)"),
     {{1, {{"Enabled", 1}}, {{"Active", 1}}},
      {2, {}, {{"Active", 1}, {"Time", 5}}},
      {7.5, {}, {{"Active", 0}, {"Time", 0}}},
      {21, {}, {{"Active", 0}, {"Time", 0}}},
      {22, {{"Enabled", 0}}, {{"Active", 0}, {"Time", 0}}},
      {23, {}, {{"Active", 0}, {"Time", 5}}},
      {24, {{"Enabled", 1}}, {{"Active", 1}}}}},
    {"Timer pulse restarts on a new edge",
     601,
     Constants(R"("Type":1,"Time":5)"),
     {{1, {{"Enabled", 1}}, {}},
      {2, {{"Enabled", 0}}, {}},
      {4, {{"Enabled", 1}}, {{"Active", 1}, {"Time", 5}}},
      {8.5, {}, {{"Active", 1}, {"Time", 0.5}}},
      {9.5, {{"Enabled", 0}}, {{"Active", 0}}}}},
    {"Timer pulse reset locks until reset and trigger are released",
     601,
     Constants(R"("Type":1,"Time":5)"),
     {{1, {{"Enabled", 1}}, {{"Active", 1}}},
      {2, {{"Reset", 1}}, {{"Active", 0}, {"Time", 5}}},
      {3, {{"Reset", 0}}, {{"Active", 0}}},
      {4, {{"Enabled", 0}}, {{"Active", 0}, {"Time", 5}}},
      {5, {{"Enabled", 1}}, {{"Active", 1}}}}},
    {"Timer toggle starts and stops a pulse",
     601,
     Constants(R"("Type":1,"Time":60)"),
     {{1, {{"Enabled", 0}, {"Toggle", 1}}, {{"Active", 1}, {"Time", 60}}},
      {2, {{"Toggle", 0}}, {{"Active", 1}, {"Time", 59}}},
      {3, {{"Toggle", 1}}, {{"Active", 0}, {"Time", 0}}},
      {4, {{"Toggle", 0}}, {{"Active", 0}, {"Time", 60}}}}},
    {"Timer on-delay with a short trigger never fires",
     601,
     Constants(R"("Type":2,"Time":5)"),
     {{1, {{"Enabled", 1}}, {{"Active", 0}, {"Time", 5}}},
      {4, {}, {{"Active", 0}, {"Time", 2}}},
      {4.5, {{"Enabled", 0}}, {{"Active", 0}, {"Time", 0}}},
      {5, {}, {{"Active", 0}, {"Time", 5}}}}},
    {"Timer on-delay with a long trigger",
     601,
     Constants(R"("Type":2,"Time":5)"),
     {{1, {{"Enabled", 1}}, {}},
      {6, {}, {{"Active", 0}, {"Time", 0}}},
      {6.5, {}, {{"Active", 1}, {"Time", 0}}},
      {11, {{"Enabled", 0}}, {{"Active", 0}, {"Time", 0}}}}},
    {"Timer on-delay unwired fires after its wired time",
     601,
     Constants(R"("Type":2,"Time":5)"),
     {{1, {{"Time", 2}}, {{"Active", 0}, {"Time", 2}}}, {3.5, {}, {{"Active", 1}}}, {100, {}, {{"Active", 1}}}}},
    {"Timer stored on-delay holds until reset",
     601,
     Constants(R"("Type":3,"Time":5)"),
     {{1, {{"Enabled", 1}}, {}},
      {2, {{"Enabled", 0}}, {{"Active", 0}, {"Time", 4}}},
      {6.5, {}, {{"Active", 1}}},
      {60, {}, {{"Active", 1}}},
      {61, {{"Reset", 1}}, {{"Active", 0}, {"Time", 5}}}}},
    {"Timer off-delay",
     601,
     Constants(R"("Type":4,"Time":5)"),
     {{1, {{"Enabled", 1}}, {{"Active", 1}, {"Time", 5}}},
      {2, {{"Enabled", 0}}, {{"Active", 1}, {"Time", 4}}},
      {6, {}, {{"Active", 0}, {"Time", 0}}},
      {7, {{"Enabled", 1}}, {{"Active", 1}}},
      {8, {{"Enabled", 0}, {"Reset", 1}}, {{"Active", 0}, {"Time", 5}}}}},
    {"Timer minimum on time",
     601,
     Constants(R"("Type":5,"Time":5)"),
     {{1, {{"Enabled", 1}}, {{"Active", 1}}},
      {2, {{"Enabled", 0}}, {{"Active", 1}, {"Time", 4}}},
      {6, {}, {{"Active", 0}, {"Time", 0}}},
      {7, {{"Enabled", 1}}, {{"Active", 1}}},
      {20, {}, {{"Active", 1}, {"Time", 0}}},
      {21, {{"Enabled", 0}}, {{"Active", 0}}}}},
    {"Timer minimum off time",
     601,
     Constants(R"("Type":6,"Time":5)"),
     {{1, {{"Enabled", 1}}, {{"Active", 1}, {"Time", 5}}},
      {2, {{"Enabled", 0}}, {{"Active", 0}, {"Time", 5}}},
      {3, {{"Enabled", 1}}, {{"Active", 0}, {"Time", 4}}},
      {7, {}, {{"Active", 1}, {"Time", 5}}}}},
    {"Timer maximum on time",
     601,
     Constants(R"("Type":7,"Time":5)"),
     {{1, {{"Enabled", 1}}, {{"Active", 1}}},
      {3, {}, {{"Active", 1}, {"Time", 3}}},
      {6, {}, {{"Active", 0}, {"Time", 0}}},
      {9, {}, {{"Active", 0}}},
      {10, {{"Enabled", 0}}, {{"Active", 0}}},
      {11, {{"Enabled", 1}}, {{"Active", 1}}}}},
    {"Timer of an unknown type does nothing",
     601,
     Constants(R"("Type":9)"),
     {{1, {{"Enabled", 1}}, {{"Active", 0}, {"Time", 0}}}}},

    // Pulser: on 2 s, off 3 s; late turns do not shift the rhythm
    {"Pulser without drift",
     602,
     Constants(R"("OnPeriod":2,"OffPeriod":3)"),
     {{10, {}, {{"State", 1}, {"TimeToOn", 0}, {"TimeToOff", 2}}},
      {11, {}, {{"State", 1}, {"TimeToOff", 1}}},
      {12, {}, {{"State", 0}, {"TimeToOn", 3}, {"TimeToOff", 0}}},
      {12.75, {}, {{"State", 0}, {"TimeToOn", 2.25}}},
      {15.5, {}, {{"State", 1}, {"TimeToOff", 2}}},
      {16, {}, {{"State", 1}, {"TimeToOff", 1}}},
      {17, {}, {{"State", 0}}}}},
    {"Pulser disabled, reset and a shortened period",
     602,
     "",
     {{1, {{"Enabled", 0}}, {{"State", 0}, {"TimeToOff", 0}}},
      {2, {{"Enabled", 1}}, {{"State", 1}, {"TimeToOff", 1}}},
      {2.5, {{"Reset", 1}}, {{"State", 1}, {"TimeToOff", 1}}},
      {3, {}, {{"State", 1}, {"TimeToOff", 0.5}}},
      {3.25, {{"OnPeriod", 0.1}}, {{"State", 1}, {"TimeToOff", 0.1, 1e-9}}},
      {3.35, {}, {{"State", 0}}},
      {4, {{"OnPeriod", -1}, {"OffPeriod", kNaN}}, {{"State", 0}, {"TimeToOn", 0.001, 1e-9}}}}},

    // PWM
    {"PWM at 25 percent of 240 s starts off",
     606,
     "",
     {{100, {{"Duty", 25}}, {{"Output", 0}, {"TimeToNext", 180}}},
      {279.5, {}, {{"Output", 0}, {"TimeToNext", 0.5}}},
      {280, {}, {{"Output", 1}, {"TimeToNext", 0}}},
      {300, {}, {{"Output", 1}, {"TimeToNext", 40}}},
      {340, {}, {{"Output", 0}}},
      {341, {}, {{"Output", 0}, {"TimeToNext", 179}}}}},
    {"PWM keeps the minimum width",
     606,
     Constants(R"("MinWidth":1)"),
     {{100, {{"Duty", 0.1}}, {{"Output", 0}, {"TimeToNext", 239}}},
      {339, {}, {{"Output", 1}}},
      {339.5, {}, {{"Output", 1}, {"TimeToNext", 0.5}}},
      {340, {}, {{"Output", 0}}}}},
    {"PWM start mode, full and no duty, wired interval",
     606,
     Constants(R"("StartMode":true)"),
     {{1, {{"Duty", 50}}, {{"Output", 1}, {"TimeToNext", 120}}},
      {2, {{"Duty", 100}}, {{"Output", 1}, {"TimeToNext", 0}}},
      {3, {{"Duty", 0}}, {{"Output", 0}, {"TimeToNext", 0}}},
      {4, {{"Duty", 50}, {"Interval", 10}}, {{"Output", 1}, {"TimeToNext", 5}}}}},

    // MinOnMinOff on the wall clock, holding across a rebuild from its store
    {"MinOnMinOff unwired", 614, "", {{1, {}, {{"Output", 0}, {"Time", 0}}}}},
    {"MinOnMinOff holds each change",
     614,
     "",
     {AtWall(1, kWall, {{"Input", 0}}, {{"Output", 0}}),
      AtWall(2, kWall, {{"Input", 1}}, {{"Output", 1}, {"Blocked", 1}, {"Time", 60}}),
      AtWall(3, kWall + 5 * kSecondMS, {{"Input", 0}}, {{"Output", 1}, {"Blocked", 1}, {"Time", 55}}),
      AtWall(4, kWall + 10 * kSecondMS, {{"Input", 0}}, {{"Output", 1}}, true),
      AtWall(5, kWall + 20 * kSecondMS, {{"Input", 0}}, {{"Output", 1}, {"Blocked", 1}, {"Time", 40}}),
      AtWall(6, kWall + 60 * kSecondMS, {}, {{"Output", 1}, {"Blocked", 0}, {"Time", 0}}),
      AtWall(7, kWall + 61 * kSecondMS, {}, {{"Output", 0}, {"Blocked", 1}, {"Time", 60}})}},
    {"MinOnMinOff wired hold times",
     614,
     Constants(R"("MinOn":600)"),
     {AtWall(1, kWall, {{"Input", 0}, {"MinOn", 10}}, {}),
      AtWall(2, kWall, {{"Input", 1}}, {{"Output", 1}, {"Time", 10}})}},

    // Solar on the wall clock
    {"Solar at midsummer noon and late evening",
     609,
     kStockholm,
     {TickAtWall(1, 1, kMidsummerNoonMS, {}, kMidsummer), TickAtWall(2, 2, kMidsummerNoonMS + 11 * 3600 * kSecondMS, {},
                                                                     {{"TodaysSunset", kMidsummerSunset},
                                                                      {"NextSunset", kNextSunset},
                                                                      {"TimeToNextSunset", kNextSunset - 1719010800},
                                                                      {"IsNight", 1},
                                                                      {"IsDay", 0}})}},
    {"Solar polar night and day",
     609,
     kTromso,
     {TickAtWall(1, 1, 1734782400000, {}, PolarAllDay(true)),
      TickAtWall(2, 2, kMidsummerNoonMS, {}, PolarAllDay(false))}},
    {"Solar night offset",
     609,
     Constants(R"("Latitude":59.3293,"Longitude":18.0686,"IsNightOffset":1800)"),
     {TickAtWall(1, 1, 1718999490000, {}, {{"IsNight", 1}, {"IsDay", 1}}),
      TickAtWall(2, 2, 1718999490000, {{"IsNightOffset", 0}}, {{"IsNight", 0}, {"IsDay", 1}}),
      TickAtWall(3, 3, 1718999490000, {{"IsDayOffset", 1800}}, {{"IsNight", 0}, {"IsDay", 0}})}},
    {"Solar wired place and a time in the past",
     609,
     "",
     {TickAtWall(1, 1, kMidsummerNoonMS, {{"Latitude", 59.3293}, {"Longitude", 18.0686}, {"Time", 1704110400}},
                 {{"TodaysSunrise", 1704095047},
                  {"TodaysSunset", 1704117487},
                  {"NextSunrise", 1704181421},
                  {"NextSunset", 1704203971},
                  {"TimeToNextSunrise", 1704181421.0 - 1718971200},
                  {"TimeToNextSunset", 1704203971.0 - 1718971200},
                  {"IsNight", 0},
                  {"IsDay", 1}}),
      TickAtWall(2, 2, kMidsummerNoonMS, {Unwire("Time"), Unwire("Latitude"), Unwire("Longitude")}, kMidsummer)}},
    // Times the calendar cannot hold and places that are not numbers are not evaluated.
    {"Solar keeps its outputs for inputs out of range",
     609,
     kStockholm,
     {TickAtWall(1, 1, kMidsummerNoonMS, {}, kMidsummer),
      TickAtWall(2, 2, kMidsummerNoonMS, {{"Time", 1e15}}, kMidsummer),
      TickAtWall(3, 3, kMidsummerNoonMS, {{"Time", kNaN}}, kMidsummer),
      TickAtWall(4, 4, kMidsummerNoonMS, {Unwire("Time"), {"Longitude", kNaN}}, kMidsummer),
      TickAtWall(5, 5, kMidsummerNoonMS, {{"Longitude", 18.0686}, {"IsDayOffset", -1e300}}, kMidsummer),
      // A huge longitude is a number: evaluated, in one step.
      TickAtWall(6, 6, kMidsummerNoonMS + 1000, {{"IsDayOffset", 0}, {"Longitude", 1e300}},
                 {{"SystemTime", 1718971201}})}},

    // Booking blocks without their peers (their suites run them with a calendar service and
    // a booking server): the empty state, and no booking known yet.
    {"BNSSchedule without the calendar service",
     802,
     Constants(R"("Customer":"c0c0c0c0-0000-4000-8000-000000000001","DaysAhead":3)"),
     {{1, {}, {{"Active", 0}, {"TTNB", -1}, {"TTEND", -1}, {"Value", 0}, {"Protection", 1}, {"Online", 0}}, 1},
      {2, {{"SetpUnbooked", 16}, {"SetpBooked", 21}, {"Sync", 1}}, {{"Value", 16}, {"TTNB", -1}}, 2},
      {3, {{"Disabled", 1}}, {{"Value", 16}, {"Protection", 1}}, 3}},
     kStartOutputs.at(802)},
    {"TQBBokning before an answer",
     608,
     Constants(R"("Address":"127.0.0.1","UUID":"x")"),
     {{1,
       {{"SetpHigh", 21}},
       {{"HasBooking", 0},
        {"TimeToStart", 4294967295.0},
        {"TimeToEnd", 4294967295.0},
        {"NextSetpoint", 0},
        Shows("NextTitle", ""),
        Shows("InfoText", "")},
       1}}},

    // Clocks
    {"SystemTime shows the wall clock",
     603,
     "",
     {AtWall(1, kWall + 500, {}, {{"Time", 1767225600.5}}), AtWall(2, 0, {}, {{"Time", 0}}),
      AtWall(3, 1, {}, {{"Time", 0.001}})}},
    {"SystemMonotonic", 604, "", {{12.5, {}, {{"Monotonic", 12.5}}}}},
    {"TimeSinceBoot", 612, "", {{12.5, {}, {{"Time", 12.5}}}}},
    {"TimeSinceStart", 613, "", {{1010, {}, {{"Time", 10}}}}},
    {"TimeCounter 90 and 10 s",
     611,
     "",
     {{1, {{"Active", 1}}, {{"Time", 0}}},
      {91, {}, {{"Time", 90}}},
      {91.5, {{"Active", 0}}, {{"Time", 90}}},
      {121, {{"Active", 1}}, {{"Time", 90}}},
      {131, {}, {{"Time", 100}}}}},
    {"TimeCounter total kept across a rebuild",
     611,
     "",
     {{1, {{"Active", 1}}, {}}, {31, {}, {{"Time", 30}}, 5}, {32, {}, {}}, Rebuilt(33, {}, {{"Time", 30}})}},
    {"TimeCounter not persistent starts from 0",
     611,
     Constants(R"("Persistent":false)"),
     {{1, {{"Active", 1}}, {}}, {31, {}, {{"Time", 30}}, 5}, {32, {}, {}}, Rebuilt(33, {}, {{"Time", 0}})}},
    {"TimeCounter held reset", 611, "", {{1, {{"Active", 1}, {"Reset", 1}}, {}}, {5, {}, {{"Time", 0}}}}},

    // Text and conversion
    {"SecondsToString",
     501,
     "",
     {{1, {{"Input", 90061}}, {Shows("Output", "1d 1h 1m 1s")}, 1},
      {2, {{"Input", 3600}}, {Shows("Output", "1h 0m 0s")}, 2},
      {3, {{"Input", 59.9}}, {Shows("Output", "59s")}, 3},
      {4, {{"Input", 86405}}, {Shows("Output", "1d 0h 0m 5s")}, 4},
      {5, {{"Input", 61}}, {Shows("Output", "1m 1s")}, 5},
      {5.5, {{"Input", 0}}, {Shows("Output", "1m 1s")}},
      {6, {}, {Shows("Output", "0s")}, 6},
      {7, {{"Input", -5}}, {Shows("Output", "0s")}, 7},
      {8, {{"Input", kNaN}}, {Shows("Output", "0s")}, 8},
      {9, {{"Input", 1e300}}, {Shows("Output", "106751991167300d 15h 30m 7s")}, 9}}},
    {"Converter from a decimal",
     503,
     "",
     {{1, {{"Decimal", 0.5}}, {{"Boolean", 0}, {"Decimal", 0.5}, Shows("String", "0.5000")}},
      {2, {{"Decimal", 2}}, {{"Boolean", 1}, {"Decimal", 2}, Shows("String", "2.0000")}}}},
    {"Converter from a text",
     503,
     "",
     {{1, {Text("String", "TRUE")}, {{"Boolean", 1}, {"Decimal", 1}, Shows("String", "TRUE")}},
      {2, {Text("String", "2.5 kW")}, {{"Boolean", 0}, {"Decimal", 2.5}, Shows("String", "2.5 kW")}},
      {3, {Text("String", "on")}, {{"Boolean", 0}, {"Decimal", 0}, Shows("String", "on")}}}},
    {"Converter takes the boolean first",
     503,
     "",
     {{1, {{"Decimal", 0.3}, {"Boolean", 0}}, {{"Boolean", 0}, {"Decimal", 0}, Shows("String", "false")}},
      {2, {{"Boolean", 1}}, {{"Boolean", 1}, {"Decimal", 1}, Shows("String", "true")}}}},
    // An unchanged input converts nothing: what else wrote into the other outputs stays.
    {"Converter leaves its outputs alone while a decimal is unchanged",
     503,
     "",
     {{1, {{"Decimal", 2}}, {{"Boolean", 1}, {"Decimal", 2}, Shows("String", "2.0000")}},
      {2, {Overwrite("Boolean", 0), Overwrite("String", 0, "kept")}, {{"Boolean", 0}, Shows("String", "kept")}},
      {3, {{"Decimal", 3}}, {{"Boolean", 1}, {"Decimal", 3}, Shows("String", "3.0000")}}}},
    {"Converter leaves its outputs alone while a text is unchanged",
     503,
     "",
     {{1, {Text("String", "2.5 kW")}, {{"Boolean", 0}, {"Decimal", 2.5}}},
      {2,
       {Overwrite("Boolean", 1), Overwrite("Decimal", 9)},
       {{"Boolean", 1}, {"Decimal", 9}, Shows("String", "2.5 kW")}},
      {3, {Text("String", "on")}, {{"Boolean", 0}, {"Decimal", 0}, Shows("String", "on")}}}},
    {"Converter leaves its outputs alone while a boolean is unchanged",
     503,
     "",
     {{1, {{"Boolean", 1}}, {{"Decimal", 1}, Shows("String", "true")}},
      {2, {Overwrite("Decimal", 5), Overwrite("String", 0, "kept")}, {{"Decimal", 5}, Shows("String", "kept")}},
      {3, {{"Boolean", 0}}, {{"Decimal", 0}, Shows("String", "false")}}}},
    {"TimeToString in UTC and in the zone",
     504,
     Constants(R"("Format":"%Y-%m-%d %H:%M","UTC":true)"),
     {{1, {{"Time", 1718971200.9}}, {Shows("String", "2024-06-21 12:00")}, 1},
      {2, {{"UTC", 0}}, {Shows("String", "2024-06-21 14:00")}, 2},
      {3, {Unwire("Time")}, {Shows("String", "2026-01-01 01:00")}, 3},
      {4, {Text("Format", "%H")}, {Shows("String", "01")}, 4},
      {5, {Unwire("Format")}, {Shows("String", "01")}, 5}}},
    {"TimeToString without a format is empty", 504, "", {{1, {{"Time", 5}}, {Shows("String", "")}, 1}}},
    {"TimeToString of a time it cannot break down is empty",
     504,
     Constants(R"("Format":"%Y")"),
     {{1, {{"Time", 0}}, {Shows("String", "1970")}, 1}, {2, {{"Time", 1e300}}, {Shows("String", "")}, 2}}},
    {"TimeToString over its buffer is empty",
     504,
     Constants(R"("Format":")" + kFullFormat + R"(")"),
     {{1, {{"Time", 0}}, {Shows("String", kFullText.c_str())}, 1},
      {2, {Text("Format", kLongFormat.c_str())}, {Shows("String", "")}, 2}}},
    {"Memory samples, holds and keeps its value across a rebuild",
     505,
     "",
     {{1, {{"Value", 5}}, {{"Value", 5}}},
      {2, {{"Store", 0}, {"Value", 7}}, {{"Value", 5}}},
      {3, {{"Store", 1}}, {{"Value", 7}}},
      {4, {}, {}},
      Rebuilt(5, {}, {{"Value", 7}})}},
    // PredictiveOptimumStart: required inputs, then the status of each situation (a new model
    // learns; the booking 3 days ahead lies beyond the 48 h longest preheat: no plan yet).
    {"PredictiveOptimumStart without TimeToEnd",
     616,
     "",
     {{1,
       {{"TimeToNext", 3600}, {"BookedSetpoint", 21}, {"IndoorTemp", 18}, {"HeatDemand", 0}},
       {Shows("Status", "Missing input: TimeToEnd"),
        {"Optimize", 0},
        {"EarlyStop", 0},
        {"WillReach", 0},
        {"ModelReady", 0},
        {"TimeToStart", -1},
        {"TimeToStop", -1},
        {"RequiredTime", -1},
        {"Lateness", 0}},
       1}},
     kStartOutputs.at(616)},
    {"PredictiveOptimumStart with a NaN indoor temperature",
     616,
     "",
     {{1,
       {{"TimeToNext", 3600}, {"TimeToEnd", 7200}, {"BookedSetpoint", 21}, {"IndoorTemp", kNaN}, {"HeatDemand", 0}},
       {Shows("Status", "Missing input: IndoorTemp"), {"Optimize", 0}},
       1},
      {2, {{"IndoorTemp", 19}, {"BookedSetpoint", kNaN}}, {Shows("Status", "Missing input: BookedSetpoint")}, 2},
      {3, {Unwire("HeatDemand"), {"BookedSetpoint", 21}}, {Shows("Status", "Missing input: HeatDemand")}, 3}},
     kStartOutputs.at(616)},
    {"PredictiveOptimumStart statuses",
     616,
     "",
     {{1,
       {{"TimeToNext", 4294967295.0},
        {"TimeToEnd", 4294967295.0},
        {"BookedSetpoint", 21},
        {"IndoorTemp", 18},
        {"HeatDemand", 0}},
       {Shows("Status", "Learning"), {"TimeToStart", -1}, {"WillReach", 1}, {"MasonryTemp", 18}},
       1},
      {2,
       {{"TimeToNext", 259200}, {"TimeToEnd", 266400}},
       {Shows("Status", "Learning, start in 23 h 0 min"), {"TimeToStart", 82800}, {"Optimize", 0}},
       2},
      {3, {{"TimeToNext", 194459}}, {Shows("Status", "Learning, start in 5 h 1 min"), {"TimeToStart", 18059}}, 3},
      {4, {{"TimeToNext", 259200}}, {Shows("Status", "Learning, start in 23 h 0 min")}, 4},
      {5, {{"TimeToNext", -60}, {"TimeToEnd", 3600}}, {Shows("Status", "Booked"), {"Optimize", 1}}, 5},
      {6, {{"TimeToNext", kNaN}}, {Shows("Status", "Occupancy unknown"), {"Optimize", 1}}, 6},
      {7, {Unwire("TimeToNext")}, {Shows("Status", "Missing input: TimeToNext"), {"Optimize", 0}}, 7}},
     kStartOutputs.at(616)},
    {"StringConcat",
     506,
     Constants(R"("Input1":"ab","Input2":"cd")"),
     {{1, {}, {Shows("Output", "abcd")}, 1},
      {2, {Text("Input1", "")}, {Shows("Output", "cd")}, 2},
      {3, {Text("Input2", "x")}, {Shows("Output", "x")}, 3}}},

    // BinaryAlarm: the first turn opens a window; edges count in the window they are seen in.
    {"BinaryAlarm three edges in one window latch until Reset",
     305,
     Constants(R"("LatchTime":60,"LatchCount":3)"),
     {{1, {{"Input", 0}}, {{"Status", 0}, {"LatchCounter", 0}, {"LatchTimer", 60}}},
      {2, {{"Input", 1}}, {{"Status", 1}, {"LatchCounter", 1}, {"LatchTimer", 59}}},
      {3, {{"Input", 0}}, {{"Status", 0}}},
      {4, {{"Input", 1}}, {{"LatchCounter", 2}}},
      {5, {{"Input", 0}}, {}},
      {6.5, {{"Input", 1}}, {{"Latch", 1}, {"Status", 1}, {"LatchCounter", 3}, {"LatchTimer", 54}}},
      {7, {{"Input", 0}}, {{"Latch", 1}, {"Status", 1}, {"LatchCounter", 4}, {"LatchTimer", 60}}},
      {200, {}, {{"Latch", 1}, {"LatchCounter", 4}}},
      {201, {{"Reset", 1}}, {{"Latch", 0}, {"Status", 0}, {"LatchCounter", 0}, {"LatchTimer", 0}}},
      {202, {{"Reset", 0}}, {{"Latch", 0}, {"LatchCounter", 0}, {"LatchTimer", 60}}}}},
    {"BinaryAlarm two edges in one window and one in the next do not latch",
     305,
     Constants(R"("LatchTime":60,"LatchCount":3)"),
     {{1, {{"Input", 0}}, {}},
      {2, {{"Input", 1}}, {}},
      {3, {{"Input", 0}}, {}},
      {4, {{"Input", 1}}, {{"LatchCounter", 2}}},
      {5, {{"Input", 0}}, {}},
      {61, {{"Input", 1}}, {{"LatchCounter", 0}, {"LatchTimer", 60}, {"Status", 0}}},
      {62, {}, {{"LatchCounter", 1}, {"Latch", 0}, {"Status", 1}}}}},
    {"BinaryAlarm without a window latches on the first rise; inputs replace constants",
     305,
     "",
     {{1, {{"Input", 0}}, {{"LatchTimer", 0}}},
      {2, {{"Input", 1}}, {{"Latch", 1}, {"Status", 1}, {"LatchCounter", 1}}},
      {3, {{"LatchCount", 5}, {"LatchTime", 7}}, {{"LatchCounter", 6}, {"LatchTimer", 7}}}}},
    {"BinaryAlarm unwired does nothing", 305, "", {{1, {}, {{"Status", 0}, {"LatchTimer", 0}}}}},

    // AnalogAlarm: raised the turn the delay has run from the first sight of the condition.
    {"AnalogAlarm high with delay and hysteresis",
     1303,
     Constants(R"("Type":0,"Reference":25,"ReferenceShift":5,"Differential":2,"DelayTime":10)"),
     {{1, {{"Input", 29.9}}, {{"Status", 0}, {"TimeToAlarm", 0}}},
      {2, {{"Input", 31}}, {{"Status", 0}, {"TimeToAlarm", 10}}},
      {5, {}, {{"Status", 0}, {"TimeToAlarm", 7}}},
      {11.5, {}, {{"Status", 0}, {"TimeToAlarm", 0.5}}},
      {12, {}, {{"Status", 1}, {"TimeToAlarm", 0}}},
      {14, {{"Input", 28.1}}, {{"Status", 1}}},
      {15, {{"Input", 28}}, {{"Status", 0}, {"TimeToAlarm", 0}}},
      {16, {{"Input", 30}}, {{"TimeToAlarm", 10}}},
      {17, {{"Input", 29}}, {{"TimeToAlarm", 0}}},
      {18, {{"Input", 30}}, {{"TimeToAlarm", 10}}},
      {19, {{"Disable", 1}}, {{"Status", 0}, {"TimeToAlarm", 0}}},
      {30, {{"Disable", 0}}, {{"TimeToAlarm", 10}}}}},
    {"AnalogAlarm low",
     1303,
     Constants(R"("Type":1,"Reference":25,"ReferenceShift":5,"Differential":2,"DelayTime":10)"),
     {{1, {{"Input", 30.1}}, {{"Status", 0}, {"TimeToAlarm", 0}}},
      {2, {{"Input", 30}}, {{"TimeToAlarm", 10}}},
      {12, {}, {{"Status", 1}}},
      {13, {{"Input", 31.9}}, {{"Status", 1}}},
      {14, {{"Input", 32}}, {{"Status", 0}}}}},
    {"AnalogAlarm wired settings and no delay",
     1303,
     Constants(R"("Type":0)"),
     {{1, {{"Input", 5}, {"Reference", 4}, {"ReferenceShift", 2}}, {{"Status", 0}, {"TimeToAlarm", 0}}},
      {2, {{"ReferenceShift", 0}}, {{"Status", 0}, {"TimeToAlarm", 0}}},
      {2.1, {}, {{"Status", 1}}},
      {3, {{"Differential", 1}, {"Input", 3.5}}, {{"Status", 1}}},
      {4, {{"Input", 3}}, {{"Status", 0}}}}},
    {"AnalogAlarm of another type never raises",
     1303,
     Constants(R"("Type":2,"Reference":25,"ReferenceShift":5,"Differential":2,"DelayTime":10)"),
     {{1, {{"Input", 100}}, {{"Status", 0}}}, {20, {{"Input", -100}}, {{"Status", 0}, {"TimeToAlarm", 0}}}}},

    // MoldRisk: the risk model gives 0; only a negative threshold sets the trigger.
    {"MoldRisk with defaults stays clear",
     1304,
     "",
     {{1, {{"Temperature", 25}, {"Humidity", 95}}, {{"Trigger", 0}, {"Risk", 0}, {"Cumulative", 0}}},
      {100, {}, {{"Trigger", 0}, {"Risk", 0}, {"Cumulative", 0}}}}},
    {"MoldRisk below a negative threshold triggers, Reset and an unwired input clear",
     1304,
     Constants(R"("TrigThreshold":-1,"TrigHysteresis":0.5)"),
     {{1, {{"Temperature", 20}, {"Humidity", 80}}, {{"Trigger", 0}}},
      {2, {}, {{"Trigger", 1}, {"Cumulative", 0}}},
      {3, {{"Reset", 1}}, {{"Trigger", 0}}},
      {4, {{"Reset", 0}}, {{"Trigger", 0}}},
      {5, {}, {{"Trigger", 1}}},
      {6, {{"TrigThreshold", 0}}, {{"Trigger", 1}}},
      {7, {{"TrigThreshold", 0.4}, {"TrigHysteresis", 0.3}}, {{"Trigger", 0}}},
      {8, {{"TrigThreshold", -1}}, {{"Trigger", 1}}},
      {9, {Unwire("Humidity")}, {{"Trigger", 0}}}}},

    // PulseCounter: the last seen input starts false; the count is stored per edge.
    {"PulseCounter auto-resets at its limit and keeps its count across a rebuild",
     706,
     Constants(R"("Factor":0.5,"AutoResetAt":2)"),
     {{1, {{"Input", 1}}, {{"Output", 0.5}}},
      {2, {{"Input", 0}}, {{"Output", 0.5}}},
      {3, {{"Input", 1}}, {{"Output", 1}}},
      {4, {{"Input", 0}}, {}},
      {5, {{"Input", 1}}, {{"Output", 1.5}}},
      {6, {{"Input", 0}}, {}},
      {7, {{"Input", 1}}, {{"Output", 0}}},
      {8, {{"Input", 0}}, {}},
      {9, {{"Input", 1}}, {{"Output", 0.5}}},
      {10, {}, {}},
      Rebuilt(11, {{"Input", 1}}, {{"Output", 1}}),
      {12, {}, {}},
      Rebuilt(13, {}, {{"Output", 1}})}},
    {"PulseCounter ignores pulses while Reset is held",
     706,
     "",
     {{1, {{"Input", 1}}, {{"Output", 1}}},
      {2, {{"Reset", 1}, {"Input", 0}}, {{"Output", 0}}},
      {3, {{"Input", 1}}, {{"Output", 0}}},
      {4, {{"Reset", 0}}, {{"Output", 0}}},  // true before the reset began: no edge
      {5, {{"Input", 0}}, {}},
      {6, {{"Reset", 1}}, {}},
      {7, {{"Input", 1}}, {{"Output", 0}}},
      {8, {{"Reset", 0}}, {{"Output", 1}}}}},

    // InstantaneousCounter: a rate per Timeframe summed over time; the first turn adds nothing.
    {"InstantaneousCounter sums a rate and keeps it across a rebuild",
     712,
     "",
     {{100, {{"Value", 2}}, {{"Output", 0}}},
      {1000, {}, {{"Output", 0.5}}},
      {1900, {}, {{"Output", 1.0}}, 1},
      {1901, {{"Enable", 0}}, {{"Output", 1.0}}},
      {2500, {}, {{"Output", 1.0}}},
      {2501, {{"Enable", 1}, {"Factor", 2}}, {{"Output", 1.0 + 4.0 / 3600, 1e-12}}},
      {2502, {}, {}},
      Rebuilt(2503, {{"Value", 2}}, {{"Output", 1.0}}),
      {2504, {{"Reset", 1}}, {{"Output", 0}}, 2}}},

    // Damper: Span 10 per Time 100 is 0.1 per second.
    {"Damper follows at its rate and stops at the input",
     709,
     Constants(R"("Span":10,"Time":100)"),
     {{1, {{"Input", 5}}, {{"Output", 0}}},
      {11, {}, {{"Output", 1, 1e-9}}},
      {50.5, {}, {{"Output", 4.95, 1e-9}}},
      {61, {}, {{"Output", 5}}},
      {62, {{"Input", 4}}, {{"Output", 4.9, 1e-9}}},
      {63, {{"Pause", 1}}, {{"Output", 4.9, 1e-9}}},
      {64, {{"Pause", 0}}, {{"Output", 4.8, 1e-9}}},
      {74, {{"Set", 1}, {"Input", -7}}, {{"Output", -7}}},
      {75, {{"Set", 0}, {"Span", 0}, {"Input", 3}}, {{"Output", 3}}},
      // Passing through leaves the turn time: the first damped step covers 64 to 76.
      {76, {{"Span", 20}, {"Input", 10}}, {{"Output", 5.4, 1e-9}}},
      {77, {{"Set", 1}, {"Input", kNaN}}, {{"Output", kNaN}}},
      {78, {{"Set", 0}, {"Input", 1}}, {{"Output", 0}}}}},

    // SineWave: 1 + sin(360 degrees x t) with the defaults.
    {"SineWave defaults, Sync restarts the phase, Pause and Enable",
     713,
     "",
     {{1000.5, {}, {{"Output", 0}, {"Phase", 0}}},
      {1000.75, {}, {{"Phase", 270}, {"Output", 0, 1e-12}}},
      {1001.0, {}, {{"Phase", 0}, {"Output", 1, 1e-12}}},
      {1001.25, {}, {{"Phase", 90}, {"Output", 2, 1e-12}}},
      {1001.3, {{"Sync", 1}}, {{"Phase", 0}, {"Output", 1, 1e-12}}},
      {1001.55, {}, {{"Phase", 90, 1e-9}}},
      {1001.6, {{"Sync", 0}}, {{"Phase", 108, 1e-9}}},
      {1001.7, {{"Sync", 1}}, {{"Phase", 0}}},
      {1002, {{"Pause", 1}}, {{"Phase", 0}}},
      {1002.25, {{"Pause", 0}, {"Amplitude", 2}, {"Offset", 0}}, {{"Phase", 90, 1e-9}, {"Output", 2, 1e-9}}},
      {1003, {{"Enable", 0}}, {{"Phase", 0}, {"Output", 0}}},
      {1003.5, {{"Enable", 1}, {"Frequency", -0.5}}, {{"Phase", -225, 1e-9}}}}},

    // AnalogFilter: Level 10 and Aggression 10 below Threshold 10.
    {"AnalogFilter waits its start-up, then damps noise harder than steps",
     714,
     Constants(R"("StartupTime":0)"),
     {{1, {{"Input", 5}}, {{"Output", 0}}},
      {1, {}, {{"Output", 5.0 / 21, 1e-12}, {"Strength", 20}}},
      {2, {{"Input", 50 + 5.0 / 21}}, {{"Output", 5.0 / 21 + 50 / 11.01, 1e-9}, {"Strength", 10.01, 1e-12}}},
      {3, {{"Bypass", 1}, {"Input", 7}}, {{"Output", 7}, {"Strength", 10.01, 1e-12}}},
      {4, {{"Bypass", 0}, {"Level", 0}, {"Aggression", 0}}, {{"Output", 7}, {"Strength", 0}}}}},
    {"AnalogFilter keeps its restored output through its start-up",
     714,
     Constants(R"("StartupTime":10)"),
     {{1, {{"Input", 5}}, {}},
      {11, {{"Bypass", 1}}, {{"Output", 5}}, 1},
      {12, {}, {}},
      Rebuilt(13, {{"Input", 8}, {"Bypass", 1}}, {{"Output", 5}}),
      {22.9, {}, {{"Output", 5}}},
      {23, {}, {{"Output", 8}}}}},

    // IncreaseDecrease: 120 s start-up closing, then 100/120 per second toward the request.
    {"IncreaseDecrease start-up, a move to 50, the dead zone and a move to 50.3",
     607,
     "",
     {{1, {{"Input", 50}}, {{"Startup", 120}, {"Decrease", 0}, {"Position", 0}}},
      {2, {}, {{"Startup", 119}, {"Decrease", 1}, {"Increase", 0}}},
      {120.5, {}, {{"Startup", 0.5}, {"Decrease", 1}, {"Position", 0}}},
      {121, {}, {{"Startup", 0}, {"Decrease", 0}, {"Increase", 0}, {"Position", 0}}},
      {122, {}, {{"Increase", 1}, {"Position", 100.0 / 120, 1e-12}}},
      {151, {}, {{"Increase", 1}, {"Position", 25, 1e-9}}},
      {182, {}, {{"Increase", 1}, {"Position", 50}}},
      {183, {}, {{"Increase", 0}, {"Decrease", 0}, {"Position", 50}}},
      {184, {{"Input", 50.1}}, {{"Increase", 0}, {"Position", 50}}},
      {185, {{"Input", 50.3}}, {{"Increase", 1}, {"Position", 50.3}}},
      {186, {}, {{"Increase", 0}, {"Position", 50.3}}},
      {187, {{"Input", 150}}, {{"Increase", 1}, {"Position", 50.3 + 100.0 / 120, 1e-9}}},
      {400, {}, {{"Increase", 1}, {"Position", 100}}},
      {401, {}, {{"Increase", 1}, {"Decrease", 0}, {"Position", 100}}}}},
    {"IncreaseDecrease keeps closing against the lower stop; a negative DeadZone is 0.2",
     607,
     Constants(R"("Time":10,"DeadZone":-1)"),
     {{1, {{"Input", 5}}, {{"Startup", 10}}},
      {11, {}, {{"Startup", 0}}},
      {12, {}, {{"Increase", 1}, {"Position", 5}}},
      {13, {{"Input", 0.1}}, {{"Decrease", 1}, {"Increase", 0}, {"Position", 0.1}}},
      {14, {}, {{"Decrease", 1}, {"Increase", 0}, {"Position", 0.1}}},
      {15, {{"Input", 0.15}}, {{"Decrease", 1}, {"Increase", 0}, {"Position", 0.1}}},
      {16, {}, {{"Decrease", 1}, {"Position", 0.1}}}}},
    {"IncreaseDecrease disabled during start-up starts up again; Time 0 is 120",
     607,
     Constants(R"("Time":0)"),
     {{1, {}, {{"Startup", 120}}},
      {50, {}, {{"Startup", 71}, {"Decrease", 1}}},
      {51, {{"Disable", 1}}, {{"Decrease", 0}, {"Startup", 71}}},
      {52, {{"Disable", 0}}, {{"Startup", 120}, {"Decrease", 0}}},
      {53, {}, {{"Startup", 119}, {"Decrease", 1}}}}},

    // MultiStage: times 5, 0, 7 and the rest 0 with a pause of 1 s.
    {"MultiStage skips empty stages with a pause between",
     610,
     Constants(R"("Stage1Time":5,"Stage2Time":0,"Stage3Time":7,"Stage4Time":0,"Stage5Time":0,)"
               R"("Stage6Time":0,"Stage7Time":0,"Stage8Time":0)"),
     {{1, {}, {{"Active", 1}, {"CurrentStage", 1}, {"TimeToNext", 6}, {"Stage1", 1}}},
      {5.5, {}, {{"Stage1", 1}, {"TimeToNext", 1.5}}},
      {6, {}, {{"Active", 1}, {"CurrentStage", 1}, {"TimeToNext", 1}, {"Stage1", 0}}},
      {7, {}, {{"CurrentStage", 3}, {"TimeToNext", 8}, {"Stage3", 1}, {"Stage2", 0}}},
      {14, {}, {{"Stage3", 0}, {"Active", 1}}},
      {15, {}, {{"CurrentStage", 1}, {"Stage1", 1}, {"TimeToNext", 6}}},
      {16, {{"NextStage", 1}}, {{"Stage1", 0}, {"TimeToNext", 1}}},
      {17, {}, {{"Stage3", 1}}},
      {18, {{"NextStage", 0}, {"Stage3Time", 0}, {"Stage1Time", 0}}, {{"Stage3", 1}}},
      {24, {}, {{"Stage3", 0}}},
      {25, {}, {{"Active", 1}, {"CurrentStage", 0}, {"TimeToNext", 0}, {"Stage1", 0}, {"Stage3", 0}}},
      {26, {{"Enabled", 0}}, {{"Active", 0}, {"CurrentStage", 0}}},
      {27, {{"Enabled", 1}, {"Stage1Time", 2}}, {{"Stage1", 1}, {"TimeToNext", 3}}}}},
    {"MultiStage Pause freezes the running stage",
     610,
     Constants(R"("Stage1Time":5)"),
     {{1, {}, {{"Stage1", 1}}},
      {2, {{"Pause", 1}}, {{"Stage1", 1}, {"TimeToNext", 6}}},
      {31, {}, {{"Stage1", 1}, {"TimeToNext", 6}}},
      {32, {{"Pause", 0}}, {{"Stage1", 1}, {"TimeToNext", 5}}},
      {35, {}, {{"Stage1", 1}}},
      {36, {}, {{"Stage1", 0}}}}},
    {"MultiStage ForceStage overrides the outputs; Inhibit switches them off",
     610,
     Constants(R"("Stage1Time":5,"Stage2Time":0,"Stage3Time":7,"Stage4Time":0,"Stage5Time":0,)"
               R"("Stage6Time":0,"Stage7Time":0,"Stage8Time":0)"),
     {{1, {}, {{"Stage1", 1}}},
      {2, {{"ForceStage", 4}}, {{"Stage4", 1}, {"Stage1", 0}, {"CurrentStage", 4}, {"TimeToNext", 0}}},
      {10, {}, {{"Stage4", 1}, {"Active", 1}}},
      {10.5, {{"ForceStage", 4.5}}, {{"Stage4", 0}, {"Stage1", 0}, {"CurrentStage", 4.5}}},
      {11, {{"ForceStage", 0}}, {{"Stage4", 0}, {"Stage1", 0}, {"CurrentStage", 1}, {"Active", 1}}},
      {12, {}, {{"Stage3", 1}, {"CurrentStage", 3}}},
      {13, {{"Inhibit", 1}}, {{"Active", 0}, {"CurrentStage", 0}, {"Stage3", 0}, {"TimeToNext", 8}}},
      {50, {}, {{"Active", 0}, {"TimeToNext", 8}}},
      {51, {{"Inhibit", 0}}, {{"Active", 1}, {"Stage3", 1}, {"TimeToNext", 7}}}}},

    // ToggleSwitch: a press held MinTime toggles once; the state comes back from the store.
    {"ToggleSwitch toggles once per press held MinTime and keeps its state across a rebuild",
     301,
     "",
     {{1, {{"Input", 1}}, {{"Output", 0}}},
      {1.05, {{"Input", 0}}, {{"Output", 0}}},
      {2, {{"Input", 1}}, {{"Output", 0}}},
      {2.1, {}, {{"Output", 1}}},
      {5, {}, {{"Output", 1}}},
      {6, {{"Input", 0}}, {{"Output", 1}}},
      {7, {{"Input", 1}}, {{"Output", 1}}},
      {7.2, {}, {{"Output", 0}}},
      {8, {{"Input", 0}}, {}},
      {9, {{"Input", 1}}, {}},
      {9.1, {}, {{"Output", 1}}},
      {10, {}, {}},
      Rebuilt(11, {}, {{"Output", 1}})}},
    {"ToggleSwitch with inverted input and output",
     301,
     Constants(R"("InvertInput":true,"InvertOutput":true,"MinTime":0)"),
     {{1, {{"Input", 0}}, {{"Output", 1}}}, {2, {}, {{"Output", 0}}}, {3, {{"Input", 1}}, {{"Output", 0}}}},
     {{"Output", 1}}},

    // Selectors
    {"DecimalSelector needs Select wired",
     302,
     Constants(R"("Input1":3,"Input2":4)"),
     {{1, {}, {{"Output", 0}}},
      {2, {{"Select", 0}}, {{"Output", 3}}},
      {3, {{"Select", 1}}, {{"Output", 4}}},
      {4, {{"Input2", 9}}, {{"Output", 9}}},
      {5, {Unwire("Input2")}, {{"Output", 9}}},
      {6, {Unwire("Select"), {"Input2", 1}}, {{"Output", 9}}}}},
    {"StringSelector",
     303,
     Constants(R"("Input1":"low","Input2":"high")"),
     {{1, {}, {Shows("Output", "")}},
      {2, {{"Select", 0}}, {Shows("Output", "low")}},
      {3, {{"Select", 1}}, {Shows("Output", "high")}},
      {4, {Text("Input2", "wired")}, {Shows("Output", "wired")}},
      {5, {{"Select", 0}, Text("Input1", "")}, {Shows("Output", "")}}}},
    {"Inverter",
     304,
     "",
     {{1, {}, {{"Output", 0}}}, {2, {{"Input", 0}}, {{"Output", 1}}}, {3, {{"Input", 1}}, {{"Output", 0}}}}},

    // OnOff: On wins; a Trigger toggle is not stored.
    {"OnOff sets, resets, toggles and comes back to the stored state",
     308,
     "",
     {{1, {{"On", 1}, {"Off", 1}}, {{"Output", 1}}},
      {2, {{"On", 0}}, {{"Output", 0}}},
      {3, {{"Off", 0}}, {{"Output", 0}}},
      {4, {{"Trigger", 0}}, {{"Output", 0}}},
      {5, {{"Trigger", 1}}, {{"Output", 1}}},
      {6, {}, {{"Output", 1}}},
      {7, {{"Trigger", 0}}, {{"Output", 1}}},
      {8, {{"On", 1}, {"Trigger", 1}}, {{"Output", 1}}},
      {9, {{"On", 0}}, {{"Output", 0}}},  // the Trigger held meanwhile is an edge now
      {10, {}, {}},
      Rebuilt(11, {}, {{"Output", 1}})}},

    // 16Bitstate
    {"16Bitstate shows its bits from Bit1 on",
     309,
     "",
     {{1, {{"Bit3", 1}}, {Shows("Output", "0,0,1,0,0,0,0,0,0,0,0,0,0,0,0,0")}},
      {2, {{"Bit16", 1}, {"Bit1", 1}}, {Shows("Output", "1,0,1,0,0,0,0,0,0,0,0,0,0,0,0,1")}},
      {3, {{"Bit3", 0}, {"Bit16", 0}, {"Bit1", 0}}, {Shows("Output", "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0")}}},
     kStartOutputs.at(309)},

    // Hand0Auto
    {"Hand0Auto with nothing wired shows all three",
     311,
     "",
     {{1, {}, {{"Hand", 1}, {"Off", 1}, {"Auto", 1}, {"Value", 2}}}}},
    {"Hand0Auto selectors and the unwired fallback",
     311,
     "",
     {{1, {{"HandInput", 0}, {"AutoInput", 0}}, {{"Hand", 0}, {"Off", 1}, {"Auto", 0}, {"Value", 1}}},
      {2, {{"OffInput", 0}}, {{"Off", 0}, {"Auto", 1}, {"Value", 2}, {"Overriden", 0}}},
      {3, {{"AutoInput", 1}, {"HandInput", 1}}, {{"Hand", 1}, {"Auto", 0}, {"Value", 0}}},
      {4, {{"HandInput", 0}}, {{"Hand", 0}, {"Auto", 1}, {"Value", 2}}},
      {5, {{"OffInput", 1}}, {{"Off", 1}, {"Auto", 0}, {"Value", 1}}}}},
    {"Hand0Auto overrides, first match wins",
     311,
     "",
     {{1, {{"OverrideValue", -1}, {"AutoInput", 0}}, {{"Overriden", 0}, {"Hand", 1}, {"Off", 1}, {"Auto", 0}}},
      {2, {{"OverrideValue", 1}}, {{"Overriden", 1}, {"Off", 1}, {"Hand", 0}, {"Value", 1}}},
      {3, {{"OverrideValue", 7.9}}, {{"Auto", 1}, {"Off", 0}, {"Value", 7}}},
      {4, {{"OverrideValue", 0.5}}, {{"Hand", 1}, {"Value", 0}}},
      {5, {{"AutoOverride", 1}}, {{"Auto", 1}, {"Hand", 0}, {"Value", 2}}},
      {6, {{"OffOverride", 1}}, {{"Off", 1}, {"Auto", 0}, {"Value", 1}}},
      {7, {{"HandOverride", 1}}, {{"Hand", 1}, {"Off", 0}, {"Value", 0}, {"Overriden", 1}}}}},

    // Sequencer: stages switch on StageDelayOn apart and stay at least MinOn.
    {"Sequencer rising stages, delays and hold times; equal thresholds never switch",
     310,
     Constants(R"("Stage1_ON":20,"Stage1_OFF":18,"Stage2_ON":20,"Stage2_OFF":19,"Stage3_ON":5,"Stage3_OFF":5)"),
     {{1, {{"Input", 19}}, {{"Enabled", 1}, {"StageCount", 0}, {"Stage1", 0}}},
      {2, {{"Input", 21}}, {{"Stage1", 1}, {"Stage2", 0}, {"StageCount", 1}}},
      {3, {}, {{"Stage2", 0}}},
      {4, {}, {{"Stage2", 1}, {"StageCount", 2}, {"Stage3", 0}}},
      {4.5, {{"Input", 10}}, {{"Stage1", 0}, {"Stage2", 1}, {"StageCount", 1}}},
      {5, {}, {{"Stage2", 1}}},    // its MinOn runs out on this call
      {5.2, {}, {{"Stage2", 1}}},  // StageDelayOff after the first
      {5.5, {}, {{"Stage2", 0}, {"StageCount", 0}}},
      {7, {{"Enable", 0}}, {{"Enabled", 0}, {"StageCount", 0}}}}},
    {"Sequencer falling stage and Enable",
     310,
     Constants(R"("Stage1_ON":10,"Stage1_OFF":15,"MinOn":0,"MinOff":0)"),
     {{1, {{"Input", 9}}, {{"Stage1", 1}, {"StageCount", 1}}},
      {2, {{"Enable", 0}}, {{"Stage1", 0}, {"Enabled", 0}, {"StageCount", 0}}},
      {3, {{"Enable", 1}}, {{"Stage1", 1}, {"Enabled", 1}}},
      {4, {{"Input", 15}}, {{"Stage1", 1}}},
      {5, {}, {{"Stage1", 0}}}}},

    // BinarySequencer
    {"BinarySequencer binary steps of two stages",
     306,
     Constants(R"("Type":1,"StageNumber":2)"),
     {{1,
       {{"Input", 0}},
       {{"Stage1", 1}, {"Stage2", 0}, {"Effective", 100.0 / 3, 1e-9}, {"Remaining", 100.0 / 3, 1e-9}}},
      {2, {{"Input", 50}}, {{"Stage1", 0}, {"Stage2", 1}, {"Effective", 200.0 / 3, 1e-9}}},
      {3, {{"Input", 99}}, {{"Stage1", 1}, {"Stage2", 1}, {"Effective", 100, 1e-9}, {"Remaining", 1, 1e-9}}},
      {4, {{"Input", 100}, {"StageNumber", 4}}, {{"Stage4", 1}, {"Stage3", 1}, {"Effective", 100}, {"Remaining", 0}}},
      {5, {{"StageNumber", 1}}, {{"Stage1", 0}, {"Stage4", 0}, {"Effective", 0}}},
      {6, {{"StageNumber", 2}, {"Disable", 1}}, {{"Stage1", 0}, {"Effective", 0}, {"Remaining", 0}}}}},
    {"BinarySequencer equal bands",
     306,
     Constants(R"("StageNumber":2)"),
     {{1, {{"Input", 0}}, {{"Stage1", 0}, {"Stage2", 0}, {"Effective", 0}}},
      {2, {{"Input", 30}}, {{"Stage1", 1}, {"Effective", 100.0 / 3, 1e-9}, {"Remaining", 30 - 100.0 / 3, 1e-9}}},
      {3, {{"Input", 80}}, {{"Stage1", 1}, {"Stage2", 1}, {"Effective", 100, 1e-9}}}}},
    // Dimmer with the defaults: delay 1 s, a sweep of 10 to 100 in 5 s (18 per second).
    {"Dimmer short press switches on half a delay after the release",
     307,
     "",
     {{1, {{"Push", 1}}, {{"Output", 0}, {"Active", 0}}},
      {1.2, {}, {{"Delay", 0.8, 1e-9}}},
      {1.3, {{"Push", 0}}, {{"Output", 0}, {"Delay", 0}}},
      {1.5, {}, {{"Output", 0}, {"Delay", 0.3, 1e-9}}},
      {1.8, {}, {{"Output", 10}, {"Active", 1}, {"AtMin", 1}}},
      {3, {{"Push", 1}}, {}},
      {3.2, {{"Push", 0}}, {}},
      {3.7, {}, {{"Output", 0}, {"Active", 0}}}}},
    {"Dimmer second short press inverts the direction and postpones the switching",
     307,
     "",
     {{1, {{"Push", 1}}, {}},
      {1.3, {{"Push", 0}}, {}},
      {1.5, {{"Push", 1}}, {{"Output", 0}}},
      {1.7, {{"Push", 0}}, {{"Output", 0}}},
      {1.8, {}, {{"Output", 0}}},
      {2.2, {}, {{"Output", 10}}},
      // The next long press dims up, not down.
      {3, {{"Push", 1}}, {}},
      {4, {}, {{"Output", 10}}},
      {5, {}, {{"Output", 28, 1e-9}}}}},
    {"Dimmer held press dims down, waits at the end stop and dims back",
     307,
     "",
     {{1, {{"Input", 70}, {"SetInput", 1}}, {{"Output", 70}, {"Active", 1}}},
      {2, {{"SetInput", 0}, {"Push", 1}}, {{"Output", 70}, {"Delay", 0}}},
      {2.5, {}, {{"Delay", 0.5}}},
      {3, {}, {{"Output", 70}, {"Delay", 0}}},
      {4, {}, {{"Output", 52, 1e-9}}},
      {5, {}, {{"Output", 34, 1e-9}}},
      {6, {}, {{"Output", 16, 1e-9}}},
      {6.5, {}, {{"Output", 10}, {"AtMin", 1}}},
      {7, {}, {{"Output", 10}, {"Delay", 0}}},
      {7.5, {}, {{"Output", 10}, {"Delay", 0.5}}},
      {8, {}, {{"Output", 10}}},
      {8.5, {}, {{"Output", 10}}},
      {9.5, {}, {{"Output", 28, 1e-9}}},
      {14, {}, {{"Output", 100}, {"AtMax", 1}}}}},
    {"Dimmer toggles back to the last level; SetLast, SetOff, SetMax and up and down",
     307,
     "",
     {{1, {{"Input", 70}, {"HoldInput", 1}}, {{"Output", 70}}},
      {2, {{"HoldInput", 0}, {"Toogle", 1}}, {{"Output", 0}, {"Active", 0}}},
      {3, {}, {{"Output", 0}}},
      {4, {{"Toogle", 0}}, {}},
      {5, {{"Toogle", 1}}, {{"Output", 70}}},
      {6, {{"SetOff", 1}}, {{"Output", 0}}},
      {7, {{"SetOff", 0}, {"SetLast", 1}}, {{"Output", 70}}},
      {8, {{"SetLast", 0}, {"SetMax", 1}}, {{"Output", 100}, {"AtMax", 1}}},
      {9, {{"SetMax", 0}, {"Down", 1}}, {{"Output", 100}}},
      {10, {}, {{"Output", 82, 1e-9}}},
      {11, {{"Down", 0}, {"Up", 1}}, {{"Output", 82, 1e-9}}},
      {11.5, {}, {{"Output", 91, 1e-9}}},
      {12, {{"Up", 0}, Overwrite("Output", kNaN)}, {{"Output", 0}}}}},
    {"Dimmer with OffValue above MinValue; TempInput returns",
     307,
     Constants(R"("OffValue":20,"MinValue":10)"),
     {{1, {}, {{"Output", 20}, {"Active", 0}, {"AtMin", 1}}},
      {2, {{"Input", 15}, {"SetInput", 1}}, {{"Output", 20}}},
      {3, {{"Input", 60}, {"SetInput", 0}}, {{"Output", 20}}},
      {4, {{"TempInput", 1}, {"Input", 100}}, {{"Output", 100}, {"Active", 1}}},
      {5, {{"Input", 50}}, {{"Output", 100}}},
      {6, {{"TempInput", 0}}, {{"Output", 20}, {"Active", 0}}}}},
    // Link blocks on their own (their chains run against peers in LinkBlocksTest)
    {"TCPCarrier without an Address makes its client", 1102, "", {{1, {}, {{"Error", 0}}}}},
    {"UDPDataLink on a GroupIP that is not an address",
     1114,
     Constants(R"("GroupIP":"239.1.2")"),
     {{1, {}, {{"Error", 1}}}},
     {{"Error", 1}}},
    {"wComDataLink without a carrier", 1112, "", {{1, {{"DisableRX", 1}, {"DisableTX", 0}}, {{"Error", 0}}}}},
    // Weather over the fixture forecast (hours from kWall - 1 h; type y at hour i is
    // y * 100 + i, the current one y * 100 + 0.5; rain 1 an hour; local day UTC+1).
    {"Weather defaults: the current temperature, fresh",
     1601,
     "",
     {{1,
       {},
       {{"Output", 0.5}, {"Time", kWallS}, {"Interval", 900}, {"Probability", 1100.5}, {"Valid", 1}, {"Error", 0}},
       1}},
     {{"Interval", 900}},
     Forecast},
    {"Weather displaced by an hour, and by a day as tomorrow's minimum",
     1601,
     Constants(R"("TimeDisplacement":3600)"),
     {{1, {}, {{"Output", 2}, {"Probability", 20}, {"Valid", 1}}, 1},
      {2, {{"TimeDisplacement", 86400}}, {{"Output", 25}}, 2}},
     {{"Interval", 900}},
     Forecast},
    {"Weather day minimum of tomorrow",
     1601,
     Constants(R"("Mode":3,"TimeDisplacement":86400)"),
     {{1, {}, {{"Output", 24}, {"Valid", 1}}, 1}},
     {{"Interval", 900}},
     Forecast},
    {"Weather rain sum and the day's highest probability",
     1601,
     Constants(R"("Type":4,"Mode":4)"),
     {{1, {}, {{"Output", 24}, {"Probability", 40}, {"Valid", 1}}, 1}},
     {{"Interval", 900}},
     Forecast},
    {"Weather beyond the forecast keeps its output; a negative time is now",
     1601,
     "",
     {{1, {}, {{"Output", 0.5}, {"Valid", 1}}, 1},
      {2, {{"Time", kWallS + 100 * 3600}}, {{"Output", 0.5}, {"Valid", 0}, {"Error", 0}}, 2},
      {3, {{"Time", 1000}, {"TimeDisplacement", -5000}}, {{"Output", 0.5}, {"Valid", 1}}, 3},
      {4, {{"Time", kWallS + 3 * 3600}, {"TimeDisplacement", 0}}, {{"Output", 4}, {"Valid", 1}}, 4}},
     {{"Interval", 900}},
     Forecast},
    {"Weather stale data still follows the forecast",
     1601,
     "",
     {TickAtWall(1, 1, kWall + (2 * 900 + 61) * kSecondMS, {}, {{"Output", 0.5}, {"Valid", 0}, {"Error", 0}})},
     {{"Interval", 900}},
     Forecast},
    {"Weather shows its stored outputs after a restart until the cache answers",
     1601,
     "",
     {{1, {}, {{"Output", 0.5}, {"Valid", 1}}, 1},
      {61, {}, {}, 61},  // saved
      Rebuilt(62, {}, {{"Output", 0.5}, {"Time", kWallS}, {"Probability", 1100.5}, {"Valid", 1}, {"Error", 0}}),
      // A cache without data or failure: the value is not fresh, the stored error stays.
      {63, {}, {{"Output", 0.5}, {"Valid", 0}, {"Error", 0}}, 63}},
     {{"Interval", 900}},
     Forecast},

    // Prices over the fixture day at 01:00 local (quarter 4, 104 öre).
    {"Spotprice code 0 is the current price",
     1401,
     "",
     {{1, {}, {{"Price", 104}, {"Time", 0}, {"Error", 0}}, 1}},
     {},
     Prices},
    {"Spotprice codes 1 and 9 are the minimum ahead with its time",
     1401,
     Constants(R"("Type":9)"),
     {{1, {}, {{"Price", 5}, {"Time", At(40)}, {"TimeToPrice", At(40) - kWallS}}, 1},
      {2, {{"Type", 1}}, {{"Price", 5}, {"Time", At(40)}}, 2},
      {3, {{"Type", 4}}, {{"Price", 300}, {"Time", At(80)}}, 3},
      {4, {{"Type", 2}}, {{"Price", 152.5}, {"Time", 0}}, 4}},
     {},
     Prices},
    {"Spotprice month figures; code 17 counts as 0",
     1401,
     Constants(R"("Type":13)"),
     {{1, {}, {{"Price", 100}, {"Time", At(0)}, {"TimeToPrice", -3600}}, 1},
      {2, {{"Type", 15}}, {{"Price", 101.5}, {"Time", 0}}, 2},
      {3, {{"Type", 17}}, {{"Price", 104}}, 3},
      {4, {{"Type", -1}}, {{"Price", 104}}, 4}},
     {},
     Prices},
    {"Spotprice live windows without prices give no price",
     1401,
     Constants(R"("Type":5)"),
     {{1, {}, {{"Price", 0}, {"Time", 0}, {"Error", 1}}, 1}, {2, {{"Type", 7}}, {{"Price", 0}, {"Error", 1}}, 2}},
     {},
     NoPrices},
    {"Spotprice span figures",
     1401,
     "",
     {{1,
       {{"Type", 1}, {"StartTime", At(36) + 100}, {"EndTime", At(48)}},
       {{"Price", 5}, {"Time", At(40)}, {"Error", 0}},
       1},
      {2, {{"Type", 0}}, {{"Price", 100 + 36 % 7}, {"Time", 0}}, 2},
      {3, {{"Type", 6}}, {{"Price", 0}, {"Error", 1}}, 3},
      {4, {{"Type", 3}, {"StartTime", At(96)}, {"EndTime", At(100)}}, {{"Price", 0}, {"Error", 1}}, 4},
      // A start still at 0 spans decades: what the ring holds, at once.
      {5,
       {{"Type", 4}, {"StartTime", 0}, {"EndTime", 4102444800.0}},
       {{"Price", 300}, {"Time", At(80)}, {"Error", 0}},
       5}},
     {},
     Prices},
    {"SpotpriceDisplacement between the cheapest and the dearest",
     1402,
     "",
     {{1,
       {},
       {{"Value", (1 - 2 * (104.0 - 5) / 295) * 100, 1e-4},
        {"Higher", (1 - 2 * (104.0 - 5) / 295) * 100, 1e-4},
        {"Lower", 0},
        {"Error", 0}},
       1}},
     {},
     Prices},
    {"SpotpriceDisplacement at the minimum",
     1402,
     "",
     {{1, {}, {{"Value", 100}, {"Higher", 100}, {"Lower", 0}}, 1}},
     {},
     PricesNowAtMinimum},
    {"SpotpriceDisplacement at the maximum",
     1402,
     "",
     {{1, {}, {{"Value", -100}, {"Higher", 0}, {"Lower", 100}}, 1}},
     {},
     PricesNowAtMaximum},
    {"SpotpriceDisplacement without prices",
     1402,
     "",
     {{1, {}, {{"Value", 0}, {"Higher", 0}, {"Lower", 0}, {"Error", 0}}, 1}},
     {},
     NoPrices},
    {"SpotpriceSelector picks the four equal cheapest quarters",
     1403,
     Constants(R"("Quarters":4,"DefaultState":true)"),
     {{1,
       {},
       {{"Output", 0},
        {"NextOn", At(40)},
        {"TimeToNextOn", At(40) - kWallS},
        {"NextOff", kWallS},
        {"TimeToNextOff", 0},
        Shows("MapToday", kCheapestFour.c_str()),
        Shows("MapTomorrow", kUnknown.c_str()),
        {"Error", 0}},
       1},
      {2,
       {{"Time", At(40) + 300}},
       {{"Output", 1}, {"NextOn", At(40)}, {"TimeToNextOn", 0}, {"NextOff", At(44)}, {"TimeToNextOff", 3300}},
       2}},
     {},
     Prices},
    {"SpotpriceSelector with Quarters 0 never switches on",
     1403,
     "",
     {{1,
       {{"Quarters", 0}},
       {{"Output", 0},
        {"NextOn", -1},
        {"TimeToNextOn", -1},
        {"NextOff", kWallS},
        Shows("MapToday", kNoneChosen.c_str()),
        Shows("MapTomorrow", kUnknown.c_str())},
       1}},
     {},
     Prices},
    {"SpotpriceSelector with Quarters 200 takes every quarter with a price",
     1403,
     Constants(R"("Quarters":200)"),
     {{1,
       {},
       {{"Output", 1},
        {"NextOn", At(4)},
        {"TimeToNextOn", 0},
        {"NextOff", At(96)},
        {"TimeToNextOff", At(96) - kWallS},
        Shows("MapToday", kAllChosen.c_str())},
       1}},
     {},
     Prices},
    {"SpotpriceSelector before any price",
     1403,
     "",
     {{1,
       {},
       {{"Output", 0}, {"NextOn", -1}, Shows("MapToday", kUnknown.c_str()), Shows("MapTomorrow", kUnknown.c_str())},
       1}},
     {},
     NoPrices},
};

// One built block with cells for its inputs.
class Harness {
public:
  // Each case's block has a uuid (and so a store) of its own.
  Harness(Logic* logic, const Case& row, unsigned uuidTail = 0) : logic_(logic), kind_(KindOf(row.code))
  {
    object_ = Json(Block(1, row.code, row.settings, uuidTail));
    EXPECT_EQ(LogicBlock_Initialize(logic, object_, &block_), LogicBlock_OK);
  }
  void Rebuild()
  {
    LogicBlock_Dispose(block_);
    block_ = nullptr;
    EXPECT_EQ(LogicBlock_Initialize(logic_, object_, &block_), LogicBlock_OK);
  }
  ~Harness()
  {
    if (block_) LogicBlock_Dispose(block_);
    json_decref(object_);
  }
  bool Built() const { return block_ != nullptr; }

  void Apply(const Set& set)
  {
    if (set.output) return Overwrite(set);
    const Port* port = Find(kind_.inputs, set.name);
    ASSERT_NE(port, nullptr) << set.name;
    void** slot = nullptr;
    ASSERT_EQ(LogicBlock_GetInput(block_, port->type, set.name, &slot), 1) << set.name;
    Cell& cell = cells_[set.name];
    if (set.unwire) {
      *slot = nullptr;
      return;
    }
    cell.dec = set.value;
    cell.flag = set.value != 0.0 ? 1 : 0;
    if (std::strcmp(port->type, "STRING") == 0) {
      ASSERT_EQ(wString_Set(&cell.text, set.text ? set.text : ""), 0);
      *slot = &cell.text;
    } else {
      *slot = std::strcmp(port->type, "BOOL") == 0 ? static_cast<void*>(&cell.flag) : static_cast<void*>(&cell.dec);
    }
  }

  void Overwrite(const Set& set)
  {
    const Port* port = Find(kind_.outputs, set.name);
    ASSERT_NE(port, nullptr) << set.name;
    void* address = nullptr;
    ASSERT_EQ(LogicBlock_GetOutput(block_, port->type, set.name, &address), 1) << set.name;
    if (std::strcmp(port->type, "BOOL") == 0)
      *static_cast<uint8_t*>(address) = set.value != 0.0 ? 1 : 0;
    else if (std::strcmp(port->type, "DEC") == 0)
      *static_cast<double*>(address) = set.value;
    else
      ASSERT_EQ(wString_Set(static_cast<wString*>(address), set.text ? set.text : ""), 0);
  }

  void Check(const Expect& expect)
  {
    const Port* port = Find(kind_.outputs, expect.name);
    ASSERT_NE(port, nullptr) << expect.name;
    void* address = nullptr;
    ASSERT_EQ(LogicBlock_GetOutput(block_, port->type, expect.name, &address), 1) << expect.name;
    if (std::strcmp(port->type, "BOOL") == 0) {
      EXPECT_EQ(*static_cast<uint8_t*>(address), expect.value) << expect.name;
    } else if (std::strcmp(port->type, "DEC") == 0) {
      const double value = *static_cast<double*>(address);
      if (std::isnan(expect.value))
        EXPECT_TRUE(std::isnan(value)) << expect.name << " " << value;
      else if (expect.tolerance > 0.0)
        EXPECT_NEAR(value, expect.value, expect.tolerance) << expect.name;
      else
        EXPECT_EQ(value, expect.value) << expect.name;
    } else {
      const auto* text = static_cast<wString*>(address);
      EXPECT_STREQ(text->text ? text->text : "", expect.text ? expect.text : "") << expect.name;
    }
  }

  // Every output as it starts: named ones as expected, the others 0, false or empty. Line
  // records are the link tests' matter.
  void CheckStart(const std::vector<Expect>& named)
  {
    for (const Port& port : kind_.outputs) {
      if (std::strstr(port.type, "_LINE")) continue;
      Expect expect{port.name, 0.0, 0.0, ""};
      for (const Expect& given : named)
        if (std::strcmp(given.name, port.name) == 0) expect = given;
      Check(expect);
    }
  }

  LogicBlock* block() { return block_; }

private:
  struct Cell {
    Cell() { wString_Initialize(&text, 8); }
    ~Cell() { wString_Dispose(&text); }
    Cell(const Cell&) = delete;
    Cell& operator=(const Cell&) = delete;
    double dec = 0.0;
    uint8_t flag = 0;
    wString text{};
  };
  Logic* logic_;
  const Kind& kind_;
  json_t* object_ = nullptr;
  LogicBlock* block_ = nullptr;
  std::map<std::string, Cell> cells_;
};

// The worker the shared caches' tasks live on.
struct Worker {
  Worker() { StateMachineWorker_Initialize(); }
  ~Worker() { StateMachineWorker_Dispose(); }
};

// The sun functions keep the zone offset of their first use for the process: every test of
// the program runs in the default zone.
TEST(BlockConformance, EveryBuiltKindHasARowAndEveryRowMeetsTheContract)
{
  vorn_test::TempRoot root;
  vorn_test::LocalZone zone;
  // Kinds may make worker tasks (the schedule collection's, dropped again without a core
  // session); the worker frees them when it goes.
  StateMachineWorker_Initialize();
  std::vector<uint32_t> built;
  for (const LogicBlockType& type : LogicBlockTypes_All())
    if (type.initialize) built.push_back(type.code);
  std::vector<uint32_t> rows;
  std::set<std::string> names{"Other", "output", ""};
  for (const Kind& kind : kKinds) {
    rows.push_back(kind.code);
    for (const Port& port : kind.outputs)
      names.insert(port.name);
    for (const Port& port : kind.inputs)
      names.insert(port.name);
  }
  EXPECT_EQ(rows, built);

  Logic logic{};
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.code);
    json_t* object = Json(Block(1, kind.code));
    LogicBlock* block = nullptr;
    ASSERT_EQ(LogicBlock_Initialize(&logic, object, &block), LogicBlock_OK);
    EXPECT_EQ(block->tickDivisor, LogicBlockTypes_Find(kind.code)->tickDivisor);
    EXPECT_NE(block->instance, nullptr);
    for (const char* type : kTypes) {
      for (const std::string& name : names) {
        bool isOutput = false, isInput = false;
        for (const Port& port : kind.outputs)
          isOutput |= port.type == std::string(type) && port.name == name;
        isOutput |= kind.anyBoolOutput && std::string(type) == "BOOL";
        for (const Port& port : kind.inputs)
          isInput |= port.type == std::string(type) && port.name == name;
        void* address = nullptr;
        void** slot = nullptr;
        EXPECT_EQ(LogicBlock_GetOutput(block, type, name.c_str(), &address), isOutput ? 1 : 0) << type << " " << name;
        EXPECT_EQ(LogicBlock_GetInput(block, type, name.c_str(), &slot), isInput ? 1 : 0) << type << " " << name;
        if (isOutput) {
          EXPECT_NE(address, nullptr);
        }
        if (isInput) {
          EXPECT_EQ(*slot, nullptr);  // unconnected after building
        }
      }
    }
    for (int32_t cycle : {1, -1, 2})
      LogicBlock_Work(block, 1.0 + cycle, cycle);
    LogicBlock_Dispose(block);
    json_decref(object);
  }
  StateMachineWorker_Dispose();
}

TEST(BlockConformance, KindsStartWithTheirOutputsCleared)
{
  vorn_test::TempRoot root;
  Worker worker;
  vorn_test::LocalZone zone;
  Logic logic{};
  for (const Kind& kind : kKinds) {
    if (kind.code < 100) continue;  // point and page blocks start from their settings and store
    SCOPED_TRACE(kind.code);
    Harness harness(&logic, Case{"bare", kind.code, "", {}});
    ASSERT_TRUE(harness.Built());
    const auto start = kStartOutputs.find(kind.code);
    harness.CheckStart(start == kStartOutputs.end() ? std::vector<Expect>{} : start->second);
  }
}

TEST(BlockConformance, ScriptedCases)
{
  vorn_test::TempRoot root;
  Worker worker;
  vorn_test::ManualClock clock(kWall, kMonotonicMS);
  vorn_test::LocalZone zone;
  ASSERT_GE(Folder_Create(Logic_STORAGE_FOLDER), 0);
  Logic logic{};
  unsigned uuidTail = 0;
  for (const Case& row : kCases) {
    SCOPED_TRACE(row.title);
    Platform_UseManualClock(kWall, kMonotonicMS);
    Harness harness(&logic, row, ++uuidTail);
    ASSERT_TRUE(harness.Built());
    harness.CheckStart(row.initial);
    if (row.prepare) row.prepare();
    int index = 0;
    for (const Step& step : row.steps) {
      SCOPED_TRACE("step " + std::to_string(++index));
      if (step.wallMS >= 0) Platform_UseManualClock(step.wallMS, kMonotonicMS);
      if (step.rebuild) {
        harness.Rebuild();
        ASSERT_TRUE(harness.Built());
      }
      for (const Set& set : step.set)
        harness.Apply(set);
      LogicBlock_Work(harness.block(), step.now, step.cycle);
      for (const Expect& expect : step.expect)
        harness.Check(expect);
    }
  }
}

// The advanced schedule block needs the schedule collection, whose session is a child of the
// core session: its cases run beside a core stack. Each turn works the collection first, as
// its task does once a second, then the block on a tick.
class AdvancedScheduleBlock : public stack_test::CoreStackPair {
protected:
  static constexpr const char* kSchedule = "5c4ed01e-0000-4000-8000-000000000801";
  static constexpr int64_t kNine = 1772438400000;  // Monday 2026-03-02 09:00 CET
  std::unique_ptr<vorn_test::LocalZone> zone_;
  Logic logic_{};
  int64_t wallMS_ = kNine;
  int64_t monotonicMS_ = kMonotonicMS;
  int32_t cycle_ = 0;

  void SetUp() override
  {
    CoreStackPair::SetUp();
    zone_ = std::make_unique<vorn_test::LocalZone>();
    ASSERT_GE(Folder_Create(Logic_STORAGE_FOLDER), 0);
    ASSERT_GE(Folder_Create(wScheduleV2_FOLDER), 0);
    wString_Initialize(&logic_.name, 8);
    wString_Set(&logic_.name, "Plant");
    wString_Initialize(&logic_.fullName, 8);
  }
  void TearDown() override
  {
    wSchedulesV2_DisposeGlobal();
    wString_Dispose(&logic_.name);
    wString_Dispose(&logic_.fullName);
    Platform_UseSystemClock();
    zone_.reset();
    CoreStackPair::TearDown();
  }
  // One second later on both clocks: the collection's step, then the block's tick.
  void Turn(std::initializer_list<Harness*> blocks, int64_t seconds = 1)
  {
    wallMS_ += seconds * 1000;
    monotonicMS_ += seconds * 1000;
    Platform_UseManualClock(wallMS_, monotonicMS_);
    if (g_wSchedulesV2) wSchedulesV2_Work(g_wSchedulesV2, static_cast<uint64_t>(monotonicMS_));
    ++cycle_;
    for (Harness* block : blocks)
      LogicBlock_Work(block->block(), static_cast<double>(monotonicMS_) / 1000.0, cycle_);
  }
  static void Expects(Harness& block, const std::vector<Expect>& expects)
  {
    for (const Expect& expect : expects)
      block.Check(expect);
  }
  static std::string Once(const char* id, const char* title, const char* from, const char* to, const char* outputs,
                          const char* value)
  {
    return std::string(R"({"uuid":")") + id + R"(","title":")" + title +
           R"(","startDate":"2026-03-02","endDate":"2026-03-02","outputs":)" + outputs + R"(,"value":)" + value +
           R"(,"repeat":{"type":"once","time":{"start":")" + from + R"(","end":")" + to + R"("}}})";
  }
};

TEST_F(AdvancedScheduleBlock, OpensItsSchedulePublishesItAndDrivesItsDisabledByte)
{
  const double nine = kNine / 1000.0;
  vorn_test::WriteFile(std::string("Schedules/") + kSchedule + ".json",
                       std::string(R"({"version":2,"uuid":")") + kSchedule +
                           R"(","name":"Hall","outputs":["Fan","Pump"],"items":[)" +
                           Once("aaaaaaaa-0000-4000-8000-00000000000a", "Morning", "08:00:00", "09:30:00",
                                R"(["Nope","Fan"])", R"({"enabled":false,"value":4})") +
                           "," +
                           Once("bbbbbbbb-0000-4000-8000-00000000000b", "Later", "10:00:00", "11:00:00", R"(["Pump"])",
                                R"({"enabled":true,"value":21.5})") +
                           "]}");
  Harness block(&logic_,
                Case{"801", 801, Constants(std::string(R"("UUID":")") + kSchedule + R"(","Name":"Heating")"), {}}, 1);
  ASSERT_TRUE(block.Built());
  Turn({&block}, 0);  // creates the collection and waits
  ASSERT_NE(g_wSchedulesV2, nullptr);
  EXPECT_TRUE(g_wSchedulesV2->schedules.empty());
  Turn({&block});  // opens its schedule; the outputs follow from the next tick
  ASSERT_EQ(g_wSchedulesV2->schedules.size(), 1u);
  block.CheckStart({});
  Turn({&block});  // the schedule's first step only sets its pace
  Expects(block, {{"Active", 0}, {"TimeToNext", -1}, {"NextStart", -1}, Shows("NextTitle", "")});
  Turn({&block});
  Expects(block, {{"Active", 1},
                  {"Value", 0},
                  {"TimeToNext", 0},
                  {"TimeToEnd", 1797},
                  {"NextStart", nine - 3600},
                  {"NextEnd", nine + 1800},
                  Shows("NextTitle", "Morning"),
                  {"NextOutput", 1},
                  {"Output1", 1},
                  {"Output2", 0}});
  Turn({&block}, 1800);  // 09:30:03: the first item is over, the next one pending
  Expects(block, {{"Active", 0},
                  {"Value", 0},
                  {"TimeToNext", 1797},
                  {"TimeToEnd", 5397},
                  {"NextStart", nine + 3600},
                  {"NextEnd", nine + 7200},
                  Shows("NextTitle", "Later"),
                  {"NextOutput", 2},
                  {"Output1", 0},
                  {"Output2", 0}});
  Turn({&block}, 1800);
  Expects(block, {{"Active", 1}, {"Value", 21.5}, {"TimeToNext", 0}, {"Output2", 1}});

  // "Disabled" wired: the schedule is switched off and reports no current item.
  block.Apply({"Disabled", 1});
  Turn({&block});
  EXPECT_EQ(g_wSchedulesV2->schedules[0]->disabled, 1);
  Turn({&block});
  Expects(block, {{"Active", 0},
                  {"Value", 0},
                  {"TimeToNext", -1},
                  {"TimeToEnd", -1},
                  {"NextStart", -1},
                  {"NextEnd", -1},
                  Shows("NextTitle", ""),
                  {"NextOutput", 0},
                  {"Output2", 0}});
  block.Apply({"Disabled", 0});
  Turn({&block});
  Turn({&block});
  Expects(block, {{"Active", 1}, {"Value", 21.5}, {"Output2", 1}});
  // Unwired, the byte stays as it was last driven.
  g_wSchedulesV2->schedules[0]->disabled = 1;
  block.Apply(Unwire("Disabled"));
  Turn({&block});
  EXPECT_EQ(g_wSchedulesV2->schedules[0]->disabled, 1);
  g_wSchedulesV2->schedules[0]->disabled = 0;

  // A second block with the same schedule stays failed; disposing it leaves the first working.
  vorn_test::LogCapture log;
  {
    Harness twin(&logic_, Case{"801", 801, Constants(std::string(R"("UUID":")") + kSchedule + "\""), {}}, 2);
    Turn({&block, &twin});
    Turn({&block, &twin});
    twin.CheckStart({});
    EXPECT_EQ(log.count("Failed to initialize new wSchedulesV2! Errorcode: 1"), 1u);
  }
  Turn({&block});
  ASSERT_EQ(g_wSchedulesV2->schedules.size(), 1u);
  Expects(block, {{"Active", 1}, {"Output2", 1}});
}

TEST_F(AdvancedScheduleBlock, MakesItsScheduleAndOpensItAgainAfterADelete)
{
  Harness block(&logic_, Case{"801", 801, Constants(R"("Name":"Heating","Output1":"Fan","Output2":"Pump")"), {}}, 3);
  Turn({&block});
  Turn({&block});
  ASSERT_EQ(g_wSchedulesV2->schedules.size(), 1u);
  wScheduleV2* made = g_wSchedulesV2->schedules[0];
  const std::string id = made->id.text;
  EXPECT_EQ(made->name, "Plant/Heating");
  EXPECT_NE(vorn_test::ReadFile("Schedules/" + id + ".json")
                .find(R"("name":"Plant/Heating","value":{"enabled":false,"unit":"","max":0.0000,"min":0.0000},)"
                      R"("outputs":["Fan","Pump","","","","","",""])"),
            std::string::npos);
  Turn({&block});
  Expects(block, {{"TimeToNext", -1}, {"NextOutput", 0}});

  // Deleted by an app: the block lets go, then opens the same file again, not a new one.
  wSchedulesV2_RemoveSchedule(g_wSchedulesV2, made);
  Turn({&block});
  EXPECT_TRUE(g_wSchedulesV2->schedules.empty());
  Turn({&block});
  ASSERT_EQ(g_wSchedulesV2->schedules.size(), 1u);
  EXPECT_EQ(std::string(g_wSchedulesV2->schedules[0]->id.text), id);
  // Disposing the block closes its schedule; the file stays.
  Harness other(&logic_, Case{"801", 801, "", {}}, 4);
  Turn({&block, &other});
  EXPECT_EQ(g_wSchedulesV2->schedules.size(), 2u);
  EXPECT_EQ(g_wSchedulesV2->schedules[1]->name, "Plant/NoName");
}

}  // namespace
