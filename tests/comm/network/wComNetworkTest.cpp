// The network header: byte layout both ways, parse results, sizes and the clock message.
#include "Libs/wCom/wComNetwork.h"

#include "Libs/Platform.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct Message {
  uint8_t storage[600]{};
  ComMessage m{};
  Message()
  {
    ComMessage_Clear(&m);
    Buffer_Set(&m.body, storage, sizeof(storage));
  }
  explicit Message(const Bytes& bytes) : Message()
  {
    Buffer_AddBuffer(&m.body, bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
  Bytes Body() const { return Bytes(m.body.start, m.body.start + m.body.written); }
};

ComValue Value(const char* text)
{
  ComValue v;
  ComValue_Clear(&v);
  EXPECT_GT(ComValue_Parse(text, &v), 0) << text;
  return v;
}

Bytes Build(ComMessage* message)
{
  wComNetwork layer;
  wComNetwork_Initialize(&layer);
  Message out;
  EXPECT_EQ(wComNetwork_BuildMessage(&layer, &out.m, message), 0);
  return out.Body();
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
  Bytes all;
  for (const auto& p : parts)
    all.insert(all.end(), p.begin(), p.end());
  return all;
}

struct Upper {
  int calls = 0;
  int result = 1;
  ComMessage last{};
  Bytes body;
  static int Received(void* u, ComMessage* message, uint64_t)
  {
    auto* up = static_cast<Upper*>(u);
    ++up->calls;
    up->last = *message;
    up->body.assign(message->body.readCursor, message->body.readCursor + message->body.unread);
    return up->result;
  }
};

TEST(wComNetwork, MinimalHeaderIsByteExact)
{
  Message in;
  in.m.sequence = Value("UI16(7)");
  in.m.type = ComMessage_Type_Request;
  in.m.proto = ComMessage_ProtoType_WCOM;
  in.m.content = ComMessage_Content_RAW;
  Buffer_AddUInt8(&in.m.body, 0xEE);
  EXPECT_EQ(Build(&in.m), (Bytes{0x01, 0x02, 0x00, 0x01, 0x08, 0x01, 0x00, 0x02, 0x00, 0x07, 0xEE}));
}

TEST(wComNetwork, FullHeaderIsByteExactAndParsesBack)
{
  Message in;
  in.m.type = ComMessage_Type_SegmentRequest;
  in.m.proto = ComMessage_ProtoType_WCOM;
  in.m.content = ComMessage_Content_JSON;
  in.m.hops = 4;
  in.m.highSpeed = 1;
  in.m.id = Value("UI16(258)");
  in.m.sequence = Value("UI32(1)");
  in.m.network = Value("UUID(00112233-4455-6677-8899-aabbccddeeff)");
  in.m.src = Value("E48ID(0a0b0c0d0e0f)");
  in.m.dst = Value("UI8(9)");
  in.m.function = Value("STRING(Core)");
  in.m.channel = Value("UI8(0)");
  in.m.method = Value("STRING(CF)");
  in.m.segment.id = Value("UI16(5)");
  in.m.segment.address = 0x01020304;
  in.m.segment.size = 0x0A0B0C0D;
  in.m.cryptography.RSA_Signed = 1;
  in.m.cryptography.AES_Encrypted = 1;
  in.m.cryptography.RSA_Validated = 1;  // never travels
  Buffer_AddUInt8(&in.m.body, 0x77);

  const Bytes expected = Cat({
      {0x01, 0xFF, 0x07, 0x05, 0x0B, 0x01, 0x02},
      {0x02, 0x01, 0x02},                                     // id UI16(258)
      {0x03, 0x00, 0x00, 0x00, 0x01},                         // sequence UI32(1)
      {0x0E, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,  // network UUID
       0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF},
      {0x0F, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F},                          // src E48ID
      {0x01, 0x09},                                                        // dst UI8(9)
      {0x0C, 'C', 'o', 'r', 'e', 0x00},                                    // function STRING(Core)
      {0x01, 0x00},                                                        // channel UI8(0)
      {0x0C, 'C', 'F', 0x00},                                              // method STRING(CF)
      {0x02, 0x00, 0x05, 0x01, 0x02, 0x03, 0x04, 0x0A, 0x0B, 0x0C, 0x0D},  // segment block
      {0x01, 0x05},                                                        // crypto block
      {0x77},
  });
  const Bytes wire = Build(&in.m);
  ASSERT_EQ(wire, expected);
  EXPECT_EQ(wComNetwork_GetHeaderSize(&in.m), expected.size() - 1);

  wComNetwork layer;
  wComNetwork_Initialize(&layer);
  Upper upper;
  layer.upper = {&upper, nullptr, Upper::Received};
  Message received(wire);
  EXPECT_EQ(wComNetwork_MessageReceived(&layer, &received.m, 4242), 1);
  ASSERT_EQ(upper.calls, 1);
  const ComMessage& out = upper.last;
  EXPECT_EQ(out.type, in.m.type);
  EXPECT_EQ(out.proto, in.m.proto);
  EXPECT_EQ(out.content, in.m.content);
  EXPECT_EQ(out.hops, 5);  // a receiver keeps the number read
  EXPECT_EQ(out.highSpeed, 1);
  EXPECT_EQ(out.time, 4242u);
  for (auto field : {&ComMessage::id, &ComMessage::sequence, &ComMessage::network, &ComMessage::src, &ComMessage::dst,
                     &ComMessage::function, &ComMessage::channel, &ComMessage::method})
    EXPECT_EQ(ComValue_Compare(&(out.*field), &(in.m.*field)), 0);
  EXPECT_EQ(ComValue_Compare(&out.segment.id, &in.m.segment.id), 0);
  EXPECT_EQ(out.segment.address, in.m.segment.address);
  EXPECT_EQ(out.segment.size, in.m.segment.size);
  EXPECT_EQ(out.cryptography.RSA_Signed, 1);
  EXPECT_EQ(out.cryptography.RSA_Encrypted, 0);
  EXPECT_EQ(out.cryptography.AES_Encrypted, 1);
  EXPECT_EQ(out.cryptography.RSA_Validated, 0);
  EXPECT_EQ(upper.body, Bytes{0x77});
}

TEST(wComNetwork, AbsentSequenceTravelsAsNoneUntilTheSizeWasAsked)
{
  Message in;
  in.m.type = ComMessage_Type_UnAck;
  EXPECT_EQ(Build(&in.m), (Bytes{0x01, 0x02, 0x00, 0x01, 0x05, 0x00, 0x00, 0x00}));
  wComNetwork layer;
  wComNetwork_Initialize(&layer);
  EXPECT_EQ(wComNetwork_GetMaxSize(&layer, &in.m), 500 - 16);
  EXPECT_EQ(Build(&in.m), (Bytes{0x01, 0x02, 0x00, 0x01, 0x05, 0x00, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(wComNetwork, HopsWrapAndMaxSizeNeverGoesNegative)
{
  Message in;
  in.m.hops = 255;
  in.m.sequence = Value("UI8(1)");
  EXPECT_EQ(Build(&in.m)[3], 0x00);

  wComNetwork layer;
  wComNetwork_Initialize(&layer);
  layer.lower = {nullptr, [](void*, ComMessage*) { return 12; }};
  in.m.function = Value("STRING(Central)");  // 7 + 2 + 9 = 18 ...
  in.m.channel = Value("UI8(0)");            // ... + 2 = 20 header bytes
  EXPECT_EQ(wComNetwork_GetHeaderSize(&in.m), 20u);
  EXPECT_EQ(wComNetwork_GetMaxSize(&layer, &in.m), 0);
  layer.lower = {nullptr, [](void*, ComMessage*) { return 100; }};
  EXPECT_EQ(wComNetwork_GetMaxSize(&layer, &in.m), 80);
}

TEST(wComNetwork, ParseResultCodes)
{
  const Bytes fixed{0x01, 0x00, 0x00, 0x00, 0x05, 0x01, 0x00};
  auto withFlags = [&](uint8_t f1, uint8_t f2, const Bytes& rest) {
    Bytes b{0x01, f1, f2, 0x00, 0x05, 0x01, 0x00};
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
  };
  const Bytes noneSeq{0x00};
  struct Case {
    const char* name;
    Bytes wire;
    int result;
  };
  const Case cases[] = {
      {"version 0 is ignored", {0x00, 0x02, 0x00, 0x00, 0x05, 0x01, 0x00, 0x00}, 0},
      {"empty", {}, -1},
      {"one flag byte", {0x01, 0x02}, -1},
      {"short fixed header", {0x01, 0x02, 0x00, 0x00, 0x05, 0x01}, -2},
      {"content 3", {0x01, 0x02, 0x00, 0x00, 0x05, 0x01, 0x03, 0x00}, -3},
      {"id cut", withFlags(0x01, 0, {0x02, 0x00}), -4},
      {"sequence missing", withFlags(0x02, 0, {}), -5},
      {"network cut", withFlags(0x06, 0, Cat({noneSeq, {0x0E, 1, 2}})), -6},
      {"src cut", withFlags(0x0A, 0, Cat({noneSeq, {0x0F, 1}})), -7},
      {"dst bad type", withFlags(0x12, 0, Cat({noneSeq, {0x20}})), -8},
      {"function without NUL", withFlags(0x22, 0, Cat({noneSeq, {0x0C, 'a', 'b'}})), -9},
      {"channel missing", withFlags(0x42, 0, noneSeq), -10},
      {"method cut", withFlags(0x82, 0, Cat({noneSeq, {0x03, 0x00}})), -11},
      {"segment id missing", withFlags(0x02, 0x01, noneSeq), -12},
      {"segment address cut", withFlags(0x02, 0x01, Cat({noneSeq, {0x01, 0x05, 0, 0}})), -13},
      {"segment size cut", withFlags(0x02, 0x01, Cat({noneSeq, {0x01, 0x05, 0, 0, 0, 1, 0}})), -14},
      {"crypto version missing", withFlags(0x02, 0x04, noneSeq), -15},
      {"crypto version 2", withFlags(0x02, 0x04, Cat({noneSeq, {0x02, 0x01}})), -16},
      {"crypto flags missing", withFlags(0x02, 0x04, Cat({noneSeq, {0x01}})), -17},
      {"crypto flags 0x08", withFlags(0x02, 0x04, Cat({noneSeq, {0x01, 0x08}})), -18},
      {"well formed", withFlags(0x02, 0x04, Cat({noneSeq, {0x01, 0x07}})), 1},
  };
  (void)fixed;
  for (const auto& c : cases) {
    wComNetwork layer;
    wComNetwork_Initialize(&layer);
    Upper upper;
    layer.upper = {&upper, nullptr, Upper::Received};
    // A body of exactly the wire's size, so a read past its end is caught.
    ComMessage m;
    ComMessage_Initialize(&m, 0, c.wire.empty() ? 1 : static_cast<int>(c.wire.size()));
    Buffer_AddBuffer(&m.body, c.wire.data(), static_cast<uint32_t>(c.wire.size()));
    EXPECT_EQ(wComNetwork_MessageReceived(&layer, &m, 1), c.result) << c.name;
    EXPECT_EQ(upper.calls, c.result == 1 ? 1 : 0) << c.name;
    ComMessage_Dispose(&m);
  }
  // Version 0 at the start is ignored; the same body opening with 1 is parsed.
}

TEST(wComNetwork, MessageNotTakenAboveGivesZero)
{
  wComNetwork layer;
  wComNetwork_Initialize(&layer);
  Message m(Bytes{0x01, 0x02, 0x00, 0x00, 0x05, 0x01, 0x00, 0x00});
  EXPECT_EQ(wComNetwork_MessageReceived(&layer, &m.m, 1), 0);
  Upper upper;
  upper.result = 0;
  layer.upper = {&upper, nullptr, Upper::Received};
  Message again(Bytes{0x01, 0x02, 0x00, 0x00, 0x05, 0x01, 0x00, 0x00});
  EXPECT_EQ(wComNetwork_MessageReceived(&layer, &again.m, 1), 0);
  EXPECT_EQ(upper.calls, 1);
}

// A "UTC" service message with the given extra values and body.
Bytes ClockMessage(const Bytes& clockBody, bool withDestination = false)
{
  Message in;
  in.m.type = ComMessage_Type_Service;
  in.m.proto = ComMessage_ProtoType_WCOM;
  in.m.method = Value("STRING(UTC)");
  if (withDestination) in.m.dst = Value("UI8(1)");
  Buffer_AddBuffer(&in.m.body, clockBody.data(), static_cast<uint32_t>(clockBody.size()));
  return Build(&in.m);
}

Bytes U64(uint64_t v)
{
  Bytes b(8);
  for (int i = 0; i < 8; ++i)
    b[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
  return b;
}

Bytes F64(double d)
{
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  return U64(bits);
}

TEST(wComNetwork, ClockMessageIsTakenAndSetsTheClockOnlyOnATrustedLayer)
{
  const uint64_t target = 1893456000123ULL;  // 2030-01-01T00:00:00.123Z
  struct Case {
    const char* name;
    Bytes body;
    bool sets;
  };
  const Case cases[] = {
      {"uint64", Cat({{0x02}, U64(target)}), true},
      {"double", Cat({{0x01}, F64(static_cast<double>(target))}), true},
      {"negative double", Cat({{0x01}, F64(-5000.0)}), false},
      {"NaN", Cat({{0x01}, F64(std::numeric_limits<double>::quiet_NaN())}), false},
      {"infinity", Cat({{0x01}, F64(std::numeric_limits<double>::infinity())}), false},
      {"double beyond 64 bits", Cat({{0x01}, F64(1e300)}), false},
      {"uint64 beyond year 9999", Cat({{0x02}, U64(~0ULL)}), false},
      {"zero", Cat({{0x02}, U64(0)}), false},
      {"other format", Cat({{0x03}, U64(target)}), false},
      {"short value", {0x02, 0x01, 0x02}, false},
      {"no format", {}, false},
  };
  for (const bool trusted : {false, true}) {
    for (const auto& c : cases) {
      vorn_test::ManualClock clock;
      const int64_t before = Platform_WallClockMS();
      wComNetwork layer;
      wComNetwork_Initialize(&layer);
      EXPECT_EQ(layer.setSystemTime, 0);
      layer.setSystemTime = trusted ? 1 : 0;
      Upper upper;
      layer.upper = {&upper, nullptr, Upper::Received};
      Message m(ClockMessage(c.body));
      EXPECT_EQ(wComNetwork_MessageReceived(&layer, &m.m, 1), 1) << c.name;
      EXPECT_EQ(upper.calls, 0) << c.name;
      const int64_t expected = trusted && c.sets ? static_cast<int64_t>(target) : before;
      EXPECT_EQ(Platform_WallClockMS(), expected) << c.name << (trusted ? " trusted" : " untrusted");
    }
  }
}

TEST(wComNetwork, ClockMessageWithADestinationIsPassedUp)
{
  vorn_test::ManualClock clock;
  const int64_t before = Platform_WallClockMS();
  wComNetwork layer;
  wComNetwork_Initialize(&layer);
  layer.setSystemTime = 1;
  Upper upper;
  layer.upper = {&upper, nullptr, Upper::Received};
  Message m(ClockMessage(Cat({{0x02}, U64(1893456000123ULL)}), true));
  EXPECT_EQ(wComNetwork_MessageReceived(&layer, &m.m, 1), 1);
  EXPECT_EQ(upper.calls, 1);
  EXPECT_EQ(Platform_WallClockMS(), before);
}

struct Producer {
  Bytes body;
  int calls = 0;
  static int Next(void* u, ComMessage* message, uint64_t)
  {
    auto* p = static_cast<Producer*>(u);
    ++p->calls;
    if (p->body.empty()) return 0;
    message->type = ComMessage_Type_Ack;
    message->sequence = Value("UI8(3)");
    Buffer_AddBuffer(&message->body, p->body.data(), static_cast<uint32_t>(p->body.size()));
    return 1;
  }
};

TEST(wComNetwork, NextMessagePullsFromAboveAndBuildsBelow)
{
  wComNetwork layer;
  wComNetwork_Initialize(&layer);
  Message out;
  EXPECT_EQ(wComNetwork_NextMessage(&layer, &out.m, 5), 0);  // no slot above

  Producer producer;
  layer.upper = {&producer, Producer::Next, nullptr};
  EXPECT_EQ(wComNetwork_NextMessage(&layer, &out.m, 5), 0);  // nothing produced
  producer.body = {0xAB, 0xCD};
  EXPECT_EQ(wComNetwork_NextMessage(&layer, &out.m, 5), 1);
  EXPECT_EQ(out.Body(), (Bytes{0x01, 0x02, 0x00, 0x01, 0x06, 0x00, 0x00, 0x01, 0x03, 0xAB, 0xCD}));
  EXPECT_EQ(out.m.type, ComMessage_Type_Ack);

  // A lower message that cannot take the body: the build fails and the message is dropped.
  uint8_t tiny[10];
  ComMessage small;
  ComMessage_Clear(&small);
  Buffer_Set(&small.body, tiny, sizeof(tiny));
  producer.body = Bytes(5, 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(wComNetwork_NextMessage(&layer, &small, 5), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("wComNetwork_BuildMessage"), std::string::npos);
}

}  // namespace
