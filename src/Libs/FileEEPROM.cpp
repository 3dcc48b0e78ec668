#include "Libs/FileEEPROM.h"

#include "Libs/Folder.h"
#include "Libs/Platform.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/wString.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <string>
#include <utility>

struct FileEEPROMFile {
  std::pair<dev_t, ino_t> key;  // device and inode
  uint64_t writes = 1;          // writes and formats through any record of the file so far
  uint32_t records = 0;         // open records sharing this count
};

namespace {

constexpr const char* kTag = "FileEEPROM";

// The files open through any record, by device and inode. Records are used on the worker's
// thread only; the table outlives every static owner of a record.
std::map<std::pair<dev_t, ino_t>, FileEEPROMFile>& Files()
{
  static auto* files = new std::map<std::pair<dev_t, ino_t>, FileEEPROMFile>();
  return *files;
}

// Counts a write for its whole span: windows read while it runs are stale afterwards too.
struct WriteSpan {
  explicit WriteSpan(FileEEPROMFile* file) : file_(file) { ++file_->writes; }
  ~WriteSpan() { ++file_->writes; }
  WriteSpan(const WriteSpan&) = delete;
  WriteSpan& operator=(const WriteSpan&) = delete;

private:
  FileEEPROMFile* file_;
};

// Reads up to count bytes at address: the bytes read (fewer at the file's end), or -1 when
// reads kept failing.
int64_t ReadAt(FILE* file, uint64_t address, uint8_t* out, uint32_t count)
{
  const int fd = fileno(file);
  uint32_t done = 0;
  int failedReads = 0;
  while (done < count) {
    const ssize_t got = pread(fd, out + done, count - done, static_cast<off_t>(address + done));
    if (got > 0) {
      done += static_cast<uint32_t>(got);
      failedReads = 0;
    } else if (got == 0) {
      break;
    } else if (++failedReads >= kFileEEPROMAttempts) {
      return -1;
    }
  }
  return done;
}

// The file's current length from the file system, or -1. Seeking to the end asks for the
// length alone: a status query would also read the times, and on file systems with fine
// times that makes the next write change them and each later sync write the inode too.
// Accesses are positioned, so the descriptor's offset is free to move.
int64_t FileLength(FileEEPROM* eeprom)
{
  const off_t end = lseek(fileno(eeprom->file), 0, SEEK_END);
  return end < 0 ? -1 : static_cast<int64_t>(end);
}

// Writes zeros zero bytes and then count bytes from address, gathered into as few writes as
// the system takes: false when a write of the zeros moved nothing, or when writes of the
// bytes kept moving nothing.
bool WriteAt(FILE* file, uint64_t address, uint64_t zeros, const uint8_t* bytes, uint32_t count)
{
  static constexpr std::array<uint8_t, kFileEEPROMZeroChunk> kZeros{};
  std::array<iovec, kFileEEPROMZeroChunksPerWrite + 1> parts{};
  int failedWrites = 0;
  while (zeros > 0 || count > 0) {
    int used = 0;
    uint64_t left = zeros;
    for (; left > 0 && used < static_cast<int>(kFileEEPROMZeroChunksPerWrite); ++used) {
      const size_t chunk = static_cast<size_t>(std::min<uint64_t>(left, kZeros.size()));
      parts[used] = {const_cast<uint8_t*>(kZeros.data()), chunk};
      left -= chunk;
    }
    if (left == 0 && count > 0) parts[used++] = {const_cast<uint8_t*>(bytes), count};
    const ssize_t moved = pwritev(fileno(file), parts.data(), used, static_cast<off_t>(address));
    if (moved <= 0) {
      if (zeros > 0 || ++failedWrites >= kFileEEPROMAttempts) return false;
      continue;
    }
    address += static_cast<uint64_t>(moved);
    const uint64_t zerosMoved = std::min<uint64_t>(zeros, static_cast<uint64_t>(moved));
    zeros -= zerosMoved;
    bytes += static_cast<uint64_t>(moved) - zerosMoved;
    count -= static_cast<uint32_t>(static_cast<uint64_t>(moved) - zerosMoved);
  }
  return true;
}

void Sync(FILE* file)
{
  fflush(file);
  fsync(fileno(file));
}

}  // namespace

int FileEEPROM_Initialize(FileEEPROM* eeprom, const char* path)
{
  if (!eeprom || !path) return -2;
  std::memset(eeprom, 0, sizeof(*eeprom));
  eeprom->path = strdup_(path);
  if (!eeprom->path) return -1;
  const std::string resolved = Folder_GetFullPath(path);
  const std::string systemPath = Platform_Path(resolved);
  eeprom->file = fopen(systemPath.c_str(), "r+b");
  if (!eeprom->file) eeprom->file = fopen(systemPath.c_str(), "w+b");
  struct stat st {};
  if (!eeprom->file || fstat(fileno(eeprom->file), &st) != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Failed to open %s", resolved.c_str());
    FileEEPROM_Dispose(eeprom);
    return -2;
  }
  eeprom->shared = &Files()[{st.st_dev, st.st_ino}];
  eeprom->shared->key = {st.st_dev, st.st_ino};
  eeprom->shared->records++;
  eeprom->size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return eeprom->size == 0 ? 1 : 0;
}

int FileEEPROM_Read(FileEEPROM* eeprom, uint32_t address, void* buffer, uint32_t count)
{
  if (!eeprom || !eeprom->file) return -1;
  if (!buffer) return -3;
  auto* out = static_cast<uint8_t*>(buffer);
  const uint64_t end = uint64_t{address} + count;
  if (eeprom->window && eeprom->windowGeneration == eeprom->shared->writes && address >= eeprom->windowStart &&
      end <= eeprom->windowStart + eeprom->windowLength && end <= eeprom->size) {
    // All held and current: nothing is left to zero.
    std::memcpy(out, eeprom->window + (address - eeprom->windowStart), count);
    return static_cast<int>(count);
  }
  std::memset(buffer, 0, count);
  if (address >= eeprom->size) {
    // Another writer may have grown the file: look again before giving up.
    const int64_t length = FileLength(eeprom);
    if (length < 0) return -2;
    eeprom->size = static_cast<uint64_t>(length);
    if (address >= eeprom->size) return -2;
  }
  if (end > eeprom->size) count = static_cast<uint32_t>(eeprom->size - address);
  if (count > kFileEEPROMWindow / 2 ||
      (!eeprom->window && !(eeprom->window = static_cast<uint8_t*>(WAllocator_Alloc(kFileEEPROMWindow))))) {
    const int64_t got = ReadAt(eeprom->file, address, out, count);
    return got < 0 ? -3 : static_cast<int>(got);
  }
  const uint64_t writes = eeprom->shared->writes;
  if (eeprom->windowGeneration != writes || address < eeprom->windowStart ||
      address + count > eeprom->windowStart + eeprom->windowLength) {
    // From the half-window boundary below the address: walks forward and back both hit.
    const uint64_t start = address - address % (kFileEEPROMWindow / 2);
    const int64_t got = ReadAt(eeprom->file, start, eeprom->window,
                               static_cast<uint32_t>(std::min<uint64_t>(kFileEEPROMWindow, eeprom->size - start)));
    eeprom->windowLength = 0;
    if (got < 0) return -3;
    eeprom->windowStart = start;
    eeprom->windowLength = static_cast<uint32_t>(got);
    eeprom->windowGeneration = writes;
  }
  const uint64_t held = eeprom->windowStart + eeprom->windowLength;
  const uint32_t done = address < held ? static_cast<uint32_t>(std::min<uint64_t>(count, held - address)) : 0;
  std::memcpy(out, eeprom->window + (address - eeprom->windowStart), done);
  return static_cast<int>(done);
}

int FileEEPROM_Write(FileEEPROM* eeprom, uint32_t address, const void* bytes, uint32_t count)
{
  if (!eeprom || !eeprom->file) {
    VLOG(VLOG_LEVEL_ERR, kTag, "FileEEPROM_Write failed: File not opened!");
    return -1;
  }
  if (!bytes && count > 0) return -2;
  const WriteSpan span(eeprom->shared);
  if (address > eeprom->size) {
    // The known size may lag behind the file (another writer, an earlier failed write):
    // take the real end first so that no byte already in the file is zeroed.
    const int64_t length = FileLength(eeprom);
    if (length >= 0) eeprom->size = static_cast<uint64_t>(length);
  }
  // Zeros fill the gap up to the address in the same write as the bytes.
  const uint64_t gap = address > eeprom->size ? address - eeprom->size : 0;
  if (!WriteAt(eeprom->file, address - gap, gap, static_cast<const uint8_t*>(bytes), count)) return -2;
  eeprom->size = std::max<uint64_t>(eeprom->size, static_cast<uint64_t>(address) + count);
  return static_cast<int>(count);
}

int FileEEPROM_Format(FileEEPROM* eeprom, uint32_t start, uint32_t count)
{
  if (!eeprom || !eeprom->file) return -1;
  const WriteSpan span(eeprom->shared);
  eeprom->size = static_cast<uint64_t>(start) + count;
  if (!WriteAt(eeprom->file, start, count, nullptr, 0)) return -2;
  Sync(eeprom->file);
  const int64_t length = FileLength(eeprom);
  if (length > static_cast<int64_t>(eeprom->size)) {
    if (ftruncate(fileno(eeprom->file), static_cast<off_t>(eeprom->size)) != 0) {
      VLOG(VLOG_LEVEL_ERR, kTag, "FileEEPROM_Format: ftruncate(%s, %u) failed", eeprom->path,
           static_cast<unsigned>(eeprom->size));
      return -3;
    }
    Sync(eeprom->file);
  }
  return 0;
}

void FileEEPROM_Flush(FileEEPROM* eeprom)
{
  if (!eeprom || !eeprom->file) return;
  Sync(eeprom->file);
}

void FileEEPROM_Dispose(FileEEPROM* eeprom)
{
  if (!eeprom) return;
  if (eeprom->file) {
    fflush(eeprom->file);
    fclose(eeprom->file);
    eeprom->file = nullptr;
  }
  if (eeprom->shared && --eeprom->shared->records == 0) {
    const auto key = eeprom->shared->key;
    Files().erase(key);
  }
  eeprom->shared = nullptr;
  WAllocator_Free(eeprom->path);
  eeprom->path = nullptr;
  WAllocator_Free(eeprom->window);
  eeprom->window = nullptr;
  eeprom->windowLength = 0;
  eeprom->size = 0;
}
