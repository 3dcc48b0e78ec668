// wScheduleV2: one named weekly schedule with eight named outputs and a list of items. It
// lives in "Schedules/<uuid>.json" (one compact JSON object, version 2) beside the
// append-only events file "Schedules/<uuid>.events". Once a second its work step evaluates
// every item, turns on the outputs that active items name, finds the current item (the
// active one, or the next to start), removes ended items and saves the file when anything
// changed. Saves go through a ".tmp" sibling; a complete sibling left by a cut first save
// is taken over at load. A file that cannot be read, is not JSON or has a newer version
// refuses the schedule and stays untouched.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "Libs/uuid.h"
#include "Libs/wScheduleV2/wScheduleV2Item.h"

struct wSchedulesV2;

inline constexpr int wScheduleV2_OUTPUTS = 8;
inline constexpr unsigned wScheduleV2_VERSION = 2;
inline constexpr const char* wScheduleV2_FOLDER = "Schedules";
inline constexpr const char* wScheduleV2_DEFAULT_NAME = "New schedule";
inline constexpr uint64_t wScheduleV2_WORK_INTERVAL_MS = 1000;
// File time limits in seconds: reading, saving, appending an event.
inline constexpr uint32_t wScheduleV2_READ_SECONDS = 20;
inline constexpr uint32_t wScheduleV2_WRITE_SECONDS = 2;

// Eight output names of 32 characters and their NUL.
using wScheduleV2_OutputNames = char[wScheduleV2_OUTPUTS][wScheduleV2_OUTPUT_SLOT];

extern const char* const wScheduleV2_EventStr[7];

struct wScheduleV2 {
  wSchedulesV2* collection;
  uuid id;
  std::string path;  // "Schedules/<uuid>.json"
  std::string name;
  uint8_t valueEnabled;
  std::string valueUnit;
  double valueMax;
  double valueMin;
  std::vector<wScheduleV2Item*> items;  // in file order
  uint8_t changed;
  uint8_t disabled;   // written by the schedule's logic block only
  uint64_t nextWork;  // monotonic ms; 0 before the first work call
  uint8_t hasCurrent;
  uint8_t active;
  wScheduleV2Item* current;
  int64_t secondsToStart;  // -1 without a current item
  int64_t secondsToEnd;
  uint8_t outputMask;  // bit i: output i + 1 is active
  std::array<wScheduleV2_Output, wScheduleV2_OUTPUTS> outputs;
};

// Results.
enum {
  wScheduleV2_OK = 0,
  wScheduleV2_REPAIRED = 1,   // Read: something was repaired or an item refused
  wScheduleV2_UNCHANGED = 1,  // SetData: nothing changed
  wScheduleV2_EXISTS = 1,     // CreateItem: an item of that uuid is there
  wScheduleV2_NOT_FOUND = 1,  // GetItem
  wScheduleV2_NO_MEMORY = -1,
  wScheduleV2_REFUSED = -2,       // Initialize: the stored file was refused; SetData: wrong version
  wScheduleV2_MISSING = -2,       // Load: file missing or empty
  wScheduleV2_TEXT_FAILED = -2,   // Save
  wScheduleV2_NOT_JSON = -3,      // Load
  wScheduleV2_WRITE_FAILED = -3,  // Save; SetData: the save failed
  wScheduleV2_UNREADABLE = -4,    // Load: the file exists but cannot be read
  wScheduleV2_NEWER = -5,         // Read: a version above 2
  wScheduleV2_ITEM_REFUSED = -1,  // CreateItem
};

// Creates a schedule (the uuid text when it is a canonical UUID, else a new one; the name,
// or "New schedule"; the eight output names, or none) and loads or starts its file.
int wScheduleV2_Initialize(wSchedulesV2* collection, const char* uuidText, const char* name,
                           const wScheduleV2_OutputNames* outputNames, wScheduleV2** out);
int wScheduleV2_Load(wScheduleV2* schedule);
// Takes the members of a json-parser object; fromFile marks nothing changed.
int wScheduleV2_Read(wScheduleV2* schedule, const _json_value* json, uint8_t fromFile);
int wScheduleV2_Save(wScheduleV2* schedule);
// Appends the file text, with or without the items.
int wScheduleV2_GetData(const wScheduleV2* schedule, uint8_t withItems, std::string& text);
// Applies an app's "version" (must be 2), "name" and "value": 0 saved, 1 nothing changed,
// -2 wrong version (nothing changes), -3 the save failed.
int wScheduleV2_SetData(wScheduleV2* schedule, const _json_value* json);
void wScheduleV2_Work(wScheduleV2* schedule, uint64_t monotonicMS);
// 0 added at the end, 1 an item of that "uuid" exists (returned, the JSON ignored), -1 refused.
int wScheduleV2_CreateItem(wScheduleV2* schedule, const _json_value* json, wScheduleV2Item** out, uint8_t fromFile);
int wScheduleV2_AppendItem(wScheduleV2* schedule, wScheduleV2Item* item, uint8_t fromFile);
// Clears the current-item fields and takes the item out (the caller disposes it); 0.
int wScheduleV2_RemoveItem(wScheduleV2* schedule, wScheduleV2Item* item, uint8_t fromFile);
int wScheduleV2_GetItem(wScheduleV2* schedule, const char* uuidText, wScheduleV2Item** out);
// Sets the active byte of every output of that name (of all outputs for none).
void wScheduleV2_SetOutputName(wScheduleV2* schedule, const char* name, uint8_t value);
// Appends "1,<wall seconds>,<event name>,<item uuid or NULL>\r\n" to the events file.
int wScheduleV2_WriteEvent(wScheduleV2* schedule, const wScheduleV2Item* item, int event);
// Disposes every item and the record; the files stay.
void wScheduleV2_Dispose(wScheduleV2* schedule);

// Promotes a complete "<path>.tmp" left by a cut save when the file is missing.
int wScheduleV2_RecoverFile(const wScheduleV2* schedule);
