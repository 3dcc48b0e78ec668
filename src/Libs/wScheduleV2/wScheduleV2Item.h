// wScheduleV2Item: one item of a weekly schedule. An item says when its schedule is on: one
// span from a start date and time to an end date and time ("once"), or daily time windows
// on chosen weekdays repeated week after week ("week"), with whole-day exclude ranges and
// single excluded or moved occurrences. The item reads and writes its JSON form (the form
// inside the schedule file and exchanged with the apps), evaluates its current or next
// occurrence at an instant, steps its state machine once a second and lists its occurrences.
//
// Times are wall-clock seconds since 1970, compared as unsigned 64-bit numbers (so an
// instant before 1970 is later than every real one); dates, times of day and weekdays are
// local to the process zone.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Libs/uuid.h"
#include "Libs/wScheduleV2/DateTime.h"

struct _json_value;  // json-parser's value
struct json_t;       // Jansson's value
struct wScheduleV2;

inline constexpr int wScheduleV2_OUTPUT_NAME_MAX = 32;
inline constexpr int wScheduleV2_OUTPUT_SLOT = wScheduleV2_OUTPUT_NAME_MAX + 1;
// The instant an ended item reports as its start and end.
inline constexpr int64_t wScheduleV2Item_ENDED = 4294967295;
// Passes of a week scan.
inline constexpr int wScheduleV2Item_SCAN_PASSES = 365;
// Evaluations of one listing, one per occurrence counted, so a page whose (page + 1) * max is
// at most this is whole; a listing stopped here says so (wScheduleV2Item_Listing).
inline constexpr int wScheduleV2Item_LIST_EVALUATIONS = 10000;
// Days the week scans of one listing may walk from occurrence to occurrence, those of as many
// weekly occurrences: an item on one day a year costs a scan of a year per evaluation.
inline constexpr int64_t wScheduleV2Item_LIST_DAYS = 7 * int64_t{wScheduleV2Item_LIST_EVALUATIONS};
// Without an end date a week scan looks this many days ahead.
inline constexpr int64_t wScheduleV2Item_SCAN_DAYS = 1460;
inline constexpr uint64_t wScheduleV2Item_WORK_INTERVAL_MS = 1000;
// Week day bits: bit 0 Sunday ... bit 6 Saturday, bit 7 every day.
inline constexpr uint8_t wScheduleV2Item_ALL_DAYS = 0x80;

enum wScheduleV2Item_State {
  wScheduleV2Item_CALCULATING = 0,
  wScheduleV2Item_UNACTIVE = 1,
  wScheduleV2Item_ACTIVE = 2,
  wScheduleV2Item_ENDED_STATE = 3,
};
enum wScheduleV2Item_RepeatType {
  wScheduleV2Item_REPEAT_NONE = 0,
  wScheduleV2Item_REPEAT_ONCE = 1,
  wScheduleV2Item_REPEAT_WEEK = 2,
};
enum wScheduleV2Item_Holidays {
  wScheduleV2Item_HOLIDAYS_IGNORE = 0,
  wScheduleV2Item_HOLIDAYS_EXCLUDE,
  wScheduleV2Item_HOLIDAYS_INCLUDE,
  wScheduleV2Item_HOLIDAYS_ONLY,
};
// Events an item raises (3 to 5 only) and writes to its schedule's events file.
enum wScheduleV2Item_Event {
  wScheduleV2Item_EVENT_UNKNOWN = 0,
  wScheduleV2Item_EVENT_ADDED,
  wScheduleV2Item_EVENT_EDITED,
  wScheduleV2Item_EVENT_ACTIVATED,
  wScheduleV2Item_EVENT_UNACTIVATED,
  wScheduleV2Item_EVENT_ENDED,
  wScheduleV2Item_EVENT_DELETED,
};
// Results of Initialize and Read.
enum {
  wScheduleV2Item_OK = 0,
  wScheduleV2Item_REPAIRED = 1,  // read, but something was defaulted or dropped
  wScheduleV2Item_NO_MEMORY = -1,
  wScheduleV2Item_REFUSED = -2,  // no usable "startDate"
};

extern const char* const wScheduleV2Item_StateStr[4];
extern const char* const wScheduleV2Item_RepeatTypeStr[3];
extern const char* const wScheduleV2Item_HolidaysStr[4];
extern const char* const wScheduleV2Item_DaysStr[8];
extern const char* const wScheduleV2Item_MonthStr[12];
extern const char* const wScheduleV2Item_EventStr[7];

struct wScheduleV2_Output {
  uint8_t active;
  char name[wScheduleV2_OUTPUT_SLOT];
};

// Appends the text as a JSON string with the standard escaping.
void wScheduleV2_AppendQuoted(std::string& out, std::string_view text);

// Whether a number can be written with four decimals and read back by the JSON reader, whose
// integer part stops at 64 bits: finite and below 1e18 in size. Others count as missing.
bool wScheduleV2_Storable(double number);

// Appends a storable number with four decimals ("%2.4lf").
void wScheduleV2_AppendFixed(std::string& out, double number);

// Copies an output name into its slot, cut to 32 bytes where no UTF-8 character is split
// (so the schedule's text stays valid JSON for every reader); none gives the empty name.
void wScheduleV2_CopyOutputName(char* slot, const char* name);

struct wScheduleV2Item_Range {
  DateTime start, end;
};
// A plain exclusion has move and end at epoch 0.
struct wScheduleV2Item_ExcludeEvent {
  DateTime start, move, end;
};
struct wScheduleV2Item_Once {
  DateTime start, end;  // times of day
};
struct wScheduleV2Item_Week {
  uint8_t days;                                // wScheduleV2Item_ALL_DAYS or the day bits
  uint8_t every;                               // 1-255, stored only
  std::vector<wScheduleV2Item_Range> times;    // times of day
  std::vector<std::array<uint8_t, 4>> ranges;  // start month, start day, end month, end day
};

struct wScheduleV2Item_Result {
  DateTime start, end;
  int state;
};

struct wScheduleV2Item {
  wScheduleV2* schedule;
  uint8_t changed;  // differs from what the schedule last saved
  uuid id;
  std::string title;
  std::string description;
  DateTime startDate;  // local midnight
  DateTime endDate;    // local midnight, epoch 0 when absent
  int holidays;        // stored only
  int priority;        // stored only
  std::vector<wScheduleV2_Output> outputs;
  uint8_t valueEnabled;
  double value;
  std::vector<wScheduleV2Item_Range> excludeRanges;
  std::vector<wScheduleV2Item_ExcludeEvent> excludeEvents;
  int repeatType;
  wScheduleV2Item_Once* once;
  wScheduleV2Item_Week* week;
  uint8_t error;        // an entry failed to parse; informative
  uint8_t external;     // stored only
  uint64_t nextWork;    // monotonic ms
  DateTime start, end;  // the occurrence last evaluated
  int state;
  int64_t lastNow;  // the wall clock of the last step: a step back makes it evaluate again
};

// Allocates an item of the schedule read from a json-parser object: the Read result, or -1
// (nothing allocated) / -2 (freed). On 1 the item is marked changed.
int wScheduleV2Item_Initialize(wScheduleV2* schedule, const _json_value* json, wScheduleV2Item** out);
// Reads the members: 0 clean, 1 repaired, -1 out of memory, -2 no usable "startDate".
int wScheduleV2Item_Read(wScheduleV2Item* item, const _json_value* json);
// Appends the item's JSON text (CRLF line ends, tab indentation); 0.
int wScheduleV2Item_Write(const wScheduleV2Item* item, std::string& text);
// The occurrence at now: the current one, else the next; ended: both times ENDED, state 3.
// Exclude events whose occurrence is over by the wall clock are dropped (item changed).
void wScheduleV2Item_Process(wScheduleV2Item* item, int64_t now, wScheduleV2Item_Result* result);
// The periodic step, at most once per WORK_INTERVAL_MS: keeps the state, evaluates again when
// it is calculating, and writes events 3, 4 and 5 on a change.
void wScheduleV2Item_Work(wScheduleV2Item* item, int64_t now, uint64_t monotonicMS);
// What a listing did: its evaluations and the days its week scans walked, and whether it
// stopped at LIST_EVALUATIONS or LIST_DAYS before its list or its page ended (the occurrences
// after those counted are not known).
struct wScheduleV2Item_Listing {
  int evaluations;
  int64_t days;
  bool capped;
};
// A Jansson array of {"start", "end"} local texts of the occurrences from..to (at most
// max per page, all when max <= 0), counted within LIST_EVALUATIONS and LIST_DAYS; an
// empty array without repeat; none for a date that does not parse or a missing once or week
// record. listing (may be null) tells what the listing did.
json_t* wScheduleV2Item_GetEvents(wScheduleV2Item* item, const char* from, const char* to, int max, int page,
                                  wScheduleV2Item_Listing* listing = nullptr);
// Appends the event's line to the schedule's events file.
int wScheduleV2Item_SetEvent(wScheduleV2Item* item, int event);
void wScheduleV2Item_Dispose(wScheduleV2Item* item);

// 0-7 of a day name, -1 if none.
int wScheduleV2Item_DaysGetIntFromStr(const char* text);
// 1-12 of a month name ("okt" is October), -1 if none.
int wScheduleV2Item_MonthGetIntFromStr(const char* text);
// "<month name>,<day>": 0 and the two numbers, -1 otherwise.
int wScheduleV2Item_ParseMonthDay(const char* text, uint8_t* month, uint8_t* day);
