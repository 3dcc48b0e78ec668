#include "Libs/Communication/ComKey.h"
#include "TestKeys.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <tommath.h>

using namespace keys_test;

namespace {

struct KeyHolder {
  ComKey* key = nullptr;
  KeyHolder() { EXPECT_EQ(ComKey_InitializePtr(&key), 0); }
  explicit KeyHolder(ComKey* k) : key(k) {}
  ~KeyHolder() { ComKey_DisposePtr(&key); }
};

Bytes Sign(ComKey* key, const Bytes& data, int* rc = nullptr)
{
  Bytes sig(512);
  size_t length = sig.size();
  const int r = ComKey_CreateSignature(key, data.data(), data.size(), sig.data(), &length);
  if (rc) *rc = r;
  sig.resize(r == 0 ? length : 0);
  return sig;
}

int Verify(ComKey* key, const Bytes& data, const Bytes& sig)
{
  return ComKey_VerifySignature(key, data.data(), data.size(), sig.data(), sig.size());
}

}  // namespace

TEST(ComKey, GenerationRefusesUnknownSizeCodesAndLeavesTheRecordEmpty)
{
  struct Case {
    int code;
    int expected;
  };
  for (const Case c : {Case{0, -2}, Case{3, -1}, Case{-1, -2}}) {
    KeyHolder k;
    EXPECT_EQ(ComKey_Generate(k.key, c.code), c.expected) << c.code;
    uint8_t out[512];
    size_t length = 0;
    EXPECT_EQ(ComKey_ToBytes(k.key, ComKey_Form_Public, out, sizeof out, &length), -2);
  }
  EXPECT_EQ(ComKey_Size_Value(0), 0);
  EXPECT_EQ(ComKey_Sign_Size_Value(3), 0);
}

TEST(ComKey, ExportSizesAndDerRoundTripForBothSizes)
{
  struct Case {
    ComKey* key;
    size_t publicBytes;
    size_t signatureBytes;
    int code;
  };
  for (const Case c : {Case{Private1024(), 140, 128, 1}, Case{Private2048(), 270, 256, 2}}) {
    const Bytes pub = PublicDer(c.key);
    EXPECT_EQ(pub.size(), c.publicBytes);
    EXPECT_EQ(static_cast<size_t>(ComKey_Sign_Size_Value(c.code)), c.signatureBytes);
    EXPECT_EQ(ComKey_Size_Value(c.code), static_cast<int>(c.signatureBytes * 8));
    EXPECT_EQ(c.key->key.e ? mp_get_u32(static_cast<mp_int*>(c.key->key.e)) : 0u, 65537u);

    // A private export imports back to the same key; its public half exports identically.
    const Bytes priv = PrivateDer(c.key);
    KeyHolder again;
    ASSERT_EQ(ComKey_FromBytes(again.key, priv.data(), priv.size()), 0);
    EXPECT_EQ(PrivateDer(again.key), priv);
    EXPECT_EQ(PublicDer(again.key), pub);

    // A public record cannot export the private form; a short capacity fails.
    KeyHolder pubOnly(PublicOf(c.key));
    uint8_t out[2048];
    size_t length = 0;
    EXPECT_EQ(ComKey_ToBytes(pubOnly.key, ComKey_Form_Private, out, sizeof out, &length), -3);
    EXPECT_EQ(ComKey_ToBytes(pubOnly.key, 3, out, sizeof out, &length), -1);
    EXPECT_EQ(ComKey_ToBytes(pubOnly.key, 0, out, sizeof out, &length), -1);
    EXPECT_EQ(ComKey_ToBytes(pubOnly.key, ComKey_Form_Public, out, c.publicBytes - 1, &length), -3);
    EXPECT_EQ(ComKey_ToBytes(pubOnly.key, ComKey_Form_Public, out, c.publicBytes, &length), 0);
    EXPECT_EQ(length, c.publicBytes);
  }
}

TEST(ComKey, ImportRefusesGarbageAndEmptiesTheRecord)
{
  KeyHolder k(PublicOf(Private1024()));
  Bytes der = PublicDer(Private1024());
  der[0] ^= 0xFF;
  EXPECT_EQ(ComKey_FromBytes(k.key, der.data(), der.size()), -1);
  EXPECT_EQ(ComKey_FromBytes(k.key, der.data(), 0), -1);
  uint8_t out[512];
  size_t length = 0;
  EXPECT_EQ(ComKey_ToBytes(k.key, ComKey_Form_Public, out, sizeof out, &length), -2);
}

TEST(ComKey, EncryptionRoundTripAndFailures)
{
  KeyHolder pub(PublicOf(Private2048()));
  const Bytes block(52, 0x5A);
  Bytes cipher(256);
  size_t length = cipher.size();
  ASSERT_EQ(ComKey_Encrypt(pub.key, block.data(), block.size(), cipher.data(), &length), 0);
  EXPECT_EQ(length, 256u);

  Bytes plain(256);
  size_t plainLength = plain.size();
  ASSERT_EQ(ComKey_Decrypt(Private2048(), cipher.data(), cipher.size(), plain.data(), &plainLength), 0);
  plain.resize(plainLength);
  EXPECT_EQ(plain, block);

  // The other key's private half decodes to a block whose padding is wrong.
  plainLength = 256;
  EXPECT_EQ(ComKey_Decrypt(OtherPrivate2048(), cipher.data(), cipher.size(), plain.data(), &plainLength), -2);

  // Too long for the key, and too little room for the output.
  const Bytes tooLong(246, 1);
  length = cipher.size();
  EXPECT_EQ(ComKey_Encrypt(pub.key, tooLong.data(), tooLong.size(), cipher.data(), &length), -2);
  length = 255;
  EXPECT_EQ(ComKey_Encrypt(pub.key, block.data(), block.size(), cipher.data(), &length), -2);

  KeyHolder empty;
  length = cipher.size();
  EXPECT_EQ(ComKey_Encrypt(empty.key, block.data(), block.size(), cipher.data(), &length), -1);
  EXPECT_EQ(ComKey_Decrypt(empty.key, cipher.data(), cipher.size(), plain.data(), &length), -1);
}

TEST(ComKey, SignatureResultCodes)
{
  KeyHolder pub1024(PublicOf(Private1024()));
  KeyHolder pub2048(PublicOf(Private2048()));
  KeyHolder otherPub(PublicOf(OtherPrivate2048()));
  KeyHolder empty;
  const Bytes data = ToBytes("the facts a certificate covers");
  const Bytes changed = ToBytes("the facts a certificate covert");

  int rc = 0;
  const Bytes sig = Sign(Private2048(), data, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(sig.size(), 256u);
  EXPECT_EQ(Sign(Private2048(), data), sig) << "v1.5 signatures are deterministic";
  EXPECT_EQ(Sign(Private1024(), data).size(), 128u);

  Sign(pub2048.key, data, &rc);
  EXPECT_EQ(rc, -1) << "signing needs a private key";
  Sign(empty.key, data, &rc);
  EXPECT_EQ(rc, -1);

  struct Case {
    const char* what;
    ComKey* key;
    const Bytes& data;
    Bytes sig;
    int expected;
  };
  const Case cases[] = {
      {"valid", pub2048.key, data, sig, 0},
      {"private record refused", Private2048(), data, sig, -1},
      {"empty record refused", empty.key, data, sig, -1},
      {"2048-bit signature, 1024-bit key", pub1024.key, data, sig, -5},
      {"changed data", pub2048.key, changed, sig, -6},
      {"short signature", pub2048.key, data, Bytes(sig.begin(), sig.end() - 1), -5},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Verify(c.key, c.data, c.sig), c.expected) << c.what;

  const int wrongKey = Verify(otherPub.key, data, sig);
  EXPECT_TRUE(wrongKey == -5 || wrongKey == -6) << wrongKey;
}

// Signatures over a bare SHA-256 digest interoperate with openssl's raw PKCS#1 v1.5.
TEST(ComKey, SignaturesInteroperateWithOpenssl)
{
  vorn_test::TempRoot tmp;
  const Bytes data = ToBytes("signed by one side, checked by the other");
  vorn_test::WriteFile(tmp.work() + "/data.bin", ToString(data));
  ASSERT_EQ(Shell("openssl dgst -sha256 -binary -out digest.bin data.bin"), 0);
  const Bytes digest = ToBytes(vorn_test::ReadFile(tmp.work() + "/digest.bin"));
  ASSERT_EQ(digest.size(), 32u);
  vorn_test::WriteFile(tmp.work() + "/key.der", ToString(PrivateDer(Private2048())));
  vorn_test::WriteFile(tmp.work() + "/pub.der", ToString(PublicDer(Private2048())));

  // openssl signs; we verify.
  ASSERT_EQ(Shell("openssl pkeyutl -sign -inkey key.der -keyform DER -pkeyopt rsa_padding_mode:pkcs1 "
                  "-in digest.bin -out theirs.sig"),
            0);
  KeyHolder pub(PublicOf(Private2048()));
  EXPECT_EQ(Verify(pub.key, data, ToBytes(vorn_test::ReadFile(tmp.work() + "/theirs.sig"))), 0);
  EXPECT_EQ(ToBytes(vorn_test::ReadFile(tmp.work() + "/theirs.sig")), Sign(Private2048(), data));

  // We sign; openssl recovers the bare digest with our RSAPublicKey.
  vorn_test::WriteFile(tmp.work() + "/ours.sig", ToString(Sign(Private2048(), data)));
  std::string recovered;
  ASSERT_EQ(Shell("openssl pkeyutl -verifyrecover -pubin -inkey pub.der -keyform DER "
                  "-pkeyopt rsa_padding_mode:pkcs1 -in ours.sig",
                  &recovered),
            0);
  EXPECT_EQ(ToBytes(recovered), digest);

  // A key made by openssl imports from SubjectPublicKeyInfo and checks its signatures.
  ASSERT_EQ(Shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out theirs.pem && "
                  "openssl pkey -in theirs.pem -pubout -outform DER -out spki.der && "
                  "openssl pkeyutl -sign -inkey theirs.pem -pkeyopt rsa_padding_mode:pkcs1 "
                  "-in digest.bin -out spki.sig"),
            0);
  const Bytes spki = ToBytes(vorn_test::ReadFile(tmp.work() + "/spki.der"));
  KeyHolder imported;
  ASSERT_EQ(ComKey_FromBytes(imported.key, spki.data(), spki.size()), 0);
  EXPECT_EQ(Verify(imported.key, data, ToBytes(vorn_test::ReadFile(tmp.work() + "/spki.sig"))), 0);
  EXPECT_EQ(PublicDer(imported.key).size(), 140u);
}
