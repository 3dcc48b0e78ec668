// SPAKE2+ against the RFC 9383 P-256 vectors (X, Y, Z, V), against the Python prover and
// verifier (sim/enroll/spake2p.py) for the transcript split, the confirmation MACs and Ke, and
// its codes: invalid shares, confirmations out of order and a wrong passcode.
#include <gtest/gtest.h>

#include <cstring>

#include "EnrollPeer.h"
#include "Libs/OwnerTrust/MatterCrypto.h"
#include "Libs/OwnerTrust/Spake2p.h"

namespace {

using namespace enroll_test;

// RFC 9383, P256-SHA256-HKDF-SHA256-HMAC-SHA256.
constexpr std::string_view kW0 = "bb8e1bbcf3c48f62c08db243652ae55d3e5586053fca77102994f23ad95491b3";
constexpr std::string_view kW1 = "7e945f34d78785b8a3ef44d0df5a1a97d6b3b460409a345ca7830387a74b1dba";
constexpr std::string_view kL =
    "04eb7c9db3d9a9eb1f8adab81b5794c1f13ae3e225efbe91ea487425854c7fc00f"
    "00bfedcbd09b2400142d40a14f2064ef31dfaa903b91d1faea7093d835966efd";
constexpr std::string_view kX = "d1232c8e8693d02368976c174e2088851b8365d0d79a9eee709c6a05a2fad539";
constexpr std::string_view kShareP =
    "04ef3bd051bf78a2234ec0df197f7828060fe9856503579bb1733009042c15c0c1"
    "de127727f418b5966afadfdd95a6e4591d171056b333dab97a79c7193e341727";
constexpr std::string_view kY = "717a72348a182085109c8d3917d6c43d59b224dc6a7fc4f0483232fa6516d8b3";
constexpr std::string_view kShareV =
    "04c0f65da0d11927bdf5d560c69e1d7d939a05b0e88291887d679fcadea75810fb"
    "5cc1ca7494db39e82ff2f50665255d76173e09986ab46742c798a9a68437b048";
constexpr std::string_view kZ =
    "04bbfce7dd7f277819c8da21544afb7964705569bdf12fb92aa388059408d50091"
    "a0c5f1d3127f56813b5337f9e4e67e2ca633117a4fbd559946ab474356c41839";
constexpr std::string_view kV =
    "0458bf27c6bca011c9ce1930e8984a797a3419797b936629a5a937cf2f11c8b951"
    "4b82b993da8a46e664f23db7c01edc87faa530db01c2ee405230b18997f16b68";

Bytes RandomBytes(size_t len)
{
  Bytes out(len);
  EXPECT_EQ(MatterCrypto_RandomBytes(out.data(), len), 0);
  return out;
}

Bytes RandomScalar()
{
  Bytes out(32);
  EXPECT_EQ(MatterCrypto_P256_RandomScalar(out.data()), 0);
  return out;
}

TEST(Spake2pVectors, SharesAndSecretsMatchRfc9383)
{
  const Bytes w0 = Hex(kW0), w1 = Hex(kW1), L = Hex(kL), x = Hex(kX), y = Hex(kY);
  const Bytes context = RandomBytes(32);
  Bytes point(65);
  ASSERT_EQ(MatterCrypto_P256_MulG(w1.data(), point.data()), 0);
  EXPECT_EQ(ToHex(point), kL);

  Spake2pProver prover;
  ASSERT_EQ(Spake2p_Prover_Begin(&prover, context.data(), w0.data(), w1.data()), 0);
  Bytes X(65);
  ASSERT_EQ(Spake2p_Prover_MakeShare(&prover, x.data(), X.data()), 0);
  EXPECT_EQ(ToHex(X), kShareP);

  Spake2pVerifier verifier;
  ASSERT_EQ(Spake2p_Verifier_Begin(&verifier, context.data(), w0.data(), L.data()), 0);
  Bytes Y(65), cB(32), cA(32);
  ASSERT_EQ(Spake2p_Verifier_Process(&verifier, X.data(), y.data(), Y.data(), cB.data()), 0);
  EXPECT_EQ(ToHex(Y), kShareV);

  // Z and V enter the transcript only: the Python prover computes them from the vectors and
  // must meet the RFC's, and Ke, cA and cB of both sides then prove the C++ ones equal.
  auto ref = Peer("prover-finish", {{"context", ToHex(context)},
                                    {"w0", ToHex(w0)},
                                    {"w1", ToHex(w1)},
                                    {"x", ToHex(x)},
                                    {"Y", ToHex(Y)},
                                    {"cB", ToHex(cB)}});
  EXPECT_EQ(ref["Z"], kZ);
  EXPECT_EQ(ref["V"], kV);
  EXPECT_EQ(ref["cb_ok"], "01");
  auto device = Peer(
      "verifier", {{"context", ToHex(context)}, {"w0", ToHex(w0)}, {"L", ToHex(L)}, {"X", ToHex(X)}, {"y", ToHex(y)}});
  EXPECT_EQ(device["Z"], kZ);
  EXPECT_EQ(device["V"], kV);
  EXPECT_EQ(ToHex(verifier.Ke), ref["Ke"]);
  EXPECT_EQ(ToHex(verifier.expectedCa), ref["cA"]);
  EXPECT_EQ(ToHex(verifier.cB), device["cB"]);

  ASSERT_EQ(Spake2p_Prover_Process(&prover, Y.data(), cB.data(), cA.data()), 0);
  EXPECT_EQ(ToHex(cA), ref["cA"]);
  EXPECT_EQ(ToHex(prover.Ke), ref["Ke"]);
  EXPECT_EQ(Spake2p_Verifier_Confirm(&verifier, cA.data()), 0);
  Bytes keys(48);
  ASSERT_EQ(Spake2p_Verifier_SessionKeys(&verifier, keys.data()), 0);
  EXPECT_EQ(ToHex(keys), ref["sessionkeys"]);
}

// Both roles in this program: the same passcode agrees on Ke and both confirmations; another
// passcode still gets an answer, but each side refuses the other's MAC.
TEST(Spake2pExchange, SamePasscodeAgreesOtherPasscodeIsRefused)
{
  const Bytes salt = RandomBytes(16), context = RandomBytes(32);
  constexpr uint32_t kIterations = 1000;
  Bytes w0(32), L(65);
  ASSERT_EQ(Spake2p_DeriveW0L(20202021, salt.data(), salt.size(), kIterations, w0.data(), L.data()), 0);

  struct Case {
    uint32_t passcode;
    int proverResult, confirmResult;
  };
  for (const Case& c : {Case{20202021, 0, 0}, Case{20202022, Spake2p_MISMATCH, Spake2p_MISMATCH}}) {
    SCOPED_TRACE(c.passcode);
    Bytes pw0(32), pw1(32);
    ASSERT_EQ(Spake2p_DeriveW0W1(c.passcode, salt.data(), salt.size(), kIterations, pw0.data(), pw1.data()), 0);
    Spake2pProver prover;
    Spake2pVerifier verifier;
    ASSERT_EQ(Spake2p_Prover_Begin(&prover, context.data(), pw0.data(), pw1.data()), 0);
    ASSERT_EQ(Spake2p_Verifier_Begin(&verifier, context.data(), w0.data(), L.data()), 0);
    Bytes X(65), Y(65), cB(32), cA(32, 0xee);
    ASSERT_EQ(Spake2p_Prover_MakeShare(&prover, nullptr, X.data()), 0);
    ASSERT_EQ(Spake2p_Verifier_Process(&verifier, X.data(), nullptr, Y.data(), cB.data()), 0);
    EXPECT_EQ(verifier.processed, 1);
    EXPECT_EQ(Spake2p_Prover_Process(&prover, Y.data(), cB.data(), cA.data()), c.proverResult);
    Bytes proverKeys(48), verifierKeys(48);
    if (c.proverResult == 0) {
      EXPECT_EQ(Spake2p_Verifier_Confirm(&verifier, cA.data()), 0);
      EXPECT_EQ(0, std::memcmp(prover.Ke, verifier.Ke, Spake2p_KE_SIZE));
      ASSERT_EQ(Spake2p_Prover_SessionKeys(&prover, proverKeys.data()), 0);
      ASSERT_EQ(Spake2p_Verifier_SessionKeys(&verifier, verifierKeys.data()), 0);
      EXPECT_EQ(proverKeys, verifierKeys);
    } else {
      // The refused prover wrote no cA and holds no keys; its would-be cA (from the Python
      // prover, which reports it regardless) fails the verifier's check.
      EXPECT_EQ(cA, Bytes(32, 0xee));
      EXPECT_EQ(Spake2p_Prover_SessionKeys(&prover, proverKeys.data()), Spake2p_WRONG_STATE);
      auto ref = Peer("prover-finish", {{"context", ToHex(context)},
                                        {"w0", ToHex(pw0)},
                                        {"w1", ToHex(pw1)},
                                        {"x", ToHex(prover.x)},
                                        {"Y", ToHex(Y)},
                                        {"cB", ToHex(cB)}});
      EXPECT_EQ(ref["cb_ok"], "00");
      EXPECT_EQ(Spake2p_Verifier_Confirm(&verifier, Hex(ref["cA"]).data()), c.confirmResult);
    }
  }
}

// Fresh random inputs: the device role against the Python prover, the prover role against
// the Python verifier, with w0 and L from the Python derivation of a numeric passcode.
TEST(Spake2pExchange, BothRolesAgreeWithThePythonPeer)
{
  const Bytes salt = RandomBytes(32), context = RandomBytes(32), x = RandomScalar(), y = RandomScalar();
  auto derived = Peer("derive-pin", {{"pin", "34567890"}, {"salt", ToHex(salt)}, {"iterations", "1000"}});
  Bytes w0(32), w1(32), L(65);
  ASSERT_EQ(Spake2p_DeriveW0W1(34567890, salt.data(), salt.size(), 1000, w0.data(), w1.data()), 0);
  EXPECT_EQ(ToHex(w0), derived["w0"]);
  EXPECT_EQ(ToHex(w1), derived["w1"]);
  ASSERT_EQ(Spake2p_DeriveW0L(34567890, salt.data(), salt.size(), 1000, w0.data(), L.data()), 0);
  EXPECT_EQ(ToHex(L), derived["L"]);

  const auto share = Peer("prover-share", {{"w0", ToHex(w0)}, {"x", ToHex(x)}});
  Spake2pVerifier verifier;
  ASSERT_EQ(Spake2p_Verifier_Begin(&verifier, context.data(), w0.data(), L.data()), 0);
  Bytes Y(65), cB(32);
  ASSERT_EQ(Spake2p_Verifier_Process(&verifier, Hex(share.at("X")).data(), nullptr, Y.data(), cB.data()), 0);
  auto client = Peer("prover-finish", {{"context", ToHex(context)},
                                       {"w0", ToHex(w0)},
                                       {"w1", ToHex(w1)},
                                       {"x", ToHex(x)},
                                       {"Y", ToHex(Y)},
                                       {"cB", ToHex(cB)}});
  EXPECT_EQ(client["cb_ok"], "01");
  EXPECT_EQ(client["Ke"], ToHex(verifier.Ke));
  EXPECT_EQ(Spake2p_Verifier_Confirm(&verifier, Hex(client["cA"]).data()), 0);

  Spake2pProver prover;
  ASSERT_EQ(Spake2p_Prover_Begin(&prover, context.data(), w0.data(), w1.data()), 0);
  Bytes X(65), cA(32);
  ASSERT_EQ(Spake2p_Prover_MakeShare(&prover, nullptr, X.data()), 0);
  auto device = Peer(
      "verifier", {{"context", ToHex(context)}, {"w0", ToHex(w0)}, {"L", ToHex(L)}, {"X", ToHex(X)}, {"y", ToHex(y)}});
  ASSERT_EQ(Spake2p_Prover_Process(&prover, Hex(device["Y"]).data(), Hex(device["cB"]).data(), cA.data()), 0);
  EXPECT_EQ(ToHex(cA), device["cA"]);
  Bytes keys(48);
  ASSERT_EQ(Spake2p_Prover_SessionKeys(&prover, keys.data()), 0);
  EXPECT_EQ(ToHex(keys), device["sessionkeys"]);

  const Bytes a = RandomBytes(300), b = RandomBytes(442);  // 742 bytes: the limit
  Bytes hash(32);
  ASSERT_EQ(Spake2p_Context(a.data(), a.size(), b.data(), b.size(), hash.data()), 0);
  EXPECT_EQ(ToHex(hash), Peer("context", {{"a", ToHex(a)}, {"b", ToHex(b)}})["context"]);
  EXPECT_EQ(Spake2p_Context(a.data(), a.size(), b.data(), b.size() + 1, hash.data()), Spake2p_BAD_ARGUMENT);
  EXPECT_EQ(Spake2p_Context(nullptr, 0, nullptr, 0, hash.data()), 0);
}

class Spake2pCodes : public ::testing::Test {
protected:
  Bytes w0 = RandomScalar(), w1 = RandomScalar(), context = Bytes(32, 7), L = Bytes(65);
  Spake2pVerifier verifier{};
  Spake2pProver prover{};
  Bytes X = Bytes(65), Y = Bytes(65), cB = Bytes(32), cA = Bytes(32);
  void SetUp() override
  {
    ASSERT_EQ(MatterCrypto_P256_MulG(w1.data(), L.data()), 0);
    ASSERT_EQ(Spake2p_Verifier_Begin(&verifier, context.data(), w0.data(), L.data()), 0);
    ASSERT_EQ(Spake2p_Prover_Begin(&prover, context.data(), w0.data(), w1.data()), 0);
  }
};

TEST_F(Spake2pCodes, InvalidSharesLeaveTheRecordUnprocessed)
{
  ASSERT_EQ(Spake2p_Prover_MakeShare(&prover, nullptr, X.data()), 0);
  Bytes compressed = X, offCurve = X;
  compressed[0] = 0x02;
  offCurve[64] ^= 1;
  for (const Bytes& bad : {compressed, offCurve}) {
    Bytes outY(65, 0xaa), outCb(32, 0xaa);
    EXPECT_EQ(Spake2p_Verifier_Process(&verifier, bad.data(), nullptr, outY.data(), outCb.data()),
              Spake2p_BAD_ARGUMENT);
    EXPECT_EQ(verifier.processed, 0);
    EXPECT_EQ(outY, Bytes(65, 0xaa));
    EXPECT_EQ(outCb, Bytes(32, 0xaa));
    EXPECT_EQ(Spake2p_Verifier_Confirm(&verifier, cA.data()), Spake2p_WRONG_STATE);
  }
  // The prover refuses an invalid Y the same way.
  EXPECT_EQ(Spake2p_Prover_Process(&prover, offCurve.data(), cB.data(), cA.data()), Spake2p_BAD_ARGUMENT);
  EXPECT_EQ(prover.confirmed, 0);
}

TEST_F(Spake2pCodes, StepsOutOfOrderAndNullArguments)
{
  Bytes keys(48);
  EXPECT_EQ(Spake2p_Verifier_Confirm(&verifier, cA.data()), Spake2p_WRONG_STATE);
  EXPECT_EQ(Spake2p_Verifier_SessionKeys(&verifier, keys.data()), Spake2p_WRONG_STATE);
  EXPECT_EQ(Spake2p_Prover_Process(&prover, L.data(), cB.data(), cA.data()), Spake2p_WRONG_STATE);
  EXPECT_EQ(Spake2p_Prover_SessionKeys(&prover, keys.data()), Spake2p_WRONG_STATE);

  ASSERT_EQ(Spake2p_Prover_MakeShare(&prover, nullptr, X.data()), 0);
  ASSERT_EQ(Spake2p_Verifier_Process(&verifier, X.data(), nullptr, Y.data(), cB.data()), 0);
  ASSERT_EQ(Spake2p_Prover_Process(&prover, Y.data(), cB.data(), cA.data()), 0);
  Bytes lastByte = cA, firstByte = cA;
  lastByte[31] ^= 0x80;
  firstByte[0] ^= 1;
  EXPECT_EQ(Spake2p_Verifier_Confirm(&verifier, lastByte.data()), Spake2p_MISMATCH);
  EXPECT_EQ(Spake2p_Verifier_Confirm(&verifier, firstByte.data()), Spake2p_MISMATCH);
  EXPECT_EQ(Spake2p_Verifier_Confirm(&verifier, cA.data()), 0);

  // A cB changed in its last byte is refused by the prover.
  Spake2pProver other;
  ASSERT_EQ(Spake2p_Prover_Begin(&other, context.data(), w0.data(), w1.data()), 0);
  ASSERT_EQ(Spake2p_Prover_MakeShare(&other, nullptr, X.data()), 0);
  ASSERT_EQ(Spake2p_Verifier_Process(&verifier, X.data(), nullptr, Y.data(), cB.data()), 0);
  cB[31] ^= 1;
  EXPECT_EQ(Spake2p_Prover_Process(&other, Y.data(), cB.data(), cA.data()), Spake2p_MISMATCH);

  EXPECT_EQ(Spake2p_Verifier_Begin(nullptr, context.data(), w0.data(), L.data()), Spake2p_BAD_ARGUMENT);
  EXPECT_EQ(Spake2p_Verifier_Begin(&verifier, context.data(), nullptr, L.data()), Spake2p_BAD_ARGUMENT);
  EXPECT_EQ(Spake2p_Verifier_Process(&verifier, nullptr, nullptr, Y.data(), cB.data()), Spake2p_BAD_ARGUMENT);
  EXPECT_EQ(Spake2p_Verifier_Process(&verifier, X.data(), nullptr, Y.data(), nullptr), Spake2p_BAD_ARGUMENT);
  EXPECT_EQ(Spake2p_Verifier_Confirm(&verifier, nullptr), Spake2p_BAD_ARGUMENT);
  EXPECT_EQ(Spake2p_Prover_Begin(&prover, context.data(), w0.data(), nullptr), Spake2p_BAD_ARGUMENT);
  EXPECT_EQ(Spake2p_Prover_MakeShare(&prover, nullptr, nullptr), Spake2p_BAD_ARGUMENT);
  const Bytes salt(16, 1);
  EXPECT_EQ(Spake2p_DeriveW0W1(1, salt.data(), 16, 0, w0.data(), w1.data()), Spake2p_BAD_ARGUMENT);
  EXPECT_EQ(Spake2p_DeriveW0W1(1, nullptr, 16, 1000, w0.data(), w1.data()), Spake2p_BAD_ARGUMENT);
  EXPECT_EQ(Spake2p_DeriveW0L(1, salt.data(), 16, 1000, w0.data(), nullptr), Spake2p_BAD_ARGUMENT);
}

}  // namespace
