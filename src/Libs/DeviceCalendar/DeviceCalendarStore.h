// Helpers shared by the calendar modules (folder, journal, booking files, service); not for
// other callers.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct DeviceCalendar;
struct DeviceCalendarEvent;

// Bytes of the first UTF-8 character of text (shortest form, no surrogates, at most
// U+10FFFF) and *code, or 0 when it is invalid or text is empty.
size_t DeviceCalendarStore_DecodeUtf8(std::string_view text, uint32_t* code);
bool DeviceCalendarStore_IsUtf8(std::string_view text);
// What a failed open, stat or folder read means: -2 the file is absent (ENOENT only), -7 any
// other failure (descriptors exhausted, I/O error), which a caller must never take for absence.
constexpr int DeviceCalendarStore_Failure(int error) { return error == ENOENT ? -2 : -7; }
// Whether path exists (not following a link): 1 yes, -2 absent, -7 the check failed.
int DeviceCalendarStore_Probe(const std::string& path);
// Reads a whole file of at most limit bytes into a new NUL-terminated block (wFree):
// 0; -2 missing; -7 present but not readable now; -6 larger than limit; -4 out of memory.
int DeviceCalendarStore_ReadLimited(const char* path, size_t limit, char** text, size_t* length);
// Room for needed index entries: false for a lack of memory.
bool DeviceCalendarStore_ReserveIndex(DeviceCalendar* calendar, uint32_t needed);
// Copies of the names an index gains, one slot per planned file (empty where the index holds the
// name already); DeviceCalendar_IndexPut takes those it uses, the rest go with the record.
struct DeviceCalendarStore_NewNames {
  std::vector<char*> names;
  DeviceCalendarStore_NewNames() = default;
  DeviceCalendarStore_NewNames(const DeviceCalendarStore_NewNames&) = delete;
  DeviceCalendarStore_NewNames& operator=(const DeviceCalendarStore_NewNames&) = delete;
  ~DeviceCalendarStore_NewNames();
  // Appends a copy of name: false when memory ran out.
  bool Add(std::string_view name);
  void AddEmpty() { names.push_back(nullptr); }
};
// Reads an event file (at most DeviceCalendar_MAX_FILE bytes) and counts its COUNT rule on top
// of *counted, as an opening counts the calendar's files: at most DeviceCalendar_MAX_COUNT_WORK
// + 1 periods over all the files of one count, so the figures of those counted after it fall
// short. event is the parser's scratch record. The read's code: 0 with *crc, *length and *steps
// (0 for a file that does not parse or has no COUNT rule); -2 missing; -6 larger than the
// limit; -7 present but not readable now; -4 out of memory, also in the parser.
int DeviceCalendarStore_CountFile(const char* path, DeviceCalendarEvent* event, uint64_t* counted, uint32_t* crc,
                                  size_t* length, uint32_t* steps);
// Counts the indexed files again within an opening's bounds, one figure per index entry into
// steps; the index is left as it is. 0 every file counted within DeviceCalendar_MAX_COUNT_WORK;
// 1 the count stopped at the limit (the files after it are not read); -4; -7 a file could not
// be read now. A file that is gone or larger than the limit has no work: a computation skips it.
int DeviceCalendarStore_Recount(const DeviceCalendar* calendar, std::vector<uint32_t>& steps);
// Builds and writes new metadata after LoadMeta gave -2 (absent) or -3 (invalid): 0, -4, -7.
int DeviceCalendarStore_FreshMeta(DeviceCalendar* calendar, int loaded, const char* name, uint64_t createdMs);
// "<dir>/<name>".
std::string DeviceCalendarStore_Path(const DeviceCalendar* calendar, std::string_view name);
// Enters a committed txid into the ring, pushing out the oldest when it is full.
void DeviceCalendarStore_PushTx(DeviceCalendar* calendar, const char* txid, uint64_t revision);
