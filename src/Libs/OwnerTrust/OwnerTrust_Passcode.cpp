#include "Libs/OwnerTrust/OwnerTrust_Passcode.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "Libs/Communication/ComID.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/OwnerTrust/MatterCrypto.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/VLog/VLog.h"
#include "Libs/crc.h"
#include "core/VornCore.h"

namespace {

constexpr const char* kTag = "OwnerTrust";
constexpr std::string_view kAlphabet{OwnerTrust_Passcode_ALPHABET, sizeof OwnerTrust_Passcode_ALPHABET - 1};
constexpr size_t kPbkdf2Output = 80;
constexpr size_t kHalf = kPbkdf2Output / 2;

// File layout offsets.
constexpr size_t kOffVersion = 0;
constexpr size_t kOffVersion2 = 1;
constexpr size_t kOffSaltLength = 2;
constexpr size_t kOffIterations = 4;
constexpr size_t kOffW0 = 8;
constexpr size_t kOffL = 40;
constexpr size_t kOffSalt = OwnerTrust_Passcode_FILE_HEAD;
constexpr size_t kCrcBytes = 2;
static_assert(kOffL + Spake2p_POINT_SIZE == kOffSalt);

struct Slot {
  OwnerTrustPasscodeVerifier record;
  int armed;
};
Slot s_session;

template <typename T>
void Wipe(T& secret)
{
  explicit_bzero(&secret, sizeof secret);
}

bool SaltLengthOk(size_t length)
{
  return length >= OwnerTrust_Passcode_SALT_MIN && length <= OwnerTrust_Passcode_SALT_MAX;
}

void PutU32(uint8_t* out, uint32_t value)
{
  for (int i = 0; i < 4; ++i, value >>= 8)
    out[i] = static_cast<uint8_t>(value);
}

uint32_t GetU32(const uint8_t* in)
{
  return uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 24;
}

// The canonical character of one typed character: 0 to skip it, -1 when it is not allowed.
int Canonical(char c)
{
  if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '-') return 0;
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (c == 'I' || c == 'L') return '1';
  if (c == 'O') return '0';
  return kAlphabet.find(c) != std::string_view::npos ? c : -1;
}

// SHA-256 of the tag, the device's short id text, the salt and the count (u32 little-endian).
int ContextHash(const OwnerTrustPasscodeVerifier& record, uint8_t* out32)
{
  const char* id = ComID_ToShortString(&g_VornCore.deviceId);
  if (!id || !*id) return -1;
  constexpr size_t tag = sizeof OwnerTrust_Passcode_CONTEXT_TAG - 1;
  const size_t idLength = std::strlen(id);
  const size_t total = tag + idLength + record.saltLength + 4;
  if (total > OwnerTrust_Passcode_CONTEXT_INPUT_MAX) {
    VLOG(VLOG_LEVEL_ERR, kTag, "PAKE context inputs do not fit (%i bytes)", static_cast<int>(total));
    return -1;
  }
  std::array<uint8_t, OwnerTrust_Passcode_CONTEXT_INPUT_MAX> input{};
  uint8_t* at = input.data();
  at = std::copy_n(reinterpret_cast<const uint8_t*>(OwnerTrust_Passcode_CONTEXT_TAG), tag, at);
  at = std::copy_n(reinterpret_cast<const uint8_t*>(id), idLength, at);
  at = std::copy_n(record.salt, record.saltLength, at);
  PutU32(at, record.iterations);
  const int rc = MatterCrypto_SHA256(input.data(), total, out32);
  Wipe(input);
  return rc == 0 ? 0 : -1;
}

// Wipes the exchange and the verifier's secrets; no later step can succeed.
void Poison(OwnerTrustPasscodeSession* session)
{
  Wipe(session->pake);
  Wipe(session->verifier.w0);
  Wipe(session->verifier.L);
  session->state = OwnerTrust_Passcode_POISONED;
}

}  // namespace

int OwnerTrust_Passcode_IsCanonical(const char* text)
{
  if (!text) return 0;
  const std::string_view view{text, strnlen(text, OwnerTrust_Passcode_CODE_LENGTH + 1)};
  return view.size() == OwnerTrust_Passcode_CODE_LENGTH &&
                 std::all_of(view.begin(), view.end(),
                             [](char c) { return kAlphabet.find(c) != std::string_view::npos; })
             ? 1
             : 0;
}

int OwnerTrust_Passcode_Normalize(const char* text, char* out17)
{
  if (!out17) return -1;
  explicit_bzero(out17, OwnerTrust_Passcode_CODE_LENGTH + 1);
  if (!text) return -1;
  size_t kept = 0;
  for (const char* p = text; *p; ++p) {
    const int c = Canonical(*p);
    if (c == 0) continue;
    if (c < 0 || kept == OwnerTrust_Passcode_CODE_LENGTH) {
      explicit_bzero(out17, OwnerTrust_Passcode_CODE_LENGTH + 1);
      return -1;
    }
    out17[kept++] = static_cast<char>(c);
  }
  if (kept == OwnerTrust_Passcode_CODE_LENGTH) return 0;
  explicit_bzero(out17, OwnerTrust_Passcode_CODE_LENGTH + 1);
  return -1;
}

int OwnerTrust_Passcode_Derive(const char* code, const uint8_t* salt, size_t saltLen, uint32_t iterations,
                               uint8_t* outW0, uint8_t* outL)
{
  if (!code || !salt || !outW0 || !outL || !SaltLengthOk(saltLen) || iterations < OwnerTrust_Passcode_MIN_ITERATIONS ||
      !OwnerTrust_Passcode_IsCanonical(code))
    return -1;
  std::array<uint8_t, kPbkdf2Output> ws{};
  std::array<uint8_t, Spake2p_SCALAR_SIZE> w1{};
  int result = 0;
  if (const int rc =
          MatterCrypto_PBKDF2_HMAC_SHA256(reinterpret_cast<const uint8_t*>(code), OwnerTrust_Passcode_CODE_LENGTH, salt,
                                          saltLen, iterations, ws.data(), ws.size());
      rc != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Passcode PBKDF2 failed: %i", rc);
    result = -5;
  } else if (MatterCrypto_P256_ScalarReduce(ws.data(), kHalf, outW0) != 0 ||
             MatterCrypto_P256_ScalarReduce(ws.data() + kHalf, kHalf, w1.data()) != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Passcode scalar reduction failed");
    result = -5;
  } else if (MatterCrypto_P256_MulG(w1.data(), outL) != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Passcode L = w1*G failed");
    result = -5;
  }
  Wipe(ws);
  Wipe(w1);
  if (result != 0) {
    explicit_bzero(outW0, Spake2p_SCALAR_SIZE);
    explicit_bzero(outL, Spake2p_POINT_SIZE);
  }
  return result;
}

int OwnerTrust_Passcode_Validate(const OwnerTrustPasscodeVerifier* record)
{
  if (!record) return -1;
  if (record->version != OwnerTrust_Passcode_VERSION) return -2;
  if (record->version2 != record->version) return -3;
  if (!SaltLengthOk(record->saltLength)) return -4;
  if (record->iterations < OwnerTrust_Passcode_MIN_ITERATIONS) return -5;
  if (std::all_of(std::begin(record->w0), std::end(record->w0), [](uint8_t b) { return b == 0; })) return -6;
  if (MatterCrypto_P256_PointValid(record->L) != 0) return -7;
  return 0;
}

int OwnerTrust_Passcode_SerializeVerifier(const OwnerTrustPasscodeVerifier* record, uint8_t* out, size_t capacity)
{
  if (!record || !out || capacity < OwnerTrust_Passcode_FILE_MAX) return -1;
  if (record->saltLength > OwnerTrust_Passcode_SALT_MAX) return -2;
  const size_t expected = OwnerTrust_Passcode_FILE_HEAD + record->saltLength + kCrcBytes;
  uint8_t* at = out;
  *at++ = record->version;
  *at++ = record->version2;
  *at++ = record->saltLength;
  *at++ = 0;  // reserved byte
  PutU32(at, record->iterations);
  at += 4;
  at = std::copy_n(record->w0, Spake2p_SCALAR_SIZE, at);
  at = std::copy_n(record->L, Spake2p_POINT_SIZE, at);
  at = std::copy_n(record->salt, record->saltLength, at);
  const uint16_t crc = crc16(OwnerTrust_Passcode_CRC_SEED, out, static_cast<size_t>(at - out));
  *at++ = static_cast<uint8_t>(crc);
  *at++ = static_cast<uint8_t>(crc >> 8);
  const size_t written = static_cast<size_t>(at - out);
  if (written != expected) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Verifier serialize length mismatch: %i vs %i", static_cast<int>(written),
         static_cast<int>(expected));
    explicit_bzero(out, capacity);
    return -3;
  }
  return static_cast<int>(written);
}

int OwnerTrust_Passcode_ParseVerifier(const uint8_t* bytes, size_t size, OwnerTrustPasscodeVerifier* outRecord)
{
  if (!outRecord) return -1;
  Wipe(*outRecord);
  if (!bytes && size) return -1;
  if (size <= kOffSaltLength) return -4;
  const uint8_t saltLength = bytes[kOffSaltLength];
  if (!SaltLengthOk(saltLength)) return -3;
  if (size != OwnerTrust_Passcode_FILE_HEAD + saltLength + kCrcBytes) return -4;
  const size_t body = size - kCrcBytes;
  const uint16_t stored = uint16_t(bytes[body] | bytes[body + 1] << 8);
  if (crc16(OwnerTrust_Passcode_CRC_SEED, bytes, body) != stored) return -5;

  outRecord->version = bytes[kOffVersion];
  outRecord->version2 = bytes[kOffVersion2];
  outRecord->saltLength = saltLength;
  outRecord->iterations = GetU32(bytes + kOffIterations);
  std::copy_n(bytes + kOffW0, Spake2p_SCALAR_SIZE, outRecord->w0);
  std::copy_n(bytes + kOffL, Spake2p_POINT_SIZE, outRecord->L);
  std::copy_n(bytes + kOffSalt, saltLength, outRecord->salt);
  if (const int rc = OwnerTrust_Passcode_Validate(outRecord); rc != 0) {
    Wipe(*outRecord);
    return rc - 10;
  }
  return 0;
}

bool OwnerTrust_Passcode_FileComplete(const uint8_t* bytes, size_t size)
{
  if (!bytes || size < OwnerTrust_Passcode_FILE_MIN || size > OwnerTrust_Passcode_FILE_MAX) return false;
  if (size != OwnerTrust_Passcode_FILE_HEAD + bytes[kOffSaltLength] + kCrcBytes) return false;
  const size_t body = size - kCrcBytes;
  return crc16(OwnerTrust_Passcode_CRC_SEED, bytes, body) == uint16_t(bytes[body] | bytes[body + 1] << 8);
}

int OwnerTrust_Passcode_LoadVerifier(OwnerTrustPasscodeVerifier* outRecord)
{
  if (!outRecord) return -1;
  Wipe(*outRecord);
  File_RecoverTmp(OwnerTrust_Passcode_PATH, OwnerTrust_Passcode_FileComplete);
  FILE* file = nullptr;
  if (File_Open(&file, OwnerTrust_Passcode_PATH, "rb") != 0) return -2;
  const int32_t size = File_GetSize(file);
  if (size < static_cast<int32_t>(OwnerTrust_Passcode_FILE_MIN) ||
      size > static_cast<int32_t>(OwnerTrust_Passcode_FILE_MAX)) {
    File_Close(file);
    VLOG(VLOG_LEVEL_ERR, kTag, "Commissioning verifier has an impossible size (%u bytes)",
         static_cast<unsigned>(size < 0 ? 0 : size));
    return -3;
  }
  std::array<uint8_t, OwnerTrust_Passcode_FILE_MAX> image{};
  size_t got = 0;
  for (size_t n = 1; got < static_cast<size_t>(size) && n > 0; got += n)
    n = File_Read(file, image.data() + got, static_cast<size_t>(size) - got);
  File_Close(file);
  int result = 0;
  if (got != static_cast<size_t>(size)) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Short read on the commissioning verifier (%i of %u)", static_cast<int>(got),
         static_cast<unsigned>(size));
    result = -3;
  } else if (const int inner = OwnerTrust_Passcode_ParseVerifier(image.data(), got, outRecord); inner != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Commissioning verifier is invalid (%i) — this unit cannot be enrolled", inner);
    result = -3;
  }
  Wipe(image);
  if (result != 0) Wipe(*outRecord);
  return result;
}

int OwnerTrust_Passcode_WriteVerifier(const OwnerTrustPasscodeVerifier* record)
{
  if (const int rc = OwnerTrust_Passcode_Validate(record); rc != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Refusing to provision an invalid commissioning verifier (%i)", rc);
    return -1;
  }
  if (const OwnerTrustState state = OwnerTrust_GetState();
      state != OwnerTrust_State_UNOWNED && OwnerTrust_Passcode_IsProvisioned()) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Refusing to replace the commissioning verifier: the device is owned (state %i)",
         static_cast<int>(state));
    return -7;
  }
  std::array<uint8_t, OwnerTrust_Passcode_FILE_MAX> image{};
  const int size = OwnerTrust_Passcode_SerializeVerifier(record, image.data(), image.size());
  if (size < 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Could not serialize the commissioning verifier: %i", size);
    Wipe(image);
    return -1;
  }
  Folder_CreateRecursive(OwnerTrust_Passcode_FOLDER);
  const int rc = File_WriteAtomicTmpMode(OwnerTrust_Passcode_PATH, image.data(), size, OwnerTrust_Passcode_FILE_MODE);
  const int error = errno;
  Wipe(image);
  if (rc == 0) return 0;
  switch (rc) {
    case -3: VLOG(VLOG_LEVEL_ERR, kTag, "Short write to the verifier scratch file"); break;
    case -4: VLOG(VLOG_LEVEL_ERR, kTag, "fflush on the verifier scratch file failed: %s", strerror(error)); break;
    case -5: VLOG(VLOG_LEVEL_ERR, kTag, "fsync on the verifier scratch file failed: %s", strerror(error)); break;
    case -6: VLOG(VLOG_LEVEL_ERR, kTag, "Could not promote the verifier scratch file: %s", strerror(error)); break;
    default: VLOG(VLOG_LEVEL_ERR, kTag, "Could not open the verifier scratch file: %s", strerror(error)); break;
  }
  return -8;
}

int OwnerTrust_Passcode_IsProvisioned()
{
  if (s_session.armed) return 1;
  OwnerTrustPasscodeVerifier record;
  const int rc = OwnerTrust_Passcode_LoadVerifier(&record);
  Wipe(record);
  return rc == 0 ? 1 : 0;
}

int OwnerTrust_Passcode_ArmFromCode(const char* code, uint32_t iterations)
{
  if (!code || iterations < OwnerTrust_Passcode_MIN_ITERATIONS) return -1;
  std::array<char, OwnerTrust_Passcode_CODE_LENGTH + 1> canonical{};
  OwnerTrustPasscodeVerifier record{};
  int rc = OwnerTrust_Passcode_Normalize(code, canonical.data());
  if (rc == 0) {
    record.version = OwnerTrust_Passcode_VERSION;
    record.version2 = OwnerTrust_Passcode_VERSION;
    record.saltLength = OwnerTrust_Passcode_ARM_SALT;
    record.iterations = iterations;
    if (MatterCrypto_RandomBytes(record.salt, record.saltLength) != 0) rc = -5;
  }
  if (rc == 0)
    rc = OwnerTrust_Passcode_Derive(canonical.data(), record.salt, record.saltLength, iterations, record.w0, record.L);
  if (rc == 0) rc = OwnerTrust_Passcode_ArmSessionVerifier(&record);
  Wipe(canonical);
  Wipe(record);
  return rc;
}

int OwnerTrust_Passcode_ArmSessionVerifier(const OwnerTrustPasscodeVerifier* record)
{
  if (const int rc = OwnerTrust_Passcode_Validate(record); rc != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Refusing to arm an invalid session verifier (%i)", rc);
    return -1;
  }
  s_session.record = *record;
  s_session.armed = 1;
  return 0;
}

void OwnerTrust_Passcode_DisarmSessionVerifier() { Wipe(s_session); }

int OwnerTrust_Passcode_SessionVerifierArmed() { return s_session.armed; }

int OwnerTrust_Passcode_BeginSession(OwnerTrustPasscodeSession* session)
{
  if (!session) return -1;
  if (s_session.armed) return OwnerTrust_Passcode_BeginSessionWith(session, &s_session.record);
  OwnerTrustPasscodeVerifier record;
  if (const int rc = OwnerTrust_Passcode_LoadVerifier(&record); rc != 0) {
    Wipe(*session);
    return rc;
  }
  const int rc = OwnerTrust_Passcode_BeginSessionWith(session, &record);
  Wipe(record);
  return rc;
}

int OwnerTrust_Passcode_BeginSessionWith(OwnerTrustPasscodeSession* session, const OwnerTrustPasscodeVerifier* record)
{
  if (!session) return -1;
  Wipe(*session);
  if (!record) return -1;
  if (OwnerTrust_Passcode_Validate(record) != 0) return -3;
  session->verifier = *record;
  if (ContextHash(session->verifier, session->context) != 0) {
    Wipe(*session);
    return -5;
  }
  if (Spake2p_Verifier_Begin(&session->pake, session->context, session->verifier.w0, session->verifier.L) != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "SPAKE2+ verifier could not be started");
    Wipe(*session);
    return -5;
  }
  session->state = OwnerTrust_Passcode_BEGUN;
  return 0;
}

int OwnerTrust_Passcode_Step(OwnerTrustPasscodeSession* session, const uint8_t* input, int32_t len, uint8_t* out,
                             size_t* outLen)
{
  if (!session || !input || !out || !outLen || len < 0) return -1;
  *outLen = 0;
  const bool exchanging =
      session->state == OwnerTrust_Passcode_BEGUN || session->state == OwnerTrust_Passcode_SHARE_ANSWERED;
  if (session->state == OwnerTrust_Passcode_BEGUN && len == static_cast<int32_t>(Spake2p_POINT_SIZE)) {
    std::array<uint8_t, Spake2p_POINT_SIZE> Y{};
    std::array<uint8_t, Spake2p_MAC_SIZE> cB{};
    if (Spake2p_Verifier_Process(&session->pake, input, nullptr, Y.data(), cB.data()) != 0) {
      Poison(session);
      VLOG(VLOG_LEVEL_WRN, kTag, "PAKE: the prover share was rejected");
      return -5;
    }
    std::copy(cB.begin(), cB.end(), std::copy(Y.begin(), Y.end(), out));
    *outLen = OwnerTrust_Passcode_STEP_OUTPUT;
    session->state = OwnerTrust_Passcode_SHARE_ANSWERED;
    return 0;
  }
  if (session->state == OwnerTrust_Passcode_SHARE_ANSWERED && len == static_cast<int32_t>(Spake2p_MAC_SIZE)) {
    if (Spake2p_Verifier_Confirm(&session->pake, input) != 0) {
      Poison(session);
      VLOG(VLOG_LEVEL_WRN, kTag, "PAKE: prover confirmation mismatch — session refused");
      return -6;
    }
    session->state = OwnerTrust_Passcode_CONFIRMED;
    return 0;
  }
  if (exchanging) Poison(session);
  return -4;
}

int OwnerTrust_Passcode_SessionKey(const OwnerTrustPasscodeSession* session, uint8_t* out32)
{
  if (!session || !out32) return -1;
  if (session->state != OwnerTrust_Passcode_CONFIRMED) return -4;
  if (MatterCrypto_HKDF_SHA256(session->pake.Ke, Spake2p_KE_SIZE, session->context, Spake2p_CONTEXT_SIZE,
                               reinterpret_cast<const uint8_t*>(OwnerTrust_Passcode_SESSION_KEY_INFO),
                               sizeof OwnerTrust_Passcode_SESSION_KEY_INFO - 1, out32,
                               OwnerTrust_Passcode_SESSION_KEY_SIZE) != 0) {
    explicit_bzero(out32, OwnerTrust_Passcode_SESSION_KEY_SIZE);
    VLOG(VLOG_LEVEL_ERR, kTag, "PAKE session-key derivation failed");
    return -5;
  }
  return 0;
}

void OwnerTrust_Passcode_EndSession(OwnerTrustPasscodeSession* session)
{
  if (session) Wipe(*session);
}
