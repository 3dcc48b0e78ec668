// Auth client: pinning the server key, the GetKey guards and back-offs, "SetPublicKey",
// mail queued while offline and notifications, on a manual clock with 1024-bit test keys.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Libs/Auth/Auth_Client.h"
#include "Libs/Bridge/BridgeHandler.h"
#include "Libs/DateTimeMS.h"
#include "Libs/Platform.h"
#include "Libs/Scheduler.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/wCom/Client/CloudClient.h"
#include "Libs/wCom/Client/CloudClientNetwork.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "Libs/wCom/wComTransport.h"
#include "LogCapture.h"
#include "TestSupport.h"
#include "../cloud/BusQueue.h"

namespace {

using cloud_test::Queued;

using Bytes = std::vector<uint8_t>;
constexpr const char* kMaster = "4d415354-4552-4000-8000-000000000001";
constexpr const char* kDevice = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr const char* kOther = "bbbbbbbb-0000-4000-8000-000000000002";

struct KeyPair {
  ComPrivateKey* priv = nullptr;
  ComPublicKey* pub = nullptr;
  KeyPair(const char* id, uint8_t type = 1)
  {
    EXPECT_GE(ComPrivateKey_InitializePtr(nullptr, 0, &priv), 0);
    EXPECT_EQ(ComPrivateKey_Generate(priv, 1, id, type), 0);
    EXPECT_GE(ComPublicKey_InitializePtr(nullptr, 0, &pub), 0);
    EXPECT_EQ(ComPrivateKey_ExportPublicKey(priv, pub), 0);
    ComPublicKey_SetVersion(pub, 3);
  }
  ~KeyPair()
  {
    ComPublicKey_DisposePtr(&pub);
    ComPrivateKey_DisposePtr(&priv);
  }
  ComKey* key() { return ComPrivateKey_SoftUnlock(priv); }
  void SignBy(KeyPair& signer)
  {
    ASSERT_EQ(ComPublicKey_Sign(pub, 1767225600000, signer.pub->id.bytes, signer.key()), 0);
  }
  Bytes Blob()
  {
    Bytes out(4096);
    size_t length = out.size();
    EXPECT_GT(ComPublicKey_ToBytes(pub, out.data(), &length), 0);
    out.resize(length);
    return out;
  }
};

// Shared key pairs: RSA generation is the slow part.
KeyPair& Master()
{
  static KeyPair k(kMaster);
  return k;
}

void Append(Buffer* b, const Bytes& bytes) { Buffer_AddBuffer(b, bytes.data(), static_cast<uint32_t>(bytes.size())); }

class AuthClientTest : public ::testing::Test {
protected:
  vorn_test::TempRoot root_;
  vorn_test::ManualClock clock_{1767225600000, 1000000};

  void SetUp() override
  {
    KeyPair& master = Master();
    if (!master.pub->isSigned) master.SignBy(master);
    Bytes blob = master.Blob();
    vorn_test::WriteFile(root_.device(ComPublicKey_DefaultMasterKeyPath), std::string(blob.begin(), blob.end()));
    ComPublicKey_SetMasterKeyPath(nullptr);
    StateMachineWorker_Initialize();
    Scheduler_Initialize();
    ComValue id;
    ComValue_Clear(&id);
    ComValue_Parse((std::string("UUID(") + kDevice + ")").c_str(), &id);
    ASSERT_EQ(CloudClient_InitializeGlobal("127.0.0.1", 1, &id), 0);
    ASSERT_EQ(Auth_Client_InitializeGlobal(), 0);
    g_Auth_Client_ServerKeyFailures = 0;
    g_Auth_Client_ServerKeySkips = 0;
  }
  void TearDown() override
  {
    Auth_Client_DisposeGlobal();
    CloudClient_DisposeGlobal();
    Scheduler_Dispose();
    StateMachineWorker_Dispose();
  }
  bool Stored(const char* id)
  {
    return vorn_test::Exists(root_.device(std::string("/etc/vorn/certs/") + id + ".public"));
  }
  void Run(uint64_t ms)
  {
    for (uint64_t t = 0; t < ms; t += 100) {
      clock_.advance(100);
      uint64_t now = SystemMonotonicMS(nullptr);
      StateMachineWorker_Work(&now);
    }
  }
};

TEST_F(AuthClientTest, ServerKeyIsPinnedOnlyWhenTheMasterSignedItForTheServer)
{
  KeyPair server(Auth_Client_CONFIG_SERVERID), other(kOther), selfSigned(Auth_Client_CONFIG_SERVERID), stranger(kOther),
      byStranger(Auth_Client_CONFIG_SERVERID);
  server.SignBy(Master());
  other.SignBy(Master());
  selfSigned.SignBy(selfSigned);
  byStranger.SignBy(stranger);
  struct Case {
    const char* name;
    Bytes body;
    int result;
  } cases[] = {
      {"wrong version", {2, 0}, -1}, {"no key to offer", {1, 1}, -1}, {"short", {1}, -1},
      {"other id", {}, -2},          {"self-signed", {}, -4},         {"signed by another key", {}, -5},
      {"truncated blob", {}, -1},
  };
  Bytes head{1, 0};
  auto with = [&](KeyPair& k) {
    Bytes b = head;
    Bytes blob = k.Blob();
    b.insert(b.end(), blob.begin(), blob.end());
    return b;
  };
  cases[3].body = with(other);
  cases[4].body = with(selfSigned);
  cases[5].body = with(byStranger);
  cases[6].body = with(server);
  cases[6].body.resize(cases[6].body.size() - 10);
  for (Case& c : cases) {
    Buffer b{};
    Buffer_Allocate(&b, 4096, 1);
    Append(&b, c.body);
    EXPECT_EQ(Auth_Client_HandleServerKey(&b), c.result) << c.name;
    Buffer_Free(&b);
    EXPECT_FALSE(Stored(Auth_Client_CONFIG_SERVERID)) << c.name;
    EXPECT_FALSE(Stored(kOther)) << c.name;
  }
  Buffer b{};
  Buffer_Allocate(&b, 4096, 1);
  Append(&b, with(server));
  EXPECT_EQ(Auth_Client_HandleServerKey(&b), 0);
  Buffer_Free(&b);
  EXPECT_TRUE(Stored(Auth_Client_CONFIG_SERVERID));
}

TEST_F(AuthClientTest, FailedSavesSkipServerKeyRequests)
{
  KeyPair server(Auth_Client_CONFIG_SERVERID);
  server.SignBy(Master());
  // A folder where the key file belongs: every save fails.
  std::string path = root_.device(std::string("/etc/vorn/certs/") + Auth_Client_CONFIG_SERVERID + ".public");
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  Bytes body{1, 0};
  Bytes blob = server.Blob();
  body.insert(body.end(), blob.begin(), blob.end());
  const uint32_t skips[] = {1, 3, 7};
  for (uint32_t expected : skips) {
    Buffer b{};
    Buffer_Allocate(&b, 4096, 1);
    Append(&b, body);
    EXPECT_EQ(Auth_Client_HandleServerKey(&b), -6);
    Buffer_Free(&b);
    EXPECT_EQ(g_Auth_Client_ServerKeySkips, expected);
  }
  // The session to the server asks: seven requests are skipped, the eighth goes out.
  ComValue network, identity, server_id;
  ComValue_Clear(&network);
  ComValue_Clear(&identity);
  ComValue_Clear(&server_id);
  ComValue_Parse("UUID(d1a199ae-22d0-47fa-bcff-130f29a76cd5)", &network);
  ComValue_Parse("STRING(Core)", &identity);
  ComValue_Parse((std::string("UUID(") + Auth_Client_CONFIG_SERVERID + ")").c_str(), &server_id);
  CloudClientNetwork* net = nullptr;
  ASSERT_EQ(CloudClient_NewNetwork(nullptr, &network, &net), 0);
  CloudClientSession* session = nullptr;
  ASSERT_EQ(CloudClientNetwork_OpenSession(net, &identity, nullptr, &server_id, &session), 0);
  for (int i = 0; i < 7; ++i)
    EXPECT_EQ(Auth_Client_RequestServerKey(session->session), 2) << i;
  EXPECT_EQ(Auth_Client_RequestServerKey(session->session), 0);
  EXPECT_EQ(Queued("PubKey").size(), 1u);
}

// The server refused "Encrypt" because it needs our key: once it confirms our
// "SetPublicKey", a first refusal is retried at once, a repeated one is not.
TEST_F(AuthClientTest, AConfirmedSetPublicKeyRestartsTheEncryptionAfterAFirstRefusal)
{
  KeyPair device(kDevice, ComKey_KeyType_Device);
  ASSERT_EQ(ComPublicKey_Save(device.pub), 0);
  ASSERT_EQ(Auth_Client_AddKey(kDevice, 1, nullptr), 0);
  Run(1100);
  ASSERT_NE(g_AuthClient->session, nullptr);
  wComSession* s = g_AuthClient->session->session;
  struct Case {
    const char* what;
    uint8_t refusals;
    int stateBefore, stateAfter;
    bool attemptNow;
  } cases[] = {
      {"first refusal, answer still queued", 1, wComSession_Crypt_PLAIN, wComSession_Crypt_WANTED, true},
      {"first refusal, request already removed", 1, wComSession_Crypt_WANTED, wComSession_Crypt_WANTED, true},
      {"repeated refusal", 2, wComSession_Crypt_PLAIN, wComSession_Crypt_PLAIN, false},
      {"repeated refusal, request already removed", 2, wComSession_Crypt_WANTED, wComSession_Crypt_WANTED, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (ComMessage* m : Queued("SetPublicKey"))
      m->state = ComMessage_State_REMOVE;
    s->encryptionState = wComSession_Crypt_PLAIN;
    s->refusals = c.refusals;
    EventHooks_NewEvent(&s->hooks, wComSession_Event_PUBKEY_WANTED, s);
    std::vector<ComMessage*> sent = Queued("SetPublicKey");
    ASSERT_FALSE(sent.empty());
    s->encryptionState = c.stateBefore;
    s->nextEncryptAttempt = SystemMonotonicMS(nullptr) + 8000;
    ComMessage_EventCallback(sent.back(), ComMessage_Event_CONFIRMED, nullptr, SystemMonotonicMS(nullptr));
    EXPECT_EQ(s->encryptionState, c.stateAfter);
    EXPECT_EQ(s->nextEncryptAttempt == 0, c.attemptNow);
  }
}

TEST_F(AuthClientTest, GetKeyRepliesPassTheGuards)
{
  KeyPair device(kDevice, 1), impostor(kDevice), server(Auth_Client_CONFIG_SERVERID), other(kOther);
  ASSERT_EQ(ComPublicKey_Save(device.pub), 0);  // the unsigned key the core wrote
  impostor.SignBy(Master());
  server.SignBy(Master());
  other.SignBy(Master());
  auto reply = [](KeyPair& k) {
    Bytes b{2, 0, 0, 1};
    Bytes blob = k.Blob();
    b.insert(b.end(), blob.begin(), blob.end());
    return b;
  };
  auto handle = [](const char* id, const Bytes& body) {
    Auth_ClientKey* entry = nullptr;
    EXPECT_EQ(Auth_Client_AddKey(id, 0, &entry), 0);
    Buffer b{};
    Buffer_Allocate(&b, 4096, 1);
    Append(&b, body);
    int rc = Auth_ClientKey_HandleReply(entry, &b, 1);
    Buffer_Free(&b);
    return rc;
  };
  EXPECT_EQ(handle(kDevice, reply(impostor)), -5);  // master-signed, but not our RSA key
  KeyPair selfSigned(kDevice);
  selfSigned.SignBy(selfSigned);
  EXPECT_EQ(handle(kDevice, reply(selfSigned)), -5);  // not signed by the master
  EXPECT_EQ(handle(Auth_Client_CONFIG_SERVERID, reply(server)), -6);
  EXPECT_FALSE(Stored(Auth_Client_CONFIG_SERVERID));
  EXPECT_EQ(handle(kOther, reply(server)), -2);  // answer for another id
  EXPECT_EQ(handle(kOther, Bytes{3, 0}), -1);
  EXPECT_EQ(handle(kOther, reply(other)), 0);
  EXPECT_TRUE(Stored(kOther));
  // The same blob again changes nothing.
  std::string file = root_.device(std::string("/etc/vorn/certs/") + kOther + ".public");
  ASSERT_EQ(chmod(file.c_str(), 0400), 0);
  struct stat before {};
  stat(file.c_str(), &before);
  EXPECT_EQ(handle(kOther, reply(other)), 1);
  struct stat after {};
  stat(file.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  // Our own key, signed by the master with our RSA material, replaces the unsigned one.
  ComPublicKey* own = nullptr;
  ASSERT_EQ(ComPublicKey_InitializePtr(kDevice, 0, &own), 1);
  ASSERT_EQ(ComPublicKey_Sign(own, 1767225600000, Master().pub->id.bytes, Master().key()), 0);
  Bytes ownReply{2, 0, 0, 1};
  Bytes ownBlob(4096);
  size_t ownLength = ownBlob.size();
  ASSERT_GT(ComPublicKey_ToBytes(own, ownBlob.data(), &ownLength), 0);
  ownReply.insert(ownReply.end(), ownBlob.begin(), ownBlob.begin() + static_cast<long>(ownLength));
  ComPublicKey_DisposePtr(&own);
  EXPECT_EQ(handle(kDevice, ownReply), 0);
  Auth_ClientKey* entry = nullptr;
  ASSERT_EQ(Auth_Client_GetKey(kDevice, &entry), 0);
  EXPECT_EQ(entry->publicKey->isSigned, 1);
}

// A reply in plaintext may come from any node on the router: without a master signature it
// may fill an empty entry, never replace a held key; decrypted replies are stored as before.
TEST_F(AuthClientTest, PlaintextGetKeyRepliesReplaceAHeldKeyOnlyWhenMasterSigned)
{
  KeyPair held(kOther), fresh(kOther), selfSigned(kOther), signedCopy(kOther), forged(kOther);
  selfSigned.SignBy(selfSigned);
  signedCopy.SignBy(Master());
  KeyPair stranger(kMaster);  // claims the master's id, signs with another key
  forged.SignBy(stranger);
  struct Case {
    const char* what;
    bool holdsKey, decrypted;
    KeyPair* received;
    int result;
    bool replaced;
    int warnings;
  } cases[] = {
      {"plaintext unsigned, nothing held", false, false, &fresh, 0, true, 0},
      {"plaintext unsigned, key held", true, false, &fresh, -8, false, 1},
      {"plaintext self-signed, key held", true, false, &selfSigned, -8, false, 1},
      {"plaintext signed by a false master, key held", true, false, &forged, -8, false, 1},
      {"plaintext master-signed, key held", true, false, &signedCopy, 0, true, 0},
      {"decrypted unsigned, key held", true, true, &fresh, 0, true, 0},
  };
  const std::string file = root_.device(std::string("/etc/vorn/certs/") + kOther + ".public");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(file.c_str());
    if (c.holdsKey) {
      ASSERT_EQ(ComPublicKey_Save(held.pub), 0);
    }
    const std::string before = vorn_test::ReadFile(file);
    Auth_ClientKey* entry = nullptr;
    ASSERT_EQ(Auth_Client_AddKey(kOther, 0, &entry), 0);
    Bytes body{2, 0, 0, 1};
    Bytes blob = c.received->Blob();
    body.insert(body.end(), blob.begin(), blob.end());
    Buffer b{};
    Buffer_Allocate(&b, 4096, 1);
    Append(&b, body);
    vorn_test::LogCapture log;
    EXPECT_EQ(Auth_ClientKey_HandleReply(entry, &b, c.decrypted ? 1 : 0), c.result);
    Buffer_Free(&b);
    EXPECT_EQ(vorn_test::ReadFile(file) == std::string(blob.begin(), blob.end()), c.replaced);
    if (!c.replaced) {
      EXPECT_EQ(vorn_test::ReadFile(file), before);
    }
    EXPECT_EQ(log.count("refusing a plaintext copy of " + std::string(kOther)), c.warnings);
  }
}

TEST_F(AuthClientTest, GetKeyKeepsAShareCertThisDeviceSigned)
{
  KeyPair device(kDevice, ComKey_KeyType_Device), share(kOther, ComKey_KeyType_Share),
      copy(kOther, ComKey_KeyType_Share);
  share.SignBy(device);
  copy.SignBy(Master());
  ASSERT_EQ(ComPublicKey_Save(share.pub), 0);
  const std::string file = root_.device(std::string("/etc/vorn/certs/") + kOther + ".public");
  const std::string before = vorn_test::ReadFile(file);
  Auth_ClientKey* entry = nullptr;
  ASSERT_EQ(Auth_Client_AddKey(kOther, 0, &entry), 0);
  Bytes body{2, 0, 0, 1};
  Bytes blob = copy.Blob();
  body.insert(body.end(), blob.begin(), blob.end());
  Buffer b{};
  Buffer_Allocate(&b, 4096, 1);
  Append(&b, body);
  EXPECT_EQ(Auth_ClientKey_HandleReply(entry, &b, 1), -3);
  Buffer_Free(&b);
  EXPECT_EQ(vorn_test::ReadFile(file), before);
}

TEST_F(AuthClientTest, GetKeyIntervalGrowsWithSaveFailures)
{
  Auth_ClientKey* entry = nullptr;
  ASSERT_EQ(Auth_Client_AddKey(kOther, 0, &entry), 0);
  // A stand-in for the encrypted session: a session on the auth network.
  ComValue network, identity;
  ComValue_Clear(&network);
  ComValue_Clear(&identity);
  ComValue_Parse("UUID(d1a199ae-22d0-47fa-bcff-130f29a76cd5)", &network);
  ComValue_Parse("STRING(Core)", &identity);
  CloudClientNetwork* net = nullptr;
  ASSERT_EQ(CloudClient_NewNetwork(nullptr, &network, &net), 0);
  CloudClientSession* session = nullptr;
  ASSERT_EQ(CloudClientNetwork_OpenSession(net, &identity, nullptr, &g_AuthClient->serverId, &session), 0);
  g_AuthClient->encryptedSession = session->session;
  struct Case {
    uint8_t failures;
    uint64_t interval;
  } cases[] = {{0, 60000}, {1, 120000}, {5, 1920000}, {6, 3600000}, {200, 3600000}};
  uint64_t t = 5000000;
  for (const Case& c : cases) {
    entry->saveFailures = c.failures;
    entry->state = 0;
    entry->lastRequest = t;
    Auth_ClientKey_Work(entry, t + c.interval - 1);
    EXPECT_EQ(entry->state, 0) << int(c.failures);
    Auth_ClientKey_Work(entry, t + c.interval);
    EXPECT_EQ(entry->state, 1) << int(c.failures);
    // Given up after 30 s without an answer.
    Auth_ClientKey_Work(entry, t + c.interval + 30000);
    EXPECT_EQ(entry->state, 0);
    t += 10000000;
  }
  g_AuthClient->encryptedSession = nullptr;
  entry->lastRequest = 0;
  Auth_ClientKey_Work(entry, t);
  EXPECT_EQ(entry->state, 0);  // offline: nothing goes out
}

TEST_F(AuthClientTest, MailWaitsForTheEncryptedSession)
{
  Run(1100);  // network and session open
  ASSERT_NE(g_AuthClient->session, nullptr);
  ASSERT_EQ(Auth_Client_SendMail(nullptr, "ops@example.org", "Alarm", "Boiler 2 failed"), 0);
  Run(5000);
  EXPECT_TRUE(Queued("SendMail").empty());
  g_AuthClient->encryptedSession = g_AuthClient->session->session;  // online
  Run(1100);
  auto mails = Queued("SendMail");
  ASSERT_EQ(mails.size(), 1u);
  std::string expected("\1ops@example.org\0Alarm\0Boiler 2 failed\0", 39);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(mails[0]->body.start), mails[0]->body.written), expected);
  g_AuthClient->encryptedSession = nullptr;

  vorn_test::LogCapture log;
  ASSERT_EQ(Auth_Client_SendMail(nullptr, "ops@example.org", "Alarm", "dropped"), 0);
  Run(90000);  // 60 attempts, each one timer turn late at most
  EXPECT_TRUE(Queued("SendMail").empty());
  EXPECT_EQ(log.count("SendMail: auth session not online after 60s, dropping mail to ops@example.org"), 1);
  g_AuthClient->encryptedSession = g_AuthClient->session->session;
  Run(2000);
  EXPECT_TRUE(Queued("SendMail").empty());  // dropped after 60 attempts
}

TEST_F(AuthClientTest, NotificationTextsAreClamped)
{
  Run(1100);
  ASSERT_NE(g_AuthClient->session, nullptr);
  std::vector<const char*> texts(300, "x");
  uint8_t recipient[16] = {1};
  struct Case {
    int count;
    const char* const* texts;
    uint8_t sent;
  } cases[] = {{300, texts.data(), 255}, {-1, texts.data(), 0}, {3, nullptr, 0}, {2, texts.data(), 2}};
  for (const Case& c : cases) {
    ASSERT_EQ(Auth_Client_SendNotificationEx(nullptr, recipient, "s", "t", c.texts, c.count), 0);
    ComMessage* m = Queued("SendNotification").back();
    EXPECT_EQ(m->body.start[0], 2);
    EXPECT_EQ(m->body.start[1 + 16 + 2 + 2], c.sent) << c.count;
    EXPECT_EQ(m->body.written, 1u + 16 + 2 + 2 + 1 + 2u * c.sent) << c.count;
  }
}

// Between its ticks the task sleeps; what changes the state it watches wakes it.
TEST_F(AuthClientTest, TheTaskSleepsUntilItsNextTickAndASessionEventOrAKeyWakesIt)
{
  StateMachineTask* task = g_AuthClient->task;
  const uint64_t now = SystemMonotonicMS(nullptr);
  Auth_Client_Work(task, now);  // offline; the network and the session open
  ASSERT_NE(g_AuthClient->session, nullptr);
  ASSERT_NE(g_AuthClient->hook, nullptr);
  EXPECT_EQ(task->resume_ms, now + Auth_Client_TICK_MS);
  Auth_Client_SessionEvent(&g_AuthClient->session->session->hooks, wComSession_Event_ENCRYPT_FAILED, g_AuthClient->hook,
                           nullptr);
  EXPECT_EQ(task->resume_ms, 0u);
  Auth_Client_Work(task, now);
  EXPECT_EQ(task->resume_ms, now + Auth_Client_TICK_MS) << "the tick keeps its time";
  Auth_ClientKey* entry = nullptr;
  ASSERT_EQ(Auth_Client_AddKey(kOther, 0, &entry), 0);
  EXPECT_EQ(task->resume_ms, 0u);
}

TEST_F(AuthClientTest, OfflineWarningsComeAfterThirtySecondsThenEverySixty)
{
  vorn_test::LogCapture log;
  const char* warning = "No encrypted session to the auth server";
  auto work = [](uint64_t now) { Auth_Client_Work(g_AuthClient->task, now); };
  const uint64_t t0 = 5000000;
  work(t0);  // first seen offline; the network and the session open
  ASSERT_NE(g_AuthClient->session, nullptr);
  work(t0 + 29999);
  EXPECT_EQ(log.count(warning), 0);
  work(t0 + 30000);
  ASSERT_EQ(log.count(warning), 1);
  EXPECT_TRUE(log.has("for 30 s: the session never became encrypted (0 unanswered PubKey requests)"))
      << log.all().back().text;
  EXPECT_EQ(g_AuthClient->warned, 1);
  work(t0 + 89999);
  EXPECT_EQ(log.count(warning), 1);
  work(t0 + 90000);
  EXPECT_EQ(log.count(warning), 2);
  EXPECT_TRUE(log.has("for 90 s: "));

  // Online: the offline state is cleared and no warning comes however long it lasts.
  wComSession* session = g_AuthClient->session->session;
  g_AuthClient->encryptedSession = session;
  session->encryptionState = wComSession_Crypt_HAS_CHILD;
  work(t0 + 90100);
  EXPECT_EQ(g_AuthClient->offlineSince, 0u);
  EXPECT_EQ(g_AuthClient->warned, 0);
  for (uint64_t t = t0 + 91000; t < t0 + 300000; t += 1000)
    work(t);
  EXPECT_EQ(log.count(warning), 2);
  g_AuthClient->encryptedSession = nullptr;
}

}  // namespace

// The request's public hash is kept per record: it follows every record the entry takes,
// from a reply or from the file read again, and never names the one it held before.
TEST_F(AuthClientTest, TheGetKeyRequestCarriesTheHashOfTheRecordHeldNow)
{
  KeyPair first(kOther), second(kOther), third(kOther);
  auto hashOf = [](KeyPair& k) {
    Bytes hash(16);
    EXPECT_EQ(ComPublicKey_GetHash(k.pub, hash.data()), 0);
    return hash;
  };
  // id, mode 2 (public only), signed, self-signed, then the public hash.
  auto requested = [](Auth_ClientKey* entry) {
    Buffer b{};
    Buffer_Allocate(&b, 256, 1);
    EXPECT_EQ(Auth_ClientKey_BuildRequest(entry, &b), 0);
    const uint8_t* p = Buffer_GetReadPtr(&b);
    EXPECT_EQ(b.unread, 36u);
    EXPECT_EQ(p[17], 2);
    Bytes hash(p + 20, p + 36);
    Buffer_Free(&b);
    return hash;
  };
  auto reply = [](Auth_ClientKey* entry, KeyPair& k) {
    Bytes body{2, 0, 0, 1};
    Bytes blob = k.Blob();
    body.insert(body.end(), blob.begin(), blob.end());
    Buffer b{};
    Buffer_Allocate(&b, 4096, 1);
    Append(&b, body);
    const int rc = Auth_ClientKey_HandleReply(entry, &b, 1);
    Buffer_Free(&b);
    return rc;
  };
  ASSERT_EQ(ComPublicKey_Save(first.pub), 0);
  Auth_ClientKey* entry = nullptr;
  ASSERT_EQ(Auth_Client_AddKey(kOther, 0, &entry), 0);
  EXPECT_EQ(requested(entry), hashOf(first));
  EXPECT_EQ(requested(entry), hashOf(first));
  EXPECT_EQ(reply(entry, first), 1) << "the held record is recognised by its kept hash";
  EXPECT_EQ(reply(entry, second), 0);
  EXPECT_EQ(requested(entry), hashOf(second));
  EXPECT_EQ(reply(entry, second), 1);
  // The file replaced behind the entry's back and read again when the key is added anew.
  ASSERT_EQ(ComPublicKey_Save(third.pub), 0);
  ASSERT_EQ(Auth_Client_AddKey(kOther, 0, &entry), 0);
  EXPECT_EQ(requested(entry), hashOf(third));
}
