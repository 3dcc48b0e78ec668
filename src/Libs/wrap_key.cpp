#include "Libs/wrap_key.h"

#include "Libs/Encryption/EMC_RSA.h"
#include "Libs/File.h"
#include "Libs/Memory.h"
#include "Libs/Platform.h"
#include "Libs/VLog/VLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace {

constexpr const char* kTag = "wrap_key";

std::string IdKeyPath(const char* id) { return std::string(id ? id : "") + ".key"; }

// Writes the key into the fixed scratch sibling "<path>.new" (readable by the owner only) and
// syncs it: 0, or the creation's errno as a negative number (-EEXIST never: a stale sibling
// is removed first), or 1 for a short write or failed sync (the sibling is removed).
int WriteScratch(const std::string& path, const uint8_t key[32], size_t* written)
{
  File_AtomicStepReached(File_AtomicStep_Open);
  const int fd = File_CreateNewScratch(path.c_str(), 0600);
  if (fd < 0) return -(errno ? errno : EIO);
  File_AtomicStepReached(File_AtomicStep_Write);
  size_t done = 0;
  while (done < wrap_key_Bytes) {
    const ssize_t n = ::write(fd, key + done, wrap_key_Bytes - done);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    done += static_cast<size_t>(n);
  }
  *written = done;
  File_AtomicStepReached(File_AtomicStep_Sync);
  const bool synced = done == wrap_key_Bytes && ::fsync(fd) == 0;
  File_AtomicStepReached(File_AtomicStep_Close);
  const bool closed = ::close(fd) == 0;
  if (synced && closed) return 0;
  File_Remove((path + kFileNewSuffix).c_str());
  return 1;
}

}  // namespace

int File_Exist(const char* path)
{
  struct stat st {};
  return path && ::stat(Platform_Path(path).c_str(), &st) == 0 ? 1 : 0;
}

int wrap_key_read(const char* id, uint8_t out[32])
{
  std::string path = wrap_key_GlobalPath;
  if (!File_Exist(path.c_str())) {
    path = IdKeyPath(id);
    if (!File_Exist(path.c_str())) return 1;
  }
  const int fd = ::open(Platform_Path(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Failed to open wrap key file \"%s\": %i", path.c_str(), errno);
    return -3;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size != static_cast<off_t>(wrap_key_Bytes)) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Invalid wrap key file size for \"%s\": %i", path.c_str(), static_cast<int>(st.st_size));
    ::close(fd);
    return -2;
  }
  size_t done = 0;
  while (done < wrap_key_Bytes) {
    const ssize_t n = ::read(fd, out + done, wrap_key_Bytes - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  if (done != wrap_key_Bytes) {
    Memory_SetZero(out, static_cast<int>(wrap_key_Bytes));
    VLOG(VLOG_LEVEL_ERR, kTag, "Failed to read wrap key file \"%s\": %i", path.c_str(), static_cast<int>(done));
    return -4;
  }
  return 0;
}

int wrap_key_write(const char* id, const uint8_t key[32])
{
  auto existing = [] {
    VLOG(VLOG_LEVEL_WRN, kTag, "WARNING: Found existing global wrap key file at \"%s\". Will not overwrite it!",
         wrap_key_GlobalPath);
    return 1;
  };
  // A scratch file that a cut creation left beside the key goes first.
  File_Remove((std::string(wrap_key_GlobalPath) + kFileNewSuffix).c_str());
  if (File_Exist(wrap_key_GlobalPath)) return existing();
  // The key appears under its name only complete: written and synced beside it, then linked,
  // which (like an exclusive create) never replaces a key that is there.
  std::string path = wrap_key_GlobalPath;
  size_t written = 0;
  int rc = WriteScratch(path, key, &written);
  if (rc < 0) {
    VLOG(VLOG_LEVEL_WRN, kTag,
         "Failed to create global wrap key file at \"%s\". Will attempt to create device-specific file instead. Error: "
         "%i",
         wrap_key_GlobalPath, -rc);
    path = IdKeyPath(id);
    rc = WriteScratch(path, key, &written);
    if (rc < 0) {
      VLOG(VLOG_LEVEL_ERR, kTag, "Failed to create wrap key file \"%s\": %i", path.c_str(), -rc);
      return -1;
    }
  }
  const int linked = rc == 0 ? File_LinkNew(path.c_str()) : -1;
  if (linked == 1 && path == wrap_key_GlobalPath) return existing();
  if (linked == 1) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Failed to create wrap key file \"%s\": %i", path.c_str(), EEXIST);
    return -1;
  }
  if (linked != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Failed to write wrap key file \"%s\": %i", path.c_str(), static_cast<int>(written));
    return -2;
  }
  File_AtomicStepReached(File_AtomicStep_Done);
  return 0;
}

int wrap_key_generate(const char* id, uint8_t out[32])
{
  if (wrap_key_read(id, out) == 0) return 0;
  const int rc = s_read_EMC_ChosenRandomFunc(out, wrap_key_Bytes);
  if (rc != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Failed to generate random wrap key: %i", rc);
    return -1;
  }
  return 1;
}
