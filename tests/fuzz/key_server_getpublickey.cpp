// "GetPublicKey" replies from the key server, untrusted bytes: the owner verification's
// request for its Pending owner goes out on the auth client's session, the input is raised
// as that request's reply, and the next pass parses whatever was staged and runs the
// promotion rule. No certificate of that owner's key exists, so the owner stays Pending.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "../comm/cloud/BusQueue.h"
#include "Libs/Auth/Auth_Client.h"
#include "Libs/Bridge/BridgeHandler.h"
#include "Libs/Communication/ComPrivateKey.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/DateTimeMS.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_CloudSync.h"
#include "Libs/OwnerTrust/OwnerTrust_Steps.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/wCom/Client/CloudClient.h"
#include "Libs/wCom/Client/CloudClientNetwork.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "Libs/wCom/wComTransport.h"
#include "StackHarness.h"

namespace {

constexpr const char* kDevice = "a3d1e733-0000-0000-0000-0000000000e3";
constexpr const char* kOwner = "0a000000-0000-4000-8000-0000000000e4";

void Require(bool condition)
{
  if (!condition) std::abort();
}

// The auth client online on a stand-in session, and a device claimed by one Pending owner.
void Once()
{
  static bool done = false;
  if (done) return;
  done = true;
  fuzz_stack::Once();
  // The ownership record of a root of our own, in the harness's own working folder.
  const std::string root = std::filesystem::current_path() / "root";
  std::filesystem::create_directories(root + "/etc/vorn/certs");
  setenv("VORN_ROOT", root.c_str(), 1);
  g_SystemTimeMS_IsSet = 1;
  StateMachineWorker_Initialize();
  ComValue id = fuzz_stack::Value((std::string("UUID(") + kDevice + ")").c_str());
  Require(CloudClient_InitializeGlobal("127.0.0.1", 1, &id) == 0);
  Require(Auth_Client_InitializeGlobal() == 0);
  ComValue network = fuzz_stack::Value((std::string("UUID(") + Auth_Client_CONFIG_NETWORK + ")").c_str());
  ComValue identity = fuzz_stack::Value("STRING(Core)");
  CloudClientNetwork* net = nullptr;
  CloudClientSession* session = nullptr;
  Require(CloudClient_NewNetwork(nullptr, &network, &net) == 0);
  Require(CloudClientNetwork_OpenSession(net, &identity, nullptr, &g_AuthClient->serverId, &session) == 0);
  g_AuthClient->encryptedSession = session->session;

  ComPrivateKey priv{};
  ComPublicKey pub{};
  Require(ComPrivateKey_Initialize(&priv, nullptr, 0) == 0);
  Require(ComPrivateKey_Generate(&priv, ComKey_Size_1024, kOwner, ComKey_KeyType_Owner) == 0);
  Require(ComPublicKey_Initialize(&pub, nullptr, 0) == 0);
  Require(ComPrivateKey_ExportPublicKey(&priv, &pub) == 0);
  ComPublicKey_SetMail(&pub, "owner@example.com");
  Require(OwnerTrust_Initialize() >= 0);
  Require(OwnerTrust_AddOwner(&pub) == 0);
  ComPublicKey_Dispose(&pub);
  ComPrivateKey_Dispose(&priv);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  Once();
  wComTransport* transport = g_BridgeHandler->defaultBus->transport;
  static uint64_t now = 10000000;
  now += OwnerTrust_CloudSync_ROUND_PAUSE_MS + OwnerTrust_CloudSync_FIRST_POLL_MS;
  OwnerTrust_CloudSync_Work(now);  // the first run only schedules
  now += OwnerTrust_CloudSync_FIRST_POLL_MS;
  OwnerTrust_CloudSync_Work(now);
  auto queued = cloud_test::Queued("GetPublicKey");
  Require(!queued.empty());

  ComMessage reply{};
  Require(ComMessage_Initialize(&reply, ComMessage_Type_Response, static_cast<int>(size) + 1) == 0);
  Buffer_AddBuffer(&reply.body, data, static_cast<uint32_t>(size));
  ComMessage_EventCallback(queued.back(), ComMessage_Event_RESPONSE, &reply, now);
  ComMessage_Dispose(&reply);
  for (ComMessage* m : queued)
    wComTransport_DestroyMessage(transport, m);
  wComTransport_Work(transport, now);
  Require(cloud_test::Queued("GetPublicKey").empty());

  OwnerTrust_CloudSync_Work(now);
  OwnerTrustOwnerInfo info{};
  Require(OwnerTrust_GetOwner(0, &info) == 0 && info.state == OwnerTrust_Owner_PENDING);
  return 0;
}
