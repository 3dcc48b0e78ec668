// "calendar.json", its scratch copy and ".journal" as a cut commit or another writer may
// leave them: opening the calendar never fails, leaves no journal or scratch file behind,
// keeps the index sorted, and the calendar takes a commit afterwards.
#include <dirent.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "Libs/DeviceCalendar/DeviceCalendar.h"
#include "ScratchFolder.h"

namespace {

constexpr const char* kId = "ca1e0000-0000-4000-8000-0000000000f3";
const std::string kDir = std::string("calendars/") + kId;

void Check(bool holds)
{
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  fuzz_support::EnterScratchFolder();
  std::error_code ignored;
  std::filesystem::remove_all(kDir, ignored);
  std::filesystem::create_directories(kDir);
  // The first byte says where the rest goes: calendar.json, the journal beside a valid
  // calendar.json and an event file, or calendar.tmp alone.
  const int target = size > 0 ? data[0] % 3 : 0;
  const uint8_t* body = size > 0 ? data + 1 : data;
  const size_t length = size > 0 ? size - 1 : 0;
  static const char kEvent[] = "BEGIN:VEVENT\r\nUID:a\r\nDTSTART:20260105T080000Z\r\nEND:VEVENT\r\n";
  if (target == 1) {
    static const char kMeta[] = "{\"version\": 1, \"revision\": 3, \"txids\": []}";
    fuzz_support::PutFile((kDir + "/calendar.json").c_str(), reinterpret_cast<const uint8_t*>(kMeta), sizeof kMeta - 1);
    fuzz_support::PutFile((kDir + "/a.ics").c_str(), reinterpret_cast<const uint8_t*>(kEvent), sizeof kEvent - 1);
    fuzz_support::PutFile((kDir + "/.t0").c_str(), reinterpret_cast<const uint8_t*>(kEvent), sizeof kEvent - 1);
  }
  static const char* const kNames[] = {"calendar.json", ".journal", "calendar.tmp"};
  fuzz_support::PutFile((kDir + "/" + kNames[target]).c_str(), body, length);

  DeviceCalendar* calendar = nullptr;
  Check(DeviceCalendar_Open(kId, "Fuzz", 1000, &calendar) == 0);
  for (uint32_t i = 1; i < calendar->count; ++i)
    Check(DeviceCalendar_CompareNames(calendar->index[i - 1].name, calendar->index[i].name) < 0);
  if (DIR* dir = opendir(kDir.c_str())) {
    while (const dirent* item = readdir(dir)) {
      const std::string name = item->d_name;
      Check(name == "." || name == ".." || (name[0] != '.' && name != "calendar.tmp"));
    }
    closedir(dir);
  }
  std::string event = kEvent;
  event.replace(event.find("UID:a"), 5, "UID:fuzz");
  const DeviceCalendarOp put{DeviceCalendar_OP_PUT, "fuzz.ics", event.data(), static_cast<uint32_t>(event.size()),
                             nullptr};
  const uint64_t revision = calendar->revision;
  DeviceCalendarCommitResult result{};
  const int rc = DeviceCalendar_Commit(calendar, &put, 1, "fuzz:tx", false, 0, false, "", &result);
  Check(rc == 0 || rc == 1 || (rc == -6 && calendar->count == DeviceCalendar_MAX_FILES));
  Check(rc != 0 || calendar->revision == revision + 1);
  DeviceCalendar_Dispose(calendar);
  return 0;
}
