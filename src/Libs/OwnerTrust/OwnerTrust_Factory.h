// The flag that records a completed factory wipe. Stand-in: there is no flag to clear.
#pragma once

void OwnerTrust_Factory_Initialize();
