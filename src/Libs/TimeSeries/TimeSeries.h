// TimeSeries: one fixed-interval value series in the file TS/<uuid>.ts.
//
// The file holds one typed value slot per interval from a start time on, growing without
// bound (linear) or as a ring of a fixed number of slots (circular). It is accessed as
// byte-addressed persistent memory (FileEEPROM); numbers are big-endian, times are u64
// milliseconds of the wall clock.
//
// Header, version 3 (68 bytes):
//    0  u8     version (3)
//    1  16     series uuid
//   17  u64    start: time of the first slot kept
//   25  u64    end: ring: end of the last block in use; linear: from the file size
//   33  u64    interval, never 0 in a formatted file
//   41  u64    ring capacity in slots, a multiple of 8; 0 = linear
//   49  u64    ring start: blocks by which the first kept block lies after the ring's origin
//   57  u8     value type (ComValue type code 0..17)
//   58  8      unit, zero-padded
//   66  u16    CRC-16/X-25 over bytes 1..65
// Versions 0 to 2 (52 bytes): version, uuid, start, end, interval, type (41), unit (42),
// CRC (50) over bytes 1..49; they are always linear. Versions above 3 are refused.
//
// Data: blocks of 8 slots right after the header. With b the type's bit width
// (ComValue_GetBitSize) a block takes b + 2 bytes: 8 values of b/8 bytes (BOOL: bit i of
// one byte), one byte of valid bits (bit i: slot i holds a value) and one byte of second
// bits (cleared when a slot is written or a ring block reused; readers ignore them).
// A STRING slot keeps the first 127 bytes and a NUL; a BUFFER slot its length byte
// (at most 16) and those bytes.
//
// A value becomes valid only after it is on storage: value, second byte and valid byte are
// written in that order, each followed by a flush and sync (TimeSeries_SetValue), or the
// values of many slots are written and synced at once and their valid bits set after
// (TimeSeries_WriteValue, TimeSeries_MarkStored, or both in one call: TimeSeries_StoreValues).
//
// A write that would grow a linear file by more than g_Settings.seriesMaxFillBytes (a wall
// clock far ahead) is refused, with a warning paced per series.
//
// A file whose header is damaged (short, CRC, version above 3, interval 0, ring capacity
// not a multiple of 8) is set aside when it is opened; the next open starts a fresh file.
// Copies set aside are named by the wall-clock time they were set aside,
// TS/<uuid>.ts.<ms>.bad; the newest g_Settings.seriesSetAsideCopies are kept.
#pragma once

#include <cstdint>

#include "Libs/FileEEPROM.h"
#include "Libs/TimeSeries/TimeSeriesFiles.h"
#include "Libs/VLog/VLog.h"
#include "Libs/uuid.h"

struct ComValue;

inline constexpr uint8_t TimeSeries_VERSION = 3;
inline constexpr uint32_t TimeSeries_HEADER_SIZE = 68;
inline constexpr uint32_t TimeSeries_HEADER_SIZE_V2 = 52;
inline constexpr uint32_t TimeSeries_SLOTS_PER_BLOCK = 8;
inline constexpr uint32_t TimeSeries_UNIT_SIZE = 8;
inline constexpr uint16_t TimeSeries_CRC_SEED = 0xFFFF;
// "TS/<uuid>.ts" and its terminator fit.
inline constexpr int TimeSeries_PATH_SIZE = 48;
// Slot widths of the variable types: STRING 127 characters and a NUL, BUFFER a length
// byte and at most 16 bytes.
inline constexpr uint32_t TimeSeries_STRING_SLOT = 128;
inline constexpr uint32_t TimeSeries_BUFFER_SLOT = 17;
inline constexpr uint8_t TimeSeries_BUFFER_MAX = 16;

// Read modes: the slot of the time only, or the latest value at or before it.
inline constexpr uint8_t TimeSeries_MODE_EXACT = 0;
inline constexpr uint8_t TimeSeries_MODE_LATEST = 1;

// TimeSeries_Initialize.
enum TimeSeries_OpenResult : int {
  TimeSeries_OPEN_READ = 0,      // an existing file was read
  TimeSeries_OPEN_NEW = 1,       // new or empty: format it (Create or SetCircular)
  TimeSeries_OPEN_FOLDER = -1,   // TS not created (InitializePtr: out of memory)
  TimeSeries_OPEN_FAILED = -2,   // InitializePtr: any failure below
  TimeSeries_OPEN_FILE = -3,     // the file could not be opened or created
  TimeSeries_OPEN_DAMAGED = -4,  // the header failed; the file was set aside
  TimeSeries_OPEN_UNEXPECTED = -5,
  TimeSeries_OPEN_UUID = -6,  // the text is not a uuid
};

// TimeSeries_SetValue.
enum TimeSeries_SetResult : int {
  TimeSeries_SET_WRITTEN = 0,
  TimeSeries_SET_EQUAL = 1,      // the slot held an equal value; nothing written
  TimeSeries_SET_KEPT = 2,       // the slot held a value and force was 0
  TimeSeries_SET_TYPE = -1,      // the value's type does not match
  TimeSeries_SET_BAD_TYPE = -2,  // the series type is beyond 17
  TimeSeries_SET_OUTSIDE = -3,   // before the start, outside the ring, ring header not written,
                                 // or a linear file would grow by more than the fill cap
  TimeSeries_SET_WRITE = -4,     // a write failed
};

// TimeSeries_GetValueBudgeted.
enum TimeSeries_GetResult : int {
  TimeSeries_GET_FOUND = 0,
  TimeSeries_GET_BUDGET = 1,         // budget used up; the time is where to resume
  TimeSeries_GET_BAD_TYPE = -1,      // the series type is beyond 17
  TimeSeries_GET_OUTSIDE = -2,       // outside the ring
  TimeSeries_GET_EMPTY = -3,         // empty or unreadable slot (mode 0), read error
  TimeSeries_GET_BEFORE_START = -4,  // the time or the walk lies before the start
};

// The open series; one per file, shared through the registry.
struct TimeSeries {
  uuid id;
  char path[TimeSeries_PATH_SIZE];  // "TS/<uuid>.ts"
  uint8_t version;
  uint64_t start;
  uint64_t end;
  uint64_t interval;
  uint64_t ringCapacity;  // slots; 0 = linear
  uint64_t ringStart;     // blocks
  uint8_t type;
  char unit[TimeSeries_UNIT_SIZE];  // zero-padded, not terminated
  uint16_t crc;                     // of the header as last read or written
  uint32_t dataOffset;
  FileEEPROM file;
  VLog_Site fillSite;  // paces the warnings of refused writes
};

// Opens TS/<uuid>.ts on the caller's record (folder TS created, uuid parsed, file opened
// or created, header read): a TimeSeries_OpenResult. After a failure nothing is open.
int TimeSeries_Initialize(TimeSeries* series, const char* uuidText);
// The same on a new record: 0 read, 1 new or empty (format it), -1 out of memory,
// -2 the open failed (any code of TimeSeries_Initialize below -1).
int TimeSeries_InitializePtr(const char* uuidText, TimeSeries** out);

// Formats a linear series: version 3, start = end = the start time (0 = now) rounded down
// to the interval, the type, empty unit. All data is lost. 0; -1 interval 0 or the file
// not cut; otherwise the result of TimeSeries_WriteHeader.
int TimeSeries_Create(TimeSeries* series, uint64_t startTime, uint64_t interval, uint8_t type);
// Makes the series a ring of capacity slots rounded up to a multiple of 8 (0: linear),
// ring start 0, start = end = the time (0 = now) rounded down to the interval. All data
// is lost. 0; -1 interval 0; -2 the file not cut; otherwise TimeSeries_WriteHeader's.
int TimeSeries_SetCircular(TimeSeries* series, uint64_t capacity, uint64_t startTime);
// Keeps the first 8 bytes of the text, zero-padded, and writes the header.
int TimeSeries_SetUnit(TimeSeries* series, const char* unit);
// Encodes the header in its version's form (a linear end recomputed first), writes it at
// offset 0 and syncs. 0; -1 not encoded; -2 not written.
int TimeSeries_WriteHeader(TimeSeries* series);

// Stores the value in the slot of *time (null or 0: now); a TimeSeries_SetResult. FLOAT
// and DOUBLE are converted into the series' one. On 0 to 2 *time becomes the slot's start.
int TimeSeries_SetValue(TimeSeries* series, uint64_t* time, const ComValue* value, uint8_t force);
// TimeSeries_SetValue without the slot's valid bit and without a sync: the value bytes are
// written (same results), the slot reads as before until TimeSeries_MarkStored. Writers of
// many slots at once use it to sync once for all values.
int TimeSeries_WriteValue(TimeSeries* series, uint64_t* time, const ComValue* value, uint8_t force);
// Syncs the values written, then marks the slots of the times (in slot order) as holding
// them: each block's valid and second bytes in one write followed by a sync, so the marked
// slots are always a prefix of the times. The count of times marked; fewer than count when
// a time cannot be addressed or a write failed.
int TimeSeries_MarkStored(TimeSeries* series, const uint64_t* times, int count);
// Gives the value of the index-th slot of TimeSeries_StoreValues.
using TimeSeries_ValueAt = void (*)(void* context, int index, ComValue* value);
// TimeSeries_WriteValue with force for each of the times (ascending), then
// TimeSeries_MarkStored of them, with the values of neighbouring slots in one write. The count
// of slots stored, always a prefix; when fewer than count, *failure (may be null) gets the
// TimeSeries_SetResult of the first slot not stored.
int TimeSeries_StoreValues(TimeSeries* series, const uint64_t* times, int count, TimeSeries_ValueAt valueAt,
                           void* context, int* failure);
// Reads the slot of *time; a TimeSeries_GetResult. Mode 1 walks back over empty slots to
// the latest value at or before the time, starting at the last slot before the end when the
// time lies beyond it (an empty series gives -4 at once). Found: the value and *time = the
// slot's start. budget 0: none; steps (may be null) counts the slots looked at.
int TimeSeries_GetValueBudgeted(TimeSeries* series, uint64_t* time, ComValue* value, uint8_t mode, uint32_t budget,
                                uint32_t* steps);
// TimeSeries_GetValueBudgeted without a budget.
int TimeSeries_GetValue(TimeSeries* series, uint64_t* time, ComValue* value, uint8_t mode);
// The end time: a ring's stored one, a linear series' from the file size.
uint64_t TimeSeries_GetEndTime(TimeSeries* series);
// How far past a linear file's end one write may reach: the time the fill cap's whole
// blocks cover (0 for an unknown type).
uint64_t TimeSeries_FillSpanMS(const TimeSeries* series);
// Sets the series aside as TS/<uuid>.ts.<ms>.bad (the oldest copy beyond the setting goes)
// and formats the file anew at startTime (0 = now) with the same interval, type, unit and
// ring size; the record stays open for every holder. 0; -1 no series or unformatted; -2 the
// new file not opened; -3 not formatted.
int TimeSeries_Restart(TimeSeries* series, uint64_t startTime);
// Cuts a ring back to the time (a wall clock that ran ahead moved it on): the slots after the
// one holding the time are cleared and the end moves back to the end of that slot's block;
// the slots up to it are kept. 0; 1 nothing lies after the time; -1 not a ring, or the time
// before the start; -2 a write failed.
int TimeSeries_CutRing(TimeSeries* series, uint64_t time);
// The monotonic time at which the wall clock reaches the start of the next slot; now for
// an unformatted series.
uint64_t TimeSeries_GetNextMonTime(TimeSeries* series, uint64_t monotonicNow);
// Flushes and syncs the file; nothing for none.
void TimeSeries_Sync(TimeSeries* series);
// Removes the file (-1 when that fails, logged), then its meta file; 0. The series stays
// open for its owner to dispose.
int TimeSeries_Delete(TimeSeries* series);
// A diagnostic summary on standard output.
void TimeSeries_Print(TimeSeries* series);
// Syncs and closes the file of a record opened with TimeSeries_Initialize.
void TimeSeries_Dispose(TimeSeries* series);
// Syncs, closes, frees the record and clears the pointer.
void TimeSeries_DisposePtr(TimeSeries** series);
