#include "Libs/Folder.h"

#include "Libs/File.h"
#include "Libs/Platform.h"
#include "Libs/VLog/VLog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kTag = "Folder";

// One level: 0 created, 1 already there, -1 failed (logged).
int CreateOne(const std::string& path)
{
  const std::string resolved = Folder_GetFullPath(path.c_str());
  WStackRun_GuardFilesystem("Folder_Create", resolved.c_str());
  if (mkdir(Platform_Path(resolved).c_str(), 0777) == 0) return 0;
  if (errno == EEXIST) return 1;
  const int error = errno;
  VLOG(VLOG_LEVEL_ERR, kTag, "mkdir(%s) failed: %i", resolved.c_str(), error);
  return -1;
}

bool IsDotEntry(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

}  // namespace

int Folder_Create(const char* path)
{
  if (!path) return -1;
  const std::string copy = path;
  if (copy.empty() || copy.size() > kFolderCreateMax) return -1;
  for (size_t i = 1; i < copy.size(); ++i) {
    if (copy[i] == '/' || copy[i] == '\\') {
      if (CreateOne(copy.substr(0, i)) < 0) return -1;
    }
  }
  return CreateOne(copy);
}

int Folder_CreateRecursive(const char* path)
{
  const std::string resolved = Folder_GetFullPath(path ? path : "");
  if (resolved.empty() || resolved.size() >= kFolderRecursiveMax) return -1;
  for (size_t i = 1; i < resolved.size(); ++i) {
    if (resolved[i] == '/') Folder_Create(resolved.substr(0, i).c_str());
  }
  Folder_Create(resolved.c_str());
  return 0;
}

int Folder_Exists(const char* path)
{
  if (!path) return 0;
  DIR* dir = opendir(Platform_Path(Folder_GetFullPath(path)).c_str());
  if (!dir) return 0;
  closedir(dir);
  return 1;
}

int Folder_Open(FolderIterator* it, const char* path)
{
  if (!it) return -1;
  std::memset(it, 0, sizeof(*it));
  if (!path) return -1;
  const std::string resolved = Folder_GetFullPath(path);
  if (resolved.empty() || resolved.size() >= kFolderPathMax) return -1;
  it->dir = opendir(Platform_Path(resolved).c_str());
  if (!it->dir) return -1;
  std::memcpy(it->folderPath, resolved.c_str(), resolved.size() + 1);
  it->hasNext = 1;
  Folder_Next(it);
  return 0;
}

int Folder_HasNext(FolderIterator* it) { return it ? it->hasNext : 0; }

int Folder_ReadItem(FolderIterator* it, FolderItem* item)
{
  if (!it || !item || !it->hasNext || !it->entry) return -1;
  const size_t folderLength = std::strlen(it->folderPath);
  const size_t nameLength = std::strlen(it->entry->d_name);
  if (folderLength + nameLength + 1 >= kFolderPathMax || nameLength >= kFolderNameMax) return -1;
  std::memset(item, 0, sizeof(*item));
  std::memcpy(item->name, it->entry->d_name, nameLength + 1);
  std::memcpy(item->fullPath, it->folderPath, folderLength);
  item->fullPath[folderLength] = '/';
  std::memcpy(item->fullPath + folderLength + 1, item->name, nameLength + 1);
  const char* dot = std::strrchr(item->name, '.');
  item->extension = dot ? dot + 1 : item->name + nameLength;
  if (stat(Platform_Path(item->fullPath).c_str(), &item->status) != 0) return -1;
  item->isDirectory = S_ISDIR(item->status.st_mode) ? 1 : 0;
  item->isRegularFile = S_ISREG(item->status.st_mode) ? 1 : 0;
  item->directory = item->isDirectory;
  item->path = item->fullPath[0] == '/' ? item->fullPath + 1 : item->fullPath;
  item->itemName = item->name;
  return 0;
}

void Folder_Next(FolderIterator* it)
{
  if (!it || !it->dir) {
    if (it) it->hasNext = 0;
    return;
  }
  it->entry = readdir(it->dir);
  if (!it->entry) it->hasNext = 0;
}

void Folder_Close(FolderIterator* it)
{
  if (!it) return;
  if (it->dir) closedir(it->dir);
  std::memset(it, 0, sizeof(*it));
}

int Folder_RemoveAll(const char* path)
{
  FolderIterator it;
  if (Folder_Open(&it, path) != 0) return 0;
  int result = 0;
  for (; Folder_HasNext(&it) && result == 0; Folder_Next(&it)) {
    const char* name = it.entry->d_name;
    if (IsDotEntry(name)) continue;
    // A symbolic link is removed as it stands: never descend through it, even when it
    // names a folder or dangles.
    const std::string entryPath = std::string(it.folderPath) + "/" + name;
    struct stat link {};
    if (lstat(Platform_Path(entryPath).c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      if (File_Remove(entryPath.c_str()) != 0) result = -2;
      continue;
    }
    FolderItem item;
    if (Folder_ReadItem(&it, &item) != 0) continue;
    // The full path, not the path pointer: for a device path that one has lost its
    // leading "/" and would name a folder under the working folder.
    if (item.isDirectory) {
      if (Folder_Remove(item.fullPath) != 0) result = -1;
    } else if (File_Remove(item.fullPath) != 0) {
      result = -2;
    }
  }
  Folder_Close(&it);
  return result;
}

int Folder_Remove(const char* path)
{
  if (!path) return -2;
  const std::string copy = path;
  // A link is removed as a link, never emptied through.
  struct stat link {};
  if (lstat(Platform_Path(Folder_GetFullPath(copy.c_str())).c_str(), &link) == 0 && S_ISLNK(link.st_mode))
    return File_Remove(copy.c_str()) == 0 ? 0 : -2;
  const int contents = Folder_RemoveAll(copy.c_str());
  if (contents != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Failed to remove folder %s. Folder_RemoveAll returned errorcode: %i", copy.c_str(),
         contents);
    return -1;
  }
  if (rmdir(Platform_Path(Folder_GetFullPath(copy.c_str())).c_str()) != 0) return -2;
  return 0;
}

void Folder_RecoverScratchFiles(const char* folder, const char* suffix, File_ScratchCheck check)
{
  if (!folder || !suffix || !check) return;
  const std::string scratchSuffix = std::string(suffix) + ".tmp";
  std::vector<std::string> targets;
  FolderIterator it{};
  if (Folder_Open(&it, folder) != 0) return;
  for (; Folder_HasNext(&it); Folder_Next(&it)) {
    FolderItem item{};
    if (Folder_ReadItem(&it, &item) != 0 || item.isDirectory) continue;
    const std::string_view name = item.name;
    if (name.size() > scratchSuffix.size() && name.ends_with(scratchSuffix))
      targets.push_back(std::string(folder) + "/" + std::string(name.substr(0, name.size() - 4)));
  }
  Folder_Close(&it);
  for (const std::string& target : targets)
    File_RecoverTmp(target.c_str(), check);
}
