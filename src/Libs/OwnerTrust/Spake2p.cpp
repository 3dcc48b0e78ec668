#include "Libs/OwnerTrust/Spake2p.h"

#include <string.h>

#include <array>
#include <cstring>

#include "Libs/OwnerTrust/MatterCrypto.h"

const uint8_t Spake2p_M[Spake2p_POINT_SIZE] = {
    0x04, 0x88, 0x6e, 0x2f, 0x97, 0xac, 0xe4, 0x6e, 0x55, 0xba, 0x9d, 0xd7, 0x24, 0x25, 0x79, 0xf2, 0x99,
    0x3b, 0x64, 0xe1, 0x6e, 0xf3, 0xdc, 0xab, 0x95, 0xaf, 0xd4, 0x97, 0x33, 0x3d, 0x8f, 0xa1, 0x2f, 0x5f,
    0xf3, 0x55, 0x16, 0x3e, 0x43, 0xce, 0x22, 0x4e, 0x0b, 0x0e, 0x65, 0xff, 0x02, 0xac, 0x8e, 0x5c, 0x7b,
    0xe0, 0x94, 0x19, 0xc7, 0x85, 0xe0, 0xca, 0x54, 0x7d, 0x55, 0xa1, 0x2e, 0x2d, 0x20};
const uint8_t Spake2p_N[Spake2p_POINT_SIZE] = {
    0x04, 0xd8, 0xbb, 0xd6, 0xc6, 0x39, 0xc6, 0x29, 0x37, 0xb0, 0x4d, 0x99, 0x7f, 0x38, 0xc3, 0x77, 0x07,
    0x19, 0xc6, 0x29, 0xd7, 0x01, 0x4d, 0x49, 0xa2, 0x4b, 0x4f, 0x98, 0xba, 0xa1, 0x29, 0x2b, 0x49, 0x07,
    0xd6, 0x0a, 0xa6, 0xbf, 0xad, 0xe4, 0x50, 0x08, 0xa6, 0x36, 0x33, 0x7f, 0x51, 0x68, 0xc6, 0x4d, 0x9b,
    0xd3, 0x60, 0x34, 0x80, 0x8c, 0xd5, 0x64, 0x49, 0x0b, 0x1e, 0x65, 0x6e, 0xdb, 0xe7};

namespace {

constexpr char kConfirmationInfo[] = "ConfirmationKeys";
constexpr char kSessionInfo[] = "SessionKeys";
constexpr size_t kHalfKey = 16;

using Point = std::array<uint8_t, Spake2p_POINT_SIZE>;
using Scalar = std::array<uint8_t, Spake2p_SCALAR_SIZE>;

// Zero-fills a secret; the call is not optimised away.
template <typename T>
void Wipe(T& secret)
{
  explicit_bzero(&secret, sizeof secret);
}

// The facade's codes mapped to this module's: a bad point stays -1, anything else is -2.
int Curve(int rc) { return rc == 0 ? 0 : rc == MatterCrypto_BAD_ARGUMENT ? Spake2p_BAD_ARGUMENT : Spake2p_FAILURE; }

// Constant-time equality over the whole MAC: the OR of the byte-wise XORs.
bool SameMac(const uint8_t* a, const uint8_t* b)
{
  uint8_t diff = 0;
  for (size_t i = 0; i < Spake2p_MAC_SIZE; ++i)
    diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

// What both roles derive from the transcript.
struct Derived {
  uint8_t cA[Spake2p_MAC_SIZE];
  uint8_t cB[Spake2p_MAC_SIZE];
  uint8_t Ke[Spake2p_KE_SIZE];
};

// TT = Context, the two (empty) identities, M, N, X, Y, Z, V, w0, each behind its 8-byte
// little-endian length; H = SHA-256(TT) = Ka || Ke; KcA || KcB = HKDF(Ka, "ConfirmationKeys");
// cA = HMAC(KcA, Y), cB = HMAC(KcB, X).
int Derive(const uint8_t* context, const uint8_t* X, const uint8_t* Y, const uint8_t* Z, const uint8_t* V,
           const uint8_t* w0, Derived* out)
{
  std::array<uint8_t, Spake2p_TRANSCRIPT_SIZE> tt{};
  size_t at = 0;
  auto append = [&](const uint8_t* bytes, size_t length) {
    uint64_t n = length;
    for (int i = 0; i < 8; ++i, n >>= 8)
      tt[at++] = static_cast<uint8_t>(n);
    if (length) std::memcpy(tt.data() + at, bytes, length);
    at += length;
  };
  append(context, Spake2p_CONTEXT_SIZE);
  append(nullptr, 0);
  append(nullptr, 0);
  append(Spake2p_M, Spake2p_POINT_SIZE);
  append(Spake2p_N, Spake2p_POINT_SIZE);
  append(X, Spake2p_POINT_SIZE);
  append(Y, Spake2p_POINT_SIZE);
  append(Z, Spake2p_POINT_SIZE);
  append(V, Spake2p_POINT_SIZE);
  append(w0, Spake2p_SCALAR_SIZE);

  std::array<uint8_t, 32> hash{};
  std::array<uint8_t, 2 * kHalfKey> kc{};
  int rc = MatterCrypto_SHA256(tt.data(), at, hash.data());
  if (rc == 0)
    rc =
        MatterCrypto_HKDF_SHA256(hash.data(), kHalfKey, nullptr, 0, reinterpret_cast<const uint8_t*>(kConfirmationInfo),
                                 sizeof kConfirmationInfo - 1, kc.data(), kc.size());
  if (rc == 0) rc = MatterCrypto_HMAC_SHA256(kc.data(), kHalfKey, Y, Spake2p_POINT_SIZE, out->cA);
  if (rc == 0) rc = MatterCrypto_HMAC_SHA256(kc.data() + kHalfKey, kHalfKey, X, Spake2p_POINT_SIZE, out->cB);
  if (rc == 0) std::memcpy(out->Ke, hash.data() + kHalfKey, Spake2p_KE_SIZE);
  Wipe(tt);
  Wipe(hash);
  Wipe(kc);
  return rc == 0 ? 0 : Spake2p_FAILURE;
}

int SessionKeys(const uint8_t* Ke, uint8_t* out48)
{
  const int rc =
      MatterCrypto_HKDF_SHA256(Ke, Spake2p_KE_SIZE, nullptr, 0, reinterpret_cast<const uint8_t*>(kSessionInfo),
                               sizeof kSessionInfo - 1, out48, Spake2p_SESSION_KEYS_SIZE);
  if (rc == 0) return 0;
  explicit_bzero(out48, Spake2p_SESSION_KEYS_SIZE);
  return Spake2p_FAILURE;
}

// w0·P subtracted from Q: Q - w0·P.
int LessW0Times(const uint8_t* Q, const uint8_t* w0, const uint8_t* P, Point* out)
{
  Point w0P{};
  int rc = Curve(MatterCrypto_P256_Mul(w0, P, w0P.data()));
  if (rc == 0) rc = Curve(MatterCrypto_P256_PointSub(Q, w0P.data(), out->data()));
  Wipe(w0P);
  return rc;
}

// s·G + w0·P: a share.
int Share(const uint8_t* s, const uint8_t* w0, const uint8_t* P, Point* out)
{
  Point sG{}, w0P{};
  int rc = Curve(MatterCrypto_P256_MulG(s, sG.data()));
  if (rc == 0) rc = Curve(MatterCrypto_P256_Mul(w0, P, w0P.data()));
  if (rc == 0) rc = Curve(MatterCrypto_P256_PointAdd(sG.data(), w0P.data(), out->data()));
  Wipe(sG);
  Wipe(w0P);
  return rc;
}

int DerivePbkdf2(uint32_t passcode, const uint8_t* salt, size_t saltLen, uint32_t iterations, uint8_t* outW0,
                 uint8_t* outW1)
{
  if (!outW0 || !outW1 || (!salt && saltLen) || iterations == 0) return Spake2p_BAD_ARGUMENT;
  const std::array<uint8_t, 4> pin = {static_cast<uint8_t>(passcode), static_cast<uint8_t>(passcode >> 8),
                                      static_cast<uint8_t>(passcode >> 16), static_cast<uint8_t>(passcode >> 24)};
  std::array<uint8_t, Spake2p_PBKDF2_OUTPUT> ws{};
  constexpr size_t half = Spake2p_PBKDF2_OUTPUT / 2;
  int rc = MatterCrypto_PBKDF2_HMAC_SHA256(pin.data(), pin.size(), salt, saltLen, iterations, ws.data(), ws.size());
  if (rc == 0) rc = MatterCrypto_P256_ScalarReduce(ws.data(), half, outW0);
  if (rc == 0) rc = MatterCrypto_P256_ScalarReduce(ws.data() + half, half, outW1);
  Wipe(ws);
  if (rc == 0) return 0;
  explicit_bzero(outW0, Spake2p_SCALAR_SIZE);
  explicit_bzero(outW1, Spake2p_SCALAR_SIZE);
  return Spake2p_FAILURE;
}

}  // namespace

int Spake2p_Verifier_Begin(Spake2pVerifier* verifier, const uint8_t* context32, const uint8_t* w0, const uint8_t* L65)
{
  if (!verifier || !context32 || !w0 || !L65) return Spake2p_BAD_ARGUMENT;
  Wipe(*verifier);
  std::memcpy(verifier->context, context32, Spake2p_CONTEXT_SIZE);
  std::memcpy(verifier->w0, w0, Spake2p_SCALAR_SIZE);
  std::memcpy(verifier->L, L65, Spake2p_POINT_SIZE);
  return 0;
}

int Spake2p_Verifier_Process(Spake2pVerifier* verifier, const uint8_t* X65, const uint8_t* y32, uint8_t* outY65,
                             uint8_t* outCb32)
{
  if (!verifier || !X65 || !outY65 || !outCb32) return Spake2p_BAD_ARGUMENT;
  if (MatterCrypto_P256_PointValid(X65) != 0) return Spake2p_BAD_ARGUMENT;
  verifier->processed = 0;
  std::memcpy(verifier->X, X65, Spake2p_POINT_SIZE);

  Scalar y{};
  Point Y{}, Z{}, V{}, XlessW0M{};
  Derived derived{};
  int rc = y32 ? (std::memcpy(y.data(), y32, y.size()), 0) : Curve(MatterCrypto_P256_RandomScalar(y.data()));
  if (rc == 0) rc = Share(y.data(), verifier->w0, Spake2p_N, &Y);
  if (rc == 0) rc = LessW0Times(X65, verifier->w0, Spake2p_M, &XlessW0M);
  if (rc == 0) rc = Curve(MatterCrypto_P256_Mul(y.data(), XlessW0M.data(), Z.data()));
  if (rc == 0) rc = Curve(MatterCrypto_P256_Mul(y.data(), verifier->L, V.data()));
  if (rc == 0) rc = Derive(verifier->context, X65, Y.data(), Z.data(), V.data(), verifier->w0, &derived);
  if (rc == 0) {
    std::memcpy(verifier->Y, Y.data(), Y.size());
    std::memcpy(verifier->expectedCa, derived.cA, Spake2p_MAC_SIZE);
    std::memcpy(verifier->cB, derived.cB, Spake2p_MAC_SIZE);
    std::memcpy(verifier->Ke, derived.Ke, Spake2p_KE_SIZE);
    verifier->processed = 1;
    std::memcpy(outY65, Y.data(), Y.size());
    std::memcpy(outCb32, derived.cB, Spake2p_MAC_SIZE);
  }
  Wipe(y);
  Wipe(Z);
  Wipe(V);
  Wipe(XlessW0M);
  Wipe(derived);
  // A failed curve step on a valid X is the library's, never the caller's.
  return rc == 0 ? 0 : Spake2p_FAILURE;
}

int Spake2p_Verifier_Confirm(Spake2pVerifier* verifier, const uint8_t* cA32)
{
  if (!verifier || !cA32) return Spake2p_BAD_ARGUMENT;
  if (verifier->processed != 1) return Spake2p_WRONG_STATE;
  return SameMac(verifier->expectedCa, cA32) ? 0 : Spake2p_MISMATCH;
}

int Spake2p_Verifier_SessionKeys(const Spake2pVerifier* verifier, uint8_t* out48)
{
  if (!verifier || !out48) return Spake2p_BAD_ARGUMENT;
  if (verifier->processed != 1) return Spake2p_WRONG_STATE;
  return SessionKeys(verifier->Ke, out48);
}

int Spake2p_Prover_Begin(Spake2pProver* prover, const uint8_t* context32, const uint8_t* w0, const uint8_t* w1)
{
  if (!prover || !context32 || !w0 || !w1) return Spake2p_BAD_ARGUMENT;
  Wipe(*prover);
  std::memcpy(prover->context, context32, Spake2p_CONTEXT_SIZE);
  std::memcpy(prover->w0, w0, Spake2p_SCALAR_SIZE);
  std::memcpy(prover->w1, w1, Spake2p_SCALAR_SIZE);
  return 0;
}

int Spake2p_Prover_MakeShare(Spake2pProver* prover, const uint8_t* x32, uint8_t* outX65)
{
  if (!prover || !outX65) return Spake2p_BAD_ARGUMENT;
  prover->shareMade = 0;
  prover->confirmed = 0;
  Scalar x{};
  Point X{};
  int rc = x32 ? (std::memcpy(x.data(), x32, x.size()), 0) : Curve(MatterCrypto_P256_RandomScalar(x.data()));
  if (rc == 0) rc = Share(x.data(), prover->w0, Spake2p_M, &X);
  if (rc == 0) {
    std::memcpy(prover->x, x.data(), x.size());
    std::memcpy(prover->X, X.data(), X.size());
    std::memcpy(outX65, X.data(), X.size());
    prover->shareMade = 1;
  }
  Wipe(x);
  return rc == 0 ? 0 : Spake2p_FAILURE;
}

int Spake2p_Prover_Process(Spake2pProver* prover, const uint8_t* Y65, const uint8_t* cB32, uint8_t* outCa32)
{
  if (!prover || !Y65 || !cB32 || !outCa32) return Spake2p_BAD_ARGUMENT;
  if (prover->shareMade != 1) return Spake2p_WRONG_STATE;
  if (MatterCrypto_P256_PointValid(Y65) != 0) return Spake2p_BAD_ARGUMENT;
  prover->confirmed = 0;

  Point YlessW0N{}, Z{}, V{};
  Derived derived{};
  int rc = LessW0Times(Y65, prover->w0, Spake2p_N, &YlessW0N);
  if (rc == 0) rc = Curve(MatterCrypto_P256_Mul(prover->x, YlessW0N.data(), Z.data()));
  if (rc == 0) rc = Curve(MatterCrypto_P256_Mul(prover->w1, YlessW0N.data(), V.data()));
  if (rc == 0) rc = Derive(prover->context, prover->X, Y65, Z.data(), V.data(), prover->w0, &derived);
  if (rc != 0) rc = Spake2p_FAILURE;
  if (rc == 0 && !SameMac(derived.cB, cB32)) rc = Spake2p_MISMATCH;
  if (rc == 0) {
    std::memcpy(prover->Y, Y65, Spake2p_POINT_SIZE);
    std::memcpy(prover->expectedCb, derived.cB, Spake2p_MAC_SIZE);
    std::memcpy(prover->cA, derived.cA, Spake2p_MAC_SIZE);
    std::memcpy(prover->Ke, derived.Ke, Spake2p_KE_SIZE);
    prover->confirmed = 1;
    std::memcpy(outCa32, derived.cA, Spake2p_MAC_SIZE);
  }
  Wipe(YlessW0N);
  Wipe(Z);
  Wipe(V);
  Wipe(derived);
  return rc;
}

int Spake2p_Prover_SessionKeys(const Spake2pProver* prover, uint8_t* out48)
{
  if (!prover || !out48) return Spake2p_BAD_ARGUMENT;
  if (prover->confirmed != 1) return Spake2p_WRONG_STATE;
  return SessionKeys(prover->Ke, out48);
}

int Spake2p_DeriveW0W1(uint32_t passcode, const uint8_t* salt, size_t saltLen, uint32_t iterations, uint8_t* outW0,
                       uint8_t* outW1)
{
  return DerivePbkdf2(passcode, salt, saltLen, iterations, outW0, outW1);
}

int Spake2p_DeriveW0L(uint32_t passcode, const uint8_t* salt, size_t saltLen, uint32_t iterations, uint8_t* outW0,
                      uint8_t* outL65)
{
  if (!outL65) return Spake2p_BAD_ARGUMENT;
  Scalar w1{};
  int rc = DerivePbkdf2(passcode, salt, saltLen, iterations, outW0, w1.data());
  if (rc == 0 && MatterCrypto_P256_MulG(w1.data(), outL65) != 0) {
    explicit_bzero(outW0, Spake2p_SCALAR_SIZE);
    explicit_bzero(outL65, Spake2p_POINT_SIZE);
    rc = Spake2p_FAILURE;
  }
  Wipe(w1);
  return rc;
}

int Spake2p_Context(const uint8_t* a, size_t aLen, const uint8_t* b, size_t bLen, uint8_t* out32)
{
  if (!out32 || (!a && aLen) || (!b && bLen)) return Spake2p_BAD_ARGUMENT;
  if (aLen > Spake2p_CONTEXT_DATA_MAX || bLen > Spake2p_CONTEXT_DATA_MAX - aLen) return Spake2p_BAD_ARGUMENT;
  std::array<uint8_t, Spake2p_CONTEXT_INPUT_MAX> input{};
  constexpr size_t tag = sizeof Spake2p_CONTEXT_TAG - 1;
  std::memcpy(input.data(), Spake2p_CONTEXT_TAG, tag);
  if (aLen) std::memcpy(input.data() + tag, a, aLen);
  if (bLen) std::memcpy(input.data() + tag + aLen, b, bLen);
  const int rc = MatterCrypto_SHA256(input.data(), tag + aLen + bLen, out32);
  return rc == 0 ? 0 : Spake2p_FAILURE;
}
