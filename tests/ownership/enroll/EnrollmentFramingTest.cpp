// The enrollment framing: the outgoing slot and the poll, sealing and opening with the replay
// floor, egress limits, "OtSeg" in both directions, the idle reset on the driven clock, the
// wipes, and the Python client peer (sim/enroll/framing.py) opening and sealing the same frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "Libs/Communication/ComMessage.h"
#include "Libs/Communication/ComValue.h"
#include "Libs/OwnerTrust/MatterCrypto.h"
#include "Libs/OwnerTrust/OwnerTrust_Enrollment.h"
#include "Libs/OwnerTrust/OwnerTrust_Module.h"
#include "LogCapture.h"
#include "../OwnershipPeer.h"
#include "core/VornCore.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string ToHex(const Bytes& bytes)
{
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

Bytes FromHex(const std::string& text)
{
  Bytes bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    bytes.push_back(uint8_t(std::stoi(text.substr(i, 2), nullptr, 16)));
  return bytes;
}

Bytes Pattern(size_t size, uint8_t seed)
{
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i)
    bytes[i] = uint8_t(seed + i * 7);
  return bytes;
}

bool AllZero(const uint8_t* bytes, size_t size)
{
  return std::all_of(bytes, bytes + size, [](uint8_t b) { return b == 0; });
}

Bytes Key()
{
  Bytes key(32);
  for (int i = 0; i < 32; ++i)
    key[size_t(i)] = uint8_t(0xA0 + i);
  return key;
}

Bytes Nonce(uint8_t direction, uint64_t counter)
{
  Bytes nonce(13, 0);
  nonce[0] = direction;
  for (int i = 0; i < 8; ++i)
    nonce[size_t(1 + i)] = uint8_t(counter >> (56 - 8 * i));
  return nonce;
}

// The client's frame for counter: key bytes 0..15, direction 1.
Bytes ClientSeal(uint64_t counter, const std::string& name, const Bytes& plain)
{
  const Bytes key = Key(), nonce = Nonce(1, counter);
  Bytes frame(8 + plain.size() + 16);
  for (int i = 0; i < 8; ++i)
    frame[size_t(i)] = uint8_t(counter >> (56 - 8 * i));
  EXPECT_EQ(MatterCrypto_AES128CCM_Encrypt(key.data(), nonce.data(), 13, reinterpret_cast<const uint8_t*>(name.data()),
                                           name.size(), plain.data(), plain.size(), frame.data() + 8,
                                           frame.data() + 8 + plain.size(), 16),
            0);
  return frame;
}

// What was given to the message handlers for a segmented message.
struct Handled {
  std::string name;
  Bytes plain;
};
std::vector<Handled> s_handled;
int s_handlerResult = 1;

int Handler(const char* name, const uint8_t* plain, size_t length, uint64_t)
{
  s_handled.push_back({name, Bytes(plain, plain + length)});
  return s_handlerResult;
}

struct Sent {
  std::string method;
  Bytes body;
};

int MultiOwner(void*) { return 1; }

class EnrollmentFramingTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    s_handled.clear();
    s_handlerResult = 1;
    OwnerTrust_Enrollment_Dispose();
    OwnerTrust_Module_Dispose();
    RegisterModule(1);
    ASSERT_EQ(OwnerTrust_Enrollment_Init(), 0);
    OwnerTrust_Enrollment_Record()->sealedHandler = Handler;
  }
  void TearDown() override
  {
    OwnerTrust_Enrollment_Dispose();
    OwnerTrust_Module_Dispose();
  }
  static void RegisterModule(uint8_t multiOwner)
  {
    OwnerTrust_Module_Dispose();
    OwnerTrustModule module{};
    uuid_Parse(&module.deviceType, VORNCORE_DEVICE_TYPE);
    module.permissive = 1;
    module.multiOwner = multiOwner;
    module.admit = MultiOwner;
    module.resetAllowed = MultiOwner;
    testing::internal::CaptureStdout();
    ASSERT_EQ(OwnerTrust_RegisterModule(&module), 0);
    testing::internal::GetCapturedStdout();
  }
  // The channel is up, as after a confirmed PAKE.
  static void Secure(uint64_t now = 1000)
  {
    OwnerTrustEnrollment* record = OwnerTrust_Enrollment_Record();
    record->state = OwnerTrust_Enrollment_SECURE;
    record->lastActivity = now;
    const Bytes key = Key();
    OwnerTrust_Enrollment_SetSessionKey(key.data());
  }
  // Polls until nothing is left.
  static std::vector<Sent> Drain(uint64_t now = 1000)
  {
    std::vector<Sent> sent;
    for (;;) {
      ComMessage message;
      EXPECT_EQ(ComMessage_Initialize(&message, ComMessage_Type_UnAck, -1), 0);
      const int rc = OwnerTrust_Enrollment_NextMessage(&message, now);
      if (rc == 1)
        sent.push_back({ComValue_ToString_ex(&message.method),
                        Bytes(message.body.start, message.body.start + message.body.written)});
      ComMessage_Dispose(&message);
      if (rc != 1) return sent;
    }
  }
  static bool Failed()
  {
    const OwnerTrustEnrollment* record = OwnerTrust_Enrollment_Record();
    return record->state == OwnerTrust_Enrollment_FAILED && !record->keysValid &&
           AllZero(record->sessionKey, sizeof record->sessionKey) && !record->recvBuffer && !record->sendBuffer &&
           record->queuedLength == 0 && AllZero(record->slot, size_t(record->mtu));
  }
  static int Open(uint64_t counter, const std::string& name = "OtClaim", const Bytes& plain = Pattern(20, 1))
  {
    const Bytes frame = ClientSeal(counter, name, plain);
    Bytes out(plain.size() + 1);
    return OwnerTrust_Enrollment_Open(name.c_str(), frame.data(), frame.size(), out.data(), out.size());
  }
  // The "OtSeg" payloads the client sends for one sealed message.
  static std::vector<Bytes> ClientSegments(const std::string& name, const Bytes& frame)
  {
    Bytes data{uint8_t(name.size())};
    data.insert(data.end(), name.begin(), name.end());
    data.insert(data.end(), frame.begin(), frame.end());
    const size_t count = (data.size() + 444) / 445;
    std::vector<Bytes> segments;
    for (size_t i = 0; i < count; ++i) {
      Bytes segment{uint8_t(i), uint8_t(count)};
      segment.insert(segment.end(), data.begin() + long(i * 445),
                     data.begin() + long(std::min(data.size(), i * 445 + 445)));
      segments.push_back(segment);
    }
    return segments;
  }
};

// ---- Outgoing slot and poll ----

TEST_F(EnrollmentFramingTest, PollSendsTheQueuedReplyWithTheVersionByteAndWipesTheSlot)
{
  ComMessage message;
  ASSERT_EQ(ComMessage_Initialize(&message, ComMessage_Type_UnAck, -1), 0);
  EXPECT_EQ(OwnerTrust_Enrollment_NextMessage(nullptr, 1000), 0);
  EXPECT_EQ(OwnerTrust_Enrollment_NextMessage(&message, 1000), 0);  // nothing queued
  ComMessage_Dispose(&message);

  const Bytes payload = {16, 1, 2, 3};
  ASSERT_EQ(OwnerTrust_Enrollment_QueuePlain("OtParamsRsp", payload.data(), int(payload.size())), 0);
  ASSERT_EQ(OwnerTrust_Enrollment_QueueStatus(2), 0);  // replaces what was queued
  const auto sent = Drain(5000);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "OtStatus");
  EXPECT_EQ(sent[0].body, (Bytes{1, 2}));
  const OwnerTrustEnrollment* record = OwnerTrust_Enrollment_Record();
  EXPECT_EQ(record->lastActivity, 5000u);
  EXPECT_TRUE(AllZero(record->slot, size_t(record->mtu)));

  // Not initialised: nothing, even with a message.
  OwnerTrust_Enrollment_Dispose();
  EXPECT_TRUE(Drain().empty());
}

TEST_F(EnrollmentFramingTest, QueuePlainLimits)
{
  const Bytes big(449, 7);
  struct Case {
    const char* name;
    int length;
    int expected;
  } cases[] = {
      {"OtParamsRsp", 0, 0},     {"OtParamsRsp", 448, 0},     {"OtParamsRsp", 449, -1}, {"OtParamsRsp", -1, -1},
      {"A23456789012345", 1, 0}, {"A234567890123456", 1, -1}, {nullptr, 1, -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(OwnerTrust_Enrollment_QueuePlain(c.name, big.data(), c.length), c.expected)
        << (c.name ? c.name : "null") << " " << c.length;
  OwnerTrust_Enrollment_Dispose();  // no slot
  EXPECT_EQ(OwnerTrust_Enrollment_QueuePlain("OtStatus", big.data(), 1), -1);
}

TEST_F(EnrollmentFramingTest, SetMtuCodes)
{
  ASSERT_EQ(OwnerTrust_Enrollment_QueueStatus(0), 0);
  EXPECT_EQ(OwnerTrust_Enrollment_SetMtu(447), -1);
  EXPECT_EQ(OwnerTrust_Enrollment_SetMtu(4097), -1);
  EXPECT_EQ(OwnerTrust_Enrollment_SetMtu(448), 0);  // unchanged: the queue stays
  EXPECT_EQ(OwnerTrust_Enrollment_Record()->queuedLength, 1);
  EXPECT_EQ(OwnerTrust_Enrollment_SetMtu(2048), 0);
  EXPECT_EQ(OwnerTrust_Enrollment_GetMtu(), 2048);
  EXPECT_EQ(OwnerTrust_Enrollment_Record()->queuedLength, 0);
  EXPECT_TRUE(Drain().empty());
  EXPECT_EQ(OwnerTrust_Enrollment_SetMtu(4096), 0);
  for (uint8_t state = 1; state <= 4; ++state) {
    OwnerTrust_Enrollment_Record()->state = state;
    EXPECT_EQ(OwnerTrust_Enrollment_SessionActive(), 1);
    EXPECT_EQ(OwnerTrust_Enrollment_SetMtu(448), -2) << int(state);
  }
  OwnerTrust_Enrollment_Record()->state = OwnerTrust_Enrollment_FAILED;
  EXPECT_EQ(OwnerTrust_Enrollment_SessionActive(), 0);
  EXPECT_EQ(OwnerTrust_Enrollment_SetMtu(448), 0);
  EXPECT_EQ(OwnerTrust_Enrollment_GetMtu(), 448);
}

TEST_F(EnrollmentFramingTest, ReceivedBodiesNeedVersionOne)
{
  struct Case {
    Bytes body;
    int expected;
    size_t length;
  } cases[] = {{{}, -1, 0}, {{2, 5}, -1, 0}, {{0}, -1, 0}, {{1}, 0, 0}, {{1, 9, 8}, 0, 2}};
  for (const Case& c : cases) {
    ComMessage message;
    ASSERT_EQ(ComMessage_Initialize(&message, ComMessage_Type_UnAck, -1), 0);
    if (!c.body.empty()) {
      ASSERT_EQ(Buffer_AddBuffer(&message.body, c.body.data(), uint32_t(c.body.size())), 0);
    }
    const uint8_t* payload = nullptr;
    size_t length = 99;
    EXPECT_EQ(OwnerTrust_Enrollment_Payload(&message, &payload, &length), c.expected) << ToHex(c.body);
    if (c.expected == 0) {
      EXPECT_EQ(length, c.length);
    }
    uint8_t exact[2];
    EXPECT_EQ(OwnerTrust_Enrollment_ReadExact(&message, exact, 2), c.expected == 0 && c.length == 2 ? 0 : -1);
    ComMessage_Dispose(&message);
  }
}

// ---- Sealing and opening ----

TEST_F(EnrollmentFramingTest, SealedFramesCarryTheCounterAndOpenWithTheDeviceDirection)
{
  const Bytes plain = Pattern(17, 3);
  uint8_t frame[64];
  EXPECT_EQ(OwnerTrust_Enrollment_Seal("OtClaimAck", plain.data(), plain.size(), frame, sizeof frame), -1);  // no keys
  Secure();
  for (uint64_t counter = 0; counter < 3; ++counter) {
    ASSERT_EQ(OwnerTrust_Enrollment_Seal("OtClaimAck", plain.data(), plain.size(), frame, sizeof frame), 41);
    EXPECT_TRUE(AllZero(frame, 7));
    EXPECT_EQ(frame[7], counter);
    // Only the device-to-client key and direction open it, only under its name.
    const Bytes key = Key(), nonce = Nonce(2, counter);
    Bytes back(plain.size());
    EXPECT_EQ(MatterCrypto_AES128CCM_Decrypt(key.data() + 16, nonce.data(), 13,
                                             reinterpret_cast<const uint8_t*>("OtClaimAck"), 10, frame + 8, 17,
                                             frame + 25, 16, back.data()),
              0);
    EXPECT_EQ(back, plain);
    const Bytes wrongDirection = Nonce(1, counter);
    EXPECT_EQ(MatterCrypto_AES128CCM_Decrypt(key.data() + 16, wrongDirection.data(), 13,
                                             reinterpret_cast<const uint8_t*>("OtClaimAck"), 10, frame + 8, 17,
                                             frame + 25, 16, back.data()),
              MatterCrypto_AUTH_FAILED);
  }
  EXPECT_EQ(OwnerTrust_Enrollment_Seal("OtClaimAck", plain.data(), plain.size(), frame, 40), -1);  // no room
}

TEST_F(EnrollmentFramingTest, ReplayFloorAllowsGapsAndRefusesOldCounters)
{
  EXPECT_EQ(Open(0), -1);  // keys not valid
  Secure();
  struct Step {
    uint64_t counter;
    int expected;
    uint64_t floor;
  } steps[] = {
      {0, 20, 1},
      {0, -1, 1},  // same counter again: replay
      {3, 20, 4},  // floor + 2: a gap is allowed
      {2, -1, 4},
      {3, -1, 4},
      {4, 20, 5},
      {UINT64_MAX, -1, 5},  // the floor cannot wrap
      {UINT64_MAX - 1, 20, UINT64_MAX},
      {5, -1, UINT64_MAX},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(Open(step.counter), step.expected) << step.counter;
    EXPECT_EQ(OwnerTrust_Enrollment_Record()->inboundFloor, step.floor) << step.counter;
  }
}

TEST_F(EnrollmentFramingTest, OpenRefusesForgedShortAndMisnamedFrames)
{
  Secure();
  const Bytes plain = Pattern(30, 9);
  const Bytes frame = ClientSeal(7, "OtInfo", plain);
  Bytes out(64);
  auto open = [&](const char* name, Bytes bytes, size_t capacity = 64) {
    return OwnerTrust_Enrollment_Open(name, bytes.data(), bytes.size(), out.data(), capacity);
  };
  Bytes flipped = frame;
  flipped.back() ^= 0x01;
  Bytes counterChanged = frame;
  counterChanged[7] ^= 0x01;
  EXPECT_EQ(open("OtInfo", flipped), -1);
  EXPECT_EQ(open("OtInfo", counterChanged), -1);
  EXPECT_EQ(open("OtClaim", frame), -1);
  EXPECT_EQ(open("OtInfo", Bytes(frame.begin(), frame.begin() + 23)), -1);
  EXPECT_EQ(open("OtInfo", frame, 29), -1);
  EXPECT_EQ(OwnerTrust_Enrollment_Record()->inboundFloor, 0u);  // refusals leave the floor
  EXPECT_EQ(open("OtInfo", frame), 30);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 30), plain);
  EXPECT_EQ(OwnerTrust_Enrollment_Record()->inboundFloor, 8u);
  // An empty plaintext is a 24-byte frame.
  const Bytes empty = ClientSeal(8, "OtInfo", {});
  EXPECT_EQ(open("OtInfo", empty, 0), 0);
}

// ---- Egress and segmented replies ----

TEST_F(EnrollmentFramingTest, WithoutTheLargeCarrierFlagTheEgressLimitIsMtuLess24)
{
  Secure();
  EXPECT_EQ(OwnerTrust_Enrollment_EgressLimit(), 424u);
  const Bytes fits = Pattern(424, 1), over = Pattern(425, 1);
  ASSERT_EQ(OwnerTrust_Enrollment_QueueSealed("OtInfoRsp", fits.data(), fits.size()), 0);
  auto sent = Drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "OtInfoRsp");
  EXPECT_EQ(sent[0].body.size(), 449u);  // version byte + a 448-byte frame
  EXPECT_EQ(OwnerTrust_Enrollment_QueueSealed("OtInfoRsp", over.data(), over.size()), -1);
  EXPECT_TRUE(Failed());
  EXPECT_TRUE(Drain().empty());
  EXPECT_EQ(OwnerTrust_Enrollment_QueueSealed("OtInfoRsp", fits.data(), fits.size()), -1);  // no keys after failure

  // A large MTU seals through allocated scratch.
  OwnerTrust_Enrollment_Reset();
  ASSERT_EQ(OwnerTrust_Enrollment_SetMtu(2048), 0);
  Secure();
  const Bytes large = Pattern(2024, 5);
  ASSERT_EQ(OwnerTrust_Enrollment_QueueSealed("OtInfoRsp", large.data(), large.size()), 0);
  sent = Drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body.size(), 2049u);
}

TEST_F(EnrollmentFramingTest, LargeRepliesGoOutInSegmentsOf445)
{
  Secure();
  OwnerTrust_Enrollment_Record()->largeCarrier = 1;
  EXPECT_EQ(OwnerTrust_Enrollment_EgressLimit(), 2008u);
  const Bytes plain = Pattern(1000, 4);
  ASSERT_EQ(OwnerTrust_Enrollment_QueueSealed("OtAttest", plain.data(), plain.size()), 0);
  EXPECT_EQ(OwnerTrust_Enrollment_Record()->sendTotal, 1033u);
  {
    const auto first = Drain(2000);
    ASSERT_EQ(first.size(), 3u);
    const size_t sizes[] = {445, 445, 143};
    Bytes data;
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(first[i].method, "OtSeg");
      ASSERT_EQ(first[i].body.size(), 3 + sizes[i]);
      EXPECT_EQ(first[i].body[0], 1);
      EXPECT_EQ(first[i].body[1], i);
      EXPECT_EQ(first[i].body[2], 3);
      data.insert(data.end(), first[i].body.begin() + 3, first[i].body.end());
    }
    EXPECT_EQ(data[0], 8);
    EXPECT_EQ(std::string(data.begin() + 1, data.begin() + 9), "OtAttest");
    EXPECT_EQ(data.size(), 1u + 8 + 1024);
    EXPECT_EQ(OwnerTrust_Enrollment_Record()->sendBuffer, nullptr);
    EXPECT_EQ(OwnerTrust_Enrollment_Record()->lastActivity, 2000u);
  }
  // A second sealed reply while segments are pending fails the exchange.
  ASSERT_EQ(OwnerTrust_Enrollment_QueueSealed("OtAttest", plain.data(), plain.size()), 0);
  EXPECT_EQ(OwnerTrust_Enrollment_QueueSealed("OtInfoRsp", plain.data(), 10), -1);
  EXPECT_TRUE(Failed());

  // The largest: 2008 bytes under a 15-character name fill 2048 bytes in 5 segments.
  OwnerTrust_Enrollment_Reset();
  Secure();
  OwnerTrust_Enrollment_Record()->largeCarrier = 1;
  const Bytes most = Pattern(2008, 1);
  ASSERT_EQ(OwnerTrust_Enrollment_QueueSealed("OtAttestABCDEFG", most.data(), most.size()), 0);
  EXPECT_EQ(OwnerTrust_Enrollment_Record()->sendCount, 5);
  EXPECT_EQ(Drain().size(), 5u);
  EXPECT_EQ(OwnerTrust_Enrollment_QueueSealed("OtAttest", most.data(), 2009), -1);
  EXPECT_TRUE(Failed());
}

TEST_F(EnrollmentFramingTest, AttestPingGoesOutOnceTheChannelIsUp)
{
  Secure();
  OwnerTrustEnrollment* record = OwnerTrust_Enrollment_Record();
  record->attestPing = 1;
  ASSERT_EQ(OwnerTrust_Enrollment_QueueStatus(0), 0);
  const auto sent = Drain();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "OtStatus");
  EXPECT_EQ(sent[1].method, "OtAttest");
  ASSERT_EQ(sent[1].body.size(), 1u + 4 + 24);
  const Bytes key = Key(), nonce = Nonce(2, 0);
  Bytes plain(4, 0xFF);
  EXPECT_EQ(
      MatterCrypto_AES128CCM_Decrypt(key.data() + 16, nonce.data(), 13, reinterpret_cast<const uint8_t*>("OtAttest"), 8,
                                     sent[1].body.data() + 9, 4, sent[1].body.data() + 13, 16, plain.data()),
      0);
  EXPECT_EQ(plain, Bytes(4, 0));
  EXPECT_EQ(record->attestPing, 0);
  EXPECT_TRUE(Drain().empty());
}

// ---- Segmented receive ----

TEST_F(EnrollmentFramingTest, SegmentedMessagesReachTheHandlersAndSetTheLargeCarrierFlag)
{
  Secure();
  const Bytes plain = Pattern(1000, 2);
  const auto segments = ClientSegments("OtOwnerAdd", ClientSeal(4, "OtOwnerAdd", plain));
  ASSERT_EQ(segments.size(), 3u);
  s_handlerResult = 7;
  EXPECT_EQ(OwnerTrust_Enrollment_ReceiveSegment(segments[0].data(), segments[0].size(), 1100), 1);
  EXPECT_EQ(OwnerTrust_Enrollment_ReceiveSegment(segments[1].data(), segments[1].size(), 1200), 1);
  EXPECT_EQ(OwnerTrust_Enrollment_Record()->lastActivity, 1200u);
  EXPECT_TRUE(s_handled.empty());
  EXPECT_EQ(OwnerTrust_Enrollment_ReceiveSegment(segments[2].data(), segments[2].size(), 1300), 7);
  ASSERT_EQ(s_handled.size(), 1u);
  EXPECT_EQ(s_handled[0].name, "OtOwnerAdd");
  EXPECT_EQ(s_handled[0].plain, plain);
  const OwnerTrustEnrollment* record = OwnerTrust_Enrollment_Record();
  EXPECT_EQ(record->largeCarrier, 1);
  EXPECT_EQ(record->recvBuffer, nullptr);
  EXPECT_EQ(record->inboundFloor, 5u);

  // The same segments again: the counter is below the floor.
  for (size_t i = 0; i < 2; ++i)
    EXPECT_EQ(OwnerTrust_Enrollment_ReceiveSegment(segments[i].data(), segments[i].size(), 1400), 1);
  EXPECT_EQ(OwnerTrust_Enrollment_ReceiveSegment(segments[2].data(), segments[2].size(), 1400), -1);
  EXPECT_TRUE(Failed());
  EXPECT_EQ(s_handled.size(), 1u);
}

TEST_F(EnrollmentFramingTest, SegmentViolationsFailTheExchange)
{
  const auto good = ClientSegments("OtOwnerAdd", ClientSeal(0, "OtOwnerAdd", Pattern(1000, 2)));
  auto with = [&](size_t i, uint8_t index, uint8_t count) {
    Bytes s = good[i];
    s[0] = index;
    s[1] = count;
    return s;
  };
  auto cut = [&](size_t i, size_t size) {
    Bytes s = good[i];
    s.resize(size);
    return s;
  };
  auto frameOf = [&](const std::string& name, size_t plain) {
    return ClientSegments(name, ClientSeal(0, name, Pattern(plain, 1)));
  };
  Bytes badLength = good[0];
  badLength[2] = 0;  // name length 0
  Bytes longName = good[0];
  longName[2] = 16;
  struct Case {
    const char* what;
    std::vector<Bytes> segments;
  } cases[] = {
      {"count 1", {with(0, 0, 1)}},
      {"count 6", {with(0, 0, 6)}},
      {"first index 1", {with(1, 1, 3)}},
      {"middle of 444", {good[0], cut(1, 2 + 444)}},
      {"first of 444", {cut(0, 2 + 444)}},
      {"index skipped", {good[0], good[2]}},
      {"count changed", {good[0], with(1, 1, 4)}},
      {"empty chunk", {good[0], good[1], cut(2, 2)}},
      {"no header", {cut(0, 1)}},
      {"last overflows 2048",
       [] {
         std::vector<Bytes> five;
         for (uint8_t i = 0; i < 5; ++i) {
           Bytes s{i, 5};
           s.resize(2 + 445, 0x11);
           five.push_back(s);
         }
         return five;
       }()},
      {"name length 0", {badLength, good[1], good[2]}},
      {"name length 16", {longName, good[1], good[2]}},
      {"plain name", frameOf("OtParams", 1000)},
      {"reply name", frameOf("OtClaimAck", 1000)},
      {"forged frame",
       [] {
         Bytes first{0, 2, 7, 'O', 't', 'C', 'l', 'a', 'i', 'm'};
         first.resize(2 + 445, 0);
         return std::vector<Bytes>{first, Bytes{1, 2, 0}};
       }()},
  };
  for (const Case& c : cases) {
    OwnerTrust_Enrollment_Reset();
    Secure();
    int rc = 1;
    for (const Bytes& s : c.segments)
      if (rc == 1) rc = OwnerTrust_Enrollment_ReceiveSegment(s.data(), s.size(), 1000);
    EXPECT_EQ(rc, -1) << c.what;
    EXPECT_TRUE(Failed()) << c.what;
  }
  EXPECT_TRUE(s_handled.empty());

  // Outside the secure states, and on a single-owner device, no segment is taken.
  for (uint8_t state : {0, 1, 2, 5}) {
    OwnerTrust_Enrollment_Reset();
    Secure();
    OwnerTrust_Enrollment_Record()->state = state;
    EXPECT_EQ(OwnerTrust_Enrollment_ReceiveSegment(good[0].data(), good[0].size(), 1000), -1) << int(state);
  }
  OwnerTrust_Enrollment_Reset();
  Secure();
  OwnerTrust_Enrollment_Record()->state = OwnerTrust_Enrollment_CLAIMED;
  EXPECT_EQ(OwnerTrust_Enrollment_ReceiveSegment(good[0].data(), good[0].size(), 1000), 1);
  RegisterModule(0);
  OwnerTrust_Enrollment_Reset();
  Secure();
  EXPECT_EQ(OwnerTrust_Enrollment_ReceiveSegment(good[0].data(), good[0].size(), 1000), -1);
  EXPECT_TRUE(Failed());
}

// ---- Idle time-out and wipes ----

TEST_F(EnrollmentFramingTest, SixtyThousandAndOneMillisecondsOfSilenceReset)
{
  Secure(10000);
  OwnerTrustEnrollment* record = OwnerTrust_Enrollment_Record();
  ASSERT_EQ(OwnerTrust_Enrollment_QueueStatus(0), 0);
  EXPECT_EQ(OwnerTrust_Enrollment_ExpireIdle(70000), 0);  // exactly 60000 ms
  EXPECT_EQ(record->state, OwnerTrust_Enrollment_SECURE);
  EXPECT_EQ(Drain(70000).size(), 1u);  // a send counts as activity

  const Bytes plain = Pattern(1000, 4);
  record->largeCarrier = 1;
  ASSERT_EQ(OwnerTrust_Enrollment_QueueSealed("OtAttest", plain.data(), plain.size()), 0);
  EXPECT_TRUE(Drain(130001).empty());
  EXPECT_EQ(record->state, OwnerTrust_Enrollment_IDLE);
  EXPECT_EQ(record->keysValid, 0);
  EXPECT_TRUE(AllZero(record->sessionKey, sizeof record->sessionKey));
  EXPECT_EQ(record->sendBuffer, nullptr);
  EXPECT_EQ(record->largeCarrier, 0);

  // The same rule at the next received message; an idle or failed state has nothing to expire.
  Secure(200000);
  EXPECT_EQ(OwnerTrust_Enrollment_ExpireIdle(260001), 1);
  EXPECT_EQ(record->state, OwnerTrust_Enrollment_IDLE);
  EXPECT_EQ(OwnerTrust_Enrollment_ExpireIdle(999999), 0);
  OwnerTrust_Enrollment_Fail();
  EXPECT_EQ(OwnerTrust_Enrollment_ExpireIdle(999999), 0);
  EXPECT_EQ(record->state, OwnerTrust_Enrollment_FAILED);
}

TEST_F(EnrollmentFramingTest, ResetAndFailureWipeKeysQueueAndSegmentBuffers)
{
  for (const bool fail : {false, true}) {
    Secure();
    OwnerTrustEnrollment* record = OwnerTrust_Enrollment_Record();
    record->attestPing = 1;
    const auto segments = ClientSegments("OtInfo", ClientSeal(0, "OtInfo", Pattern(600, 1)));
    ASSERT_EQ(OwnerTrust_Enrollment_ReceiveSegment(segments[0].data(), segments[0].size(), 1000), 1);
    const Bytes secret = Pattern(100, 0x55);
    ASSERT_EQ(OwnerTrust_Enrollment_QueuePlain("OtPake2", secret.data(), int(secret.size())), 0);
    uint8_t* slot = record->slot;
    if (fail) {
      EXPECT_EQ(OwnerTrust_Enrollment_Fail(), -1);
      EXPECT_TRUE(Failed());
    } else {
      OwnerTrust_Enrollment_Reset();
      EXPECT_EQ(record->state, OwnerTrust_Enrollment_IDLE);
    }
    EXPECT_EQ(record->slot, slot);  // the slot is kept, wiped
    EXPECT_TRUE(AllZero(record->slot, size_t(record->mtu)));
    EXPECT_TRUE(AllZero(record->sessionKey, sizeof record->sessionKey));
    EXPECT_EQ(record->recvBuffer, nullptr);
    EXPECT_EQ(record->attestPing, 0);
    EXPECT_EQ(record->outboundCounter, 0u);
    EXPECT_TRUE(Drain().empty());
  }
}

// ---- Against the Python client ----

std::vector<std::string> Lines(const std::string& text)
{
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

std::string Framing() { return std::string(VORN_SOURCE_DIR) + "/sim/enroll/framing.py"; }

TEST_F(EnrollmentFramingTest, PythonClientOpensDeviceFramesAndSegments)
{
  Secure();
  const Bytes ack = Pattern(17, 8), cert = Pattern(1500, 3);
  ASSERT_EQ(OwnerTrust_Enrollment_QueueStatus(0), 0);
  std::vector<Sent> sent = Drain();
  ASSERT_EQ(OwnerTrust_Enrollment_QueueSealed("OtClaimAck", ack.data(), ack.size()), 0);
  for (auto& s : Drain())
    sent.push_back(s);
  OwnerTrust_Enrollment_Record()->largeCarrier = 1;
  ASSERT_EQ(OwnerTrust_Enrollment_QueueSealed("OtAttest", cert.data(), cert.size()), 0);
  for (auto& s : Drain())
    sent.push_back(s);
  ASSERT_EQ(sent.size(), 6u);  // status, ack, 4 segments

  std::vector<std::string> argv = {"/usr/bin/python3", Framing(), "open", ToHex(Key())};
  for (const Sent& s : sent)
    argv.push_back(s.method + ":" + ToHex(s.body));
  std::string out;
  ASSERT_EQ(ownership_test::Run(argv, &out), 0) << out;
  EXPECT_EQ(Lines(out),
            (std::vector<std::string>{"OtStatus plain 00", "OtClaimAck " + ToHex(ack), "OtAttest " + ToHex(cert)}));

  // A replayed frame is refused by the client too.
  argv.push_back(sent[1].method + ":" + ToHex(sent[1].body));
  EXPECT_EQ(ownership_test::Run(argv, &out), 1);
}

TEST_F(EnrollmentFramingTest, PythonClientFramesOpenHere)
{
  Secure();
  const Bytes claim = Pattern(300, 6), owner = Pattern(1024, 9);
  std::string out;
  ASSERT_EQ(
      ownership_test::Run({"/usr/bin/python3", Framing(), "seal", ToHex(Key()), "0", "OtClaim", ToHex(claim)}, &out),
      0);
  auto lines = Lines(out);
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_EQ(lines[0].rfind("OtClaim ", 0), 0u);
  ComMessage message;
  ASSERT_EQ(ComMessage_Initialize(&message, ComMessage_Type_UnAck, -1), 0);
  const Bytes body = FromHex(lines[0].substr(8));
  ASSERT_EQ(Buffer_AddBuffer(&message.body, body.data(), uint32_t(body.size())), 0);
  const uint8_t* payload = nullptr;
  size_t length = 0;
  ASSERT_EQ(OwnerTrust_Enrollment_Payload(&message, &payload, &length), 0);
  Bytes plain(length);
  EXPECT_EQ(OwnerTrust_Enrollment_Open("OtClaim", payload, length, plain.data(), plain.size()), 300);
  ComMessage_Dispose(&message);
  plain.resize(300);
  EXPECT_EQ(plain, claim);

  // Counter 2 after 0: a gap; segmented.
  ASSERT_EQ(
      ownership_test::Run(
          {"/usr/bin/python3", Framing(), "seal", ToHex(Key()), "2", "OtOwnerAdd", ToHex(owner), "segment"}, &out),
      0);
  lines = Lines(out);
  ASSERT_EQ(lines.size(), 3u);
  int rc = 0;
  for (const std::string& line : lines) {
    ASSERT_EQ(line.rfind("OtSeg ", 0), 0u);
    const Bytes segment = FromHex(line.substr(6));
    ASSERT_EQ(segment[0], 1);
    rc = OwnerTrust_Enrollment_ReceiveSegment(segment.data() + 1, segment.size() - 1, 1000);
  }
  EXPECT_EQ(rc, 1);
  ASSERT_EQ(s_handled.size(), 1u);
  EXPECT_EQ(s_handled[0].name, "OtOwnerAdd");
  EXPECT_EQ(s_handled[0].plain, owner);
  EXPECT_EQ(OwnerTrust_Enrollment_Record()->inboundFloor, 3u);
}

// ---- Bluetooth role lock ----

TEST(BleRoleLock, OneHolderAtATime)
{
  vorn_test::LogCapture log;
  struct Step {
    char op;  // a acquire, r release
    int role;
    int expected;  // acquire result
    int holder;
  } steps[] = {
      {'a', 0, -1, 0}, {'a', 3, -1, 0}, {'a', 1, 0, 1}, {'a', 1, 0, 1}, {'a', 2, -1, 1},
      {'r', 2, 0, 1},  {'r', 1, 0, 0},  {'a', 2, 0, 2}, {'r', 2, 0, 0},
  };
  for (const Step& s : steps) {
    if (s.op == 'a') {
      EXPECT_EQ(VornCore_BleRoleAcquire(s.role), s.expected) << s.role;
    } else {
      VornCore_BleRoleRelease(s.role);
    }
    EXPECT_EQ(VornCore_BleRoleHolder(), s.holder);
  }
  EXPECT_EQ(log.count("BLE role 2 refused: role 1 holds the DodORO host"), 1);
}

}  // namespace
