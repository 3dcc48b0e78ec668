// HardwareMaster: runs the I/O board and the display. Its priority task drives the board
// link, the Hardware object, the display driver and, at most every 10 ms, the display
// service's render tick, and tells the worker when it next has timed work. It wires the
// display bridge on the second serial line ("/dev/ttyUSB3", a setting) to the SH1106 driver,
// the canvas and the display service, sets the board's clock from NTP once an hour (and the
// controller's clock from the board's), and answers "Discover" on its session of the cloud
// network.
//
// "Discover" (session type below, identity "STRING(Hardware)", channel "UI8(1)"):
//   request  [u8 version]; only version 1 is answered
//   answer   [u8 1][16-byte device id][controller name, NUL][area, NUL]
//            (the members "name" and "area" of the core configuration; "" when not texts)
#pragma once

#include <cstdint>

#include "Libs/Serial.h"

struct ComMessage;
struct Display;
struct Hardware;
struct I2C_Serial;
struct NTPClient;
struct SH1106;
struct StateMachineTask;
struct wComSession;

inline constexpr const char* HardwareMaster_SESSION_TYPE = "420e25aa-b2ae-4ea8-9db0-5487dc11fb35";
inline constexpr const char* HardwareMaster_SESSION_IDENTITY = "STRING(Hardware)";
inline constexpr const char* HardwareMaster_SESSION_CHANNEL = "UI8(1)";
inline constexpr const char* HardwareMaster_RTC_CHANNEL = "INT/RTC";
inline constexpr uint8_t HardwareMaster_DISCOVER_VERSION = 1;
inline constexpr uint64_t HardwareMaster_DISCOVER_TIMEOUT_MS = 1000;
inline constexpr int HardwareMaster_DISCOVER_RETRIES = 1;
inline constexpr uint64_t HardwareMaster_NTP_PERIOD_MS = 3600000;
// The controller's and the board's clocks are left alone within this distance.
inline constexpr uint64_t HardwareMaster_CLOCK_TOLERANCE_MS = 4000;
inline constexpr uint64_t HardwareMaster_RENDER_MS = 10;
inline constexpr uint32_t HardwareMaster_DISPLAY_BAUD = 115200;
inline constexpr uint16_t HardwareMaster_DISPLAY_WIDTH = 128;
inline constexpr uint16_t HardwareMaster_DISPLAY_HEIGHT = 64;
inline constexpr uint8_t HardwareMaster_DISPLAY_GEOMETRY = 0;

struct HardwareMaster {
  Hardware* hardware;
  wComSession* session;  // "Discover"
  StateMachineTask* task;
  uint8_t mcuWasOnline;    // the online flag of the previous pass
  uint8_t resetStateSeen;  // the EEPROM reset state of the previous pass
  uint64_t renderDue;      // monotonic ms of the next render tick
  Serial displayPort;
  I2C_Serial* bridge;
  Display* display;
  SH1106* driver;
};

// 0; -1 the session was not created; -2 the task was not created. The display stack's
// pieces are set up whatever their results; a missing one is skipped by the work.
int HardwareMaster_Initialize(HardwareMaster* master, Hardware* hardware);
// 0; -1 out of memory; -2 set-up failed (what was built is taken down again).
int HardwareMaster_InitializePtr(Hardware* hardware, HardwareMaster** out);
// Removes the hourly timer, forgets a running NTP request, destroys the session, deletes the
// task and takes the display stack down (canvas, driver, bridge with its task, port).
void HardwareMaster_Dispose(HardwareMaster* master);
void HardwareMaster_DisposePtr(HardwareMaster** master);

// The priority task: one pass at the monotonic time now; then it tells the worker its next
// timed work (HardwareMaster_NextDue).
void HardwareMaster_Work(StateMachineTask* task, uint64_t now);
// When the task next has timed work (monotonic ms): the earliest of the board link's, the
// board's (Hardware_NextDue), the display driver's and the render tick's; UINT64_MAX none, as
// with no board and no display. Bytes from the board wake the worker through the port's
// descriptor; the bridge's events, a presence change, a channel value set, a value written to
// a channel's point, a configuration or reset request and the display service's setters wake
// it with StateMachineWorker_WakeAt.
uint64_t HardwareMaster_NextDue(const HardwareMaster* master, uint64_t now);
// The bridge's events (user: the master).
void I2C_Serial_Callback(I2C_Serial* bridge, int kind, int value, void* user);
// The driver's presence changes (user: the master).
void HardwareMaster_OnDisplayPresence(SH1106* driver, uint8_t present, void* user);
// The hourly NTP result (user: the master; timeMS: ms since 1970, 0 on failure). A board clock
// heard since the last check that NTP does not contradict sets the controller's clock when
// more than 4 s away, and otherwise makes it count as set (g_SystemTimeMS_IsSet) unstepped.
void HardwareMaster_NTP_Callback(NTPClient* client, uint64_t now, int status, void* user, uint64_t timeMS);
// The session's binary handler: "Discover". 1 taken, 0 ignored.
int HardwareMaster_MessageReceived(void* user, ComMessage* message, uint64_t now);
