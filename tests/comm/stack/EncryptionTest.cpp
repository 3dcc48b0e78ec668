// Session encryption and signatures between two whole stacks: the "Encrypt" handshake in
// both roles, AES bodies, expiry and release, "PubKey", "Sign", owner signatures and the
// caps on encrypted children and on key entries for unknown signers.
#include <cstring>
#include <filesystem>

#include "Libs/Auth/Auth_Client.h"
#include "Libs/Communication/ComPrivateKey.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/Encryption/EMC_AESEncryption.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "OwnerRecords.h"
#include "Libs/sha256.h"
#include "LogCapture.h"
#include "StackFixture.h"

namespace {

using stack_test::MakeKeyPair;
using stack_test::Parse;
using stack_test::Recorder;
using stack_test::Str;

constexpr const char* kNetwork = "UUID(0511f1e8-1169-4bcb-a59b-a6ef7c3eeb38)";
constexpr const char* kIdA = "aaaaaaaa-0000-4000-8000-00000000000a";
constexpr const char* kIdB = "bbbbbbbb-0000-4000-8000-00000000000b";
constexpr const char* kIdBig = "dddddddd-0000-4000-8000-00000000000d";

ComValue UuidValue(const char* text) { return Parse((std::string("UUID(") + text + ")").c_str()); }

// Key pairs are made once: A and B with 1024 bits, one node with 2048 bits.
struct Keys {
  vorn_test::TempRoot* root = nullptr;
  std::vector<uint8_t> derA;  // A's public key, DER
};
Keys s_keys;

// Counts session events per key.
struct Events {
  std::vector<int> keys;
  int result = 0;  // returned for event 0
  static int Hook(EventHooks*, int key, EventHook* hook, void*)
  {
    auto* e = static_cast<Events*>(hook->userData);
    e->keys.push_back(key);
    return key == wComSession_Event_NEW_ENCRYPTED_CHILD ? e->result : 0;
  }
  int Count(int key) const { return static_cast<int>(std::count(keys.begin(), keys.end(), key)); }
};

struct Handler {
  int code = 1;
  std::vector<uint8_t> aes, validated;
  std::vector<std::string> signers;
  static int Json(void* user, ComMessage* m, json_t*, json_t** reply, uint64_t)
  {
    auto* h = static_cast<Handler*>(user);
    h->aes.push_back(m->cryptography.AES_Decrypted);
    h->validated.push_back(m->cryptography.RSA_Validated);
    char text[37];
    uuid_ToString(m->cryptography.signer, text);
    h->signers.emplace_back(text);
    *reply = json_string("secret");
    return h->code;
  }
};

class EncryptionTest : public stack_test::StackPair {
protected:
  static void SetUpTestSuite()
  {
    s_keys.root = new vorn_test::TempRoot();
    std::filesystem::create_directories(s_keys.root->device("/etc/vorn/certs"));
    MakeKeyPair(kIdA, ComKey_Size_1024, true, ComKey_Form_Public, &s_keys.derA);
    MakeKeyPair(kIdB, ComKey_Size_1024, true);
    MakeKeyPair(kIdBig, ComKey_Size_2048, true);
  }
  static void TearDownTestSuite()
  {
    delete s_keys.root;
    s_keys.root = nullptr;
  }

  wComDevice* devA_ = nullptr;
  wComDevice* devB_ = nullptr;
  wComSession* client_ = nullptr;
  wComSession* server_ = nullptr;
  Events clientEvents_, serverEvents_;
  Handler handler_;

  void SetUp() override
  {
    StackPair::SetUp();
    ComValue network = Parse(kNetwork), idA = UuidValue(kIdA), idB = UuidValue(kIdB);
    ASSERT_EQ(wComTransport_CreateDevice(a_.transport(), &idA, &network, &devA_), 0);
    ASSERT_EQ(wComTransport_CreateDevice(b_.transport(), &idB, &network, &devB_), 0);
    ComValue function = Str("Core"), channel = Parse("UI8(0)");
    ASSERT_EQ(wComDevice_CreateSession(devA_, nullptr, &function, &channel, &idB, &client_), 0);
    ASSERT_EQ(wComDevice_CreateSession(devB_, nullptr, &function, &channel, nullptr, &server_), 0);
    server_->user = &handler_;
    server_->jsonHandler = Handler::Json;
    EventHooks_Hook(&client_->hooks, &clientEvents_, Events::Hook);
    EventHooks_Hook(&server_->hooks, &serverEvents_, Events::Hook);
    // The device registers its own key with the key entries at start.
    ASSERT_EQ(Auth_Client_AddKey(kIdA, 1, nullptr), 0);
    ASSERT_EQ(Auth_Client_AddKey(kIdB, 1, nullptr), 0);
  }
  void TearDown() override
  {
    StackPair::TearDown();
    Auth_Client_DisposeGlobal();
    OwnerTrust_Dispose();
  }

  void Handshake()
  {
    ASSERT_EQ(wComSession_Encrypt(client_), 0);
    Pump(500);
    ASSERT_EQ(client_->encryptionState, wComSession_Crypt_HAS_CHILD);
    ASSERT_NE(client_->encryptedChild, nullptr);
  }

  void Send(uint32_t type, const char* method, Recorder& r)
  {
    json_t* v = json_object();
    ComMessage* m = nullptr;
    ASSERT_EQ(wComSession_CreateJSONMessage(client_, nullptr, type, method, v, &m), 0);
    json_decref(v);
    ASSERT_EQ(wComSession_SendMessage(client_, m, 3000, 1, Recorder::Callback, &r), 0);
  }
};

TEST_F(EncryptionTest, HandshakeInBothRolesAndAnEncryptedRequest)
{
  Handshake();
  EXPECT_EQ(clientEvents_.Count(wComSession_Event_ENCRYPTED), 1);
  EXPECT_EQ(serverEvents_.Count(wComSession_Event_NEW_ENCRYPTED_CHILD), 1);
  ASSERT_EQ(server_->encryptedChildren.count, 1);
  auto* serverChild = static_cast<wComSession*>(server_->encryptedChildren.first->item);
  EXPECT_EQ(serverChild->encryptionState, wComSession_Crypt_ENCRYPTED);
  EXPECT_EQ(stack_test::Text(serverChild->identity), stack_test::Text(client_->encryptedChild->identity));
  EXPECT_EQ(std::memcmp(serverChild->activeKey, client_->encryptedChild->activeKey, 32), 0);

  // The request travels AES-encrypted and reaches the parent's handler decrypted, signed
  // by nobody; the parent session's answer goes back through the encrypted child.
  bool sawCipher = false, sawSecret = false;
  auto has = [](const std::vector<uint8_t>& bytes, const char* text) {
    return std::search(bytes.begin(), bytes.end(), text, text + std::strlen(text)) != bytes.end();
  };
  filter_ = [&](std::vector<uint8_t>& bytes, bool aToB) {
    sawCipher = sawCipher || (aToB && has(bytes, "call"));
    sawSecret = sawSecret || (!aToB && has(bytes, "secret"));
    return true;
  };
  Recorder r;
  Send(ComMessage_Type_Request, "call", r);
  Pump(500);
  ASSERT_EQ(handler_.aes.size(), 1u);
  EXPECT_EQ(handler_.aes[0], 1);
  EXPECT_TRUE(sawCipher);  // the method travels in the header, the body does not
  EXPECT_FALSE(sawSecret);
  ASSERT_EQ(r.Count(ComMessage_Event_RESPONSE), 1);
  EXPECT_EQ(r.Find(ComMessage_Event_RESPONSE).otherJson, R"({"code":1,"data":"secret"})");
  EXPECT_EQ(r.Find(ComMessage_Event_RESPONSE).otherAesDecrypted, 1);
}

// A handler that answers later answers through the encrypted child the request came
// through; once that child is gone there is no answer at all, never one in plaintext.
TEST_F(EncryptionTest, AnAnswerGivenLaterGoesEncryptedOrNotAtAll)
{
  struct Later {
    std::vector<ComMessage*> kept;
    static int Json(void* user, ComMessage* m, json_t*, json_t**, uint64_t)
    {
      ComMessage* copy = nullptr;
      if (ComMessage_InitializePtr(m->type, -1, &copy) == 0 && ComMessage_Copy(copy, m) == 0)
        static_cast<Later*>(user)->kept.push_back(copy);
      return 0;  // answered later
    }
    ~Later()
    {
      for (ComMessage* m : kept)
        ComMessage_DisposePtr(&m);
    }
  } later;
  server_->user = &later;
  server_->jsonHandler = Later::Json;
  Handshake();
  bool sawSecret = false;
  filter_ = [&](std::vector<uint8_t>& bytes, bool aToB) {
    const char* secret = "secret";
    sawSecret = sawSecret || (!aToB && std::search(bytes.begin(), bytes.end(), secret, secret + 6) != bytes.end());
    return true;
  };
  auto answer = [&](ComMessage* request) {
    json_t* body = json_pack("{s:i, s:s}", "code", 0, "data", "secret");
    ComMessage* response = nullptr;
    EXPECT_EQ(wComSession_CreateReponseJSONMessage(server_, body, request, &response), 0);
    json_decref(body);
    const int sent = wComSession_SendMessage(server_, response, 2000, 1, nullptr, nullptr);
    if (sent != 0) wComSession_DestroyMessage(server_, response);
    return sent;
  };

  Recorder first;
  Send(ComMessage_Type_Request, "call", first);
  Pump(300);
  ASSERT_EQ(later.kept.size(), 1u);
  EXPECT_EQ(first.Count(ComMessage_Event_RESPONSE), 0);
  EXPECT_EQ(answer(later.kept[0]), 0);
  Pump(300);
  ASSERT_EQ(first.Count(ComMessage_Event_RESPONSE), 1);
  EXPECT_EQ(first.Find(ComMessage_Event_RESPONSE).otherJson, R"({"code":0,"data":"secret"})");
  EXPECT_EQ(first.Find(ComMessage_Event_RESPONSE).otherAesDecrypted, 1);

  Recorder second;
  Send(ComMessage_Type_Request, "call", second);
  Pump(300);
  ASSERT_EQ(later.kept.size(), 2u);
  ASSERT_EQ(server_->encryptedChildren.count, 1);
  static_cast<wComSession*>(server_->encryptedChildren.first->item)->expiry = 1;  // expired: released
  Pump(300);
  ASSERT_EQ(server_->encryptedChildren.count, 0);
  vorn_test::LogCapture log;
  EXPECT_EQ(answer(later.kept[1]), -8);
  EXPECT_EQ(log.count("No live encrypted session to UUID(" + std::string(kIdA) + ")"), 1);
  Pump(300);
  EXPECT_EQ(second.Count(ComMessage_Event_RESPONSE), 0);
  EXPECT_FALSE(sawSecret);
}

// An encrypted answer too long for one frame goes in pieces that carry its AES flag over bodies
// of their own. The answer to its confirm is lost once, so the confirm comes again: it is
// answered as complete like the first, the answer is delivered once, and no piece is taken
// for a message of the session.
TEST_F(EncryptionTest, RepeatedConfirmOfASegmentedEncryptedAnswerIsAnsweredAsComplete)
{
  struct Kept {
    ComMessage* request = nullptr;
    static int Json(void* user, ComMessage* m, json_t*, json_t**, uint64_t)
    {
      auto* k = static_cast<Kept*>(user);
      if (k->request == nullptr && ComMessage_InitializePtr(m->type, -1, &k->request) == 0)
        ComMessage_Copy(k->request, m);
      return 0;  // answered by the test
    }
    ~Kept() { ComMessage_DisposePtr(&request); }
  } kept;
  server_->user = &kept;
  server_->jsonHandler = Kept::Json;
  Handshake();
  Recorder asked, answered;
  Send(ComMessage_Type_Request, "GetKey", asked);
  Pump(300);
  ASSERT_NE(kept.request, nullptr);

  // Byte 4 of a frame is the message's type; the only piece answered after the delivery is
  // the confirm.
  int dropped = 0;
  filter_ = [&](std::vector<uint8_t>& bytes, bool aToB) {
    const bool confirmAnswer = aToB && bytes.size() > 4 && bytes[4] == ComMessage_Type_SegmentResponse &&
                               asked.Count(ComMessage_Event_RESPONSE) > 0;
    if (!confirmAnswer || dropped > 0) return true;
    ++dropped;
    return false;
  };
  vorn_test::LogCapture log;
  ComMessage* response = nullptr;
  ASSERT_EQ(wComSession_CreateResponseMessage(server_, -1, kept.request, &response), 0);
  const std::string body(600, 'k');
  Buffer_AddBuffer(&response->body, reinterpret_cast<const uint8_t*>(body.data()), static_cast<uint32_t>(body.size()));
  ASSERT_EQ(wComSession_SendMessage(server_, response, 2000, 1, Recorder::Callback, &answered), 0);
  Pump(8000);

  EXPECT_EQ(dropped, 1);
  ASSERT_EQ(asked.Count(ComMessage_Event_RESPONSE), 1);
  EXPECT_EQ(asked.Find(ComMessage_Event_RESPONSE).otherBytes, body);
  EXPECT_EQ(asked.Find(ComMessage_Event_RESPONSE).otherAesDecrypted, 1);
  EXPECT_EQ(answered.Count(ComMessage_Event_CONFIRMED), 1);
  EXPECT_EQ(answered.Count(ComMessage_Event_TIMEOUT), 0);
  EXPECT_EQ(log.count("wComSession_DecryptMessage"), 0);
}

TEST_F(EncryptionTest, EmptyEncryptedBodyArrivesAsFifteenBytes)
{
  Handshake();
  struct Raw {
    std::vector<size_t> sizes;
    static int Handle(void* user, ComMessage* m, uint64_t)
    {
      static_cast<Raw*>(user)->sizes.push_back(m->body.unread);
      return 1;
    }
  } raw;
  server_->jsonHandler = nullptr;
  server_->binaryHandler = Raw::Handle;
  server_->user = &raw;
  ComMessage* m = nullptr;
  ASSERT_EQ(wComSession_CreateMessage(client_, nullptr, ComMessage_Type_UnAck, "empty", 0, &m), 0);
  ASSERT_EQ(wComSession_SendMessage(client_, m, 1000, 1, nullptr, nullptr), 0);
  Pump(300);
  ASSERT_EQ(raw.sizes.size(), 1u);
  EXPECT_EQ(raw.sizes[0], 15u);
}

TEST_F(EncryptionTest, SilentPeerLetsBothChildrenExpireAndTheClientAsksAgain)
{
  Handshake();
  Pump(5000);  // keepalives hold the children
  EXPECT_EQ(clientEvents_.Count(wComSession_Event_CHILD_EXPIRED), 0);
  linkUp_ = false;
  Pump(11000);
  EXPECT_EQ(clientEvents_.Count(wComSession_Event_CHILD_EXPIRED), 1);
  EXPECT_EQ(serverEvents_.Count(wComSession_Event_CHILD_REMOVED), 1);
  EXPECT_EQ(server_->encryptedChildren.count, 0);
  linkUp_ = true;
  Pump(10000);
  EXPECT_EQ(client_->encryptionState, wComSession_Crypt_HAS_CHILD);
  EXPECT_EQ(clientEvents_.Count(wComSession_Event_ENCRYPTED), 2);
}

TEST_F(EncryptionTest, DisposingTheClientReleasesTheServerChild)
{
  Handshake();
  wComSession_Dispose(client_);
  client_ = nullptr;
  Pump(300);
  EXPECT_EQ(serverEvents_.Count(wComSession_Event_CHILD_REMOVED), 1);
  EXPECT_EQ(server_->encryptedChildren.count, 0);
}

// "EncryptRelease" for an identity the server does not know: released by nonce and key
// hash only when both match; without a nonce part nothing is released.
struct ReleaseCase {
  bool withNonce;
  bool rightHash;
  int released;
};

class EncryptRelease : public EncryptionTest, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(EncryptRelease, UnknownIdentityFallsBackToNonceAndKeyHash)
{
  const ReleaseCase& c = GetParam();
  Handshake();
  ASSERT_EQ(server_->encryptedChildren.count, 1);
  ComMessage* m = nullptr;
  ASSERT_EQ(ComMessage_InitializePtr(ComMessage_Type_ServiceRequest, -1, &m), 0);
  ASSERT_EQ(ComMessage_SetMethodString(m, "EncryptRelease"), 0);
  m->src = UuidValue(kIdA);
  ComValue unknown = UuidValue(kIdBig);
  Buffer_AddUInt8(&m->body, 1);
  Buffer_AddComValue(&m->body, &unknown);
  if (c.withNonce) {
    Buffer_AddUInt8(&m->body, wComSession_NONCE_LENGTH);
    Buffer_AddBuffer(&m->body, client_->nonce, wComSession_NONCE_LENGTH);
    uint8_t digest[32];
    Sha256Context ctx;
    sha256_hash_init(&ctx);
    sha256_hash_update(&ctx, client_->encryptedChild->activeKey, wComSession_KEY_LENGTH);
    sha256_hash_final(&ctx, digest);
    if (!c.rightHash) digest[15] ^= 1;
    Buffer_AddUInt8(&m->body, 16);
    Buffer_AddBuffer(&m->body, digest, 16);
  }
  EXPECT_EQ(wComSession_MessageReceived(server_, m, Now()), 0);
  ComMessage_DisposePtr(&m);
  EXPECT_EQ(serverEvents_.Count(wComSession_Event_CHILD_REMOVED), c.released);
  EXPECT_EQ(server_->encryptedChildren.count, 1 - c.released);
}

INSTANTIATE_TEST_SUITE_P(Cases, EncryptRelease,
                         ::testing::Values(ReleaseCase{false, false, 0}, ReleaseCase{true, false, 0},
                                           ReleaseCase{true, true, 1}));

TEST_F(EncryptionTest, SameKeyAndNonceGetTheSameChild)
{
  Handshake();
  std::string first = stack_test::Text(client_->encryptedChild->identity);
  // The client asks again with the same key and nonce (its first answer was lost).
  client_->encryptionState = wComSession_Crypt_WANTED;
  client_->nextEncryptAttempt = 0;
  Pump(500);
  EXPECT_EQ(server_->encryptedChildren.count, 1);
  EXPECT_EQ(stack_test::Text(client_->encryptedChild->identity), first);
}

TEST_F(EncryptionTest, HookRefusalAnswersMinusFour)
{
  serverEvents_.result = -7;
  ASSERT_EQ(wComSession_Encrypt(client_), 0);
  Pump(500);
  EXPECT_EQ(server_->encryptedChildren.count, 0);
  EXPECT_NE(client_->encryptionState, wComSession_Crypt_HAS_CHILD);
  EXPECT_EQ(clientEvents_.Count(wComSession_Event_ENCRYPT_FAILED), 1);
}

TEST_F(EncryptionTest, EncryptedChildrenPerSessionAreCapped)
{
  std::vector<wComSession*> clients;
  std::vector<Events> events(wComSession_MAX_ENCRYPTED_CHILDREN + 1);
  ComValue function = Str("Core"), channel = Parse("UI8(0)"), idB = UuidValue(kIdB);
  for (size_t i = 0; i < events.size(); ++i) {
    wComSession* s = nullptr;
    ASSERT_EQ(wComDevice_CreateSession(devA_, nullptr, &function, &channel, &idB, &s), 0);
    EventHooks_Hook(&s->hooks, &events[i], Events::Hook);
    ASSERT_EQ(wComSession_Encrypt(s), 0);
    clients.push_back(s);
  }
  Pump(1000);
  EXPECT_EQ(server_->encryptedChildren.count, wComSession_MAX_ENCRYPTED_CHILDREN);
  int failed = 0, established = 0;
  for (const Events& e : events) {
    failed += e.Count(wComSession_Event_ENCRYPT_FAILED) > 0;
    established += e.Count(wComSession_Event_ENCRYPTED) > 0;
  }
  EXPECT_EQ(established, wComSession_MAX_ENCRYPTED_CHILDREN);
  EXPECT_EQ(failed, 1);
  for (wComSession* c : clients)
    wComSession_Dispose(c);
}

TEST_F(EncryptionTest, UnverifiableSignerIsAskedForItsKey)
{
  // A key pair whose public half the server cannot find.
  const char* idC = "cccccccc-0000-4000-8000-00000000000c";
  MakeKeyPair(idC, ComKey_Size_1024, false);
  ComValue network = Parse(kNetwork), own = UuidValue(idC), idB = UuidValue(kIdB);
  wComDevice* devC = nullptr;
  ASSERT_EQ(wComTransport_CreateDevice(a_.transport(), &own, &network, &devC), 0);
  ComValue function = Str("Core"), channel = Parse("UI8(0)");
  wComSession* s = nullptr;
  ASSERT_EQ(wComDevice_CreateSession(devC, nullptr, &function, &channel, &idB, &s), 0);
  Events e;
  EventHooks_Hook(&s->hooks, &e, Events::Hook);
  ASSERT_EQ(Auth_Client_AddKey(idC, 1, nullptr), 0);
  ASSERT_EQ(wComSession_Encrypt(s), 0);
  Pump(500);
  EXPECT_EQ(e.Count(wComSession_Event_PUBKEY_WANTED), 1);
  EXPECT_EQ(e.Count(wComSession_Event_ENCRYPT_FAILED), 1);
  EXPECT_EQ(s->encryptionState, wComSession_Crypt_WANTED);
  EXPECT_EQ(server_->encryptedChildren.count, 0);
  wComSession_Dispose(s);
}

// Waiting for the remote's key does not outlast its arrival.
TEST_F(EncryptionTest, TheRequestGoesOutAsSoonAsTheMissingKeyIsStored)
{
  const std::string file = s_keys.root->device(ComPublicKey_GetPath(kIdB)), hidden = file + ".hidden";
  std::filesystem::rename(file, hidden);
  struct Restore {
    std::string from, to;
    ~Restore()
    {
      std::error_code ignored;
      std::filesystem::rename(from, to, ignored);
    }
  } restore{hidden, file};
  ASSERT_EQ(Auth_Client_AddKey(kIdB, 1, nullptr), 0);  // reloads: no key for B
  ASSERT_EQ(wComSession_Encrypt(client_), 0);
  Pump(300);
  EXPECT_EQ(client_->encryptionState, wComSession_Crypt_WANTED);
  EXPECT_EQ(client_->keyAwaited, 1);
  std::filesystem::rename(hidden, file);
  ASSERT_EQ(Auth_Client_AddKey(kIdB, 1, nullptr), 0);  // B's key arrives
  const uint64_t storedAt = Now();
  for (uint64_t t = 0; t < 6000 && client_->encryptionState != wComSession_Crypt_HAS_CHILD; t += 10)
    Pass();
  EXPECT_EQ(client_->encryptionState, wComSession_Crypt_HAS_CHILD);
  EXPECT_LT(Now() - storedAt, 500u);
  EXPECT_EQ(client_->keyAwaited, 0);
}

// A remote that needs our key fetches it meanwhile: its first refusal is retried after a
// second, a repeated one only after the full wait of a sent request. The same when the
// request is segmented (a 2048-bit remote key) and so waits in the transport for its
// time-out after the answer.
TEST_F(EncryptionTest, AFirstRefusalIsRetriedAfterOneSecondARepeatedOneAfterTheFullWait)
{
  const char* idE = "eeeeeeee-0000-4000-8000-00000000000e";
  MakeKeyPair(idE, ComKey_Size_1024, false);  // no remote can check E's signature
  ASSERT_EQ(Auth_Client_AddKey(idE, 1, nullptr), 0);
  ASSERT_EQ(Auth_Client_AddKey(kIdBig, 1, nullptr), 0);
  ComValue network = Parse(kNetwork), own = UuidValue(idE), big = UuidValue(kIdBig);
  ComValue function = Str("Core"), channel = Parse("UI8(0)");
  wComDevice* devE = nullptr;
  wComDevice* devBig = nullptr;
  ASSERT_EQ(wComTransport_CreateDevice(a_.transport(), &own, &network, &devE), 0);
  ASSERT_EQ(wComTransport_CreateDevice(b_.transport(), &big, &network, &devBig), 0);
  wComSession* bigServer = nullptr;
  ASSERT_EQ(wComDevice_CreateSession(devBig, nullptr, &function, &channel, nullptr, &bigServer), 0);
  struct Refusals {
    std::vector<uint64_t> at;
    static int Hook(EventHooks*, int key, EventHook* hook, void*)
    {
      if (key == wComSession_Event_PUBKEY_WANTED)
        static_cast<Refusals*>(hook->userData)->at.push_back(SystemMonotonicMS(nullptr));
      return 0;
    }
  };
  for (const char* remoteId : {kIdB, kIdBig}) {
    SCOPED_TRACE(remoteId);
    const ComValue remote = UuidValue(remoteId);
    wComSession* s = nullptr;
    ASSERT_EQ(wComDevice_CreateSession(devE, nullptr, &function, &channel, &remote, &s), 0);
    Refusals refusals;
    EventHooks_Hook(&s->hooks, &refusals, Refusals::Hook);
    ASSERT_EQ(wComSession_Encrypt(s), 0);
    for (uint64_t t = 0; t < 20000 && refusals.at.size() < 3; t += 10)
      Pass();
    ASSERT_EQ(refusals.at.size(), 3u);
    EXPECT_GE(refusals.at[1] - refusals.at[0], wComSession_ENCRYPT_RETRY_REFUSED);
    EXPECT_LE(refusals.at[1] - refusals.at[0], wComSession_ENCRYPT_RETRY_REFUSED + 300);
    EXPECT_GE(refusals.at[2] - refusals.at[1], wComSession_ENCRYPT_TIMEOUT - 300);
    EXPECT_LE(refusals.at[2] - refusals.at[1], wComSession_ENCRYPT_TIMEOUT + 300);
    EXPECT_EQ(s->refusals, 3);
    wComSession_Dispose(s);
  }
  wComSession_Dispose(bigServer);
}

TEST_F(EncryptionTest, UnsignedRequestIsServedAndPlainEncryptIsIgnored)
{
  // Without an own key entry the client sends unsigned.
  Auth_Client_DisposeGlobal();
  ASSERT_EQ(Auth_Client_AddKey(kIdB, 1, nullptr), 0);
  Handshake();
  EXPECT_EQ(server_->encryptedChildren.count, 1);

  ComMessage* m = nullptr;
  ASSERT_EQ(wComSession_CreateMessage(server_, &client_->remote, ComMessage_Type_ServiceRequest, "Encrypt", -1, &m), 0);
  ComMessage plain;
  ComMessage_Clear(&plain);
  std::array<uint8_t, 64> storage{};
  Buffer_Set(&plain.body, storage.data(), storage.size());
  plain.type = ComMessage_Type_ServiceRequest;
  ComMessage_SetMethodString(&plain, "Encrypt");
  uint8_t body[] = {1, 1, 32};
  Buffer_AddBuffer(&plain.body, body, sizeof(body));
  size_t before = b_.transport()->queue.count;
  EXPECT_EQ(wComSession_MessageReceived(server_, &plain, Now()), 0);
  EXPECT_EQ(b_.transport()->queue.count, before);  // nothing answered
  wComSession_DestroyMessage(server_, m);
}

TEST_F(EncryptionTest, ResponseDecryptionOutcomes)
{
  // A session that encrypts itself sends a Request; three kinds of response come back.
  uint8_t key[32];
  for (int i = 0; i < 32; ++i)
    key[i] = static_cast<uint8_t>(i);
  ComValue function = Str("Enc"), idB = UuidValue(kIdB);
  wComSession* s = nullptr;
  ASSERT_EQ(wComDevice_CreateSession(devA_, nullptr, &function, nullptr, &idB, &s), 0);
  ASSERT_EQ(wComSession_SetEncryptionKey(s, key), 0);

  auto sendRequest = [&](Recorder& r) {
    ComMessage* m = nullptr;
    EXPECT_EQ(wComSession_CreateMessage(s, nullptr, ComMessage_Type_Request, "q", -1, &m), 0);
    Buffer_AddString(&m->body, "question");
    EXPECT_EQ(wComSession_SendMessage(s, m, 5000, 1, Recorder::Callback, &r), 0);
    EXPECT_EQ(m->cryptography.AES_Encrypted, 1);
    return m;
  };
  auto respond = [&](ComMessage* request, const std::vector<uint8_t>& body, bool aes) {
    ComMessage resp;
    ComMessage_Clear(&resp);
    std::vector<uint8_t> storage(body);
    storage.resize(body.size() + 1);
    Buffer_Set(&resp.body, storage.data(), static_cast<uint32_t>(storage.size()));
    Buffer_AddBuffer(&resp.body, body.data(), static_cast<uint32_t>(body.size()));
    resp.type = ComMessage_Type_Response;
    resp.id = request->id;
    resp.src = request->dst;
    resp.dst = request->src;
    resp.function = request->function;
    resp.cryptography.AES_Encrypted = aes;
    return wComTransport_MessageReceived(a_.transport(), &resp, Now());
  };

  // Garbage that cannot be decrypted: dropped, the request keeps waiting.
  Recorder bad;
  ComMessage* request = sendRequest(bad);
  std::vector<uint8_t> garbage(16 + 32, 0x5A);
  EXPECT_EQ(respond(request, garbage, true), 1);
  EXPECT_EQ(bad.Count(ComMessage_Event_RESPONSE), 0);
  EXPECT_NE(request->state, ComMessage_State_REMOVE);

  // A proper AES body: the caller gets the plaintext, flagged decrypted.
  Recorder good;
  request = sendRequest(good);
  EMC_AESKey aes{};
  std::memcpy(aes.key, key, 32);
  aes.keyLength = 32;
  std::vector<uint8_t> body(16, 7);
  std::memcpy(aes.iv, body.data(), 16);
  const char answer[] = "answer";
  std::vector<uint8_t> cipher(32);
  size_t length = cipher.size();
  ASSERT_EQ(EMC_AESEncryption_QuickEncrypt(&aes, reinterpret_cast<const uint8_t*>(answer), sizeof(answer),
                                           cipher.data(), &length),
            0);
  body.insert(body.end(), cipher.begin(), cipher.begin() + static_cast<long>(length));
  EXPECT_EQ(respond(request, body, true), 1);
  ASSERT_EQ(good.Count(ComMessage_Event_RESPONSE), 1);
  EXPECT_EQ(good.Find(ComMessage_Event_RESPONSE).otherBody, "answer");
  EXPECT_EQ(good.Find(ComMessage_Event_RESPONSE).otherAesDecrypted, 1);

  // A plaintext body passes as it is, with the flag clear.
  Recorder plain;
  request = sendRequest(plain);
  EXPECT_EQ(respond(request, {'o', 'k'}, false), 1);
  ASSERT_EQ(plain.Count(ComMessage_Event_RESPONSE), 1);
  EXPECT_EQ(plain.Find(ComMessage_Event_RESPONSE).otherBody, "ok");
  EXPECT_EQ(plain.Find(ComMessage_Event_RESPONSE).otherAesDecrypted, 0);
}

TEST_F(EncryptionTest, PubKeyAnswersTheDevicesKeyBlob)
{
  ComMessage* m = nullptr;
  ASSERT_EQ(wComSession_CreateMessage(client_, nullptr, ComMessage_Type_ServiceRequest, "PubKey", -1, &m), 0);
  Buffer_AddUInt8(&m->body, 1);
  Recorder r;
  ASSERT_EQ(wComSession_SendMessage(client_, m, 2000, 1, Recorder::Callback, &r), 0);
  Pump(300);
  ASSERT_EQ(r.Count(ComMessage_Event_RESPONSE), 1);
  const std::string& body = r.Find(ComMessage_Event_RESPONSE).otherBytes;
  ASSERT_GT(body.size(), 10u);
  EXPECT_EQ(body[0], 1);
  EXPECT_EQ(body[1], 0);
  ComPublicKey* record = nullptr;
  ASSERT_GE(ComPublicKey_InitializePtr(nullptr, 0, &record), 0);
  size_t length = body.size() - 2;
  EXPECT_GT(ComPublicKey_FromBytes(record, reinterpret_cast<const uint8_t*>(body.data() + 2), &length), 0);
  EXPECT_STREQ(record->id.text, kIdB);
  ComPublicKey_DisposePtr(&record);
}

struct SignCase {
  const char* own;  // the answering device's id
  uint8_t version;
  int expected;  // answer code, or 99 for no answer
};

class SignTest : public EncryptionTest, public ::testing::WithParamInterface<SignCase> {};

TEST_P(SignTest, SignChallenge)
{
  const SignCase& c = GetParam();
  ComValue own = UuidValue(c.own);
  std::memcpy(devB_->ownId.data, own.data, 16);
  ComValue dst = devB_->ownId;
  ComMessage* m = nullptr;
  ASSERT_EQ(wComSession_CreateMessage(client_, &dst, ComMessage_Type_ServiceRequest, "Sign", -1, &m), 0);
  const uint8_t challenge[] = {c.version, 4, 'a', 'b', 'c', 'd'};
  Buffer_AddBuffer(&m->body, challenge, sizeof(challenge));
  Recorder r;
  ASSERT_EQ(wComSession_SendMessage(client_, m, 1000, 1, Recorder::Callback, &r), 0);
  Pump(1200);
  if (c.expected == 99) {
    EXPECT_EQ(r.Count(ComMessage_Event_RESPONSE), 0);
    EXPECT_EQ(r.Count(ComMessage_Event_TIMEOUT), 1);
    return;
  }
  ASSERT_EQ(r.Count(ComMessage_Event_RESPONSE), 1);
  const std::string& body = r.Find(ComMessage_Event_RESPONSE).otherBytes;
  ASSERT_FALSE(body.empty());
  EXPECT_EQ(static_cast<int8_t>(body[0]), c.expected);
  if (c.expected == 0) {
    ASSERT_EQ(static_cast<uint8_t>(body[1]), 128);
    ASSERT_EQ(body.size(), 2u + 128u);
    ComPublicKey* pub = nullptr;
    ASSERT_EQ(ComPublicKey_InitializePtr(c.own, 0, &pub), 1);
    EXPECT_EQ(ComKey_VerifySignature(ComPublicKey_GetKey(pub), challenge + 2, 4,
                                     reinterpret_cast<const uint8_t*>(body.data() + 2), 128),
              0);
    ComPublicKey_DisposePtr(&pub);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SignTest,
                         ::testing::Values(SignCase{kIdB, 1, 0}, SignCase{kIdBig, 1, -4},
                                           SignCase{"eeeeeeee-0000-4000-8000-00000000000e", 1, 99},
                                           SignCase{kIdB, 2, 99}));

TEST_F(EncryptionTest, OwnerSignaturesNeedThePinnedKey)
{
  ComPrivateKey* priv = nullptr;
  ASSERT_EQ(ComPrivateKey_InitializePtr(kIdA, 0, &priv), 1);
  auto sendSigned = [&]() {
    json_t* v = json_object();
    ComMessage* m = nullptr;
    EXPECT_EQ(wComSession_CreateJSONMessage(client_, nullptr, ComMessage_Type_Request, "signed", v, &m), 0);
    json_decref(v);
    EXPECT_EQ(wComSession_SendSignedMessage(client_, priv, m, 2000, 1, nullptr, nullptr), 0);
    Pump(300);
  };
  uuid idA;
  uuid_Parse(&idA, kIdA);

  // Not an owner: verified through the key entries.
  sendSigned();
  // An owner: verified against the key of its ownership record.
  vorn_test::OwnershipRecord record;
  ComPublicKey* own = vorn_test::OwnerKey(kIdA);
  ASSERT_EQ(OwnerTrust_AddOwner(own), 0);
  sendSigned();
  // The owner A recorded with another key pair's key: not validated, although A's key file
  // is known.
  constexpr const char* kOther = "0c0c0c0c-0000-4000-8000-00000000000c";
  vorn_test::EnsureKeyPair(kOther);
  ComPublicKey* other = vorn_test::OwnerKey(kOther);
  uuid_Set(&other->id, idA.bytes);
  ASSERT_EQ(OwnerTrust_Reset(), 0);
  ASSERT_EQ(OwnerTrust_AddOwner(other), 0);
  sendSigned();
  OwnerTrust_Reset();
  ComPublicKey_DisposePtr(&own);
  ComPublicKey_DisposePtr(&other);

  ASSERT_EQ(handler_.validated.size(), 3u);
  EXPECT_EQ(handler_.validated, (std::vector<uint8_t>{1, 1, 0}));
  EXPECT_EQ(handler_.signers[0], kIdA);
  EXPECT_EQ(handler_.signers[1], kIdA);
  ComPrivateKey_DisposePtr(&priv);
}

TEST_F(EncryptionTest, KeyEntriesForUnknownSignersAreCapped)
{
  auto receiveFrom = [&](int n) {
    ComMessage m;
    ComMessage_Clear(&m);
    std::array<uint8_t, 256> storage{};
    Buffer_Set(&m.body, storage.data(), storage.size());
    m.type = ComMessage_Type_UnAck;
    m.cryptography.RSA_Signed = 1;
    uint8_t signer[16] = {0x5e, 0x1f};
    signer[15] = static_cast<uint8_t>(n);
    signer[14] = static_cast<uint8_t>(n >> 8);
    Buffer_AddBuffer(&m.body, signer, sizeof(signer));
    Buffer_AddUInt8(&m.body, 128);
    std::array<uint8_t, 128> signature{};
    Buffer_AddBuffer(&m.body, signature.data(), signature.size());
    wComSession_MessageReceived(server_, &m, Now());
    return m.cryptography.RSA_Validated;
  };
  for (int i = 0; i < wComSession_MAX_SIGNER_KEYS + 10; ++i)
    EXPECT_EQ(receiveFrom(i), 0);
  EXPECT_EQ(wComSession_SignerKeyCount(), wComSession_MAX_SIGNER_KEYS);
  EXPECT_EQ(g_AuthClient->keys.count, 2 + wComSession_MAX_SIGNER_KEYS);
}

struct Malformed {
  std::vector<uint8_t> body;
};

class SignatureBlock : public EncryptionTest, public ::testing::WithParamInterface<Malformed> {};

TEST_P(SignatureBlock, MalformedBlockDropsTheMessage)
{
  ComMessage m;
  ComMessage_Clear(&m);
  std::vector<uint8_t> storage = GetParam().body;
  storage.push_back(0);
  Buffer_Set(&m.body, storage.data(), static_cast<uint32_t>(storage.size()));
  Buffer_ForwardWrite(&m.body, static_cast<uint32_t>(GetParam().body.size()));
  m.type = ComMessage_Type_Request;
  m.content = ComMessage_Content_JSON;
  m.cryptography.RSA_Signed = 1;
  EXPECT_EQ(wComSession_MessageReceived(server_, &m, Now()), 0);
  EXPECT_TRUE(handler_.aes.empty());
}

std::vector<uint8_t> Block(size_t idBytes, int length, size_t signatureBytes)
{
  std::vector<uint8_t> b(idBytes, 1);
  if (length >= 0) b.push_back(static_cast<uint8_t>(length));
  b.insert(b.end(), signatureBytes, 2);
  return b;
}

INSTANTIATE_TEST_SUITE_P(Cases, SignatureBlock,
                         ::testing::Values(Malformed{Block(10, -1, 0)}, Malformed{Block(16, -1, 0)},
                                           Malformed{Block(16, 64, 64)}, Malformed{Block(16, 128, 100)}));

}  // namespace
