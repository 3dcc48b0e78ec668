// Stand-in cloud client: never created (see the header).
#include "Libs/wCom/Client/CloudClient.h"

CloudClient* g_CloudClient = nullptr;

int CloudClient_InitializeGlobal(const char*, uint16_t, const ComValue*) { return -1; }

int CloudClient_CentralData_Updated(CloudClient* client)
{
  return client && client->centralData ? 0 : -1;
}

void CloudClient_CheckLink(CloudClient*, uint8_t, uint64_t) {}

int CloudClient_NewNetwork(CloudClient* client, const ComValue*, CloudClientNetwork**)
{
  return client ? -2 : -1;
}

int CloudClient_GetNetwork(CloudClient* client, const ComValue*, CloudClientNetwork**)
{
  return client ? 1 : -1;
}

void CloudClient_RemoveNetwork(CloudClient*, CloudClientNetwork** network)
{
  if (network)
    *network = nullptr;
}

void CloudClient_DisposeGlobal() {}
