#include "Libs/FileEEPROM.h"

#include "Libs/Folder.h"
#include "Libs/Platform.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/wString.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <cstring>
#include <string>

namespace {

constexpr const char* kTag = "FileEEPROM";

// Writes and formats through any FileEEPROM so far: a window read at another count is stale.
std::atomic<uint64_t> s_writes{1};

// Counts a write for its whole span: windows read while it runs are stale afterwards too.
struct WriteSpan {
  WriteSpan() { s_writes.fetch_add(1, std::memory_order_relaxed); }
  ~WriteSpan() { s_writes.fetch_add(1, std::memory_order_relaxed); }
};

// Reads up to count bytes at address straight from the file: the bytes read (fewer at its
// end), or -1 when reads kept failing.
int64_t ReadAt(FILE* file, uint64_t address, uint8_t* out, uint32_t count)
{
  // Bytes still in the stream's buffer reach the file first.
  fflush(file);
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

bool Place(FileEEPROM* eeprom, uint64_t address)
{
  if (fseeko(eeprom->file, static_cast<off_t>(address), SEEK_SET) != 0) return false;
  fgetpos(eeprom->file, &eeprom->position);
  return true;
}

// The file's current length from the file system, or -1.
int64_t FileLength(FileEEPROM* eeprom)
{
  fflush(eeprom->file);
  struct stat st {};
  if (fstat(fileno(eeprom->file), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

// Writes count zero bytes at the current position: false when a write moved nothing.
bool WriteZeros(FILE* file, uint64_t count)
{
  static constexpr std::array<uint8_t, kFileEEPROMZeroChunk> kZeros{};
  while (count > 0) {
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(count, kZeros.size()));
    const size_t moved = fwrite(kZeros.data(), 1, chunk, file);
    if (moved == 0) return false;
    count -= moved;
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
  if (!eeprom->file) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Failed to open %s", resolved.c_str());
    FileEEPROM_Dispose(eeprom);
    return -2;
  }
  if (fseeko(eeprom->file, 0, SEEK_END) != 0) {
    FileEEPROM_Dispose(eeprom);
    return -2;
  }
  const off_t end = ftello(eeprom->file);
  eeprom->size = end > 0 ? static_cast<uint64_t>(end) : 0;
  return eeprom->size == 0 ? 1 : 0;
}

int FileEEPROM_Read(FileEEPROM* eeprom, uint32_t address, void* buffer, uint32_t count)
{
  if (!eeprom || !eeprom->file) return -1;
  if (!buffer) return -3;
  std::memset(buffer, 0, count);
  if (address >= eeprom->size) {
    // Another writer may have grown the file: look again before giving up.
    const int64_t length = FileLength(eeprom);
    if (length < 0) return -2;
    eeprom->size = static_cast<uint64_t>(length);
    if (address >= eeprom->size) return -2;
  }
  if (address + static_cast<uint64_t>(count) > eeprom->size) count = static_cast<uint32_t>(eeprom->size - address);
  auto* out = static_cast<uint8_t*>(buffer);
  if (count > kFileEEPROMWindow / 2 || (!eeprom->window && !(eeprom->window = static_cast<uint8_t*>(
                                                                 WAllocator_Alloc(kFileEEPROMWindow))))) {
    const int64_t got = ReadAt(eeprom->file, address, out, count);
    return got < 0 ? -3 : static_cast<int>(got);
  }
  const uint64_t writes = s_writes.load(std::memory_order_relaxed);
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
  const WriteSpan span;
  if (address > eeprom->size) {
    // The known size may lag behind the file (another writer, an earlier failed write):
    // take the real end first so that no byte already in the file is zeroed.
    const int64_t length = FileLength(eeprom);
    if (length >= 0) eeprom->size = static_cast<uint64_t>(length);
  }
  if (address > eeprom->size) {
    if (!Place(eeprom, eeprom->size) || !WriteZeros(eeprom->file, address - eeprom->size)) return -2;
    eeprom->size = address;
  }
  if (!Place(eeprom, address)) return -2;
  const auto* in = static_cast<const uint8_t*>(bytes);
  uint32_t done = 0;
  int failedWrites = 0;
  while (done < count) {
    const size_t moved = fwrite(in + done, 1, count - done, eeprom->file);
    if (moved > 0) {
      done += static_cast<uint32_t>(moved);
    } else if (++failedWrites >= kFileEEPROMAttempts) {
      return -2;
    } else {
      clearerr(eeprom->file);
    }
  }
  eeprom->size = std::max<uint64_t>(eeprom->size, static_cast<uint64_t>(address) + count);
  fflush(eeprom->file);
  return static_cast<int>(count);
}

int FileEEPROM_Format(FileEEPROM* eeprom, uint32_t start, uint32_t count)
{
  if (!eeprom || !eeprom->file) return -1;
  const WriteSpan span;
  if (!Place(eeprom, start)) return -2;
  eeprom->size = static_cast<uint64_t>(start) + count;
  if (!WriteZeros(eeprom->file, count)) return -2;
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
  WAllocator_Free(eeprom->path);
  eeprom->path = nullptr;
  WAllocator_Free(eeprom->window);
  eeprom->window = nullptr;
  eeprom->windowLength = 0;
  eeprom->size = 0;
}
