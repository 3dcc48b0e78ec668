// VornController: the application put together from the core and the feature modules. Its
// init starts the core and registers the controller's own service "VornController", whose
// start walks the module table (every feature service in a fixed order, the status LEDs, the
// push-button and the enrollment window) and whose stop walks it by stop rank. Five presses of the button start the factory
// reset; a software update is downloaded, checked and installed over the program file.
#pragma once

#include <cstdint>
#include <span>

#include "Libs/Button.h"

struct Service;

inline constexpr const char* VornController_SERVICE_UUID = "b3c99a29-8a48-4cd1-8236-475447509b44";
inline constexpr int VornController_BUTTON_GPIO = 24;
inline constexpr uint64_t VornController_BUTTON_IDLE_MS = 500;
inline constexpr int VornController_RESET_PRESSES = 5;
inline constexpr uint64_t VornController_OTA_TIMEOUT_MS = 30000;
inline constexpr uint64_t VornController_OTA_RESTART_MS = 4000;
inline constexpr int32_t VornController_OTA_RESTART_REASON = 3;
inline constexpr const char* VornController_OTA_DOWNLOAD = "/tmp/software.bin";

// The interface whose MAC makes the device id: the argument "mac-interface" when given and
// not empty, else the setting g_Settings.macInterface. The program file an update replaces
// is the setting g_Settings.programFile.
inline constexpr const char* VornController_MAC_INTERFACE_ARG = "mac-interface";
// The MCU firmware server's address: the argument "firmware-server" when given and not empty
// replaces the setting g_Settings.firmwareServer at the start (only https is ever fetched).
inline constexpr const char* VornController_FIRMWARE_SERVER_ARG = "firmware-server";
// The software download server's address: the argument "software-server" when given and not
// empty replaces the setting g_Settings.softwareServer at the start (only https is ever fetched).
inline constexpr const char* VornController_SOFTWARE_SERVER_ARG = "software-server";
// The forecast and price APIs' addresses: the arguments replace g_Settings.weatherServer and
// spotpriceServer the same way.
inline constexpr const char* VornController_WEATHER_SERVER_ARG = "weather-server";
inline constexpr const char* VornController_SPOTPRICE_SERVER_ARG = "spotprice-server";

struct VornController {
  Service* service;  // set by Services_Register
  Button button;
};

extern VornController g_VornController;

// One row of the controller's module table.
struct VornController_Module {
  const char* name;
  int (*initialise)();  // negative: failed (logged once by the start); the next start tries again
  void (*dispose)();    // the stop step; for a kept module what lets go of the modules that go
  int stopRank;         // stop order, 1 first; 0: nothing at stop
  bool kept = false;    // outlives a stop: the next start re-attaches it instead
  void (*reattach)() = nullptr;
};

// The table, in start order.
std::span<const VornController_Module> VornController_Modules();

// 0; -1 the service cannot be registered. Exits with status 1 when the MAC cannot be read.
int VornController_Init();
// One main-loop iteration: 2 when the core's restart flag is set, else 0.
int VornController_DaemonWork(void* user);
void VornController_Dispose();
int VornController_Start(void* context);
int VornController_Work(void* context, uint64_t now);
// When the controller's work next has something to do (monotonic ms): the earliest of its steps'.
uint64_t VornController_Due(void* context, uint64_t now);
// The controller's work runs at its next turn (a step was given work from elsewhere).
void VornController_Wake();
int VornController_Stop(void* context);
// Downloads url to "/tmp/software.bin" and installs it once its MD5 matches: 0 started, -1 not.
int VornController_OTAStart(const char* url, const uint8_t md5[16]);
// Five presses start the factory reset; other counts do nothing.
void VornController_ButtonEvent(void* user, int pressCount, uint64_t firstPressMS);
// 0 started; -1 refused by the ownership module.
int VornController_FactoryReset();

// The interface whose MAC makes the device id (see VornController_MAC_INTERFACE_ARG).
const char* VornController_MacInterface();
// 0 and the interface's 6-byte hardware address; -1.
int get_mac_address(const char* interfaceName, uint8_t mac[6]);
// 0 and the name (16 bytes) of the interface of the default route from "/proc/net/route"; -1.
int get_default_route_interface(char name[16]);
int get_mac_default_route(uint8_t mac[6]);
