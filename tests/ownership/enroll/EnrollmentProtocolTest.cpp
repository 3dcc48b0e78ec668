// The enrollment messages end to end against the Python client (sim/enroll/prover.py), which
// runs as a child process: every message it sends goes into OwnerTrust_Enrollment_MessageReceived,
// and everything OwnerTrust_Enrollment_NextMessage gives back goes to it over a line protocol
// with hex bodies. The device side is a real ownership record, module and window, with a
// session verifier armed from the setup code.
#include <gtest/gtest.h>
#include <jansson.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "EnrollPeer.h"
#include "Libs/Communication/ComID.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Communication/ComPrivateKey.h"
#include "Libs/File.h"
#include "Libs/Platform.h"
#include "Libs/OwnerTrust/MatterCrypto.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Attest.h"
#include "Libs/OwnerTrust/OwnerTrust_Enrollment.h"
#include "Libs/OwnerTrust/OwnerTrust_Module.h"
#include "Libs/OwnerTrust/OwnerTrust_Passcode.h"
#include "Libs/OwnerTrust/OwnerTrust_UM.h"
#include "Libs/WAllocator.h"
#include "LogCapture.h"
#include "OwnerRecords.h"
#include "TestSupport.h"
#include "core/VornCore.h"

namespace {

using enroll_test::AllZero;
using enroll_test::Bytes;
using enroll_test::ToHex;

constexpr char kCode[] = "0123456789ABCDEF";
constexpr char kWrongCode[] = "0123456789ABCDEG";
constexpr char kDevice[] = "a3d1e733-0000-0000-0000-0000000000d0";
constexpr char kOwnerOne[] = "01010101-0000-4000-8000-000000000001";
constexpr char kOwnerTwo[] = "02020202-0000-4000-8000-000000000002";
constexpr char kShareKey[] = "03030303-0000-4000-8000-000000000003";
constexpr char kStranger[] = "0f0f0f0f-0000-4000-8000-00000000000f";
constexpr uint64_t kStart = 1000000;  // the ManualClock's monotonic start

// Owner key pairs and blobs made once per program by openssl and the Python blob writer:
// one.blob and two.blob (owner type, 2048 bits), share.blob (a Share key: no owner).
class Keys {
public:
  static const Keys& Get()
  {
    static Keys keys;
    return keys;
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  ~Keys() { std::filesystem::remove_all(dir_); }

private:
  Keys()
  {
    char pattern[] = "/tmp/enroll-keys-XXXXXX";
    dir_ = mkdtemp(pattern);
    const std::string tool = std::string(VORN_SOURCE_DIR) + "/sim/ownertrust/ownertrust.py";
    for (const char* name : {"one.pem", "two.pem"})
      EXPECT_EQ(ownership_test::Run({"/usr/bin/python3", tool, "key", Path(name), "--bits", "2048"}), 0);
    auto blob = [&](const char* key, const char* id, const char* mail, int type, const char* out) {
      return std::string("[\"--key\",\"") + Path(key) + "\",\"--id\",\"" + id + "\",\"--mail\",\"" + mail +
             "\",\"--type\",\"" + std::to_string(type) + "\",\"--out\",\"" + Path(out) + "\"]";
    };
    vorn_test::WriteFile(Path("blobs.json"), "[" + blob("one.pem", kOwnerOne, "one@example.com", 2, "one.blob") + "," +
                                                 blob("two.pem", kOwnerTwo, "two@example.com", 2, "two.blob") + "," +
                                                 blob("two.pem", kShareKey, "s@example.com", 4, "share.blob") + "]");
    EXPECT_EQ(ownership_test::Run({"/usr/bin/python3", tool, "blobs", Path("blobs.json")}), 0);
  }
  std::string dir_;
};

uuid Id(const char* text)
{
  uuid id;
  uuid_Parse(&id, text);
  return id;
}

int Allow(void*) { return 1; }
int SaveNothing(void*, uint8_t*, int) { return 0; }
void RestoreNothing(void*, const uint8_t*, int) {}
int s_transportOpen = 1;
int TransportOpen(void*) { return s_transportOpen; }

// The prover's "DONE" answer.
class Result {
public:
  explicit Result(json_t* json = nullptr) : json_(json) {}
  Result(Result&& other) noexcept : json_(other.json_) { other.json_ = nullptr; }
  Result& operator=(Result&& other) noexcept
  {
    std::swap(json_, other.json_);
    return *this;
  }
  ~Result() { json_decref(json_); }
  int Int(const char* key) const
  {
    json_t* value = json_object_get(json_, key);
    return json_is_integer(value) ? int(json_integer_value(value)) : -100;
  }
  std::string Str(const char* key) const
  {
    const char* text = json_string_value(json_object_get(json_, key));
    return text ? text : "";
  }
  json_t* Get(const char* key) const { return json_object_get(json_, key); }
  bool Error() const { return json_object_get(json_, "error") != nullptr; }
  std::string Text() const
  {
    char* text = json_ ? json_dumps(json_, JSON_COMPACT) : nullptr;
    std::string out = text ? text : "(none)";
    free(text);
    return out;
  }

private:
  json_t* json_;
};

class EnrollmentProtocolTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    Keys::Get();
    ComID_Parse(kDevice, &g_VornCore.deviceId);
    OwnerTrust_Enrollment_Dispose();
    record_.emplace();
    Module(true);
    ASSERT_EQ(OwnerTrust_Passcode_ArmFromCode(kCode, 10000), 0);
    StartProver(2048);
  }
  void TearDown() override
  {
    prover_.Stop();
    g_File_AtomicStepHook = nullptr;
    OwnerTrust_Enrollment_Dispose();
    OwnerTrust_Passcode_DisarmSessionVerifier();
    OwnerTrust_UM_Dispose();
    OwnerTrust_Module_Dispose();
    OwnerTrust_Attest_Dispose();
    record_.reset();
    ComID_Clear(&g_VornCore.deviceId);
    if (g_VornCore.config) json_decref(g_VornCore.config);
    g_VornCore.config = nullptr;
    ComValue_Clear(&g_VornCore.networkId);
    g_VornCore.restartDeadline = 0;
    g_VornCore.restartReason = 0;
    s_transportOpen = 1;
  }

  // A multi- or single-owner module, restored, with the window open.
  void Module(bool multi)
  {
    OwnerTrust_UM_Dispose();
    OwnerTrust_Module_Dispose();
    OwnerTrustModule module{};
    uuid_Parse(&module.deviceType, VORNCORE_DEVICE_TYPE);
    module.permissive = 1;
    module.multiOwner = multi ? 1 : 0;
    module.admit = Allow;
    module.resetAllowed = Allow;
    testing::internal::CaptureStdout();
    ASSERT_EQ(OwnerTrust_RegisterModule(&module), 0);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(OwnerTrust_Module_SetPersistence(SaveNothing, RestoreNothing), 0);
    ASSERT_EQ(OwnerTrust_UM_OnButton(1, 0), 1);
  }

  // Restarts the client for a carrier of that MTU (the device's too).
  void StartProver(int mtu)
  {
    prover_.Stop();
    OwnerTrust_Enrollment_Reset();
    ASSERT_EQ(OwnerTrust_Enrollment_SetMtu(mtu), 0);
    ASSERT_TRUE(prover_.Start({"/usr/bin/python3", std::string(VORN_SOURCE_DIR) + "/sim/enroll/prover.py", "pipe",
                               "--code", kCode, "--device", kDevice, "--mtu", std::to_string(mtu)}));
  }

  void Advance(uint64_t ms)
  {
    now_ += ms;
    clock_.advance(int64_t(ms));
  }

  // One client message into the device: the receive result; the device's replies after it.
  int Deliver(const std::string& method, const Bytes& body, std::vector<std::pair<std::string, Bytes>>* replies)
  {
    ComMessage message;
    EXPECT_EQ(ComMessage_Initialize(&message, ComMessage_Type_UnAck, -1), 0);
    EXPECT_EQ(ComMessage_SetMethodString(&message, method.c_str()), 0);
    if (!body.empty()) {
      EXPECT_EQ(Buffer_AddBuffer(&message.body, body.data(), uint32_t(body.size())), 0);
    }
    const int rc = OwnerTrust_Enrollment_MessageReceived(&message, now_);
    ComMessage_Dispose(&message);
    for (;;) {
      ComMessage reply;
      EXPECT_EQ(ComMessage_Initialize(&reply, ComMessage_Type_UnAck, -1), 0);
      const int polled = OwnerTrust_Enrollment_NextMessage(&reply, now_);
      if (polled == 1) {
        EXPECT_LE(reply.body.written, uint32_t(OwnerTrust_Enrollment_GetMtu()) + 1);
        replies->push_back(
            {ComValue_ToString_ex(&reply.method), Bytes(reply.body.start, reply.body.start + reply.body.written)});
      }
      ComMessage_Dispose(&reply);
      if (polled != 1) break;
    }
    return rc;
  }

  // Runs a prover command, relaying its messages; the receive results land in results_.
  Result Do(const std::string& command)
  {
    results_.clear();
    methods_.clear();
    prover_.Send(command);
    for (;;) {
      std::string line;
      if (!prover_.ReadLine(&line, 60000)) {
        ADD_FAILURE() << "the prover did not answer " << command;
        return Result();
      }
      if (line.rfind("DONE ", 0) == 0) {
        json_error_t error;
        json_t* json = json_loads(line.c_str() + 5, 0, &error);
        EXPECT_NE(json, nullptr) << line;
        return Result(json);
      }
      std::istringstream words(line);
      std::string verb, method, hex;
      words >> verb >> method >> hex;
      if (verb != "SEND") {
        ADD_FAILURE() << "prover: " << line;
        continue;
      }
      std::vector<std::pair<std::string, Bytes>> replies;
      methods_.push_back(method);
      results_.push_back(Deliver(method, enroll_test::Hex(hex), &replies));
      std::string answer = "REPLY";
      for (const auto& [name, body] : replies)
        answer += " " + name + ":" + ToHex(body);
      prover_.Send(answer);
    }
  }
  int Status(const std::string& command)
  {
    const Result result = Do(command);
    EXPECT_FALSE(result.Error()) << command << ": " << result.Text();
    return result.Int("status");
  }
  int Connect(const char* code = nullptr)
  {
    return Status(std::string("connect") + (code ? std::string(" ") + code : ""));
  }

  static const OwnerTrustEnrollment& Record() { return *OwnerTrust_Enrollment_Record(); }
  // The exchange failed: state Failed, every secret and buffer wiped.
  static bool Wiped()
  {
    const OwnerTrustEnrollment& r = Record();
    return !r.keysValid && AllZero(r.sessionKey, sizeof r.sessionKey) && AllZero(&r.passcode, sizeof r.passcode) &&
           !r.recvBuffer && !r.sendBuffer && r.queuedLength == 0 && AllZero(r.slot, size_t(r.mtu)) &&
           !r.claimAttempted && !r.ownerAdded && !r.ownerProved && !r.proofAttempted;
  }
  static std::string Blob(const char* name) { return Keys::Get().Path(name); }
  static std::string Pem(const char* name) { return Keys::Get().Path(name); }

  // Owners added on the device side, 1024-bit key store pairs with the given mail lengths.
  void AddOwners(const std::vector<size_t>& mailLengths)
  {
    for (size_t length : mailLengths) {
      const unsigned i = added_++;
      char id[UUID_TEXT_LENGTH + 1];
      snprintf(id, sizeof id, "0e0e0e%02x-0000-4000-8000-0000000000%02x", i, i);
      vorn_test::EnsureKeyPair(id);
      std::string mail = "@example.com";
      mail.insert(0, length - mail.size(), char('a' + i));
      ComPublicKey* key = vorn_test::OwnerKey(id, ComKey_KeyType_Owner, mail.c_str());
      ASSERT_EQ(OwnerTrust_AddOwner(key), 0) << id;
      ComPublicKey_DisposePtr(&key);
    }
  }

  vorn_test::TempRoot root_;
  vorn_test::ManualClock clock_;
  std::optional<vorn_test::OwnershipRecord> record_;
  vorn_test::ChildProcess prover_;
  uint64_t now_ = kStart;
  std::vector<int> results_;
  std::vector<std::string> methods_;
  unsigned added_ = 0;
};

// ---- The main path and the status table ----

TEST_F(EnrollmentProtocolTest, ClaimAddRemoveInfoNetworkAndWifiOnAMultiOwnerDevice)
{
  ASSERT_EQ(Connect(), 0);  // the client checked the attest ping: a sealed empty "OtAttest"
  EXPECT_EQ(methods_, (std::vector<std::string>{"OtParams", "OtPake1", "OtPake3"}));
  EXPECT_EQ(results_, (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(Record().state, OwnerTrust_Enrollment_SECURE);
  EXPECT_EQ(OwnerTrust_Enrollment_SessionActive(), 1);
  // The passcode session has done its work once the key is derived.
  EXPECT_TRUE(AllZero(&Record().passcode, sizeof Record().passcode));
  EXPECT_FALSE(AllZero(Record().sessionKey, sizeof Record().sessionKey));

  struct Step {
    std::string command;
    int status;
    const char* uuid;  // expected in the reply, null: no uuid in it
  } steps[] = {
      {"claim " + Blob("one.blob"), 0, kOwnerOne},
      {"claim " + Blob("two.blob"), 2, "00000000-0000-0000-0000-000000000000"},  // once per exchange
      {"owner-add " + Blob("two.blob"), 1, kOwnerTwo},                           // Pending
      {"owner-add " + Blob("two.blob"), 3, kOwnerTwo},                           // already an owner
      {"owner-add " + Blob("share.blob"), 2, "00000000-0000-0000-0000-000000000000"},
      {std::string("owner-remove ") + kOwnerTwo, 0, kOwnerTwo},
      {std::string("owner-remove ") + kOwnerTwo, 8, kOwnerTwo},
      {"wifi home secret-phrase", 2, nullptr},
      {"set-network 00112233445566778899aabbccddeeff", 0, nullptr},
  };
  for (const Step& step : steps) {
    const Result result = Do(step.command);
    EXPECT_EQ(result.Int("status"), step.status) << step.command << " " << result.Text();
    if (step.uuid) {
      EXPECT_EQ(result.Str("uuid"), step.uuid) << step.command;
    }
    EXPECT_EQ(results_, std::vector<int>{1}) << step.command;
    EXPECT_EQ(Record().state, OwnerTrust_Enrollment_SECURE) << step.command;
  }
  EXPECT_GE(OwnerTrust_FindOwner(Id(kOwnerOne).bytes), 0);
  EXPECT_LT(OwnerTrust_FindOwner(Id(kOwnerTwo).bytes), 0);
  EXPECT_EQ(OwnerTrust_GetState(), OwnerTrust_State_PENDING);
  EXPECT_EQ(OwnerTrust_UM_IsOpen(), 1);  // several owners: the window stays open
  // The network change is stored and the program restarts 3 s later for it.
  EXPECT_EQ(std::string(ComValue_ToString(&g_VornCore.networkId)), "UUID(00112233-4455-6677-8899-aabbccddeeff)");
  EXPECT_EQ(g_VornCore.restartReason, VornCore_REBOOT_NETWORK_CHANGE);
  EXPECT_EQ(g_VornCore.restartDeadline, kStart + 3000);

  // "OtInfoRsp" field by field, as the client reads it.
  const Result info = Do("info");
  ASSERT_FALSE(info.Error()) << info.Text();
  EXPECT_EQ(info.Str("device"), kDevice);
  EXPECT_EQ(info.Str("network"), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(info.Int("state"), OwnerTrust_State_PENDING);
  EXPECT_EQ(info.Str("name"), "ZED01");  // the configuration's "name"
  EXPECT_EQ(info.Int("capabilities"), 0x33);
  json_t* owners = info.Get("owners");
  ASSERT_EQ(json_array_size(owners), 1u);
  const Result owner(json_incref(json_array_get(owners, 0)));
  EXPECT_EQ(owner.Str("id"), kOwnerOne);
  EXPECT_EQ(owner.Int("type"), ComKey_KeyType_Owner);
  EXPECT_EQ(owner.Int("state"), OwnerTrust_Owner_PENDING);
  EXPECT_EQ(owner.Str("name"), "one@example.com");

  // No attestation certificate: "OtAttest" with length 0.
  const Result attest = Do("attest");
  EXPECT_EQ(attest.Str("cert"), "") << attest.Text();
}

TEST_F(EnrollmentProtocolTest, MalformedSealedRequestsAnswerOrFailAsTheirShapeSays)
{
  struct Case {
    const char* name;
    std::string plain;  // hex
    const char* reply;  // null: the exchange fails without a reply
    std::string replyHex;
  } cases[] = {
      {"OtSetNetwork", "00112233445566778899aabbccddee", "OtSetNetworkAck", "01"},  // 15 bytes
      {"OtSetNetwork", std::string(32, '0'), "OtSetNetworkAck", "01"},              // all-zero id
      {"OtOwnerProof", "00", "OtOwnerProofAck", "03"},
      {"OtWifiConnect",
       "0161"
       "00",
       "OtWifiAck", "02"},  // ssid "a", empty phrase
      {"OtWifiConnect", "01", nullptr, ""},
      {"OtWifiConnect", "2100", nullptr, ""},  // 33-byte ssid announced
      {"OtWifiConnect",
       "0161"
       "0162"
       "00",
       nullptr, ""},  // a byte after the phrase
      {"OtWifiConnect",
       "00"
       "41" +
           std::string(130, '6'),
       nullptr, ""},  // 65-byte phrase
      {"OtOwnerRemove", "0011", nullptr, ""},
      {"OtOwnerAdd", "", nullptr, ""},
      {"OtClaim", "", "OtClaimAck", "03" + std::string(32, '0')},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Connect(), 0) << c.name;
    const Result result = Do(std::string("sealed ") + c.name + " " + c.plain);
    json_t* replies = result.Get("replies");
    if (!c.reply) {
      EXPECT_EQ(json_array_size(replies), 0u) << c.name << " " << c.plain;
      EXPECT_EQ(results_, std::vector<int>{-1}) << c.name << " " << c.plain;
      EXPECT_EQ(Record().state, OwnerTrust_Enrollment_FAILED);
      EXPECT_TRUE(Wiped());
      continue;
    }
    ASSERT_EQ(json_array_size(replies), 1u) << c.name << " " << result.Text();
    json_t* reply = json_array_get(replies, 0);
    EXPECT_STREQ(json_string_value(json_array_get(reply, 0)), c.reply) << c.name;
    EXPECT_EQ(json_string_value(json_array_get(reply, 1)), c.replyHex) << c.name << " " << c.plain;
  }
}

// A peer in an open exchange can repeat a refused request at will: one line a second.
TEST_F(EnrollmentProtocolTest, RepeatedRefusalsWriteOneLineASecond)
{
  ASSERT_EQ(Connect(), 0);
  vorn_test::LogCapture log;
  for (int i = 0; i < 200; i++) {
    const Result result = Do("sealed OtSetNetwork " + std::string(32, '0'));
    ASSERT_EQ(json_array_size(result.Get("replies")), 1u) << result.Text();
  }
  EXPECT_EQ(log.count("Enrollment: OtSetNetwork refused — all-zero network id"), 1);
}

// ---- Plain messages, order and the back-off ----

TEST_F(EnrollmentProtocolTest, NonEnrollmentMessagesAreLeftToTheCarrier)
{
  ComMessage message;
  ASSERT_EQ(ComMessage_Initialize(&message, ComMessage_Type_UnAck, -1), 0);
  EXPECT_EQ(OwnerTrust_Enrollment_MessageReceived(nullptr, now_), 0);
  EXPECT_EQ(OwnerTrust_Enrollment_MessageReceived(&message, now_), 0);  // no method
  ComValue_SetUInt8(&message.method, 1);
  EXPECT_EQ(OwnerTrust_Enrollment_MessageReceived(&message, now_), 0);  // not a text
  for (const char* name : {"OtStatus", "OtParamsRsp", "OtAttest", "OtFoo", "otparams", "OtParamsX"}) {
    ASSERT_EQ(ComMessage_SetMethodString(&message, name), 0);
    EXPECT_EQ(OwnerTrust_Enrollment_MessageReceived(&message, now_), 0) << name;
  }
  ComMessage_Dispose(&message);
  EXPECT_EQ(Record().state, OwnerTrust_Enrollment_IDLE);
}

TEST_F(EnrollmentProtocolTest, OrderAndSizeViolationsFailSilentlyAndOtParamsStartsAgain)
{
  // A share that is a curve point, so that only the order or size is wrong.
  uint8_t scalar[32], point[65];
  std::fill(std::begin(scalar), std::end(scalar), uint8_t(7));
  ASSERT_EQ(MatterCrypto_P256_MulG(scalar, point), 0);
  const std::string share = "plain OtPake1 " + ToHex(point);
  struct Case {
    const char* what;
    std::vector<std::string> before;  // commands that set the state up
    std::string command;
  } cases[] = {
      {"OtPake1 in Idle", {}, share},
      {"OtPake1 of 64 bytes", {"params"}, "plain OtPake1 " + std::string(128, '1')},
      {"OtPake3 after OtParams", {"params"}, "plain OtPake3 " + std::string(64, '1')},
      {"a second OtPake1", {"params", share}, share},
      {"a sealed message before the PAKE", {"params"}, "plain OtInfo " + std::string(48, '0')},
      {"OtSeg before the PAKE", {}, "plain OtSeg 0002" + std::string(20, '0')},
      {"a forged sealed frame", {"connect"}, "plain OtInfo " + std::string(48, '0')},
  };
  for (const Case& c : cases) {
    OwnerTrust_Enrollment_Reset();
    for (const std::string& command : c.before)
      Do(command);
    const Result result = Do(c.command);
    EXPECT_EQ(json_array_size(result.Get("replies")), 0u) << c.what << " " << result.Text();
    EXPECT_EQ(results_, std::vector<int>{-1}) << c.what;
    EXPECT_EQ(Record().state, OwnerTrust_Enrollment_FAILED) << c.what;
    EXPECT_TRUE(Wiped()) << c.what;
    EXPECT_EQ(OwnerTrust_Enrollment_SessionActive(), 0);
    ASSERT_EQ(Connect(), 0) << c.what;  // a clean start after it
  }

  // A body without the version byte fails too.
  std::vector<std::pair<std::string, Bytes>> replies;
  EXPECT_EQ(Deliver("OtInfo", {2, 0}, &replies), -1);
  EXPECT_TRUE(replies.empty());
  ASSERT_EQ(Connect(), 0);

  // 60001 ms of silence: the next message finds the exchange reset, and a sealed one fails.
  Advance(60001);
  EXPECT_EQ(Do("info").Error(), true);
  EXPECT_EQ(results_, std::vector<int>{-1});

  // The carrier's predicate gates new exchanges.
  OwnerTrust_Enrollment_SetTransportPredicate(TransportOpen, nullptr);
  s_transportOpen = 0;
  const Result refused = Do("plain OtParams");
  EXPECT_EQ(json_array_size(refused.Get("replies")), 0u);
  EXPECT_EQ(results_, std::vector<int>{-1});
  s_transportOpen = 1;
  EXPECT_EQ(Connect(), 0);
  OwnerTrust_Enrollment_SetTransportPredicate(nullptr, nullptr);
}

TEST_F(EnrollmentProtocolTest, AnUnprovisionedDeviceAnswersStatusThree)
{
  OwnerTrust_Passcode_DisarmSessionVerifier();
  EXPECT_EQ(Connect(), 3);
  EXPECT_EQ(Record().state, OwnerTrust_Enrollment_IDLE);
  EXPECT_EQ(results_, std::vector<int>{1});
}

TEST_F(EnrollmentProtocolTest, WrongCodesBackOffFromTenToThreeHundredSecondsAcrossResets)
{
  vorn_test::LogCapture log;
  const uint64_t expected[] = {10, 20, 40, 80, 160, 300, 300};
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(Connect(kWrongCode), 1) << i;
    EXPECT_EQ(results_.back(), -1);
    EXPECT_EQ(Record().state, OwnerTrust_Enrollment_FAILED);
    EXPECT_TRUE(Wiped());
    EXPECT_EQ(Record().pakeFailures, i + 1);
    EXPECT_EQ(Record().backoffDeadline, now_ + expected[i] * 1000) << i;
    EXPECT_TRUE(log.has("Enrollment: PAKE confirmation failed (-6); backing off " + std::to_string(expected[i]) + " s"))
        << i;
    // One second short of the deadline, and after a reset of the exchange: still backing off.
    Advance(expected[i] * 1000 - 1000);
    OwnerTrust_Enrollment_Reset();
    EXPECT_EQ(Status("params"), 2) << i;
    EXPECT_EQ(Record().state, OwnerTrust_Enrollment_IDLE);
    Advance(1000);
  }
  // A correct confirmation clears the count: the next wrong one backs off 10 s again.
  ASSERT_EQ(Connect(), 0);
  EXPECT_EQ(Record().pakeFailures, 0);
  EXPECT_EQ(Record().backoffDeadline, 0u);
  EXPECT_EQ(Connect(kWrongCode), 1);
  EXPECT_EQ(Record().backoffDeadline, now_ + 10000);
  Advance(10000);
  EXPECT_EQ(Connect(), 0);
}

// ---- Claims, the window and single-owner devices ----

TEST_F(EnrollmentProtocolTest, ASingleOwnerClaimClosesTheWindowAndBlocksOwnerChanges)
{
  Module(false);
  ASSERT_EQ(Connect(), 0);
  const Result claim = Do("claim " + Blob("one.blob"));
  EXPECT_EQ(claim.Int("status"), 0) << claim.Text();
  EXPECT_EQ(claim.Str("uuid"), kOwnerOne);
  EXPECT_EQ(Record().state, OwnerTrust_Enrollment_CLAIMED);
  EXPECT_EQ(OwnerTrust_UM_IsOpen(), 0);
  EXPECT_EQ(OwnerTrust_GetState(), OwnerTrust_State_PENDING);

  EXPECT_EQ(Status("claim " + Blob("two.blob")), 2);
  EXPECT_EQ(Status("owner-add " + Blob("two.blob")), 4);
  EXPECT_EQ(Status(std::string("owner-remove ") + kOwnerOne), 4);
  EXPECT_EQ(Record().state, OwnerTrust_Enrollment_CLAIMED);
  // The claim unlocks the network change with the window closed.
  EXPECT_EQ(Status("set-network 0102030405060708090a0b0c0d0e0f10"), 0);
  const Result info = Do("info");
  EXPECT_EQ(info.Int("capabilities"), 0x34) << info.Text();

  // A new exchange: the device has its owner.
  ASSERT_EQ(Connect(), 0);
  EXPECT_EQ(Status("claim " + Blob("two.blob")), 2);
  EXPECT_EQ(Status("set-network 0102030405060708090a0b0c0d0e0f11"), 2);  // window closed, nothing proved
  EXPECT_EQ(OwnerTrust_OwnerCount(), 1);
  // Segments are for multi-owner devices only.
  EXPECT_TRUE(Do("plain OtSeg 0002" + std::string(890, '0')).Get("replies"));
  EXPECT_EQ(results_, std::vector<int>{-1});
}

TEST_F(EnrollmentProtocolTest, TheWindowRuleAndClaimRefusals)
{
  AddOwners({20});
  ASSERT_EQ(Connect(), 0);
  EXPECT_EQ(Status("claim " + Blob("share.blob")), 3);  // not an owner key
  ASSERT_EQ(Connect(), 0);
  const Result one = Do("claim " + Blob("one.blob"));
  EXPECT_EQ(one.Int("status"), 0);
  ASSERT_EQ(Status("claim " + Blob("one.blob")), 2);
  ASSERT_EQ(Connect(), 0);
  const Result again = Do("claim " + Blob("one.blob"));  // already an owner: claimed
  EXPECT_EQ(again.Int("status"), 0) << again.Text();
  EXPECT_EQ(again.Str("uuid"), kOwnerOne);
  EXPECT_EQ(OwnerTrust_OwnerCount(), 2);

  OwnerTrust_UM_Close(OwnerTrust_UM_BY_CONTROLLER);
  ASSERT_EQ(Connect(), 0);  // an exchange does not need the window
  EXPECT_EQ(Status("owner-add " + Blob("two.blob")), 5);
  EXPECT_EQ(Status(std::string("owner-remove ") + kOwnerOne), 5);
  EXPECT_EQ(Status("set-network 0102030405060708090a0b0c0d0e0f10"), 2);
  EXPECT_EQ(Status("claim " + Blob("two.blob")), 1);
  EXPECT_EQ(g_VornCore.networkId.type, ComValue_Type_NONE);
  EXPECT_EQ(OwnerTrust_OwnerCount(), 2);

  // A full owner table.
  ASSERT_EQ(OwnerTrust_UM_OnButton(1, 0), 1);
  AddOwners({20, 20, 20, 20, 20, 20});
  ASSERT_EQ(OwnerTrust_OwnerCount(), 8);
  ASSERT_EQ(Connect(), 0);
  const Result full = Do("owner-add " + Blob("two.blob"));
  EXPECT_EQ(full.Int("status"), 6);
  EXPECT_EQ(full.Str("uuid"), kOwnerTwo);
}

TEST_F(EnrollmentProtocolTest, StorageFailuresAnswerCouldNotRecord)
{
  AddOwners({20});
  ASSERT_EQ(Connect(), 0);
  // Neither the ownership store nor the configuration can be written from now on.
  g_File_AtomicStepHook = [](int step) {
    if (step != File_AtomicStep_Open) return;
    std::filesystem::create_directories(Platform_Path(OwnerTrust_STORE_TMP_PATH));
    std::filesystem::create_directories(VornCore_CONFIG_TMP);
  };
  const Result claim = Do("claim " + Blob("one.blob"));
  EXPECT_EQ(claim.Int("status"), 4) << claim.Text();
  EXPECT_EQ(claim.Str("uuid"), "00000000-0000-0000-0000-000000000000");
  const Result add = Do("owner-add " + Blob("two.blob"));
  EXPECT_EQ(add.Int("status"), 7) << add.Text();
  EXPECT_EQ(add.Str("uuid"), kOwnerTwo);
  EXPECT_EQ(Status("owner-remove 0e0e0e00-0000-4000-8000-000000000000"), 7);
  EXPECT_EQ(Status("set-network 0102030405060708090a0b0c0d0e0f10"), 3);
  g_File_AtomicStepHook = nullptr;
  EXPECT_EQ(OwnerTrust_OwnerCount(), 1);
  EXPECT_EQ(g_VornCore.networkId.type, ComValue_Type_NONE);
  EXPECT_EQ(g_VornCore.restartDeadline, 0u);  // no restart for a change not stored
  EXPECT_EQ(Record().state, OwnerTrust_Enrollment_SECURE);
}

// ---- Owner proofs ----

TEST_F(EnrollmentProtocolTest, OwnerProofsAreBoundToTheSessionKey)
{
  ASSERT_EQ(Connect(), 0);
  ASSERT_EQ(Status("claim " + Blob("one.blob")), 0);
  const std::string earlierKey = Do("session-key").Str("key");
  ASSERT_EQ(earlierKey.size(), 64u);
  OwnerTrust_UM_Close(OwnerTrust_UM_BY_CONTROLLER);

  struct Case {
    const char* what;
    std::string command;
    int status;
  } cases[] = {
      {"signed for an earlier exchange", std::string("proof ") + kOwnerOne + " " + Pem("one.pem") + " " + earlierKey,
       2},
      {"by another key", std::string("proof ") + kOwnerOne + " " + Pem("two.pem"), 2},
      {"not an owner", std::string("proof ") + kStranger + " " + Pem("one.pem"), 1},
      {"a signature of 100 bytes", "sealed OtOwnerProof " + ToHex(Id(kOwnerOne).bytes) + "0064" + std::string(200, '1'),
       -1},
      {"good", std::string("proof ") + kOwnerOne + " " + Pem("one.pem"), 0},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Connect(), 0) << c.what;
    if (c.status < 0) {
      const Result result = Do(c.command);
      EXPECT_EQ(json_string_value(json_array_get(json_array_get(result.Get("replies"), 0), 1)), std::string("03"))
          << c.what << result.Text();
    } else {
      EXPECT_EQ(Status(c.command), c.status) << c.what;
    }
    // One proof per exchange: even a good one is not evaluated now.
    EXPECT_EQ(Status(std::string("proof ") + kOwnerOne + " " + Pem("one.pem")), 4) << c.what;
    // Only a good proof unlocks the network change with the window closed.
    EXPECT_EQ(Status("set-network 0102030405060708090a0b0c0d0e0f10"), c.status == 0 ? 0 : 2) << c.what;
  }
  EXPECT_EQ(OwnerTrust_OwnerCount(), 1);  // proofs change nothing stored
}

// ---- "OtInfoRsp" and "OtAttest" on a 448-byte carrier ----

TEST_F(EnrollmentProtocolTest, InfoRspMustFitTheCarrier)
{
  vorn_test::LogCapture log;
  AddOwners(std::vector<size_t>(8, 64));
  StartProver(448);
  ASSERT_EQ(Connect(), 0);
  EXPECT_TRUE(Do("info").Error());  // 8 owners of 64-byte names do not fit 424 bytes
  EXPECT_EQ(results_, std::vector<int>{-1});
  EXPECT_EQ(Record().state, OwnerTrust_Enrollment_FAILED);
  EXPECT_TRUE(Wiped());

  StartProver(2048);
  ASSERT_EQ(Connect(), 0);
  const Result info = Do("info");
  ASSERT_FALSE(info.Error()) << info.Text();
  EXPECT_EQ(json_array_size(info.Get("owners")), 8u);
  EXPECT_EQ(info.Int("capabilities"), 0x33);
  EXPECT_FALSE(log.has("capabilities byte omitted"));
}

TEST_F(EnrollmentProtocolTest, InfoRspLeavesOutTheCapabilitiesByteWhenOnlyItDoesNotFit)
{
  vorn_test::LogCapture log;
  // 16 + 16 + 1 + 1 + 1 + 4 owners of 19 + 64 bytes = 367: a name of 57 bytes fills the 424
  // bytes of a 448-byte carrier exactly.
  AddOwners({64, 64, 64, 64});
  json_t* config = VornCore_DefaultConfig();
  json_object_set_new(config, "name", json_string(std::string(57, 'n').c_str()));
  g_VornCore.config = config;
  StartProver(448);
  ASSERT_EQ(Connect(), 0);
  const Result info = Do("info");
  ASSERT_FALSE(info.Error()) << info.Text();
  EXPECT_EQ(info.Str("name"), std::string(57, 'n'));
  EXPECT_EQ(json_array_size(info.Get("owners")), 4u);
  EXPECT_TRUE(json_is_null(info.Get("capabilities")));
  EXPECT_TRUE(log.has("Enrollment: OtInfoRsp capabilities byte omitted — no room after the owner list"));
}

TEST_F(EnrollmentProtocolTest, AttestReqCarriesTheCertificateInSegmentsOrGoesWithout)
{
  vorn_test::LogCapture log;
  StartProver(448);
  struct Case {
    size_t length;
    size_t expected;
  } cases[] = {{300, 300}, {1000, 1000}, {2004, 2004}, {2005, 0}};
  for (const Case& c : cases) {
    OwnerTrust_Attest_Dispose();
    g_Attest.valid = 1;
    g_Attest.cert = static_cast<uint8_t*>(WAllocator_Alloc(c.length));
    for (size_t i = 0; i < c.length; ++i)
      g_Attest.cert[i] = uint8_t(i * 13 + 1);
    g_Attest.certLength = int32_t(c.length);
    ASSERT_EQ(Connect(), 0) << c.length;
    const Result attest = Do("attest");
    EXPECT_EQ(attest.Str("cert"), ToHex(Bytes(g_Attest.cert, g_Attest.cert + c.expected))) << c.length;
    EXPECT_EQ(Record().state, OwnerTrust_Enrollment_SECURE);
    EXPECT_EQ(Record().largeCarrier, 1);
  }
  EXPECT_TRUE(log.has("Enrollment: the attestation cert (2005 B) does not fit this carrier — answering without it"));
}

TEST_F(EnrollmentProtocolTest, SegmentedRequestsOnA448ByteCarrier)
{
  // A master-signed owner key of 2048 bits with a long mail: 600 bytes and more, so the client
  // sends it in segments; it lands Verified.
  vorn_test::TestMaster master;
  constexpr char kSigned[] = "05050505-0000-4000-8000-000000000005";
  vorn_test::EnsureKeyPair(kSigned, ComKey_Size_2048);
  ComPublicKey* key =
      vorn_test::OwnerKey(kSigned, ComKey_KeyType_Owner, std::string(40, 'v').append("@example.com").c_str(), &master);
  Bytes blob(ComKey_FileMax);
  size_t length = blob.size();
  ASSERT_GT(ComPublicKey_ToBytes(key, blob.data(), &length), 0);
  ComPublicKey_DisposePtr(&key);
  blob.resize(length);
  ASSERT_GT(blob.size() + 24, 448u);
  vorn_test::WriteFile(root_.base() + "/signed.blob", std::string(blob.begin(), blob.end()));

  StartProver(448);
  ASSERT_EQ(Connect(), 0);
  const Result added = Do("owner-add " + root_.base() + "/signed.blob");
  EXPECT_EQ(added.Int("status"), 0) << added.Text();
  EXPECT_EQ(added.Str("uuid"), kSigned);
  EXPECT_EQ(methods_, (std::vector<std::string>{"OtSeg", "OtSeg"}));
  EXPECT_EQ(results_, (std::vector<int>{1, 1}));
  EXPECT_EQ(OwnerTrust_GetState(), OwnerTrust_State_VERIFIED);
  EXPECT_FALSE(Record().recvBuffer);
  EXPECT_EQ(Record().largeCarrier, 1);
}

// ---- Wipes ----

TEST_F(EnrollmentProtocolTest, ResetWipesAnExchangeInEveryState)
{
  // Begun: the passcode session holds the verifier.
  Do("params");
  EXPECT_FALSE(AllZero(&Record().passcode, sizeof Record().passcode));
  OwnerTrust_Enrollment_Reset();
  EXPECT_EQ(Record().state, OwnerTrust_Enrollment_IDLE);
  EXPECT_TRUE(Wiped());

  // Secure, claimed, half a segmented message received.
  ASSERT_EQ(Connect(), 0);
  ASSERT_EQ(Status("claim " + Blob("one.blob")), 0);
  Do("plain OtSeg 0002" + std::string(890, '0'));
  EXPECT_TRUE(Record().recvBuffer);
  EXPECT_EQ(results_, std::vector<int>{1});
  OwnerTrust_Enrollment_Reset();
  EXPECT_EQ(Record().state, OwnerTrust_Enrollment_IDLE);
  EXPECT_TRUE(Wiped());
  EXPECT_NE(Record().slot, nullptr);  // the slot stays
}

}  // namespace
