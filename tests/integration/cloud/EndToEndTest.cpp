// End to end through the stand-in router and key server: this test process is node A on our
// stack; node B is a separate process, either sim/vorn-node (our stack) or the Python peer
// in its node mode (written apart from our C++). A fetches B's master-signed key with
// "GetKey", opens an encrypted session to B and sends an owner-signed JSON request of
// incompressible text, large enough to travel compressed and segmented, to B's component
// channel. B answers with as much data, which A's callback must receive unchanged: our stack
// answers through the encrypted session the request came through, the Python peer in
// plaintext. With the router killed in the middle of a request, the request ends in its
// time-out; after the router is back and both nodes reconnected, a new request succeeds.
#include <bsd/stdlib.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "CloudStandIns.h"
#include "CloudTestKeys.h"
#include "Libs/Auth/Auth_Client.h"
#include "Libs/DateTimeMS.h"
#include "Libs/Scheduler.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/wCom/Client/CloudClient.h"
#include "Libs/wCom/Client/CloudClientNetwork.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "Libs/wCom/wComSession.h"
#include "Libs/wString.h"
#include "LogCapture.h"
#include "TestSupport.h"
#include "Peers.h"

namespace {

using cloud_test::MakeKeyPair;
using vorn_test::ChildProcess;

constexpr const char* kNodeA = "a0000000-0000-4000-8000-0000000000a1";
constexpr const char* kNodeB = "b0000000-0000-4000-8000-0000000000b1";
constexpr const char* kOwner = "0e000000-0000-4000-8000-0000000000e1";
constexpr const char* kNetwork = "e2e00000-0000-4000-8000-00000000e2e0";
constexpr const char* kChannel = "STRING(Echo)";
constexpr uint8_t kDeviceKey = 1, kOwnerKey = 2;
constexpr uint64_t kRequestTimeout = 2000;
constexpr int kRandomBytes = 2250;  // 3000 characters of base64

// Runs a block with VORN_ROOT pointing at another device root.
void UnderRoot(const std::string& root, const std::function<void()>& block)
{
  std::string old = std::getenv("VORN_ROOT") != nullptr ? std::getenv("VORN_ROOT") : "";
  setenv("VORN_ROOT", root.c_str(), 1);
  block();
  setenv("VORN_ROOT", old.c_str(), 1);
}

std::string RandomBase64()
{
  std::vector<uint8_t> bytes(kRandomBytes);
  arc4random_buf(bytes.data(), bytes.size());
  std::string text(static_cast<size_t>(base64_length(kRandomBytes)) + 1, '\0');
  text.resize(static_cast<size_t>(base64_encode_s(bytes.data(), kRandomBytes, text.data(), 0)));
  return text;
}

// What A's request callback saw.
struct Outcome {
  bool segmented = false, response = false, timeout = false, removed = false, plaintext = false, decrypted = false,
       compressed = false;
  int code = 1;
  std::string echo, node;

  static int Callback(void* user, int event, ComMessage*, ComMessage* response, uint64_t)
  {
    auto* o = static_cast<Outcome*>(user);
    if (event == ComMessage_Event_SEGMENTED) o->segmented = true;
    if (event == ComMessage_Event_TIMEOUT) o->timeout = true;
    if (event == ComMessage_Event_REMOVED) o->removed = true;
    if (event == ComMessage_Event_RESPONSE && response != nullptr) {
      o->response = true;
      o->plaintext = !response->cryptography.AES_Encrypted && !response->cryptography.AES_Decrypted;
      o->decrypted = response->cryptography.AES_Decrypted != 0;
      o->compressed = response->body.unread > 0 && Buffer_GetReadPtr(&response->body)[0] == 0;
      json_t* reply = ComMessage_ReadJSON(response);
      o->code = static_cast<int>(json_integer_value(json_object_get(reply, "code")));
      json_t* data = json_object_get(reply, "data");
      if (const char* echo = json_string_value(json_object_get(data, "echo"))) o->echo = echo;
      if (const char* node = json_string_value(json_object_get(data, "node"))) o->node = node;
      json_decref(reply);
    }
    return ComMessage_EventResult_PASS;
  }
};

class EndToEndTest : public ::testing::Test {
protected:
  vorn_test::TempRoot root_;  // node A's device root
  cloud_test::CloudStandIns standIns_{root_.base()};
  const uint16_t port_ = standIns_.port;
  ChildProcess& router_ = standIns_.router;
  ChildProcess& server_ = standIns_.server;
  ChildProcess nodeB_;
  const std::string& serverRoot_ = standIns_.serverRoot;
  const std::string& masterDer_ = standIns_.masterDer;
  const std::string& masterPublic_ = standIns_.masterPublic;
  std::string bRoot_ = root_.base() + "/b";
  std::string nodeADer_ = root_.base() + "/a.der";
  std::string ownerDer_ = root_.base() + "/owner.der";
  ComPrivateKey* owner_ = nullptr;
  CloudClientSession* session_ = nullptr;

  void SetUp() override
  {
    ASSERT_TRUE(standIns_.MakeMaster({root_.root(), bRoot_}));
    ComPublicKey_SetMasterKeyPath(nullptr);

    // A's device key, registered with the key server; the owner's key, held by A.
    MakeKeyPair(kNodeA, ComKey_Size_1024, kDeviceKey, ComKey_Form_Public, nodeADer_);
    MakeKeyPair(kOwner, ComKey_Size_1024, kOwnerKey, ComKey_Form_Public, ownerDer_);
    Register(root_.device(ComPublicKey_GetPath(kNodeA)), kNodeA);
    ASSERT_EQ(ComPrivateKey_InitializePtr(kOwner, 0, &owner_), 1);

    ASSERT_TRUE(standIns_.StartRouter());
    ASSERT_TRUE(standIns_.StartServer()) << server_.Output();
    // The auth server's key is pinned on both nodes already: fetching it with "PubKey" is
    // the key server test's business.
    const std::string serverKey = vorn_test::ReadFile(serverRoot_ + ComPublicKey_GetPath(Auth_Client_CONFIG_SERVERID));
    vorn_test::WriteFile(root_.device(ComPublicKey_GetPath(Auth_Client_CONFIG_SERVERID)), serverKey);
    vorn_test::WriteFile(bRoot_ + ComPublicKey_GetPath(Auth_Client_CONFIG_SERVERID), serverKey);

    StateMachineWorker_Initialize();
    Scheduler_Initialize();
    ComValue id = Value(std::string("UUID(") + kNodeA + ")");
    ASSERT_EQ(CloudClient_InitializeGlobal("127.0.0.1", port_, &id), 0);
    ASSERT_EQ(Auth_Client_InitializeGlobal(), 0);
    ASSERT_EQ(Auth_Client_AddKey(kNodeA, kDeviceKey, nullptr), 0);
  }

  void TearDown() override
  {
    nodeB_.Stop();
    ComPrivateKey_DisposePtr(&owner_);
    Auth_Client_DisposeGlobal();
    CloudClient_DisposeGlobal();
    Scheduler_Dispose();
    StateMachineWorker_Dispose();
  }

  static ComValue Value(const std::string& text)
  {
    ComValue v;
    ComValue_Clear(&v);
    ComValue_Parse(text.c_str(), &v);
    return v;
  }

  // The key server's master-signed copy of a node's public record.
  void Register(const std::string& publicFile, const char* id)
  {
    ChildProcess keytool;
    ASSERT_TRUE(keytool.Start({vorn_test::BinaryPath("sim/vorn-keytool"), "sign", masterDer_, masterPublic_, publicFile,
                               serverRoot_ + ComPublicKey_GetPath(id)}));
    ASSERT_EQ(keytool.Wait(), 0);
  }

  // B's key pair in B's own root (the private half also as DER when derFile is given).
  void MakeNodeBKey(const std::string& derFile)
  {
    UnderRoot(bRoot_, [&] { MakeKeyPair(kNodeB, ComKey_Size_1024, kDeviceKey, ComKey_Form_Private, derFile); });
    Register(bRoot_ + ComPublicKey_GetPath(kNodeB), kNodeB);
  }

  void Pump()
  {
    uint64_t now = SystemMonotonicMS(nullptr);
    StateMachineWorker_Work(&now);
    router_.Poll();
    server_.Poll();
    nodeB_.Poll();
  }

  bool PumpUntil(const std::function<bool()>& done, int ms)
  {
    return vorn_test::WaitUntil(done, ms, [this] { Pump(); });
  }

  // Sends the request on A's session to B's component channel, owner-signed unless told not.
  bool Send(const std::string& text, Outcome* outcome, bool signedByOwner = true)
  {
    json_t* body = json_pack("{s:s}", "data", text.c_str());
    ComMessage* m = nullptr;
    int rc = wComSession_CreateJSONMessage(session_->session, nullptr, ComMessage_Type_Request, "echo", body, &m);
    json_decref(body);
    if (rc != 0) return false;
    m->channel = Value(kChannel);
    rc = signedByOwner ? wComSession_SendSignedMessage(session_->session, owner_, m, kRequestTimeout, 1,
                                                       Outcome::Callback, outcome)
                       : wComSession_SendMessage(session_->session, m, kRequestTimeout, 1, Outcome::Callback, outcome);
    if (rc != 0) wComSession_DestroyMessage(session_->session, m);
    return rc == 0;
  }

  bool Encrypted() const
  {
    return session_->session->encryptionState == 3 && session_->session->encryptedChild != nullptr;
  }

  // A online with the key server, B's master-signed key fetched with "GetKey", B ready.
  void OnlineWithKeyOfB()
  {
    ASSERT_TRUE(PumpUntil([] { return g_AuthClient->encryptedSession != nullptr; }, 15000)) << server_.Output();
    Auth_ClientKey* entryB = nullptr;
    ASSERT_EQ(Auth_Client_AddKey(kNodeB, wComSession_KEY_TAG, &entryB), 0);
    ASSERT_TRUE(PumpUntil([entryB] { return entryB->publicKey != nullptr && entryB->publicKey->isSigned; }, 10000))
        << server_.Output();
    EXPECT_NE(server_.Output().find(std::string("getkey ") + kNodeB + " found"), std::string::npos);
    ChildProcess verify;
    ASSERT_TRUE(verify.Start({vorn_test::BinaryPath("sim/vorn-keytool"), "verify", masterPublic_,
                              root_.device(ComPublicKey_GetPath(kNodeB))}));
    EXPECT_EQ(verify.Wait(), 0);
    ASSERT_TRUE(nodeB_.WaitFor("ready", 20000, [this] { Pump(); })) << nodeB_.Output();
  }

  // The encrypted session from A to B.
  void EncryptToB()
  {
    CloudClientNetwork* network = nullptr;
    ComValue networkId = Value(std::string("UUID(") + kNetwork + ")");
    ComValue identity = Value("STRING(Core)");
    ComValue remote = Value(std::string("UUID(") + kNodeB + ")");
    ASSERT_EQ(CloudClient_NewNetwork(nullptr, &networkId, &network), 0);
    ASSERT_EQ(CloudClientNetwork_OpenSession(network, &identity, nullptr, &remote, &session_), 0);
    ASSERT_EQ(wComSession_Encrypt(session_->session), 0);
    ASSERT_TRUE(PumpUntil([this] { return Encrypted(); }, 15000)) << nodeB_.Output();
  }

  // The whole run against a started B that prints `requestLine` for an accepted request and
  // answers encrypted or in plaintext.
  void RunAgainstNodeB(const std::string& nodeName, const std::string& requestLine, bool encryptedAnswer)
  {
    ASSERT_NO_FATAL_FAILURE(OnlineWithKeyOfB());
    ASSERT_NO_FATAL_FAILURE(EncryptToB());

    // One request through: compressed, segmented both ways.
    const std::string text = RandomBase64();
    Outcome first;
    ASSERT_TRUE(Send(text, &first));
    ASSERT_TRUE(PumpUntil([&first] { return first.removed; }, 10000)) << nodeB_.Output();
    EXPECT_TRUE(first.segmented);
    ASSERT_TRUE(first.response) << nodeB_.Output();
    EXPECT_EQ(first.code, 0);
    EXPECT_EQ(first.decrypted, encryptedAnswer);
    EXPECT_EQ(first.plaintext, !encryptedAnswer);
    EXPECT_TRUE(first.compressed);
    EXPECT_EQ(first.node, nodeName);
    EXPECT_EQ(first.echo.size(), text.size());
    EXPECT_TRUE(first.echo == text);
    EXPECT_EQ(nodeB_.Count(requestLine), 1u) << nodeB_.Output();

    // Encrypted but not owner-signed: B's component refuses it.
    Outcome unsigned_;
    ASSERT_TRUE(Send("not signed", &unsigned_, false));
    ASSERT_TRUE(PumpUntil([&unsigned_] { return unsigned_.removed; }, 10000));
    ASSERT_TRUE(unsigned_.response);
    EXPECT_EQ(unsigned_.code, -403);
    EXPECT_EQ(nodeB_.Count("request decrypted=1 validated=0 signer=00000000-0000-0000-0000-000000000000 bytes=10"), 1u)
        << nodeB_.Output();

    // The router dies while the next request is under way: it ends in its time-out.
    Outcome cut;
    ASSERT_TRUE(Send(RandomBase64(), &cut));
    ASSERT_TRUE(PumpUntil([&cut] { return cut.segmented; }, 2000));
    router_.Stop();
    uint64_t cutAt = vorn_test::RealMS();
    ASSERT_TRUE(PumpUntil([&cut] { return cut.removed; }, 10000));
    EXPECT_TRUE(cut.timeout);
    EXPECT_FALSE(cut.response);
    EXPECT_GE(vorn_test::RealMS() - cutAt, kRequestTimeout);

    // The router comes back; A, B and the key server reconnect, and a new request goes
    // through (a request sent while a stale encrypted session was still being replaced may
    // time out first).
    ASSERT_TRUE(standIns_.StartRouter());
    ASSERT_TRUE(router_.WaitFor("connected 3", 15000, [this] { Pump(); })) << router_.Output();
    Outcome again;
    bool through = false;
    for (int attempt = 0; attempt < 4 && !through; ++attempt) {
      ASSERT_TRUE(PumpUntil([this] { return Encrypted(); }, 15000));
      again = Outcome{};
      ASSERT_TRUE(Send(text, &again));
      ASSERT_TRUE(PumpUntil([&again] { return again.removed; }, 10000));
      through = again.response;
    }
    ASSERT_TRUE(through) << nodeB_.Output();
    EXPECT_EQ(again.code, 0);
    EXPECT_TRUE(again.echo == text);
    EXPECT_EQ(nodeB_.Count(requestLine), 2u) << nodeB_.Output();
  }
};

TEST_F(EndToEndTest, NodeOnOurStack)
{
  MakeNodeBKey(root_.base() + "/b.der");
  ASSERT_TRUE(nodeB_.Start({vorn_test::BinaryPath("sim/vorn-node"), std::to_string(port_), bRoot_, kNodeB, kNetwork,
                            kChannel, kOwner, ownerDer_, kNodeA}));
  RunAgainstNodeB("vorn-node", std::string("request decrypted=1 validated=1 signer=") + kOwner + " bytes=3000", true);
}

TEST_F(EndToEndTest, PythonNode)
{
  VORN_REQUIRE_PEER(vorn_test::PythonHas({"cryptography"}), "/usr/bin/python3 with python3-cryptography");
  const std::string bDer = root_.base() + "/b.der";
  MakeNodeBKey(bDer);
  std::string script = std::string(VORN_SOURCE_DIR) + "/sim/wcom_peer/wcom_peer.py";
  ASSERT_TRUE(nodeB_.Start({"/usr/bin/python3", "-u", script, "--serve", "--connect",
                            "127.0.0.1:" + std::to_string(port_), "--network", kNetwork, "--id", kNodeB, "--key", bDer,
                            "--trust", std::string(kNodeA) + "=" + nodeADer_, "--owner",
                            std::string(kOwner) + "=" + ownerDer_, "--channel-text", "Echo"}));
  RunAgainstNodeB("python", std::string("request decrypted=1 validated=1 signer=") + kOwner + " bytes=3000", false);
}

// A hostile node on the router answers A's "GetKey" for B first, in plaintext and in the key
// server's name, with a key of its own: A keeps B's master-signed key, and its session to B
// still encrypts to B.
TEST_F(EndToEndTest, ASpoofedPlaintextKeyDoesNotReplaceTheHeldOne)
{
  VORN_REQUIRE_PEER(vorn_test::PythonHas({"cryptography"}), "/usr/bin/python3 with python3-cryptography");
  MakeNodeBKey(root_.base() + "/b.der");
  ASSERT_TRUE(nodeB_.Start({vorn_test::BinaryPath("sim/vorn-node"), std::to_string(port_), bRoot_, kNodeB, kNetwork,
                            kChannel, kOwner, ownerDer_, kNodeA}));
  ASSERT_NO_FATAL_FAILURE(OnlineWithKeyOfB());
  const std::string genuine = vorn_test::ReadFile(root_.device(ComPublicKey_GetPath(kNodeB)));

  // The forged record: B's id, another key, unsigned.
  ComPrivateKey* forged = nullptr;
  ComPublicKey* forgedPublic = nullptr;
  std::vector<uint8_t> blob(4096);
  size_t length = blob.size();
  ASSERT_GE(ComPrivateKey_InitializePtr(nullptr, 0, &forged), 0);
  ASSERT_EQ(ComPrivateKey_Generate(forged, ComKey_Size_1024, kNodeB, kDeviceKey), 0);
  ASSERT_GE(ComPublicKey_InitializePtr(nullptr, 0, &forgedPublic), 0);
  ASSERT_EQ(ComPrivateKey_ExportPublicKey(forged, forgedPublic), 0);
  ASSERT_GT(ComPublicKey_ToBytes(forgedPublic, blob.data(), &length), 0);
  ComPublicKey_DisposePtr(&forgedPublic);
  ComPrivateKey_DisposePtr(&forged);
  const std::string forgedFile = root_.base() + "/forged.public";
  vorn_test::WriteFile(forgedFile, std::string(blob.begin(), blob.begin() + static_cast<long>(length)));

  // Only the hostile node answers the next "GetKey" for B.
  ChildProcess attacker;
  const std::string script = std::string(VORN_SOURCE_DIR) + "/sim/wcom_peer/wcom_peer.py";
  ASSERT_TRUE(attacker.Start({"/usr/bin/python3", "-u", script, "--connect", "127.0.0.1:" + std::to_string(port_),
                              "--spoof-getkey", forgedFile}));
  ASSERT_TRUE(attacker.WaitFor("ready", 10000, [this] { Pump(); })) << attacker.Output();
  server_.Stop();
  vorn_test::LogCapture log;
  Auth_ClientKey* entryB = nullptr;
  ASSERT_EQ(Auth_Client_GetKey(kNodeB, &entryB), 0);
  ASSERT_TRUE(PumpUntil([entryB] { return entryB->state == 0; }, 10000));
  entryB->lastRequest = 0;
  ASSERT_TRUE(PumpUntil([&] { return log.has(std::string("refusing a plaintext copy of ") + kNodeB); }, 10000))
      << attacker.Output();
  attacker.Poll();
  EXPECT_NE(attacker.Output().find("spoofed GetKey"), std::string::npos) << attacker.Output();
  EXPECT_EQ(vorn_test::ReadFile(root_.device(ComPublicKey_GetPath(kNodeB))), genuine);

  // B can read what A encrypts to it.
  ASSERT_NO_FATAL_FAILURE(EncryptToB());
  Outcome answer;
  ASSERT_TRUE(Send("still B", &answer));
  ASSERT_TRUE(PumpUntil([&answer] { return answer.removed; }, 10000)) << nodeB_.Output();
  ASSERT_TRUE(answer.response) << nodeB_.Output();
  EXPECT_EQ(answer.code, 0);
  EXPECT_EQ(answer.echo, "still B");
  attacker.Stop();
}

}  // namespace
