// The enrollment messages and their state machine, on the framing of OwnerTrust_Enrollment:
// "OtParams" starts an exchange, "OtPake1"/"OtPake3" run the passcode session's SPAKE2+
// steps, then the sealed requests claim the device, add and remove owners, prove an owner,
// read the device's information and attestation certificate and move it to another network.
//
// Plain replies: "OtParamsRsp" [S][salt][u32 iterations], "OtPake2" [Y][cB], "OtStatus" [u8].
// Sealed replies: "OtClaimAck" and "OtOwnerAck" [u8 status][uuid], "OtSetNetworkAck",
// "OtOwnerProofAck" and "OtWifiAck" [u8 status], "OtAttest" [u16 C][cert][u16 0], "OtInfoRsp"
// (see BuildInfo). Integers are big-endian.
//
// A failure sends nothing and leaves the exchange Failed with everything wiped; the only
// answer to a failure is "OtStatus" 1 after a wrong confirmation, which also arms the back-off.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "Libs/Communication/ComID.h"
#include "Libs/Communication/ComKey.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/Communication/ComValue.h"
#include "Libs/File.h"
#include "Libs/JSON/JSON.h"
#include "Libs/OwnerTrust/MatterCrypto.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Attest.h"
#include "Libs/OwnerTrust/OwnerTrust_Enrollment.h"
#include "Libs/OwnerTrust/OwnerTrust_Key.h"
#include "Libs/OwnerTrust/OwnerTrust_Module.h"
#include "Libs/OwnerTrust/OwnerTrust_Passcode.h"
#include "Libs/OwnerTrust/OwnerTrust_UM.h"
#include "Libs/VLog/VLog.h"
#include "core/VornCore.h"

namespace {

constexpr char kTag[] = "Enrollment";

// Reply statuses.
enum : uint8_t {
  kClaimed = 0,
  kClaimWindowClosed = 1,
  kClaimAlreadyClaimed = 2,
  kClaimKeyRefused = 3,
  kClaimNotRecorded = 4,
};
enum : uint8_t {
  kOwnerRemoved = 0,
  kOwnerAddedVerified = 0,
  kOwnerAddedPending = 1,
  kOwnerKeyRefused = 2,
  kOwnerAlready = 3,
  kOwnerSingleOwner = 4,
  kOwnerWindowClosed = 5,
  kOwnerTableFull = 6,
  kOwnerNotRecorded = 7,
  kOwnerNotAnOwner = 8,
};
enum : uint8_t {
  kNetworkChanged = 0,
  kNetworkMalformed = 1,
  kNetworkNotAllowed = 2,
  kNetworkNotStored = 3,
};
enum : uint8_t {
  kProofGood = 0,
  kProofNotAnOwner = 1,
  kProofBadSignature = 2,
  kProofMalformed = 3,
  kProofAlreadyEvaluated = 4,
};
constexpr uint8_t kWifiNotSupported = 2;

OwnerTrustEnrollment& R() { return *OwnerTrust_Enrollment_Record(); }

void Wipe(void* bytes, size_t size)
{
  if (bytes && size) explicit_bzero(bytes, size);
}

// A zero-filled buffer wiped when it goes out of use.
class Secret {
public:
  explicit Secret(size_t size) : bytes_(size, 0) {}
  ~Secret() { Wipe(bytes_.data(), bytes_.size()); }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  uint8_t* data() { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }

private:
  std::vector<uint8_t> bytes_;
};

// Signature checks count as key work for the file-system guard.
class CryptoDepth {
public:
  CryptoDepth() { ++g_WStackRun_HostDepth; }
  ~CryptoDepth() { --g_WStackRun_HostDepth; }
  CryptoDepth(const CryptoDepth&) = delete;
  CryptoDepth& operator=(const CryptoDepth&) = delete;
};

// An owner key record disposed with its scope.
class KeyRecord {
public:
  KeyRecord() { ComPublicKey_Initialize(&key_, nullptr, 0); }
  ~KeyRecord() { ComPublicKey_Dispose(&key_); }
  KeyRecord(const KeyRecord&) = delete;
  KeyRecord& operator=(const KeyRecord&) = delete;
  ComPublicKey* get() { return &key_; }

private:
  ComPublicKey key_{};
};

void PutU16(uint8_t* out, size_t value)
{
  out[0] = uint8_t(value >> 8);
  out[1] = uint8_t(value);
}

bool IsClientName(std::string_view name)
{
  return std::ranges::any_of(OwnerTrust_Enrollment_CLIENT_NAMES, [&](const char* known) { return name == known; });
}

bool IsSealedName(std::string_view name)
{
  return std::ranges::any_of(OwnerTrust_Enrollment_SEALED_NAMES, [&](const char* known) { return name == known; });
}

const char* UuidText(const uint8_t* id, char (&text)[UUID_TEXT_LENGTH + 1])
{
  uuid_ToString(id, text);
  return text;
}

void DeviceUuid(uint8_t* out) { ComID_Pack(&g_VornCore.deviceId, out); }

// A sealed reply of a status byte and a uuid.
int ReplyStatusAndUuid(const char* name, uint8_t status, const uint8_t* id)
{
  uint8_t reply[1 + UUID_SIZE] = {status};
  if (id) memcpy(reply + 1, id, UUID_SIZE);
  return OwnerTrust_Enrollment_QueueSealed(name, reply, sizeof reply) == 0 ? 1 : -1;
}

int ReplyStatus(const char* name, uint8_t status)
{
  return OwnerTrust_Enrollment_QueueSealed(name, &status, 1) == 0 ? 1 : -1;
}

// ---- Plain messages ----

int Params(uint64_t now)
{
  OwnerTrustEnrollment& record = R();
  if (record.predicate && record.predicate(record.predicateContext) == 0) return OwnerTrust_Enrollment_Fail();
  if (!OwnerTrust_Passcode_IsProvisioned()) {
    OwnerTrust_Enrollment_Reset();
    return OwnerTrust_Enrollment_QueueStatus(OwnerTrust_Enrollment_STATUS_NOT_PROVISIONED) == 0 ? 1 : -1;
  }
  if (record.backoffDeadline != 0 && now < record.backoffDeadline) {
    OwnerTrust_Enrollment_Reset();
    return OwnerTrust_Enrollment_QueueStatus(OwnerTrust_Enrollment_STATUS_BACKING_OFF) == 0 ? 1 : -1;
  }
  OwnerTrust_Enrollment_Reset();
  if (const int rc = OwnerTrust_Passcode_BeginSession(&record.passcode); rc != 0) {
    VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "Enrollment: BeginSession refused (%i)", rc);
    OwnerTrust_Enrollment_Reset();
    return OwnerTrust_Enrollment_QueueStatus(OwnerTrust_Enrollment_STATUS_NOT_PROVISIONED) == 0 ? 1 : -1;
  }
  const OwnerTrustPasscodeVerifier& verifier = record.passcode.verifier;
  uint8_t reply[1 + OwnerTrust_Passcode_SALT_MAX + 4];
  size_t length = 0;
  reply[length++] = verifier.saltLength;
  memcpy(reply + length, verifier.salt, verifier.saltLength);
  length += verifier.saltLength;
  for (int shift = 24; shift >= 0; shift -= 8)
    reply[length++] = uint8_t(verifier.iterations >> shift);
  if (OwnerTrust_Enrollment_QueuePlain("OtParamsRsp", reply, int(length)) != 0) return OwnerTrust_Enrollment_Fail();
  record.state = OwnerTrust_Enrollment_PARAMS_SENT;
  record.lastActivity = now;
  return 1;
}

int Pake1(ComMessage* message, uint64_t now)
{
  OwnerTrustEnrollment& record = R();
  Secret share(Spake2p_POINT_SIZE);
  if (record.state != OwnerTrust_Enrollment_PARAMS_SENT ||
      OwnerTrust_Enrollment_ReadExact(message, share.data(), share.size()) != 0)
    return OwnerTrust_Enrollment_Fail();
  Secret answer(OwnerTrust_Passcode_STEP_OUTPUT);
  size_t answered = 0;
  if (OwnerTrust_Passcode_Step(&record.passcode, share.data(), int32_t(share.size()), answer.data(), &answered) != 0 ||
      answered != answer.size() || OwnerTrust_Enrollment_QueuePlain("OtPake2", answer.data(), int(answered)) != 0)
    return OwnerTrust_Enrollment_Fail();
  record.state = OwnerTrust_Enrollment_SHARE_ANSWERED;
  record.lastActivity = now;
  return 1;
}

// 10 s doubled per earlier failure, five doublings at most, capped at 300 s.
uint64_t Backoff(uint8_t earlierFailures)
{
  const uint8_t doublings = std::min(earlierFailures, OwnerTrust_Enrollment_BACKOFF_DOUBLINGS);
  return std::min(OwnerTrust_Enrollment_BACKOFF_BASE_MS << doublings, OwnerTrust_Enrollment_BACKOFF_MAX_MS);
}

int Pake3(ComMessage* message, uint64_t now)
{
  OwnerTrustEnrollment& record = R();
  Secret confirmation(Spake2p_MAC_SIZE);
  if (record.state != OwnerTrust_Enrollment_SHARE_ANSWERED ||
      OwnerTrust_Enrollment_ReadExact(message, confirmation.data(), confirmation.size()) != 0)
    return OwnerTrust_Enrollment_Fail();
  uint8_t none[OwnerTrust_Passcode_STEP_OUTPUT];
  size_t answered = 0;
  const int rc =
      OwnerTrust_Passcode_Step(&record.passcode, confirmation.data(), int32_t(confirmation.size()), none, &answered);
  if (rc != 0) {
    const uint64_t backoff = Backoff(record.pakeFailures);
    if (record.pakeFailures < OwnerTrust_Enrollment_FAILURES_MAX) ++record.pakeFailures;
    record.backoffDeadline = now + backoff;
    VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "Enrollment: PAKE confirmation failed (%i); backing off %u s", rc,
                 unsigned(backoff / 1000));
    OwnerTrust_Enrollment_Fail();
    OwnerTrust_Enrollment_QueueStatus(OwnerTrust_Enrollment_STATUS_CONFIRMATION_FAILED);
    return -1;
  }
  Secret key(OwnerTrust_Enrollment_SESSION_KEY_SIZE);
  if (OwnerTrust_Passcode_SessionKey(&record.passcode, key.data()) != 0) return OwnerTrust_Enrollment_Fail();
  // The passcode session has done its work: its secrets go now rather than at the reset.
  OwnerTrust_Passcode_EndSession(&record.passcode);
  OwnerTrust_Enrollment_SetSessionKey(key.data());
  record.pakeFailures = 0;
  record.backoffDeadline = 0;
  if (OwnerTrust_Enrollment_QueueStatus(OwnerTrust_Enrollment_STATUS_ESTABLISHED) != 0)
    return OwnerTrust_Enrollment_Fail();
  record.state = OwnerTrust_Enrollment_SECURE;
  record.attestPing = 1;
  record.lastActivity = now;
  return 1;
}

// ---- Sealed messages ----

uint8_t StateAfterClaim()
{
  return OwnerTrust_Module_MultiOwner() ? OwnerTrust_Enrollment_SECURE : OwnerTrust_Enrollment_CLAIMED;
}

int ClaimReply(uint8_t status, const uint8_t* id)
{
  OwnerTrustEnrollment& record = R();
  record.claimAttempted = 1;
  if (status == kClaimed) record.ownerAdded = 1;
  record.state = StateAfterClaim();
  return ReplyStatusAndUuid("OtClaimAck", status, status == kClaimed ? id : nullptr);
}

int Claim(std::span<const uint8_t> payload)
{
  const bool multi = OwnerTrust_Module_MultiOwner() != 0;
  if (R().claimAttempted || (!multi && OwnerTrust_GetState() != OwnerTrust_State_UNOWNED))
    return ClaimReply(kClaimAlreadyClaimed, nullptr);
  if (!OwnerTrust_UM_IsOpen()) return ClaimReply(kClaimWindowClosed, nullptr);
  KeyRecord key;
  if (const int rc = OwnerTrust_Key_ParseOwnerKey(key.get(), payload.data(), int(payload.size()), multi ? 1 : 0);
      rc != 0) {
    VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "Enrollment: owner key intake refused (%i)", rc);
    return ClaimReply(kClaimKeyRefused, nullptr);
  }
  const uint8_t* id = key.get()->id.bytes;
  if (multi) {
    const int rc = OwnerTrust_AddOwner(key.get());
    if (rc == -4 || rc == -6) return ClaimReply(kClaimKeyRefused, nullptr);
    if (rc != 0 && rc != -3) {
      VLOG(VLOG_LEVEL_ERR, kTag, "Enrollment: could not add the owner (%i)", rc);
      return ClaimReply(kClaimNotRecorded, nullptr);
    }
    return ClaimReply(kClaimed, id);
  }
  if (const int rc = OwnerTrust_SetPendingOwner(key.get()); rc != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Enrollment: could not persist the pending owner (%i)", rc);
    return ClaimReply(kClaimNotRecorded, nullptr);
  }
  OwnerTrust_UM_CloseOnClaim();
  return ClaimReply(kClaimed, id);
}

int OwnerAdd(std::span<const uint8_t> payload)
{
  if (payload.empty() || payload.size() > OwnerTrust_Enrollment_OWNER_KEY_MAX) return OwnerTrust_Enrollment_Fail();
  if (!OwnerTrust_Module_MultiOwner()) return ReplyStatusAndUuid("OtOwnerAck", kOwnerSingleOwner, nullptr);
  if (!OwnerTrust_UM_IsOpen()) return ReplyStatusAndUuid("OtOwnerAck", kOwnerWindowClosed, nullptr);
  KeyRecord key;
  if (const int rc = OwnerTrust_Key_ParseOwnerKey(key.get(), payload.data(), int(payload.size()), 1); rc != 0) {
    VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "Enrollment: OtOwnerAdd intake refused (%i)", rc);
    return ReplyStatusAndUuid("OtOwnerAck", kOwnerKeyRefused, nullptr);
  }
  const uint8_t* id = key.get()->id.bytes;
  const int rc = OwnerTrust_AddOwner(key.get());
  uint8_t status = kOwnerNotRecorded;
  if (rc == 0) {
    OwnerTrustOwnerInfo info{};
    const bool verified =
        OwnerTrust_GetOwner(OwnerTrust_FindOwner(id), &info) == 0 && info.state == OwnerTrust_Owner_VERIFIED;
    R().ownerAdded = 1;
    return ReplyStatusAndUuid("OtOwnerAck", verified ? kOwnerAddedVerified : kOwnerAddedPending, id);
  }
  if (rc == -7)
    status = kOwnerTableFull;
  else if (rc == -4 || rc == -6)
    status = kOwnerKeyRefused;
  else if (rc == -3)
    status = kOwnerAlready;
  char text[UUID_TEXT_LENGTH + 1];
  VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "Enrollment: OtOwnerAdd for %s refused (%i -> status %i)", UuidText(id, text), rc,
               int(status));
  return ReplyStatusAndUuid("OtOwnerAck", status, id);
}

int OwnerRemove(std::span<const uint8_t> payload)
{
  if (payload.size() != UUID_SIZE) return OwnerTrust_Enrollment_Fail();
  const uint8_t* id = payload.data();
  if (!OwnerTrust_Module_MultiOwner()) return ReplyStatusAndUuid("OtOwnerAck", kOwnerSingleOwner, id);
  if (!OwnerTrust_UM_IsOpen()) return ReplyStatusAndUuid("OtOwnerAck", kOwnerWindowClosed, id);
  const int rc = OwnerTrust_RemoveOwner(id);
  uint8_t status = kOwnerRemoved;
  if (rc == -1) {
    status = kOwnerNotAnOwner;
  } else if (rc != 0) {
    status = kOwnerNotRecorded;
    char text[UUID_TEXT_LENGTH + 1];
    VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "Enrollment: OtOwnerRemove for %s refused (%i -> status %i)", UuidText(id, text),
                 rc, int(status));
  }
  return ReplyStatusAndUuid("OtOwnerAck", status, id);
}

int SetNetwork(std::span<const uint8_t> payload)
{
  const OwnerTrustEnrollment& record = R();
  uint8_t status = kNetworkChanged;
  if (!OwnerTrust_UM_IsOpen() && !record.ownerAdded && !record.ownerProved) {
    status = kNetworkNotAllowed;
  } else if (payload.size() != UUID_SIZE) {
    VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "Enrollment: OtSetNetwork refused — %i byte payload, expected %i",
                 int(payload.size()), UUID_SIZE);
    status = kNetworkMalformed;
  } else if (std::ranges::all_of(payload, [](uint8_t b) { return b == 0; })) {
    VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "Enrollment: OtSetNetwork refused — all-zero network id");
    status = kNetworkMalformed;
  } else if (VornCore_SetNetworkId(payload.data()) != 0) {
    status = kNetworkNotStored;
  }
  // The stored change takes effect at the restart, whatever becomes of the reply.
  if (status == kNetworkChanged)
    VornCore_Reboot(OwnerTrust_Enrollment_NETWORK_RESTART_MS, VornCore_REBOOT_NETWORK_CHANGE);
  return ReplyStatus("OtSetNetworkAck", status);
}

int AttestReq()
{
  R().largeCarrier = 1;
  const uint8_t* cert = nullptr;
  int32_t certLength = 0;
  if (OwnerTrust_Attest_GetCertBytes(&cert, &certLength) != 0 || certLength <= 0) {
    cert = nullptr;
    certLength = 0;
  }
  if (cert && size_t(certLength) + 3 >= OwnerTrust_Enrollment_EgressLimit()) {
    VLOG_LIMITED(VLOG_LEVEL_WRN, kTag,
                 "Enrollment: the attestation cert (%i B) does not fit this carrier — answering without it",
                 int(certLength));
    cert = nullptr;
    certLength = 0;
  }
  Secret reply(size_t(certLength) + 4);
  PutU16(reply.data(), size_t(certLength));
  if (certLength) memcpy(reply.data() + 2, cert, size_t(certLength));
  return OwnerTrust_Enrollment_QueueSealed(OwnerTrust_Enrollment_ATTEST_METHOD, reply.data(), reply.size()) == 0 ? 1
                                                                                                                 : -1;
}

// Checks the proof's signature with the owner's stored key: a proof status.
uint8_t CheckProof(int index, const uint8_t* ownerId, std::span<const uint8_t> signature)
{
  Secret body(OwnerTrust_Enrollment_PROOF_BODY_SIZE);
  uint8_t* at = body.data();
  memcpy(at, OwnerTrust_Enrollment_PROOF_LABEL, OwnerTrust_Enrollment_PROOF_LABEL_SIZE);
  at += OwnerTrust_Enrollment_PROOF_LABEL_SIZE;
  DeviceUuid(at);
  at += UUID_SIZE;
  memcpy(at, ownerId, UUID_SIZE);
  at += UUID_SIZE;
  if (MatterCrypto_HMAC_SHA256(R().sessionKey, OwnerTrust_Enrollment_SESSION_KEY_SIZE,
                               reinterpret_cast<const uint8_t*>(OwnerTrust_Enrollment_PROOF_LABEL),
                               OwnerTrust_Enrollment_PROOF_LABEL_SIZE, at) != MatterCrypto_OK) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Enrollment: OtOwnerProof — the session HMAC could not be computed");
    return kProofBadSignature;
  }
  ComPublicKey* key = nullptr;
  int verified = -1;
  if (OwnerTrust_GetOwnerKey(index, &key) == 0) {
    CryptoDepth depth;
    verified =
        ComKey_VerifySignature(ComPublicKey_GetKey(key), body.data(), body.size(), signature.data(), signature.size());
  }
  ComPublicKey_DisposePtr(&key);
  if (verified != 0) {
    char text[UUID_TEXT_LENGTH + 1];
    VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "Enrollment: OtOwnerProof for %s refused (badSignature)",
                 UuidText(ownerId, text));
    return kProofBadSignature;
  }
  return kProofGood;
}

int OwnerProof(std::span<const uint8_t> payload)
{
  OwnerTrustEnrollment& record = R();
  if (record.proofAttempted) return ReplyStatus("OtOwnerProofAck", kProofAlreadyEvaluated);
  record.proofAttempted = 1;
  const size_t signatureLength = payload.size() >= UUID_SIZE + 2 ? size_t(payload[16]) << 8 | payload[17] : 0;
  if (payload.size() < UUID_SIZE + 2 || (signatureLength != 128 && signatureLength != 256) ||
      payload.size() != UUID_SIZE + 2 + signatureLength) {
    VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "Enrollment: OtOwnerProof refused — %i byte payload, sigLen %i (badShape)",
                 int(payload.size()), int(signatureLength));
    return ReplyStatus("OtOwnerProofAck", kProofMalformed);
  }
  const int index = OwnerTrust_FindOwner(payload.data());
  if (index < 0) return ReplyStatus("OtOwnerProofAck", kProofNotAnOwner);
  const uint8_t status = CheckProof(index, payload.data(), payload.subspan(UUID_SIZE + 2));
  if (status == kProofGood) record.ownerProved = 1;
  return ReplyStatus("OtOwnerProofAck", status);
}

int WifiConnect(std::span<const uint8_t> payload)
{
  if (payload.size() < 2) return OwnerTrust_Enrollment_Fail();
  const size_t ssidLength = payload[0];
  if (ssidLength > OwnerTrust_Enrollment_SSID_MAX || payload.size() < 2 + ssidLength)
    return OwnerTrust_Enrollment_Fail();
  const size_t passLength = payload[1 + ssidLength];
  if (passLength > OwnerTrust_Enrollment_PASSPHRASE_MAX || payload.size() != 2 + ssidLength + passLength)
    return OwnerTrust_Enrollment_Fail();
  // The device does not manage Wi-Fi: the credentials are only taken apart and wiped.
  std::array<uint8_t, OwnerTrust_Enrollment_SSID_MAX> ssid{};
  std::array<uint8_t, OwnerTrust_Enrollment_PASSPHRASE_MAX> passphrase{};
  memcpy(ssid.data(), payload.data() + 1, ssidLength);
  memcpy(passphrase.data(), payload.data() + 2 + ssidLength, passLength);
  Wipe(ssid.data(), ssid.size());
  Wipe(passphrase.data(), passphrase.size());
  return ReplyStatus("OtWifiAck", kWifiNotSupported);
}

// "OtInfoRsp": device uuid, network id (zero when none), u8 ownership state, u8 N and the
// device name (N at most 64), u8 owner count, per owner [uuid][u8 key type][u8 state][u8 n]
// [name], u8 capabilities. Its length, or -1 when an owner does not fit or cannot be read.
int BuildInfo(uint8_t* out, size_t capacity)
{
  size_t at = 0;
  const auto put = [&](const void* bytes, size_t size) {
    if (at + size > capacity) return false;
    if (size) memcpy(out + at, bytes, size);
    at += size;
    return true;
  };
  const auto putByte = [&](uint8_t byte) { return put(&byte, 1); };

  uint8_t id[UUID_SIZE];
  DeviceUuid(id);
  uint8_t network[UUID_SIZE] = {};
  if (g_VornCore.networkId.type == ComValue_Type_UUID) memcpy(network, g_VornCore.networkId.data, UUID_SIZE);
  const char* name = JSON_getString(g_VornCore.config, "name", "", nullptr);
  const size_t nameLength = strnlen(name ? name : "", OwnerTrust_Enrollment_INFO_NAME_MAX);
  const int owners = OwnerTrust_OwnerCount();
  if (!put(id, UUID_SIZE) || !put(network, UUID_SIZE) || !putByte(uint8_t(OwnerTrust_GetState())) ||
      !putByte(uint8_t(nameLength)) || !put(name, nameLength) || !putByte(uint8_t(owners)))
    return -1;
  for (int i = 0; i < owners; ++i) {
    OwnerTrustOwnerInfo info{};
    if (OwnerTrust_GetOwner(i, &info) != 0) return -1;
    const size_t mailLength = strnlen(info.mail, OwnerTrust_Enrollment_INFO_NAME_MAX);
    if (!put(info.id.bytes, UUID_SIZE) || !putByte(info.keyType) || !putByte(uint8_t(info.state)) ||
        !putByte(uint8_t(mailLength)) || !put(info.mail, mailLength))
      return -1;
  }
  if (!putByte(uint8_t(OwnerTrust_Module_Capabilities() | OwnerTrust_Enrollment_INFO_CAPABILITIES)))
    VLOG(VLOG_LEVEL_WRN, kTag, "Enrollment: OtInfoRsp capabilities byte omitted — no room after the owner list");
  return int(at);
}

int Info()
{
  Secret reply(OwnerTrust_Enrollment_EgressLimit());
  const int length = BuildInfo(reply.data(), reply.size());
  if (length < 0) return OwnerTrust_Enrollment_Fail();
  return OwnerTrust_Enrollment_QueueSealed("OtInfoRsp", reply.data(), size_t(length)) == 0 ? 1 : -1;
}

// The dispatcher of opened sealed messages, whole or reassembled from segments.
int Sealed(const char* name, const uint8_t* plaintext, size_t length, uint64_t)
{
  const std::string_view method = name;
  const std::span<const uint8_t> payload(plaintext, length);
  if (method == "OtClaim") return Claim(payload);
  if (method == "OtOwnerAdd") return OwnerAdd(payload);
  if (method == "OtOwnerRemove") return OwnerRemove(payload);
  if (method == "OtSetNetwork") return SetNetwork(payload);
  if (method == "OtAttestReq") return AttestReq();
  if (method == "OtOwnerProof") return OwnerProof(payload);
  if (method == "OtWifiConnect") return WifiConnect(payload);
  if (method == "OtInfo") return Info();
  return OwnerTrust_Enrollment_Fail();
}

// A whole sealed frame: opened under its name (at most MTU bytes), then dispatched.
int SealedFrame(const char* name, std::span<const uint8_t> frame, uint64_t now)
{
  OwnerTrustEnrollment& record = R();
  if (record.state != OwnerTrust_Enrollment_SECURE && record.state != OwnerTrust_Enrollment_CLAIMED)
    return OwnerTrust_Enrollment_Fail();
  if (frame.size() < OwnerTrust_Enrollment_SEAL_OVERHEAD || frame.size() > size_t(record.mtu))
    return OwnerTrust_Enrollment_Fail();
  Secret plain(frame.size() - OwnerTrust_Enrollment_SEAL_OVERHEAD + 1);
  const int opened = OwnerTrust_Enrollment_Open(name, frame.data(), frame.size(), plain.data(), plain.size());
  if (opened < 0) return OwnerTrust_Enrollment_Fail();
  record.lastActivity = now;
  return Sealed(name, plain.data(), size_t(opened), now);
}

}  // namespace

int OwnerTrust_Enrollment_MessageReceived(ComMessage* message, uint64_t now)
{
  if (!message || message->method.type != ComValue_Type_STRING) return 0;
  char name[OwnerTrust_Enrollment_NAME_MAX + 1] = {};
  const char* method = ComValue_ToString_ex(&message->method);
  if (!method || strlen(method) > OwnerTrust_Enrollment_NAME_MAX || !IsClientName(method)) return 0;
  strcpy(name, method);

  OwnerTrustEnrollment& record = R();
  if (!record.initialised && OwnerTrust_Enrollment_Init() != 0) return -1;
  record.sealedHandler = Sealed;

  const uint8_t* payload = nullptr;
  size_t length = 0;
  if (OwnerTrust_Enrollment_Payload(message, &payload, &length) != 0) return OwnerTrust_Enrollment_Fail();
  OwnerTrust_Enrollment_ExpireIdle(now);

  const std::string_view view = name;
  if (view == "OtParams") return Params(now);
  if (view == "OtPake1") return Pake1(message, now);
  if (view == "OtPake3") return Pake3(message, now);
  if (view == OwnerTrust_Enrollment_SEGMENT_METHOD) return OwnerTrust_Enrollment_ReceiveSegment(payload, length, now);
  if (IsSealedName(view)) return SealedFrame(name, {payload, length}, now);
  return 0;
}
