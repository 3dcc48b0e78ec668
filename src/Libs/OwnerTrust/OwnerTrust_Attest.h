// Device attestation: the controller's own RSA key pair (its key records under the device id)
// and its device certificate, a PublicKeyBlob of key type 1 without mail signed by the master
// key, kept as the device's public key file "/etc/vorn/certs/<device id>.public".
//
// The private key is loaded once, on first need, and stays until dispose. At start the stored
// certificate is checked to be genuine and to belong to this key pair; the enrollment
// protocol hands it to claimers, the share layer borrows the key to issue share certificates,
// and claimers' challenges are signed over the attestation transcript:
//
//    0  18  "VornCore-Attest-v1" (no NUL)
//   18   n  the challenge (16..64 bytes; the builder takes at most 94)
//   18+n 16  the device id, binary
//
// Signatures are ComKey_CreateSignature signatures (PKCS#1 v1.5 over a bare SHA-256).
//
// Codes:
//    0  done / the certificate is valid
//   -1  bad arguments (StoreCert: length outside 1..1024)
//   -2  no certificate: missing, empty or no device id (SelfCheckResult: not initialised)
//   -3  the certificate does not parse (LoadCert: impossible size or short read too;
//       GetDevicePublicKey: does not fit)
//   -4  it does not chain to the master key as a device certificate
//   -5  it names another device
//   -6  it is not for this device's key pair
//   -7  the device key is unavailable or locked (StoreCert: not initialised either)
//   -8  signing failed, or a signature does not verify
//   -9  the certificate file could not be written
//
// Share certificates are recipients' keys this device signed (key type 4, with a mail and an
// expiry in wall-clock seconds). Codes of their checks: -1 cert null or empty; -2 unsigned;
// -3 the signer is not this device; -4 this device's key pair or public key unavailable, or
// the supplied one is not this device's; -5 the signature does not verify; -6 format below 3;
// -7 no mail; -8 expired; -9 wall clock not set; -11 key type is not 4.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Libs/Communication/ComKey.h"
#include "Libs/Communication/ComPrivateKey.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/uuid.h"

constexpr const char* OwnerTrust_Attest_TRANSCRIPT_PREFIX = "VornCore-Attest-v1";
constexpr size_t OwnerTrust_Attest_PREFIX_SIZE = 18;
constexpr size_t OwnerTrust_Attest_CHALLENGE_MIN = 16;
constexpr size_t OwnerTrust_Attest_CHALLENGE_MAX = 64;
// The transcript builder's own bound on a challenge.
constexpr size_t OwnerTrust_Attest_TRANSCRIPT_CHALLENGE_MAX = 94;
constexpr size_t OwnerTrust_Attest_TRANSCRIPT_MAX =
    OwnerTrust_Attest_PREFIX_SIZE + OwnerTrust_Attest_TRANSCRIPT_CHALLENGE_MAX + UUID_SIZE;
// Largest certificate stored or read, and largest public key form compared.
constexpr size_t OwnerTrust_Attest_CERT_MAX = 1024;

struct OwnerTrustAttest {
  uint8_t initialised;
  uint8_t valid;  // 1 when the last self-check passed
  int32_t selfCheck;
  uuid deviceId;
  ComPrivateKey* key;  // unlocked, owned here
  uint8_t* cert;       // owned here
  int32_t certLength;
};

extern OwnerTrustAttest g_Attest;

// Start: loads the key and checks the stored certificate. 0 valid; -7 key; -2..-6 certificate.
// A failure is logged and the device runs without a valid certificate.
int OwnerTrust_Attest_Initialize();
// Disposes the key, frees the certificate bytes, zeroes the record.
void OwnerTrust_Attest_Dispose();
int OwnerTrust_Attest_IsValid();
// The last self-check result; -2 before initialisation.
int OwnerTrust_Attest_SelfCheckResult();
// 0 with the certificate bytes (still owned here); -1 null outputs; -2 not valid or none.
int OwnerTrust_Attest_GetCertBytes(const uint8_t** bytes, int32_t* length);
// 0 with this device's 16-byte id as the core holds it, without touching the key pair; -1 id
// null; -2 the core has no device identity yet (all zero).
int OwnerTrust_Attest_GetDeviceId(uint8_t* id);
// 0 with the device's RSA private key (owned here) and/or its 16-byte id; -1 both outputs
// null; -7 the key is unavailable or locked, also when only the id is asked for. Loads the
// key on first use.
int OwnerTrust_Attest_GetDeviceSigner(ComKey** key, uint8_t* id);
// Signs the transcript of the challenge (16..64 bytes). *capacity: room in, length out.
// 0; -1 bad arguments; -7 no unlocked key; -8 signing failed.
int OwnerTrust_Attest_SignChallenge(const uint8_t* challenge, size_t length, uint8_t* signature, size_t* capacity);
// 0 when the signature over the transcript built with that 16-byte device id verifies with
// the public key; -1 bad arguments; -8 it does not verify.
int OwnerTrust_Attest_VerifyChallenge(ComPublicKey* publicKey, const uint8_t* deviceId, const uint8_t* challenge,
                                      size_t length, const uint8_t* signature, size_t signatureLength);
// The device's public key record as a PublicKeyBlob. *capacity: room in, length out.
// 0; -1 bad arguments; -3 does not fit; -7 unavailable.
int OwnerTrust_Attest_GetDevicePublicKey(uint8_t* out, size_t* capacity);
// Checks and stores a new certificate through "<path>.tmp", then checks it again from flash.
// 0 stored and valid; -1 length outside 1..1024; -7 not initialised or no key; -3..-6
// refused (nothing written); -9 file error; else the self-check's code.
int OwnerTrust_Attest_StoreCert(const uint8_t* bytes, int32_t length);
// Reads and parses the stored certificate into the record. 0; -1 null; -2 no device id or no
// file; -3 impossible size, short read or no parse.
int OwnerTrust_Attest_LoadCert(ComPublicKey* key);

// A Share certificate issued by this device, checked with its stored public key record, or
// with a given public key record of this device.
int OwnerTrust_VerifyShareCert(ComPublicKey* cert);
int OwnerTrust_VerifyShareCertWith(ComPublicKey* cert, ComPublicKey* devicePublicKey);
