#include "Libs/OwnerTrust/OwnerTrust_Factory.h"

void OwnerTrust_Factory_Initialize() {}
