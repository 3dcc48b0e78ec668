#include "Libs/Auth/Auth_Client_Record.h"

Auth_Client* g_AuthClient = nullptr;

namespace {

Auth_ClientKeySlots s_slots{};

}  // namespace

void Auth_ClientKeySlots_Install(const Auth_ClientKeySlots* slots) { s_slots = slots ? *slots : Auth_ClientKeySlots{}; }

int Auth_ClientKeySlots_GetKey(const char* id, Auth_ClientKey** out)
{
  return s_slots.getKey ? s_slots.getKey(id, out) : -1;
}

int Auth_ClientKeySlots_AddKey(const char* id, int tag, Auth_ClientKey** out)
{
  return s_slots.addKey ? s_slots.addKey(id, tag, out) : -1;
}

ComKey* Auth_ClientKeySlots_AddAndUnlockKey(const char* id, int tag)
{
  return s_slots.addAndUnlockKey ? s_slots.addAndUnlockKey(id, tag) : nullptr;
}

int Auth_ClientKeySlots_RequestServerKey(wComSession* session)
{
  return s_slots.requestServerKey ? s_slots.requestServerKey(session) : 1;
}
