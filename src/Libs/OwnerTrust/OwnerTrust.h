// The ownership record: up to eight owners, each known by the uuid of an owner-class public
// key, with the device's derived ownership state, the shares and rights regions, the 64-byte
// module state and the sequence of the last record written to flash (OwnerTrust_Store).
//
// Every change works on a snapshot, is written to flash at once and is undone in memory when
// the write fails; the few changes that stay in memory after a failed write (a downgrade,
// the module state, the fresh record at start, a failed self-heal) are written again by
// OwnerTrust_Work 5 s, 10 s, 20 s ... at most 320 s apart.
//
// A stored record that may exist but was not read or adopted leaves the layer failed closed:
// the load failed (no memory, a copy that could not be opened or read, a damaged primary with
// no owned copy left; OwnerTrust_Store_Load), or the loaded record could not be adopted. The
// device then runs Unowned from RAM without writing anything, the gate refuses every request
// and the enrollment window does not open, until a later start adopts a record or
// OwnerTrust_Reset empties the store.
//
// Uuid arguments are 16 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Libs/Communication/ComPublicKey.h"
#include "Libs/OwnerTrust/OwnerTrust_Record.h"
#include "Libs/OwnerTrust/OwnerTrust_Store.h"
#include "Libs/uuid.h"

// Flags of OwnerTrust_ReplaceOwnerKeyEx.
enum : int {
  OwnerTrust_Replace_DROP_REGIONS = 1,  // the shares and rights regions go with the change
  OwnerTrust_Replace_LAND_PENDING = 2,  // a signature that does not verify lands Pending
};

// Write retries: the first after 5000 ms, doubling with each failure, at most 320000 ms.
constexpr uint64_t OwnerTrust_RETRY_BASE_MS = 5000;
constexpr uint64_t OwnerTrust_RETRY_CAP_MS = 600000;
constexpr uint8_t OwnerTrust_RETRY_STEPS = 7;
// A key is serialised into this many bytes at most.
constexpr size_t OwnerTrust_KEY_BUFFER = 1024;
// Removals of one certificate purge.
constexpr int OwnerTrust_PURGE_MAX = 256;

// Taken before each change.
struct OwnerTrustSnapshot {
  uint8_t ownerCount;
  OwnerTrustOwner owners[OwnerTrust_MAX_OWNERS];
  uint8_t* shares;
  uint16_t sharesLength;
  uint8_t* rights;
  uint16_t rightsLength;
  int32_t saveError;
  uint64_t retryDeadline;
};

// What OwnerTrust_GetOwner reports.
struct OwnerTrustOwnerInfo {
  uuid id;
  int32_t state;
  uint8_t keyType;
  char mail[ComKey_MailMax + 1];  // from the authorising blob's head; empty when unreadable
};

// Empties the record, then loads the newest valid store copy and adopts it (the load step of
// OwnerTrust_Initialize). 0; -1 failed closed, nothing written: the load failed or the loaded
// record could not be adopted; -2 no copy stored and the fresh Unowned record not written
// either (retried by OwnerTrust_Work).
int OwnerTrust_Load();
// Retries a pending write: the time it wants to run again, or 0.
uint64_t OwnerTrust_Work(uint64_t now);
// When OwnerTrust_Work next has something to do: now, the retry time, or UINT64_MAX.
uint64_t OwnerTrust_WorkDue(uint64_t now);
// Frees every blob and zeroes the record; drops the pinned keys.
void OwnerTrust_Dispose();

// Queries.
OwnerTrustState OwnerTrust_GetState();
int OwnerTrust_IsOwned();
int OwnerTrust_OwnerCount();
// Index of the owner; -1 none, null or the all-zero uuid.
int OwnerTrust_FindOwner(const uint8_t* id);
// 0 and owner 0's id; -1 output null or no owner.
int OwnerTrust_GetOwnerId(uuid* out);
// 0 and the owner's info (zeroed first); -1 output null or index out of range.
int OwnerTrust_GetOwner(int index, OwnerTrustOwnerInfo* out);
// The owner's authorising blob parsed into a new record the caller disposes
// (ComPublicKey_DisposePtr): 0; -1 index out of range; -2 output null; -3 no memory; -4 the
// blob does not parse.
int OwnerTrust_GetOwnerKey(int index, ComPublicKey** out);
// The same for owner 0's cert blob (-1 when owner 0 has none) and key blob (-1 none).
int OwnerTrust_GetOwnerCert(ComPublicKey** out);
int OwnerTrust_GetPendingKey(ComPublicKey** out);
// The stored rights region and its length (NUL included); (null, 0) when none.
void OwnerTrust_GetRights(const char** data, uint16_t* length);
// Copies the 64 module-state bytes: 1 present, 0 not, -1 null output.
int OwnerTrust_GetModuleState(uint8_t* out);

// Pinned signer keys, which the gate checks owner signatures with.
// 1 when the 16-byte uuid is an owner's id, else 0 (0 for the all-zero uuid).
int OwnerTrust_IsOwnerUuid(const uint8_t* id);
// The RSA key of the owner with this id, parsed once from its authorising blob and reused
// while that blob is unchanged; null when the uuid is no owner or its key material is
// missing or unusable. The key stays the record's, valid until the owner list changes.
ComKey* OwnerTrust_GetPinnedSignerKey(const uint8_t* id);
// Drops all eight pins; every change of the owner list does so too.
void OwnerTrust_Authorize_InvalidatePin();
// Counts the changes of the owner list (adds, promotions, downgrades, key replacements,
// removals, resets); it only moves, so a view built on the owners rebuilds when it differs
// from the count the view was built at.
uint32_t OwnerTrust_OwnerChanges();

// The change listener: called with (context, 0) after grants, tombstones, bound or mail
// certificates or owners changed. One listener at most; null removes it.
using OwnerTrust_Share_ChangeFn = void (*)(void* context, int what);
void OwnerTrust_Share_SetChangeCallback(OwnerTrust_Share_ChangeFn fn, void* context);
// Tells the change listener that owners, grants or certificates changed.
void OwnerTrust_Share_NotifyChange();

// Changes; each is written at once.
// 0; -1 key null, invalid or with a zero id; -3 already an owner; -4 key type refused;
// -5 serialisation failed or no memory; -6 signed but not chaining to the master key; -7 the
// list is full; -8 not written (rolled back).
int OwnerTrust_AddOwner(ComPublicKey* key);
// Claim of an unowned device. 0; -1 key null, invalid or zero id; -2 already owned; -4 the
// key is signed, or any other refusal; -5 serialisation failed; -6 not written (rolled back).
int OwnerTrust_SetPendingOwner(ComPublicKey* key);
// Promotion with a certificate. 0; -1 cert null or invalid; -2 no owner, or that owner is
// not Pending; -3 no owner has the cert's id; -4 unsigned; -5 serialisation failed; -6 not
// written (rolled back).
int OwnerTrust_SetVerifiedOwner(ComPublicKey* cert);
// 0; -1 no such owner or key refused (-4 for its type); -3 the key's id is another owner's;
// -5 serialisation or normalisation failed; -6 signed but not chaining (without
// OwnerTrust_Replace_LAND_PENDING); -8 not written (rolled back).
int OwnerTrust_ReplaceOwnerKeyEx(const uint8_t* id, ComPublicKey* key, int flags);
int OwnerTrust_ReplaceOwnerKey(const uint8_t* id, ComPublicKey* key);
// 0; -1 not an owner or not Verified; else the write's error (the change stays, retried).
int OwnerTrust_DowngradeOwner(const uint8_t* id);
// 0; -1 not an owner; -5 normalisation failed (rolled back); -8 not written (rolled back).
int OwnerTrust_RemoveOwner(const uint8_t* id);
// Length 0 means no region. 0; -1 bytes null with length > 0; -5 no memory; -6 not written
// (old region kept). Rights: -2 length above 1024.
int OwnerTrust_SetSharesRegion(const uint8_t* bytes, uint16_t length);
int OwnerTrust_SetRightsRegion(const uint8_t* bytes, uint16_t length);
// The write's result (a failure stays in memory and is retried); -1 for null.
int OwnerTrust_SetModuleState(const uint8_t* bytes64);
// Empties the record and its store: 0, else the store reset's error with memory untouched.
int OwnerTrust_Reset();
// Removes the files of "/etc/vorn/certs" that are neither the device's own nor
// "commissioning." files: the number removed (0..256); -1 no device id; -2 the folder cannot
// be read; -3 the first removal failed.
int OwnerTrust_PurgeForeignCerts();
