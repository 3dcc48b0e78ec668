// The ownership record's types: the device's ownership state, an owner slot and the record in
// memory (g_OwnerTrust). The store reads and writes its sequence and pending write; every other
// change goes through OwnerTrust (OwnerTrust.h), which defines it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Libs/uuid.h"

constexpr size_t OwnerTrust_MODULE_STATE = 64;  // module state bytes
constexpr int OwnerTrust_MAX_OWNERS = 8;

// The device's ownership state, derived from the owners.
enum OwnerTrustState : int {
  OwnerTrust_State_UNOWNED = 0,   // no owner
  OwnerTrust_State_PENDING = 1,   // owners, none Verified
  OwnerTrust_State_VERIFIED = 2,  // at least one owner Verified
};

// One owner's state.
enum : int {
  OwnerTrust_Owner_PENDING = 1,   // key held, not certified by the master key
  OwnerTrust_Owner_VERIFIED = 2,  // a master-signed certificate held
};

// One owner slot.
struct OwnerTrustOwner {
  uuid id;  // never all zero; unique in the list
  int32_t state;
  uint8_t keyType;  // of the authorising blob; 0 when it cannot be read
  uint8_t* key;     // PublicKeyBlob, 1..1024 bytes
  uint16_t keyLength;
  uint8_t* cert;  // owner 0 only: the master-signed certificate
  uint16_t certLength;
};

struct OwnerTrustRecord {
  uint8_t initialised;
  uint64_t sequence;
  uint8_t moduleStatePresent;
  uint8_t moduleState[OwnerTrust_MODULE_STATE];
  uint8_t ownerCount;
  OwnerTrustOwner owners[OwnerTrust_MAX_OWNERS];
  uint8_t* shares;
  uint16_t sharesLength;
  uint8_t* rights;  // rights text with its NUL
  uint16_t rightsLength;
  int32_t saveError;       // the failed write still to be retried, 0 none
  uint64_t retryDeadline;  // monotonic ms; 0 = at the next pass
  uint8_t failureCount;    // consecutive failed retries
  uint8_t failedClosed;    // a stored record was not read or could not be adopted
};

extern OwnerTrustRecord g_OwnerTrust;
