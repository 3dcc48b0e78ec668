// The hardware service and its board master on the point bus, without a board on the line:
// what the start builds and the stop releases, the bridge's events as display input, the
// display's presence, the hourly clock synchronisation and "Discover".
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>
#include <jansson.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "PointBusFixture.h"
#include "Libs/Communication/ComID.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Hardware/Hardware.h"
#include "Libs/Hardware/HardwareMaster.h"
#include "Libs/Hardware/HardwareService.h"
#include "Libs/Hardware/Peripheral.h"
#include "Libs/NTPClient.h"
#include "Libs/Services/Services.h"
#include "Libs/Settings.h"
#include "Libs/SystemClock.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/Veltrum/I2C_Serial.h"
#include "Libs/Veltrum/Oled/Display.h"
#include "Libs/Veltrum/Oled/OledService.h"
#include "Libs/Veltrum/Oled/SH1106.h"
#include "NetPeers.h"

namespace {

using points_test::Value;

int OpenDescriptors()
{
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// A pseudo-terminal whose other end a device path leads to.
struct Line {
  int master = -1;
  ~Line()
  {
    if (master >= 0) close(master);
  }
  bool LinkAs(const std::string& path)
  {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::create_symlink(ptsname(master), path);
    return true;
  }
};

class Master : public points_test::PointBus {
protected:
  HardwareService service_{};

  void SetUp() override
  {
    PointBus::SetUp();
    ASSERT_EQ(Services_InitializeGlobal(), 0);
    ASSERT_EQ(OledService_Initialize(), 0);
    ASSERT_EQ(HardwareService_Start(&service_), 0);
    ASSERT_NE(g_Hardware, nullptr);
    ASSERT_NE(service_.master, nullptr);
  }
  void TearDown() override
  {
    HardwareService_Stop(&service_);
    OledService_Dispose();
    Services_DisposeGlobal();
    PointBus::TearDown();
  }
  HardwareMaster* M() { return service_.master; }
  void Pass()
  {
    uint64_t now = Now();
    StateMachineWorker_Work(&now);
  }
  wComSession* DiscoverSession()
  {
    const ComValue identity = Value("STRING(Hardware)"), channel = Value("UI8(1)");
    wComSession* session = nullptr;
    return wComDevice_GetSession(network_.device, HardwareMaster_SESSION_TYPE, &identity, &channel, nullptr,
                                 &session) == 0
               ? session
               : nullptr;
  }
  // The board's clock channel, as the board's configuration brings it.
  Peripheral* AddClock()
  {
    Peripheral* clock = nullptr;
    EXPECT_GE(Peripheral_InitializePtr(g_Hardware, 11, &clock), 0);
    std::strcpy(clock->name, "INT/RTC");
    clock->type = Peripheral_TYPE_RTC;
    return clock;
  }
};

TEST_F(Master, StartBuildsEverythingAndStopReleasesItSoARestartOpensEachOnce)
{
  // An empty working folder: the image is made and formatted, the board files written.
  EXPECT_EQ(std::filesystem::file_size("hardware.dat"), HardwareService_IMAGE_SIZE);
  const int handle = HWFS_Open(&service_.fs, "device", "r");
  EXPECT_GE(handle, 0);
  if (handle >= 0) HWFS_Close(&service_.fs, handle);
  EXPECT_EQ(M()->hardware, g_Hardware);
  EXPECT_NE(M()->task, nullptr);
  EXPECT_NE(Scheduler_Get(M()), nullptr);
  EXPECT_EQ(Scheduler_Get(M())->period, HardwareMaster_NTP_PERIOD_MS);
  EXPECT_EQ(DiscoverSession(), M()->session);
  ASSERT_NE(M()->bridge, nullptr);
  ASSERT_NE(M()->driver, nullptr);
  ASSERT_NE(M()->display, nullptr);
  EXPECT_EQ(M()->driver->address, SH1106_ADDRESS);
  EXPECT_EQ(M()->driver->presenceChecks, 1);
  EXPECT_EQ(M()->bridge->port.handle, &M()->displayPort);
  ASSERT_NE(g_Hardware->ioDevice, nullptr);
  const std::string ioFile = std::string("virtual/") + g_Hardware->ioDevice->id.text + ".IO";
  ASSERT_TRUE(vorn_test::Exists(ioFile));

  // The "IO" device goes with the board, its file stays; no descriptor, task, timer or
  // session is left, and a restart builds each once more. Both lines lead somewhere, so
  // that their ports open.
  Line board, display;
  ASSERT_TRUE(board.LinkAs(root_.device(g_Settings.hardwareSerialPath)));
  ASSERT_TRUE(display.LinkAs(root_.device(g_Settings.displayBridgePort)));
  const auto portsOpen = [&] {
    Pass();
    return service_.serial.fd >= 0 && M()->displayPort.fd >= 0;
  };
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(vorn_test::WaitUntil(portsOpen, 5000));
    const int before = OpenDescriptors();
    ASSERT_EQ(HardwareService_Stop(&service_), 0);
    EXPECT_EQ(g_Hardware, nullptr);
    EXPECT_EQ(service_.master, nullptr);
    EXPECT_EQ(DiscoverSession(), nullptr);
    EXPECT_TRUE(vorn_test::Exists(ioFile));
    VirtualDevice* device = nullptr;
    EXPECT_NE(VirtualManager_GetDeviceByID(ioFile.substr(8, 36).c_str(), &device), 0);
    EXPECT_LT(OpenDescriptors(), before);
    const int stopped = OpenDescriptors();
    ASSERT_EQ(HardwareService_Start(&service_), 0);
    ASSERT_TRUE(vorn_test::WaitUntil(portsOpen, 5000));
    EXPECT_EQ(OpenDescriptors(), before);
    ASSERT_NE(g_Hardware, nullptr);
    ASSERT_NE(g_Hardware->ioDevice, nullptr);
    EXPECT_EQ(VirtualManager_GetDeviceByID(ioFile.substr(8, 36).c_str(), &device), 0);
    EXPECT_EQ(device, g_Hardware->ioDevice);
    EXPECT_GT(OpenDescriptors(), stopped);
  }
  EXPECT_EQ(HardwareService_Start(nullptr), -1);
  EXPECT_EQ(HardwareService_Stop(nullptr), -1);
}

TEST_F(Master, BridgeInputBecomesDisplayServiceInput)
{
  // The PIN dial shows every step and press.
  g_OledService->pinMode = 1;
  OledPin_Initialize(&g_OledService->pin);
  g_OledService->pin.value = 50;
  struct Case {
    int value;
    int pin;
  };
  const Case turns[] = {{0, 49}, {1, 45}, {7, 46}, {8, 50}, {4, 50}, {5, 50}, {6, 50}, {9, 50}, {-1, 50}};
  for (const Case& turn : turns) {
    g_OledService->activity = 0;
    I2C_Serial_Callback(M()->bridge, I2C_Serial_EVENT_INPUT, turn.value, M());
    EXPECT_EQ(g_OledService->pin.value, turn.pin) << turn.value;
    const bool known = turn.value == 0 || turn.value == 1 || turn.value == 7 || turn.value == 8;
    EXPECT_EQ(g_OledService->activity, known ? 1 : 0) << turn.value;
  }
  clock_.advance(20);
  I2C_Serial_Callback(M()->bridge, I2C_Serial_EVENT_INPUT, 2, M());
  EXPECT_EQ(g_OledService->pin.pressStart, Now());
  clock_.advance(100);
  I2C_Serial_Callback(M()->bridge, I2C_Serial_EVENT_INPUT, 3, M());
  EXPECT_EQ(g_OledService->pin.pressStart, 0u);
  EXPECT_EQ(g_OledService->pin.entered, 1);
  EXPECT_EQ(g_OledService->pin.groups[0], 50);

  // Other kinds are no input; a bridge reset makes the display be detected anew.
  M()->driver->presence = 1;
  I2C_Serial_Callback(M()->bridge, I2C_Serial_EVENT_CLOSED, 7, M());
  EXPECT_EQ(g_OledService->pin.value, 50);
  EXPECT_EQ(M()->driver->presence, 1);
  I2C_Serial_Callback(M()->bridge, I2C_Serial_EVENT_RUNNING, 0, M());
  EXPECT_EQ(M()->driver->presence, 0);
}

TEST_F(Master, DisplayPresenceBringsTheDriverUpAndInvalidatesTheCanvas)
{
  SH1106* driver = M()->driver;
  M()->display->updateCount = 50;
  HardwareMaster_OnDisplayPresence(driver, 1, M());
  EXPECT_EQ(driver->enabled, 1);
  EXPECT_EQ(driver->state, SH1106_WAIT_BUS);
  EXPECT_EQ(M()->display->updateCount, 0);
  EXPECT_EQ(g_OledService->fullRedraw, 1);
  EXPECT_EQ(g_OledService->activity, 1);

  // Gone: brought down, nothing else touched.
  M()->display->updateCount = 7;
  g_OledService->fullRedraw = 0;
  g_OledService->activity = 0;
  HardwareMaster_OnDisplayPresence(driver, 0, M());
  EXPECT_EQ(driver->enabled, 0);
  EXPECT_EQ(M()->display->updateCount, 7);
  EXPECT_EQ(g_OledService->fullRedraw, 0);
  EXPECT_EQ(g_OledService->activity, 0);
}

TEST_F(Master, TheWorkWakesTheScreenOnceWhenTheEepromResetIsSent)
{
  Pass();
  EXPECT_EQ(g_OledService->driver, M()->driver);
  g_OledService->activity = 0;
  g_Hardware->resetState = HARDWARE_ERASE_SENT;  // as a reset request leaves it
  g_Hardware->erasePending = 1;
  g_Hardware->eraseSendTime = 0;
  const uint64_t before = Now();
  M()->renderDue = before + 1000;  // no render tick consumes the flag
  Pass();
  EXPECT_EQ(g_OledService->activity, 1);
  g_OledService->activity = 0;
  Pass();
  EXPECT_EQ(g_OledService->activity, 0);
}

TEST_F(Master, TheRenderTickRunsEveryTenMilliseconds)
{
  OledService_ShowSystemCode("1234", 60000);
  Pass();
  const uint64_t due = M()->renderDue;
  EXPECT_EQ(due, Now() + HardwareMaster_RENDER_MS);
  clock_.advance(5);
  Pass();
  EXPECT_EQ(M()->renderDue, due);
  clock_.advance(5);
  Pass();
  EXPECT_EQ(M()->renderDue, due + HardwareMaster_RENDER_MS);
}

// The display's share of the told time, with the board taken away: the driver's wait and
// presence probe (only while the bridge runs: without it every write fails), the render tick's
// input, redraws, dial steps, setup code and screen time-out, the earliest of them; none with
// the screen off and the bridge down, as on a controller without a display.
TEST_F(Master, TheDisplaysNextWorkIsTheEarliestOfItsTimers)
{
  Pass();
  Hardware* board = M()->hardware;
  M()->hardware = nullptr;
  SH1106* driver = M()->driver;
  OledService* oled = g_OledService;
  constexpr int64_t kNone = -1;
  // The screen on since the last input a second ago, its page redrawn `redraw` ms from now.
  const auto screenOn = [&](uint64_t now, uint64_t redraw) {
    oled->screenOff = 0;
    oled->lastActivity = now - 1000;
    oled->nextRender = now + redraw;
  };
  // The setup code on the screen until `end`, redrawn `redraw` ms from now.
  const auto code = [&](uint64_t now, uint64_t end, uint64_t redraw) {
    oled->codeShown = 1;
    oled->screenOff = 0;
    oled->codeExpiry = now + end;
    oled->nextRender = now + redraw;
  };
  struct Case {
    const char* name;
    std::function<void(uint64_t now)> arrange;
    int64_t due;  // ms from now, or kNone
  };
  const Case cases[] = {
      {"screen off, bridge down", [](uint64_t) {}, kNone},
      {"a probe while the bridge runs",
       [&](uint64_t now) {
         M()->bridge->state = I2C_Serial_RUNNING;
         driver->probeDeadline = now + 700;
       },
       700},
      {"a probe without the bridge", [&](uint64_t now) { driver->probeDeadline = now + 700; }, kNone},
      {"a bring-up step waiting",
       [&](uint64_t now) {
         driver->enabled = 1;
         driver->state = SH1106_SETTLING;
         driver->waitDeadline = now + 300;
       },
       300},
      {"a bring-up step due", [&](uint64_t) { driver->enabled = 1, driver->state = SH1106_INITIALISING; }, 0},
      {"input to take", [&](uint64_t) { oled->activity = 1; }, 0},
      {"input, render tick not yet due",
       [&](uint64_t now) {
         oled->activity = 1;
         M()->renderDue = now + 6;
       },
       6},
      {"a page's redraw", [&](uint64_t now) { screenOn(now, 150); }, 150},
      {"a redraw asked for",
       [&](uint64_t now) {
         screenOn(now, 150);
         oled->nav.redraw = 1;
       },
       0},
      {"the screen's time-out",
       [&](uint64_t now) {
         oled->screenOff = 0;
         oled->lastActivity = now - (OledService_SCREEN_OFF_MS - 40);
         oled->nextRender = now + 150;
       },
       40},
      {"the screen to switch off", [&](uint64_t) { oled->screenOff = 0; }, 0},
      {"a held button",
       [&](uint64_t now) {
         screenOn(now, 150);
         oled->nav.pressStart = now - 100;
       },
       0},
      {"the dial turning",
       [&](uint64_t now) {
         screenOn(now, 25);
         oled->pinMode = 1;
         oled->pin.value = 40;
         oled->dialPosition = 0;
       },
       25},
      {"the dial at rest",
       [&](uint64_t now) {
         screenOn(now, 25);
         oled->pinMode = 1;
         oled->pin.value = 40;
         oled->dialPosition = 40 * 256;
       },
       int64_t(OledService_SCREEN_OFF_MS) - 1000},
      {"the setup code's end", [&](uint64_t now) { code(now, 400, 900); }, 400},
      {"the setup code's redraw", [&](uint64_t now) { code(now, 4000, 900); }, 900},
      {"the earliest of a probe and a redraw",
       [&](uint64_t now) {
         M()->bridge->state = I2C_Serial_RUNNING;
         driver->probeDeadline = now + 700;
         screenOn(now, 150);
       },
       150},
  };
  for (const Case& c : cases) {
    const uint64_t now = Now();
    // At rest: the panel off and probed later, the screen timed out and off, nothing asked.
    M()->bridge->state = I2C_Serial_WAITING;
    driver->enabled = 0;
    driver->state = SH1106_OFF;
    driver->waitDeadline = 0;
    driver->probeDeadline = now + 5000;
    M()->renderDue = now - 1;
    oled->activity = 0;
    oled->lastActivity = now - OledService_SCREEN_OFF_MS - 1;
    oled->screenOff = 1;
    oled->codeShown = 0;
    oled->fullRedraw = 0;
    oled->pinMode = 0;
    oled->pin = OledPin{};
    oled->nav.pressStart = 0;
    oled->nav.redraw = 0;
    c.arrange(now);
    const uint64_t due = HardwareMaster_NextDue(M(), now);
    EXPECT_EQ(due, c.due == kNone ? UINT64_MAX : now + uint64_t(c.due)) << c.name;
  }
  M()->bridge->state = I2C_Serial_CLOSED;
  M()->hardware = board;
}

// Whatever gives the master work from outside its own run asks the worker to run it before the
// worker sleeps again: the bridge's events, a presence change, the display service's input,
// setup code and pages, a channel value set or given back, a configuration or reset request.
TEST_F(Master, EveryChangeFromOutsideWakesTheMaster)
{
  Peripheral* channel = AddClock();
  json_t* page = json_pack("{s:s}", "id", "p1");
  int owner = 0;
  struct Case {
    const char* name;
    std::function<void()> act;
  };
  const Case cases[] = {
      {"the bridge running", [&] { I2C_Serial_Callback(M()->bridge, I2C_Serial_EVENT_RUNNING, 0, M()); }},
      {"knob input", [&] { I2C_Serial_Callback(M()->bridge, I2C_Serial_EVENT_INPUT, 7, M()); }},
      {"a press", [&] { OledService_OnButtonDown(Now()); }},
      {"a release", [&] { OledService_OnButtonUp(Now()); }},
      {"a classified press", [&] { OledService_OnButton(OledNav_PRESS_SELECT, Now()); }},
      {"a presence change", [&] { HardwareMaster_OnDisplayPresence(M()->driver, 0, M()); }},
      {"the setup code shown", [&] { OledService_ShowSystemCode("12-34", 10000); }},
      {"the setup code cleared", [&] { OledService_ClearSystemCode(); }},
      {"a page added", [&] { EXPECT_EQ(OledService_RegisterPage("b", page), 0); }},
      {"a page removed", [&] { EXPECT_EQ(OledService_UnregisterPage("b", "p1"), 0); }},
      {"the pages dropped", [&] { EXPECT_EQ(OledService_Stop(), 0); }},
      {"a channel value set",
       [&] {
         const ComValue on = Value("UI64(5)");
         EXPECT_EQ(Peripheral_SetValue(channel, &on), 0);
       }},
      {"a channel taken and given back",
       [&] {
         EXPECT_EQ(Peripheral_TakeOwnership(channel, nullptr, &owner), 0);
         g_StateMachineWorker.wake_at = 0;
         EXPECT_EQ(Peripheral_ReleaseOwnership(channel, nullptr, &owner), 0);
       }},
      {"a configuration",
       [&] {
         json_t* data = json_pack("{s:{s:i}}", "hardware", "fwTarget", 9);
         EXPECT_EQ(Hardware_CreateHandle(nullptr, g_Hardware, data, nullptr), 0);
         json_decref(data);
       }},
      {"a reset request",
       [&] {
         g_Hardware->lastHeartbeat = Now();
         g_Hardware->mcuOnline = 1;
         EXPECT_EQ(Hardware_Reset(g_Hardware), 0);
       }},
  };
  for (const Case& c : cases) {
    clock_.advance(7);
    g_StateMachineWorker.wake_at = 0;
    c.act();
    EXPECT_EQ(g_StateMachineWorker.wake_at, Now()) << c.name;
  }
  json_decref(page);
}

// ---- Clock synchronisation

class ClockSync : public Master {
protected:
  Peripheral* clock_channel_ = nullptr;
  void SetUp() override
  {
    Master::SetUp();
    g_SystemTimeMS_IsSet = 0;
    clock_channel_ = AddClock();
  }
  void TearDown() override
  {
    g_SystemTimeMS_IsSet = 0;
    Master::TearDown();
  }
  uint64_t Wall() { return uint64_t(Platform_WallClockMS()); }
  void Report(uint64_t boardMS)
  {
    const std::string text = "UI64(" + std::to_string(boardMS) + ")";
    const ComValue value = Value(text.c_str());
    Peripheral_SetRemote(clock_channel_, &value);
  }
  // The value the board's clock is to be set to, or 0.
  uint64_t Sent()
  {
    return clock_channel_->value.type == ComValue_Type_UI64 ? ComValue_ToUInt64(&clock_channel_->value) : 0;
  }
  void Hourly(int status, uint64_t ntpMS) { HardwareMaster_NTP_Callback(nullptr, Now(), status, M(), ntpMS); }
};

TEST_F(ClockSync, TheControllerClockFollowsTheBoardClockBeyondFourSeconds)
{
  struct Case {
    int64_t ahead;   // board value against the wall clock when it arrived
    int64_t waited;  // ms between arrival and the check
    bool set;
  };
  const Case cases[] = {{5000, 0, true},
                        {3000, 0, false},
                        {-5000, 0, true},
                        {-3000, 0, false},
                        // the value is aged: a right clock read 6 s late is still right
                        {0, 6000, false},
                        {5000, 6000, true}};
  for (const Case& c : cases) {
    Report(uint64_t(int64_t(Wall()) + c.ahead));
    clock_.advance(c.waited);
    const uint64_t before = Wall();
    Hourly(NTPCLIENT_STATUS_FAILURE, 0);
    EXPECT_EQ(Wall(), c.set ? uint64_t(int64_t(before) + c.ahead) : before) << c.ahead << " " << c.waited;
    EXPECT_EQ(Sent(), 0u) << "a failed NTP request leaves the board alone";
  }
  // The value is handed out once: a second check has nothing to compare.
  Report(Wall() + 9000);
  Hourly(NTPCLIENT_STATUS_FAILURE, 0);
  const uint64_t before = Wall();
  Hourly(NTPCLIENT_STATUS_FAILURE, 0);
  EXPECT_EQ(Wall(), before);
}

TEST_F(ClockSync, TheBoardClockIsSetFromNtpWhenItIsOffOrSilent)
{
  struct Case {
    const char* what;
    bool report;
    int64_t boardOff;  // board against NTP
    bool boardSet;
  };
  const Case cases[] = {{"ten seconds off", true, 10000, true},
                        {"ten seconds behind", true, -10000, true},
                        {"within four seconds", true, 3000, false},
                        {"silent since the last check", false, 0, true}};
  for (const Case& c : cases) {
    ComValue_Clear(&clock_channel_->value);
    const uint64_t ntp = Wall();
    if (c.report) Report(uint64_t(int64_t(ntp) + c.boardOff));
    Hourly(NTPCLIENT_STATUS_SUCCESS, ntp);
    EXPECT_EQ(Sent(), c.boardSet ? ntp : 0u) << c.what;
    EXPECT_EQ(clock_channel_->owner, nullptr) << c.what;
    // A board clock that NTP contradicts does not set the controller's clock.
    EXPECT_EQ(Wall(), ntp) << c.what;
  }
}

TEST_F(ClockSync, AnOwnedClockChannelIsLoggedAndLeftAlone)
{
  int logic = 0;
  ASSERT_EQ(Peripheral_TakeOwnership(clock_channel_, nullptr, &logic), 0);
  Report(Wall() + 10000);
  Hourly(NTPCLIENT_STATUS_SUCCESS, Wall());
  EXPECT_EQ(Sent(), 0u);
  EXPECT_EQ(clock_channel_->owner, &logic);
  EXPECT_TRUE(log_.has("Failed to take ownership of RTC!"));
}

TEST_F(ClockSync, WithoutTheClockChannelNothingHappens)
{
  LinkedList_Remove(&g_Hardware->channels, clock_channel_);
  Peripheral_DisposePtr(&clock_channel_);
  const uint64_t before = Wall();
  Hourly(NTPCLIENT_STATUS_SUCCESS, Wall() + 100000);
  EXPECT_EQ(Wall(), before);
}

// A board clock within the check's 4 s of the controller's makes the wall clock count as set
// without stepping it; one that NTP contradicts, or one that said nothing, does not.
TEST_F(ClockSync, ABoardClockThatAgreesMakesTheWallClockCountAsSet)
{
  struct Case {
    const char* what;
    bool report;
    int64_t ahead;  // board against the controller's clock
    int status;
    int64_t ntpOff;  // NTP against the board
    bool set;
  };
  const Case cases[] = {{"equal, offline", true, 0, NTPCLIENT_STATUS_FAILURE, 0, true},
                        {"three seconds ahead, offline", true, 3000, NTPCLIENT_STATUS_FAILURE, 0, true},
                        {"three seconds behind, NTP agrees", true, -3000, NTPCLIENT_STATUS_SUCCESS, 0, true},
                        {"equal, NTP ten seconds away", true, 0, NTPCLIENT_STATUS_SUCCESS, 10000, false},
                        {"silent since the last check", false, 0, NTPCLIENT_STATUS_FAILURE, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_SystemTimeMS_IsSet = 0;
    const uint64_t before = Wall();
    const uint64_t board = uint64_t(int64_t(before) + c.ahead);
    if (c.report) Report(board);
    Hourly(c.status, uint64_t(int64_t(board) + c.ntpOff));
    EXPECT_EQ(g_SystemTimeMS_IsSet, c.set ? 1 : 0);
    EXPECT_EQ(Wall(), before) << "within 4 s the clock is never stepped";
  }
}

// An offline controller whose clock already agrees with the board's logs its points once the
// board's clock has been checked, with no clock message from the router.
class ClockSyncLogging : public ClockSync {
protected:
  points_test::TestModel model_;
};

TEST_F(ClockSyncLogging, AnOfflineControllerThatAgreesWithTheBoardLogsItsPoints)
{
  ASSERT_NE(model_.Register(), nullptr);
  VirtualDevice* device = MakeDevice("aaaaaaaa-1111-4111-8111-000000000001", "Boiler",
                                     R"j([{"name":"temp","type":10,"direction":1,"logInterval":60000}])j");
  ASSERT_NE(device, nullptr);
  VirtualPoint* point = PointOf(device, "temp");
  ASSERT_NE(point, nullptr);
  const ComValue value = Value("FLOAT(21.5)");
  VirtualPoint_SetValue(point, &value);
  Run(120000, 1000);
  EXPECT_EQ(point->logHeld, 0) << "an unset clock logs nothing";

  Report(Wall());
  Hourly(NTPCLIENT_STATUS_FAILURE, 0);
  const uint64_t checked = Wall();
  Run(61000, 1000);
  ASSERT_EQ(point->logHeld, 1);
  uint64_t slot = checked + 60000;
  ComValue logged;
  ASSERT_EQ(TimeSeries_GetValue(point->cold->logSeries, &slot, &logged, TimeSeries_MODE_EXACT), TimeSeries_GET_FOUND);
  EXPECT_EQ(points_test::Text(logged), "FLOAT(21.50)");
}

// The hourly timer asks a loopback NTP responder; its answer reaches the callback.
class HourlyNtp : public ClockSync {
protected:
  uint16_t port_ = 0;
  int fd_ = net_test::BindLoopback(SOCK_DGRAM, &port_);
  sockaddr_in client_{};
  const Settings saved_ = g_Settings;

  void SetUp() override
  {
    ClockSync::SetUp();
    g_Settings.ntpServer = "127.0.0.1";
    g_Settings.ntpPort = port_;
    ASSERT_EQ(NTPClient_InitializeGlobal(), 0);
  }
  void TearDown() override
  {
    NTPClient_DisposeGlobal();
    ClockSync::TearDown();
    g_Settings = saved_;
    close(fd_);
  }
  // Runs passes until the request arrives; false when none came.
  bool Requested(int ms = 5000)
  {
    return vorn_test::WaitUntil(
        [&] {
          pollfd p{fd_, POLLIN, 0};
          if (poll(&p, 1, 0) != 1) return false;
          uint8_t request[100];
          socklen_t length = sizeof client_;
          return recvfrom(fd_, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&client_), &length) == 48;
        },
        ms, [&] { Pass(); });
  }
  // A server's answer (mode 4, stratum 2) with the transmit time in seconds since 1900.
  void Answer(uint64_t unixMS)
  {
    uint8_t packet[48] = {0x24, 2};
    const uint32_t seconds = uint32_t(unixMS / 1000 + 2208988800ull);
    for (int i = 0; i < 4; ++i)
      packet[40 + i] = uint8_t(seconds >> (24 - 8 * i));
    sendto(fd_, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&client_), sizeof client_);
  }
};

TEST_F(HourlyNtp, AnHourAfterTheStartTheSilentBoardClockIsSetFromNtp)
{
  clock_.advance(int64_t(HardwareMaster_NTP_PERIOD_MS) - 10);
  Pass();
  EXPECT_FALSE(Requested(300)) << "not before the hour";
  clock_.advance(10);
  ASSERT_TRUE(Requested());
  const uint64_t ntp = (Wall() / 1000 + 10) * 1000;
  Answer(ntp);
  ASSERT_TRUE(vorn_test::WaitUntil([&] { return Sent() != 0; }, 5000, [&] { Pass(); }));
  EXPECT_EQ(Sent(), ntp);
}

TEST_F(HourlyNtp, AStopWhileTheRequestRunsLeavesNoCallbackBehind)
{
  clock_.advance(int64_t(HardwareMaster_NTP_PERIOD_MS));
  ASSERT_TRUE(Requested());
  ASSERT_EQ(HardwareService_Stop(&service_), 0);
  EXPECT_EQ(g_NTPClient->callback, nullptr);
  Answer(Wall());
  for (int i = 0; i < 20; ++i)
    Pass();
  EXPECT_EQ(g_NTPClient->state, NTPCLIENT_STATE_IDLE);
}

// ---- "Discover"

class Discover : public Master {
protected:
  std::vector<std::vector<uint8_t>> answers_;

  // Hands a request to the session as the transport would, then collects every answer.
  void Ask(const ComValue& method, const std::vector<uint8_t>& body)
  {
    ComMessage request;
    ASSERT_EQ(ComMessage_Initialize(&request, ComMessage_Type_Request, 64), 0);
    request.state = ComMessage_State_RECEIVED;
    request.id = Value("UI16(77)");
    request.src = Value("UUID(cccccccc-0000-4000-8000-00000000000c)");
    request.dst = Value(kNode);
    request.network = Value(kNetwork);
    request.function = Value("STRING(Hardware)");
    request.channel = Value("UI8(1)");
    request.method = method;
    Buffer_AddBuffer(&request.body, body.data(), uint32_t(body.size()));
    wComSession_MessageReceived(M()->session, &request, Now());
    ComMessage_Dispose(&request);
    std::array<uint8_t, ComMessage_MAX_SIZE> storage{};
    for (int i = 0; i < 16; ++i) {
      ComMessage out;
      ComMessage_Clear(&out);
      Buffer_Set(&out.body, storage.data(), uint32_t(storage.size()));
      if (wComTransport_NextMessage(transport_, &out, Now()) != 1) break;
      if (out.type != ComMessage_Type_Response) continue;
      const uint8_t* at = Buffer_GetReadPtr(&out.body);
      answers_.emplace_back(at, at + out.body.unread);
    }
  }
};

TEST_F(Discover, VersionOneIsAnsweredWithTheDeviceIdNameAndArea)
{
  ComID id;
  ASSERT_EQ(ComID_Parse("a3d1e733-0000-0000-0000-0a1b2c3d4e5f", &id), 1);
  ComID_Set(&g_VornCore.deviceId, &id);
  uint8_t packed[16];
  ComID_Pack(&id, packed);
  struct Case {
    const char* config;
    const char* name;
    const char* area;
  };
  const Case cases[] = {{R"({"name":"Boiler room","area":"Basement"})", "Boiler room", "Basement"},
                        {R"({"name":"ZED01","area":7})", "ZED01", ""},
                        {R"({})", "", ""}};
  for (const Case& c : cases) {
    json_decref(g_VornCore.config);
    g_VornCore.config = points_test::Json(c.config);
    answers_.clear();
    Ask(Value("STRING(Discover)"), {1});
    ASSERT_EQ(answers_.size(), 1u) << c.config;
    std::vector<uint8_t> expected{1};
    expected.insert(expected.end(), packed, packed + 16);
    expected.insert(expected.end(), c.name, c.name + std::strlen(c.name) + 1);
    expected.insert(expected.end(), c.area, c.area + std::strlen(c.area) + 1);
    EXPECT_EQ(answers_[0], expected) << c.config;
  }
}

TEST_F(Discover, OtherVersionsAndMethodsAreNotAnswered)
{
  g_VornCore.config = points_test::Json(R"({"name":"ZED01"})");
  Ask(Value("STRING(Discover)"), {2});
  Ask(Value("STRING(Discover)"), {0});
  Ask(Value("STRING(Discover)"), {});
  Ask(Value("STRING(Describe)"), {1});
  Ask(Value("UI8(1)"), {1});
  EXPECT_TRUE(answers_.empty());
}

}  // namespace
