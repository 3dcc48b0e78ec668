// The router's wire format against a node that is not our C++: the Python peer
// (sim/wcom_peer/wcom_peer.py) connects to the stand-in router as a second node beside a
// process on our stack, opens an encrypted session to it through the router and sends a
// JSON request that our side answers.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "NetPeers.h"
#include "CloudTestKeys.h"
#include "Libs/Auth/Auth_Client.h"
#include "Libs/DateTimeMS.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/wCom/Client/CloudClient.h"
#include "Libs/wCom/Client/CloudClientNetwork.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "TestSupport.h"
#include "Peers.h"

namespace {

using vorn_test::ChildProcess;
constexpr const char* kNode = "bbbbbbbb-0000-4000-8000-0000000000b2";
constexpr const char* kPeer = "9eee0000-0000-4000-8000-0000000000e1";
constexpr const char* kNetwork = "7a1e0000-0000-4000-8000-00000000c10d";

struct Handler {
  std::vector<std::string> bodies;
  std::vector<uint8_t> aes;
  static int Json(void* user, ComMessage* m, json_t* body, json_t** reply, uint64_t)
  {
    auto* h = static_cast<Handler*>(user);
    char* text = json_dumps(body, JSON_COMPACT);
    h->bodies.emplace_back(text);
    free(text);
    h->aes.push_back(m->cryptography.AES_Decrypted);
    *reply = json_pack("{s:s}", "seen", "yes");
    return 0;
  }
};

TEST(PythonPeerRouterTest, PythonNodeTalksThroughTheRouter)
{
  VORN_REQUIRE_PEER(vorn_test::PythonHas({"cryptography"}), "/usr/bin/python3 with python3-cryptography");
  vorn_test::TempRoot root;
  ASSERT_EQ(ComKey_CreateKeyStore(), 0);
  std::string nodeDer = root.work() + "/node.der", peerDer = root.work() + "/peer.der";
  cloud_test::MakeKeyPair(kNode, ComKey_Size_2048, 1, ComKey_Form_Public, nodeDer);
  cloud_test::MakeKeyPair(kPeer, ComKey_Size_1024, 1, ComKey_Form_Private, peerDer);

  uint16_t port = net_test::FreePort(SOCK_STREAM);
  ChildProcess router, peer;
  ASSERT_TRUE(router.Start({vorn_test::BinaryPath("sim/cloud-router"), std::to_string(port)}));
  ASSERT_TRUE(router.WaitFor("listening", 20000));

  StateMachineWorker_Initialize();
  ComValue id, network, identity, channel;
  ComValue_Clear(&id);
  ComValue_Clear(&network);
  ComValue_Clear(&identity);
  ComValue_Clear(&channel);
  ComValue_Parse((std::string("UUID(") + kNode + ")").c_str(), &id);
  ComValue_Parse((std::string("UUID(") + kNetwork + ")").c_str(), &network);
  ComValue_Parse("STRING(Core)", &identity);
  ComValue_Parse("UI8(0)", &channel);
  ASSERT_EQ(CloudClient_InitializeGlobal("127.0.0.1", port, &id), 0);
  ASSERT_EQ(Auth_Client_AddKey(kNode, 1, nullptr), 0);
  CloudClientNetwork* net = nullptr;
  ASSERT_EQ(CloudClient_NewNetwork(nullptr, &network, &net), 0);
  CloudClientSession* session = nullptr;
  ASSERT_EQ(CloudClientNetwork_OpenSession(net, &identity, &channel, nullptr, &session), 0);
  Handler handler;
  CloudClientSession_OnMessage(session, &handler, Handler::Json);
  auto pump = [] {
    uint64_t now = SystemMonotonicMS(nullptr);
    StateMachineWorker_Work(&now);
  };
  ASSERT_TRUE(router.WaitFor("connected 1", 5000, pump));

  std::string script = std::string(VORN_SOURCE_DIR) + "/sim/wcom_peer/wcom_peer.py";
  ASSERT_TRUE(peer.Start({"/usr/bin/python3", script, "--connect", "127.0.0.1:" + std::to_string(port), "--server-id",
                          kNode, "--server-key", nodeDer, "--network", kNetwork, "--id", kPeer, "--key", peerDer,
                          "--request", R"({"question":42})", "--timeout", "20"}));
  EXPECT_TRUE(peer.WaitFor(R"("seen":"yes")", 25000, pump)) << peer.Output();
  ASSERT_EQ(handler.bodies.size(), 1u);
  EXPECT_EQ(handler.bodies[0], R"({"question":42})");
  EXPECT_EQ(handler.aes[0], 1);
  peer.Stop();
  router.Stop();
  // The auth client's network lives on the cloud client: it goes first.
  Auth_Client_DisposeGlobal();
  CloudClient_DisposeGlobal();
  StateMachineWorker_Dispose();
}

}  // namespace
