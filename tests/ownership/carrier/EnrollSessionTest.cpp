// The enrollment carrier on an in-process cloud client (its router unreachable, so what it
// sends stays in the bus queue): the network id of a code, opening and closing the
// temporary network and its session, failures that leave nothing behind, which received
// messages reach the protocol, the bound peer, the deferred close and the replies sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../../comm/cloud/BusQueue.h"
#include "ControllerModule.h"
#include "Libs/Buffer.h"
#include "Libs/OwnerTrust/OwnerTrust_EnrollSession.h"
#include "Libs/OwnerTrust/OwnerTrust_Enrollment.h"
#include "Libs/OwnerTrust/OwnerTrust_Module.h"
#include "Libs/OwnerTrust/OwnerTrust_Passcode.h"
#include "Libs/OwnerTrust/OwnerTrust_UM.h"
#include "Libs/Settings.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/wCom/Client/CloudClient.h"
#include "Libs/wCom/Client/CloudClientNetwork.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "LogCapture.h"
#include "OwnerRecords.h"
#include "TestSupport.h"
#include "../OwnershipPeer.h"

namespace {

using cloud_test::Queued;

constexpr const char* kDevice = "a3d1e733-0000-0000-0000-0000000000c2";
constexpr const char* kCode = "0123456789ABCDEF";
constexpr const char* kOtherCode = "0123456789ABCDEG";
constexpr const char* kClient = "c1000000-0000-4000-8000-000000000001";
constexpr const char* kSecondClient = "c1000000-0000-4000-8000-000000000002";

ComValue Value(const std::string& text)
{
  ComValue value{};
  EXPECT_GT(ComValue_Parse(text.c_str(), &value), 0) << text;
  return value;
}
ComValue UuidValue(const char* text) { return Value(std::string("UUID(") + text + ")"); }

std::string IdText(const uint8_t id[16])
{
  char text[UUID_TEXT_LENGTH + 1];
  uuid_ToString(id, text);
  return text;
}

// The network id of the code under the namespace as the enrollment client derives it.
std::string ReferenceId(const char* nameSpace, const char* code)
{
  std::string out;
  EXPECT_EQ(ownership_test::Run({"/usr/bin/python3", std::string(VORN_SOURCE_DIR) + "/sim/enroll/router_prover.py",
                                 "network-id", code, "--namespace", nameSpace},
                                &out),
            0);
  while (!out.empty() && out.back() == '\n')
    out.pop_back();
  return out;
}

class EnrollSession : public ::testing::Test {
protected:
  vorn_test::TempRoot root_;
  vorn_test::ManualClock clock_;
  vorn_test::OwnershipRecord record_;
  const Settings saved_ = g_Settings;

  void SetUp() override
  {
    StateMachineWorker_Initialize();
    const ComValue id = UuidValue(kDevice);
    ASSERT_EQ(CloudClient_InitializeGlobal("127.0.0.1", 1, &id), 0);
    OwnerTrust_Module_Dispose();
    OwnerTrust_UM_Dispose();
    testing::internal::CaptureStdout();
    ASSERT_EQ(ControllerModule_Register(), 0);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(OwnerTrust_UM_OnButton(1, 0), 1);
  }

  void TearDown() override
  {
    OwnerTrust_EnrollSession_Close();
    OwnerTrust_Enrollment_Dispose();
    OwnerTrust_Passcode_DisarmSessionVerifier();
    OwnerTrust_UM_Dispose();
    OwnerTrust_Module_Dispose();
    CloudClient_DisposeGlobal();
    StateMachineWorker_Dispose();
    g_Settings = saved_;
  }

  static uint64_t Now() { return uint64_t(Platform_MonotonicMS()); }
  static int Protocol() { return OwnerTrust_Enrollment_Record()->state; }

  // Arms a verifier for the code and opens the carrier for it.
  void OpenArmed()
  {
    ASSERT_EQ(OwnerTrust_Passcode_ArmFromCode(kCode, OwnerTrust_Passcode_MIN_ITERATIONS), 0);
    ASSERT_EQ(OwnerTrust_EnrollSession_Open(kCode), 0);
  }

  // A received message as the cloud session hands it over: network, source, method and a
  // body of the version byte and the payload.
  struct Received {
    ComMessage message{};
    Received(const ComValue& network, const ComValue& source, const char* method, const std::vector<uint8_t>& payload)
    {
      EXPECT_EQ(ComMessage_Initialize(&message, ComMessage_Type_UnAck, -1), 0);
      message.network = network;
      message.src = source;
      EXPECT_EQ(ComMessage_SetMethodString(&message, method), 0);
      Buffer_AddUInt8(&message.body, OwnerTrust_Enrollment_VERSION);
      if (!payload.empty()) Buffer_AddBuffer(&message.body, payload.data(), uint32_t(payload.size()));
    }
    ~Received() { ComMessage_Dispose(&message); }
  };
  int Deliver(const ComValue& source, const char* method, const std::vector<uint8_t>& payload = {})
  {
    Received r(Carrier().networkIdValue, source, method, payload);
    return OwnerTrust_EnrollSession_Received(Carrier().session->session, &r.message, Now());
  }
  static int Networks() { return g_CloudClient ? int(g_CloudClient->networks.count) : 0; }
  static const OwnerTrustEnrollSession& Carrier() { return *OwnerTrust_EnrollSession_Record(); }
};

TEST_F(EnrollSession, TheNetworkIdIsTheNameBasedUuidOfTheCode)
{
  uint8_t a[16], b[16], again[16];
  ASSERT_EQ(OwnerTrust_EnrollSession_NetworkIdFromCode(kCode, a), 0);
  ASSERT_EQ(OwnerTrust_EnrollSession_NetworkIdFromCode(kOtherCode, b), 0);
  ASSERT_EQ(OwnerTrust_EnrollSession_NetworkIdFromCode(kCode, again), 0);
  EXPECT_EQ(IdText(a), ReferenceId(Settings_DEFAULTS.enrollNetworkNamespace, kCode));
  EXPECT_EQ(IdText(b), ReferenceId(Settings_DEFAULTS.enrollNetworkNamespace, kOtherCode));
  EXPECT_NE(IdText(a), IdText(b));
  EXPECT_EQ(IdText(a), IdText(again));

  // The namespace is the setting's.
  g_Settings.enrollNetworkNamespace = "00000000-0000-4000-8000-000000000abc";
  ASSERT_EQ(OwnerTrust_EnrollSession_NetworkIdFromCode(kCode, again), 0);
  EXPECT_EQ(IdText(again), ReferenceId("00000000-0000-4000-8000-000000000abc", kCode));

  const struct {
    const char* what;
    const char* nameSpace;
    const char* code;
    int result;
  } cases[] = {
      {"null code", nullptr, nullptr, -1},
      {"15 characters", nullptr, "0123456789ABCDE", -1},
      {"17 characters", nullptr, "0123456789ABCDEFG", -1},
      {"an I", nullptr, "0123456789ABCDEI", -1},
      {"lower case", nullptr, "0123456789abcdef", -1},
      {"dashed display text", nullptr, "0123-4567-89AB-CDEF", -1},
      {"namespace not a uuid", "not-a-uuid", kCode, -2},
      {"namespace null", "", kCode, -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    g_Settings.enrollNetworkNamespace = c.nameSpace ? c.nameSpace : Settings_DEFAULTS.enrollNetworkNamespace;
    uint8_t out[16] = {};
    EXPECT_EQ(OwnerTrust_EnrollSession_NetworkIdFromCode(c.code, out), c.result);
  }
}

TEST_F(EnrollSession, OpenJoinsTheTemporaryNetworkAndCloseRemovesIt)
{
  const int before = Networks();
  ASSERT_EQ(OwnerTrust_EnrollSession_Open(kCode), 0);
  EXPECT_EQ(OwnerTrust_EnrollSession_IsOpen(), 1);
  uint8_t id[16] = {}, expected[16] = {};
  ASSERT_EQ(OwnerTrust_EnrollSession_GetNetworkId(id), 0);
  ASSERT_EQ(OwnerTrust_EnrollSession_NetworkIdFromCode(kCode, expected), 0);
  EXPECT_EQ(std::memcmp(id, expected, 16), 0);
  EXPECT_EQ(Networks(), before + 1);

  // The network of that id carries the session "OwnerTrust" on channel 0 with our handler.
  const ComValue idValue = Value("UUID(" + IdText(expected) + ")");
  CloudClientNetwork* network = nullptr;
  ASSERT_EQ(CloudClient_GetNetwork(nullptr, &idValue, &network), 0);
  ASSERT_EQ(network, Carrier().network);
  const ComValue name = Value("STRING(OwnerTrust)");
  CloudClientSession* session = nullptr;
  ASSERT_EQ(CloudClientNetwork_GetSession(network, &name, &session), 0);
  ASSERT_EQ(session, Carrier().session);
  const ComValue channel = Value("UI8(0)");
  EXPECT_EQ(ComValue_Compare(&session->session->channel, &channel), 0);
  EXPECT_EQ(session->session->remote.type, ComValue_Type_NONE);
  EXPECT_EQ(session->session->binaryHandler, OwnerTrust_EnrollSession_Received);
  EXPECT_EQ(session->session->jsonHandler, nullptr);
  EXPECT_EQ(session->session->nextMessage, nullptr);
  EXPECT_EQ(OwnerTrust_Enrollment_GetMtu(), 2048);
  EXPECT_EQ(OwnerTrust_Enrollment_Record()->predicate, OwnerTrust_EnrollSession_TransportPredicate);
  EXPECT_EQ(OwnerTrust_EnrollSession_TransportPredicate(nullptr), 1);

  // Opening again for another code replaces the network.
  ASSERT_EQ(OwnerTrust_EnrollSession_Open(kOtherCode), 0);
  EXPECT_EQ(Networks(), before + 1);
  EXPECT_EQ(CloudClient_GetNetwork(nullptr, &idValue, &network), 1);

  OwnerTrust_EnrollSession_Close();
  EXPECT_EQ(OwnerTrust_EnrollSession_IsOpen(), 0);
  EXPECT_EQ(Networks(), before);
  EXPECT_EQ(OwnerTrust_EnrollSession_GetNetworkId(id), -1);
  EXPECT_EQ(OwnerTrust_Enrollment_Record()->predicate, nullptr);
  EXPECT_EQ(OwnerTrust_EnrollSession_TransportPredicate(nullptr), 0);
  EXPECT_EQ(Carrier().network, nullptr);
  EXPECT_EQ(Carrier().session, nullptr);
  EXPECT_EQ(Carrier().networkIdValue.type, ComValue_Type_NONE);
  EXPECT_TRUE(std::all_of(Carrier().networkId, Carrier().networkId + 16, [](uint8_t b) { return b == 0; }));
  OwnerTrust_EnrollSession_Close();  // closing a closed carrier does nothing
  EXPECT_EQ(Networks(), before);
}

TEST_F(EnrollSession, AFailedOpenLeavesNothingBehind)
{
  vorn_test::LogCapture log;
  const int before = Networks();
  EXPECT_EQ(OwnerTrust_EnrollSession_Open("0123456789ABCDEI"), -1);
  EXPECT_EQ(OwnerTrust_EnrollSession_Open(nullptr), -1);
  EXPECT_EQ(Networks(), before);

  // Without a cloud client; an open carrier is closed first.
  ASSERT_EQ(OwnerTrust_EnrollSession_Open(kCode), 0);
  OwnerTrust_EnrollSession_Close();
  CloudClient_DisposeGlobal();
  EXPECT_EQ(OwnerTrust_EnrollSession_Open(kCode), -3);
  EXPECT_TRUE(log.has("EnrollSession: no cloud client / could not join the temporary network"));
  EXPECT_EQ(OwnerTrust_EnrollSession_IsOpen(), 0);
  EXPECT_EQ(OwnerTrust_Enrollment_Record()->predicate, nullptr);
  EXPECT_EQ(Carrier().network, nullptr);
}

TEST_F(EnrollSession, WorkClosesTheCarrierOnceTheWindowHasClosed)
{
  const int before = Networks();
  ASSERT_EQ(OwnerTrust_EnrollSession_Open(kCode), 0);
  OwnerTrust_EnrollSession_Work(Now());
  EXPECT_EQ(OwnerTrust_EnrollSession_IsOpen(), 1);
  OwnerTrust_UM_Close(OwnerTrust_UM_BY_CONTROLLER);
  EXPECT_EQ(OwnerTrust_EnrollSession_IsOpen(), 1);
  OwnerTrust_EnrollSession_Work(Now());
  EXPECT_EQ(OwnerTrust_EnrollSession_IsOpen(), 0);
  EXPECT_EQ(Networks(), before);
}

TEST_F(EnrollSession, AReplyWithoutABoundPeerIsDroppedAndWiped)
{
  vorn_test::LogCapture log;
  ASSERT_EQ(OwnerTrust_EnrollSession_Open(kCode), 0);
  ASSERT_EQ(OwnerTrust_Enrollment_Init(), 0);
  ASSERT_EQ(OwnerTrust_Enrollment_QueueStatus(3), 0);
  OwnerTrust_EnrollSession_Work(Now());
  EXPECT_TRUE(log.has("EnrollSession: a reply with no bound peer was dropped"));
  EXPECT_TRUE(Queued("OtStatus").empty());
  EXPECT_TRUE(
      std::all_of(Carrier().scratch, Carrier().scratch + sizeof Carrier().scratch, [](uint8_t b) { return b == 0; }));
}

TEST_F(EnrollSession, OnlyMessagesForTheOpenWindowOnTheTemporaryNetworkReachTheProtocol)
{
  OpenArmed();
  const ComValue client = UuidValue(kClient);
  const ComValue otherNetwork = UuidValue("0e000000-0000-4000-8000-0000000000ee");
  const ComValue textNetwork = Value("STRING(network)");
  const ComValue textSource = Value("STRING(client)");
  const struct {
    const char* what;
    const ComValue* network;  // null: the temporary network
    const ComValue* source;
  } cases[] = {
      {"another network", &otherNetwork, &client},
      {"a network that is not a uuid", &textNetwork, &client},
      {"a source that is not a uuid", nullptr, &textSource},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Received r(c.network ? *c.network : Carrier().networkIdValue, *c.source, "OtParams", {});
    EXPECT_EQ(OwnerTrust_EnrollSession_Received(Carrier().session->session, &r.message, Now()), 0);
    EXPECT_EQ(Protocol(), OwnerTrust_Enrollment_IDLE);
    EXPECT_EQ(Carrier().peer.type, ComValue_Type_NONE);
  }
  EXPECT_EQ(OwnerTrust_EnrollSession_Received(nullptr, nullptr, Now()), 0);

  // Not a message of the protocol: not consumed, and nobody is bound.
  EXPECT_EQ(Deliver(client, "Ping"), 0);
  EXPECT_EQ(Carrier().peer.type, ComValue_Type_NONE);

  // The window closed (the carrier not yet worked): ignored.
  OwnerTrust_UM_Close(OwnerTrust_UM_BY_CONTROLLER);
  EXPECT_EQ(Deliver(client, "OtParams"), 0);
  EXPECT_EQ(Protocol(), OwnerTrust_Enrollment_IDLE);

  // A closed carrier takes nothing.
  ASSERT_EQ(OwnerTrust_UM_OnButton(1, 0), 1);
  Received r(Carrier().networkIdValue, client, "OtParams", {});
  OwnerTrust_EnrollSession_Close();
  EXPECT_EQ(OwnerTrust_EnrollSession_Received(nullptr, &r.message, Now()), 0);
  EXPECT_EQ(Protocol(), OwnerTrust_Enrollment_IDLE);
}

TEST_F(EnrollSession, TheFirstAnsweredClientIsBoundAndServedAlone)
{
  OpenArmed();
  const ComValue first = UuidValue(kClient), second = UuidValue(kSecondClient);
  ASSERT_EQ(Deliver(first, "OtParams"), 1);
  EXPECT_EQ(Protocol(), OwnerTrust_Enrollment_PARAMS_SENT);
  EXPECT_EQ(ComValue_Compare(&Carrier().peer, &first), 0);
  EXPECT_EQ(ComValue_Compare(&Carrier().session->session->remote, &first), 0);

  // The reply goes to the bound client, unacknowledged, in one piece.
  OwnerTrust_EnrollSession_Work(Now());
  auto replies = Queued("OtParamsRsp");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]->type, uint32_t(ComMessage_Type_UnAck));
  EXPECT_EQ(ComValue_Compare(&replies[0]->dst, &first), 0);
  EXPECT_EQ(replies[0]->retries, 0);  // one send: the transport keeps no repetition
  EXPECT_EQ(replies[0]->timeout, 2000u);
  ASSERT_GE(replies[0]->body.written, 1u + 1 + OwnerTrust_Passcode_ARM_SALT + 4);
  EXPECT_EQ(replies[0]->body.start[0], OwnerTrust_Enrollment_VERSION);
  EXPECT_EQ(replies[0]->body.start[1], OwnerTrust_Passcode_ARM_SALT);
  EXPECT_TRUE(
      std::all_of(Carrier().scratch, Carrier().scratch + sizeof Carrier().scratch, [](uint8_t b) { return b == 0; }));

  // A second client, even with a message that would break the exchange, is not heard; the
  // first one keeps its exchange although it says nothing more.
  EXPECT_EQ(Deliver(second, "OtParams"), 0);
  EXPECT_EQ(Deliver(second, "OtPake1", std::vector<uint8_t>(65, 4)), 0);
  EXPECT_EQ(Protocol(), OwnerTrust_Enrollment_PARAMS_SENT);
  EXPECT_EQ(ComValue_Compare(&Carrier().peer, &first), 0);

  // A reply larger than the transport carries in one message gets the segmented retries.
  const std::vector<uint8_t> large(1500, 0x5A);
  ASSERT_EQ(OwnerTrust_Enrollment_QueuePlain("OtInfoRsp", large.data(), int(large.size())), 0);
  OwnerTrust_EnrollSession_Work(Now());
  replies = Queued("OtInfoRsp");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]->retries, 3);
  EXPECT_EQ(replies[0]->timeout, 2000u);
  EXPECT_EQ(replies[0]->body.written, 1 + large.size());
}

int s_closeInside = 0;
// A transport predicate that closes the carrier from inside the protocol's handling.
int CloseInside(void*)
{
  ++s_closeInside;
  OwnerTrust_EnrollSession_Close();
  return OwnerTrust_EnrollSession_IsOpen();
}

TEST_F(EnrollSession, ACloseFromInsideTheHandlerWaitsForTheNextWork)
{
  const int before = Networks();
  OpenArmed();
  OwnerTrust_Enrollment_SetTransportPredicate(CloseInside, nullptr);
  s_closeInside = 0;
  EXPECT_EQ(Deliver(UuidValue(kClient), "OtParams"), 1);
  EXPECT_EQ(s_closeInside, 1);
  EXPECT_EQ(OwnerTrust_EnrollSession_IsOpen(), 1);
  EXPECT_EQ(Carrier().closeDeferred, 1);
  EXPECT_EQ(Carrier().peer.type, ComValue_Type_NONE);  // no peer is bound into a closing carrier
  EXPECT_EQ(Networks(), before + 1);
  OwnerTrust_EnrollSession_Work(Now());
  EXPECT_EQ(OwnerTrust_EnrollSession_IsOpen(), 0);
  EXPECT_EQ(Carrier().closeDeferred, 0);
  EXPECT_EQ(Networks(), before);
  EXPECT_EQ(Protocol(), OwnerTrust_Enrollment_IDLE);
  EXPECT_TRUE(Queued("OtParamsRsp").empty());
}

}  // namespace
