// Settings: the one page of deployment and test overrides.
//
// Every host, port, path, cap and time-out that a deployment or a test may change is one
// entry on this page, with its default and the reason it is a setting. A module reads its
// entry at the moment it uses it and keeps neither a copy nor a default of its own. A new
// subsystem adds its knobs here (device serial paths, firmware server, discovery switches).
//
// Two kinds of entry:
//   - Fields of the record g_Settings. Plain values: a test copies the record, assigns a
//     field before the code under test runs and assigns the copy back afterwards (not
//     Settings_DEFAULTS: the test programs' entry points the resolver at loopback). A text
//     field points at text that outlives its use: a literal, or a string the test keeps
//     until it restores the record.
//   - Environment variables. Their function reads the variable on every call and never
//     caches it, so a test, a script or a child process that changes one is seen at once.
//
// Names: each knob has one name, its field here; modules declare no settings globals of their
// own, so no knob is reachable under two names. A module that offers a named operation over
// its knob keeps it as a thin call into this record (ComPublicKey_SetMasterKeyPath and
// ComPublicKey_GetMasterKeyPath over masterKeyPath; the setter keeps only the characters of
// the path it is given, so callers may pass a temporary). ComPublicKey_DefaultMasterKeyPath
// and TLSCLIENT_DEFAULT_CA_BUNDLE are the defaults below under the names their modules use.
#pragma once

#include <cstdint>

struct Settings {
  // ---- Network peers ----
  // NTP server host: any public NTP server will do; tests answer on loopback.
  const char* ntpServer = "pool.ntp.org";
  // NTP server port: SNTP's own; tests use the port of their responder.
  uint16_t ntpPort = 123;
  // DNS resolver, IPv4 in host order (1.1.1.1, a public resolver); tests resolve on loopback.
  uint32_t dnsServer = 0x01010101;
  // Cloud router host when the argument "rp-router" is absent or empty; "" starts without a
  // cloud link (tests of the core alone).
  const char* routerHost = "router.vorn.cloud";
  // Cloud router port when the argument "rp-router-port" is absent, empty or not a port.
  uint16_t routerPort = 8080;
  // Namespace uuid of the temporary enrollment network: its id is the version-5 uuid of the
  // setup code under this namespace. The enrollment clients use the same value (the
  // prover's default in sim/enroll), so a deployment that changes it changes both.
  const char* enrollNetworkNamespace = "c5b8e3a0-7d41-4f2b-9e63-0a1f5d2c8b47";

  // ---- Caps on what a peer may make us hold ----
  // Largest HTTP body collected in memory; a longer one fails its request with error 5.
  uint32_t httpMaxBodyBytes = 4u * 1024 * 1024;
  // Largest inflated length a compressed JSON body may announce; bounds the allocation a
  // single message can cause (fuzzers lower it).
  uint32_t jsonMaxInflated = 1024 * 1024;
  // Largest member of a bundle archive that is extracted, by its size in the central
  // directory, checked before anything is inflated: the publisher key, the signature, the
  // manifest, and each payload and the icon. Larger members fail to extract.
  uint32_t bundleKeyMaxBytes = 4096;
  uint32_t bundleSignatureMaxBytes = 512;
  uint32_t bundleManifestMaxBytes = 1024 * 1024;
  uint32_t bundleMemberMaxBytes = 10u * 1024 * 1024;
  // Largest bundle archive an upload downloads; a longer download fails the upload.
  uint32_t bundleUploadMaxBytes = 10485760;
  // Largest software image an update downloads (into /tmp, memory on the board); a longer
  // download fails the update. The program is about a tenth of it.
  uint32_t softwareImageMaxBytes = 32u * 1024 * 1024;
  // Largest file the file-transfer client sends, and the cap of its downloads unless their
  // user sets its own.
  uint32_t tolmMaxFileBytes = 10485760;
  // Most bytes one write may add to a linear time series file (the zero-filled gap up to its
  // slot included): a wall clock far ahead cannot fill the flash, while an outage of days
  // still fills in (1 MiB is about 170 days of a one-minute FLOAT series).
  uint32_t seriesMaxFillBytes = 1024 * 1024;
  // Copies set aside kept per time series (a damaged file, or a series the wall clock left);
  // the oldest goes: the history of a few wrong-clock episodes stays without filling the flash.
  uint32_t seriesSetAsideCopies = 3;

  // ---- Device paths (through Platform_Path) and local files ----
  // CA bundle that https servers are verified against (where Debian and OpenWrt keep it);
  // tests put their own CA at this path under their device root.
  const char* httpCABundle = "/etc/ssl/certs/ca-certificates.crt";
  // Master public key file, the root of the key chains; outside the key store folder so
  // that purges of the store never reach it.
  const char* masterKeyPath = "/etc/vorn/master.public";
  // Network interface whose MAC makes the device id when the argument "mac-interface" is
  // absent or empty; machines without "eth0" name their own.
  const char* macInterface = "eth0";
  // Program file in the working folder that a software update replaces.
  const char* programFile = "VornController";
  // Interpreter of the factory-reset script; tests point it at a harmless recorder.
  const char* factoryResetShell = "/bin/sh";
  // Folder the Modbus service's "daemon_path" must name a program in: the configuration
  // picks the daemon, this local setting bounds which programs it may pick. Read through
  // Settings_ModbusProgramFolder, which VORN_MODBUS_PROGRAM_FOLDER overrides.
  const char* modbusProgramFolder = "/usr/bin";
  // Folder of the Modbus daemons' sockets, created owner-only (0700) by the program so that
  // no other local user can take a socket's name; tests keep it under their device root.
  const char* modbusSocketFolder = "/run/vorn/modbus";
  // Serial line of the display bridge (the I/O board's second port, 115200 baud 8N1); tests
  // link it under their device root to a bridge stand-in's pseudo-terminal.
  const char* displayBridgePort = "/dev/ttyUSB3";
  // Serial line of the I/O board's MCU; tests link this device path to a simulator's
  // pseudo-terminal.
  const char* hardwareSerialPath = "/dev/ttyUSB4";
  // Folder of the MCU's ROM firmware files that the system image ships (the first-boot
  // install, the updater's fallback and the factory reset pick from it).
  const char* mcuRomFolder = "/usr/lib/vorn/firmware";
  // Marker file of the system image asking for the first-boot MCU install; removed once done.
  const char* mcuInstallMarker = "/etc/vorn/mcu-install";

  // ---- Firmware server ----
  // Address of the MCU firmware download server, in front of the firmware base path. Only an
  // https address is used (the files are flashed into the MCU): any other makes the updater
  // fetch nothing. The controller's argument "firmware-server" replaces it when not empty;
  // tests point it at their loopback server.
  const char* firmwareServer = "https://firmware.vorn.cloud";
  // Address of the controller's software download server (listings and program images), in
  // front of the "/devices/..." paths. Only an https address is used, with the certificate
  // verified: the image replaces the program and carries no check beyond its MD5. The
  // controller's argument "software-server" replaces it when not empty; tests point it at
  // their loopback server.
  const char* softwareServer = "https://software.vorn.cloud";

  // ---- Remote shell ----
  // Longest run of one remote-shell command, in ms: the worker waits for it, so it stays well
  // below the supervisor's heartbeat time-out and the cloud link's alive time. The command's
  // process group is killed when it runs longer.
  uint64_t shellTimeLimitMS = 3000;
  // Most output bytes one remote-shell command may give; the command is killed beyond it.
  uint32_t shellOutputMaxBytes = 64u * 1024;

  // ---- Booking servers ----
  // Client id a booking-server provider signs with when its configuration names none.
  const char* bnsDefaultClientID = "8d0c4f4e-2b1a-4c7e-9a55-3f6e1d2c7b90";

  // ---- Forecast and price APIs ----
  // Address of the public weather forecast API, in front of its path "/v1/forecast"; the
  // argument "weather-server" replaces it when not empty; tests use their loopback stand-in.
  const char* weatherServer = "https://api.open-meteo.com";
  // Address of the public day-ahead price API, in front of its path "/api/v1/prices/...";
  // the argument "spotprice-server" replaces it when not empty.
  const char* spotpriceServer = "https://www.elprisetjustnu.se";
  // The price source's name, at the end of the price series' description.
  const char* spotpriceSource = "elprisetjustnu.se";
};

inline constexpr Settings Settings_DEFAULTS{};

// The settings in force; starts as Settings_DEFAULTS.
extern Settings g_Settings;

// ---- Environment ----
// Variable                    Unset or empty                   Why
// VORN_ROOT                   "" (the device's own root)       tests and local runs keep device
//                                                              paths in a folder tree of their own
// VORN_HEARTBEAT_TIMEOUT_MS   0: DAEMON_HEARTBEAT_TIMEOUT_MS   tests shorten the daemon's watch
// VORN_SHELLY_DISCOVERY       on                               "0" switches the Shelly discovery
//                                                              off (interface walk, subnet sweep,
//                                                              mDNS sockets): the test programs
//                                                              set it for themselves and every
//                                                              controller they start, so no test
//                                                              queries the host's network
// VORN_OWN_CLOCK              off                              "1": setting the wall clock (the
//                                                              router's clock message) moves this
//                                                              process's wall clock only, never
//                                                              the machine's: tests and local runs,
//                                                              which run as root, set it
// VORN_TEST_CLOCK_SETS        off: sets go to the clock        a file: tests count the sets of the
//                                                              wall clock there ("machine <ms>",
//                                                              "own <ms>"), and the machine's
//                                                              clock is never set
// VORN_MODBUS_PROGRAM_FOLDER  g_Settings.modbusProgramFolder   a device path: a lab run or a
//                                                              developer's machine keeps Modbus
//                                                              daemons in a folder of its own
// VORN_SERIAL_PSEUDO_TERMINALS
//                             off: a logic's serial carrier    "1": it opens them too: local
//                             opens no pseudo-terminal (on     runs and tests, whose serial
//                             the device, an operator's SSH    peers are pseudo-terminals
//                             terminal is one)
inline constexpr const char* Settings_ROOT_ENV = "VORN_ROOT";
inline constexpr const char* Settings_HEARTBEAT_TIMEOUT_ENV = "VORN_HEARTBEAT_TIMEOUT_MS";
inline constexpr const char* Settings_SHELLY_DISCOVERY_ENV = "VORN_SHELLY_DISCOVERY";
inline constexpr const char* Settings_OWN_CLOCK_ENV = "VORN_OWN_CLOCK";
inline constexpr const char* Settings_TEST_CLOCK_SETS_ENV = "VORN_TEST_CLOCK_SETS";
inline constexpr const char* Settings_MODBUS_PROGRAM_FOLDER_ENV = "VORN_MODBUS_PROGRAM_FOLDER";
inline constexpr const char* Settings_SERIAL_PSEUDO_TERMINALS_ENV = "VORN_SERIAL_PSEUDO_TERMINALS";

// The device root prefix: VORN_ROOT, or "" when unset. Valid until the environment changes.
const char* Settings_Root();
// The daemon's heartbeat timeout in ms: VORN_HEARTBEAT_TIMEOUT_MS as a decimal number, or 0
// (the daemon's default) when unset or not a number.
uint64_t Settings_HeartbeatTimeoutMS();
// 1 while the Shelly discovery may touch the network: VORN_SHELLY_DISCOVERY unset, empty or
// anything but "0"; 0 when it is "0".
int Settings_ShellyDiscovery();
// 1 when VORN_OWN_CLOCK is "1": the process keeps a wall clock of its own for good
// (Platform_KeepMachineClock); else 0.
int Settings_OwnClock();
// The file of the test switch VORN_TEST_CLOCK_SETS, or nullptr when it is unset or empty.
const char* Settings_TestClockSets();
// The folder a Modbus daemon program must lie in: VORN_MODBUS_PROGRAM_FOLDER when set and not
// empty, else g_Settings.modbusProgramFolder. Valid until the environment or the record changes.
const char* Settings_ModbusProgramFolder();
// 1 when VORN_SERIAL_PSEUDO_TERMINALS is "1": a logic's serial carrier may open a
// pseudo-terminal; else 0.
int Settings_SerialPseudoTerminals();
