#include "Libs/OwnerTrust/OwnerTrust_Steps.h"

#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Attest.h"
#include "Libs/OwnerTrust/OwnerTrust_Authorize.h"
#include "Libs/OwnerTrust/OwnerTrust_CloudSync.h"
#include "Libs/OwnerTrust/OwnerTrust_Factory.h"
#include "Libs/OwnerTrust/OwnerTrust_ShareBind.h"
#include "Libs/OwnerTrust/OwnerTrust_ShareJSON.h"
#include "Libs/OwnerTrust/OwnerTrust_UM.h"
#include "core/VornCoreRuntime.h"

#include <algorithm>

namespace {

void Start()
{
  OwnerTrust_Initialize();
  OwnerTrust_CloudSync_BootVerify();
  OwnerTrust_Attest_Initialize();
  OwnerTrust_Factory_Initialize();
}

void Linked() { OwnerTrust_Share_Initialize(); }

void Work(uint64_t now)
{
  OwnerTrust_Work(now);
  OwnerTrust_CloudSync_Work(now);
}

uint64_t Due(uint64_t now)
{
  return std::min({OwnerTrust_WorkDue(now), OwnerTrust_CloudSync_Due(now), OwnerTrust_UM_Due(now)});
}

const VornCoreSteps kSteps = {
    .start = Start,
    .linked = Linked,
    .work = Work,
    .workAfterButton = OwnerTrust_UM_Work,
    .due = Due,
    .dispose = OwnerTrust_Share_Dispose,
    .button = OwnerTrust_UM_ButtonTrampoline,
};

}  // namespace

int OwnerTrust_Initialize()
{
  OwnerTrust_InstallGate();
  OwnerTrust_Share_SetIssuedCallback(OwnerTrust_CloudSync_KickShareSync);
  return OwnerTrust_Load();
}

int OwnerTrust_RegisterSteps() { return VornCore_RegisterSteps(&kSteps); }
