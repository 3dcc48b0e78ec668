// The point bus inside the controller program: a forked child runs VornController_Init and
// the main loop as the console mode does, on the driven clock, in a temporary tree with a
// test model. It creates devices with a logged point and connections, writes values as
// user writes that the model takes over and sets a producer value, and is killed with
// SIGTERM. The next start restores the saved values and the connections, the producer value
// (which waits 600000 ms for its save) is gone, and the series reader of the time-series
// tests finds the logged values.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "Libs/Args.h"
#include "Libs/DateTimeMS.h"
#include "Libs/JSON/JSON.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "ChildProcess.h"
#include "TestSupport.h"
#include "VornController.h"
#include "core/VornCoreRuntime.h"

#include <gtest/gtest.h>

namespace {

constexpr const char* kBoiler = "aaaaaaaa-1111-4111-8111-000000000001";
constexpr const char* kPanel = "bbbbbbbb-2222-4222-8222-000000000002";
constexpr const char* kModel = "TESTMODEL";
// Each pass of the main loop moves the driven clock on by this much.
constexpr int64_t kStepMS = 20;
constexpr int64_t kMinute = 60000;

// The test model: its devices' points come from "data": {"points": [...]}.
int Create(VirtualModel*, void*, json_t* data, VirtualDevice* device)
{
  size_t i;
  json_t* point;
  json_array_foreach(json_object_get(data, "points"), i, point)
  {
    const char* name = json_string_value(json_object_get(point, "name"));
    if (name && VirtualDevice_GetPoint(device, name, nullptr) == 0) continue;
    VirtualDevice_CreatePoint(device, json_deep_copy(point), nullptr);
  }
  return 0;
}

ComValue Value(const char* text)
{
  ComValue v;
  ComValue_Clear(&v);
  ComValue_Parse(text, &v);
  return v;
}

VirtualPoint* PointOf(const char* device, const char* name)
{
  VirtualDevice* d = nullptr;
  VirtualPoint* p = nullptr;
  if (VirtualManager_GetDeviceByID(device, &d) == 0) VirtualDevice_GetPoint(d, name, &p);
  return p;
}

// The controller as the console mode runs it, with every pass on the driven clock.
class Controller {
public:
  explicit Controller(int64_t wallMS) : clock_(wallMS)
  {
    const char* argv[] = {"VornController", "rp-router=127.0.0.1", "rp-router-port=1", "mac-interface=lo"};
    Args_Init(4, const_cast<char**>(argv));
    VLog_Initialize();
    VornController_Init();
    StateMachineWorker_SetThrottle(0, 0, 0, 0, 0);
    // The wall clock counts as set, as after the router's clock message: points log only then.
    const uint64_t wall = uint64_t(wallMS);
    SetSystemTimeMS(&wall);
  }
  void Pass()
  {
    VornCore_Work();
    clock_.advance(kStepMS);
  }
  // Runs passes until the condition holds; false when it did not within the limit.
  bool RunUntil(const std::function<bool()>& done, int64_t limitMS = 10 * kMinute)
  {
    for (int64_t t = 0; t < limitMS; t += kStepMS) {
      if (done()) return true;
      Pass();
    }
    return done();
  }
  void RunFor(int64_t ms)
  {
    for (int64_t t = 0; t < ms; t += kStepMS)
      Pass();
  }
  // The point bus is up (the controller's service started it) and the test model registered.
  bool Start()
  {
    if (!RunUntil([] { return g_VirtualManager != nullptr; })) return false;
    VirtualModel* model = VirtualManager_RegisterModel(nullptr, "device", kModel, "Test model");
    if (!model) return false;
    model->create = Create;
    return true;
  }

private:
  vorn_test::ManualClock clock_;
};

void Report(const std::string& text) { vorn_test::WriteFile("report.txt", text); }

// First run: devices, connections, user writes taken over by the model, a logged point,
// a producer value that is not saved yet; then "ready" and passes until the signal ends it.
[[noreturn]] void FirstRun()
{
  Controller controller(1767225600000);
  if (!controller.Start()) _exit(10);
  const std::string points =
      R"j({"points":[{"name":"temp","type":10,"direction":1,"unit":"degC","logInterval":60000},)j"
      R"j({"name":"setpoint","type":10},{"name":"mode","type":1,"direction":1}]})j";
  json_t* boiler =
      json_pack("{s:s,s:s,s:o}", "id", kBoiler, "name", "Boiler", "data", json_loads(points.c_str(), 0, nullptr));
  json_t* panel = json_pack("{s:s,s:s,s:{s:[{s:s,s:i},{s:s,s:i}]}}", "id", kPanel, "name", "Panel", "data", "points",
                            "name", "in", "type", 10, "name", "mirror", "type", 1);
  VirtualDevice* b = nullptr;
  VirtualDevice* p = nullptr;
  if (VirtualManager_CreateDevice(kModel, boiler, &b) != 0 || VirtualManager_CreateDevice(kModel, panel, &p) != 0)
    _exit(11);
  json_decref(boiler);
  json_decref(panel);
  const std::string temp = std::string(kBoiler) + ".temp", mirror = std::string(kPanel) + ".mirror";
  if (VirtualDevice_ConnectPoint(p, "in", temp.c_str()) != 0 ||
      VirtualDevice_ConnectPoint(b, "mode", mirror.c_str()) != 0)
    _exit(12);

  const ComValue setpoint = Value("FLOAT(21.5)");
  if (VirtualPoint_WriteValue(PointOf(kBoiler, "setpoint"), &setpoint) != 0) _exit(13);
  // One user write a minute into the logged point, half a minute before each of the series'
  // minute boundaries (the manager's task comes round a few passes late), taken over by the
  // model at once.
  controller.RunFor(kMinute / 2);
  for (int minute = 1; minute <= 3; ++minute) {
    const ComValue v = Value(("FLOAT(" + std::to_string(minute * 10) + ")").c_str());
    if (VirtualPoint_WriteValue(PointOf(kBoiler, "temp"), &v) != 0) _exit(14);
    VirtualPoint_GetValue(PointOf(kBoiler, "temp"), nullptr);
    controller.RunFor(kMinute);
  }
  // A producer value: saved only 600000 ms after the last save.
  const ComValue seven = Value("UI8(7)");
  VirtualPoint_SetValue(PointOf(kBoiler, "mode"), &seven);
  controller.RunFor(5000);
  Report(std::string(PointOf(kBoiler, "temp")->cold->logUuid.text));
  vorn_test::WriteFile("ready", "");
  // The clock stands still from here, so the producer value stays unsaved however long the
  // signal takes.
  for (;;)
    VornCore_Work();
}

// Second run: what came back from the files.
[[noreturn]] void SecondRun()
{
  Controller controller(1767225600000 + 3600000);
  if (!controller.Start()) _exit(10);
  if (!controller.RunUntil([] { return PointOf(kBoiler, "temp") && PointOf(kPanel, "in"); }, 5000)) _exit(11);
  const auto text = [](const ComValue& v) { return std::string(ComValue_ToString(&v)); };
  const std::string temp = std::string(kBoiler) + ".temp", mirror = std::string(kPanel) + ".mirror";
  std::string report;
  report += "temp=" + text(PointOf(kBoiler, "temp")->value) + "\n";
  report += "setpoint=" + text(PointOf(kBoiler, "setpoint")->pending) + "\n";
  report += "mode=" + text(PointOf(kBoiler, "mode")->value) + "\n";
  report += "in>temp=" + std::to_string(VirtualPoint_IsConnected(PointOf(kPanel, "in"), temp.c_str())) + "\n";
  report += "mode>mirror=" + std::to_string(VirtualPoint_IsConnected(PointOf(kBoiler, "mode"), mirror.c_str())) + "\n";
  Report(report);
  _exit(0);
}

// Starts fn in a child that shares the test program's streams.
bool Fork(vorn_test::ChildProcess& child, void (*fn)())
{
  vorn_test::ChildProcess::Options options;
  options.in = options.out = vorn_test::ChildProcess::kInherit;
  return child.Fork(
      [fn] {
        fn();
        return 0;
      },
      options);
}

std::string Output(const std::string& command)
{
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      output.append(buffer, n);
    pclose(pipe);
  }
  return output;
}

}  // namespace

TEST(ControllerRestart, SavedValuesAndConnectionsComeBackAndTheLogIsReadable)
{
  vorn_test::TempRoot root;
  vorn_test::ChildProcess first;
  ASSERT_TRUE(Fork(first, FirstRun));
  ASSERT_TRUE(vorn_test::WaitUntil([&] { return vorn_test::Exists("ready") || !first.Running(); }, 120000) &&
              vorn_test::Exists("ready"))
      << "the first run did not get ready";
  const std::string series = vorn_test::ReadFile("report.txt");
  first.Signal(SIGTERM);
  EXPECT_EQ(first.WaitExit(30000), 128 + SIGTERM) << "ends by the signal's default action";

  vorn_test::ChildProcess second;
  ASSERT_TRUE(Fork(second, SecondRun));
  ASSERT_EQ(second.WaitExit(120000), 0);
  EXPECT_EQ(vorn_test::ReadFile("report.txt"),
            "temp=FLOAT(30.00)\n"
            "setpoint=FLOAT(21.50)\n"
            "mode=UI8(0)\n"
            "in>temp=1\n"
            "mode>mirror=1\n");

  // The series, read by the reader of the time-series tests.
  ASSERT_EQ(series.size(), 36u);
  const std::string output = Output(std::string("/usr/bin/python3 ") + VORN_SOURCE_DIR +
                                    "/tests/points/timeseries/ts_reader.py TS/" + series + ".ts");
  json_t* read = json_loads(output.c_str(), 0, nullptr);
  ASSERT_NE(read, nullptr) << output;
  EXPECT_EQ(json_integer_value(json_object_get(read, "interval")), kMinute);
  std::string values;
  size_t i;
  json_t* slot;
  json_array_foreach(json_object_get(read, "slots"), i, slot)
  {
    const int64_t minute = (json_integer_value(json_object_get(slot, "time")) - 1767225600000) / kMinute;
    values += std::to_string(minute) + ":" + std::to_string(int(json_real_value(json_object_get(slot, "value")))) + " ";
  }
  json_decref(read);
  // One value a minute, each minute's user write, the last one until the end.
  EXPECT_EQ(values.substr(0, 15), "1:10 2:20 3:30 ") << values;
}
