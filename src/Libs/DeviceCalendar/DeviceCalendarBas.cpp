#include "Libs/DeviceCalendar/DeviceCalendarBas.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Libs/DeviceCalendar/DeviceCalendarStore.h"
#include "Libs/DeviceCalendar/DeviceCalendarText.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/crc.h"

int (*g_DeviceCalendar_SyncHook)(DeviceCalendar* calendar, uint64_t nowMs, int unused) = nullptr;
int (*g_DeviceCalendar_MigrateHook)(DeviceCalendar* calendar, const char* customer, const char* resources,
                                    int daysAhead) = nullptr;
json_t* (*g_DeviceCalendarService_ProvidersHook)() = nullptr;
uint64_t (*g_DeviceCalendarService_OnlineTimeoutHook)() = nullptr;

namespace {

uint32_t s_basGeneration = 0;

}  // namespace

uint32_t DeviceCalendar_NextBasGeneration()
{
  if (++s_basGeneration == 0) s_basGeneration = 1;
  return s_basGeneration;
}

int DeviceCalendar_BasFromJSON(const json_t* json, DeviceCalendarBasConnection* connection)
{
  if (!json_is_object(json) || !connection) return -1;
  DeviceCalendarBasConnection parsed{};
  const char* provider = json_string_value(json_object_get(json, "provider"));
  const char* customer = json_string_value(json_object_get(json, "customer"));
  const json_t* resources = json_object_get(json, "resources");
  const json_t* days = json_object_get(json, "daysAhead");
  if (!DeviceCalendar_IsProviderID(provider) || !DeviceCalendar_IsUUID(customer) || !json_is_array(resources))
    return -1;
  const size_t count = json_array_size(resources);
  if (count < 1 || count > DeviceCalendar_MAX_RESOURCES) return -1;
  for (size_t i = 0; i < count; ++i) {
    const char* resource = json_string_value(json_array_get(resources, i));
    if (!DeviceCalendar_IsUUID(resource)) return -1;
    for (size_t k = 0; k < i; ++k)
      if (strcasecmp(parsed.resources[k], resource) == 0) return -1;
    std::memcpy(parsed.resources[i], resource, 37);
  }
  parsed.count = static_cast<uint32_t>(count);
  parsed.daysAhead = DeviceCalendar_DEFAULT_DAYS_AHEAD;
  if (days && !json_is_null(days)) {
    if (!json_is_integer(days) || json_integer_value(days) < 1 ||
        json_integer_value(days) > DeviceCalendar_MAX_DAYS_AHEAD)
      return -1;
    parsed.daysAhead = static_cast<int>(json_integer_value(days));
  }
  const json_t* synced = json_object_get(json, "synced");
  if (json_is_integer(synced) && json_integer_value(synced) > 0)
    parsed.synced = static_cast<uint64_t>(json_integer_value(synced));
  std::snprintf(parsed.provider, sizeof parsed.provider, "%s", provider);
  std::memcpy(parsed.customer, customer, 37);
  *connection = parsed;
  return 0;
}

json_t* DeviceCalendar_BasToJSON(const DeviceCalendarBasConnection* connection)
{
  if (!connection) return nullptr;
  json_t* resources = json_array();
  if (!resources) return nullptr;
  for (uint32_t i = 0; i < connection->count && i < DeviceCalendar_MAX_RESOURCES; ++i)
    json_array_append_new(resources, json_string(connection->resources[i]));
  return json_pack("{s:s,s:s,s:o,s:i,s:I}", "provider", connection->provider, "customer", connection->customer,
                   "resources", resources, "daysAhead", connection->daysAhead, "synced",
                   static_cast<json_int_t>(connection->synced));
}

int DeviceCalendar_BasSameSource(const DeviceCalendarBasConnection* a, const DeviceCalendarBasConnection* b)
{
  if (!a || !b || std::strcmp(a->provider, b->provider) != 0 || strcasecmp(a->customer, b->customer) != 0 ||
      a->count != b->count)
    return 0;
  for (uint32_t i = 0; i < a->count; ++i) {
    bool found = false;
    for (uint32_t k = 0; k < b->count && !found; ++k)
      found = strcasecmp(a->resources[i], b->resources[k]) == 0;
    if (!found) return 0;
  }
  return 1;
}

int DeviceCalendar_GetBas(const DeviceCalendar* calendar, DeviceCalendarBasConnection* connection)
{
  if (!calendar || !calendar->bas) return -2;
  DeviceCalendarBasConnection parsed{};
  if (DeviceCalendar_BasFromJSON(calendar->bas, &parsed) != 0) return -1;
  if (connection) *connection = parsed;
  return 0;
}

int DeviceCalendar_IsOnline(const DeviceCalendar* calendar, uint64_t nowMs, int clockSet)
{
  if (!calendar || !clockSet) return 0;
  if (!calendar->bas) return 1;
  if (calendar->synced == 0 || calendar->synced > nowMs) return 0;
  return nowMs - calendar->synced < calendar->onlineTimeout ? 1 : 0;
}

void DeviceCalendar_SetBasStatus(DeviceCalendar* calendar, int code, const char* text)
{
  if (!calendar) return;
  calendar->basStatus = code;
  const std::string_view wanted = text ? text : "";
  const std::string_view stored = calendar->basError ? calendar->basError : "";
  if (wanted == stored) return;
  const size_t length = wanted.size() > DeviceCalendar_MAX_STATUS_TEXT
                            ? DeviceCalendarText_CutLength(wanted, DeviceCalendar_MAX_STATUS_TEXT)
                            : wanted.size();
  char* copy = nullptr;
  if (length > 0) {
    copy = static_cast<char*>(WAllocator_Alloc(length + 1));
    if (!copy) return;
    std::memcpy(copy, wanted.data(), length);
    copy[length] = '\0';
  }
  WAllocator_Free(calendar->basError);
  calendar->basError = copy;
}

namespace {

constexpr const char* kTag = "DeviceCalendar";

// Restores the connection, migrated flag and index of a change that did not happen.
struct BasState {
  json_t* bas;
  uint8_t migrated;
};

// The journal of a booking change without txid: the given scratch renames, ".tcal" last.
json_t* BookingJournal(uint64_t revision, const std::vector<std::pair<std::string, std::string>>& renames,
                       const std::vector<std::string>& removes)
{
  json_t* journal = json_object();
  json_t* renameList = json_array();
  json_t* removeList = json_array();
  if (!journal || !renameList || !removeList) {
    json_decref(journal);
    json_decref(renameList);
    json_decref(removeList);
    return nullptr;
  }
  for (const auto& [from, to] : renames)
    json_array_append_new(renameList, json_pack("[s,s]", from.c_str(), to.c_str()));
  json_array_append_new(renameList, json_pack("[s,s]", DeviceCalendar_META_SCRATCH, DeviceCalendar_META));
  for (const std::string& name : removes)
    json_array_append_new(removeList, json_string(name.c_str()));
  json_object_set_new(journal, "txid", json_null());
  json_object_set_new(journal, "revision", json_integer(static_cast<json_int_t>(revision)));
  json_object_set_new(journal, "renames", renameList);
  json_object_set_new(journal, "removes", removeList);
  if (json_object_size(journal) != 4 || json_array_size(renameList) != renames.size() + 1 ||
      json_array_size(removeList) != removes.size()) {
    json_decref(journal);
    return nullptr;
  }
  return journal;
}

// Seals a booking change: 0 applied, 1 decided but left pending (logged), -4 or -7 nothing
// changed.
int SealBookingChange(DeviceCalendar* calendar, int scratchCount, uint64_t revision, const json_t* bas,
                      const std::vector<std::pair<std::string, std::string>>& renames,
                      const std::vector<std::string>& removes, const char* pendingMessage)
{
  char* metaText = DeviceCalendar_MetaText(calendar, revision, nullptr, bas);
  json_t* journal = metaText ? BookingJournal(revision, renames, removes) : nullptr;
  if (!journal) {
    WAllocator_Free(metaText);
    DeviceCalendar_DropScratch(calendar->dir, scratchCount);
    return -4;
  }
  bool sealed = false;
  const int applied = DeviceCalendar_Seal(calendar, scratchCount, metaText, journal, &sealed);
  WAllocator_Free(metaText);
  json_decref(journal);
  if (!sealed) return applied == -4 ? -4 : -7;
  if (applied != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, pendingMessage, calendar->id, applied);
    calendar->journalPending = 1;
    return 1;
  }
  return 0;
}

bool HasBookingFiles(const DeviceCalendar* calendar)
{
  for (uint32_t i = 0; i < calendar->count; ++i)
    if (calendar->index[i].bas) return true;
  return false;
}

void DropBookingEntries(DeviceCalendar* calendar, const std::vector<std::string>& names)
{
  for (const std::string& name : names)
    DeviceCalendar_IndexRemove(calendar, name.c_str());
}

}  // namespace

int DeviceCalendar_SetBas(DeviceCalendar* calendar, const DeviceCalendarBasConnection* connection)
{
  if (!calendar) return -1;
  json_t* wanted = nullptr;
  DeviceCalendarBasConnection given{};
  if (connection) {
    given = *connection;
    given.synced = 0;
    wanted = DeviceCalendar_BasToJSON(&given);
    if (!wanted) return -4;
    DeviceCalendarBasConnection check{};
    if (DeviceCalendar_BasFromJSON(wanted, &check) != 0) {
      json_decref(wanted);
      return -1;
    }
  }
  const int settled = DeviceCalendar_Settle(calendar, 1);
  if (settled != 0) {
    json_decref(wanted);
    return settled;
  }
  DeviceCalendarBasConnection current{};
  const bool sameSource =
      connection && DeviceCalendar_GetBas(calendar, &current) == 0 && DeviceCalendar_BasSameSource(&current, &given);
  if (sameSource) json_object_set_new(wanted, "synced", json_integer(static_cast<json_int_t>(current.synced)));
  const BasState old{calendar->bas, calendar->migrated};
  calendar->migrated = 1;
  if (sameSource || !HasBookingFiles(calendar)) {
    calendar->bas = wanted;
    const int saved = DeviceCalendar_SaveMeta(calendar);
    if (saved != 0) {
      calendar->bas = old.bas;
      calendar->migrated = old.migrated;
      json_decref(wanted);
      return saved;
    }
  } else {
    std::vector<std::string> removes;
    for (uint32_t i = 0; i < calendar->count; ++i)
      if (calendar->index[i].bas) removes.emplace_back(calendar->index[i].name);
    const int sealed = SealBookingChange(calendar, 0, calendar->revision + 1, wanted, {}, removes,
                                         "%s: the BAS files' removal is decided but its journal could not be "
                                         "finished (%d); it is finished before the next operation");
    if (sealed < 0) {
      calendar->migrated = old.migrated;
      json_decref(wanted);
      return sealed;
    }
    calendar->bas = wanted;
    DropBookingEntries(calendar, removes);
    ++calendar->revision;
  }
  json_decref(old.bas);
  calendar->basGeneration = DeviceCalendar_NextBasGeneration();
  if (!sameSource) {
    calendar->synced = 0;
    DeviceCalendar_SetBasStatus(calendar, 0, nullptr);
  }
  return 0;
}

namespace {

struct Usable {
  std::string name;
  std::string id, resource, title, signature;
  uint64_t start, end, created;
  int heat;
};

struct KeptFile {
  std::string name;
  int64_t start;
};

// The booking file's content, validated: false when the booking cannot be stored.
bool BookingContent(const Usable& booking, std::string* content)
{
  const std::string uid = booking.name.substr(0, booking.name.size() - 4);
  char created[20] = "";
  std::vector<DeviceCalendarIcsProperty> properties = {{"X-VORN-BAS-RESOURCE", booking.resource.c_str()}};
  if (!booking.signature.empty()) properties.push_back({"X-VORN-BAS-SIGNATURE", booking.signature.c_str()});
  if (booking.created >= 1 && booking.created < DeviceCalendar_END_OF_TIME) {
    DeviceCalendarIcs_FormatUtc(static_cast<int64_t>(booking.created), created);
    properties.push_back({"X-VORN-BAS-CREATED", created});
  }
  const DeviceCalendarIcsEvent event{uid.c_str(),
                                     0,
                                     static_cast<int64_t>(booking.start),
                                     static_cast<int64_t>(booking.end),
                                     booking.title.empty() ? nullptr : booking.title.c_str(),
                                     booking.heat,
                                     1,
                                     properties.data(),
                                     static_cast<uint32_t>(properties.size())};
  std::vector<char> buffer(DeviceCalendar_MAX_FILE + 1);
  size_t length = 0;
  if (DeviceCalendarIcs_Write(&event, buffer.data(), buffer.size(), &length) != 0 || length < 1 ||
      length > DeviceCalendar_MAX_FILE)
    return false;
  const std::string_view text(buffer.data(), length);
  if (!DeviceCalendarStore_IsUtf8(text)) return false;
  auto parsed = std::make_unique<DeviceCalendarEvent>();
  if (DeviceCalendarIcs_Parse(parsed.get(), text.data(), text.size(), nullptr, nullptr) != 0) return false;
  char key[DeviceCalendar_MAX_KEY + 1];
  if ((parsed->flags & DeviceCalendarIcs_FLAG_NO_UID) || parsed->sourceBas != 1 || parsed->isOverride != 0 ||
      !DeviceCalendar_FileKeyFor(parsed->uid, std::strlen(parsed->uid), key, sizeof key) || uid != key)
    return false;
  content->assign(text);
  return true;
}

// The list's usable bookings in its order, the first of each file name only (the later ones
// count as invalid): 0, or -1 when the list is not sorted on the start.
int ReadUsable(const DeviceCalendar* calendar, const DeviceCalendarBasList* list, std::vector<Usable>& distinct,
               DeviceCalendarBasStats* stats)
{
  std::unordered_set<std::string> names;
  uint64_t lastStart = 0;
  for (uint32_t i = 0; i < list->count; ++i) {
    DeviceCalendarBasBooking view{};
    char name[DeviceCalendar_MAX_KEY + 8];
    if (list->get(list->user, i, &view) != 0 || !view.id || !DeviceCalendar_BasFileName(view.id, name, sizeof name) ||
        view.start >= view.end || view.end >= DeviceCalendar_END_OF_TIME) {
      ++stats->invalid;
      continue;
    }
    // The order is checked on every usable booking, the later duplicates included.
    if (view.start < lastStart) {
      VLOG(VLOG_LEVEL_ERR, kTag, "%s: the BAS list is not sorted on the start, nothing replaced", calendar->id);
      return -1;
    }
    lastStart = view.start;
    if (!names.insert(name).second) {
      ++stats->invalid;
      continue;
    }
    distinct.push_back(Usable{name, view.id, view.resource ? view.resource : "", view.title ? view.title : "",
                              view.signature ? view.signature : "", view.start, view.end, view.created, view.heat});
  }
  return 0;
}

// What the replacement keeps within the room the local files leave: the bookings chosen (the
// earliest), the booking files kept (those past the window that the list does not name) and the
// files removed; the latest starts of both give way first.
struct RoomPlan {
  std::vector<const Usable*> chosen;
  std::vector<KeptFile> kept;
  std::vector<std::string> removes;
};

// Plans the room: 0, or -4 when a booking file could not be read for want of memory.
int PlanRoom(DeviceCalendar* calendar, const std::vector<Usable>& distinct, uint64_t to, uint32_t room, RoomPlan& plan,
             DeviceCalendarBasStats* stats)
{
  const size_t chosenCount = std::min<size_t>(distinct.size(), room);
  for (size_t i = 0; i < chosenCount; ++i)
    plan.chosen.push_back(&distinct[i]);
  stats->dropped += static_cast<uint32_t>(distinct.size() - chosenCount);
  std::unordered_set<std::string_view> listed;
  for (const Usable& booking : distinct)
    listed.insert(booking.name);
  for (uint32_t i = 0; i < calendar->count; ++i) {
    if (!calendar->index[i].bas || listed.contains(calendar->index[i].name)) continue;
    auto event = std::make_unique<DeviceCalendarEvent>();
    const int parsed = DeviceCalendar_ParseFile(calendar, static_cast<int>(i), nullptr, event.get());
    if (parsed == -4 || parsed == DeviceCalendarIcs_NO_MEMORY) return -4;
    if (parsed == 0 && event->start >= static_cast<int64_t>(to))
      plan.kept.push_back(KeptFile{calendar->index[i].name, event->start});
    else
      plan.removes.emplace_back(calendar->index[i].name);
  }
  std::stable_sort(plan.kept.begin(), plan.kept.end(),
                   [](const KeptFile& a, const KeptFile& b) { return a.start < b.start; });
  while (plan.kept.size() + plan.chosen.size() > room) {
    if (!plan.kept.empty() &&
        (plan.chosen.empty() || plan.kept.back().start >= static_cast<int64_t>(plan.chosen.back()->start))) {
      plan.removes.push_back(plan.kept.back().name);
      plan.kept.pop_back();
    } else {
      plan.chosen.pop_back();
    }
    ++stats->dropped;
  }
  for (size_t i = plan.chosen.size(); i < distinct.size(); ++i)
    if (DeviceCalendar_Find(calendar, distinct[i].name.c_str()) >= 0) plan.removes.push_back(distinct[i].name);
  return 0;
}

// A booking file written as a scratch copy, for the index.
struct Written {
  std::string name;
  uint32_t crc, size;
};

// Writes the chosen bookings whose file changes as scratch copies ".t<n>": 0, or -7 (those
// written removed). An unstorable booking is invalid and its old file goes.
int WriteBookings(DeviceCalendar* calendar, RoomPlan& plan, std::vector<Written>& written,
                  std::vector<std::pair<std::string, std::string>>& renames, uint32_t* added,
                  DeviceCalendarBasStats* stats)
{
  for (const Usable* booking : plan.chosen) {
    std::string content;
    const int at = DeviceCalendar_Find(calendar, booking->name.c_str());
    if (!BookingContent(*booking, &content)) {
      ++stats->invalid;
      if (at >= 0) plan.removes.push_back(booking->name);
      continue;
    }
    const uint32_t crc = crc32(0, reinterpret_cast<const uint8_t*>(content.data()), content.size());
    if (at >= 0 && calendar->index[at].crc == crc && calendar->index[at].size == content.size()) {
      ++stats->unchanged;
      continue;
    }
    const std::string scratch = ".t" + std::to_string(written.size());
    if (DeviceCalendar_WriteScratch(DeviceCalendarStore_Path(calendar, scratch).c_str(), content.data(),
                                    content.size()) != 0) {
      DeviceCalendar_DropScratch(calendar->dir, static_cast<int>(written.size()) + 1);
      return -7;
    }
    renames.emplace_back(scratch, booking->name);
    written.push_back(Written{booking->name, crc, static_cast<uint32_t>(content.size())});
    *added += at < 0 ? 1 : 0;
  }
  return 0;
}

// Room in the index and the written files' names: false when memory ran out.
bool ReserveIndex(DeviceCalendar* calendar, const std::vector<Written>& written, uint32_t added,
                  DeviceCalendarStore_NewNames& copies)
{
  if (!DeviceCalendarStore_ReserveIndex(calendar, calendar->count + added)) return false;
  for (const Written& file : written)
    if (!copies.Add(file.name)) return false;
  return true;
}

}  // namespace

int DeviceCalendar_ReplaceBasEvents(DeviceCalendar* calendar, const DeviceCalendarBasList* list, uint64_t from,
                                    uint64_t to, uint64_t syncedAt, DeviceCalendarBasStats* stats)
{
  DeviceCalendarBasStats local{};
  if (!stats) stats = &local;
  *stats = DeviceCalendarBasStats{};
  if (!calendar || !list || (list->count > 0 && !list->get) || list->count >= DeviceCalendar_MAX_BOOKINGS || to < from)
    return -1;
  const int settled = DeviceCalendar_Settle(calendar, 1);
  if (settled != 0) return settled;
  uint32_t localFiles = 0;
  for (uint32_t i = 0; i < calendar->count; ++i)
    localFiles += calendar->index[i].bas ? 0 : 1;
  const uint32_t room = localFiles >= DeviceCalendar_MAX_FILES ? 0 : DeviceCalendar_MAX_FILES - localFiles;

  std::vector<Usable> distinct;
  if (ReadUsable(calendar, list, distinct, stats) != 0) {
    *stats = DeviceCalendarBasStats{};
    return -1;
  }
  RoomPlan plan;
  if (PlanRoom(calendar, distinct, to, room, plan, stats) != 0) return -4;
  if (stats->dropped > 0)
    VLOG(VLOG_LEVEL_WRN, kTag, "%s: more than %d files (%u local): %u BAS bookings with the latest starts dropped",
         calendar->id, static_cast<int>(DeviceCalendar_MAX_FILES), localFiles, stats->dropped);
  stats->kept = static_cast<uint32_t>(plan.kept.size());

  std::vector<Written> written;
  std::vector<std::pair<std::string, std::string>> renames;
  uint32_t added = 0;
  if (WriteBookings(calendar, plan, written, renames, &added, stats) != 0) {
    *stats = DeviceCalendarBasStats{};
    return -7;
  }
  const int scratchCount = static_cast<int>(written.size());

  if (written.empty() && plan.removes.empty()) {
    calendar->synced = syncedAt;
    if (calendar->bas) json_object_set_new(calendar->bas, "synced", json_integer(static_cast<json_int_t>(syncedAt)));
    if (DeviceCalendar_SaveMeta(calendar) != 0)
      VLOG(VLOG_LEVEL_WRN, kTag, "%s: bas.synced could not be written (the files are up to date)", calendar->id);
    return 0;
  }
  json_t* bas = calendar->bas ? json_deep_copy(calendar->bas) : nullptr;
  DeviceCalendarStore_NewNames names;
  const bool memory = (!calendar->bas || bas) && ReserveIndex(calendar, written, added, names);
  if (bas) json_object_set_new(bas, "synced", json_integer(static_cast<json_int_t>(syncedAt)));
  const int sealed =
      memory ? SealBookingChange(calendar, scratchCount, calendar->revision + 1, bas, renames, plan.removes,
                                 "%s: the BAS replacement is decided but its journal could not be finished (%d); it "
                                 "is finished before the next operation")
             : -4;
  if (sealed < 0) {
    if (!memory) DeviceCalendar_DropScratch(calendar->dir, scratchCount);
    json_decref(bas);
    *stats = DeviceCalendarBasStats{};
    return sealed;
  }
  DropBookingEntries(calendar, plan.removes);
  for (size_t i = 0; i < written.size(); ++i)
    DeviceCalendar_IndexPut(calendar, written[i].name.c_str(), &names.names[i], written[i].crc, written[i].size);
  ++calendar->revision;
  calendar->synced = syncedAt;
  json_decref(calendar->bas);
  calendar->bas = bas;
  stats->written = static_cast<uint32_t>(written.size());
  stats->removed = static_cast<uint32_t>(plan.removes.size());
  stats->changed = 1;
  return 0;
}
