#include "Libs/wrap_key.h"

#include "Libs/Encryption/EMC_RSA.h"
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

// Creates a new key file (never an existing one) readable by the owner only.
int CreateExclusive(const std::string& path)
{
  return ::open(Platform_Path(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
}

int WriteKey(int fd, const std::string& path, const uint8_t key[32])
{
  size_t done = 0;
  while (done < wrap_key_Bytes) {
    const ssize_t n = ::write(fd, key + done, wrap_key_Bytes - done);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    done += static_cast<size_t>(n);
  }
  const bool synced = done == wrap_key_Bytes && ::fsync(fd) == 0;
  ::close(fd);
  if (!synced) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Failed to write wrap key file \"%s\": %i", path.c_str(), static_cast<int>(done));
    ::unlink(Platform_Path(path).c_str());
    return -2;
  }
  return 0;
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
  if (File_Exist(wrap_key_GlobalPath)) {
    VLOG(VLOG_LEVEL_WRN, kTag, "WARNING: Found existing global wrap key file at \"%s\". Will not overwrite it!",
         wrap_key_GlobalPath);
    return 1;
  }
  std::string path = wrap_key_GlobalPath;
  int fd = CreateExclusive(path);
  if (fd < 0) {
    VLOG(VLOG_LEVEL_WRN, kTag,
         "Failed to create global wrap key file at \"%s\". Will attempt to create device-specific file instead. Error: "
         "%i",
         wrap_key_GlobalPath, errno);
    path = IdKeyPath(id);
    fd = CreateExclusive(path);
    if (fd < 0) {
      VLOG(VLOG_LEVEL_ERR, kTag, "Failed to create wrap key file \"%s\": %i", path.c_str(), errno);
      return -1;
    }
  }
  return WriteKey(fd, path, key);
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
