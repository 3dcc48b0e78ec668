// Feeds outside bytes to the HTTP client as a server's answer, through the carrier seam:
// status line, headers, Content-Length, chunk sizes and the body. A 401 with a Basic or
// Digest challenge makes the client ask once more; the rest of the input answers that retry.
// The whole input also goes to the Digest builder as a challenge.
//
// Input: [flags][answer bytes...]; flags bits 0-1 the authentication type, bits 2-4 the
// bytes handed out per read (1, 2, 4, ... 128), bit 5 a receive callback instead of the
// in-memory body.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "Libs/HTTP/SimpleHTTPAuth.h"
#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/Platform.h"
#include "Libs/Settings.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/TCP/Socket.h"

namespace {

struct Feed {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t at = 0;
  size_t piece = 1;
  bool finished = false;
};

Feed g_feed;

int Connect(void*) { return CARRIER_CONNECT_READY; }

int Read(void*, void* buffer, size_t size)
{
  const size_t n = std::min({size, g_feed.piece, g_feed.size - g_feed.at});
  if (n > 0) std::memcpy(buffer, g_feed.data + g_feed.at, n);
  g_feed.at += n;
  return static_cast<int>(n);
}

int Write(void*, const void*, size_t length) { return static_cast<int>(length); }
int Disconnect(void*) { return 0; }
void Dispose(void** carrier) { *carrier = nullptr; }
int PeerClosed(const void*) { return g_feed.at >= g_feed.size ? 1 : 0; }

constexpr SimpleHTTPClient_Carrier kFeedCarrier{Connect, Read, Write, Disconnect, Dispose, PeerClosed, nullptr};

// Replaces whatever carrier the client made by the feed.
void UseFeed(SimpleHTTPClient* client)
{
  if (client->ops.read == Read) return;
  if (client->carrier != nullptr && client->ops.dispose != nullptr) client->ops.dispose(&client->carrier);
  client->carrier = &g_feed;
  client->ops = kFeedCarrier;
}

void Done(void*, int status, SimpleHTTPClient* client)
{
  if (status == SIMPLEHTTP_STATUS_PROGRESS) return;
  // Read what a caller would read.
  SimpleHTTPClient_GetCode(client);
  SimpleHTTPClient_GetErrorString(client);
  SimpleHTTPClient_GetHeader(client, "content-type");
  g_feed.finished = true;
}

int Receive(void*, SimpleHTTPClient*, const uint8_t*, uint32_t) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static bool ready = false;
  if (!ready) {
    ready = true;
    Platform_UseManualClock(1767225600000, 1000000);
    StateMachineWorker_Initialize();
    // Passes run back to back: the worker's idle sleep only slows the fuzzer.
    StateMachineWorker_SetIdleFunc([](uint64_t) {});
    g_Settings.httpMaxBodyBytes = 64 * 1024;
  }
  if (size == 0) return 0;

  const std::string challenge(reinterpret_cast<const char*>(data), size);
  char value[SIMPLEHTTP_AUTH_SIZE];
  SimpleHTTPAuth_BuildDigestEx("user", "pass", "GET", "/x", challenge.c_str(), 1, "0a4f113b", value, sizeof value);

  const uint8_t flags = data[0];
  g_feed = Feed{data + 1, size - 1, 0, size_t(1) << ((flags >> 2) & 7), false};

  SimpleHTTPClient_Config config{};
  std::strcpy(config.url, "http://127.0.0.1:1/path?q=1");
  config.callback = Done;
  config.quiet = 1;
  config.authType = flags & 3;
  std::strcpy(config.username, "user");
  std::strcpy(config.password, "pass");
  if (flags & 0x20) config.receiveCallback = Receive;
  SimpleHTTPClient* client = nullptr;
  if (SimpleHTTPClient_GETEx(&config, &client) != 0 || client == nullptr) return 0;

  // Every pass may have made a new carrier (the retry after a challenge): put the feed back.
  for (int pass = 0; pass < 100000 && !g_feed.finished; ++pass) {
    UseFeed(client);
    Platform_AdvanceManualClock(50);
    const uint64_t now = static_cast<uint64_t>(Platform_MonotonicMS());
    StateMachineWorker_Work(&now);
  }
  if (!g_feed.finished) SimpleHTTPClient_Abort(client);
  // The client frees itself on the next turn.
  for (int pass = 0; pass < 2; ++pass) {
    const uint64_t now = static_cast<uint64_t>(Platform_MonotonicMS());
    StateMachineWorker_Work(&now);
  }
  return 0;
}
