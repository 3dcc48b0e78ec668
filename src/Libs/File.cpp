#include "Libs/File.h"

#include "Libs/FolderPath.h"
#include "Libs/MD5.h"
#include "Libs/Platform.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

int32_t g_WStackRun_HostDepth = 0;
uint32_t g_WStackRun_HostViolations = 0;
File_AtomicStepHook g_File_AtomicStepHook = nullptr;

namespace {

constexpr const char* kTag = "File";
constexpr size_t kCopyChunk = 4096;

// The path the system is handed for a path given to these helpers.
std::string SystemPath(const char* path) { return Platform_Path(Folder_GetFullPath(path)); }

bool PathExists(const char* path)
{
  struct stat st {};
  return stat(SystemPath(path).c_str(), &st) == 0;
}

// The folder that holds path, as the helpers are given paths.
std::string FolderOf(const std::string& path)
{
  std::string copy = path.substr(0, kFileTmpNameMax);
  const size_t slash = copy.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : copy.substr(0, slash);
}

// Opens the folder that holds path for a sync: the descriptor, or -1.
int OpenFolderOf(const std::string& path)
{
  return open(SystemPath(FolderOf(path).c_str()).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Syncs the folder that holds path; errors are ignored.
void SyncFolderOf(const std::string& path)
{
  const int fd = OpenFolderOf(path);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// The extension-replacing scratch name: "config.json" -> "config.tmp", "c" -> "c.tmp".
std::string ExtensionScratchName(const std::string& path)
{
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + ".tmp";
  return path.substr(0, dot + 1) + "tmp";
}

bool BadAtomicData(const void* bytes, int32_t n) { return n < 0 || (!bytes && n > 0); }

// The common steps of both atomic writes.
// Opens a new scratch file with exactly the given permission bits (less the umask): a stale
// scratch file is removed first, so its mode never carries over.
int OpenScratchWithMode(FILE** file, const std::string& scratch, mode_t mode)
{
  const std::string resolved = Folder_GetFullPath(scratch.c_str());
  WStackRun_GuardFilesystem("File_Open", resolved.c_str());
  const std::string onDisk = Platform_Path(resolved);
  unlink(onDisk.c_str());
  const int fd = open(onDisk.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  *file = fdopen(fd, "wb");
  if (!*file) {
    close(fd);
    return -1;
  }
  return 0;
}

// mode < 0: the scratch file is opened as any other ("wb").
int WriteAtomic(const std::string& path, const std::string& scratch, const void* bytes, int32_t n, int mode = -1)
{
  File_AtomicStepReached(File_AtomicStep_Open);
  FILE* file = nullptr;
  if ((mode < 0 ? File_Open(&file, scratch.c_str(), "wb")
                : OpenScratchWithMode(&file, scratch, static_cast<mode_t>(mode))) != 0) {
    const int error = errno;
    VLOG(VLOG_LEVEL_ERR, kTag, "File_WriteAtomic: could not open \"%s\": %s", scratch.c_str(), strerror(error));
    return -2;
  }
  auto fail = [&](int code) {
    fclose(file);
    File_Remove(scratch.c_str());
    return code;
  };
  File_AtomicStepReached(File_AtomicStep_Write);
  if (n > 0 && File_WriteAll(file, bytes, n) != n) {
    VLOG(VLOG_LEVEL_ERR, kTag, "File_WriteAtomic: short write to \"%s\"", scratch.c_str());
    return fail(-3);
  }
  File_AtomicStepReached(File_AtomicStep_Flush);
  if (fflush(file) != 0) {
    const int error = errno;
    VLOG(VLOG_LEVEL_ERR, kTag, "File_WriteAtomic: fflush(\"%s\") failed: %s", scratch.c_str(), strerror(error));
    return fail(-4);
  }
  File_AtomicStepReached(File_AtomicStep_Sync);
  if (fsync(fileno(file)) != 0) {
    const int error = errno;
    VLOG(VLOG_LEVEL_ERR, kTag, "File_WriteAtomic: fsync(\"%s\") failed: %s", scratch.c_str(), strerror(error));
    return fail(-5);
  }
  File_AtomicStepReached(File_AtomicStep_Close);
  if (fclose(file) != 0) {
    File_Remove(scratch.c_str());
    return -4;
  }
  File_AtomicStepReached(File_AtomicStep_Rename);
  if (File_Rename(scratch.c_str(), path.c_str()) != 0) {
    File_Remove(scratch.c_str());
    return -6;
  }
  File_AtomicStepReached(File_AtomicStep_FolderSync);
  SyncFolderOf(path);
  File_AtomicStepReached(File_AtomicStep_Done);
  return 0;
}

}  // namespace

void File_AtomicStepReached(File_AtomicStep step)
{
  if (g_File_AtomicStepHook) g_File_AtomicStepHook(step);
}

void WStackRun_GuardFilesystem(const char* /*operation*/, const char* /*path*/)
{
  if (g_WStackRun_HostDepth > 0) ++g_WStackRun_HostViolations;
}

int File_Open(FILE** file, const char* path, const char* mode)
{
  if (!file || !path || !mode) return -1;
  const std::string resolved = Folder_GetFullPath(path);
  WStackRun_GuardFilesystem("File_Open", resolved.c_str());
  FILE* opened = fopen(Platform_Path(resolved).c_str(), mode);
  if (!opened) return -1;
  *file = opened;
  return 0;
}

void File_Close(FILE* file)
{
  if (!file) return;
  fflush(file);
  fclose(file);
}

int32_t File_GetSize(FILE* file)
{
  if (!file || fseek(file, 0, SEEK_END) != 0) return -1;
  const long size = ftell(file);
  rewind(file);
  if (size < 0 || size > INT32_MAX) return -1;
  return static_cast<int32_t>(size);
}

size_t File_Read(FILE* file, void* buffer, size_t n)
{
  if (!file || !buffer) return 0;
  const size_t got = fread(buffer, 1, n, file);
  if (got == 0 && n > 0 && feof(file)) errno = kFileReadEndOfFile;
  return got;
}

int32_t File_ReadAll(FILE* file, void* buffer, uint32_t maximum)
{
  if (!buffer) return 1;
  const int32_t size = File_GetSize(file);
  if (size < 0) return -1;
  auto* out = static_cast<uint8_t*>(buffer);
  const uint32_t wanted = std::min(static_cast<uint32_t>(size), maximum);
  uint32_t done = 0;
  while (done < wanted) {
    const size_t got = fread(out + done, 1, wanted - done, file);
    if (got == 0) break;
    done += static_cast<uint32_t>(got);
  }
  return static_cast<int32_t>(done);
}

void* File_ReadAllToHeap(const char* path, size_t limit, size_t* size)
{
  if (size) *size = 0;
  if (!path || limit == 0) return nullptr;
  FILE* file = nullptr;
  if (File_Open(&file, path, "rb") != 0) return nullptr;
  const int32_t length = File_GetSize(file);
  if (length <= 0 || static_cast<size_t>(length) > limit) {
    File_Close(file);
    return nullptr;
  }
  void* block = WAllocator_Alloc(static_cast<size_t>(length));
  if (!block) {
    File_Close(file);
    return nullptr;
  }
  const int32_t got = File_ReadAll(file, block, static_cast<uint32_t>(length));
  File_Close(file);
  if (got != length) {
    WAllocator_Free(block);
    return nullptr;
  }
  if (size) *size = static_cast<size_t>(length);
  return block;
}

char* File_ReadPathToString(const char* path)
{
  FILE* file = nullptr;
  if (!path || File_Open(&file, path, "r") != 0) {
    const int error = errno;
    VLOG(VLOG_LEVEL_ERR, kTag, "File_ReadPathToString: could not open \"%s\": %s", path ? path : "(none)",
         strerror(error));
    return nullptr;
  }
  const int32_t length = File_GetSize(file);
  char* text = length < 0 ? nullptr : static_cast<char*>(WAllocator_Alloc(static_cast<size_t>(length) + 1));
  if (!text) {
    File_Close(file);
    return nullptr;
  }
  const int32_t got = length == 0 ? 0 : File_ReadAll(file, text, static_cast<uint32_t>(length));
  File_Close(file);
  if (got != length) {
    WAllocator_Free(text);
    return nullptr;
  }
  text[length] = '\0';
  return text;
}

int32_t File_WriteAll(FILE* file, const void* bytes, int32_t n)
{
  if (!file || n < 0 || (!bytes && n > 0)) return -1;
  const auto* in = static_cast<const uint8_t*>(bytes);
  int32_t done = 0;
  while (done < n) {
    const size_t moved = fwrite(in + done, 1, static_cast<size_t>(n - done), file);
    if (moved == 0) return -1;
    done += static_cast<int32_t>(moved);
  }
  return n;
}

int File_Hash(FILE* file, const char* path, uint8_t digest[16])
{
  if (!digest || (!file && !path)) return -1;
  const bool opened = !file;
  long remembered = 0;
  if (opened) {
    if (File_Open(&file, path, "rb") != 0) return -2;
  } else {
    remembered = ftell(file);
    if (remembered < 0) remembered = 0;
  }
  auto finish = [&](int code) {
    if (opened)
      fclose(file);
    else
      fseek(file, remembered, SEEK_SET);
    return code;
  };
  if (fseek(file, 0, SEEK_SET) != 0) {
    if (opened) fclose(file);
    return -3;
  }
  MD5Context context;
  MD5_Init(&context);
  std::array<uint8_t, kFileHashBlock> block{};
  for (;;) {
    const size_t got = fread(block.data(), 1, block.size(), file);
    if (got > 0) MD5_Update(&context, block.data(), static_cast<uint32_t>(got));
    if (got < block.size()) {
      if (ferror(file)) {
        clearerr(file);
        return finish(-5);
      }
      break;
    }
  }
  MD5_Final(digest, &context);
  return finish(0);
}

int File_Rename(const char* from, const char* to)
{
  if (!from || !to) return -1;
  // The shared path buffer holds one resolved path at a time: copy the first.
  const std::string source = Folder_GetFullPath(from);
  WStackRun_GuardFilesystem("File_Rename", source.c_str());
  const std::string destination = Folder_GetFullPath(to);
  if (rename(Platform_Path(source).c_str(), Platform_Path(destination).c_str()) != 0) {
    const int error = errno;
    VLOG(VLOG_LEVEL_ERR, kTag, "Rename failed: %s", strerror(error));
    errno = error;  // callers name the failure in their own lines too
    return -1;
  }
  return 0;
}

int File_SyncFolderOf(const char* path)
{
  if (!path || !*path) return -1;
  const int fd = OpenFolderOf(path);
  if (fd < 0) return -1;
  File_AtomicStepReached(File_AtomicStep_FolderSync);
  const int synced = fsync(fd);
  close(fd);
  return synced == 0 ? 0 : -1;
}

int File_Move(const char* from, const char* to)
{
  if (File_Rename(from, to) != 0) return -1;
  // A rename reaches storage with the folders of both names.
  const std::string source = FolderOf(Folder_GetFullPath(from));
  File_SyncFolderOf(to);
  if (source != FolderOf(Folder_GetFullPath(to))) File_SyncFolderOf(from);
  return 0;
}

int File_Remove(const char* path)
{
  if (!path) return -1;
  const std::string resolved = Folder_GetFullPath(path);
  WStackRun_GuardFilesystem("File_Remove", resolved.c_str());
  return unlink(Platform_Path(resolved).c_str()) == 0 ? 0 : -1;
}

int File_Copy(const char* source, const char* destination)
{
  if (!source || !destination) return -1;
  FILE* in = nullptr;
  if (File_Open(&in, source, "r") != 0) return -1;
  const std::string target = Folder_GetFullPath(destination);
  const std::string setAside = target + ".tmp";
  // Without a previous destination this move fails (logged) and there is nothing to restore.
  const bool movedAside = File_Rename(target.c_str(), setAside.c_str()) == 0;
  FILE* out = nullptr;
  if (File_Open(&out, target.c_str(), "w") != 0) {
    fclose(in);
    // Put the previous destination back: the caller must not lose it to a failed open.
    if (movedAside) File_Rename(setAside.c_str(), target.c_str());
    return -2;
  }
  int result = 0;
  const int32_t size = File_GetSize(in);
  std::array<uint8_t, kCopyChunk> chunk{};
  for (int32_t done = 0; size > 0 && done < size && result == 0;) {
    const size_t want = std::min(chunk.size(), static_cast<size_t>(size - done));
    const size_t got = fread(chunk.data(), 1, want, in);
    if (got == 0) {
      VLOG(VLOG_LEVEL_ERR, kTag, "Read from file \"%s\" failed! (%i)", source, done);
      result = -4;
      break;
    }
    if (fwrite(chunk.data(), 1, got, out) != got) {
      VLOG(VLOG_LEVEL_ERR, kTag, "Write to file \"%s\" failed! (%i)", target.c_str(), done);
      result = -3;
      break;
    }
    done += static_cast<int32_t>(got);
  }
  fclose(in);
  if (fclose(out) != 0 && result == 0) result = -3;
  if (size < 0 && result == 0) result = -4;
  if (result != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "File_Copy failed, attempting to remove incomplete destination file: \"%s\"",
         target.c_str());
    File_Remove(target.c_str());
    if (movedAside) File_Rename(setAside.c_str(), target.c_str());
  }
  return result;
}

int File_WriteAtomic(const char* path, const void* bytes, int32_t n)
{
  if (!path || BadAtomicData(bytes, n)) return -1;
  const std::string target = path;
  if (target.empty() || target.size() >= kFileAtomicPathLimit) return -1;
  const std::string scratch = ExtensionScratchName(target);
  if (scratch == target) return -1;
  return WriteAtomic(target, scratch, bytes, n);
}

namespace {

// path + ".tmp", or empty when that name is out of bounds.
std::string TmpAppendedName(const char* path)
{
  if (!path) return {};
  std::string scratch = std::string(path) + ".tmp";
  if (scratch.size() < kFileTmpNameMin || scratch.size() > kFileTmpNameMax) return {};
  return scratch;
}

}  // namespace

int File_WriteAtomicTmp(const char* path, const void* bytes, int32_t n)
{
  return File_WriteAtomicTmpMode(path, bytes, n, -1);
}

int File_WriteAtomicTmpMode(const char* path, const void* bytes, int32_t n, int mode)
{
  const std::string scratch = TmpAppendedName(path);
  if (scratch.empty() || BadAtomicData(bytes, n)) return -1;
  return WriteAtomic(path, scratch, bytes, n, mode);
}

int File_CreateNewScratch(const char* path, int mode)
{
  if (!path || !*path) {
    errno = EINVAL;
    return -1;
  }
  const std::string scratch = SystemPath((std::string(path) + kFileNewSuffix).c_str());
  WStackRun_GuardFilesystem("File_Open", scratch.c_str());
  unlink(scratch.c_str());
  const int fd = open(scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  return fd < 0 ? -1 : fd;
}

int File_LinkNew(const char* path)
{
  if (!path || !*path) {
    errno = EINVAL;
    return -1;
  }
  const std::string target = SystemPath(path);
  const std::string scratch = SystemPath((std::string(path) + kFileNewSuffix).c_str());
  WStackRun_GuardFilesystem("File_Rename", scratch.c_str());
  File_AtomicStepReached(File_AtomicStep_Link);
  const int linked = link(scratch.c_str(), target.c_str()) == 0 ? 0 : errno;
  if (linked == 0) {
    File_AtomicStepReached(File_AtomicStep_FolderSync);
    SyncFolderOf(path);
  }
  File_AtomicStepReached(File_AtomicStep_DropScratch);
  unlink(scratch.c_str());
  errno = linked;
  return linked == 0 ? 0 : linked == EEXIST ? 1 : -1;
}

int File_Exists(const char* path) { return path && PathExists(path) ? 1 : 0; }

int File_RecoverTmp(const char* path, File_ScratchCheck check)
{
  const std::string scratch = TmpAppendedName(path);
  if (scratch.empty() || !check) return -1;
  if (PathExists(path) || !PathExists(scratch.c_str())) return 0;
  // A first save cut before its sync leaves a torn or empty scratch file: only a complete one
  // may take the file's place.
  size_t size = 0;
  void* bytes = File_ReadAllToHeap(scratch.c_str(), kFileScratchCheckMax, &size);
  const bool complete = bytes && check(static_cast<const uint8_t*>(bytes), size);
  WAllocator_Free(bytes);
  if (!complete) {
    File_Remove(scratch.c_str());
    VLOG(VLOG_LEVEL_WRN, kTag, "File_RecoverTmp: \"%s\" was missing — its scratch copy was incomplete and is removed",
         path);
    return -3;
  }
  if (File_Rename(scratch.c_str(), path) != 0) return -2;
  SyncFolderOf(path);
  VLOG(VLOG_LEVEL_WRN, kTag, "File_RecoverTmp: \"%s\" was missing — promoted its complete scratch copy", path);
  return 1;
}
