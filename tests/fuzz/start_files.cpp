// Files read at start, with outside contents, through their real loaders. Input:
// [road][file contents...], road modulo 4:
//   0  the core "config.json" with its load procedure and normalising (bit 2 of the road byte:
//      the contents are the scratch copy "config.json.tmp" beside a damaged primary)
//   1  a service's "apps/<id>/config.json" (bit 2: only its ".tmp" scratch copy is left)
//   2  the passphrase file "<id>.pwd" that unlocks a passphrase-locked private key
//   3  the wrap key file (bit 2: the per-id "<id>.key" instead of "/etc/wrap.key")
#include <jansson.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "Libs/Communication/ComPrivateKey.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/Platform.h"
#include "Libs/Services/Service.h"
#include "Libs/wrap_key.h"
#include "StackHarness.h"
#include "core/VornCore.h"

namespace {

constexpr const char* kKeyId = "6b6b6b6b-0000-4000-8000-000000000001";
constexpr const char* kServiceId = "5e5e5e5e-0000-4000-8000-000000000002";
constexpr uint8_t kMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};

void Put(const std::string& path, const uint8_t* data, size_t size)
{
  std::ofstream(Platform_Path(path), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

void Drop(const char* path) { File_Remove(path); }

void CoreConfig(bool scratch, const uint8_t* data, size_t size)
{
  for (const char* path : {VornCore_CONFIG_FILE, VornCore_CONFIG_TMP, VornCore_CONFIG_BAK, VornCore_CONFIG_CORRUPT})
    Drop(path);
  if (scratch) {
    Put(VornCore_CONFIG_FILE, reinterpret_cast<const uint8_t*>("{"), 1);
    Put(VornCore_CONFIG_TMP, data, size);
  } else {
    Put(VornCore_CONFIG_FILE, data, size);
  }
  VornCore_ResetRecord(kMac);
  json_t* config = nullptr;
  VornCore_ReadConfig(&config);
  json_decref(config);
  VornCore_ResetRecord(kMac);
}

void ServiceConfig(bool scratch, const uint8_t* data, size_t size)
{
  const std::string folder = std::string("apps/") + kServiceId;
  const std::string path = folder + "/config.json";
  Folder_CreateRecursive(folder.c_str());
  Drop(path.c_str());
  Drop((path + ".tmp").c_str());
  Put(scratch ? path + ".tmp" : path, data, size);
  Service service{};
  if (Service_Initialize(&service, kServiceId, "Fuzz", "icon", 1) == 0) Service_LoadConfig(&service);
  if (service.configuration) json_decref(service.configuration);
}

// A 1024-bit key locked with a passphrase, as its blob; made once.
const std::vector<uint8_t>& LockedBlob()
{
  static std::vector<uint8_t> blob;
  if (!blob.empty()) return blob;
  ComPrivateKey record{};
  ComPrivateKey_Initialize(&record, nullptr, 0);
  if (ComPrivateKey_Generate(&record, 1, kKeyId, 1) == 0 && ComPrivateKey_LockWithPassphrase(&record, "secret") == 0) {
    blob.resize(ComKey_FileMax);
    size_t length = blob.size();
    blob.resize(ComPrivateKey_ToBytes(&record, blob.data(), &length) > 0 ? length : 0);
  }
  ComPrivateKey_Dispose(&record);
  return blob;
}

void Passphrase(const uint8_t* data, size_t size)
{
  const std::vector<uint8_t>& blob = LockedBlob();
  if (blob.empty()) return;
  Drop(wrap_key_GlobalPath);
  Drop((std::string(kKeyId) + ".key").c_str());
  Put(std::string(kKeyId) + ".pwd", data, size);
  ComPrivateKey record{};
  ComPrivateKey_Initialize(&record, nullptr, 0);
  size_t length = blob.size();
  if (ComPrivateKey_FromBytes(&record, blob.data(), &length) > 0) ComPrivateKey_SoftUnlock(&record);
  ComPrivateKey_Dispose(&record);
}

void WrapKey(bool perId, const uint8_t* data, size_t size)
{
  const std::string idKey = std::string(kKeyId) + ".key";
  Drop(wrap_key_GlobalPath);
  Drop(idKey.c_str());
  Put(perId ? idKey : std::string(wrap_key_GlobalPath), data, size);
  uint8_t key[wrap_key_Bytes];
  wrap_key_read(kKeyId, key);
  wrap_key_generate(kKeyId, key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static bool ready = false;
  if (!ready) {
    ready = true;
    fuzz_stack::Once();
    Folder_CreateRecursive("/etc");
  }
  if (size == 0) return 0;
  const bool variant = (data[0] & 4) != 0;
  switch (data[0] % 4) {
    case 0: CoreConfig(variant, data + 1, size - 1); break;
    case 1: ServiceConfig(variant, data + 1, size - 1); break;
    case 2: Passphrase(data + 1, size - 1); break;
    default: WrapKey(variant, data + 1, size - 1); break;
  }
  return 0;
}
