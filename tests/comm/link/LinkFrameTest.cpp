// Link frame layout and the byte-by-byte frame reader.
#include "Libs/wCom/wComLink.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Frame(uint8_t marker, const Bytes& body)
{
  wComLinkBuffer buffer{};
  std::copy(body.begin(), body.end(), buffer.data + LinkFrame_HEADER_SIZE);
  buffer.length = static_cast<uint16_t>(body.size());
  wComLink_PrepareBuffer(&buffer, marker);
  EXPECT_TRUE(buffer.prepared);
  EXPECT_EQ(buffer.cursor, 0);
  return Bytes(buffer.data, buffer.data + buffer.length);
}

struct Outcome {
  std::vector<Bytes> bodies;
  std::vector<uint8_t> markers;
  std::vector<int> faults;
};

Outcome Feed(const Bytes& stream, uint16_t maxBody = ComMessage_MAX_SIZE)
{
  LinkFrame_Reader reader{};
  wComLinkBuffer buffer{};
  Outcome out;
  for (uint8_t byte : stream) {
    const int rc = LinkFrame_ReadByte(&reader, &buffer, byte, maxBody);
    if (rc == LinkFrame_Read_FRAME) {
      out.markers.push_back(buffer.marker);
      out.bodies.emplace_back(buffer.data + LinkFrame_HEADER_SIZE, buffer.data + LinkFrame_HEADER_SIZE + buffer.length);
    } else if (rc != LinkFrame_Read_MORE) {
      out.faults.push_back(rc);
    }
  }
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
  Bytes all;
  for (const auto& p : parts)
    all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(LinkFrame, ControlAndDataFramesAreByteExact)
{
  // CRC-16/X-25 values worked out independently of the program's CRC.
  EXPECT_EQ(Frame(0xAA, {}), (Bytes{0xAA, 0x00, 0x00, 0xBA, 0x61}));
  EXPECT_EQ(Frame(0xAB, {}), (Bytes{0xAB, 0x00, 0x00, 0xE0, 0xBD}));
  EXPECT_EQ(Frame(0xAC, {}), (Bytes{0xAC, 0x00, 0x00, 0x6C, 0xB8}));
  EXPECT_EQ(Frame(0xFF, {1, 2, 3}), (Bytes{0xFF, 0x00, 0x03, 0x32, 0xA4, 1, 2, 3, 0x9D, 0x3B}));
  EXPECT_EQ(Frame(0xFF, Bytes(500, 0x55)).size(), 507u);
}

TEST(LinkFrame, ReaderRoundTripsEveryBodyLength)
{
  for (size_t length : {0u, 1u, 2u, 255u, 256u, 499u, 500u}) {
    Bytes body(length);
    for (size_t i = 0; i < length; ++i)
      body[i] = static_cast<uint8_t>(i * 7 + 3);
    const Outcome out = Feed(Frame(0xFF, body));
    ASSERT_EQ(out.bodies.size(), 1u) << length;
    EXPECT_EQ(out.bodies[0], body);
    EXPECT_TRUE(out.faults.empty());
  }
}

TEST(LinkFrame, ReaderRecoversFromGarbageAndFaults)
{
  const Bytes good = Frame(0xFF, {9, 8, 7});
  Bytes badHeader = Frame(0xAA, {});
  badHeader[4] ^= 0x01;
  Bytes badBody = Frame(0xFF, {1, 2, 3, 4});
  badBody.back() ^= 0x80;
  struct Case {
    const char* name;
    Bytes stream;
    size_t frames;
    std::vector<int> faults;
  };
  const Case cases[] = {
      {"garbage before a marker", Concat({{0x00, 0x13, 0x37, 0xFE}, good}), 1, {}},
      {"bad header CRC, good frame right after", Concat({badHeader, good}), 1, {LinkFrame_Read_HEADER_CRC_FAILED}},
      {"bad body CRC, good frame after", Concat({badBody, good}), 1, {LinkFrame_Read_BODY_CRC_FAILED}},
      {"two frames back to back", Concat({good, Frame(0xAC, {}), good}), 3, {}},
      {"cut frame is not delivered", Bytes(good.begin(), good.end() - 1), 0, {}},
  };
  for (const auto& c : cases) {
    const Outcome out = Feed(c.stream);
    EXPECT_EQ(out.bodies.size(), c.frames) << c.name;
    EXPECT_EQ(out.faults, c.faults) << c.name;
  }
}

// The header CRC as the peer computes it: CRC-16/X-25 bit by bit.
uint16_t X25(const Bytes& bytes)
{
  uint16_t crc = 0xFFFF;
  for (uint8_t b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i)
      crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : static_cast<uint16_t>(crc >> 1);
  }
  return static_cast<uint16_t>(crc ^ 0xFFFF);
}

TEST(LinkFrame, OverlongFrameIsDroppedAndTheHuntResumesBehindItsHeader)
{
  Bytes header{0xFF, 0x01, 0xF5};  // 501 body bytes announced
  const uint16_t crc = X25(header);
  header.push_back(static_cast<uint8_t>(crc >> 8));
  header.push_back(static_cast<uint8_t>(crc));
  const Bytes good = Frame(0xFF, {4, 5});
  const Outcome out = Feed(Concat({header, good}));
  EXPECT_EQ(out.faults, std::vector<int>{LinkFrame_Read_TOO_LONG});
  ASSERT_EQ(out.bodies.size(), 1u);
  EXPECT_EQ(out.bodies[0], (Bytes{4, 5}));

  // A link with a smaller maximum drops what the default one takes.
  const Outcome small = Feed(Frame(0xFF, Bytes(20, 1)), 10);
  EXPECT_TRUE(small.bodies.empty());
  EXPECT_EQ(small.faults, std::vector<int>{LinkFrame_Read_TOO_LONG});
}

TEST(LinkFrame, ReaderStateNames)
{
  const char* names[] = {"Idle", "Preamble", "Header", "Body", "CRC", "CRCFailed"};
  for (int i = 0; i < 6; ++i)
    EXPECT_STREQ(LinkFrame_ReadStateToString(i), names[i]);
  EXPECT_STREQ(LinkFrame_ReadStateToString(7), "Unknown");
}

}  // namespace
