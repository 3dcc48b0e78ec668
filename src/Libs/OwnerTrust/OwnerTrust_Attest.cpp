#include "Libs/OwnerTrust/OwnerTrust_Attest.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <string>

#include "Libs/Communication/ComID.h"
#include "Libs/Communication/ComKeyBlob.h"
#include "Libs/DateTimeMS.h"
#include "Libs/File.h"
#include "Libs/OwnerTrust/OwnerTrust_Key.h"
#include "Libs/Platform.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "core/VornCore.h"

OwnerTrustAttest g_Attest;

namespace {

constexpr const char* kTag = "OwnerTrust";

using Transcript = std::array<uint8_t, OwnerTrust_Attest_TRANSCRIPT_MAX>;

// The transcript of a challenge for a device id; its length, 0 when the challenge is refused.
size_t BuildTranscript(std::span<const uint8_t> challenge, const uint8_t* deviceId, Transcript& out)
{
  if (challenge.empty() || challenge.size() > OwnerTrust_Attest_TRANSCRIPT_CHALLENGE_MAX) return 0;
  std::memcpy(out.data(), OwnerTrust_Attest_TRANSCRIPT_PREFIX, OwnerTrust_Attest_PREFIX_SIZE);
  std::memcpy(out.data() + OwnerTrust_Attest_PREFIX_SIZE, challenge.data(), challenge.size());
  std::memcpy(out.data() + OwnerTrust_Attest_PREFIX_SIZE + challenge.size(), deviceId, UUID_SIZE);
  return OwnerTrust_Attest_PREFIX_SIZE + challenge.size() + UUID_SIZE;
}

bool ChallengeLengthOk(size_t length)
{
  return length >= OwnerTrust_Attest_CHALLENGE_MIN && length <= OwnerTrust_Attest_CHALLENGE_MAX;
}

std::string DeviceIdText() { return ComID_ToString(&g_VornCore.deviceId); }

// The device public key file: "/etc/vorn/certs/<device id>.public".
std::string CertPath() { return ComPublicKey_GetPath(g_Attest.deviceId.text); }

bool PublicBlobComplete(const uint8_t* bytes, size_t size)
{
  return comkey_blob::Complete(bytes, size, ComPublicKey_CrcSeed);
}

// Loads and unlocks the device key on first need: 0, or -7 leaving no key.
int LoadKey()
{
  if (g_Attest.key) return 0;
  const std::string text = DeviceIdText();
  if (text.empty()) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Attestation: no device identity — cannot load the device keypair");
    return -7;
  }
  uuid id{};
  if (uuid_Parse(&id, text.c_str()) != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Attestation: device id \"%s\" is not a uuid", text.c_str());
    return -7;
  }
  g_Attest.deviceId = id;
  ComPrivateKey* key = nullptr;
  const int loaded = ComPrivateKey_InitializePtr(text.c_str(), ComKey_KeyType_Device, &key);
  if (loaded != 1) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Attestation: device private key unavailable (%i)", loaded);
    ComPrivateKey_DisposePtr(&key);
    return -7;
  }
  if (!ComPrivateKey_SoftUnlock(key)) {
    VLOG(VLOG_LEVEL_ERR, kTag, "❌ OwnerTrust: device private key will not unlock — manufacturing-grade fault");
    ComPrivateKey_DisposePtr(&key);
    return -7;
  }
  g_Attest.key = key;
  return 0;
}

// The RSA key's public DER form; its length, 0 when it cannot be written.
size_t PublicForm(ComKey* key, std::span<uint8_t, OwnerTrust_Attest_CERT_MAX> out)
{
  size_t length = 0;
  if (!key || ComKey_ToBytes(key, ComKey_Form_Public, out.data(), out.size(), &length) != 0) return 0;
  return length;
}

// The crypto check of a certificate against this device: 0, or -3..-6.
int CheckCert(const uint8_t* bytes, int32_t length)
{
  ComPublicKey cert{};
  ComPublicKey_Initialize(&cert, nullptr, 0);
  int rc = OwnerTrust_Key_FromBlob(&cert, bytes, length);
  if (rc < 0 || !cert.key) {
    VLOG(VLOG_LEVEL_WRN, kTag, "factory.cert: refused — does not parse (%i)", rc);
    ComPublicKey_Dispose(&cert);
    return -3;
  }
  if ((rc = OwnerTrust_VerifyDeviceCert(&cert)) != 0) {
    VLOG(VLOG_LEVEL_WRN, kTag, "factory.cert: refused — fails the masterkey chain (%i)", rc);
    rc = -4;
  } else if (std::memcmp(cert.id.bytes, g_Attest.deviceId.bytes, UUID_SIZE) != 0) {
    VLOG(VLOG_LEVEL_WRN, kTag, "factory.cert: refused — names %s, this device is %s", cert.id.text,
         g_Attest.deviceId.text);
    rc = -5;
  } else {
    std::array<uint8_t, OwnerTrust_Attest_CERT_MAX> ours{}, theirs{};
    const size_t ourLength = PublicForm(ComPrivateKey_SoftUnlock(g_Attest.key), ours);
    const size_t theirLength = PublicForm(cert.key, theirs);
    if (ourLength == 0 || ourLength != theirLength || std::memcmp(ours.data(), theirs.data(), ourLength) != 0) {
      VLOG(VLOG_LEVEL_WRN, kTag, "factory.cert: refused — the cert is not for this device's keypair");
      rc = -6;
    }
  }
  ComPublicKey_Dispose(&cert);
  return rc;
}

void DropCert()
{
  WAllocator_Free(g_Attest.cert);
  g_Attest.cert = nullptr;
  g_Attest.certLength = 0;
}

// Reads the stored certificate and checks it; keeps the bytes when it passes.
int SelfCheck()
{
  DropCert();
  if (!g_Attest.key) return -7;
  uint8_t bytes[OwnerTrust_Attest_CERT_MAX];
  size_t count = 0;
  if (g_Attest.deviceId.text[0] == '\0' ||
      comkey_blob::ReadKeyFile(CertPath().c_str(), PublicBlobComplete, bytes, sizeof bytes, &count) != 0 || count == 0)
    return -2;
  const int32_t length = static_cast<int32_t>(count);
  if (const int rc = CheckCert(bytes, length); rc != 0) return rc;
  g_Attest.cert = static_cast<uint8_t*>(WAllocator_Alloc(count));
  if (!g_Attest.cert) return -2;
  std::memcpy(g_Attest.cert, bytes, count);
  g_Attest.certLength = length;
  return 0;
}

void RecordSelfCheck(int result)
{
  g_Attest.selfCheck = result;
  g_Attest.valid = result == 0 ? 1 : 0;
}

void LogOutsideAssurance(int code)
{
  VLOG(VLOG_LEVEL_ERR, kTag,
       "❌ Device attestation certificate missing or invalid (%i) — this unit runs outside its assurance level", code);
}

// The scratch file "<cert>.tmp", written, flushed and synced: 0 or -9.
int WriteScratch(const std::string& scratch, const uint8_t* bytes, int32_t length)
{
  FILE* file = nullptr;
  File_AtomicStepReached(File_AtomicStep_Open);
  if (File_Open(&file, scratch.c_str(), "wb") != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "factory.cert: could not open the scratch file: %s", std::strerror(errno));
    return -9;
  }
  int rc = 0;
  File_AtomicStepReached(File_AtomicStep_Write);
  if (File_WriteAll(file, bytes, length) != length) {
    VLOG(VLOG_LEVEL_ERR, kTag, "factory.cert: short write to the scratch file");
    rc = -9;
  }
  if (rc == 0) {
    File_AtomicStepReached(File_AtomicStep_Flush);
    if (std::fflush(file) != 0) {
      VLOG(VLOG_LEVEL_ERR, kTag, "factory.cert: fflush failed: %s", std::strerror(errno));
      rc = -9;
    }
  }
  if (rc == 0) {
    File_AtomicStepReached(File_AtomicStep_Sync);
    if (fsync(fileno(file)) != 0) {
      VLOG(VLOG_LEVEL_ERR, kTag, "factory.cert: fsync failed: %s", std::strerror(errno));
      rc = -9;
    }
  }
  File_AtomicStepReached(File_AtomicStep_Close);
  std::fclose(file);
  if (rc != 0) File_Remove(scratch.c_str());
  return rc;
}

// Expiry of a Share certificate (wall-clock seconds): 0 none or not passed; -9 clock unknown;
// -8 passed.
int ShareExpiry(uint64_t expirySeconds)
{
  if (expirySeconds == 0) return 0;
  if (!g_SystemTimeMS_IsSet) return -9;
  return SystemTimeMS(nullptr) / 1000 >= expirySeconds ? -8 : 0;
}

// The pre-checks both share-certificate checks run; 0 with the device id.
int SharePreChecks(ComPublicKey* cert, uuid* deviceId)
{
  if (!cert || !cert->key) return -1;
  if (!cert->isSigned) return -2;
  uint8_t id[UUID_SIZE];
  if (OwnerTrust_Attest_GetDeviceSigner(nullptr, id) != 0) return -4;
  uuid_Set(deviceId, id);
  if (std::memcmp(cert->signerId.bytes, id, UUID_SIZE) != 0) return -3;
  if (cert->version < 3) return -6;
  if (cert->mail[0] == '\0') return -7;
  return 0;
}

void SyncCertFolder()
{
  File_AtomicStepReached(File_AtomicStep_FolderSync);
  const int fd = open(Platform_Path(ComKey_CertsFolder).c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

int OwnerTrust_Attest_Initialize()
{
  OwnerTrust_Attest_Dispose();
  g_Attest.initialised = 1;
  if (const int rc = LoadKey(); rc != 0) {
    g_Attest.selfCheck = rc;
    LogOutsideAssurance(rc);
    return rc;
  }
  const int rc = SelfCheck();
  RecordSelfCheck(rc);
  if (rc != 0) LogOutsideAssurance(rc);
  return rc;
}

void OwnerTrust_Attest_Dispose()
{
  ComPrivateKey_DisposePtr(&g_Attest.key);
  DropCert();
  g_Attest = OwnerTrustAttest{};
}

int OwnerTrust_Attest_IsValid() { return g_Attest.valid; }

int OwnerTrust_Attest_SelfCheckResult() { return g_Attest.initialised ? g_Attest.selfCheck : -2; }

int OwnerTrust_Attest_GetCertBytes(const uint8_t** bytes, int32_t* length)
{
  if (!bytes || !length) return -1;
  if (!g_Attest.valid || !g_Attest.cert || g_Attest.certLength <= 0) return -2;
  *bytes = g_Attest.cert;
  *length = g_Attest.certLength;
  return 0;
}

int OwnerTrust_Attest_GetDeviceId(uint8_t* id)
{
  if (!id) return -1;
  ComID_Pack(&g_VornCore.deviceId, id);
  return std::any_of(id, id + UUID_SIZE, [](uint8_t b) { return b != 0; }) ? 0 : -2;
}

int OwnerTrust_Attest_GetDeviceSigner(ComKey** key, uint8_t* id)
{
  if (!key && !id) return -1;
  // The id is this device's only while its key pair is there to sign for it.
  if (LoadKey() != 0) return -7;
  ComKey* unlocked = ComPrivateKey_SoftUnlock(g_Attest.key);
  if (!unlocked) return -7;
  if (key) *key = unlocked;
  if (id) std::memcpy(id, g_Attest.deviceId.bytes, UUID_SIZE);
  return 0;
}

int OwnerTrust_Attest_SignChallenge(const uint8_t* challenge, size_t length, uint8_t* signature, size_t* capacity)
{
  if (!challenge || !ChallengeLengthOk(length) || !signature || !capacity || *capacity == 0) return -1;
  ComKey* key = nullptr;
  if (OwnerTrust_Attest_GetDeviceSigner(&key, nullptr) != 0) return -7;
  Transcript transcript{};
  const size_t n = BuildTranscript({challenge, length}, g_Attest.deviceId.bytes, transcript);
  const int rc = n == 0 ? -1 : ComKey_CreateSignature(key, transcript.data(), n, signature, capacity);
  if (rc != 0) {
    VLOG(VLOG_LEVEL_WRN, kTag, "Attestation challenge: signing failed (%i)", rc);
    return -8;
  }
  return 0;
}

int OwnerTrust_Attest_VerifyChallenge(ComPublicKey* publicKey, const uint8_t* deviceId, const uint8_t* challenge,
                                      size_t length, const uint8_t* signature, size_t signatureLength)
{
  if (!ComPublicKey_IsValid(publicKey) || !deviceId || !challenge || !ChallengeLengthOk(length) || !signature ||
      signatureLength == 0)
    return -1;
  Transcript transcript{};
  const size_t n = BuildTranscript({challenge, length}, deviceId, transcript);
  return ComKey_VerifySignature(publicKey->key, transcript.data(), n, signature, signatureLength) == 0 ? 0 : -8;
}

int OwnerTrust_Attest_GetDevicePublicKey(uint8_t* out, size_t* capacity)
{
  if (!out || !capacity || *capacity == 0) return -1;
  ComPublicKey* record = nullptr;
  const int loaded = ComPublicKey_InitializePtr(DeviceIdText().c_str(), ComKey_KeyType_Device, &record);
  if (loaded != 1 || !ComPublicKey_IsValid(record)) {
    VLOG(VLOG_LEVEL_ERR, kTag, "factory.pubkey: device public key unavailable (%i)", loaded);
    ComPublicKey_DisposePtr(&record);
    return -7;
  }
  const int written = ComPublicKey_ToBytes(record, out, capacity);
  ComPublicKey_DisposePtr(&record);
  return written < 0 ? -3 : 0;
}

int OwnerTrust_Attest_StoreCert(const uint8_t* bytes, int32_t length)
{
  if (!bytes || length < 1 || length > static_cast<int32_t>(OwnerTrust_Attest_CERT_MAX)) return -1;
  if (!g_Attest.initialised || !g_Attest.key) return -7;
  if (const int rc = CheckCert(bytes, length); rc != 0) return rc;

  ComKey_CreateKeyStore();
  const std::string path = CertPath();
  const std::string scratch = path + ".tmp";
  if (WriteScratch(scratch, bytes, length) != 0) return -9;
  File_Remove(path.c_str());
  File_AtomicStepReached(File_AtomicStep_Rename);
  if (File_Rename(scratch.c_str(), path.c_str()) != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "factory.cert: could not promote the scratch file: %s", std::strerror(errno));
    return -9;
  }
  SyncCertFolder();
  File_AtomicStepReached(File_AtomicStep_Done);

  const int rc = SelfCheck();
  RecordSelfCheck(rc);
  if (rc != 0) VLOG(VLOG_LEVEL_ERR, kTag, "❌ factory.cert stored but the self-check refused it (%i)", rc);
  return rc;
}

int OwnerTrust_Attest_LoadCert(ComPublicKey* key)
{
  if (!key) return -1;
  const std::string text = DeviceIdText();
  uuid id{};
  if (text.empty() || uuid_Parse(&id, text.c_str()) != 0) return -2;
  FILE* file = nullptr;
  if (File_Open(&file, ComPublicKey_GetPath(id.text), "rb") != 0) return -2;
  const int32_t size = File_GetSize(file);
  if (size < 1 || size > static_cast<int32_t>(OwnerTrust_Attest_CERT_MAX)) {
    VLOG(VLOG_LEVEL_WRN, kTag, "Device cert has an impossible size (%u bytes)", static_cast<unsigned>(size));
    File_Close(file);
    return -3;
  }
  uint8_t bytes[OwnerTrust_Attest_CERT_MAX];
  const size_t got = File_Read(file, bytes, static_cast<size_t>(size));
  File_Close(file);
  if (got != static_cast<size_t>(size)) {
    VLOG(VLOG_LEVEL_WRN, kTag, "Short read on the device cert (%i of %u)", static_cast<int>(got),
         static_cast<unsigned>(size));
    return -3;
  }
  if (const int rc = OwnerTrust_Key_FromBlob(key, bytes, size); rc < 0) {
    VLOG(VLOG_LEVEL_WRN, kTag, "Device cert does not parse (%i)", rc);
    return -3;
  }
  return 0;
}

int OwnerTrust_VerifyShareCertWith(ComPublicKey* cert, ComPublicKey* devicePublicKey)
{
  uuid device;
  if (const int rc = SharePreChecks(cert, &device); rc != 0) return rc;
  if (!ComPublicKey_IsValid(devicePublicKey) || std::memcmp(devicePublicKey->id.bytes, device.bytes, UUID_SIZE) != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Share cert: device public key (%s) not supplied — cannot verify", device.text);
    return -4;
  }
  // Signature checks count as key work for the file-system guard.
  ++g_WStackRun_HostDepth;
  const int verified = ComPublicKey_Verify(cert, devicePublicKey->key);
  --g_WStackRun_HostDepth;
  if (verified != 0) {
    VLOG(VLOG_LEVEL_WRN, kTag, "Share cert %s: device-signature verify rejected (%i)", cert->id.text, verified);
    return -5;
  }
  if (cert->keyType != ComKey_KeyType_Share) {
    VLOG(VLOG_LEVEL_WRN, kTag, "Share cert %s: keyType %u is not Share", cert->id.text, unsigned(cert->keyType));
    return -11;
  }
  return ShareExpiry(cert->time);
}

int OwnerTrust_VerifyShareCert(ComPublicKey* cert)
{
  uuid device;
  if (const int rc = SharePreChecks(cert, &device); rc != 0) return rc;
  ComPublicKey* own = nullptr;
  if (ComPublicKey_InitializePtr(device.text, 0, &own) != 1 || !ComPublicKey_IsValid(own)) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Share cert: device public key (%s) unavailable — cannot verify", device.text);
    ComPublicKey_DisposePtr(&own);
    return -4;
  }
  const int rc = OwnerTrust_VerifyShareCertWith(cert, own);
  ComPublicKey_DisposePtr(&own);
  return rc;
}
