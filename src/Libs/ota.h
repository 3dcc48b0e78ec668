// Software-update module: the record whose start hook the controller fills, its session
// "STRING(OTA)" and its task "OTA". The download and install steps come with the bundle
// and update work; this module keeps the record the core creates and the "Hardware" reply
// reads.
#pragma once

#include <cstdint>

struct StateMachineTask;
struct wComSession;

inline constexpr const char* OTA_SESSION_CHANNEL = "STRING(OTA)";
inline constexpr const char* OTA_SESSION_TYPE = "0b02c2fc-309c-41fe-aa13-7ca7e3bd1e0a";

// Starts a download of url whose MD5 digest must be md5; 0 started.
using OTA_StartFn = int (*)(const char* url, const uint8_t md5[16]);

struct OTA {
  OTA_StartFn Start;  // filled by the controller
  wComSession* session;
  StateMachineTask* task;
};

extern OTA* g_OTA;

// 1 when it exists already; 0 created; -1 out of memory.
int OTA_Initialize();
void OTA_Dispose();
