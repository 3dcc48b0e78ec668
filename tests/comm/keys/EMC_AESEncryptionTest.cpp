#include "Libs/Encryption/EMC_AESEncryption.h"
#include "Libs/Encryption/EMC_RSA.h"
#include "TestKeys.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

using namespace keys_test;

namespace {

std::string Hex(const uint8_t* p, size_t n) { return keys_test::Hex(Bytes(p, p + n)); }

EMC_AESKey TestKey()
{
  EMC_AESKey key{};
  for (size_t i = 0; i < EMC_AES_KeyBytes; ++i)
    key.key[i] = static_cast<uint8_t>(i * 7 + 1);
  for (size_t i = 0; i < EMC_AES_BlockBytes; ++i)
    key.iv[i] = static_cast<uint8_t>(0xA0 + i);
  key.keyLength = 32;
  return key;
}

Bytes Encrypt(const EMC_AESKey& key, const Bytes& plain)
{
  Bytes out(plain.size() + 32);
  size_t length = out.size();
  EXPECT_EQ(EMC_AESEncryption_QuickEncrypt(&key, plain.data(), plain.size(), out.data(), &length), 0);
  out.resize(length);
  return out;
}

}  // namespace

// Cipher text lengths and bytes match openssl's AES-256-CBC with PKCS#7; decryption
// gives the plain text back.
TEST(EMC_AESEncryption, MatchesOpensslAndRoundTrips)
{
  vorn_test::TempRoot tmp;
  // Yarrow takes an AES entry too; decryption must still find a full one.
  ASSERT_EQ(EMC_RSA_InitializeLib(), 0);
  const EMC_AESKey key = TestKey();
  for (size_t n : {0u, 1u, 15u, 16u, 17u, 100u}) {
    Bytes plain(n);
    for (size_t i = 0; i < n; ++i)
      plain[i] = static_cast<uint8_t>(i ^ 0x3C);
    const Bytes cipher = Encrypt(key, plain);
    EXPECT_EQ(cipher.size(), 16 * (n / 16 + 1)) << n;

    vorn_test::WriteFile(tmp.work() + "/plain.bin", ToString(plain));
    std::string theirs;
    ASSERT_EQ(Shell("openssl enc -aes-256-cbc -K " + Hex(key.key, 32) + " -iv " + Hex(key.iv, 16) + " -in plain.bin",
                    &theirs),
              0);
    EXPECT_EQ(ToBytes(theirs), cipher) << n;

    Bytes back(cipher.size());
    size_t length = back.size();
    ASSERT_EQ(EMC_AESEncryption_QuickDecrypt(&key, cipher.data(), cipher.size(), back.data(), &length), 0);
    back.resize(length);
    EXPECT_EQ(back, plain) << n;
  }
}

TEST(EMC_AESEncryption, StreamingInPiecesEqualsOneShot)
{
  const EMC_AESKey key = TestKey();
  Bytes plain(77);
  for (size_t i = 0; i < plain.size(); ++i)
    plain[i] = static_cast<uint8_t>(i);
  const Bytes whole = Encrypt(key, plain);

  EMC_AESEncrypt* ctx = nullptr;
  ASSERT_EQ(EMC_AESEncrypt_Initialize(&ctx, &key), 0);
  Bytes cipher(128);
  size_t at = 0;
  for (size_t from = 0; from < plain.size(); from += 10) {
    size_t length = cipher.size() - at;
    const size_t n = std::min<size_t>(10, plain.size() - from);
    ASSERT_EQ(EMC_AESEncrypt_EncryptBytes(ctx, plain.data() + from, n, cipher.data() + at, &length), 0);
    at += length;
  }
  size_t length = cipher.size() - at;
  ASSERT_EQ(EMC_AESEncrypt_FinishEncryption(ctx, cipher.data() + at, &length), 0);
  cipher.resize(at + length);
  EXPECT_EQ(EMC_AESEncrypt_Dispose(ctx), 0);
  EXPECT_EQ(cipher, whole);
  EXPECT_EQ(EMC_AESEncrypt_Dispose(nullptr), 1);

  // Decryption in pieces keeps the last block for the finish.
  ASSERT_EQ(EMC_AESEncrypt_Initialize(&ctx, &key), 0);
  Bytes plainBack(96);
  at = 0;
  for (size_t from = 0; from < whole.size(); from += 16) {
    size_t n = plainBack.size() - at;
    ASSERT_EQ(EMC_AESEncrypt_DecryptBytes(ctx, whole.data() + from, 16, plainBack.data() + at, &n), 0);
    at += n;
  }
  EXPECT_EQ(at, 64u);
  length = plainBack.size() - at;
  ASSERT_EQ(EMC_AESEncrypt_FinishDecryption(ctx, plainBack.data() + at, &length), 0);
  plainBack.resize(at + length);
  EXPECT_EQ(plainBack, plain);
  EMC_AESEncrypt_Dispose(ctx);
}

TEST(EMC_AESEncryption, FailuresOfTheOneShotRuns)
{
  const EMC_AESKey key = TestKey();
  const Bytes plain(20, 0x11);
  const Bytes cipher = Encrypt(key, plain);
  Bytes out(64);

  struct Case {
    const char* what;
    Bytes input;
    size_t capacity;
    int expected;
  };
  Bytes badPad = cipher;
  // Flipping a byte of the next-to-last block flips the same byte of the last plain block.
  badPad[cipher.size() - 17] ^= 0x01;
  const Case decrypts[] = {
      {"wrong last padding byte", badPad, 64, -3},
      {"not a multiple of 16", Bytes(cipher.begin(), cipher.end() - 1), 64, -3},
      {"nothing to decrypt", Bytes(), 64, -2},
      {"output too small", cipher, 8, -2},
  };
  for (const auto& c : decrypts) {
    size_t length = c.capacity;
    EXPECT_EQ(EMC_AESEncryption_QuickDecrypt(&key, c.input.data(), c.input.size(), out.data(), &length), c.expected)
        << c.what;
  }

  size_t length = 16;
  EXPECT_EQ(EMC_AESEncryption_QuickEncrypt(&key, plain.data(), plain.size(), out.data(), &length), -3)
      << "room for the body but not for the padding block";
  length = 8;
  EXPECT_EQ(EMC_AESEncryption_QuickEncrypt(&key, plain.data(), plain.size(), out.data(), &length), -2);
  EMC_AESKey badLength = key;
  badLength.keyLength = 7;
  length = out.size();
  EXPECT_EQ(EMC_AESEncryption_QuickEncrypt(&badLength, plain.data(), plain.size(), out.data(), &length), -1);

  EMC_AESKey cleared = key;
  EMC_AESKey_Clear(&cleared);
  EXPECT_EQ(Bytes(reinterpret_cast<uint8_t*>(&cleared), reinterpret_cast<uint8_t*>(&cleared + 1)),
            Bytes(sizeof cleared, 0));
}

// The derivation is PBKDF2-HMAC-MD5; python's hashlib computes the same bytes.
TEST(EMC_AESEncryption, KeyDerivationMatchesPythonHashlib)
{
  Bytes salt(64);
  for (size_t i = 0; i < salt.size(); ++i)
    salt[i] = static_cast<uint8_t>(255 - i);
  Bytes secret(32);
  for (size_t i = 0; i < secret.size(); ++i)
    secret[i] = static_cast<uint8_t>(i + 100);

  EMC_AESKey fromText{}, fromSecret{};
  ASSERT_EQ(EMC_AESKeyGenerateKeyFromPassphrase("correct horse", salt.data(), salt.size(), 1024, &fromText), 0);
  ASSERT_EQ(EMC_AESKeyGenerateKey(secret.data(), salt.data(), salt.size(), 1024, &fromSecret), 0);
  EXPECT_EQ(fromText.keyLength, 32u);

  const std::string py = "/usr/bin/python3 -c \"import hashlib,sys; s=bytes.fromhex('" + Hex(salt.data(), salt.size()) +
                         "'); print(hashlib.pbkdf2_hmac('md5', ";
  std::string expectText, expectSecret;
  ASSERT_EQ(Shell(py + "b'correct horse', s, 1024, 32).hex())\"", &expectText), 0);
  ASSERT_EQ(Shell(py + "bytes.fromhex('" + Hex(secret.data(), 32) + "'), s, 1024, 32).hex())\"", &expectSecret), 0);
  EXPECT_EQ(Hex(fromText.key, 32) + "\n", expectText);
  EXPECT_EQ(Hex(fromSecret.key, 32) + "\n", expectSecret);

  EXPECT_EQ(EMC_AESKeyGenerateKeyFromPassphrase("x", salt.data(), salt.size(), 1024, nullptr), 1);
  EXPECT_EQ(EMC_AESKeyGenerateKeyFromPassphrase(nullptr, salt.data(), salt.size(), 1024, &fromText), 1);
}
