// Owner keys and certificate chains: which key types count as owners, when a key is a
// certificate of the master key (ComPublicKey_SetMasterKeyPath), whether a certificate
// matches the key an owner claimed with, how an offered owner key is taken in, and the head
// of a stored PublicKeyBlob read without its signature. (Share certificates, signed by this
// device, are checked by OwnerTrust_Attest.)
//
// Every check here is pure: it changes no state and answers with a code.
//
// Codes of the master-chain checks (OwnerTrust_VerifyOwnerCert, ..ShareMailCert, ..DeviceCert):
//    0  a certificate of the master key with a key type of the predicate's set
//   -1  key null or holds no key          -7  mail missing (owner-class, share-mail)
//   -2  the key carries no signature      -8  expired (expiry in wall-clock ms)
//   -3  the signer is not the master key  -9  it has an expiry but the wall clock is not set
//   -4  master id or public key missing  -10  a device certificate carries a mail
//   -5  the signature does not verify    -11  key type outside the predicate's set
//   -6  format below 3
#pragma once

#include <cstddef>
#include <cstdint>

#include "Libs/Communication/ComPublicKey.h"
#include "Libs/uuid.h"

// Key types of format-3 blobs below this are checked against a predicate's set.
constexpr unsigned OwnerTrust_KEY_TYPE_LIMIT = 32;
// Largest public byte form of an RSA key compared by OwnerTrust_CertMatchesPending.
constexpr size_t OwnerTrust_RSA_PUBLIC_MAX = 512;

// The head of a blob (OwnerTrust_Key_Peek).
struct OwnerTrustKeyInfo {
  uint8_t format;  // 1..3
  uuid id;
  char mail[ComKey_MailMax + 1];
  uint8_t keyType;   // 0 below format 3
  uint8_t isSigned;  // 1 when the blob carries a signature block
};

// 1 for the owner class (2 Owner, 3 Account, 5 Team), else 0.
int OwnerTrust_Key_IsOwnerType(int keyType);

// Certificates of the master key: owner-class (2, 3, 5 with a mail), share-mail (2, 3, 4,
// 5 with a mail) and device (1 without a mail).
int OwnerTrust_VerifyOwnerCert(ComPublicKey* key);
int OwnerTrust_VerifyShareMailCert(ComPublicKey* key);
int OwnerTrust_VerifyDeviceCert(ComPublicKey* key);

// 1 when the certificate is for the same id, mail (exact text) and RSA key as the pending
// key, else 0.
int OwnerTrust_CertMatchesPending(ComPublicKey* cert, ComPublicKey* pendingKey);

// Parses and checks an offered owner key into `key` (an initialised record). 0; -1 null
// arguments, length <= 0 or nothing parsed; -2 the blob does not parse; -3 format below 3;
// -4 signed while acceptSigned is 0; -5 no mail; -6 not a 2048-bit key; -7 the id is all
// zero or the master's; -8 key type not owner-class.
int OwnerTrust_Key_ParseOwnerKey(ComPublicKey* key, const uint8_t* bytes, int length, int acceptSigned);
int OwnerTrust_Key_ParseUnsignedOwnerKey(ComPublicKey* key, const uint8_t* bytes, int length);

// Reads the head of a blob without checking its signature. 0 and the info (zeroed first);
// -1 null arguments or fewer than 5 bytes; -2 format 0 or above 3; -3 the declared size does
// not fit; -4 CRC mismatch; -10 a field runs past the declared size; -11 a format-3 blob with
// a mail longer than 64 bytes.
int OwnerTrust_Key_Peek(const uint8_t* bytes, int length, OwnerTrustKeyInfo* info);

// ComPublicKey_ToBytes (length: capacity in, written out); -1 for null arguments.
int OwnerTrust_Key_ToBlob(ComPublicKey* key, uint8_t* out, size_t* length);
// ComPublicKey_FromBytes; -1 for null arguments or length <= 0.
int OwnerTrust_Key_FromBlob(ComPublicKey* key, const uint8_t* bytes, int length);
