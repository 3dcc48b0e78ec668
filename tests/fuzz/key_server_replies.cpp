// Key server replies into the auth client's handlers: the "PubKey" answer that pins the server
// key and the "GetKey" answers that refresh a key entry, for a foreign id, this device's own id
// and the server's id. A fixed master key (and this device's key, signed by it) lie in the key
// store, so master-signed blobs in the seeds reach the checks behind the signature.
//
// Input: [road][reply body...], road modulo 4: 0 PubKey, 1 GetKey of a foreign id, 2 GetKey of
// this device's id, 3 GetKey of the server's id; bit 2 of the road byte: the GetKey reply came
// AES-decrypted.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "AuthTestKeys.h"
#include "Libs/Auth/Auth_Client.h"
#include "Libs/Buffer.h"
#include "Libs/File.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/Folder.h"
#include "Libs/Platform.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/wCom/Client/CloudClient.h"
#include "StackHarness.h"

namespace {

void Put(const std::string& devicePath, const uint8_t* data, size_t size)
{
  std::ofstream(Platform_Path(devicePath), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

std::string StorePath(const char* id) { return std::string(ComKey_CertsFolder) + "/" + id + ".public"; }

Auth_ClientKey* g_entries[3] = {};

void Once()
{
  static bool done = false;
  if (done) return;
  done = true;
  fuzz_stack::Once();
  StateMachineWorker_Initialize();
  ComKey_CreateKeyStore();
  Put(ComPublicKey_DefaultMasterKeyPath, auth_fuzz::kMasterPublic, sizeof auth_fuzz::kMasterPublic);
  ComPublicKey_SetMasterKeyPath(nullptr);
  Put(StorePath(auth_fuzz::kDeviceId), auth_fuzz::kDevicePublic, sizeof auth_fuzz::kDevicePublic);
  ComValue id;
  ComValue_Clear(&id);
  ComValue_Parse((std::string("UUID(") + auth_fuzz::kDeviceId + ")").c_str(), &id);
  CloudClient_InitializeGlobal("127.0.0.1", 1, &id);
  Auth_Client_InitializeGlobal();
  const char* ids[3] = {auth_fuzz::kOtherId, auth_fuzz::kDeviceId, Auth_Client_CONFIG_SERVERID};
  for (int i = 0; i < 3; ++i)
    Auth_Client_AddKey(ids[i], 0, &g_entries[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  Once();
  if (size == 0 || g_AuthClient == nullptr) return 0;
  // Every run starts from the same key store: the device's own key, nothing else received.
  Put(StorePath(auth_fuzz::kDeviceId), auth_fuzz::kDevicePublic, sizeof auth_fuzz::kDevicePublic);
  for (const char* id : {auth_fuzz::kOtherId, Auth_Client_CONFIG_SERVERID})
    File_Remove(StorePath(id).c_str());
  g_Auth_Client_ServerKeyFailures = 0;
  g_Auth_Client_ServerKeySkips = 0;

  Buffer body;
  if (Buffer_Allocate(&body, static_cast<uint32_t>(size), 0) != 0) return 0;
  Buffer_AddBuffer(&body, data + 1, static_cast<uint32_t>(size - 1));
  const int road = data[0] % 4;
  if (road == 0)
    Auth_Client_HandleServerKey(&body);
  else if (g_entries[road - 1] != nullptr)
    Auth_ClientKey_HandleReply(g_entries[road - 1], &body, (data[0] >> 2) & 1);
  Buffer_Free(&body);
  return 0;
}
