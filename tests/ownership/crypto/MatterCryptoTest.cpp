// The crypto facade against published vectors (RFC 4231, 5869, 7914, 3610, 6979 and the
// P-256 base point), against python3-cryptography on fresh random inputs
// (crypto_reference.py), and its codes: null and length rules, off-curve points, results at
// infinity, tag and signature mismatches, and an entropy source that fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../OwnershipPeer.h"
#include "Libs/OwnerTrust/MatterCrypto.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Hex(std::string_view text)
{
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(uint8_t(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string ToHex(const uint8_t* data, size_t len)
{
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < len; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}
std::string ToHex(const Bytes& data) { return ToHex(data.data(), data.size()); }

Bytes Text(std::string_view text) { return {text.begin(), text.end()}; }

Bytes Random(size_t len)
{
  Bytes out(len);
  EXPECT_EQ(MatterCrypto_RandomBytes(out.data(), len), 0);
  return out;
}

constexpr std::string_view kOrder = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
constexpr std::string_view kG =
    "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
    "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
constexpr std::string_view kTwoG =
    "047cf27b188d034f7e8a52380304b51ac3c08969e277f21b35a60b48fc47669978"
    "07775510db8ed040293d9ac69f7430dbba7dade63ce982299e04b79d227873d1";

Bytes Scalar(unsigned value)
{
  Bytes out(32, 0);
  out[31] = uint8_t(value);
  return out;
}

// ---- Digests and key derivation against published vectors ----

struct DigestCase {
  const char* name;
  std::function<int(uint8_t*, size_t)> run;  // writes outLen bytes
  size_t outLen;
  const char* expected;
};

TEST(MatterCryptoVectors, DigestsAndDerivationsMatchPublishedVectors)
{
  const Bytes hkdfIkm(22, 0x0b), hmacKey(20, 0x0b);
  const Bytes hkdfSalt = Hex("000102030405060708090a0b0c"), hkdfInfo = Hex("f0f1f2f3f4f5f6f7f8f9");
  const Bytes abc = Text("abc"), hiThere = Text("Hi There"), jefe = Text("Jefe"),
              what = Text("what do ya want for nothing?"), passwd = Text("passwd"), salt = Text("salt");
  const std::vector<DigestCase> cases = {
      {"sha256 abc", [&](uint8_t* o, size_t) { return MatterCrypto_SHA256(abc.data(), abc.size(), o); }, 32,
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"sha256 empty (null)", [&](uint8_t* o, size_t) { return MatterCrypto_SHA256(nullptr, 0, o); }, 32,
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"hmac rfc4231 1",
       [&](uint8_t* o, size_t) {
         return MatterCrypto_HMAC_SHA256(hmacKey.data(), hmacKey.size(), hiThere.data(), hiThere.size(), o);
       },
       32, "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"hmac rfc4231 2",
       [&](uint8_t* o, size_t) {
         return MatterCrypto_HMAC_SHA256(jefe.data(), jefe.size(), what.data(), what.size(), o);
       },
       32, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"hkdf rfc5869 1",
       [&](uint8_t* o, size_t n) {
         return MatterCrypto_HKDF_SHA256(hkdfIkm.data(), hkdfIkm.size(), hkdfSalt.data(), hkdfSalt.size(),
                                         hkdfInfo.data(), hkdfInfo.size(), o, n);
       },
       42, "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"hkdf rfc5869 3 (no salt, no info)",
       [&](uint8_t* o, size_t n) {
         return MatterCrypto_HKDF_SHA256(hkdfIkm.data(), hkdfIkm.size(), nullptr, 0, nullptr, 0, o, n);
       },
       42, "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
      {"pbkdf2 rfc7914",
       [&](uint8_t* o, size_t n) {
         return MatterCrypto_PBKDF2_HMAC_SHA256(passwd.data(), passwd.size(), salt.data(), salt.size(), 1, o, n);
       },
       64,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
       "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
  };
  for (const DigestCase& c : cases) {
    Bytes out(c.outLen, 0xee);
    EXPECT_EQ(c.run(out.data(), out.size()), 0) << c.name;
    EXPECT_EQ(ToHex(out), c.expected) << c.name;
  }
}

// RFC 3610 packet vector #1: 13-byte nonce, 8 bytes of header as AAD, 8-byte tag.
TEST(MatterCryptoVectors, CcmMatchesRfc3610AndRejectsEveryAlteredTag)
{
  const Bytes key = Hex("c0c1c2c3c4c5c6c7c8c9cacbcccdcecf"), nonce = Hex("00000003020100a0a1a2a3a4a5");
  const Bytes aad = Hex("0001020304050607"), plain = Hex("08090a0b0c0d0e0f101112131415161718191a1b1c1d1e");
  Bytes cipher(plain.size()), tag(8);
  ASSERT_EQ(MatterCrypto_AES128CCM_Encrypt(key.data(), nonce.data(), nonce.size(), aad.data(), aad.size(), plain.data(),
                                           plain.size(), cipher.data(), tag.data(), tag.size()),
            0);
  EXPECT_EQ(ToHex(cipher) + ToHex(tag), "588c979a61c663d2f066d0c2c0f989806d5f6b61dac38417e8d12cfdf926e0");

  Bytes back(plain.size(), 0xaa);
  ASSERT_EQ(MatterCrypto_AES128CCM_Decrypt(key.data(), nonce.data(), nonce.size(), aad.data(), aad.size(),
                                           cipher.data(), cipher.size(), tag.data(), tag.size(), back.data()),
            0);
  EXPECT_EQ(back, plain);

  // Any flipped bit of tag, cipher text or AAD: -4 and nothing readable left behind.
  struct Flip {
    Bytes* target;
    size_t byte;
    uint8_t bit;
  };
  Bytes aadCopy = aad;
  for (const Flip& f : {Flip{&tag, 0, 0x01}, Flip{&tag, 7, 0x80}, Flip{&cipher, 11, 0x10}, Flip{&aadCopy, 0, 0x02}}) {
    (*f.target)[f.byte] ^= f.bit;
    std::fill(back.begin(), back.end(), 0xaa);
    EXPECT_EQ(MatterCrypto_AES128CCM_Decrypt(key.data(), nonce.data(), nonce.size(), aadCopy.data(), aadCopy.size(),
                                             cipher.data(), cipher.size(), tag.data(), tag.size(), back.data()),
              MatterCrypto_AUTH_FAILED);
    EXPECT_TRUE(std::all_of(back.begin(), back.end(), [](uint8_t b) { return b == 0; }));
    (*f.target)[f.byte] ^= f.bit;
  }
}

// RFC 6979 A.2.5: P-256, SHA-256, message "sample".
TEST(MatterCryptoVectors, DeterministicSignatureMatchesRfc6979)
{
  const Bytes priv = Hex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
  const Bytes msg = Text("sample");
  Bytes pub(65), sig(64), again(64);
  ASSERT_EQ(MatterCrypto_P256_MulG(priv.data(), pub.data()), 0);
  EXPECT_EQ(ToHex(pub),
            "0460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
            "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");
  ASSERT_EQ(MatterCrypto_P256_ECDSA_Sign(priv.data(), msg.data(), msg.size(), sig.data()), 0);
  EXPECT_EQ(ToHex(sig),
            "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
            "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8");
  ASSERT_EQ(MatterCrypto_P256_ECDSA_Sign(priv.data(), msg.data(), msg.size(), again.data()), 0);
  EXPECT_EQ(again, sig);
  EXPECT_EQ(MatterCrypto_P256_ECDSA_Verify(pub.data(), msg.data(), msg.size(), sig.data()), 0);

  const Bytes other = Text("samplf");
  EXPECT_EQ(MatterCrypto_P256_ECDSA_Verify(pub.data(), other.data(), other.size(), sig.data()),
            MatterCrypto_AUTH_FAILED);
  for (size_t at : {size_t(0), size_t(63)}) {
    Bytes bad = sig;
    bad[at] ^= 0x01;
    EXPECT_EQ(MatterCrypto_P256_ECDSA_Verify(pub.data(), msg.data(), msg.size(), bad.data()), MatterCrypto_AUTH_FAILED)
        << at;
  }
  Bytes zeroR = sig;
  std::fill(zeroR.begin(), zeroR.begin() + 32, 0);
  EXPECT_EQ(MatterCrypto_P256_ECDSA_Verify(pub.data(), msg.data(), msg.size(), zeroR.data()), MatterCrypto_AUTH_FAILED);
}

// ---- Curve operations ----

TEST(MatterCryptoCurve, BasePointMultiplesAndValidity)
{
  Bytes p(65);
  ASSERT_EQ(MatterCrypto_P256_MulG(Scalar(1).data(), p.data()), 0);
  EXPECT_EQ(ToHex(p), kG);
  ASSERT_EQ(MatterCrypto_P256_MulG(Scalar(2).data(), p.data()), 0);
  EXPECT_EQ(ToHex(p), kTwoG);
  const Bytes g = Hex(kG);
  ASSERT_EQ(MatterCrypto_P256_Mul(Scalar(2).data(), g.data(), p.data()), 0);
  EXPECT_EQ(ToHex(p), kTwoG);
  ASSERT_EQ(MatterCrypto_P256_PointAdd(g.data(), g.data(), p.data()), 0);
  EXPECT_EQ(ToHex(p), kTwoG);
  const Bytes twoG = Hex(kTwoG);
  ASSERT_EQ(MatterCrypto_P256_PointSub(twoG.data(), g.data(), p.data()), 0);
  EXPECT_EQ(ToHex(p), kG);

  Bytes offCurve = g;
  offCurve[64] ^= 0x01;
  Bytes compressedTag = g;
  compressedTag[0] = 0x02;
  const struct {
    const char* name;
    Bytes point;
    int expected;
  } points[] = {{"G", g, 0},
                {"2G", twoG, 0},
                {"y changed", offCurve, -1},
                {"wrong prefix", compressedTag, -1},
                {"zeros", Bytes(65, 0), -1},
                {"all ones", Bytes(65, 0xff), -1}};
  for (const auto& c : points)
    EXPECT_EQ(MatterCrypto_P256_PointValid(c.point.data()), c.expected) << c.name;
}

TEST(MatterCryptoCurve, OffCurveInputsAreBadArgumentsNotLibraryFailures)
{
  Bytes bad = Hex(kG);
  bad[40] ^= 0x04;
  const Bytes g = Hex(kG), k = Scalar(7), msg = Text("m"), sig(64, 1);
  Bytes out(65);
  EXPECT_EQ(MatterCrypto_P256_Mul(k.data(), bad.data(), out.data()), MatterCrypto_BAD_ARGUMENT);
  EXPECT_EQ(MatterCrypto_P256_ECDH(k.data(), bad.data(), out.data()), MatterCrypto_BAD_ARGUMENT);
  EXPECT_EQ(MatterCrypto_P256_PointAdd(g.data(), bad.data(), out.data()), MatterCrypto_BAD_ARGUMENT);
  EXPECT_EQ(MatterCrypto_P256_PointAdd(bad.data(), g.data(), out.data()), MatterCrypto_BAD_ARGUMENT);
  EXPECT_EQ(MatterCrypto_P256_PointSub(g.data(), bad.data(), out.data()), MatterCrypto_BAD_ARGUMENT);
  EXPECT_EQ(MatterCrypto_P256_ECDSA_Verify(bad.data(), msg.data(), msg.size(), sig.data()), MatterCrypto_BAD_ARGUMENT);
}

TEST(MatterCryptoCurve, ResultsWithoutAPointFormAndScalarsOutOfRangeAreLibraryFailures)
{
  const Bytes g = Hex(kG), order = Hex(kOrder);
  Bytes minusOne = order;
  minusOne[31] -= 1;
  Bytes minusG(65), out(65);
  ASSERT_EQ(MatterCrypto_P256_MulG(minusOne.data(), minusG.data()), 0);
  EXPECT_EQ(ToHex(minusG).substr(0, 66), std::string(kG.substr(0, 66)));  // same X

  EXPECT_EQ(MatterCrypto_P256_PointAdd(g.data(), minusG.data(), out.data()), MatterCrypto_LIBRARY_FAILURE);
  EXPECT_EQ(MatterCrypto_P256_PointSub(g.data(), g.data(), out.data()), MatterCrypto_LIBRARY_FAILURE);
  EXPECT_EQ(MatterCrypto_P256_MulG(Scalar(0).data(), out.data()), MatterCrypto_LIBRARY_FAILURE);
  EXPECT_EQ(MatterCrypto_P256_MulG(order.data(), out.data()), MatterCrypto_LIBRARY_FAILURE);
  EXPECT_EQ(MatterCrypto_P256_Mul(Scalar(0).data(), g.data(), out.data()), MatterCrypto_LIBRARY_FAILURE);
  const Bytes msg = Text("m");
  EXPECT_EQ(MatterCrypto_P256_ECDSA_Sign(Scalar(0).data(), msg.data(), msg.size(), out.data()),
            MatterCrypto_LIBRARY_FAILURE);
  EXPECT_EQ(MatterCrypto_P256_ECDH(order.data(), g.data(), out.data()), MatterCrypto_LIBRARY_FAILURE);
}

TEST(MatterCryptoCurve, RandomScalarsAndKeyPairsAreInRangeAndConsistent)
{
  const Bytes order = Hex(kOrder);
  Bytes first(32), second(32);
  ASSERT_EQ(MatterCrypto_P256_RandomScalar(first.data()), 0);
  ASSERT_EQ(MatterCrypto_P256_RandomScalar(second.data()), 0);
  EXPECT_NE(first, second);
  for (const Bytes& s : {first, second}) {
    EXPECT_NE(s, Bytes(32, 0));
    EXPECT_LT(s, order);  // big-endian: byte order is numeric order
  }

  Bytes pair(MatterCrypto_KEYPAIR_SIZE), pub(65);
  ASSERT_EQ(MatterCrypto_P256_GenerateKeypair(pair.data()), 0);
  ASSERT_EQ(MatterCrypto_P256_MulG(pair.data(), pub.data()), 0);
  EXPECT_EQ(Bytes(pair.begin() + 32, pair.end()), pub);
  EXPECT_LT(Bytes(pair.begin(), pair.begin() + 32), order);

  Bytes big(2000, 0);  // beyond one generator request
  ASSERT_EQ(MatterCrypto_RandomBytes(big.data(), big.size()), 0);
  EXPECT_GT(std::count_if(big.begin() + 1500, big.end(), [](uint8_t b) { return b != 0; }), 400);
}

// ---- Fresh random inputs against python3-cryptography ----

std::map<std::string, std::string> Reference(const std::vector<std::string>& args)
{
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   std::string(VORN_SOURCE_DIR) + "/tests/ownership/crypto/crypto_reference.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  EXPECT_EQ(ownership_test::Run(argv, &out), 0);
  std::map<std::string, std::string> values;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (const size_t eq = line.find('='); eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  return values;
}

TEST(MatterCryptoReference, RandomInputsAgreeWithPythonCryptography)
{
  Bytes a(32), b(32);
  ASSERT_EQ(MatterCrypto_P256_RandomScalar(a.data()), 0);
  ASSERT_EQ(MatterCrypto_P256_RandomScalar(b.data()), 0);
  const Bytes msg = Random(77), password = Random(16), salt = Random(16), key = Random(16), nonce = Random(13);
  const Bytes aad = Random(9), plain = Random(445), wide = Random(64);
  constexpr uint32_t kIterations = 10000;
  auto ref = Reference({ToHex(a), ToHex(b), ToHex(msg), ToHex(password), ToHex(salt), std::to_string(kIterations),
                        ToHex(key), ToHex(nonce), ToHex(aad), ToHex(plain), ToHex(wide)});
  ASSERT_EQ(ref.size(), 12u);

  Bytes aG(65), bG(65), out(65);
  ASSERT_EQ(MatterCrypto_P256_MulG(a.data(), aG.data()), 0);
  ASSERT_EQ(MatterCrypto_P256_MulG(b.data(), bG.data()), 0);
  EXPECT_EQ(ToHex(aG), ref["aG"]);
  EXPECT_EQ(ToHex(bG), ref["bG"]);
  ASSERT_EQ(MatterCrypto_P256_Mul(a.data(), bG.data(), out.data()), 0);
  EXPECT_EQ(ToHex(out), ref["abG"]);
  ASSERT_EQ(MatterCrypto_P256_PointAdd(aG.data(), bG.data(), out.data()), 0);
  EXPECT_EQ(ToHex(out), ref["sumG"]);
  ASSERT_EQ(MatterCrypto_P256_PointSub(aG.data(), bG.data(), out.data()), 0);
  EXPECT_EQ(ToHex(out), ref["diffG"]);
  Bytes secret(32);
  ASSERT_EQ(MatterCrypto_P256_ECDH(a.data(), bG.data(), secret.data()), 0);
  EXPECT_EQ(ToHex(secret), ref["ecdh"]);

  const Bytes theirs = Hex(ref["sigrand"]);
  EXPECT_EQ(MatterCrypto_P256_ECDSA_Verify(aG.data(), msg.data(), msg.size(), theirs.data()), 0);
  EXPECT_EQ(MatterCrypto_P256_ECDSA_Verify(bG.data(), msg.data(), msg.size(), theirs.data()), MatterCrypto_AUTH_FAILED);

  Bytes derived(80);
  ASSERT_EQ(MatterCrypto_PBKDF2_HMAC_SHA256(password.data(), password.size(), salt.data(), salt.size(), kIterations,
                                            derived.data(), derived.size()),
            0);
  EXPECT_EQ(ToHex(derived), ref["pbkdf2"]);
  Bytes okm(42);
  ASSERT_EQ(MatterCrypto_HKDF_SHA256(password.data(), password.size(), nullptr, 0, msg.data(), msg.size(), okm.data(),
                                     okm.size()),
            0);
  EXPECT_EQ(ToHex(okm), ref["hkdf"]);
  Bytes mac(32);
  ASSERT_EQ(MatterCrypto_HMAC_SHA256(salt.data(), salt.size(), msg.data(), msg.size(), mac.data()), 0);
  EXPECT_EQ(ToHex(mac), ref["hmac"]);

  Bytes cipher(plain.size()), tag(16), back(plain.size());
  ASSERT_EQ(MatterCrypto_AES128CCM_Encrypt(key.data(), nonce.data(), nonce.size(), aad.data(), aad.size(), plain.data(),
                                           plain.size(), cipher.data(), tag.data(), tag.size()),
            0);
  EXPECT_EQ(ToHex(cipher) + ToHex(tag), ref["ccm"]);
  ASSERT_EQ(MatterCrypto_AES128CCM_Decrypt(key.data(), nonce.data(), nonce.size(), aad.data(), aad.size(),
                                           cipher.data(), cipher.size(), tag.data(), tag.size(), back.data()),
            0);
  EXPECT_EQ(back, plain);

  Bytes reduced(32);
  ASSERT_EQ(MatterCrypto_P256_ScalarReduce(wide.data(), wide.size(), reduced.data()), 0);
  EXPECT_EQ(ToHex(reduced), ref["reduce"]);
}

TEST(MatterCryptoCurve, ScalarReduceOfEdgeValues)
{
  const Bytes order = Hex(kOrder);
  Bytes orderPlusOne = order;
  orderPlusOne[31] += 1;
  Bytes padded(40, 0);
  std::copy(order.begin(), order.end(), padded.begin() + 8);
  padded[39] += 5;
  const struct {
    const char* name;
    Bytes in;
    Bytes expected;
  } cases[] = {{"n", order, Scalar(0)},
               {"n + 1", orderPlusOne, Scalar(1)},
               {"n + 5 in 40 bytes", padded, Scalar(5)},
               {"one byte", Bytes{9}, Scalar(9)},
               {"empty", Bytes{}, Scalar(0)}};
  for (const auto& c : cases) {
    Bytes out(32, 0xee);
    EXPECT_EQ(MatterCrypto_P256_ScalarReduce(c.in.empty() ? nullptr : c.in.data(), c.in.size(), out.data()), 0)
        << c.name;
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

// ---- Argument rules ----

TEST(MatterCryptoArguments, NullBuffersAndZeroOutputLengths)
{
  uint8_t buf[128] = {1};
  const Bytes g = Hex(kG);
  const uint8_t* p = g.data();
  uint8_t* o = buf;
  const struct {
    const char* name;
    std::function<int()> run;
    int expected;
  } cases[] = {
      {"random null 0", [&] { return MatterCrypto_RandomBytes(nullptr, 0); }, 0},
      {"random null 5", [&] { return MatterCrypto_RandomBytes(nullptr, 5); }, -1},
      {"sha null 1", [&] { return MatterCrypto_SHA256(nullptr, 1, o); }, -1},
      {"sha no out", [&] { return MatterCrypto_SHA256(p, 1, nullptr); }, -1},
      {"hmac empty key and data", [&] { return MatterCrypto_HMAC_SHA256(nullptr, 0, nullptr, 0, o); }, 0},
      {"hmac null key", [&] { return MatterCrypto_HMAC_SHA256(nullptr, 4, p, 1, o); }, -1},
      {"hmac null data", [&] { return MatterCrypto_HMAC_SHA256(p, 4, nullptr, 1, o); }, -1},
      {"hmac no out", [&] { return MatterCrypto_HMAC_SHA256(p, 4, p, 1, nullptr); }, -1},
      {"hkdf null ikm", [&] { return MatterCrypto_HKDF_SHA256(nullptr, 3, nullptr, 0, nullptr, 0, o, 8); }, -1},
      {"hkdf null salt", [&] { return MatterCrypto_HKDF_SHA256(p, 3, nullptr, 2, nullptr, 0, o, 8); }, -1},
      {"hkdf null info", [&] { return MatterCrypto_HKDF_SHA256(p, 3, nullptr, 0, nullptr, 2, o, 8); }, -1},
      {"hkdf out 0", [&] { return MatterCrypto_HKDF_SHA256(p, 3, nullptr, 0, nullptr, 0, o, 0); }, -1},
      {"hkdf no out", [&] { return MatterCrypto_HKDF_SHA256(p, 3, nullptr, 0, nullptr, 0, nullptr, 8); }, -1},
      {"hkdf beyond 255 blocks",
       [&] {
         std::vector<uint8_t> big(255 * 32 + 1);
         return MatterCrypto_HKDF_SHA256(p, 3, nullptr, 0, nullptr, 0, big.data(), big.size());
       },
       -2},
      {"pbkdf2 iterations 0", [&] { return MatterCrypto_PBKDF2_HMAC_SHA256(p, 3, p, 3, 0, o, 8); }, -1},
      {"pbkdf2 out 0", [&] { return MatterCrypto_PBKDF2_HMAC_SHA256(p, 3, p, 3, 1, o, 0); }, -1},
      {"pbkdf2 null password", [&] { return MatterCrypto_PBKDF2_HMAC_SHA256(nullptr, 3, p, 3, 1, o, 8); }, -1},
      {"pbkdf2 null salt", [&] { return MatterCrypto_PBKDF2_HMAC_SHA256(p, 3, nullptr, 3, 1, o, 8); }, -1},
      {"ccm null key", [&] { return MatterCrypto_AES128CCM_Encrypt(nullptr, p, 13, p, 0, p, 4, o, o + 64, 16); }, -1},
      {"ccm null nonce", [&] { return MatterCrypto_AES128CCM_Encrypt(p, nullptr, 13, p, 0, p, 4, o, o + 64, 16); }, -1},
      {"ccm null aad", [&] { return MatterCrypto_AES128CCM_Encrypt(p, p, 13, nullptr, 3, p, 4, o, o + 64, 16); }, -1},
      {"ccm null plain", [&] { return MatterCrypto_AES128CCM_Encrypt(p, p, 13, p, 0, nullptr, 4, o, o + 64, 16); }, -1},
      {"ccm null cipher out", [&] { return MatterCrypto_AES128CCM_Encrypt(p, p, 13, p, 0, p, 4, nullptr, o + 64, 16); },
       -1},
      {"ccm tag 0", [&] { return MatterCrypto_AES128CCM_Encrypt(p, p, 13, p, 0, p, 4, o, o + 64, 0); }, -1},
      {"ccm no tag out", [&] { return MatterCrypto_AES128CCM_Encrypt(p, p, 13, p, 0, p, 4, o, nullptr, 16); }, -1},
      {"ccm empty message",
       [&] { return MatterCrypto_AES128CCM_Encrypt(p, p, 13, nullptr, 0, nullptr, 0, nullptr, o + 64, 16); }, 0},
      {"ccm nonce 6", [&] { return MatterCrypto_AES128CCM_Encrypt(p, p, 6, p, 0, p, 4, o, o + 64, 16); }, -2},
      {"ccm tag 5", [&] { return MatterCrypto_AES128CCM_Encrypt(p, p, 13, p, 0, p, 4, o, o + 64, 5); }, -2},
      {"ccm decrypt null tag", [&] { return MatterCrypto_AES128CCM_Decrypt(p, p, 13, p, 0, p, 4, nullptr, 16, o); },
       -1},
      {"ccm decrypt tag 0", [&] { return MatterCrypto_AES128CCM_Decrypt(p, p, 13, p, 0, p, 4, p, 0, o); }, -1},
      {"ccm decrypt null out", [&] { return MatterCrypto_AES128CCM_Decrypt(p, p, 13, p, 0, p, 4, p, 16, nullptr); },
       -1},
      {"ccm decrypt null cipher", [&] { return MatterCrypto_AES128CCM_Decrypt(p, p, 13, p, 0, nullptr, 4, p, 16, o); },
       -1},
      {"keypair null", [&] { return MatterCrypto_P256_GenerateKeypair(nullptr); }, -1},
      {"ecdh null priv", [&] { return MatterCrypto_P256_ECDH(nullptr, p, o); }, -1},
      {"ecdh null peer", [&] { return MatterCrypto_P256_ECDH(p + 1, nullptr, o); }, -1},
      {"ecdh null out", [&] { return MatterCrypto_P256_ECDH(p + 1, p, nullptr); }, -1},
      {"sign null priv", [&] { return MatterCrypto_P256_ECDSA_Sign(nullptr, p, 1, o); }, -1},
      {"sign null msg", [&] { return MatterCrypto_P256_ECDSA_Sign(p + 1, nullptr, 1, o); }, -1},
      {"sign null out", [&] { return MatterCrypto_P256_ECDSA_Sign(p + 1, p, 1, nullptr); }, -1},
      {"verify null pub", [&] { return MatterCrypto_P256_ECDSA_Verify(nullptr, p, 1, p); }, -1},
      {"verify null msg", [&] { return MatterCrypto_P256_ECDSA_Verify(p, nullptr, 1, p); }, -1},
      {"verify null sig", [&] { return MatterCrypto_P256_ECDSA_Verify(p, p, 1, nullptr); }, -1},
      {"mulg null scalar", [&] { return MatterCrypto_P256_MulG(nullptr, o); }, -1},
      {"mulg null out", [&] { return MatterCrypto_P256_MulG(p + 1, nullptr); }, -1},
      {"mul null scalar", [&] { return MatterCrypto_P256_Mul(nullptr, p, o); }, -1},
      {"mul null point", [&] { return MatterCrypto_P256_Mul(p + 1, nullptr, o); }, -1},
      {"mul null out", [&] { return MatterCrypto_P256_Mul(p + 1, p, nullptr); }, -1},
      {"add null a", [&] { return MatterCrypto_P256_PointAdd(nullptr, p, o); }, -1},
      {"add null b", [&] { return MatterCrypto_P256_PointAdd(p, nullptr, o); }, -1},
      {"add null out", [&] { return MatterCrypto_P256_PointAdd(p, p, nullptr); }, -1},
      {"sub null a", [&] { return MatterCrypto_P256_PointSub(nullptr, p, o); }, -1},
      {"sub null out", [&] { return MatterCrypto_P256_PointSub(p, p, nullptr); }, -1},
      {"reduce null 4", [&] { return MatterCrypto_P256_ScalarReduce(nullptr, 4, o); }, -1},
      {"reduce null out", [&] { return MatterCrypto_P256_ScalarReduce(p, 4, nullptr); }, -1},
      {"valid null", [&] { return MatterCrypto_P256_PointValid(nullptr); }, -1},
      {"random scalar null", [&] { return MatterCrypto_P256_RandomScalar(nullptr); }, -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.run(), c.expected) << c.name;
}

// ---- The generator's life ----

int FailingEntropy(void*, unsigned char*, size_t) { return -1; }

class MatterCryptoGenerator : public ::testing::Test {
protected:
  void TearDown() override
  {
    MatterCrypto_SetEntropySource(nullptr);
    MatterCrypto_Dispose();
  }
};

TEST_F(MatterCryptoGenerator, UnseedableGeneratorFailsRandomnessOnlyWithItsCodes)
{
  MatterCrypto_Dispose();
  MatterCrypto_SetEntropySource(FailingEntropy);
  const Bytes g = Hex(kG), k = Scalar(3), msg = Text("m");
  Bytes out(MatterCrypto_KEYPAIR_SIZE);
  EXPECT_EQ(MatterCrypto_Initialize(), MatterCrypto_LIBRARY_FAILURE);
  EXPECT_EQ(MatterCrypto_RandomBytes(out.data(), 4), MatterCrypto_LIBRARY_FAILURE);
  EXPECT_EQ(MatterCrypto_P256_GenerateKeypair(out.data()), MatterCrypto_NOT_SEEDED);
  EXPECT_EQ(MatterCrypto_P256_RandomScalar(out.data()), MatterCrypto_NOT_SEEDED);
  EXPECT_EQ(MatterCrypto_P256_MulG(k.data(), out.data()), MatterCrypto_NOT_SEEDED);
  EXPECT_EQ(MatterCrypto_P256_Mul(k.data(), g.data(), out.data()), MatterCrypto_NOT_SEEDED);
  EXPECT_EQ(MatterCrypto_P256_ECDH(k.data(), g.data(), out.data()), MatterCrypto_NOT_SEEDED);
  EXPECT_EQ(MatterCrypto_P256_ECDSA_Sign(k.data(), msg.data(), msg.size(), out.data()), MatterCrypto_NOT_SEEDED);
  // Operations without randomness are unaffected.
  EXPECT_EQ(MatterCrypto_SHA256(msg.data(), msg.size(), out.data()), 0);
  EXPECT_EQ(MatterCrypto_P256_PointAdd(g.data(), g.data(), out.data()), 0);
  EXPECT_EQ(ToHex(out.data(), 65), kTwoG);

  // A working source again: the next use seeds.
  MatterCrypto_SetEntropySource(nullptr);
  EXPECT_EQ(MatterCrypto_P256_MulG(k.data(), out.data()), 0);
}

TEST_F(MatterCryptoGenerator, InitializeOnceDisposeAndSeedLazilyAgain)
{
  MatterCrypto_Dispose();
  EXPECT_EQ(MatterCrypto_Initialize(), 0);
  EXPECT_EQ(MatterCrypto_Initialize(), 0);
  // Seeded already: a failing source installed now is not consulted again...
  MatterCrypto_SetEntropySource(FailingEntropy);
  Bytes first(32), second(32);
  EXPECT_EQ(MatterCrypto_Initialize(), 0);
  EXPECT_EQ(MatterCrypto_RandomBytes(first.data(), first.size()), 0);
  // ...until Dispose clears the generator.
  MatterCrypto_Dispose();
  EXPECT_EQ(MatterCrypto_RandomBytes(second.data(), second.size()), MatterCrypto_LIBRARY_FAILURE);
  MatterCrypto_SetEntropySource(nullptr);
  MatterCrypto_Dispose();  // unseeded: a no-op
  EXPECT_EQ(MatterCrypto_RandomBytes(second.data(), second.size()), 0);
  EXPECT_NE(first, second);
}

}  // namespace
