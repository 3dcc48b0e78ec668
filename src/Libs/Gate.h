// The gate: the record of function slots through which the layers below ownership ask
// whether a sender may do something. Ownership fills it at start-up (OwnerTrust_Initialize),
// the way a network interface's driver fills its record; the message stack, the auth client,
// the service framework, the push sessions and the point bus call it and include no
// ownership header. An empty slot refuses: with no ownership registered every request is
// denied, no signer is an owner and no key is pinned.
#pragma once

#include <cstdint>

struct ComKey;
struct ComMessage;
struct ComPublicKey;

// What a request may do (ownership names the same values OwnerTrust_Scope_*).
enum GateScope : int {
  Gate_Scope_USER = 0,    // ordinary request
  Gate_Scope_OWNER = 1,   // owner-only request
  Gate_Scope_OWNER2 = 2,  // owner-only, as 1
};

struct Gate {
  // 1 admitted, 0 refused (also for no message).
  int (*authorizeMessage)(const ComMessage* message, int scope);
  // The RSA key pinned for the owner with this 16-byte id, or null.
  ComKey* (*pinnedSignerKey)(const uint8_t* id);
  // 1 when the 16-byte id is an owner's, else 0.
  int (*isOwner)(const uint8_t* id);
  // 1 when the key is a master-signed owner-class identity certificate of a signer who is no
  // owner but the recipient of a live share grant (a key that must not be replaced), else 0.
  int (*liveGrantRecipient)(ComPublicKey* key);
};

// Fills every slot from the record (null: empties them).
void Gate_Install(const Gate* gate);

// The slots; each answers the refusing value when its slot is empty.
int Gate_AuthorizeMessage(const ComMessage* message, int scope);
ComKey* Gate_PinnedSignerKey(const uint8_t* id);
int Gate_IsOwner(const uint8_t* id);
int Gate_LiveGrantRecipient(ComPublicKey* key);
