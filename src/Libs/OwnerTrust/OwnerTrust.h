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
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/uuid.h"

// Request scopes of the gate.
enum {
  OwnerTrust_Scope_USER = 0,    // owners, share holders, rights-text users; everyone while unowned
  OwnerTrust_Scope_OWNER = 1,   // owners only
  OwnerTrust_Scope_OWNER2 = 2,  // owners only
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

// Start-up and main-loop steps of the ownership layer. The stand-in keeps nothing on
// disk: every one succeeds and has nothing to do.
int OwnerTrust_Initialize();
int OwnerTrust_CloudSync_BootVerify();  // 0: not owned
int OwnerTrust_Attest_Initialize();
void OwnerTrust_Factory_Initialize();
int OwnerTrust_Share_Initialize();
uint64_t OwnerTrust_Work(uint64_t now);            // next retry time, 0 none
uint64_t OwnerTrust_CloudSync_Work(uint64_t now);  // next due time, 0 none
void OwnerTrust_UM_Work(uint64_t now);
// Push-button listener of the enrollment window.
void OwnerTrust_UM_ButtonTrampoline(void* user, int pressCount, uint64_t firstPressMS);
int OwnerTrust_UM_IsOpen();
// Closes the enrollment window with a reason (2: factory reset); the stand-in has none open.
void OwnerTrust_UM_Close(int reason);
// Empties the ownership record (unowned): 0.
int OwnerTrust_Reset();
// Removes the foreign certificate files: the number removed (the stand-in keeps none: 0).
int OwnerTrust_PurgeForeignCerts();

// What the core reports about ownership.
struct OwnerTrust_OwnerInfo {
  uuid id;
  int state;  // 1 pending, 2 verified
  uint8_t keyType;
  char mail[65];
};
// 0 and the first owner's UUID; -1 no owner.
int OwnerTrust_GetOwnerId(uuid* out);
int OwnerTrust_OwnerCount();
// 0 and the owner at index; -1 out of range.
int OwnerTrust_GetOwner(int index, OwnerTrust_OwnerInfo* out);
// Bit mask: 1 multi-owner, 2 owner add over session, 4 reset required for a new owner, 8 transfer.
int OwnerTrust_Module_Capabilities();
int OwnerTrust_CloudSync_GetDeniedCerts();
// The stored rights text and its length counting the NUL (none: nullptr, 0).
void OwnerTrust_GetRights(const char** text, uint16_t* length);
// 0 stored; -1 malformed; -2 1024 characters or more; other negative: not stored.
int OwnerTrust_Rights_SetString(const char* text);
// Verified share recipients' mails joined with ";": 0; -2 does not fit (emptied); -1 bad arguments.
int OwnerTrust_Share_GetVerifiedMailList(char* text, size_t size);
// 0 and the first owner's certificate (the caller disposes it); negative without one.
int OwnerTrust_GetOwnerCert(ComPublicKey* out);

// 1 when a live share grant names the 16-byte uuid as recipient; the stand-in keeps no
// grants: 0.
int OwnerTrust_Share_RecipientHasLiveGrant(const uint8_t* uuid);
// 0 when the record passes the owner-certificate check; the stand-in: 0 for a record of a
// registered owner whose signature verifies with the master key, else -1.
int OwnerTrust_VerifyOwnerCert(ComPublicKey* record);

// Test controls of the stand-in.
void OwnerTrust_StandIn_SetMode(OwnerTrust_StandInMode mode);
// Registers an owner with the DER form of its public key (nullptr: an owner without key material).
// 0, -1 the key does not parse.
int OwnerTrust_StandIn_AddOwner(const uint8_t* uuid, const uint8_t* der, size_t length);
void OwnerTrust_StandIn_Reset();
// The next results of OwnerTrust_Rights_SetString (0 stores the text).
void OwnerTrust_StandIn_SetRightsResult(int result);
