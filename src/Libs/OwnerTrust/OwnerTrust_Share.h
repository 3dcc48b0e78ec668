// The share layer, as the ownership record and the gate call it before shares are built.
// Stand-in: no grants exist, so nobody is admitted by a share, and there is no cache to drop
// and no listener to tell.
#pragma once

#include <cstddef>
#include <cstdint>

// Opens the sharing session: 0.
int OwnerTrust_Share_Initialize();
// 1 when the 16-byte signer holds a live share grant admitting the scope; the stand-in: 0.
int OwnerTrust_Share_ResolveForAuthorize(const uint8_t* signer, int scope);
// Drops the cached view of the shares region.
void OwnerTrust_Share_Invalidate();
// Tells the change listener that owners or grants changed.
void OwnerTrust_Share_NotifyChange();
// 1 when a live grant names the 16-byte id as its recipient; the stand-in: 0.
int OwnerTrust_Share_RecipientHasLiveGrant(const uint8_t* id);
// Verified recipients' mails joined with ";": 0 (the stand-in: empty); -1 bad arguments.
int OwnerTrust_Share_GetVerifiedMailList(char* text, size_t size);
