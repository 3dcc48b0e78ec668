// NTPClient: one SNTP exchange over UDP, the server's time handed to a callback.
//
// It sets no clock. One request runs at a time, on the worker task "NTPClient": connect
// (name resolution through Vorn_DNSClient), send the 48-byte request, wait for a server
// reply (mode 4, leap indicator not 3, stratum 1..15) for at most 5 s, then back to idle.
// The server's host and port are settings (g_Settings.ntpServer, ntpPort).
#pragma once

#include <cstdint>

struct StateMachineTask;
struct UDPClient;
struct NTPClient;

enum {
  NTPCLIENT_STATE_IDLE = 0,
  NTPCLIENT_STATE_CONNECTING = 1,
  NTPCLIENT_STATE_SENDING = 2,
  NTPCLIENT_STATE_WAITING = 3,
  NTPCLIENT_STATE_FINISHING = 4,
  NTPCLIENT_STATE_DISPOSE = 5,
};

enum {
  NTPCLIENT_STATUS_SUCCESS = 0,
  NTPCLIENT_STATUS_FAILURE = 1,
};

constexpr int NTPCLIENT_PACKET_SIZE = 48;
constexpr uint8_t NTPCLIENT_REQUEST_BYTE0 = 0x1B;        // leap 0, version 3, mode 3 (client)
constexpr uint32_t NTPCLIENT_UNIX_OFFSET = 2085978496u;  // 2^32 - 2208988800: 1900 -> 1970, modulo 2^32
constexpr uint64_t NTPCLIENT_TIMEOUT_MS = 5000;          // a request without a reply ends then

// (client, monotonic ms of the run, status, user data, ms since 1970 or 0 on failure)
typedef void (*NTPClient_Callback)(NTPClient* client, uint64_t now, int status, void* user, uint64_t timeMS);

struct NTPClient {
  UDPClient* udp;
  int state;
  StateMachineTask* task;
  uint8_t packet[NTPCLIENT_PACKET_SIZE];
  void* user;
  NTPClient_Callback callback;
  uint64_t started;  // monotonic ms when the request started
};

extern NTPClient* g_NTPClient;

// Creates g_NTPClient: 0 created, 1 already there, -1 failure.
int NTPClient_InitializeGlobal();
void NTPClient_Initialize(NTPClient* client);
int NTPClient_InitializePtr(NTPClient** out);
// Starts one request (client NULL: the single instance): 0 started, 1 one is running,
// -1 no UDP client, -3 no task.
int NTPClient_Get(NTPClient* client, void* user, NTPClient_Callback callback);
void NTPClient_Work(StateMachineTask* task, uint64_t now);
// Marks the client to be disposed by its task (or at once when no task runs).
void NTPClient_Dispose(NTPClient* client);
void NTPClient_DisposePtr(NTPClient** client);
void NTPClient_DisposeGlobal();
