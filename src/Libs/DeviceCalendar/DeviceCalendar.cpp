#include "Libs/DeviceCalendar/DeviceCalendar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Libs/DeviceCalendar/DeviceCalendarRRule.h"
#include "Libs/DeviceCalendar/DeviceCalendarStore.h"
#include "Libs/EngineSupport/EngineSupport.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/crc.h"

namespace {

constexpr const char* kTag = "DeviceCalendar";
constexpr size_t kMinFileName = 5;
constexpr size_t kMaxFileName = 141;
constexpr size_t kMaxBookingId = 116;
constexpr size_t kMaxDisplayName = 128;
constexpr size_t kMaxProviderId = 64;

bool IsKeyChar(unsigned char c)
{
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

bool IsKey(std::string_view text)
{
  if (text.empty() || text.size() > DeviceCalendar_MAX_KEY || text[0] == '.') return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return IsKeyChar(static_cast<unsigned char>(c)); });
}

bool AllDigits(std::string_view text)
{
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The stem of an event file name, or empty when the name breaks the length rules.
std::string_view Stem(std::string_view name)
{
  if (name.size() < kMinFileName || name.size() > kMaxFileName || name.substr(name.size() - 4) != ".ics") return {};
  return name.substr(0, name.size() - 4);
}

char* CopyText(std::string_view text)
{
  char* copy = static_cast<char*>(WAllocator_Alloc(text.size() + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

void FreeIndexNames(DeviceCalendar* calendar)
{
  for (uint32_t i = 0; i < calendar->count; ++i)
    WAllocator_Free(calendar->index[i].name);
  calendar->count = 0;
}

// Room for `needed` entries: false for a lack of memory.
bool Reserve(DeviceCalendar* calendar, uint32_t needed)
{
  if (needed <= calendar->capacity) return true;
  uint32_t capacity = calendar->capacity ? calendar->capacity : DeviceCalendar_INDEX_START;
  while (capacity < needed)
    capacity *= 2;
  void* grown = calendar->index;
  if (WAllocator_Realloc(&grown, calendar->capacity * sizeof(DeviceCalendarFile),
                         capacity * sizeof(DeviceCalendarFile)) != 0)
    return false;
  calendar->index = static_cast<DeviceCalendarFile*>(grown);
  calendar->capacity = capacity;
  return true;
}

int LowerBound(const DeviceCalendar* calendar, const char* name)
{
  int low = 0, high = static_cast<int>(calendar->count);
  while (low < high) {
    const int middle = low + (high - low) / 2;
    if (DeviceCalendar_CompareNames(calendar->index[middle].name, name) < 0)
      low = middle + 1;
    else
      high = middle;
  }
  return low;
}

void FlagsFromName(DeviceCalendarFile* entry)
{
  entry->bas = DeviceCalendar_IsBasName(entry->name) ? 1 : 0;
  size_t key = 0;
  int isOverride = 0;
  entry->override = (!entry->bas && DeviceCalendar_CheckLocalName(entry->name, &key, &isOverride) == 0 && isOverride);
}

}  // namespace

// ---- Name rules ---------------------------------------------------------------------

int DeviceCalendar_CheckLocalName(const char* name, size_t* keyLength, int* isOverride)
{
  if (!name) return -1;
  const std::string_view stem = Stem(name);
  if (stem.empty()) return -1;
  const size_t tilde = stem.find('~');
  if (tilde == std::string_view::npos) {
    if (!IsKey(stem)) return -1;
  } else {
    const std::string_view stamp = stem.substr(tilde + 1);
    const bool date = stamp.size() == 8 && AllDigits(stamp);
    const bool dateTime = stamp.size() == 16 && AllDigits(stamp.substr(0, 8)) && stamp[8] == 'T' &&
                          AllDigits(stamp.substr(9, 6)) && stamp[15] == 'Z';
    if (!IsKey(stem.substr(0, tilde)) || !(date || dateTime)) return -1;
  }
  if (keyLength) *keyLength = tilde == std::string_view::npos ? stem.size() : tilde;
  if (isOverride) *isOverride = tilde != std::string_view::npos;
  return strncasecmp(name, "bas-", 4) == 0 ? -2 : 0;
}

bool DeviceCalendar_IsBasName(const char* name)
{
  if (!name || std::strncmp(name, "bas-", 4) != 0) return false;
  const std::string_view stem = Stem(name);
  return stem.size() > 4 && IsKey(stem);
}

bool DeviceCalendar_BasFileName(const char* bookingId, char* out, size_t size)
{
  if (!bookingId || !out) return false;
  const size_t length = std::strlen(bookingId);
  if (length < 1 || length > kMaxBookingId || size < length + 9) return false;
  std::string name = "bas-";
  for (size_t i = 0; i < length; ++i) {
    const char c = bookingId[i];
    name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  name += ".ics";
  if (!DeviceCalendar_IsBasName(name.c_str())) return false;
  std::memcpy(out, name.c_str(), name.size() + 1);
  return true;
}

bool DeviceCalendar_FileKeyFor(const char* uid, size_t length, char* out, size_t size)
{
  if (!uid || !out || size <= DeviceCalendar_MAX_KEY) return false;
  const std::string_view text(uid, length);
  if (IsKey(text)) {
    std::memcpy(out, uid, length);
    out[length] = '\0';
    return true;
  }
  uint32_t h1 = 0x811c9dc5u;
  uint32_t h2 = 0x5ad1e806u;
  const auto mix = [&](uint32_t unit) {
    h1 = (h1 ^ unit) * 16777619u;
    h2 = (h2 ^ unit) * 0x5bd1e995u;
  };
  for (size_t at = 0; at < length;) {
    uint32_t code = 0;
    const size_t used = DeviceCalendarStore_DecodeUtf8(text.substr(at), &code);
    if (used == 0) return false;
    at += used;
    if (code >= 0x10000) {
      code -= 0x10000;
      mix(0xD800 + (code >> 10));
      mix(0xDC00 + (code & 0x3FF));
    } else {
      mix(code);
    }
  }
  std::snprintf(out, size, "x%08lx%08lx", static_cast<unsigned long>(h1), static_cast<unsigned long>(h2));
  return true;
}

void DeviceCalendar_Etag(uint32_t crc, uint32_t size, char out[DeviceCalendar_ETAG_SIZE])
{
  std::snprintf(out, DeviceCalendar_ETAG_SIZE, "%08lx-%lu", static_cast<unsigned long>(crc),
                static_cast<unsigned long>(size));
}

void DeviceCalendar_EtagOf(const char* text, size_t length, char out[DeviceCalendar_ETAG_SIZE])
{
  DeviceCalendar_Etag(crc32(0, reinterpret_cast<const uint8_t*>(text), length), static_cast<uint32_t>(length), out);
}

int DeviceCalendar_CompareNames(const char* a, const char* b)
{
  const auto stemOf = [](std::string_view name) {
    return name.size() >= 4 && name.substr(name.size() - 4) == ".ics" ? name.substr(0, name.size() - 4) : name;
  };
  const std::string_view sa = stemOf(a), sb = stemOf(b);
  const auto rank = [](char c) { return c == '~' ? 1u : static_cast<unsigned char>(c); };
  const size_t common = std::min(sa.size(), sb.size());
  for (size_t i = 0; i < common; ++i) {
    const unsigned ra = rank(sa[i]), rb = rank(sb[i]);
    if (ra != rb) return ra < rb ? -1 : 1;
  }
  if (sa.size() != sb.size()) return sa.size() < sb.size() ? -1 : 1;
  const int full = std::strcmp(a, b);
  return (full > 0) - (full < 0);
}

bool DeviceCalendar_IsUUID(const char* text)
{
  if (!text || std::strlen(text) != 36) return false;
  for (int i = 0; i < 36; ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

bool DeviceCalendar_IsTxID(const char* text)
{
  if (!text) return false;
  const std::string_view id(text);
  return !id.empty() && id.size() <= DeviceCalendar_MAX_TXID &&
         std::all_of(id.begin(), id.end(), [](char c) { return c == ':' || IsKeyChar(static_cast<unsigned char>(c)); });
}

bool DeviceCalendar_IsProviderID(const char* text)
{
  if (!text) return false;
  const std::string_view id(text);
  return !id.empty() && id.size() <= kMaxProviderId &&
         std::all_of(id.begin(), id.end(), [](char c) { return IsKeyChar(static_cast<unsigned char>(c)); });
}

bool DeviceCalendar_IsDisplayName(const char* text)
{
  if (!text) return false;
  const std::string_view name(text);
  if (name.empty() || name.size() > kMaxDisplayName) return false;
  if (std::any_of(name.begin(), name.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 32 || b == 127;
      }))
    return false;
  return DeviceCalendarStore_IsUtf8(name);
}

// ---- Durable writes -----------------------------------------------------------------

namespace {

// Creates or truncates path with the bytes, synced to storage when sync is set.
int WriteFile(const char* path, const void* bytes, size_t length, bool sync)
{
  File_AtomicStepReached(File_AtomicStep_Open);
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "could not open \"%s\" for writing", path);
    return -7;
  }
  bool ok = true;
  File_AtomicStepReached(File_AtomicStep_Write);
  for (size_t done = 0; ok && done < length;) {
    const ssize_t n = write(fd, static_cast<const char*>(bytes) + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  if (ok && sync) {
    File_AtomicStepReached(File_AtomicStep_Sync);
    ok = fsync(fd) == 0;
  }
  File_AtomicStepReached(File_AtomicStep_Close);
  ok = close(fd) == 0 && ok;
  if (!ok) {
    VLOG(VLOG_LEVEL_ERR, kTag, "could not write \"%s\"", path);
    unlink(path);
    return -7;
  }
  return 0;
}

int SyncFileSystem(int fd) { return syncfs(fd); }

}  // namespace

int (*g_DeviceCalendar_SyncFileSystem)(int fd) = SyncFileSystem;
void (*g_DeviceCalendar_FreeStateCache)(DeviceCalendar* calendar) = nullptr;

int DeviceCalendar_WriteDurable(const char* path, const void* bytes, size_t length)
{
  return WriteFile(path, bytes, length, true);
}

int DeviceCalendar_WriteScratch(const char* path, const void* bytes, size_t length)
{
  return WriteFile(path, bytes, length, false);
}

int DeviceCalendar_SyncScratch(const char* folder, int n)
{
  if (n <= 0) return 0;
  // One sync of the folder's file system makes the whole batch durable, names included.
  const int dir = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    File_AtomicStepReached(File_AtomicStep_Sync);
    const bool synced = g_DeviceCalendar_SyncFileSystem(dir) == 0;
    close(dir);
    if (synced) return 0;
  }
  // Else each file on its own; the folder sync of the seal then makes their names durable.
  const std::string base = std::string(folder) + "/.t";
  for (int k = 0; k < n; ++k) {
    const std::string path = base + std::to_string(k);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    File_AtomicStepReached(File_AtomicStep_Sync);
    const bool ok = fd >= 0 && fsync(fd) == 0;
    if (fd >= 0) close(fd);
    if (!ok) {
      VLOG(VLOG_LEVEL_ERR, kTag, "could not write \"%s\"", path.c_str());
      return -7;
    }
  }
  return 0;
}

void DeviceCalendar_SyncDir(const char* folder)
{
  File_AtomicStepReached(File_AtomicStep_FolderSync);
  const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

void DeviceCalendar_DropScratch(const char* folder, int n)
{
  const std::string base = std::string(folder) + "/";
  for (int k = 0; k < n; ++k)
    unlink((base + ".t" + std::to_string(k)).c_str());
  unlink((base + DeviceCalendar_META_SCRATCH).c_str());
  unlink((base + DeviceCalendar_JOURNAL_TMP).c_str());
}

// ---- Index --------------------------------------------------------------------------

int DeviceCalendar_Find(const DeviceCalendar* calendar, const char* name)
{
  if (!calendar || !name) return -1;
  const int at = LowerBound(calendar, name);
  return at < static_cast<int>(calendar->count) && std::strcmp(calendar->index[at].name, name) == 0 ? at : -1;
}

int DeviceCalendar_IndexPut(DeviceCalendar* calendar, const char* name, char** ownedName, uint32_t crc, uint32_t size)
{
  const int found = DeviceCalendar_Find(calendar, name);
  if (found >= 0) {
    calendar->index[found].crc = crc;
    calendar->index[found].size = size;
    calendar->index[found].countSteps = 0;
    return found;
  }
  const int at = LowerBound(calendar, name);
  std::memmove(calendar->index + at + 1, calendar->index + at, (calendar->count - at) * sizeof(DeviceCalendarFile));
  DeviceCalendarFile& entry = calendar->index[at];
  entry = DeviceCalendarFile{*ownedName, crc, size, 0, 0, 0};
  *ownedName = nullptr;
  FlagsFromName(&entry);
  ++calendar->count;
  return at;
}

void DeviceCalendar_IndexRemove(DeviceCalendar* calendar, const char* name)
{
  const int at = DeviceCalendar_Find(calendar, name);
  if (at < 0) return;
  WAllocator_Free(calendar->index[at].name);
  std::memmove(calendar->index + at, calendar->index + at + 1, (calendar->count - at - 1) * sizeof(DeviceCalendarFile));
  --calendar->count;
}

bool DeviceCalendarStore_ReserveIndex(DeviceCalendar* calendar, uint32_t needed) { return Reserve(calendar, needed); }

DeviceCalendarStore_NewNames::~DeviceCalendarStore_NewNames()
{
  for (char* name : names)
    WAllocator_Free(name);
}

bool DeviceCalendarStore_NewNames::Add(std::string_view name)
{
  auto* copy = static_cast<char*>(WAllocator_Alloc(name.size() + 1));
  if (!copy) return false;
  std::memcpy(copy, name.data(), name.size());
  copy[name.size()] = '\0';
  names.push_back(copy);
  return true;
}

int DeviceCalendarStore_CountFile(const char* path, DeviceCalendarEvent* event, uint64_t* counted, uint32_t* crc,
                                  size_t* length, uint32_t* steps)
{
  char* text = nullptr;
  const int read = DeviceCalendarStore_ReadLimited(path, DeviceCalendar_MAX_FILE, &text, length);
  if (read != 0) return read;
  *crc = crc32(0, reinterpret_cast<const uint8_t*>(text), *length);
  const int parsed = DeviceCalendarIcs_Parse(event, text, *length, nullptr, nullptr);
  WAllocator_Free(text);
  if (parsed == DeviceCalendarIcs_NO_MEMORY) return -4;
  *steps = 0;
  if (parsed == 0) {
    const uint64_t room = *counted > DeviceCalendar_MAX_COUNT_WORK ? 0 : DeviceCalendar_MAX_COUNT_WORK + 1 - *counted;
    *steps = static_cast<uint32_t>(DeviceCalendarRRule_CountSteps(event, room));
    *counted += *steps;
  }
  return 0;
}

int DeviceCalendarStore_Recount(const DeviceCalendar* calendar, std::vector<uint32_t>& steps)
{
  const std::unique_ptr<DeviceCalendarEvent, void (*)(void*)> event(
      static_cast<DeviceCalendarEvent*>(WAllocator_Alloc(sizeof(DeviceCalendarEvent))), WAllocator_Free);
  if (!event) return -4;
  steps.assign(calendar->count, 0);
  uint64_t counted = 0;
  for (uint32_t k = 0; k < calendar->count; ++k) {
    uint32_t crc = 0;
    size_t length = 0;
    const int read = DeviceCalendarStore_CountFile(DeviceCalendarStore_Path(calendar, calendar->index[k].name).c_str(),
                                                   event.get(), &counted, &crc, &length, &steps[k]);
    if (read == -4 || read == -7) return read;
    if (counted > DeviceCalendar_MAX_COUNT_WORK) return 1;
  }
  return 0;
}

int DeviceCalendar_Scan(DeviceCalendar* calendar)
{
  if (!calendar) return -1;
  FreeIndexNames(calendar);
  ++calendar->indexGeneration;
  uint32_t leftOut = 0;
  EngineSupport_WalkOptions entries;
  entries.entries = EngineSupport_ALL_ENTRIES;  // an entry whose status does not read is judged by its name
  const std::unique_ptr<DeviceCalendarEvent, void (*)(void*)> event(
      static_cast<DeviceCalendarEvent*>(WAllocator_Alloc(sizeof(DeviceCalendarEvent))), WAllocator_Free);
  if (!event) return -4;
  uint64_t counted = 0;  // periods counted for the COUNT rules, one past the limit at most
  int rc = 0;
  const int walked = EngineSupport_Walk(
      calendar->dir, entries,
      [calendar, &leftOut, &event, &counted](const EngineSupport_Entry& item) {
        const char* name = item.name;
        if (item.kind == EngineSupport_FOLDER) return 0;
        if (!DeviceCalendar_IsBasName(name) && DeviceCalendar_CheckLocalName(name, nullptr, nullptr) != 0) {
          if (std::strcmp(name, DeviceCalendar_META) != 0 && std::strcmp(name, DeviceCalendar_META_CORRUPT) != 0)
            VLOG(VLOG_LEVEL_WRN, kTag, "%s: \"%s\" is not a calendar file name, ignored", calendar->id, name);
          return 0;
        }
        if (calendar->count >= DeviceCalendar_MAX_FILES) {
          ++leftOut;
          return 0;
        }
        uint32_t crc = 0, countSteps = 0;
        size_t length = 0;
        const int read =
            DeviceCalendarStore_CountFile(item.path.c_str(), event.get(), &counted, &crc, &length, &countSteps);
        if (read == -4 || read == -7)
          return read;  // a file that is there but cannot be read now must not drop out of the index
        if (read != 0) {
          VLOG(VLOG_LEVEL_WRN, kTag, "%s: \"%s\" is unreadable or larger than %d bytes, ignored", calendar->id, name,
               static_cast<int>(DeviceCalendar_MAX_FILE));
          return 0;
        }
        char* copy = CopyText(name);
        if (!copy || !Reserve(calendar, calendar->count + 1)) {
          WAllocator_Free(copy);
          return -4;
        }
        DeviceCalendarFile& entry = calendar->index[calendar->count++];
        entry = DeviceCalendarFile{copy, crc, static_cast<uint32_t>(length), 0, 0, countSteps};
        FlagsFromName(&entry);
        return 0;
      },
      &rc);
  if (walked != EngineSupport_WALKED && walked != EngineSupport_STOPPED) rc = -7;
  if (rc != 0) {
    FreeIndexNames(calendar);  // an empty index, never a partial one
    return rc;
  }
  calendar->overCountWork = counted > DeviceCalendar_MAX_COUNT_WORK ? 1 : 0;
  if (leftOut > 0)
    VLOG(VLOG_LEVEL_WRN, kTag, "%s: more than %d files, %u not indexed", calendar->id,
         static_cast<int>(DeviceCalendar_MAX_FILES), leftOut);
  std::sort(calendar->index, calendar->index + calendar->count,
            [](const DeviceCalendarFile& a, const DeviceCalendarFile& b) {
              return DeviceCalendar_CompareNames(a.name, b.name) < 0;
            });
  return 0;
}

// ---- Open, read, name ---------------------------------------------------------------

int DeviceCalendar_Open(const char* id, const char* name, uint64_t createdMs, DeviceCalendar** out)
{
  if (!out) return -1;
  *out = nullptr;
  auto* calendar = static_cast<DeviceCalendar*>(WAllocator_Calloc(sizeof(DeviceCalendar)));
  if (!calendar) return -4;
  if (!DeviceCalendar_IsUUID(id)) {
    WAllocator_Free(calendar);
    return -1;
  }
  for (int i = 0; i < 36; ++i)
    calendar->id[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(id[i])));
  const int written = std::snprintf(calendar->dir, sizeof calendar->dir, "%s/%s", DeviceCalendar_FOLDER, calendar->id);
  if (written < 0 || static_cast<size_t>(written) >= sizeof calendar->dir) {
    WAllocator_Free(calendar);
    return -1;
  }
  Folder_Create(DeviceCalendar_FOLDER);
  if (Folder_Create(calendar->dir) < 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "could not create %s", calendar->dir);
    WAllocator_Free(calendar);
    return -7;
  }
  int rc = DeviceCalendar_RecoverDir(calendar->dir);
  if (rc == 0) {
    const int meta = DeviceCalendar_LoadMeta(calendar);
    if (meta == -4) {
      rc = -4;
    } else if (meta == -2 || meta == -3) {
      rc = DeviceCalendarStore_FreshMeta(calendar, meta, name, createdMs);
    } else if (meta != 0) {
      rc = -7;
    }
  }
  if (rc == 0) rc = DeviceCalendar_Scan(calendar);
  if (rc != 0) {
    DeviceCalendar_Dispose(calendar);
    return rc == -4 ? -4 : -7;
  }
  *out = calendar;
  return 0;
}

void DeviceCalendar_Dispose(DeviceCalendar* calendar)
{
  if (!calendar) return;
  FreeIndexNames(calendar);
  WAllocator_Free(calendar->index);
  WAllocator_Free(calendar->name);
  json_decref(calendar->bas);
  WAllocator_Free(calendar->basError);
  if (calendar->stateCache && g_DeviceCalendar_FreeStateCache) g_DeviceCalendar_FreeStateCache(calendar);
  WAllocator_Free(calendar);
}

int DeviceCalendar_ReadFile(DeviceCalendar* calendar, int position, char** text, size_t* length)
{
  if (!calendar || !text || !length || position < 0 || position >= static_cast<int>(calendar->count)) return -1;
  *text = nullptr;
  *length = 0;
  if (calendar->journalPending || calendar->reloadNeeded) {
    const bool reload = calendar->reloadNeeded;
    const int settled = DeviceCalendar_Settle(calendar, 0);
    if (settled != 0) return settled;
    if (reload || calendar->reloadNeeded || position >= static_cast<int>(calendar->count)) return -7;
  }
  DeviceCalendarFile& entry = calendar->index[position];
  const int read = DeviceCalendarStore_ReadLimited((std::string(calendar->dir) + "/" + entry.name).c_str(),
                                                   DeviceCalendar_MAX_FILE, text, length);
  if (read == -2) return -7;
  if (read != 0) return read;
  const uint32_t crc = crc32(0, reinterpret_cast<const uint8_t*>(*text), *length);
  if (crc != entry.crc || *length != entry.size) {
    VLOG(VLOG_LEVEL_WRN, kTag, "%s: %s changed on disk, index corrected", calendar->id, entry.name);
    entry.crc = crc;
    entry.size = static_cast<uint32_t>(*length);
  }
  return 0;
}

int DeviceCalendar_ParseFile(DeviceCalendar* calendar, int position, const char* region, DeviceCalendarEvent* event)
{
  if (!event) return -1;
  char* text = nullptr;
  size_t length = 0;
  const int read = DeviceCalendar_ReadFile(calendar, position, &text, &length);
  if (read != 0) return read;
  const std::string_view name = calendar->index[position].name;
  const std::string key(name.substr(0, std::min(name.find('~'), name.size() - 4)));
  const int parsed = DeviceCalendarIcs_Parse(event, text, length, key.c_str(), region);
  WAllocator_Free(text);
  return parsed;
}

int DeviceCalendar_OverrideCount(const DeviceCalendar* calendar, int position)
{
  if (!calendar || position < 0 || position >= static_cast<int>(calendar->count)) return 0;
  const DeviceCalendarFile& master = calendar->index[position];
  if (master.bas || master.override) return 0;
  const std::string prefix = std::string(Stem(master.name)) + "~";
  int n = 0;
  for (uint32_t i = position + 1;
       i < calendar->count && std::strncmp(calendar->index[i].name, prefix.c_str(), prefix.size()) == 0; ++i)
    ++n;
  return n;
}

namespace {

int StoreName(DeviceCalendar* calendar, const char* name, bool byUser)
{
  if (!calendar || !DeviceCalendar_IsDisplayName(name)) return -1;
  if (!byUser && calendar->userNamed) return 1;
  const bool same = calendar->name && std::strcmp(calendar->name, name) == 0;
  if (same && (!byUser || calendar->userNamed)) return 0;
  const int settled = DeviceCalendar_Settle(calendar, 1);
  if (settled != 0) return settled;
  char* copy = CopyText(name);
  if (!copy) return -4;
  char* oldName = calendar->name;
  const uint8_t oldFlag = calendar->userNamed;
  calendar->name = copy;
  if (byUser) calendar->userNamed = 1;
  const int saved = DeviceCalendar_SaveMeta(calendar);
  if (saved != 0) {
    calendar->name = oldName;
    calendar->userNamed = oldFlag;
    WAllocator_Free(copy);
    return saved;
  }
  WAllocator_Free(oldName);
  return 0;
}

}  // namespace

int DeviceCalendar_SetName(DeviceCalendar* calendar, const char* name) { return StoreName(calendar, name, true); }

int DeviceCalendar_SetAutoName(DeviceCalendar* calendar, const char* name) { return StoreName(calendar, name, false); }
