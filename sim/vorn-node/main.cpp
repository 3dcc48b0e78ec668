// vorn-node: a second controller-side node on our stack for end-to-end tests, reached
// through the stand-in cloud router.
//
//   vorn-node <router port> <root> <node id> <network id> <channel> <owner id> <owner public DER>
//             [peer id ...]
//
// <root> is the node's device root: its key pair "<node id>.private" and ".public" lie in
// <root>/etc/vorn/certs, beside the auth server's pinned key. The node connects to the router
// as <node id>, brings its auth client online, and asks the key server for the key of every
// peer id (the nodes whose "Encrypt" requests it must validate). On <network id> it opens the
// session "Core" (no remote, no channel) and spawns from it a component session on
// <channel> (a value text such as "STRING(Echo)"). The owner (<owner id> with that public
// key, a Pending Owner key) is added to the node's ownership record ("/etc/vorn/owner.trust"
// under <root>), so the session layer checks its signatures against that key.
//
// The component answers a JSON request {"data": <text>} only when it arrived decrypted and
// owner-signed with a validated signature: {"code":0,"data":{"echo":<text>,"node":"vorn-node"}};
// any other request gets {"code":-403}.
// Standard output, one line each: "ready" once online with every peer key held, and
// "request decrypted=<0|1> validated=<0|1> signer=<uuid> bytes=<text length>" per request.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../SimOptions.h"
#include "../SimSupport.h"
#include "Libs/Auth/Auth_Client.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Steps.h"
#include "Libs/Scheduler.h"
#include "Libs/wCom/wComSession.h"

namespace {

constexpr int kDeviceKeyTag = 1;

uuid s_owner;

int Component(void*, ComMessage* m, json_t* body, json_t** reply, uint64_t)
{
  const bool decrypted = m->cryptography.AES_Decrypted != 0;
  const bool validated = m->cryptography.RSA_Validated != 0;
  char signer[UUID_TEXT_LENGTH + 1];
  uuid_ToString(m->cryptography.signer, signer);
  json_t* data = json_object_get(body, "data");
  const char* text = json_string_value(data);
  std::printf("request decrypted=%d validated=%d signer=%s bytes=%zu\n", decrypted ? 1 : 0, validated ? 1 : 0, signer,
              text != nullptr ? std::strlen(text) : 0);
  if (!decrypted || !validated || std::memcmp(m->cryptography.signer, s_owner.bytes, UUID_SIZE) != 0 || text == nullptr)
    return -403;
  *reply = json_pack("{s:O,s:s}", "echo", data, "node", "vorn-node");
  return 0;
}

// The owner in the node's ownership record (already there from an earlier start, or added).
bool AddOwner(const char* id, const char* derPath)
{
  const std::vector<uint8_t> der = sim::ReadBytes(derPath);
  if (der.empty() || uuid_Parse(&s_owner, id) != 0 || OwnerTrust_Initialize() < 0) return false;
  if (OwnerTrust_IsOwnerUuid(s_owner.bytes) == 1) return true;
  ComPublicKey key{};
  bool added = ComPublicKey_Initialize(&key, nullptr, ComKey_KeyType_Owner) == 0 &&
               ComKey_InitializePtr(&key.key) == 0 && ComKey_FromBytes(key.key, der.data(), der.size()) == 0 &&
               ComPublicKey_SetVersion(&key, 3) == 0;
  if (added) {
    uuid_Set(&key.id, s_owner.bytes);
    key.keySize = rsa_get_size(&key.key->key) == 256 ? ComKey_Size_2048 : ComKey_Size_1024;
    key.keyLength = static_cast<uint16_t>(der.size());
    added = OwnerTrust_AddOwner(&key) == 0;
  }
  ComPublicKey_Dispose(&key);
  return added;
}

bool HoldsKey(const char* id)
{
  Auth_ClientKey* entry = nullptr;
  return Auth_Client_GetKey(id, &entry) == 0 && entry->publicKey != nullptr &&
         ComPublicKey_GetKey(entry->publicKey) != nullptr;
}

}  // namespace

constexpr const char* kUsage =
    "usage: vorn-node <router port> <root> <node id> <network id> <channel> <owner id> <owner public DER> "
    "[peer id ...]\n"
    "       vorn-node --help | --version\n";

int main(int argc, char** argv)
{
  sim::CommandLine line;
  if (const int rc = sim::StandardOptions(argc, argv, "vorn-node", kUsage, &line); rc >= 0) return rc;
  argc = line.argc;
  argv = line.argv;
  if (argc < 8) {
    std::fprintf(stderr, "%s", kUsage);
    return 2;
  }
  const uint16_t port = sim::Port(argv[1]);
  if (port == 0) return 2;
  setenv("VORN_ROOT", argv[2], 1);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const char* node = argv[3];
  std::vector<const char*> peers(argv + 8, argv + argc);
  if (!AddOwner(argv[6], argv[7])) {
    std::fprintf(stderr, "vorn-node: cannot add the owner with the key %s\n", argv[7]);
    return 1;
  }

  StateMachineWorker_Initialize();
  Scheduler_Initialize();
  if (!sim::ConnectRouter("127.0.0.1", port, node)) return 1;
  if (Auth_Client_InitializeGlobal() != 0 || Auth_Client_AddKey(node, kDeviceKeyTag, nullptr) != 0) return 1;
  for (const char* peer : peers)
    if (Auth_Client_AddKey(peer, wComSession_SIGNER_KEY_TAG, nullptr) != 0) return 1;

  const ComValue identity = sim::Value("STRING(Core)");
  const ComValue channel = sim::Value(argv[5]);
  CloudClientSession* core = nullptr;
  wComSession* component = nullptr;
  if (channel.type == ComValue_Type_NONE || (core = sim::OpenSession(argv[4], identity, nullptr, nullptr)) == nullptr ||
      wComSession_Spawn(core->session, nullptr, nullptr, &channel, nullptr, &component) != 0)
    return 1;
  component->jsonHandler = Component;

  bool ready = false;
  for (;;) {
    sim::Pass();
    if (!ready && g_AuthClient->encryptedSession != nullptr) {
      ready = true;
      for (const char* peer : peers)
        ready = ready && HoldsKey(peer);
      if (ready) std::printf("ready\n");
    }
  }
}
