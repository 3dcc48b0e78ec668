// ShellyDevice: a device of the model "SHELLY" on the point bus, driven over HTTP.
//
// Its points come from the catalog entry that matches the device's identity (ShellyDescriptor):
// an entry point with "out" becomes an output leg (a point of direction 0, commanded through
// the entry's URL template), one with "in" an input leg (direction 1, polled); with both, the
// input point is named "<name>_state". The driver keeps the device's address current (mDNS
// records, then the discovery results, by the device's MAC), polls its inputs, sends a
// command for each new value of an output and checks every 300000 ms that the address still
// answers with the device's MAC.
//
// Device data: "mac" (12 characters, upper-cased), "gen" (1), "ip" (last known address; only
// a dotted IPv4 address is used), "auth_user" and "auth_pass" (authentication when the user
// is set; the password is never shown, see VirtualDevice_SECRET_KEY), "type", "app", "model",
// "profile". The driver writes "image" at creation and "ip" whenever the address changes.
// Legs keep their own copies of the catalog's texts, so a device stays valid when the
// catalog is released.
#pragma once

#include <jansson.h>

#include <cstdint>
#include <vector>

#include "Libs/Communication/ComValue.h"

struct Mdns_Browser;
struct SimpleHTTPClient;
struct VirtualDevice;
struct VirtualModel;
struct VirtualPoint;

inline constexpr const char* Shelly_TYPE_NAME = "SHELLY";
inline constexpr const char* Shelly_DESCRIPTION = "Shelly Device";
inline constexpr int ShellyDevice_LEGS = 32;
inline constexpr int ShellyDevice_ADDRESS_MAX = 15;
inline constexpr int ShellyDevice_CREDENTIAL_MAX = 63;
inline constexpr int ShellyLeg_TEXT_MAX = 159;
inline constexpr int ShellyDevice_URL_SIZE = 320;
inline constexpr int ShellyDevice_COMMAND_SIZE = 256;
inline constexpr uint64_t ShellyDevice_ADDRESS_VALID_MS = 60000;
inline constexpr uint64_t ShellyDevice_NO_ADDRESS_WARNING_MS = 60000;
inline constexpr uint64_t ShellyDevice_VERIFY_MS = 300000;
inline constexpr uint64_t ShellyDevice_REQUEST_TIMEOUT_MS = 2000;
// More consecutive failures than this make the device unresolved.
inline constexpr int ShellyDevice_FAILURES_UNRESOLVED = 2;

struct ShellyDevice;

// The completion context of a request: which driver, which kind, which leg.
struct ShellyRequest {
  ShellyDevice* driver;
  int kind;  // ShellyRequest_*
  int leg;
};
enum {
  ShellyRequest_POLL = 0,
  ShellyRequest_COMMAND = 1,
  ShellyRequest_VERIFY = 2,
};

struct ShellyLeg {
  ShellyDevice* device;
  VirtualPoint* point;
  uint8_t isOutput;
  char setTemplate[ShellyLeg_TEXT_MAX + 1];
  char pollPath[ShellyLeg_TEXT_MAX + 1];
  char jsonPath[ShellyLeg_TEXT_MAX + 1];
  uint8_t type;
  uint32_t interval;
  uint64_t nextPoll;
  ShellyRequest request;
};

struct ShellyDevice {
  VirtualDevice* device;  // none once the device is gone while one of its answers is handled
  char mac[13];
  int32_t gen;
  uint8_t auth;
  char user[ShellyDevice_CREDENTIAL_MAX + 1];
  char password[ShellyDevice_CREDENTIAL_MAX + 1];
  char address[ShellyDevice_ADDRESS_MAX + 1];
  uint64_t addressValidUntil;
  uint64_t nextNoAddressWarning;
  int32_t failures;
  uint64_t nextVerification;
  ShellyLeg legs[ShellyDevice_LEGS];
  int legCount;
  ShellyRequest verify;
  std::vector<SimpleHTTPClient*> inFlight;  // requests whose answer is still due
  uint8_t answering;                        // inside the callback of one of them
};

// Registers the model "SHELLY" (kind "device", "Shelly Device") with the create and destroy
// slots unless it is registered; 0, or -1 (logged).
int Shelly_Register();
// Builds the driver record and the points: 0, or -1 when memory is short.
int Shelly_Create(VirtualModel* model, void* owner, json_t* data, VirtualDevice* device);
// Ends the device's requests in flight and frees its driver record: 0, or -1 when the device
// is not found.
int Shelly_Destroy(void* owner, const char* deviceId);
// One work pass with the mDNS records (may be none) and the monotonic now.
void ShellyDevice_Work(ShellyDevice* driver, const Mdns_Browser* browser, uint64_t now);
// 1 when the address is unknown or more than 2 consecutive requests failed.
int ShellyDevice_IsUnresolved(const ShellyDevice* driver);
// 1 when the text is a dotted IPv4 address (the only form that enters a URL).
int Shelly_IsIPv4(const char* text);
