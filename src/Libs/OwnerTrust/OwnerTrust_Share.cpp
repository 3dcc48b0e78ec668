#include "Libs/OwnerTrust/OwnerTrust_Share.h"

int OwnerTrust_Share_Initialize() { return 0; }

int OwnerTrust_Share_ResolveForAuthorize(const uint8_t*, int) { return 0; }

void OwnerTrust_Share_Invalidate() {}

void OwnerTrust_Share_NotifyChange() {}

int OwnerTrust_Share_RecipientHasLiveGrant(const uint8_t*) { return 0; }

int OwnerTrust_Share_GetVerifiedMailList(char* text, size_t size)
{
  if (!text || size == 0) return -1;
  text[0] = '\0';
  return 0;
}
