// What the stand-ins on our stack share: value texts, files named on their command line,
// their key pair, the cloud client to the stand-in router, a session on a cloud network,
// and the pass of their main loop.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Libs/Communication/ComPrivateKey.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/DateTimeMS.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/wCom/Client/CloudClient.h"
#include "Libs/wCom/Client/CloudClientNetwork.h"
#include "Libs/wCom/Client/CloudClientSession.h"

namespace sim {

// The value of a text form such as "STRING(Core)"; NONE when it does not parse.
inline ComValue Value(const std::string& text)
{
  ComValue v;
  ComValue_Clear(&v);
  ComValue_Parse(text.c_str(), &v);
  return v;
}

// The UUID value of a bare uuid text.
inline ComValue Uuid(const std::string& id) { return Value("UUID(" + id + ")"); }

// A port argument: 1 to 65535, else 0.
inline uint16_t Port(const char* text)
{
  char* end = nullptr;
  const long port = std::strtol(text, &end, 10);
  return end != text && *end == '\0' && port >= 1 && port <= 65535 ? static_cast<uint16_t>(port) : 0;
}

// A whole file named on the command line (a path of this machine, not a device path).
inline std::vector<uint8_t> ReadBytes(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The 1024-bit device key pair of the id in the device root's key store, made on first use;
// the new public record goes to the store through `store` (a save, or a signing save).
inline bool EnsureKeyPair(const char* id, int (*store)(ComPublicKey*))
{
  ComPrivateKey* priv = nullptr;
  const int loaded = ComPrivateKey_InitializePtr(id, 0, &priv);
  bool ok = loaded >= 0;
  if (loaded == 0) {
    ComPublicKey* pub = nullptr;
    ok = ComPrivateKey_Generate(priv, ComKey_Size_1024, id, ComKey_KeyType_Device) == 0 &&
         ComPrivateKey_Save(priv) == 0 && ComPublicKey_InitializePtr(nullptr, 0, &pub) >= 0 &&
         ComPrivateKey_ExportPublicKey(priv, pub) == 0 && store(pub) == 0;
    ComPublicKey_DisposePtr(&pub);
  }
  ComPrivateKey_DisposePtr(&priv);
  return ok;
}

// The process's cloud client to the router at host:port under that device uuid.
inline bool ConnectRouter(const std::string& host, uint16_t port, const std::string& deviceId)
{
  const ComValue id = Uuid(deviceId);
  return CloudClient_InitializeGlobal(host.c_str(), port, &id) == 0;
}

// A session on the cloud network of that uuid (opened when the client has none yet); none
// on failure.
inline CloudClientSession* OpenSession(const std::string& networkId, const ComValue& identity, const ComValue* channel,
                                       const ComValue* remote)
{
  const ComValue id = Uuid(networkId);
  CloudClientNetwork* network = nullptr;
  CloudClientSession* session = nullptr;
  if (CloudClient_GetNetwork(nullptr, &id, &network) != 0 && CloudClient_NewNetwork(nullptr, &id, &network) != 0)
    return nullptr;
  if (CloudClientNetwork_OpenSession(network, &identity, channel, remote, &session) != 0) return nullptr;
  return session;
}

// One pass of the worker, then a millisecond's rest.
inline void Pass()
{
  uint64_t now = SystemMonotonicMS(nullptr);
  StateMachineWorker_Work(&now);
  ::usleep(1000);
}

}  // namespace sim
