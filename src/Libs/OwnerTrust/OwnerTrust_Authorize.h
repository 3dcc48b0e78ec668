// The authorisation gate: every request is admitted or refused by one rule over the device's
// ownership state, the request's validated signer and its scope.
//
//   state        scope 0                          scope 1 or 2                  other
//   Unowned      everybody, unsigned included     refused                       refused
//   Pending      known signers                    refused                       refused
//   Verified     known signers                    owners that are Verified      refused
//
// Known: an owner (any state), the holder of a live share grant, or a signer the rights text
// grants at least one permission (any granted letter). The unsigned (all-zero) signer is
// never known. While the ownership record is failed closed every request is refused.
//
// The layers below ownership reach these decisions, and the owner keys the ownership record
// pins (OwnerTrust_GetPinnedSignerKey), through the gate's slots (Libs/Gate), which
// OwnerTrust_Initialize fills (OwnerTrust_InstallGate).
#pragma once

#include <cstdint>

#include "Libs/Communication/ComMessage.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/Gate.h"

// What a request may do.
enum OwnerTrustScope : int {
  OwnerTrust_Scope_USER = Gate_Scope_USER,      // ordinary request
  OwnerTrust_Scope_OWNER = Gate_Scope_OWNER,    // owner-only request
  OwnerTrust_Scope_OWNER2 = Gate_Scope_OWNER2,  // owner-only, as 1
};

// A denial line is written at most once per this period (monotonic ms).
constexpr uint64_t OwnerTrust_DENIAL_LOG_MS = 1000;

// 1 admitted, 0 refused (also for no message). Refusals are logged rate-limited:
// "Denied: signer %s, scope %i, ownership state %i, method %s, src %s%s%s".
int OwnerTrust_AuthorizeMessage(const ComMessage* message, int scope);
// The same decision for a 16-byte signer (null: unsigned); not logged.
int OwnerTrust_Authorize(const uint8_t* signer, int scope);
// 0 for any scope but 0, else 1 when a live share grant admits the signer.
int OwnerTrust_Share_Authorizes(const uint8_t* signer, int scope);
// 1 when the key is a master-signed owner-class identity certificate (format 3, signed) of a
// signer who is no owner but holds a live share grant, else 0.
int OwnerTrust_IsLiveGrantIdentity(ComPublicKey* key);
// Fills the gate's slots with this module's decisions (OwnerTrust_AuthorizeMessage,
// OwnerTrust_IsLiveGrantIdentity) and the record's owners and pinned keys
// (OwnerTrust_IsOwnerUuid, OwnerTrust_GetPinnedSignerKey).
void OwnerTrust_InstallGate();
