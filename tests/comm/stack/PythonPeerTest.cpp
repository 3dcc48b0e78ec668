// Against a peer that is not our C++: sim/wcom_peer/wcom_peer.py (Python's standard library
// and python3-cryptography) speaks "Encrypt" over a socket pair with a signed, RSA-encrypted
// key, then sends an AES-encrypted JSON request; the controller's stack serves it with an
// answer that goes back encrypted, compressed and segmented, which the peer reads.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "Libs/Auth/Auth_Client.h"
#include "Libs/Communication/ComPrivateKey.h"
#include "Libs/Communication/ComPublicKey.h"
#include "ChildProcess.h"
#include "Libs/wCom/DataLink.h"
#include "StackFixture.h"
#include "Peers.h"

namespace {

using stack_test::Parse;
using stack_test::Str;

constexpr const char* kServer = "bbbbbbbb-0000-4000-8000-0000000000b2";
constexpr const char* kPeer = "9eee0000-0000-4000-8000-0000000000e1";

// 1500 characters that compress poorly: the answer needs several frames.
const std::string& Pad()
{
  static const std::string pad = [] {
    std::string text;
    uint32_t x = 2463534242u;
    for (int i = 0; i < 1500; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      text += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[x % 64];
    }
    return text;
  }();
  return pad;
}

struct Handler {
  std::vector<std::string> bodies;
  std::vector<uint8_t> aes, validated;
  std::vector<std::string> signers;
  static int Json(void* user, ComMessage* m, json_t* body, json_t** reply, uint64_t)
  {
    auto* h = static_cast<Handler*>(user);
    char* text = json_dumps(body, JSON_COMPACT);
    h->bodies.emplace_back(text);
    free(text);
    h->aes.push_back(m->cryptography.AES_Decrypted);
    h->validated.push_back(m->cryptography.RSA_Validated);
    char signer[37];
    uuid_ToString(m->cryptography.signer, signer);
    h->signers.emplace_back(signer);
    *reply = json_pack("{s:s, s:s}", "seen", "yes", "pad", Pad().c_str());
    return 200;
  }
};

TEST(PythonPeerTest, EncryptAndEncryptedRequestFromAnotherImplementation)
{
  VORN_REQUIRE_PEER(vorn_test::PythonHas({"cryptography"}), "/usr/bin/python3 with python3-cryptography");
  vorn_test::TempRoot root;
  vorn_test::ManualClock clock(1767225600000, 1000000);
  std::filesystem::create_directories(root.device("/etc/vorn/certs"));
  std::string serverDer = root.work() + "/server.der", peerDer = root.work() + "/peer.der";
  // The signed "Encrypt" must fit one frame: the peer does not segment.
  std::vector<uint8_t> der;
  stack_test::MakeKeyPair(kServer, ComKey_Size_2048, true, ComKey_Form_Public, &der);
  std::ofstream(serverDer, std::ios::binary)
      .write(reinterpret_cast<const char*>(der.data()), static_cast<long>(der.size()));
  stack_test::MakeKeyPair(kPeer, ComKey_Size_1024, true, ComKey_Form_Private, &der);
  std::ofstream(peerDer, std::ios::binary)
      .write(reinterpret_cast<const char*>(der.data()), static_cast<long>(der.size()));
  ASSERT_EQ(Auth_Client_AddKey(kServer, 1, nullptr), 0);

  stack_test::Stack stack;
  stack.Open();
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  DataLink link;
  stack_test::JoinDataLink(stack, link, &fds[0]);

  ComValue network = Parse("UUID(0511f1e8-1169-4bcb-a59b-a6ef7c3eeb38)");
  ComValue own = Parse((std::string("UUID(") + kServer + ")").c_str());
  wComDevice* device = nullptr;
  ASSERT_EQ(wComTransport_CreateDevice(stack.transport(), &own, &network, &device), 0);
  ComValue function = Str("Core"), channel = Parse("UI8(0)");
  wComSession* session = nullptr;
  ASSERT_EQ(wComDevice_CreateSession(device, nullptr, &function, &channel, nullptr, &session), 0);
  Handler handler;
  session->user = &handler;
  session->jsonHandler = Handler::Json;

  // The peer gets the other end as a descriptor of its own; ours stays with the test.
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  vorn_test::ChildProcess peer;
  vorn_test::ChildProcess::Options options;
  options.in = vorn_test::ChildProcess::kInherit;
  ASSERT_TRUE(peer.Start({"/usr/bin/python3", std::string(VORN_SOURCE_DIR) + "/sim/wcom_peer/wcom_peer.py", "--fd",
                          std::to_string(fds[1]), "--server-id", kServer, "--server-key", serverDer, "--id", kPeer,
                          "--key", peerDer, "--request", R"({"question":42})", "--timeout", "20"},
                         options));
  close(fds[1]);

  const int status = peer.WaitExit(30000, [&] {
    uint64_t now = SystemMonotonicMS(nullptr);
    Bridge_Work(stack.bus, now);
    DataLink_Work(&link, now);
    clock.advance(5);
  });
  const std::string& printed = peer.Output();

  ASSERT_NE(status, -1) << "the peer ends by itself";
  EXPECT_EQ(status, 0);
  ASSERT_EQ(handler.bodies.size(), 1u);
  EXPECT_EQ(handler.bodies[0], R"({"question":42})");
  EXPECT_EQ(handler.aes[0], 1);
  EXPECT_EQ(handler.validated[0], 0);  // the request itself is not signed, only "Encrypt" was
  EXPECT_EQ(session->encryptedChildren.count, 1);
  EXPECT_NE(printed.find(R"("code":200)"), std::string::npos) << printed;
  EXPECT_NE(printed.find(R"("seen":"yes")"), std::string::npos) << printed;
  EXPECT_NE(printed.find(Pad()), std::string::npos) << printed;

  while (device->sessions.count > 0)
    wComSession_Dispose(static_cast<wComSession*>(device->sessions.first->item));
  DataLink_Dispose(&link);
  stack.Close();
  close(fds[0]);
  Auth_Client_DisposeGlobal();
}

}  // namespace
