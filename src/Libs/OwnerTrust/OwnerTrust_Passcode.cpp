#include "Libs/OwnerTrust/OwnerTrust_Passcode.h"

#include <cstring>

int OwnerTrust_Passcode_WriteVerifier(const OwnerTrustPasscodeVerifier* record) { return record ? -8 : -1; }

int OwnerTrust_Passcode_IsProvisioned() { return 0; }

int OwnerTrust_Passcode_BeginSession(OwnerTrustPasscodeSession* session)
{
  if (!session) return -1;
  OwnerTrust_Passcode_EndSession(session);
  return -2;
}

int OwnerTrust_Passcode_Step(OwnerTrustPasscodeSession* session, const uint8_t* input, int32_t len, uint8_t* out,
                             size_t* outLen)
{
  if (!session || !input || !out || !outLen || len < 0) return -1;
  *outLen = 0;
  return -4;
}

void OwnerTrust_Passcode_EndSession(OwnerTrustPasscodeSession* session)
{
  if (session) explicit_bzero(session, sizeof *session);
}
