// VornCore: the core record the layers below the runtime share: the device id, the network
// id, the configuration and its reads and writes, sessions spawned on the core session, the
// restart deadline and the time zone. The runtime that starts the process and runs its main
// loop (core/VornCoreRuntime.h) fills the record.
//
// The configuration lives in "config.json" in the working folder, stored crash-safely
// through "config.json.tmp" with the previous file kept as "config.json.bak"; a damaged
// primary without a usable fallback is kept as "config.json.corrupt".
//
// Results:
//    0  done
//   -1  bad argument / nothing to work on (see each operation)
//   -2  storing failed, or the operation's own second failure
//   -3  out of memory
#pragma once

#include <jansson.h>

#include <cstddef>
#include <cstdint>

#include "Libs/Communication/ComID.h"
#include "Libs/Communication/ComValue.h"
#include "Libs/EventHooks.h"

struct Button;
struct CloudClientSession;
struct CloudClientNetwork;
struct wComSession;

// Software version reported everywhere ("software/version", central data, "Hardware").
inline constexpr int VornCore_SOFTWARE_VERSION = 132396;
inline constexpr const char* VornCore_DEFAULT_TZ = "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00";
inline constexpr const char* VornCore_CONFIG_FILE = "config.json";
inline constexpr const char* VornCore_CONFIG_TMP = "config.json.tmp";
inline constexpr const char* VornCore_CONFIG_BAK = "config.json.bak";
inline constexpr const char* VornCore_CONFIG_CORRUPT = "config.json.corrupt";
// One-shot cloud data update after start.
inline constexpr uint64_t VornCore_CLOUD_DATA_DELAY_MS = 30000;
// The resolver's port; its address, the default router host and port are settings
// (g_Settings.dnsServer, routerHost, routerPort).
inline constexpr uint16_t VornCore_DNS_PORT = 53;
// The alert mail list takes at most this much of the share recipients' list.
inline constexpr size_t VornCore_SHARE_MAIL_LIST_SIZE = 640;
// Local address list in the central data ("localIPs"), NUL included.
inline constexpr size_t VornCore_LOCAL_IPS_SIZE = 1024;

// Restart reasons.
enum {
  VornCore_REBOOT_SOFTWARE_UPDATE = 3,
  VornCore_REBOOT_NETWORK_CHANGE = 6,
};

// The device type this build is (the ownership module must name it).
inline constexpr const char* VORNCORE_DEVICE_TYPE = ComID_DeviceTypeUUID;

struct VornCore {
  ComID deviceId;
  ComValue networkId;               // UUID once the configuration gives one, else NONE
  json_t* config;                   // the in-memory "config.json"
  CloudClientSession* coreSession;  // "STRING(Core)" on the default cloud network
  CloudClientNetwork* homeNetwork;  // the network named by the device id
  CloudClientSession* homeSession;  // "STRING(Core)" on the home network
  uint8_t restart;                  // set once the restart deadline passed; never cleared
  uint8_t cloudDataSent;
  uint8_t timeZoneApplied;
  uint64_t cloudDataDue;  // monotonic
  int32_t restartReason;
  uint64_t restartDeadline;  // monotonic; 0 none
  uint32_t publicAddress;    // nothing learns it: 0
  Button* button;
  EventHooks events;  // event 1: a new spawned session (3 rejects it)
};

extern VornCore g_VornCore;

// Restart deadline = monotonic now + delay (replacing an earlier one), reason stored.
void VornCore_Reboot(uint64_t delay, int32_t reason);
// A child of the core session with that channel and session type: 0 and the session, or
// the session layer's negative code (-1 when there is no core session).
int VornCore_SpawnSession(const ComValue* channel, const char* sessionType, wComSession** out);
void VornCore_UnSpawnSession(wComSession* session);

// Configuration.
int VornCore_ReadConfig(json_t** out);
int VornCore_WriteConfig(json_t* document);
int VornCore_UpdateConfig(json_t* object);
// Before a merge from outside: 0 when every key of the object that the program reads has the
// JSON type it reads (the table in VornCore_Config.cpp; other keys may hold anything), else
// -1 with the first offending path in *path (when given).
int VornCore_CheckConfigTypes(const json_t* object, const char** path);
int VornCore_SetLogLevel(int level);
int VornCore_SetNetworkId(const uint8_t* uuid16);
json_t* VornCore_DefaultConfig();
// 0 loaded, 1 missing, -2 exists but not opened, -1 does not parse (also when not an object).
int VornCore_LoadConfigFile(const char* path, json_t** out);

// Time zone: 1 when the text is a POSIX TZ rule without a file reference
// (std offset [dst [offset] [,start[/time],end[/time]]]), else 0.
int VornCore_IsValidTZ(const char* text);
// Sets "TZ" to the text (the default rule when it is not acceptable, logged WRN) and
// applies it; raises the time-zone flags.
void VornCore_ApplyTimeZone(const char* text);

// One-holder lock over a Bluetooth LE host shared by two roles (1 and 2); nothing in this
// program takes it. Acquire: 0 when the role holds it now; -1 for another role code or when
// the other role holds it (WRN). Release frees it only for the holding role. Holder: the
// holding role, or 0.
int VornCore_BleRoleAcquire(int role);
void VornCore_BleRoleRelease(int role);
int VornCore_BleRoleHolder();

// Start-up steps 1 to 3: clears the record (releasing a held configuration) and builds the
// device id from the MAC (index 0); the network id becomes NONE.
void VornCore_ResetRecord(const uint8_t* mac);

// Callback fillers for slots that must not be empty.
void g_VC_PlaceHolder_Function_VOID();
char VornCore_DoNothingChar();
int VornCore_DoNothingInt();
