#include "Libs/Communication/ComKeyStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/Platform.h"
#include "Libs/VLog/VLog.h"

namespace {

constexpr const char* kTag = "ComPublicKey";

}  // namespace

int ComKey_KeyType_Reconcile(uint8_t* storedType, uint8_t expectedType)
{
  if (*storedType == ComKey_KeyType_None) {
    *storedType = expectedType;
    return 0;
  }
  if (expectedType == ComKey_KeyType_None || expectedType == *storedType) return 0;
  return -1;
}

int ComKey_IsInKeyStore(const char* path)
{
  const size_t n = std::strlen(ComKey_CertsFolder);
  return path && std::strncmp(path, ComKey_CertsFolder, n) == 0 && path[n] == '/' ? 1 : 0;
}

namespace {

// Makes a key folder with mode 0700, or tightens one of ours that is wider, never following a
// link in its place. True when it is a folder afterwards.
bool PrivateFolder(const char* devicePath)
{
  const std::string folder = Platform_Path(devicePath);
  struct stat there {};
  if (lstat(folder.c_str(), &there) != 0) {
    WStackRun_GuardFilesystem("Folder_Create", devicePath);
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      VLOG(VLOG_LEVEL_ERR, kTag, "mkdir(%s) failed: %i", devicePath, errno);
      return false;
    }
  }
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    struct stat st {};
    return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  struct stat st {};
  if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 077) != 0) fchmod(fd, 0700);
  close(fd);
  return true;
}

}  // namespace

int ComKey_CreateKeyStore()
{
  Folder_CreateRecursive("/etc");
  if (!PrivateFolder(ComKey_VornFolder) || !PrivateFolder(ComKey_CertsFolder)) return -1;
  return 0;
}
