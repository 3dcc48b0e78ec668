// ShellyService: the service "Shelly": finds Shelly devices on the controller's private
// subnets and runs the devices of the model "SHELLY" (ShellyDevice.h).
//
// Devices are found by mDNS ("_shelly._tcp.local" and "_http._tcp.local") and by sweeps that
// probe "http://<address>/shelly" on every host of the attached private /24 ranges (and on
// the addresses a scan request names), at most 24 probes at a time. A sweep lasts at least
// 25000 ms; one starts on a scan request and, at most every 300000 ms, when a device is
// unresolved. What was found answers the scan request and the devices' address look-ups.
//
// The discovery (interface walk, subnet sweep, mDNS sockets) only runs while
// Settings_ShellyDiscovery() says so; addresses given in a scan request are probed either way.
#pragma once

#include <jansson.h>

#include <cstddef>
#include <cstdint>

#include "Libs/DNS/Vorn_MDNS_Browser.h"
#include "Libs/Shelly/ShellyDescriptor.h"

struct Service;
struct SimpleHTTPClient;
struct VirtualModel;

inline constexpr const char* ShellyService_UUID = "b6d2e7a1-9c34-4f81-bf2a-7e1c5d3a9088";
inline constexpr const char* ShellyService_NAME = "Shelly";
inline constexpr const char* ShellyService_ICON = "0000000";
inline constexpr int ShellyService_PROBES = 24;
inline constexpr int ShellyService_TARGETS = 320;
inline constexpr int ShellyService_SUBNETS = 8;
inline constexpr int ShellyService_FOUND = 64;
inline constexpr int ShellyService_ADDRESS_MAX = 15;
inline constexpr int ShellyService_NAME_MAX = 63;
inline constexpr int ShellyService_IMAGE_MAX = 39;
inline constexpr uint64_t ShellyService_BACKGROUND_QUERY_MS = 30000;
inline constexpr uint64_t ShellyService_SWEEP_QUERY_MS = 1000;
inline constexpr uint64_t ShellyService_SWEEP_MIN_MS = 25000;
inline constexpr uint64_t ShellyService_AUTO_SWEEP_MS = 300000;
inline constexpr uint64_t ShellyService_PROBE_TIMEOUT_MS = 600;
inline constexpr const char* ShellyService_MDNS_SHELLY = "_shelly._tcp.local";
inline constexpr const char* ShellyService_MDNS_HTTP = "_http._tcp.local";

struct ShellyProbe {
  char address[ShellyService_ADDRESS_MAX + 1];
  uint8_t inUse;
  SimpleHTTPClient* client;  // while in flight, so that a disposed service can end it
};

struct ShellySubnet {
  char prefix[ShellyService_ADDRESS_MAX + 1];  // "%u.%u.%u."
  uint32_t next;
  uint32_t last;
  uint32_t own;
};

struct ShellyFound {
  char address[ShellyService_ADDRESS_MAX + 1];
  ShellyIdentity identity;
  char name[ShellyService_NAME_MAX + 1];
  char image[ShellyService_IMAGE_MAX + 1];
};

struct ShellyService {
  Service* service;  // set by Services_Register
  Mdns_Browser browser;
  uint8_t mdnsOpen;
  uint8_t sweeping;
  uint8_t resultsReady;
  uint8_t automatic;
  uint64_t nextAutoSweep;
  uint64_t earliestEnd;
  uint64_t lastSweepQuery;
  uint64_t lastBackgroundQuery;
  uint8_t backgroundQueried;
  ShellyProbe probes[ShellyService_PROBES];
  int probesInFlight;
  char targets[ShellyService_TARGETS][ShellyService_ADDRESS_MAX + 1];
  int targetCount;
  int targetRead;
  ShellySubnet subnets[ShellyService_SUBNETS];
  int subnetCount;
  int subnetIndex;
  ShellyFound found[ShellyService_FOUND];
  int foundCount;
};

extern ShellyService* g_ShellyService;

// 1 it exists; 0 registered (enabled by default); -1 out of memory; -2 the registration
// failed (logged).
int ShellyService_Initialize();
// Ends the probes and every device's requests in flight, releases the devices' driver
// records, unregisters the service and frees the record.
void ShellyService_Dispose();
// The model's scan slot: starts a sweep when none runs and no results wait, queues the
// dotted IPv4 addresses of the request's "ips", appends what was found, and clears *done
// while the sweep runs (handing the results out once it ended).
void ShellyService_ModelScan(void* owner, json_t* request, json_t* devices, uint8_t* done);
// 1 and the address of the found device with that MAC (any letter case), else 0.
int ShellyService_LookupIP(const char* mac, char* out, size_t size);
// One work pass (the service's work callback): 1 rest, 0 run again.
int ShellyService_Work(void* context, uint64_t now);
// Starts a sweep at now (automatic: started for an unresolved device). The found devices are
// emptied unless probes are in flight or a scan request has results waiting.
void ShellyService_StartSweep(ShellyService* service, uint64_t now, int automatic);
// Reads the attached private subnets (see the header comment); their count.
int ShellyService_DetectSubnets(ShellyService* service);
// Queues a probe target unless it is there or the queue is full: 1 queued, 0 not.
int ShellyService_QueueTarget(ShellyService* service, const char* address);
// The answer to a probe (slot: the probe's record).
void ShellyService_OnIdentify(void* slot, int status, SimpleHTTPClient* client);
