// SPAKE2+ on NIST P-256 with SHA-256, HKDF-SHA-256 and HMAC-SHA-256, in the layout of the
// Matter passcode-authenticated session: M and N are the P-256 constants of RFC 9383, the
// transcript hash splits into Ka and Ke, Ka gives the confirmation keys ("ConfirmationKeys")
// and Ke the session keys ("SessionKeys").
//
// The device is the verifier: it holds w0 and L = w1·G and answers a prover that knows the
// passcode. The prover role and the Matter helpers (numeric-passcode derivation, the
// commissioning context hash) complete the module.
//
// Points are 65-byte uncompressed encodings, scalars 32-byte big-endian. The records hold
// secrets; their owner wipes them when the exchange ends. Outputs are written only once the
// whole step succeeded. Nothing here logs.
#pragma once

#include <cstddef>
#include <cstdint>

enum Spake2pResult : int {
  Spake2p_OK = 0,
  Spake2p_BAD_ARGUMENT = -1,  // a null pointer, or a point that does not parse or is off the curve
  Spake2p_FAILURE = -2,       // a curve, hash or key-derivation failure
  Spake2p_MISMATCH = -3,      // the peer's confirmation MAC differs
  Spake2p_WRONG_STATE = -4,   // the step needs an earlier one that has not succeeded
};

constexpr size_t Spake2p_CONTEXT_SIZE = 32;
constexpr size_t Spake2p_SCALAR_SIZE = 32;
constexpr size_t Spake2p_POINT_SIZE = 65;
constexpr size_t Spake2p_MAC_SIZE = 32;
constexpr size_t Spake2p_KE_SIZE = 16;
constexpr size_t Spake2p_SESSION_KEYS_SIZE = 48;
// The transcript: ten entries, each an 8-byte little-endian length and its bytes.
constexpr size_t Spake2p_TRANSCRIPT_SIZE = 534;
// The hash input of Spake2p_Context is this text and the two byte strings, at most 768 bytes.
constexpr char Spake2p_CONTEXT_TAG[] = "CHIP PAKE V1 Commissioning";
constexpr size_t Spake2p_CONTEXT_INPUT_MAX = 768;
constexpr size_t Spake2p_CONTEXT_DATA_MAX = Spake2p_CONTEXT_INPUT_MAX - (sizeof Spake2p_CONTEXT_TAG - 1);
// Output of the passcode PBKDF2: w0 and w1 source, 40 bytes each.
constexpr size_t Spake2p_PBKDF2_OUTPUT = 80;

// The RFC 9383 P-256 points M and N, uncompressed.
extern const uint8_t Spake2p_M[Spake2p_POINT_SIZE];
extern const uint8_t Spake2p_N[Spake2p_POINT_SIZE];

struct Spake2pVerifier {
  uint8_t context[Spake2p_CONTEXT_SIZE];
  uint8_t w0[Spake2p_SCALAR_SIZE];
  uint8_t L[Spake2p_POINT_SIZE];
  uint8_t X[Spake2p_POINT_SIZE];  // the prover's share, kept by Process
  uint8_t Y[Spake2p_POINT_SIZE];  // the verifier's share
  uint8_t expectedCa[Spake2p_MAC_SIZE];
  uint8_t cB[Spake2p_MAC_SIZE];
  uint8_t Ke[Spake2p_KE_SIZE];
  uint8_t processed;  // 1 once Process succeeded
};

struct Spake2pProver {
  uint8_t context[Spake2p_CONTEXT_SIZE];
  uint8_t w0[Spake2p_SCALAR_SIZE];
  uint8_t w1[Spake2p_SCALAR_SIZE];
  uint8_t x[Spake2p_SCALAR_SIZE];
  uint8_t X[Spake2p_POINT_SIZE];
  uint8_t Y[Spake2p_POINT_SIZE];
  uint8_t expectedCb[Spake2p_MAC_SIZE];
  uint8_t cA[Spake2p_MAC_SIZE];
  uint8_t Ke[Spake2p_KE_SIZE];
  uint8_t shareMade;
  uint8_t confirmed;
};

// Clears the record and keeps the three inputs; -1 for a null pointer.
int Spake2p_Verifier_Begin(Spake2pVerifier* verifier, const uint8_t* context32, const uint8_t* w0, const uint8_t* L65);
// Takes the prover's share X and answers Y = y·G + w0·N and cB; y is drawn at random when
// null (a supplied y serves known-answer checks). -1 null or X invalid, -2 curve or hash
// failure (the record stays unprocessed), 0 processed.
int Spake2p_Verifier_Process(Spake2pVerifier* verifier, const uint8_t* X65, const uint8_t* y32, uint8_t* outY65,
                             uint8_t* outCb32);
// Checks the prover's cA over all 32 bytes in constant time: 0 equal, -3 different, -4 before
// a successful Process, -1 null.
int Spake2p_Verifier_Confirm(Spake2pVerifier* verifier, const uint8_t* cA32);
// HKDF-SHA-256 of Ke, no salt, info "SessionKeys", 48 bytes; -4 before Process.
int Spake2p_Verifier_SessionKeys(const Spake2pVerifier* verifier, uint8_t* out48);

int Spake2p_Prover_Begin(Spake2pProver* prover, const uint8_t* context32, const uint8_t* w0, const uint8_t* w1);
// X = x·G + w0·M; x at random when null.
int Spake2p_Prover_MakeShare(Spake2pProver* prover, const uint8_t* x32, uint8_t* outX65);
// Takes the verifier's Y and cB: -4 before MakeShare, -1 Y invalid, -3 cB differs, else cA.
int Spake2p_Prover_Process(Spake2pProver* prover, const uint8_t* Y65, const uint8_t* cB32, uint8_t* outCa32);
// As for the verifier; -4 before the prover confirmed the verifier.
int Spake2p_Prover_SessionKeys(const Spake2pProver* prover, uint8_t* out48);

// PBKDF2-HMAC-SHA-256 over the passcode as a 4-byte little-endian integer, 80 bytes; w0 and
// w1 are their 40-byte halves modulo the group order. -1 null output, null salt with a
// length, or zero iterations.
int Spake2p_DeriveW0W1(uint32_t passcode, const uint8_t* salt, size_t saltLen, uint32_t iterations, uint8_t* outW0,
                       uint8_t* outW1);
// The same with L = w1·G in place of w1.
int Spake2p_DeriveW0L(uint32_t passcode, const uint8_t* salt, size_t saltLen, uint32_t iterations, uint8_t* outW0,
                      uint8_t* outL65);
// SHA-256 of "CHIP PAKE V1 Commissioning", a and b; -1 when aLen + bLen exceeds 742.
int Spake2p_Context(const uint8_t* a, size_t aLen, const uint8_t* b, size_t bLen, uint8_t* out32);
