#include "Libs/MD5.h"
#include "Libs/MD5File.h"
#include "Libs/crc.h"
#include "Libs/sha1.h"
#include "Libs/sha256.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

const auto* Bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::string Hex(const uint8_t* bytes, size_t count)
{
  std::string out;
  char pair[3];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    out += pair;
  }
  return out;
}

std::string Unhex(std::string_view hex)
{
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

std::string Sha1Hex(std::string_view data)
{
  Sha1Context c;
  uint8_t d[SHA1_DIGEST_SIZE];
  sha1_init(&c);
  sha1_update(&c, data.data(), data.size());
  sha1_final(&c, d);
  return Hex(d, sizeof d);
}

std::string Sha256Hex(std::string_view data)
{
  Sha256Context c;
  uint8_t d[SHA256_DIGEST_SIZE];
  sha256_hash_init(&c);
  sha256_hash_update(&c, data.data(), data.size());
  sha256_hash_final(&c, d);
  return Hex(d, sizeof d);
}

std::string Md5Hex(std::string_view data)
{
  MD5Context c;
  uint8_t d[MD5_DIGEST_SIZE];
  MD5_Init(&c);
  MD5_Update(&c, data.data(), data.size());
  MD5_Final(d, &c);
  return Hex(d, sizeof d);
}

const std::string kCheck = "123456789";
const std::string kMillionA(1000000, 'a');

}  // namespace

TEST(Crc16, SeedSelectsTheFormatAndResultIsSeedAndNotRegister)
{
  struct Case {
    uint16_t seed;
    std::string data;
    uint16_t expected;
  };
  const Case cases[] = {
      {0xFFFF, kCheck, 0x906E},  // CRC-16/X-25 check value
      {0x5A5A, kCheck, 0x1A4A},  // ownership store
      {1337, kCheck, 0x0109},    // EEPROM blocks
      {1, kCheck, 1},            // share table: only bit 0 can be set
      {0xFFFF, "", 0},          {0x5A5A, "", 0}, {1337, "", 0}, {1, "", 0},
  };
  for (const auto& c : cases) {
    const uint16_t crc = crc16(c.seed, Bytes(c.data), c.data.size());
    EXPECT_EQ(crc, c.expected) << "seed " << c.seed << " over \"" << c.data << "\"";
    EXPECT_EQ(crc & ~c.seed, 0) << "bits outside the seed";
  }
}

TEST(Crc16, NoTableVariantIsMsbFirstWithoutFinalXor)
{
  EXPECT_EQ(crc16_no_table(0xFFFF, Bytes(kCheck), kCheck.size()), 0x29B1);  // CCITT-FALSE
  EXPECT_EQ(crc16_no_table(0, Bytes(kCheck), kCheck.size()), 0x31C3);       // XMODEM
  EXPECT_EQ(crc16_no_table(0x1D0F, Bytes(""), 0), 0x1D0F);
}

TEST(Crc32, StandardCheckValueAndContinuation)
{
  EXPECT_EQ(crc32(0, Bytes(kCheck), kCheck.size()), 0xCBF43926u);
  const uint32_t first = crc32(0, Bytes("12345"), 5);
  EXPECT_EQ(crc32(first, Bytes("6789"), 4), 0xCBF43926u);
  EXPECT_EQ(crc32(0, Bytes(""), 0), 0u);
}

TEST(Digests, PublishedTestVectors)
{
  struct Case {
    std::string data;
    const char* md5;
    const char* sha1;
    const char* sha256;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 56 bytes: the length no longer fits the first padded block
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "8215ef0796a20bcaaae116d3876c664a",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1", "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {kMillionA, "7707d6ae4e027c70eea2a935c2296f21", "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    const std::string label = c.data.substr(0, 20);
    EXPECT_EQ(Md5Hex(c.data), c.md5) << label;
    EXPECT_EQ(Sha1Hex(c.data), c.sha1) << label;
    EXPECT_EQ(Sha256Hex(c.data), c.sha256) << label;
  }
}

TEST(Digests, PiecewiseUpdatesGiveTheSameDigestAsOneUpdate)
{
  std::string data;
  for (int i = 0; i < 300; ++i)
    data += static_cast<char>(i * 7);
  // Pieces that straddle block boundaries in different ways.
  for (size_t piece : {1u, 3u, 63u, 64u, 65u, 130u}) {
    MD5Context m;
    Sha1Context s1;
    Sha256Context s2;
    MD5_Init(&m);
    sha1_init(&s1);
    sha256_hash_init(&s2);
    for (size_t at = 0; at < data.size(); at += piece) {
      const size_t n = std::min(piece, data.size() - at);
      MD5_Update(&m, data.data() + at, n);
      sha1_update(&s1, data.data() + at, n);
      sha256_hash_update(&s2, data.data() + at, n);
      // an empty update, even without bytes, changes nothing
      MD5_Update(&m, nullptr, 0);
      sha1_update(&s1, nullptr, 0);
      sha256_hash_update(&s2, nullptr, 0);
    }
    uint8_t d5[MD5_DIGEST_SIZE], d1[SHA1_DIGEST_SIZE], d2[SHA256_DIGEST_SIZE];
    MD5_Final(d5, &m);
    sha1_final(&s1, d1);
    sha256_hash_final(&s2, d2);
    EXPECT_EQ(Hex(d5, sizeof d5), Md5Hex(data)) << piece;
    EXPECT_EQ(Hex(d1, sizeof d1), Sha1Hex(data)) << piece;
    EXPECT_EQ(Hex(d2, sizeof d2), Sha256Hex(data)) << piece;
  }
}

TEST(Digests, FinalWipesTheContext)
{
  MD5Context m;
  MD5_Init(&m);
  MD5_Update(&m, "secret", 6);
  uint8_t d[MD5_DIGEST_SIZE];
  MD5_Final(d, &m);
  const auto* raw = reinterpret_cast<const uint8_t*>(&m);
  EXPECT_EQ(std::vector<uint8_t>(raw, raw + sizeof m), std::vector<uint8_t>(sizeof m, 0));
}

TEST(Digests, Md5HashToStringIsLowerCaseHex)
{
  EXPECT_STREQ(MD5_HashToString("abc", 3), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_STREQ(MD5_HashToString("", 0), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(HmacSha1, Rfc2202Vectors)
{
  struct Case {
    std::string key;
    std::string data;
    const char* mac;
  };
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {Unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      // keys longer than a block are hashed first
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
  for (const auto& c : cases) {
    uint8_t mac[SHA1_DIGEST_SIZE];
    VornCore_hmac_sha1(Bytes(c.key), c.key.size(), Bytes(c.data), c.data.size(), mac, sizeof mac);
    EXPECT_EQ(Hex(mac, sizeof mac), c.mac) << c.data;
  }
}

TEST(HmacSha1, ResultAreaIsZeroedAndGetsAtMostTwentyBytes)
{
  const std::string key = "Jefe", data = "what do ya want for nothing?";
  uint8_t shortMac[8 + 1];
  std::fill(std::begin(shortMac), std::end(shortMac), 0xEE);
  VornCore_hmac_sha1(Bytes(key), key.size(), Bytes(data), data.size(), shortMac, 8);
  EXPECT_EQ(Hex(shortMac, 8), "effcdf6ae5eb2fa2");
  EXPECT_EQ(shortMac[8], 0xEE) << "wrote past the result length";

  uint8_t longMac[32];
  std::fill(std::begin(longMac), std::end(longMac), 0xEE);
  VornCore_hmac_sha1(Bytes(key), key.size(), Bytes(data), data.size(), longMac, sizeof longMac);
  EXPECT_EQ(Hex(longMac, sizeof longMac), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79" + std::string(24, '0'));
}

TEST(Sha256File, HashesAWholeFileAndReportsAMissingOne)
{
  vorn_test::TempRoot root;
  vorn_test::WriteFile(root.work() + "/data.bin", kMillionA.substr(0, 1000));
  uint8_t d[SHA256_DIGEST_SIZE];
  ASSERT_EQ(sha256_hash_file("data.bin", d), 0);
  EXPECT_EQ(Hex(d, sizeof d), Sha256Hex(kMillionA.substr(0, 1000)));
  EXPECT_EQ(sha256_hash_file("missing.bin", d), -1);
}

TEST(Md5File, ValidateCompareAndHashFiles)
{
  vorn_test::TempRoot root;
  vorn_test::WriteFile(root.work() + "/a.bin", "abc");
  vorn_test::WriteFile(root.work() + "/b.bin", "abc");
  vorn_test::WriteFile(root.work() + "/c.bin", "abd");
  const std::string abc = Unhex("900150983cd24fb0d6963f7d28e17f72");
  const auto* digest = Bytes(abc);

  struct Case {
    const char* path;
    int expected;
  };
  const Case cases[] = {{"a.bin", 1}, {"c.bin", 0}, {"missing.bin", MD5_FILE_UNREADABLE}};
  for (const auto& c : cases)
    EXPECT_EQ(MD5_ValidateFile(c.path, digest), c.expected) << c.path;

  EXPECT_EQ(MD5_CompareFiles("a.bin", "b.bin"), 0);
  EXPECT_NE(MD5_CompareFiles("a.bin", "c.bin"), 0);
  EXPECT_EQ(MD5_CompareFiles("missing.bin", "gone.bin"), 0);  // both count as all zeros
  EXPECT_STREQ(MD5_HashFileToString("a.bin"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_STREQ(MD5_HashFileToString("missing.bin"), "00000000000000000000000000000000");
}
