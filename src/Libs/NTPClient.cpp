#include "Libs/NTPClient.h"

#include "Libs/Memory.h"
#include "Libs/Platform.h"
#include "Libs/Settings.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/TCP/Socket.h"
#include "Libs/UDP/UDPClient.h"

#include <cstdlib>
#include <cstring>

NTPClient* g_NTPClient = nullptr;

// Reply layout: byte 0 leap (2 bits), version (3), mode (3); byte 1 stratum; transmit
// timestamp seconds at 40, fraction at 44.
constexpr int NTP_OFF_STRATUM = 1;
constexpr int NTP_OFF_TRANSMIT_SECONDS = 40;
constexpr uint8_t NTP_MODE_SERVER = 4;
constexpr uint8_t NTP_LEAP_UNSYNCHRONISED = 3;

void NTPClient_Initialize(NTPClient* client) { std::memset(client, 0, sizeof(*client)); }

int NTPClient_InitializePtr(NTPClient** out)
{
  auto* client = static_cast<NTPClient*>(std::calloc(1, sizeof(NTPClient)));
  if (client == nullptr) return -1;
  *out = client;
  return 0;
}

int NTPClient_InitializeGlobal()
{
  if (g_NTPClient != nullptr) return 1;
  return NTPClient_InitializePtr(&g_NTPClient) == 0 ? 0 : -1;
}

int NTPClient_Get(NTPClient* client, void* user, NTPClient_Callback callback)
{
  if (client == nullptr) client = g_NTPClient;
  if (client == nullptr) return -1;
  if (client->state != NTPCLIENT_STATE_IDLE) return 1;
  if (UDPClient_InitializePtr(g_Settings.ntpServer, g_Settings.ntpPort, &client->udp) != 0) return -1;
  client->state = NTPCLIENT_STATE_CONNECTING;
  client->user = user;
  client->callback = callback;
  client->started = uint64_t(Platform_MonotonicMS());
  if (client->task == nullptr) {
    client->task = StateMachineWorker_CreateTask(client, NTPClient_Work, "NTPClient", nullptr);
    if (client->task == nullptr) {
      UDPClient_DisposePtr(&client->udp);
      client->state = NTPCLIENT_STATE_IDLE;
      client->user = nullptr;
      client->callback = nullptr;
      return -3;
    }
  }
  return 0;
}

static void NTPClient_Report(NTPClient* client, uint64_t now, int status, uint64_t timeMS)
{
  if (client->callback != nullptr) client->callback(client, now, status, client->user, timeMS);
  if (client->state != NTPCLIENT_STATE_DISPOSE) client->state = NTPCLIENT_STATE_FINISHING;
}

// A server's answer that can be trusted for time: mode 4, synchronised, stratum 1..15.
static bool NTPClient_ReplyUsable(const uint8_t* packet)
{
  uint8_t leap = packet[0] >> 6;
  uint8_t mode = packet[0] & 0x07;
  uint8_t stratum = packet[NTP_OFF_STRATUM];
  return mode == NTP_MODE_SERVER && leap != NTP_LEAP_UNSYNCHRONISED && stratum >= 1 && stratum <= 15;
}

static void NTPClient_Free(NTPClient* client)
{
  if (client->task != nullptr) StateMachineWorker_DeleteTask(client->task);
  UDPClient_DisposePtr(&client->udp);
  if (client == g_NTPClient) g_NTPClient = nullptr;
  std::free(client);
}

void NTPClient_Work(StateMachineTask* task, uint64_t now)
{
  auto* client = static_cast<NTPClient*>(task->owner);
  // A request must not wait for ever: no address, no send or no reply within the time-out ends it.
  bool running = client->state >= NTPCLIENT_STATE_CONNECTING && client->state <= NTPCLIENT_STATE_WAITING;
  if (running && now >= client->started + NTPCLIENT_TIMEOUT_MS) {
    NTPClient_Report(client, now, NTPCLIENT_STATUS_FAILURE, 0);
    return;
  }
  switch (client->state) {
    case NTPCLIENT_STATE_CONNECTING: {
      int r = UDPClient_Connect(client->udp);
      if (r == CARRIER_CONNECT_READY)
        client->state = NTPCLIENT_STATE_SENDING;
      else if (r == CARRIER_CONNECT_FAILED)
        NTPClient_Report(client, now, NTPCLIENT_STATUS_FAILURE, 0);
      break;
    }
    case NTPCLIENT_STATE_SENDING:
      std::memset(client->packet, 0, sizeof(client->packet));
      client->packet[0] = NTPCLIENT_REQUEST_BYTE0;
      if (UDPClient_Write(client->udp, client->packet, sizeof(client->packet)) == NTPCLIENT_PACKET_SIZE) {
        client->state = NTPCLIENT_STATE_WAITING;
      }
      break;
    case NTPCLIENT_STATE_WAITING: {
      if (UDPClient_Read(client->udp, client->packet, sizeof(client->packet)) == NTPCLIENT_PACKET_SIZE &&
          NTPClient_ReplyUsable(client->packet)) {
        uint32_t seconds = 0;
        Memory_ParseUInt32(client->packet + NTP_OFF_TRANSMIT_SECONDS, &seconds);
        uint32_t unixSeconds = seconds + NTPCLIENT_UNIX_OFFSET;  // modulo 2^32
        NTPClient_Report(client, now, NTPCLIENT_STATUS_SUCCESS, uint64_t(unixSeconds) * 1000);
      }
      break;
    }
    case NTPCLIENT_STATE_FINISHING:
      UDPClient_DisposePtr(&client->udp);
      StateMachineWorker_DeleteTask(client->task);
      client->task = nullptr;
      client->user = nullptr;
      client->callback = nullptr;
      client->state = NTPCLIENT_STATE_IDLE;
      break;
    case NTPCLIENT_STATE_DISPOSE: NTPClient_Free(client); break;
    default: break;
  }
}

void NTPClient_Dispose(NTPClient* client)
{
  if (client == nullptr) return;
  if (client->task == nullptr)
    NTPClient_Free(client);
  else
    client->state = NTPCLIENT_STATE_DISPOSE;
}

void NTPClient_DisposePtr(NTPClient** client)
{
  if (client == nullptr || *client == nullptr) return;
  NTPClient_Free(*client);
  *client = nullptr;
}

void NTPClient_DisposeGlobal() { NTPClient_DisposePtr(&g_NTPClient); }
