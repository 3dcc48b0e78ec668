// Stand-in cloud network: none without a cloud client (see the header).
#include "Libs/wCom/Client/CloudClientNetwork.h"

CloudClientNetwork* g_CloudClientNetwork = nullptr;

int CloudClientNetwork_InitializeGlobal(const ComValue*) { return -1; }

int CloudClientNetwork_OpenSession(CloudClientNetwork*, const ComValue*, const ComValue*, const ComValue*,
                                   CloudClientSession**)
{
  return -1;
}
