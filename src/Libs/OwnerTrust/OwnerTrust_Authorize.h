// The authorisation gate: every request is admitted or refused by one rule over the device's
// ownership state, the request's validated signer and its scope; the owner keys that the
// session layer checks owner signatures with are pinned here.
//
//   state        scope 0                          scope 1 or 2                  other
//   Unowned      everybody, unsigned included     refused                       refused
//   Pending      known signers                    refused                       refused
//   Verified     known signers                    owners that are Verified      refused
//
// Known: an owner (any state), the holder of a live share grant, or a signer the rights text
// grants at least one permission (any granted letter). The unsigned (all-zero) signer is
// never known. While the ownership record is failed closed every request is refused.
#pragma once

#include <cstdint>

#include "Libs/Communication/ComKey.h"
#include "Libs/Communication/ComMessage.h"

// What a request may do.
enum OwnerTrustScope : int {
  OwnerTrust_Scope_USER = 0,    // ordinary request
  OwnerTrust_Scope_OWNER = 1,   // owner-only request
  OwnerTrust_Scope_OWNER2 = 2,  // owner-only, as 1
};

// A denial line is written at most once per this period (monotonic ms).
constexpr uint64_t OwnerTrust_DENIAL_LOG_MS = 1000;

// 1 admitted, 0 refused (also for no message). Refusals are logged rate-limited:
// "Denied: signer %s, scope %i, ownership state %i, method %s, src %s%s%s".
int OwnerTrust_AuthorizeMessage(const ComMessage* message, int scope);
// The same decision for a 16-byte signer (null: unsigned); not logged.
int OwnerTrust_Authorize(const uint8_t* signer, int scope);
// 1 when the 16-byte uuid is an owner's id, else 0 (0 for the all-zero uuid).
int OwnerTrust_IsOwnerUuid(const uint8_t* id);
// The RSA key of the owner with this id, parsed once from its authorising blob and reused
// while that blob is unchanged; null when the uuid is no owner or its key material is
// missing or unusable. The key stays the gate's, valid until the owner list changes.
ComKey* OwnerTrust_GetPinnedSignerKey(const uint8_t* id);
// Drops all eight pins.
void OwnerTrust_Authorize_InvalidatePin();
// 0 for any scope but 0, else 1 when a live share grant admits the signer.
int OwnerTrust_Share_Authorizes(const uint8_t* signer, int scope);
