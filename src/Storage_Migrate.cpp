#include "Storage_Migrate.h"

#include "Libs/Communication/ComID.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/Platform.h"
#include "Libs/VLog/VLog.h"
#include "VornController.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char* kTag = "Storage";

// Closes a descriptor when the owner goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd()
  {
    if (fd >= 0) close(fd);
  }
};

int WriteAll(int fd, const char* bytes, size_t n)
{
  while (n > 0) {
    const ssize_t written = write(fd, bytes, n);
    if (written < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    bytes += written;
    n -= static_cast<size_t>(written);
  }
  return 0;
}

int CopyBytes(int in, int out, const char* source, const char* destination)
{
  std::array<char, STORAGE_MIGRATE_BLOCK> block;
  for (;;) {
    const ssize_t n = read(in, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      VLOG(VLOG_LEVEL_ERR, kTag, "migrate: read %s failed errno=%d", source, errno);
      return -3;
    }
    if (n == 0) break;
    if (WriteAll(out, block.data(), static_cast<size_t>(n)) != 0) {
      VLOG(VLOG_LEVEL_ERR, kTag, "migrate: write %s failed errno=%d", destination, errno);
      return -4;
    }
  }
  File_AtomicStepReached(File_AtomicStep_Sync);
  if (fsync(out) != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "migrate: fsync %s failed errno=%d", destination, errno);
    return -5;
  }
  return 0;
}

std::string DeviceIdText(const uint8_t mac[6])
{
  ComID id{};
  ComID_FromMac(&id, mac);
  return ComID_ToString(&id);
}

void CopyCertificates()
{
  FolderIterator it;
  if (Folder_Open(&it, "/mnt/Vorn/certs") != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "migrate: opendir /mnt/Vorn/certs failed errno=%d", errno);
    return;
  }
  for (; Folder_HasNext(&it); Folder_Next(&it)) {
    static FolderItem item;
    if (Folder_ReadItem(&it, &item) != 0 || !item.isRegularFile || item.name[0] == '.') continue;
    const std::string source = std::string("/mnt/Vorn/certs/") + item.name;
    const std::string destination = std::string("/etc/vorn/certs/") + item.name;
    Migrate_CopyIfAbsent(source.c_str(), destination.c_str());
  }
  Folder_Close(&it);
}

}  // namespace

Storage_Migrate_MacFn g_Storage_Migrate_ReadMac = get_mac_address;

int Migrate_FileExists(const char* path)
{
  struct stat st {};
  return stat(Platform_Path(path).c_str(), &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

int Migrate_CopyFile(const char* source, const char* destination)
{
  Fd in{open(Platform_Path(source).c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "migrate: open %s failed errno=%d", source, errno);
    return -1;
  }
  // The copy is written beside the destination and linked to its name once complete: a cut
  // never leaves a partial destination, and an existing one is never replaced.
  File_AtomicStepReached(File_AtomicStep_Open);
  const std::string scratch = std::string(destination) + kFileNewSuffix;
  // Whatever holds the destination's name (a link included) is neither followed nor replaced.
  struct stat st {};
  const bool taken = lstat(Platform_Path(destination).c_str(), &st) == 0;
  if (taken) errno = EEXIST;
  Fd out{taken ? -1 : File_CreateNewScratch(destination, 0600)};
  if (out.fd < 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "migrate: create %s failed errno=%d", destination, errno);
    return -2;
  }
  File_AtomicStepReached(File_AtomicStep_Write);
  int rc = CopyBytes(in.fd, out.fd, source, destination);
  File_AtomicStepReached(File_AtomicStep_Close);
  if (close(out.fd) != 0 && rc == 0) rc = -4;
  out.fd = -1;
  if (rc != 0) {
    File_Remove(scratch.c_str());
    return rc;
  }
  if (File_LinkNew(destination) != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "migrate: link %s failed errno=%d", destination, errno);
    return -6;
  }
  File_AtomicStepReached(File_AtomicStep_Done);
  return 0;
}

void Migrate_CopyIfAbsent(const char* source, const char* destination)
{
  // A copy cut after its link leaves its scratch name behind.
  File_Remove((std::string(destination) + kFileNewSuffix).c_str());
  if (Migrate_FileExists(destination) || !Migrate_FileExists(source)) return;
  if (Migrate_CopyFile(source, destination) != 0)
    VLOG(VLOG_LEVEL_ERR, kTag, "migrate: copy %s -> %s FAILED (SD copy left in place, will retry next start)", source,
         destination);
}

void Migrate_SyncDir(const char* path)
{
  Fd dir{open(Platform_Path(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) {
    VLOG(VLOG_LEVEL_WRN, kTag, "migrate: fsync dir %s: open failed errno=%d", path, errno);
    return;
  }
  if (fsync(dir.fd) != 0) VLOG(VLOG_LEVEL_WRN, kTag, "migrate: fsync dir %s failed errno=%d", path, errno);
}

int Migrate_EnsureConfLine(const char* line)
{
  const std::string path = Platform_Path(STORAGE_MIGRATE_CONF);
  bool endsWithNewline = true;
  if (FILE* file = std::fopen(path.c_str(), "re")) {
    char buffer[STORAGE_MIGRATE_LINE_MAX];
    bool found = false;
    while (!found && std::fgets(buffer, sizeof buffer, file)) {
      size_t length = std::strlen(buffer);
      endsWithNewline = length > 0 && buffer[length - 1] == '\n';
      while (length > 0 && std::strchr(" \t\r\n", buffer[length - 1]))
        buffer[--length] = '\0';
      const char* text = buffer + std::strspn(buffer, " \t");
      found = std::strcmp(text, line) == 0;
    }
    std::fclose(file);
    if (found) return 0;
  }

  Fd out{open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644)};
  if (out.fd < 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "migrate: open %s for append failed errno=%d", STORAGE_MIGRATE_CONF, errno);
    return -1;
  }
  const std::string entry = std::string(endsWithNewline ? "" : "\n") + line + "\n";
  const ssize_t written = write(out.fd, entry.data(), entry.size());
  if (written != static_cast<ssize_t>(entry.size())) {
    VLOG(VLOG_LEVEL_ERR, kTag, "migrate: append to %s failed errno=%d", STORAGE_MIGRATE_CONF,
         written < 0 ? errno : EIO);
    return -2;
  }
  if (fsync(out.fd) != 0) VLOG(VLOG_LEVEL_WRN, kTag, "migrate: fsync %s failed errno=%d", STORAGE_MIGRATE_CONF, errno);
  return 0;
}

int Storage_Migrate_Run()
{
  // The key folders are private from the first: made 0700, or tightened when wider.
  ComKey_CreateKeyStore();
  if (!Folder_Exists("/etc/vorn/certs")) {
    VLOG(VLOG_LEVEL_ERR, kTag, "migrate: cannot create /etc/vorn/certs — flash not writable? Skipping file migration");
  } else {
    // The device id comes from the interface the program takes it from ("eth0" by default).
    const char* interfaceName = VornController_MacInterface();
    uint8_t mac[6];
    if (g_Storage_Migrate_ReadMac(interfaceName, mac) != 0) {
      VLOG(VLOG_LEVEL_ERR, kTag, "migrate: no MAC on %s — skipping the uuid-named files (wrap key, cert check)",
           interfaceName);
    } else {
      const std::string id = DeviceIdText(mac);
      Migrate_CopyIfAbsent(("/mnt/Vorn/" + id + ".key").c_str(), "/etc/wrap.key");
      if (!Migrate_FileExists(("/etc/vorn/certs/" + id + ".private").c_str()) && Folder_Exists("/mnt/Vorn/certs"))
        CopyCertificates();
    }
    for (const char* name : {"owner.trust", "owner.trust.bak", "owner.trust.tmp"})
      Migrate_CopyIfAbsent((std::string("/mnt/Vorn/") + name).c_str(), (std::string("/etc/vorn/") + name).c_str());
    for (const char* folder : {"/etc/vorn/certs", "/etc/vorn", "/etc"})
      Migrate_SyncDir(folder);
  }
  Migrate_EnsureConfLine("/etc/vorn/");
  Migrate_EnsureConfLine("/etc/wrap.key");
  return 0;
}
