#include "Libs/OwnerTrust/OwnerTrust_CloudSync.h"

int OwnerTrust_CloudSync_BootVerify() { return 0; }

uint64_t OwnerTrust_CloudSync_Work(uint64_t) { return 0; }

int OwnerTrust_CloudSync_GetDeniedCerts() { return 0; }

void OwnerTrust_CloudSync_KickShareSync() {}
