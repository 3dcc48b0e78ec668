// Binding a share recipient's key: the device keeps one certificate per recipient,
// "/etc/vorn/certs/<uuid>.public", and checks the recipient's signed requests with it. A
// recipient hands over either an identity certificate (an owner-class key the master key
// certified for its own uuid), kept as it is, or a plain key, which this device signs as a
// Share certificate (key type 4, the grant's mail, the grant's expiry). Either way the key
// proves possession by signing the recipient uuid followed by its own RSAPublicKey DER.
//
// A Share certificate's mail is unverified until a mail certificate from the key server,
// "/etc/vorn/certs/<uuid>.mail" (the same key, certified by the master key), confirms it;
// verified mails receive the device's alarm mails.
//
// Uuid arguments are 16 bytes; results are the share codes of OwnerTrust_Share.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Libs/Communication/ComPublicKey.h"
#include "Libs/OwnerTrust/OwnerTrust_Share.h"

// A recipient enrolls within this many seconds after the grant's issuedAt.
constexpr uint64_t OwnerTrust_Share_ENROLL_WINDOW_S = 604800;
// Largest certificate file read back.
constexpr size_t OwnerTrust_Share_CERT_READ_MAX = 4096;
// Largest public key byte form compared or proven.
constexpr size_t OwnerTrust_Share_PUBLIC_FORM_MAX = 512;
// The mail to the first owner: at most 511 characters.
constexpr size_t OwnerTrust_Share_OWNER_MAIL_TEXT = 512;
constexpr const char* OwnerTrust_Share_OWNER_MAIL_SUBJECT = "A shared user now receives alarms";

// Told after this device signed a plain key as a recipient's Share certificate, whose mail
// certificate is then to be fetched; OwnerTrust_Initialize sets it to
// OwnerTrust_CloudSync_KickShareSync. Null: nobody is told.
using OwnerTrust_Share_IssuedFn = void (*)();
void OwnerTrust_Share_SetIssuedCallback(OwnerTrust_Share_IssuedFn fn);

// Enrollment against a live grant naming the recipient uuid: 0 bound; -1 bad arguments, a
// key that does not parse, a signed owner-class key of another uuid; -4 an identity
// certificate that does not chain, or no possession; -8/-9 an identity certificate expired /
// clock unknown; -15 not signed or not saved; -17 no live grant names the uuid; -18 later
// than 7 days after issuedAt (or clock unknown); -19 a valid certificate is bound already;
// -21 the recipient is an owner.
int OwnerTrust_Share_Enroll(const uint8_t* recipientId, const uint8_t* key, size_t keyLength, const uint8_t* selfSig,
                            size_t sigLength);
// A grant and its recipient's binding in one step (no 7-day limit): 0, the codes of grant
// validation and install, or those of Enroll. A grant that is not committed takes the
// certificate just written with it, unless an identity certificate was on file before.
int OwnerTrust_Share_RegisterShare(const uint8_t* grant, size_t grantLength, const uint8_t* key, size_t keyLength,
                                   const uint8_t* selfSig, size_t sigLength);

// 1 for a signed owner-class key of that uuid (non-zero) that chains to the master key.
int OwnerTrust_Share_IsIdentityCert(ComPublicKey* key, const uint8_t* id);
// 1 when the grant's recipient has a bound certificate: a Share certificate of this device
// or its identity certificate.
int OwnerTrust_Share_IsEnrolled(const ShareGrant* grant);
// 1 with the recipient's verified mail; 0 none; -1 bad arguments; -2 does not fit; -3 no
// memory.
int OwnerTrust_Share_GetVerifiedMail(const ShareGrant* grant, char* out, size_t outLength);
// 1 when the uuid has a mail certificate file, or its bound certificate is a signed
// owner-class key of format 3 or higher for that uuid; else 0.
int OwnerTrust_Share_HasMailCert(const uint8_t* id);
// From grant index *cursor on: 1 with the next recipient uuid (not expired, bound, no mail
// certificate) and *cursor past it; 0 at the end; -1 bad arguments.
int OwnerTrust_Share_NextUnverifiedMail(int* cursor, uint8_t* outId);
// Stores a mail certificate fetched from the key server: 0 stored (or not needed: the
// recipient holds an identity certificate); -1 invalid; -4 not a master-signed share-mail
// certificate or another key than the bound one; -15 not saved; -17 no grant or no bound
// certificate for its id.
int OwnerTrust_Share_StoreMailCert(ComPublicKey* cert);
