// The one-time hand-over of legacy booking schedules and of a calendar block's old booking
// constants to the calendars' booking connections.
#include <cstdio>
#include <cstring>

#include "Libs/BNS/BNSSchedule.h"
#include "Libs/BNS/BNSService.h"
#include "Libs/DeviceCalendar/DeviceCalendarService.h"
#include "Libs/EngineSupport/EngineSupport.h"
#include "Libs/SystemClock.h"
#include "Libs/VLog/VLog.h"

namespace {

constexpr const char* kTag = "BNSService";
constexpr const char* kProvider = "default";

void MakeConnection(const char* customer, const char (*resources)[37], uint32_t count, int daysAhead,
                    DeviceCalendarBasConnection* connection)
{
  *connection = DeviceCalendarBasConnection{};
  std::snprintf(connection->provider, sizeof connection->provider, "%s", kProvider);
  std::snprintf(connection->customer, sizeof connection->customer, "%s", customer);
  for (uint32_t i = 0; i < count && i < DeviceCalendar_MAX_RESOURCES; ++i)
    std::memcpy(connection->resources[i], resources[i], sizeof connection->resources[i]);
  connection->count = count < DeviceCalendar_MAX_RESOURCES ? count : DeviceCalendar_MAX_RESOURCES;
  connection->daysAhead = daysAhead;
}

bool HasBookingFiles(const DeviceCalendar* calendar)
{
  for (uint32_t i = 0; i < calendar->count; ++i)
    if (calendar->index[i].bas) return true;
  return false;
}

// A migration cut after the connection was stored but before its cached bookings were
// written: connected to the schedule's source, never synced since and no booking files.
bool IsCutMigration(const DeviceCalendar* calendar, const BNSLegacySchedule* schedule,
                    const DeviceCalendarBasConnection* wanted)
{
  DeviceCalendarBasConnection current{};
  return schedule->hasList && schedule->bookings.count > 0 && calendar->synced == 0 &&
         DeviceCalendar_GetBas(calendar, &current) == 0 && DeviceCalendar_BasSameSource(&current, wanted) &&
         !HasBookingFiles(calendar);
}

// Steps after the connection: the cached bookings and the automatic name. The count written.
uint32_t HandOverCache(DeviceCalendar* calendar, BNSLegacySchedule* schedule)
{
  DeviceCalendarBasStats stats{};
  if (schedule->hasList) {
    const DeviceCalendarBasList view{schedule->bookings.count, BNSService_GetBooking, &schedule->bookings};
    const uint64_t from = schedule->from < schedule->to ? schedule->from : schedule->to;
    const int replaced = DeviceCalendar_ReplaceBasEvents(calendar, &view, from, schedule->to, schedule->synced, &stats);
    if (replaced != 0) {
      VLOG(VLOG_LEVEL_WRN, kTag, "bns/%s: the cached bookings could not be written (%i); the first sync brings them",
           schedule->uuid, replaced);
      stats.written = 0;
    }
  }
  BNSService_AutoName(calendar, schedule->customerName, schedule->resourceNames, schedule->count);
  return stats.written;
}

int Migrate(DeviceCalendar* calendar, BNSLegacySchedule* schedule)
{
  DeviceCalendarBasConnection connection;
  MakeConnection(schedule->customer, schedule->resourceIds, schedule->count, schedule->daysAhead, &connection);
  const bool cut = IsCutMigration(calendar, schedule, &connection);
  if (!cut && (calendar->bas || calendar->migrated)) return 0;
  if (!cut) {
    if (const int stored = DeviceCalendar_SetBas(calendar, &connection); stored != 0) {
      VLOG(VLOG_LEVEL_ERR, kTag, "bns/%s: the connection could not be stored (%i), not migrated", schedule->uuid,
           stored);
      return 0;
    }
  }
  const uint32_t written = HandOverCache(calendar, schedule);
  VLOG(VLOG_LEVEL_WRN, kTag,
       "bns/%s migrated to calendars/%s (P14): provider \"%s\", %u resources, %u cached bookings as bas-*.ics; bns/ "
       "is kept",
       schedule->uuid, calendar->id, kProvider, schedule->count, written);
  return 1;
}

}  // namespace

int BNSService_MigrateOne(const char* uuid)
{
  BNSLegacySchedule* schedule = nullptr;
  if (BNSSchedule_Read(uuid, &schedule) != 0) return 0;
  if (!BNSSchedule_IsSyncable(schedule)) {
    BNSSchedule_Dispose(schedule);
    return 0;
  }
  if (schedule->bookingsDamaged) {
    // Migrating now would mark the calendar and leave the cached bookings behind for good.
    VLOG(VLOG_LEVEL_ERR, kTag, "bns/%s: bookings.json cannot be read, not migrated; bns/ is kept", schedule->uuid);
    BNSSchedule_Dispose(schedule);
    return 0;
  }
  char id[37];
  for (size_t i = 0; i < sizeof id; ++i)
    id[i] = static_cast<char>(uuid[i] >= 'A' && uuid[i] <= 'Z' ? uuid[i] - 'A' + 'a' : uuid[i]);
  DeviceCalendar* calendar = DeviceCalendarService_Find(id);
  DeviceCalendar* own = nullptr;
  if (!calendar && DeviceCalendar_Open(id, nullptr, SystemTimeMS(nullptr), &own) == 0) calendar = own;
  int migrated = 0;
  if (!calendar)
    VLOG(VLOG_LEVEL_ERR, kTag, "bns/%s: calendars/%s could not be opened, not migrated", schedule->uuid, id);
  else
    migrated = Migrate(calendar, schedule);
  DeviceCalendar_Dispose(own);
  BNSSchedule_Dispose(schedule);
  return migrated;
}

int BNSService_MigrateLegacy()
{
  if (!g_BNSService) return -1;
  // Migrating writes under "calendars" only, so the listing of "bns" stays valid.
  int migrated = 0;
  EngineSupport_WalkOptions folders;
  folders.entries = EngineSupport_FOLDERS;
  EngineSupport_Walk(BNSSchedule_FOLDER, folders, [&migrated](const EngineSupport_Entry& item) {
    if (BNSProtocol_IsUUID(item.name)) migrated += BNSService_MigrateOne(item.name);
    return 0;
  });
  return migrated;
}

int BNSService_MigrateBlock(DeviceCalendar* calendar, const char* customer, const char* resources, int daysAhead)
{
  if (!calendar || !customer || !resources) return -1;
  if (calendar->bas || calendar->migrated) return 0;
  while (*customer == ' ' || *customer == '\t')
    ++customer;
  size_t length = std::strlen(customer);
  while (length > 0 && (customer[length - 1] == ' ' || customer[length - 1] == '\t'))
    --length;
  char id[37] = "";
  if (length == 36) {
    std::memcpy(id, customer, 36);
    id[36] = '\0';
  }
  char list[BNSSchedule_MAX_RESOURCES][BNSProtocol_UUID_SIZE];
  const uint32_t count = BNSSchedule_ParseResources(resources, list);
  if (!id[0] || !BNSProtocol_IsUUID(id) || count == 0) {
    VLOG(VLOG_LEVEL_WRN, kTag,
         "calendar %s: block 802's Customer/Resources are not a valid connection (a customer UUID and resource "
         "UUIDs); nothing connected",
         calendar->id);
    return -1;
  }
  const int days = daysAhead < 1                               ? 1
                   : daysAhead > DeviceCalendar_MAX_DAYS_AHEAD ? DeviceCalendar_MAX_DAYS_AHEAD
                                                               : daysAhead;
  DeviceCalendarBasConnection connection;
  MakeConnection(id, list, count, days, &connection);
  if (const int stored = DeviceCalendar_SetBas(calendar, &connection); stored != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "calendar %s: the connection from block 802's constants could not be stored (%i)",
         calendar->id, stored);
    return stored;
  }
  VLOG(VLOG_LEVEL_WRN, kTag,
       "calendar %s: BAS connection created ONCE from block 802's Customer/Resources/DaysAhead (provider \"%s\", %u "
       "resources, P14); the constants are not read any more - change the connection with connect/disconnect",
       calendar->id, kProvider, count);
  return 0;
}
