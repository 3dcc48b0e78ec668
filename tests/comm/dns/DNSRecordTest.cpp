// The DNS message builder and reader.
#include "Libs/DNS/Vorn_MDNS_Record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Header(uint16_t qd, uint16_t an, uint16_t ns = 0, uint16_t ar = 0)
{
  return {0,
          0,
          0x84,
          0,
          uint8_t(qd >> 8),
          uint8_t(qd),
          uint8_t(an >> 8),
          uint8_t(an),
          uint8_t(ns >> 8),
          uint8_t(ns),
          uint8_t(ar >> 8),
          uint8_t(ar)};
}
void Name(Bytes& b, std::initializer_list<std::string> labels)
{
  for (const auto& l : labels) {
    b.push_back(uint8_t(l.size()));
    b.insert(b.end(), l.begin(), l.end());
  }
  b.push_back(0);
}
void Fixed(Bytes& b, uint16_t type, uint16_t cls, uint32_t ttl, uint16_t length)
{
  Bytes f = {uint8_t(type >> 8), uint8_t(type),     uint8_t(cls >> 8), uint8_t(cls),         uint8_t(ttl >> 24),
             uint8_t(ttl >> 16), uint8_t(ttl >> 8), uint8_t(ttl),      uint8_t(length >> 8), uint8_t(length)};
  b.insert(b.end(), f.begin(), f.end());
}

TEST(DNSBuilderTest, ShellyQuestionIsTheExpected36Bytes)
{
  uint8_t buffer[64];
  DNS_Builder builder;
  ASSERT_EQ(0, DNS_Builder_BeginQuery(&builder, buffer, sizeof(buffer), 0));
  ASSERT_EQ(0, DNS_AppendQuestion(&builder, "_shelly._tcp.local", DNS_TYPE_PTR, DNS_CLASS_IN, 0));
  ASSERT_EQ(36, DNS_Builder_Finish(&builder));
  Bytes expected = Header(1, 0);
  expected[2] = 0;
  Name(expected, {"_shelly", "_tcp", "local"});
  expected.insert(expected.end(), {0x00, 0x0C, 0x00, 0x01});
  EXPECT_EQ(expected, Bytes(buffer, buffer + 36));
}

TEST(DNSBuilderTest, SharedSuffixIsCompressedAndUnicastBitSet)
{
  uint8_t buffer[128];
  DNS_Builder builder;
  ASSERT_EQ(0, DNS_Builder_BeginQuery(&builder, buffer, sizeof(buffer), 7));
  ASSERT_EQ(0, DNS_AppendQuestion(&builder, "a.x.local", 1, 1, 0x100));  // low byte 0: no unicast bit
  ASSERT_EQ(0, DNS_AppendQuestion(&builder, "b.X.local.", 1, 1, 1));
  int length = DNS_Builder_Finish(&builder);
  // 12 header + (1a 1x 5local 0 = 11) + 4, then 1b + pointer to offset 14 ("x.local") + 4.
  ASSERT_EQ(12 + 11 + 4 + 2 + 2 + 4, length);
  EXPECT_EQ(0x00, buffer[12 + 11 + 2]);  // first class without the unicast bit
  const uint8_t* second = buffer + 12 + 15;
  EXPECT_EQ(1, second[0]);
  EXPECT_EQ('b', second[1]);
  EXPECT_EQ(0xC0, second[2]);
  EXPECT_EQ(14, second[3]);
  EXPECT_EQ(0x80, second[6]);  // unicast bit
  // The reader gives the names back.
  char text[DNS_NAME_TEXT_SIZE];
  EXPECT_EQ(4, DNS_ParseName(buffer, uint32_t(length), 12 + 15, text, sizeof(text)));
  EXPECT_STREQ("b.x.local", text);
}

TEST(DNSBuilderTest, NameAndCapacityErrors)
{
  struct Case {
    const char* name;
    int expected;
  } cases[] = {
      {"ok.example", 0}, {"", 0},                    // the root
      {"a..b", -4},      {".a", -4}, {nullptr, -3},  // a 64-byte label, set below
  };
  std::string longLabel = std::string(64, 'l') + ".local";
  cases[4].name = longLabel.c_str();
  for (const auto& c : cases) {
    uint8_t buffer[256];
    DNS_Builder builder;
    ASSERT_EQ(0, DNS_Builder_BeginQuery(&builder, buffer, sizeof(buffer), 0));
    EXPECT_EQ(c.expected, DNS_Builder_WriteName(&builder, c.name)) << c.name;
  }
  uint8_t small[12];
  DNS_Builder builder;
  EXPECT_EQ(-1, DNS_Builder_BeginQuery(&builder, small, 11, 0));
  EXPECT_EQ(-1, DNS_Builder_BeginQuery(nullptr, small, 12, 0));
  ASSERT_EQ(0, DNS_Builder_BeginQuery(&builder, small, 12, 0));
  EXPECT_EQ(-2, DNS_AppendQuestion(&builder, "a.local", 12, 1, 0));
  EXPECT_EQ(-2, DNS_Builder_WriteName(&builder, ""));  // sticky
  EXPECT_EQ(-2, DNS_Builder_Finish(&builder));
}

TEST(DNSReaderTest, RecordsOfEachTypeAreRead)
{
  Bytes m = Header(1, 4, 0, 1);
  Name(m, {"_http", "_tcp", "local"});
  m.insert(m.end(), {0, 12, 0, 1});
  // PTR pointing at "dev._http._tcp.local" written as label + pointer to the question name.
  m.insert(m.end(), {0xC0, 12});
  size_t ptrTarget = m.size() + 10;
  Fixed(m, DNS_TYPE_PTR, 1, 120, 6);
  m.insert(m.end(), {3, 'd', 'e', 'v', 0xC0, 12});
  // SRV of the instance: priority 1, weight 2, port 80, target "dev.local".
  m.insert(m.end(), {0xC0, uint8_t(ptrTarget)});
  Fixed(m, DNS_TYPE_SRV, 0x8001, 120, 6 + 11);
  m.insert(m.end(), {0, 1, 0, 2, 0, 80});
  Name(m, {"dev", "local"});
  // TXT with one string, an A record, and an unknown type 99 in the additional section.
  m.insert(m.end(), {0xC0, uint8_t(ptrTarget)});
  Fixed(m, DNS_TYPE_TXT, 1, 120, 4);
  size_t txtData = m.size();
  m.insert(m.end(), {3, 'a', '=', '1'});
  Name(m, {"dev", "local"});
  Fixed(m, DNS_TYPE_A, 0x8001, 60, 4);
  m.insert(m.end(), {192, 168, 1, 9});
  Name(m, {"x"});
  Fixed(m, 99, 1, 5, 2);
  m.insert(m.end(), {0xAB, 0xCD});

  DNS_Reader reader;
  ASSERT_EQ(0, DNS_Query_Begin(&reader, m.data(), uint32_t(m.size())));
  DNS_Record r;
  ASSERT_EQ(1, DNS_Reader_NextRecord(&reader, &r));
  EXPECT_EQ(DNS_TYPE_PTR, r.type);
  EXPECT_STREQ("_http._tcp.local", r.name);
  EXPECT_STREQ("dev._http._tcp.local", r.data.ptr);
  ASSERT_EQ(1, DNS_Reader_NextRecord(&reader, &r));
  EXPECT_EQ(DNS_TYPE_SRV, r.type);
  EXPECT_EQ(1, r.cacheFlush);
  EXPECT_EQ(1, r.rrclass);
  EXPECT_EQ(80, r.data.srv.port);
  EXPECT_EQ(2, r.data.srv.weight);
  EXPECT_STREQ("dev.local", r.data.srv.target);
  ASSERT_EQ(1, DNS_Reader_NextRecord(&reader, &r));
  EXPECT_EQ(4u, r.data.txt.length);
  EXPECT_EQ(m.data() + txtData, r.data.txt.data) << "points into the message";
  ASSERT_EQ(1, DNS_Reader_NextRecord(&reader, &r));
  EXPECT_EQ(60u, r.ttl);
  EXPECT_EQ(0, std::memcmp(r.data.a, "\xC0\xA8\x01\x09", 4));
  ASSERT_EQ(1, DNS_Reader_NextRecord(&reader, &r));
  EXPECT_EQ(99, r.type);
  EXPECT_STREQ("x", r.name);
  EXPECT_EQ(5u, r.ttl);
  EXPECT_EQ(0, DNS_Reader_NextRecord(&reader, &r));
}

TEST(DNSReaderTest, MalformedMessagesStopWithMinus4)
{
  auto withRecord = [](uint16_t type, uint16_t length, const Bytes& data) {
    Bytes m = Header(0, 1);
    Name(m, {"h"});
    Fixed(m, type, 1, 1, length);
    m.insert(m.end(), data.begin(), data.end());
    return m;
  };
  Bytes selfPointer = Header(0, 1);
  selfPointer.insert(selfPointer.end(), {0xC0, 12});
  Fixed(selfPointer, 1, 1, 1, 4);
  struct Case {
    const char* what;
    Bytes message;
  } cases[] = {
      {"A with 2 data bytes", withRecord(DNS_TYPE_A, 2, {1, 2})},
      {"data past the end", withRecord(DNS_TYPE_TXT, 9, {1, 2})},
      {"pointer to itself", selfPointer},
      {"label byte 64..191",
       [] {
         Bytes m = Header(0, 1);
         m.push_back(0x40);
         return m;
       }()},
      {"question past the end",
       [] {
         Bytes m = Header(1, 0);
         Name(m, {"q"});
         m.push_back(0);
         return m;
       }()},
  };
  for (const auto& c : cases) {
    DNS_Reader reader;
    ASSERT_EQ(0, DNS_Query_Begin(&reader, c.message.data(), uint32_t(c.message.size())));
    DNS_Record r;
    EXPECT_EQ(-4, DNS_Reader_NextRecord(&reader, &r)) << c.what;
  }
  DNS_Reader reader;
  uint8_t shortMessage[11] = {};
  EXPECT_EQ(-4, DNS_Query_Begin(&reader, shortMessage, sizeof(shortMessage)));
  char text[4];
  Bytes m = Header(0, 0);
  Name(m, {"long"});
  EXPECT_EQ(-4, DNS_ParseName(m.data(), uint32_t(m.size()), 12, text, sizeof(text)));  // does not fit the room
  EXPECT_EQ(-1, DNS_ParseName(m.data(), uint32_t(m.size()), 12, text, 0));
}

}  // namespace
