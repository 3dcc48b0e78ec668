// Device key start-up: load and unlock the stored 2048-bit key, or set the old files aside
// and generate a new pair; the private key reaches storage only locked with the wrap key.
#include "core/VornCoreRuntime.h"

#include <string>

#include "Libs/Auth/Auth_Client.h"
#include "Libs/Communication/ComPrivateKey.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/Platform.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/wrap_key.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace {

constexpr const char* kTag = "VornCore";
constexpr uint8_t k_deviceKeyType = 1;
constexpr int k_sizeCode2048 = 2;
constexpr int k_loadAttempts = 3;
constexpr int k_notUnlocked = -100;
constexpr size_t k_setAsidePathLimit = 256;
// Where older installations kept the device's keys (the SD card).
constexpr const char* k_sdFolder = "/mnt/Vorn/";

bool Exists(const std::string& path)
{
  return access(Platform_Path(Folder_GetFullPath(path.c_str())).c_str(), F_OK) == 0;
}

// Generates a new pair into the private record (opened here when none is given) and
// stores its public key: true when stored. The records stay the caller's to release.
bool GeneratePair(const char* id, ComPrivateKey*& privateKey, ComPublicKey*& publicKey)
{
  if (!privateKey) {
    const int opened = ComPrivateKey_InitializePtr(id, k_deviceKeyType, &privateKey);
    if (opened < 0) {
      privateKey = nullptr;
      VLOG(VLOG_LEVEL_ERR, kTag, "ComPrivateKey_Initialize failed with error code: %i", opened);
      return false;
    }
    if (opened == 1) VornCore_SetAsideKeyFiles(id);
  }
  if (const int generated = ComPrivateKey_Generate(privateKey, k_sizeCode2048, id, k_deviceKeyType); generated != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "ComPrivateKey_Generate failed with error code: %i", generated);
    return false;
  }
  const int opened = ComPublicKey_InitializePtr(id, k_deviceKeyType, &publicKey);
  if (opened < 0) {
    publicKey = nullptr;
    const std::string stale = ComPublicKey_GetPath(id);
    File_Remove(stale.c_str());
    VLOG(VLOG_LEVEL_ERR, kTag, "ComPublicKey_InitializePtr failed with error code: %i", opened);
    // A fresh record for the export; the stale file is gone.
    if (ComPublicKey_InitializePtr(nullptr, k_deviceKeyType, &publicKey) < 0) {
      publicKey = nullptr;
      return false;
    }
  }
  if (const int exported = ComPrivateKey_ExportPublicKey(privateKey, publicKey); exported != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "ComPrivateKey_ExportPublicKey failed with error code: %i", exported);
    return false;
  }
  ComPrivateKey_SetMail(privateKey, "");
  ComPublicKey_SetMail(publicKey, "");

  if (const int saved = ComPublicKey_Save(publicKey); saved != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "ComPublicKey_Save failed with error code: %i", saved);
    return false;
  }
  return true;
}

// A wrap key file cut while it was written by an older program holds fewer than 32 bytes and
// would block the device key for good: it is restored from the SD card's copy when that holds
// a whole key, else set aside, so that a new key and pair are made. Longer files are left
// alone. Left-over scratch files of a cut creation go first.
void RepairWrapKey(const std::string& id)
{
  File_Remove((std::string(wrap_key_GlobalPath) + kFileNewSuffix).c_str());
  File_Remove((id + ".key" + kFileNewSuffix).c_str());
  struct stat st {};
  if (lstat(Platform_Path(wrap_key_GlobalPath).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size >= static_cast<off_t>(wrap_key_Bytes))
    return;
  const std::string copy = k_sdFolder + id + ".key";
  size_t size = 0;
  auto* bytes = static_cast<uint8_t*>(File_ReadAllToHeap(copy.c_str(), wrap_key_Bytes + 1, &size));
  const bool restored = bytes && size == wrap_key_Bytes &&
                        File_WriteAtomicTmpMode(wrap_key_GlobalPath, bytes, static_cast<int32_t>(size), 0600) == 0;
  if (bytes) {
    explicit_bzero(bytes, size);
    WAllocator_Free(bytes);
  }
  if (restored) {
    VLOG(VLOG_LEVEL_WRN, kTag, "Wrap key file \"%s\" held %i bytes; restored it from \"%s\"", wrap_key_GlobalPath,
         static_cast<int>(st.st_size), copy.c_str());
    return;
  }
  VLOG(VLOG_LEVEL_WRN, kTag, "Wrap key file \"%s\" holds %i bytes and no whole copy is at \"%s\"; making a new key",
       wrap_key_GlobalPath, static_cast<int>(st.st_size), copy.c_str());
  VornCore_SetAsideKeyFile(wrap_key_GlobalPath);
}

}  // namespace

int VornCore_InitializeKey()
{
  const char* deviceText = ComID_ToString(&g_VornCore.deviceId);
  const std::string id = deviceText ? deviceText : "";
  uint8_t wrapKey[wrap_key_Bytes] = {};
  ComPrivateKey* privateKey = nullptr;
  ComPublicKey* publicKey = nullptr;
  int result = 0;
  bool generate = false;

  RepairWrapKey(id);
  const int wrap = wrap_key_read(id.c_str(), wrapKey);
  if (wrap < 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Failed to get wrap key: %i", wrap);
    result = -1;
  } else if (wrap == 1) {
    wrap_key_generate(id.c_str(), wrapKey);
    generate = true;
  } else if (wrap > 1) {
    VLOG(VLOG_LEVEL_WRN, kTag, "wrap_key_read returned unexpected value: %i", wrap);
    result = -1;
  } else {
    int code = 0;
    bool ready = false;
    for (int attempt = 1; attempt <= k_loadAttempts && !ready && !generate; ++attempt) {
      const int opened = ComPrivateKey_InitializePtr(id.c_str(), k_deviceKeyType, &privateKey);
      if (opened == 0) {
        ComPrivateKey_DisposePtr(&privateKey);
        generate = true;
        break;
      }
      if (opened == 1) {
        if (ComPrivateKey_SoftUnlock(privateKey)) {
          if (privateKey->keySize == k_sizeCode2048) {
            ready = true;
            break;
          }
          VLOG(VLOG_LEVEL_ERR, kTag, "Private key is not 2048 bits. Regenerating key pair.");
          ComPrivateKey_DisposePtr(&privateKey);
          VornCore_SetAsideKeyFiles(id.c_str());
          generate = true;
          break;
        }
        ComPrivateKey_DisposePtr(&privateKey);
        code = k_notUnlocked;
      } else {
        privateKey = nullptr;
        code = opened;
      }
      if (attempt < k_loadAttempts) {
        VLOG(VLOG_LEVEL_WRN, kTag, "Device key did not load (%i), attempt %i of %i", code, attempt + 1, k_loadAttempts);
      } else {
        if (code == k_notUnlocked)
          VLOG(VLOG_LEVEL_ERR, kTag, "Failed to unlock private key. Wrong wrap key or corrupted key file.");
        else
          VLOG(VLOG_LEVEL_ERR, kTag, "ComPrivateKey_InitializePtr failed with error code: %i", code);
        VornCore_SetAsideKeyFiles(id.c_str());
        generate = true;
      }
    }
  }

  if (generate) {
    result = -2;
    // Public key first, then the wrap key, then the locked private key.
    if (GeneratePair(id.c_str(), privateKey, publicKey)) {
      if (const int written = wrap_key_write(id.c_str(), wrapKey); written < 0) {
        VLOG(VLOG_LEVEL_ERR, kTag, "Failed to write wrap key: %i", written);
      } else if (ComPrivateKey_Lock(privateKey) == 0) {
        if (const int saved = ComPrivateKey_Save(privateKey); saved != 0)
          VLOG(VLOG_LEVEL_ERR, kTag, "ComPrivateKey_Save failed with error code: %i", saved);
        else
          result = 0;
      }
    }
  }

  Auth_Client_AddKey(id.c_str(), k_deviceKeyType, nullptr);
  explicit_bzero(wrapKey, sizeof wrapKey);
  ComPrivateKey_DisposePtr(&privateKey);
  ComPublicKey_DisposePtr(&publicKey);
  return result;
}

void VornCore_SetAsideKeyFiles(const char* id)
{
  VornCore_SetAsideKeyFile(ComPrivateKey_GetPath(id));
  VornCore_SetAsideKeyFile(ComPublicKey_GetPath(id));
}

void VornCore_SetAsideKeyFile(const char* path)
{
  if (!path || std::strlen(path) >= k_setAsidePathLimit) return;
  const std::string file = path;
  File_Remove((file + ".tmp").c_str());
  if (!Exists(file)) return;
  const std::string aside = file + ".bad";
  File_Remove(aside.c_str());
  if (File_Rename(file.c_str(), aside.c_str()) == 0) {
    VLOG(VLOG_LEVEL_WRN, kTag, "Set the unreadable key aside as \"%s\"", aside.c_str());
  } else {
    VLOG(VLOG_LEVEL_ERR, kTag, "Could not set \"%s\" aside; removing it", file.c_str());
    File_Remove(file.c_str());
  }
}
