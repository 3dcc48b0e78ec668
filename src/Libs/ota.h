// Software-update module: keeps the program at the version "software/version" of the core
// configuration asks for (the running version: stay; 0: follow the newest on the channel
// "software/channel"). Once a minute, while the target differs and nothing is under way, the
// task "OTA" reads the channel's listing from the download server (g_Settings.softwareServer,
// https only) and starts the chosen image through the start operation the controller fills.
// The session "STRING(OTA)" lets owners start, stop, pause and resume an update and anyone
// admitted read its state.
#pragma once

#include <jansson.h>

#include <cstddef>
#include <cstdint>

#include "core/ComponentSession.h"

struct ComMessage;
struct SimpleHTTPClient;
struct StateMachineTask;

inline constexpr const char* OTA_SESSION_CHANNEL = "STRING(OTA)";
inline constexpr const char* OTA_SESSION_TYPE = "0b02c2fc-309c-41fe-aa13-7ca7e3bd1e0a";
inline constexpr uint64_t OTA_CHECK_INTERVAL_MS = 60000;
inline constexpr uint64_t OTA_LISTING_TIMEOUT_MS = 15000;
// Minutes before the next listing check after the 1st, 2nd, ... dropped update in a row.
inline constexpr unsigned OTA_RETRY_MINUTES[] = {1, 2, 5, 10, 15, 30};
inline constexpr size_t OTA_LISTING_URL_SIZE = 1024;
inline constexpr size_t OTA_IMAGE_URL_SIZE = 256;
inline constexpr const char* OTA_DEFAULT_CHANNEL = "stable";
// States a status operation reports that the task acts on.
inline constexpr int OTA_STATE_FAILED = 8;
inline constexpr int OTA_STATE_FAILED_FINAL = 10;
inline constexpr int OTA_STATE_DROPPED = 11;

// Starts a download of url whose MD5 digest must be md5; 0 started.
using OTA_StartFn = int (*)(const char* url, const uint8_t md5[16]);
using OTA_ControlFn = int (*)();
using OTA_StatusFn = int (*)(int* progress);
using OTA_WorkFn = void (*)(uint64_t now);

struct OTA {
  OTA_StartFn Start;  // filled by the controller
  OTA_ControlFn Pause;
  OTA_ControlFn Resume;
  OTA_ControlFn Stop;
  OTA_StatusFn Status;
  OTA_WorkFn Work;
  int targetVersion;  // of the last start, 0 before
  ComponentSession session;
  StateMachineTask* task;
  uint64_t nextCheck;  // monotonic ms
  uint8_t active;
  int retries;  // dropped updates in a row
};

extern OTA* g_OTA;

// 1 when it exists already; 0 created; -1 out of memory.
int OTA_Initialize();
// Stops an active update, deletes the task, withdraws the session and frees the record.
void OTA_Dispose();
// 0 started; -1 no module; -2 the running update could not be stopped; -3 no start
// operation; -4 the start operation failed (also for an image URL that does not fit).
int OTA_Start(int version, const uint8_t md5[16]);
// 0 stopped an active update; 1 nothing was active; -1 no module; -2 the stop operation failed.
int OTA_Stop();
// 0 done; -1 no module or no such operation; -2 the operation failed.
int OTA_Pause();
int OTA_Resume();
// The status operation's state (progress set when given); -1 without one.
int OTA_Status(int* progress);

// One turn of the task "OTA".
void OTA_TaskFunc(StateMachineTask* task, uint64_t now);
// The listing answer's completion callback (user: the module).
void OTA_CheckLatestCallback(void* user, int status, SimpleHTTPClient* client);
// Acts on a listing body (the callback's status 0 part).
void OTA_HandleListing(OTA* ota, const char* body);
// The session's checks and methods (user: the module): only encrypted requests (-1 else);
// "start", "stop", "pause" and "resume" need an owner (scope 1), "status" scope 0.
int OTA_JSONMessageReceived(void* user, ComMessage* message, json_t* body, json_t** reply, uint64_t now);

// 1 and the 16 bytes when text is exactly 32 hex digits; else 0.
int OTA_ParseDigest(const char* text, uint8_t out[16]);
// The listing URL of the channel into out (cut to fit).
void OTA_ListingURL(const char* channel, char* out, size_t size);
// The image URL of version on the channel; 0, or -1 when it does not fit.
int OTA_ImageURL(const char* channel, int version, char* out, size_t size);
