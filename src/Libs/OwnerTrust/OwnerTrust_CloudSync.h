// Owner verification with the key server, as the core calls it before it is built.
// Stand-in: nothing is re-checked or polled.
#pragma once

#include <cstdint>

// Re-checks verified owners at start: 0 (the stand-in reports "not owned").
int OwnerTrust_CloudSync_BootVerify();
// Polls the key server: the next due time, 0 none.
uint64_t OwnerTrust_CloudSync_Work(uint64_t now);
// Owner certificates the key server denied: 0.
int OwnerTrust_CloudSync_GetDeniedCerts();
// Asks the sync to look for share recipients' mail certificates soon (stand-in: nothing).
void OwnerTrust_CloudSync_KickShareSync();
