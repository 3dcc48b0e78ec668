// Ownership gate and owner-key lookups, as the message stack and the services call them.
//
// Stand-in until the ownership store is built: the device is unowned, so the gate admits
// every request of scope 0 and refuses scopes 1 and 2, and no uuid is an owner. Tests can
// make the gate admit or refuse everything and can register owners with pinned keys. The
// ownership subsystem replaces this module whole.
#pragma once

#include <cstdint>

#include "Libs/Communication/ComKey.h"
#include "Libs/Communication/ComMessage.h"

// Request scopes of the gate.
enum {
  OwnerTrust_Scope_USER = 0,   // owners, share holders, rights-text users; everyone while unowned
  OwnerTrust_Scope_OWNER = 1,  // owners only
  OwnerTrust_Scope_OWNER2 = 2, // owners only
};

// Decisions a test can force on the gate.
enum OwnerTrust_StandInMode {
  OwnerTrust_StandIn_UNOWNED = 0,  // scope 0 admitted, scopes 1 and 2 refused
  OwnerTrust_StandIn_ADMIT = 1,
  OwnerTrust_StandIn_REFUSE = 2,
};

// 1 when the message's sender may make a request of that scope, else 0 (also for no message).
int OwnerTrust_AuthorizeMessage(const ComMessage* message, int scope);
// Ownership state: 2 owned and verified, 1 owned but pending, else unowned.
int OwnerTrust_GetState();
// 1 when the 16-byte uuid is one of the device's owners, else 0.
int OwnerTrust_IsOwnerUuid(const uint8_t* uuid);
// The RSA public key pinned for an owner, or none; the key stays the module's.
ComKey* OwnerTrust_GetPinnedSignerKey(const uint8_t* uuid);
// 1 for owner-class key types (2 Owner, 3 Account, 5 Team), else 0.
int OwnerTrust_Key_IsOwnerType(int keyType);

// Test controls of the stand-in.
void OwnerTrust_StandIn_SetMode(OwnerTrust_StandInMode mode);
// Registers an owner with the DER form of its public key (nullptr: an owner without key material).
// 0, -1 the key does not parse.
int OwnerTrust_StandIn_AddOwner(const uint8_t* uuid, const uint8_t* der, size_t length);
void OwnerTrust_StandIn_Reset();
