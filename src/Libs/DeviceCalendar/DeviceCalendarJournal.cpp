// "calendar.json", the journal, journaled commits and the recovery of a calendar folder.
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

#include "Libs/DeviceCalendar/DeviceCalendar.h"
#include "Libs/DeviceCalendar/DeviceCalendarBas.h"
#include "Libs/DeviceCalendar/DeviceCalendarStore.h"
#include "Libs/EngineSupport/EngineSupport.h"
#include "Libs/File.h"
#include "Libs/JSON/JSON.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/crc.h"

namespace {

constexpr const char* kTag = "DeviceCalendar";
constexpr uint64_t kFnvBasis = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;
constexpr size_t kMaxScratchDigits = 6;

struct JsonRef {
  void operator()(json_t* value) const { json_decref(value); }
};
using JsonPtr = std::unique_ptr<json_t, JsonRef>;

uint64_t TxHash(const char* txid)
{
  uint64_t hash = kFnvBasis;
  for (const char* c = txid; *c; ++c)
    hash = (hash ^ static_cast<unsigned char>(*c)) * kFnvPrime;
  return hash;
}

bool IsIndexName(const char* name)
{
  return DeviceCalendar_IsBasName(name) || DeviceCalendar_CheckLocalName(name, nullptr, nullptr) == 0;
}

bool IsScratchName(std::string_view name)
{
  if (name == DeviceCalendar_META_SCRATCH) return true;
  if (name.size() < 3 || name.size() > 2 + kMaxScratchDigits || name.substr(0, 2) != ".t") return false;
  return std::all_of(name.begin() + 2, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool WellFormed(const json_t* journal)
{
  const json_t* renames = json_object_get(journal, "renames");
  const json_t* removes = json_object_get(journal, "removes");
  if (!json_is_array(renames) || !json_is_array(removes)) return false;
  size_t i;
  const json_t* item;
  json_array_foreach(renames, i, item)
  {
    if (!json_is_array(item) || json_array_size(item) != 2) return false;
    const json_t* from = json_array_get(item, 0);
    const json_t* to = json_array_get(item, 1);
    if (!json_is_string(from) || !json_is_string(to)) return false;
    if (!IsScratchName(json_string_value(from))) return false;
    const char* target = json_string_value(to);
    if (std::strcmp(target, DeviceCalendar_META) != 0 && !IsIndexName(target)) return false;
  }
  json_array_foreach(removes, i, item)
  {
    if (!json_is_string(item) || !IsIndexName(json_string_value(item))) return false;
  }
  return true;
}

int RemoveJournal(const std::string& folder)
{
  File_AtomicStepReached(File_AtomicStep_DropScratch);
  if (unlink((folder + "/" + DeviceCalendar_JOURNAL).c_str()) != 0 && errno != ENOENT) return -7;
  return 0;
}

char* Dump(const json_t* value, size_t flags)
{
  char* text = json_dumps(value, flags | JSON_PRESERVE_ORDER);
  if (!text) return nullptr;
  const size_t length = std::strlen(text);
  char* copy = static_cast<char*>(WAllocator_Alloc(length + 1));
  if (copy) std::memcpy(copy, text, length + 1);
  free(text);
  return copy;
}

// Reloads metadata and index after a foreign journal: 0, or -4, -7, the scan's code.
int Reload(DeviceCalendar* calendar)
{
  const int meta = DeviceCalendar_LoadMeta(calendar);
  if (meta != 0) return meta == -4 ? -4 : -7;
  return DeviceCalendar_Scan(calendar);
}

}  // namespace

// ---- Shared helpers -----------------------------------------------------------------

size_t DeviceCalendarStore_DecodeUtf8(std::string_view text, uint32_t* code)
{
  if (text.empty()) return 0;
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  size_t length;
  uint32_t value;
  uint32_t minimum;
  if (lead < 0x80) {
    *code = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *code = value;
  return length;
}

bool DeviceCalendarStore_IsUtf8(std::string_view text)
{
  for (size_t at = 0; at < text.size();) {
    uint32_t code = 0;
    const size_t used = DeviceCalendarStore_DecodeUtf8(text.substr(at), &code);
    if (used == 0) return false;
    at += used;
  }
  return true;
}

int DeviceCalendarStore_Probe(const std::string& path)
{
  struct stat status {};
  return lstat(path.c_str(), &status) == 0 ? 1 : DeviceCalendarStore_Failure(errno);
}

int DeviceCalendarStore_ReadLimited(const char* path, size_t limit, char** text, size_t* length)
{
  *text = nullptr;
  *length = 0;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return DeviceCalendarStore_Failure(errno);
  // Room for what the file holds now and the NUL; a file that grows meanwhile gets room up
  // to the limit, so most reads never touch the limit's worth of memory.
  size_t room = limit + 2;
  struct stat status {};
  if (fstat(fd, &status) == 0 && status.st_size >= 0 && static_cast<uint64_t>(status.st_size) < limit)
    room = static_cast<size_t>(status.st_size) + 2;
  char* buffer = static_cast<char*>(WAllocator_Alloc(room));
  if (!buffer) {
    close(fd);
    return -4;
  }
  size_t got = 0;
  while (got <= limit) {
    if (got + 1 == room) {
      void* grown = buffer;
      if (WAllocator_Realloc(&grown, room, limit + 2) != 0) {
        close(fd);
        WAllocator_Free(buffer);
        return -4;
      }
      buffer = static_cast<char*>(grown);
      room = limit + 2;
    }
    const ssize_t n = read(fd, buffer + got, room - 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      WAllocator_Free(buffer);
      return -7;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (got > limit) {
    WAllocator_Free(buffer);
    return -6;
  }
  buffer[got] = '\0';
  *text = buffer;
  *length = got;
  return 0;
}

std::string DeviceCalendarStore_Path(const DeviceCalendar* calendar, std::string_view name)
{
  return std::string(calendar->dir) + "/" + std::string(name);
}

int DeviceCalendarStore_FreshMeta(DeviceCalendar* calendar, int loaded, const char* name, uint64_t createdMs)
{
  calendar->revision = 0;
  if (loaded == -3) {
    File_Rename(DeviceCalendarStore_Path(calendar, DeviceCalendar_META).c_str(),
                DeviceCalendarStore_Path(calendar, DeviceCalendar_META_CORRUPT).c_str());
    calendar->revision = std::max<uint64_t>(1, createdMs / 1000);
    VLOG(VLOG_LEVEL_ERR, kTag, "%s: calendar.json unreadable, rebuilt (revision %llu)", calendar->id,
         static_cast<unsigned long long>(calendar->revision));
  }
  calendar->created = createdMs;
  calendar->txidCount = 0;
  json_decref(calendar->bas);
  calendar->bas = nullptr;
  calendar->synced = 0;
  calendar->userNamed = 0;
  calendar->migrated = 0;
  calendar->basGeneration = DeviceCalendar_NextBasGeneration();
  const char* chosen = DeviceCalendar_IsDisplayName(name) ? name : DeviceCalendar_DEFAULT_NAME;
  WAllocator_Free(calendar->name);
  calendar->name = static_cast<char*>(WAllocator_Alloc(std::strlen(chosen) + 1));
  if (!calendar->name) return -4;
  std::strcpy(calendar->name, chosen);
  return DeviceCalendar_SaveMeta(calendar);
}

void DeviceCalendarStore_PushTx(DeviceCalendar* calendar, const char* txid, uint64_t revision)
{
  if (calendar->txidCount == DeviceCalendar_TXID_RING) {
    std::memmove(calendar->txids, calendar->txids + 1, (DeviceCalendar_TXID_RING - 1) * sizeof(DeviceCalendarTx));
    --calendar->txidCount;
  }
  DeviceCalendarTx& entry = calendar->txids[calendar->txidCount++];
  std::snprintf(entry.txid, sizeof entry.txid, "%s", txid);
  entry.revision = revision;
}

// ---- Metadata -----------------------------------------------------------------------

int DeviceCalendar_LoadMeta(DeviceCalendar* calendar)
{
  if (!calendar) return -1;
  char* text = nullptr;
  size_t length = 0;
  const int read = DeviceCalendarStore_ReadLimited(DeviceCalendarStore_Path(calendar, DeviceCalendar_META).c_str(),
                                                   DeviceCalendar_MAX_META, &text, &length);
  if (read == -6) return -3;
  if (read != 0) return read;
  JsonPtr document(json_loadb(text, length, 0, nullptr));
  WAllocator_Free(text);
  const json_t* root = document.get();
  const json_t* version = json_object_get(root, "version");
  const json_t* revision = json_object_get(root, "revision");
  if (!json_is_object(root) || !json_is_integer(version) || json_integer_value(version) != 1 ||
      !json_is_integer(revision) || json_integer_value(revision) < 0)
    return -3;
  const json_t* id = json_object_get(root, "id");
  if (!json_is_string(id) || strcasecmp(json_string_value(id), calendar->id) != 0)
    VLOG(VLOG_LEVEL_WRN, kTag, "%s: calendar.json names another id, corrected", calendar->id);
  calendar->revision = static_cast<uint64_t>(json_integer_value(revision));
  const json_t* created = json_object_get(root, "created");
  calendar->created = json_is_integer(created) && json_integer_value(created) >= 0
                          ? static_cast<uint64_t>(json_integer_value(created))
                          : 0;
  const char* name = json_string_value(json_object_get(root, "name"));
  if (!DeviceCalendar_IsDisplayName(name)) {
    VLOG(VLOG_LEVEL_WRN, kTag, "%s: calendar.json has no valid name, using \"%s\"", calendar->id,
         DeviceCalendar_DEFAULT_NAME);
    name = DeviceCalendar_DEFAULT_NAME;
  }
  char* copy = static_cast<char*>(WAllocator_Alloc(std::strlen(name) + 1));
  if (!copy) return -4;
  std::strcpy(copy, name);
  WAllocator_Free(calendar->name);
  calendar->name = copy;

  json_t* bas = json_object_get(root, "bas");
  json_decref(calendar->bas);
  calendar->bas = json_is_object(bas) ? json_deep_copy(bas) : nullptr;
  if (json_is_object(bas) && !calendar->bas) return -4;
  calendar->basGeneration = DeviceCalendar_NextBasGeneration();
  calendar->synced = 0;
  if (calendar->bas) {
    const json_t* synced = json_object_get(calendar->bas, "synced");
    if (json_is_integer(synced) && json_integer_value(synced) > 0)
      calendar->synced = static_cast<uint64_t>(json_integer_value(synced));
    DeviceCalendarBasConnection connection{};
    if (DeviceCalendar_BasFromJSON(calendar->bas, &connection) != 0)
      VLOG(VLOG_LEVEL_WRN, kTag, "%s: calendar.json has an invalid bas connection, it is not synced", calendar->id);
  }
  calendar->userNamed = json_is_true(json_object_get(root, "userName"));
  calendar->migrated = json_is_true(json_object_get(root, "migrated"));

  calendar->txidCount = 0;
  const json_t* txids = json_object_get(root, "txids");
  if (json_is_array(txids)) {
    const size_t size = json_array_size(txids);
    for (size_t i = size > DeviceCalendar_TXID_RING ? size - DeviceCalendar_TXID_RING : 0; i < size; ++i) {
      const json_t* entry = json_array_get(txids, i);
      const char* txid = json_string_value(json_object_get(entry, "txid"));
      const json_t* produced = json_object_get(entry, "revision");
      if (DeviceCalendar_IsTxID(txid) && json_is_integer(produced) && json_integer_value(produced) >= 0)
        DeviceCalendarStore_PushTx(calendar, txid, static_cast<uint64_t>(json_integer_value(produced)));
    }
  }
  return 0;
}

char* DeviceCalendar_MetaText(const DeviceCalendar* calendar, uint64_t revision, const char* txid, const json_t* bas)
{
  if (!calendar) return nullptr;
  JsonPtr root(json_object());
  json_t* ring = json_array();
  if (!root || !ring) {
    json_decref(ring);
    return nullptr;
  }
  const uint32_t skip = txid && calendar->txidCount == DeviceCalendar_TXID_RING ? 1 : 0;
  for (uint32_t i = skip; i < calendar->txidCount; ++i)
    json_array_append_new(ring, json_pack("{s:s,s:I}", "txid", calendar->txids[i].txid, "revision",
                                          static_cast<json_int_t>(calendar->txids[i].revision)));
  if (txid)
    json_array_append_new(ring, json_pack("{s:s,s:I}", "txid", txid, "revision", static_cast<json_int_t>(revision)));
  json_object_set_new(root.get(), "version", json_integer(1));
  json_object_set_new(root.get(), "id", json_string(calendar->id));
  json_object_set_new(root.get(), "name", json_string(calendar->name ? calendar->name : DeviceCalendar_DEFAULT_NAME));
  json_object_set_new(root.get(), "created", json_integer(static_cast<json_int_t>(calendar->created)));
  json_object_set_new(root.get(), "revision", json_integer(static_cast<json_int_t>(revision)));
  json_object_set_new(root.get(), "bas", bas ? json_deep_copy(bas) : json_null());
  json_object_set_new(root.get(), "txids", ring);
  json_object_set_new(root.get(), "userName", json_boolean(calendar->userNamed));
  json_object_set_new(root.get(), "migrated", json_boolean(calendar->migrated));
  if (json_object_size(root.get()) != 9 || json_array_size(ring) != calendar->txidCount - skip + (txid ? 1 : 0))
    return nullptr;
  return Dump(root.get(), JSON_INDENT(1));
}

int DeviceCalendar_SaveMeta(DeviceCalendar* calendar)
{
  if (!calendar) return -1;
  char* text = DeviceCalendar_MetaText(calendar, calendar->revision, nullptr, calendar->bas);
  if (!text) return -4;
  const int written = File_WriteAtomic(DeviceCalendarStore_Path(calendar, DeviceCalendar_META).c_str(), text,
                                       static_cast<int32_t>(std::strlen(text)));
  WAllocator_Free(text);
  return written == 0 ? 0 : -7;
}

// ---- Journal ------------------------------------------------------------------------

int DeviceCalendar_ApplyJournal(const char* folder, const json_t* journal)
{
  if (!folder || !json_is_object(journal) || !WellFormed(journal)) return -1;
  const std::string base = std::string(folder) + "/";
  size_t i;
  const json_t* item;
  json_array_foreach(json_object_get(journal, "renames"), i, item)
  {
    const std::string from = base + json_string_value(json_array_get(item, 0));
    const std::string to = base + json_string_value(json_array_get(item, 1));
    const int present = DeviceCalendarStore_Probe(from);
    if (present == -7) return -7;
    if (present == -2) continue;  // moved before a cut
    File_AtomicStepReached(File_AtomicStep_Rename);
    if (File_Rename(from.c_str(), to.c_str()) != 0) {
      VLOG(VLOG_LEVEL_ERR, kTag, "journal %s: could not rename %s", folder, to.c_str());
      return -7;
    }
  }
  json_array_foreach(json_object_get(journal, "removes"), i, item)
  {
    const std::string path = base + json_string_value(item);
    const int present = DeviceCalendarStore_Probe(path);
    if (present == -7) return -7;
    if (present == -2) continue;
    File_AtomicStepReached(File_AtomicStep_DropScratch);
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      VLOG(VLOG_LEVEL_ERR, kTag, "journal %s: could not remove %s", folder, path.c_str());
      return -7;
    }
  }
  DeviceCalendar_SyncDir(folder);
  if (RemoveJournal(folder) != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "journal %s: could not remove the journal", folder);
    return -7;
  }
  DeviceCalendar_SyncDir(folder);
  return 0;
}

namespace {

// Finishes or drops a placed journal: 0 (also when there is none), -4, or -7 when the journal
// cannot be read or applied now (left in place for the next try). Only a journal read whole
// that does not parse or is malformed, or one beyond the size limit, is removed.
int RecoverJournal(const char* folder, const std::string& path)
{
  char* text = nullptr;
  size_t length = 0;
  const int read = DeviceCalendarStore_ReadLimited(path.c_str(), DeviceCalendar_MAX_JOURNAL, &text, &length);
  if (read == -2) return 0;
  if (read == -4 || read == -7) return read;
  JsonPtr journal(read == 0 ? json_loadb(text, length, 0, nullptr) : nullptr);
  WAllocator_Free(text);
  if (journal) {
    const char* txid = json_string_value(json_object_get(journal.get(), "txid"));
    VLOG(VLOG_LEVEL_WRN, kTag, "%s: finishing the interrupted commit %s", folder, txid ? txid : "-");
    const int applied = DeviceCalendar_ApplyJournal(folder, journal.get());
    if (applied != -1) return applied;
    VLOG(VLOG_LEVEL_ERR, kTag, "%s: malformed journal removed", folder);
  } else {
    VLOG(VLOG_LEVEL_ERR, kTag, "%s: unreadable journal removed", folder);
  }
  if (RemoveJournal(folder) != 0) return -7;
  DeviceCalendar_SyncDir(folder);
  return 0;
}

// A metadata write cut between its rename steps: 1 calendar.tmp was complete and became
// calendar.json, 0 it is to be removed, -4 or -7 it cannot be judged now.
int RestoreMeta(const char* folder, const std::string& path)
{
  const std::string meta = std::string(folder) + "/" + DeviceCalendar_META;
  const int present = DeviceCalendarStore_Probe(meta);
  if (present != -2) return present == 1 ? 0 : present;
  char* text = nullptr;
  size_t length = 0;
  const int read = DeviceCalendarStore_ReadLimited(path.c_str(), DeviceCalendar_MAX_META, &text, &length);
  if (read == -4 || read == -7) return read;
  const bool complete = read == 0 && JSON_IsObjectText(reinterpret_cast<const uint8_t*>(text), length);
  WAllocator_Free(text);
  if (!complete || File_Rename(path.c_str(), meta.c_str()) != 0) return 0;
  VLOG(VLOG_LEVEL_WRN, kTag, "%s: calendar.json restored from calendar.tmp", folder);
  return 1;
}

}  // namespace

namespace {

// A file left by a cut write: a dot file but the journal (commit scratch files), or the scratch
// copy of the metadata.
bool IsScratch(std::string_view name)
{
  return (name[0] == '.' && name != DeviceCalendar_JOURNAL) || name == DeviceCalendar_META_TMP;
}

// Puts a complete "calendar.tmp" back in place of a missing "calendar.json", else removes the
// scratch file: 0, or the code that ends the recovery (-4, -7).
int SweepScratch(const char* folder, const std::string& found)
{
  const std::string path = std::string(folder) + "/" + found;
  if (found == DeviceCalendar_META_TMP) {
    const int restored = RestoreMeta(folder, path);
    if (restored < 0) return restored;
    if (restored == 1) return 0;
  }
  VLOG(VLOG_LEVEL_WRN, kTag, "%s: removing the leftover %s of an interrupted write", folder, found.c_str());
  File_AtomicStepReached(File_AtomicStep_DropScratch);
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return -7;
  return 0;
}

}  // namespace

int DeviceCalendar_RecoverDir(const char* folder)
{
  if (!folder) return -1;
  const int journal = RecoverJournal(folder, std::string(folder) + "/" + DeviceCalendar_JOURNAL);
  if (journal != 0) return journal;
  EngineSupport_WalkOptions sweep;
  sweep.scratch = EngineSupport_SCRATCH_SWEEP;
  sweep.isScratch = IsScratch;
  sweep.sweep = SweepScratch;
  sweep.sweeps = DeviceCalendar_SCRATCH_SWEEPS;
  int stop = 0;
  const int swept = EngineSupport_Walk(folder, sweep, nullptr, &stop);
  if (swept == EngineSupport_STOPPED) return stop;
  if (swept == EngineSupport_UNREADABLE) return -7;
  DeviceCalendar_SyncDir(folder);
  return 0;
}

int DeviceCalendar_Recover(const char* id)
{
  if (!DeviceCalendar_IsUUID(id)) return -1;
  std::string folder = std::string(DeviceCalendar_FOLDER) + "/";
  for (int i = 0; i < 36; ++i)
    folder += static_cast<char>(std::tolower(static_cast<unsigned char>(id[i])));
  struct stat status {};
  if (stat(folder.c_str(), &status) != 0) return DeviceCalendarStore_Failure(errno) == -2 ? 0 : -7;
  if (!S_ISDIR(status.st_mode)) return 0;
  return DeviceCalendar_RecoverDir(folder.c_str());
}

int DeviceCalendar_Seal(DeviceCalendar* calendar, int scratchCount, const char* metaText, json_t* journal, bool* sealed)
{
  *sealed = false;
  const std::string base = std::string(calendar->dir) + "/";
  char* text = Dump(journal, JSON_COMPACT);
  int rc = text ? 0 : -4;
  // The new event files count only once the journal is in place: durable together before it.
  if (rc == 0) rc = DeviceCalendar_SyncScratch(calendar->dir, scratchCount);
  if (rc == 0)
    rc = DeviceCalendar_WriteDurable((base + DeviceCalendar_META_SCRATCH).c_str(), metaText, std::strlen(metaText));
  if (rc == 0) {
    DeviceCalendar_SyncDir(calendar->dir);
    rc = DeviceCalendar_WriteDurable((base + DeviceCalendar_JOURNAL_TMP).c_str(), text, std::strlen(text));
  }
  WAllocator_Free(text);
  if (rc == 0) {
    const int present = DeviceCalendarStore_Probe(base + DeviceCalendar_JOURNAL);
    if (present == 1)
      VLOG(VLOG_LEVEL_ERR, kTag, "%s: a journal is already in place, the commit is refused", calendar->id);
    if (present != -2) rc = -7;
  }
  if (rc == 0) {
    File_AtomicStepReached(File_AtomicStep_Rename);
    if (File_Rename((base + DeviceCalendar_JOURNAL_TMP).c_str(), (base + DeviceCalendar_JOURNAL).c_str()) != 0) rc = -7;
  }
  if (rc != 0) {
    DeviceCalendar_DropScratch(calendar->dir, scratchCount);
    return rc;
  }
  DeviceCalendar_SyncDir(calendar->dir);
  *sealed = true;
  int applied = DeviceCalendar_ApplyJournal(calendar->dir, journal);
  if (applied != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "%s: applying the journal failed, retrying once", calendar->id);
    applied = DeviceCalendar_ApplyJournal(calendar->dir, journal);
  }
  return applied == 0 ? 0 : -7;
}

// ---- Settling and txids -------------------------------------------------------------

int DeviceCalendar_Settle(DeviceCalendar* calendar, int check)
{
  if (!calendar) return -1;
  const auto recover = [&]() {
    const int recovered = DeviceCalendar_RecoverDir(calendar->dir);
    if (recovered != 0) {
      VLOG(VLOG_LEVEL_ERR, kTag, "%s: the journal of an earlier commit still cannot be finished (%d)", calendar->id,
           recovered);
      return -7;
    }
    return 0;
  };
  if (calendar->journalPending) {
    if (recover() != 0) return -7;
    calendar->journalPending = 0;
  } else if (check == 1 || calendar->reloadNeeded) {
    const int present = DeviceCalendarStore_Probe(DeviceCalendarStore_Path(calendar, DeviceCalendar_JOURNAL));
    if (present == -7) return -7;
    if (present == 1) {
      VLOG(VLOG_LEVEL_WRN, kTag, "%s: a journal this calendar did not write is on disk, finished first", calendar->id);
      calendar->reloadNeeded = 1;
      if (recover() != 0) return -7;
    }
  }
  if (calendar->reloadNeeded) {
    const int reloaded = Reload(calendar);
    if (reloaded != 0) {
      VLOG(VLOG_LEVEL_ERR, kTag, "%s: could not reload the calendar (%d)", calendar->id, reloaded);
      return -7;
    }
    calendar->reloadNeeded = 0;
  }
  return 0;
}

int DeviceCalendar_FinishJournal(DeviceCalendar* calendar)
{
  return calendar ? DeviceCalendar_Settle(calendar, 1) : -1;
}

int DeviceCalendar_FindTx(const DeviceCalendar* calendar, const char* txid, uint64_t* revision)
{
  if (!calendar || !txid) return -2;
  for (uint32_t i = 0; i < calendar->txidCount; ++i) {
    if (std::strcmp(calendar->txids[i].txid, txid) == 0) {
      if (revision) *revision = calendar->txids[i].revision;
      return 0;
    }
  }
  return -2;
}

int DeviceCalendar_IsBurnedTx(const DeviceCalendar* calendar, const char* txid)
{
  if (!calendar || !txid) return 0;
  const uint64_t hash = TxHash(txid);
  return std::find(calendar->unknown, calendar->unknown + calendar->unknownCount, hash) !=
         calendar->unknown + calendar->unknownCount;
}

int DeviceCalendar_QueryTx(DeviceCalendar* calendar, const char* txid, uint64_t* revision)
{
  if (!calendar || !DeviceCalendar_IsTxID(txid)) return -1;
  if (DeviceCalendar_FindTx(calendar, txid, revision) == 0) return 0;
  if (DeviceCalendar_IsBurnedTx(calendar, txid)) return -2;
  if (!calendar->journalPending) {
    const int settled = DeviceCalendar_Settle(calendar, 1);
    if (settled != 0) return settled;
    if (DeviceCalendar_FindTx(calendar, txid, revision) == 0) return 0;
  }
  if (calendar->unknownCount == DeviceCalendar_UNKNOWN_SET) {
    std::memmove(calendar->unknown, calendar->unknown + 1, (DeviceCalendar_UNKNOWN_SET - 1) * sizeof(uint64_t));
    --calendar->unknownCount;
  }
  calendar->unknown[calendar->unknownCount++] = TxHash(txid);
  return -2;
}
