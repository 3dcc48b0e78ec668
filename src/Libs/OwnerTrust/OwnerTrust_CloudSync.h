// Owner verification with the key server. An owner that claimed the device with an unsigned
// key is Pending; once its account is confirmed, the key server holds a master-signed
// certificate of that key. This module asks for the certificates of Pending owners with
// "GetPublicKey" on the auth client's encrypted session, promotes an owner whose certificate
// chains to the master key and is exactly the certificate of the key it claimed with, and
// fetches the mail certificates of share recipients for the share layer. At start it checks
// the certificates of Verified owners again and downgrades those that no longer verify.
//
// "GetPublicKey" request body: u8 version 1, the 16-byte id asked for; time-out 4000 ms,
// 4 tries, one request outstanding at a time. Reply body: u8 version 1, i8 status (0 found),
// then the certificate as a PublicKeyBlob (all remaining bytes, 1..1024). The reply handler
// only stages the certificate; the next pass of OwnerTrust_CloudSync_Work processes it.
//
// Polls: the first 30000 ms after a poll becomes possible, 10000 ms between the requests of
// one round, 900000 ms after a round ends or a request could not be sent.
#pragma once

#include <cstdint>

#include "Libs/Communication/ComPublicKey.h"

constexpr uint8_t OwnerTrust_CloudSync_VERSION = 1;
constexpr uint64_t OwnerTrust_CloudSync_TIMEOUT_MS = 4000;
constexpr int OwnerTrust_CloudSync_TRIES = 4;
constexpr uint64_t OwnerTrust_CloudSync_FIRST_POLL_MS = 30000;
constexpr uint64_t OwnerTrust_CloudSync_NEXT_REQUEST_MS = 10000;
constexpr uint64_t OwnerTrust_CloudSync_ROUND_PAUSE_MS = 900000;
constexpr uint16_t OwnerTrust_CloudSync_CERT_MAX = 1024;

// Re-verification at start: 1 every Verified owner re-verified; 0 the device is not Verified;
// -1 at least one owner was downgraded; -2 some certificates wait for the wall clock (checked
// again by OwnerTrust_CloudSync_Work once it is set).
int OwnerTrust_CloudSync_BootVerify();
// One pass: the next poll time (monotonic ms), or 0 when none is scheduled.
uint64_t OwnerTrust_CloudSync_Work(uint64_t now);
// When OwnerTrust_CloudSync_Work next has something to do: now for a staged reply, a deferred
// re-verification whose clock is set or state to reset, else the next poll, or UINT64_MAX.
uint64_t OwnerTrust_CloudSync_Due(uint64_t now);
// Certificates refused because they named no owner or did not match the pending key.
int OwnerTrust_CloudSync_GetDeniedCerts();
// Schedules a new share-mail round on the next pass.
void OwnerTrust_CloudSync_KickShareSync();
// Drops the staged certificate and clears every poll time, cursor and flag.
void OwnerTrust_CloudSync_Dispose();
// The promotion rule: 0 promoted; -1 the device is unowned or the owner is not Pending;
// -2 null cert or it does not chain to the master key; -3 refused: no such owner or no match
// with the pending key (both counted as denied), or no readable pending key; -4 the promotion
// could not be written (the owner stays Pending, asked again next round).
int OwnerTrust_PromotePendingWithCert(ComPublicKey* cert);
