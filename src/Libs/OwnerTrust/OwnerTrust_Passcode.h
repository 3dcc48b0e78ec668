// The setup code on the device side: its text form, the SPAKE2+ verifier (w0, L) derived from
// it, the verifier file written at provisioning, the session verifier armed in memory while
// the enrollment window shows a fresh code, and the passcode session that wraps one SPAKE2+
// exchange with its own context and session key.
//
// A session takes the armed session verifier when there is one, else the verifier file; a
// device with neither cannot be enrolled.
//
// Every buffer holding the code, w0, w1, L, the PBKDF2 output, a verifier record or session
// secrets is wiped (zero-filled) on success and on failure.
//
// Verifier file "/etc/vorn/certs/commissioning.verifier" (mode 0600), little-endian:
//     0   1  version (1)
//     1   1  second version byte (1)
//     2   1  salt length S (16..32)
//     3   1  reserved, written 0, not checked
//     4   4  iterations
//     8  32  w0
//    40  65  L, uncompressed P-256 point
//   105   S  salt
// 105+S   2  CRC-16 (crc16, seed 0x5AC3) over bytes 0 .. 104+S
// so 107 + S bytes, 123..139.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Libs/OwnerTrust/Spake2p.h"
#include "Libs/crc.h"

// The 32 characters of a setup code (no I, L, O, U) and its canonical length.
constexpr char OwnerTrust_Passcode_ALPHABET[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr size_t OwnerTrust_Passcode_CODE_LENGTH = 16;
// Iteration counts below this are refused everywhere.
constexpr uint32_t OwnerTrust_Passcode_MIN_ITERATIONS = 10000;
constexpr uint8_t OwnerTrust_Passcode_VERSION = 1;
constexpr uint8_t OwnerTrust_Passcode_SALT_MIN = 16;
constexpr uint8_t OwnerTrust_Passcode_SALT_MAX = 32;
// Salt of a session verifier armed from a code.
constexpr uint8_t OwnerTrust_Passcode_ARM_SALT = 16;

constexpr const char* OwnerTrust_Passcode_FOLDER = "/etc/vorn/certs";
constexpr const char* OwnerTrust_Passcode_PATH = "/etc/vorn/certs/commissioning.verifier";
constexpr int OwnerTrust_Passcode_FILE_MODE = 0600;
constexpr uint16_t OwnerTrust_Passcode_CRC_SEED = CRC16_SEED_VERIFIER;
constexpr size_t OwnerTrust_Passcode_FILE_HEAD = 105;  // bytes before the salt
constexpr size_t OwnerTrust_Passcode_FILE_MIN = OwnerTrust_Passcode_FILE_HEAD + OwnerTrust_Passcode_SALT_MIN + 2;
constexpr size_t OwnerTrust_Passcode_FILE_MAX = OwnerTrust_Passcode_FILE_HEAD + OwnerTrust_Passcode_SALT_MAX + 2;

// Context hash input: the tag, the device's short id text, the salt and the count.
constexpr char OwnerTrust_Passcode_CONTEXT_TAG[] = "VornCore OwnerTrust PAKE v1";
constexpr size_t OwnerTrust_Passcode_CONTEXT_INPUT_MAX = 164;
// HKDF info of the session key: bytes 0..15 client to device, 16..31 device to client.
constexpr char OwnerTrust_Passcode_SESSION_KEY_INFO[] = "VornCore OwnerTrust v1 session key";
constexpr size_t OwnerTrust_Passcode_SESSION_KEY_SIZE = 32;
// A step's answer to the client's share: Y then cB.
constexpr size_t OwnerTrust_Passcode_STEP_OUTPUT = Spake2p_POINT_SIZE + Spake2p_MAC_SIZE;

struct OwnerTrustPasscodeVerifier {
  uint8_t version;                  // 1
  uint8_t version2;                 // equals version
  uint8_t saltLength;               // 16..32
  uint32_t iterations;              // at least 10000
  uint8_t w0[Spake2p_SCALAR_SIZE];  // not all zero
  uint8_t L[Spake2p_POINT_SIZE];    // on the curve
  uint8_t salt[OwnerTrust_Passcode_SALT_MAX];
};

enum OwnerTrustPasscodeState : int {
  OwnerTrust_Passcode_IDLE = 0,
  OwnerTrust_Passcode_BEGUN = 1,
  OwnerTrust_Passcode_SHARE_ANSWERED = 2,
  OwnerTrust_Passcode_CONFIRMED = 3,
  OwnerTrust_Passcode_POISONED = 4,  // a step failed: no later step can succeed
};

struct OwnerTrustPasscodeSession {
  int state;  // OwnerTrustPasscodeState
  OwnerTrustPasscodeVerifier verifier;
  uint8_t context[Spake2p_CONTEXT_SIZE];
  Spake2pVerifier pake;
};

// Code text.

// 1 when text is exactly 16 characters of the alphabet, else 0 (also for null).
int OwnerTrust_Passcode_IsCanonical(const char* text);
// The canonical code of user input: blanks and '-' skipped, lower case raised, I and L read as
// 1, O as 0. 0 with 16 characters and a NUL in out17; -1 for any other character or a count
// other than 16, with out17 wiped.
int OwnerTrust_Passcode_Normalize(const char* text, char* out17);

// Derivation and verifier.

// PBKDF2-HMAC-SHA-256 over the 16 code characters, 80 bytes; w0 and w1 are the 40-byte halves
// modulo the group order, L = w1·G. -1 null argument, salt length outside 16..32, fewer than
// 10000 iterations or a non-canonical code; -5 a crypto failure (logged, outputs wiped).
int OwnerTrust_Passcode_Derive(const char* code, const uint8_t* salt, size_t saltLen, uint32_t iterations,
                               uint8_t* outW0, uint8_t* outL);
// Checks in this order: -1 null, -2 version not 1, -3 second byte differs, -4 salt length
// outside 16..32, -5 fewer than 10000 iterations, -6 w0 all zero, -7 L not a curve point; 0.
int OwnerTrust_Passcode_Validate(const OwnerTrustPasscodeVerifier* record);
// The file image of a record into out (at least 139 bytes): its size, or -2 a salt longer than
// 32 bytes, -3 the image came out at another length (logged). Validity is not checked.
int OwnerTrust_Passcode_SerializeVerifier(const OwnerTrustPasscodeVerifier* record, uint8_t* out, size_t capacity);
// Reads a file image: 0 and the record; else the inner code (the record wiped): -3 salt length
// out of range, -4 size is not 107 + S, -5 CRC mismatch, Validate's code minus 10.
int OwnerTrust_Passcode_ParseVerifier(const uint8_t* bytes, size_t size, OwnerTrustPasscodeVerifier* outRecord);
// The scratch-file check of the verifier file: a whole image whose CRC holds.
bool OwnerTrust_Passcode_FileComplete(const uint8_t* bytes, size_t size);
// Reads the verifier file (a complete scratch copy left by a cut save is promoted first):
// 0 loaded and valid; -1 null; -2 not opened; -3 impossible size, short read or invalid
// (logged with the inner code). The record is wiped on every failure.
int OwnerTrust_Passcode_LoadVerifier(OwnerTrustPasscodeVerifier* outRecord);
// Provisions the file atomically with mode 0600: 0; -1 invalid record or serialisation
// failure; -7 a verifier is provisioned and the device is owned; -8 the write failed (the
// step is logged). The image is wiped afterwards.
int OwnerTrust_Passcode_WriteVerifier(const OwnerTrustPasscodeVerifier* record);
// 1 when a session verifier is armed or the verifier file loads, else 0.
int OwnerTrust_Passcode_IsProvisioned();

// Session verifier.

// Normalises the code, draws a 16-byte salt, derives w0 and L with the iteration count and
// arms the record. -1 null code, fewer than 10000 iterations or a code that does not
// normalise; -5 no random salt; Derive's and ArmSessionVerifier's codes.
int OwnerTrust_Passcode_ArmFromCode(const char* code, uint32_t iterations);
// Copies a valid record into the slot and arms it; -1 (logged) when it does not validate.
int OwnerTrust_Passcode_ArmSessionVerifier(const OwnerTrustPasscodeVerifier* record);
// Wipes the slot and disarms it.
void OwnerTrust_Passcode_DisarmSessionVerifier();
int OwnerTrust_Passcode_SessionVerifierArmed();

// Passcode session.

// Begins with the armed session verifier, else with the verifier file (its load code on
// failure, the session wiped). -1 null.
int OwnerTrust_Passcode_BeginSession(OwnerTrustPasscodeSession* session);
// Wipes the session and begins it with the record: 0, state 1; -1 null; -3 the record does
// not validate; -5 the context or the SPAKE2+ start failed (session wiped).
int OwnerTrust_Passcode_BeginSessionWith(OwnerTrustPasscodeSession* session, const OwnerTrustPasscodeVerifier* record);
// One step; *outLen is set (0 when nothing is answered). out holds at least 97 bytes.
//   state 1, 65 bytes (X): answers Y and cB (97 bytes), state 2; -5 the share was refused.
//   state 2, 32 bytes (cA): 0 and state 3; -6 confirmation mismatch.
//   state 1 or 2 with another length: -4. Any other state: -4 (not poisoned).
// -1 null pointers or a negative length. -4 (in state 1 or 2), -5 and -6 poison the session.
int OwnerTrust_Passcode_Step(OwnerTrustPasscodeSession* session, const uint8_t* input, int32_t len, uint8_t* out,
                             size_t* outLen);
// HKDF-SHA-256 of Ke with the context hash as salt: 0; -1 null; -4 unless confirmed; -5 failure.
int OwnerTrust_Passcode_SessionKey(const OwnerTrustPasscodeSession* session, uint8_t* out32);
// Wipes the whole session (state 0).
void OwnerTrust_Passcode_EndSession(OwnerTrustPasscodeSession* session);
