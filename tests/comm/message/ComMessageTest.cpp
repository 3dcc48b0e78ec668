// The message record: set-up, header copies, callbacks and JSON bodies.
#include "Libs/Communication/ComMessage.h"
#include "Libs/Settings.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A JSON object whose compact text has exactly n characters (n >= 9).
json_t* ObjectOfLength(size_t n)
{
  // {"k":"..."} is 8 characters plus the filler.
  return json_pack("{s:s}", "k", std::string(n - 8, 'x').c_str());
}

struct OwnedMessage {
  ComMessage m{};
  explicit OwnedMessage(int bodySize, uint32_t type = ComMessage_Type_Request)
  {
    EXPECT_EQ(ComMessage_Initialize(&m, type, bodySize), 0);
  }
  ~OwnedMessage() { ComMessage_Dispose(&m); }
  Bytes Body() const { return Bytes(m.body.start, m.body.start + m.body.written); }
};

// A JSON body exactly as given, in a body of exactly that size (overreads are caught).
struct RawJSONBody : OwnedMessage {
  explicit RawJSONBody(const Bytes& bytes) : OwnedMessage(static_cast<int>(bytes.size() ? bytes.size() : 1))
  {
    if (!bytes.empty()) Buffer_AddBuffer(&m.body, bytes.data(), static_cast<uint32_t>(bytes.size()));
    m.content = ComMessage_Content_JSON;
  }
};

Bytes Deflated(const std::string& text)
{
  uLongf length = compressBound(text.size());
  Bytes out(length);
  EXPECT_EQ(compress2(out.data(), &length, reinterpret_cast<const Bytef*>(text.data()), text.size(), 6), Z_OK);
  out.resize(length);
  return out;
}

Bytes CompressedBody(uint32_t announced, const std::string& text)
{
  Bytes body{0, static_cast<uint8_t>(announced >> 24), static_cast<uint8_t>(announced >> 16),
             static_cast<uint8_t>(announced >> 8), static_cast<uint8_t>(announced)};
  const Bytes stream = Deflated(text);
  body.insert(body.end(), stream.begin(), stream.end());
  return body;
}

TEST(ComMessage, InitializeGivesTheAskedBody)
{
  {
    OwnedMessage none(0, ComMessage_Type_Ack);
    EXPECT_EQ(none.m.type, ComMessage_Type_Ack);
    EXPECT_EQ(none.m.body.start, nullptr);
  }
  {
    OwnedMessage fixed(10);
    EXPECT_EQ(fixed.m.body.capacity, 10u);
    Bytes eleven(11, 1);
    EXPECT_NE(Buffer_AddBuffer(&fixed.m.body, eleven.data(), 11), 0);
  }
  {
    OwnedMessage growing(-1);
    EXPECT_EQ(growing.m.body.capacity, 64u);
    Bytes many(300, 1);
    EXPECT_EQ(Buffer_AddBuffer(&growing.m.body, many.data(), 300), 0);
  }
  ComMessage* p = nullptr;
  ASSERT_EQ(ComMessage_InitializePtr(ComMessage_Type_UnAck, 32, &p), 0);
  EXPECT_EQ(p->type, ComMessage_Type_UnAck);
  ComMessage_DisposePtr(&p);
  EXPECT_EQ(p, nullptr);
  ComMessage_DisposePtr(&p);  // null is ignored
}

TEST(ComMessage, SetCopiesTheHeaderAndCopyTheWholeBody)
{
  OwnedMessage a(64), b(64);
  ComValue_Parse("UI16(7)", &a.m.id);
  ComValue_Parse("STRING(Central)", &a.m.function);
  ComValue_Parse("UI32(9)", &a.m.segment.id);
  a.m.segment.size = 1000;
  a.m.segment.address = 500;
  a.m.hops = 3;
  a.m.retry = 2;
  a.m.retries = 5;
  a.m.state = ComMessage_State_WAITING;
  a.m.timeout = 1234;
  a.m.cryptography.AES_Encrypted = 1;
  a.m.cryptography.signer[15] = 0xEE;
  ComMessage_SetCallback(
      &a.m, [](void*, int, ComMessage*, ComMessage*, uint64_t) -> int { return ComMessage_EventResult_PASS; }, nullptr);
  const Bytes body{1, 2, 3, 4, 5};
  Buffer_AddBuffer(&a.m.body, body.data(), 5);
  uint8_t skipped = 0;
  Buffer_ReadUInt8(&a.m.body, &skipped);
  Buffer_ReadUInt8(&a.m.body, &skipped);

  Buffer_AddUInt8(&b.m.body, 0x99);
  ASSERT_EQ(ComMessage_Copy(&b.m, &a.m), 0);
  EXPECT_EQ(b.Body(), body);  // from the start, not from the read cursor
  EXPECT_EQ(ComValue_Compare(&b.m.id, &a.m.id), 0);
  EXPECT_EQ(ComValue_Compare(&b.m.function, &a.m.function), 0);
  EXPECT_EQ(ComValue_Compare(&b.m.segment.id, &a.m.segment.id), 0);
  EXPECT_EQ(b.m.segment.size, 1000u);
  EXPECT_EQ(b.m.segment.address, 500u);
  EXPECT_EQ(b.m.hops, 3);
  EXPECT_EQ(b.m.retry, 2);
  EXPECT_EQ(b.m.cryptography.AES_Encrypted, 1);
  EXPECT_EQ(b.m.cryptography.signer[15], 0xEE);
  // Not copied: state, times, retries, callbacks.
  EXPECT_EQ(b.m.state, ComMessage_State_INIT);
  EXPECT_EQ(b.m.timeout, 0u);
  EXPECT_EQ(b.m.retries, 0);
  EXPECT_EQ(b.m.callbacks[0].callback, nullptr);
}

TEST(ComMessage, MethodStringLimits)
{
  OwnedMessage m(0);
  EXPECT_EQ(ComMessage_SetMethodString(&m.m, std::string(128, 'm').c_str()), 0);
  EXPECT_EQ(m.m.method.type, ComValue_Type_STRING);
  EXPECT_EQ(ComMessage_SetMethodString(&m.m, std::string(129, 'n').c_str()), -1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.m.method.data), 128), std::string(128, 'm'));
  EXPECT_EQ(ComMessage_SetMethodString(&m.m, ""), 0);
  EXPECT_EQ(m.m.method.type, ComValue_Type_NONE);
}

struct Recorder {
  std::vector<int>* order;
  int id;
  int result;
  static int Call(void* u, int, ComMessage*, ComMessage*, uint64_t)
  {
    auto* r = static_cast<Recorder*>(u);
    r->order->push_back(r->id);
    return r->result;
  }
};

TEST(ComMessage, CallbacksLastAddedFirstAndAClaimEndsTheDispatch)
{
  OwnedMessage m(0);
  std::vector<int> order;
  const int pass = ComMessage_EventResult_PASS;
  Recorder r[5] = {{&order, 1, pass},
                   {&order, 2, pass},
                   {&order, 3, ComMessage_EventResult_WAIT},
                   {&order, 4, pass},
                   {&order, 5, 9}};
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(ComMessage_SetCallback(&m.m, Recorder::Call, &r[i]), 0);
  EXPECT_EQ(ComMessage_SetCallback(&m.m, Recorder::Call, &r[4]), -1);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(m.m.callbacks[i].user, &r[i]);

  EXPECT_EQ(ComMessage_EventCallback(&m.m, ComMessage_Event_RESPONSE, nullptr, 0), ComMessage_EventResult_WAIT);
  EXPECT_EQ(order, (std::vector<int>{4, 3}));

  order.clear();
  EXPECT_EQ(ComMessage_RemoveCallback(&m.m, &r[2]), 0);
  EXPECT_EQ(ComMessage_GetCallback(&m.m, &r[2]), -1);
  EXPECT_EQ(ComMessage_EventCallback(&m.m, ComMessage_Event_DONE, nullptr, 0), ComMessage_EventResult_PASS);
  EXPECT_EQ(order, (std::vector<int>{4, 2, 1}));
  // The freed slot is taken again.
  EXPECT_EQ(ComMessage_SetCallback(&m.m, Recorder::Call, &r[4]), 0);
  EXPECT_EQ(ComMessage_GetCallback(&m.m, &r[4]), 2);
}

TEST(ComMessage, JsonBodiesFromFiveHundredCharactersAreCompressed)
{
  struct Case {
    size_t length;
    bool compressed;
  };
  for (const Case c : {Case{9, false}, Case{499, false}, Case{500, true}, Case{2048, true}, Case{60000, true}}) {
    OwnedMessage m(-1);
    json_t* value = ObjectOfLength(c.length);
    ASSERT_EQ(ComMessage_SetJSON(&m.m, value), 0);
    EXPECT_EQ(m.m.content, ComMessage_Content_JSON);
    const Bytes body = m.Body();
    if (c.compressed) {
      ASSERT_GE(body.size(), 5u);
      EXPECT_EQ(body[0], 0);
      EXPECT_EQ((body[1] << 24 | body[2] << 16 | body[3] << 8 | body[4]), static_cast<int>(c.length));
      uLongf length = c.length;
      std::string text(c.length, '\0');
      ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(text.data()), &length, body.data() + 5, body.size() - 5), Z_OK);
      EXPECT_EQ(length, c.length);
    } else {
      EXPECT_EQ(body.size(), c.length + 1);
      EXPECT_EQ(body.back(), 0);
    }
    json_t* back = ComMessage_ReadJSON(&m.m);
    ASSERT_NE(back, nullptr) << c.length;
    EXPECT_TRUE(json_equal(back, value)) << c.length;
    json_decref(back);
    json_decref(value);
  }
}

TEST(ComMessage, CompressedBodiesAreTheBytesOfAFreshStream)
{
  // Letters that do not compress away, and text that does; long and short bodies in turn, so
  // that each one follows another through the one reused stream.
  const auto letters = [](size_t n, uint32_t seed) {
    std::string text(n, 'a');
    for (char& c : text) {
      seed = seed * 1103515245u + 12345u;
      c = static_cast<char>('a' + (seed >> 16) % 26);
    }
    return text;
  };
  const std::string texts[] = {letters(60000, 1),       std::string(500, 'x'), letters(2040, 2),
                               std::string(60000, 'y'), letters(600, 3),       letters(60000, 1)};
  for (const std::string& filler : texts) {
    OwnedMessage m(-1);
    json_t* value = json_pack("{s:s}", "k", filler.c_str());
    ASSERT_EQ(ComMessage_SetJSON(&m.m, value), 0);
    char* text = json_dumps(value, JSON_COMPACT);
    const Bytes body = m.Body();
    ASSERT_GE(body.size(), 5u);
    EXPECT_EQ(Bytes(body.begin() + 5, body.end()), Deflated(text)) << filler.size() << " characters";
    std::free(text);
    json_decref(value);
  }
}

TEST(ComMessage, SetJsonWithoutValueAndIntoAFullBody)
{
  OwnedMessage m(16);
  ASSERT_EQ(ComMessage_SetJSON(&m.m, nullptr), 0);
  EXPECT_EQ(m.Body(), (Bytes{'{', '}', 0}));

  for (size_t length : {100u, 3000u}) {
    OwnedMessage small(40);
    small.m.content = ComMessage_Content_RAW;
    Buffer_AddUInt8(&small.m.body, 7);
    json_t* value = ObjectOfLength(length);
    EXPECT_EQ(ComMessage_SetJSON(&small.m, value), -2) << length;
    EXPECT_EQ(small.Body(), Bytes{7}) << "nothing appended";
    EXPECT_EQ(small.m.content, ComMessage_Content_RAW);
    json_decref(value);
  }
}

TEST(ComMessage, ReadJsonRefusesMalformedBodies)
{
  const std::string text = "{\"a\":1}";
  struct Case {
    const char* name;
    Bytes body;
    bool parses;
  };
  Bytes plain(text.begin(), text.end());
  plain.push_back(0);
  Bytes noNul(text.begin(), text.end());
  Bytes shorter = CompressedBody(100, text);  // fewer bytes than announced: parsed as produced
  Bytes longer = CompressedBody(3, text);     // more bytes than announced
  Bytes corrupt = CompressedBody(7, text);
  corrupt[7] ^= 0xFF;
  Bytes truncated = CompressedBody(7, text);
  truncated.erase(truncated.end() - 3, truncated.end());
  const Case cases[] = {
      {"plain", plain, true},
      {"no NUL before the end", noNul, false},
      {"empty", {}, false},
      {"no length", {0, 0, 0}, false},
      {"inflates shorter than announced", shorter, true},
      {"inflates longer than announced", longer, false},
      {"corrupt stream", corrupt, false},
      {"truncated stream", truncated, false},
      {"not JSON", {'x', 'y', 0}, false},
  };
  for (const auto& c : cases) {
    RawJSONBody m(c.body);
    json_t* value = ComMessage_ReadJSON(&m.m);
    EXPECT_EQ(value != nullptr, c.parses) << c.name;
    json_decref(value);
  }
  RawJSONBody raw(plain);
  raw.m.content = ComMessage_Content_RAW;
  EXPECT_EQ(ComMessage_ReadJSON(&raw.m), nullptr);
}

TEST(ComMessage, AnnouncedLengthAboveTheCapIsRefused)
{
  const std::string text = "{\"a\":1}";
  EXPECT_EQ(g_Settings.jsonMaxInflated, 1024u * 1024u);
  // The announcement alone is refused: no allocation of 4 GiB is attempted.
  RawJSONBody huge(CompressedBody(0xFFFFFFFFu, text));
  EXPECT_EQ(ComMessage_ReadJSON(&huge.m), nullptr);

  const uint32_t saved = g_Settings.jsonMaxInflated;
  g_Settings.jsonMaxInflated = 6;
  RawJSONBody over(CompressedBody(7, text));
  EXPECT_EQ(ComMessage_ReadJSON(&over.m), nullptr);
  g_Settings.jsonMaxInflated = 7;
  RawJSONBody at(CompressedBody(7, text));
  json_t* value = ComMessage_ReadJSON(&at.m);
  EXPECT_NE(value, nullptr);
  json_decref(value);
  g_Settings.jsonMaxInflated = saved;
}

}  // namespace
