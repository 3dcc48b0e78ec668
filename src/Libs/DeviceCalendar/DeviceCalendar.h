// Device calendars: a folder "calendars/<id>" of iCalendar event files, one event a file.
//
// The record keeps only names, CRCs and sizes (a sorted index of at most 512 files); file
// contents are read on demand. Event files change only through journaled commits (user
// files) and the booking-file replacement ("bas-" files): new contents and the new
// "calendar.json" are written to scratch files, one rename puts ".journal" in place (the
// commit point), then the journal's renames and removals are applied. Recovery finishes a
// placed journal and drops everything cut before it, so every commit either completes or
// vanishes across a power cut. Single-threaded; file operations are synchronous.
//
// Result codes shared by the calendar operations:
//    0  done                      -6  a limit was exceeded
//    1  nothing to do (see op)    -7  a storage operation failed
//   -1  bad argument or name      -8  a name or mark reserved for the booking system
//   -2  not found / unknown       -9  no booking connection
//   -3  invalid content          -10  the txid was declared unknown
//   -4  out of memory           -409  a precondition given by the app does not hold
#pragma once

#include <cstddef>
#include <cstdint>

#include <jansson.h>

#include "Libs/DeviceCalendar/DeviceCalendarIcs.h"

// Limits.
constexpr uint32_t DeviceCalendar_MAX_FILES = 512;
constexpr size_t DeviceCalendar_MAX_FILE = 8192;  // bytes of one event file
constexpr uint32_t DeviceCalendar_MAX_OPS = 512;  // operations of one commit
constexpr size_t DeviceCalendar_MAX_COMMIT_BYTES = 131072;
constexpr size_t DeviceCalendar_MAX_META = 65536;       // bytes of "calendar.json"
constexpr size_t DeviceCalendar_MAX_JOURNAL = 1048576;  // bytes of ".journal" read back
constexpr uint32_t DeviceCalendar_TXID_RING = 32;
constexpr uint32_t DeviceCalendar_UNKNOWN_SET = 32;
constexpr size_t DeviceCalendar_MAX_TXID = 64;
constexpr size_t DeviceCalendar_MAX_KEY = 120;
constexpr size_t DeviceCalendar_MAX_DIR = 255;   // bytes of "calendars/<id>"
constexpr size_t DeviceCalendar_ETAG_SIZE = 20;  // 19 characters and NUL
constexpr uint32_t DeviceCalendar_INDEX_START = 16;
constexpr int DeviceCalendar_SCRATCH_SWEEPS = 2048;
constexpr size_t DeviceCalendar_MAX_STATUS_TEXT = 256;
constexpr uint32_t DeviceCalendar_MAX_RESOURCES = 16;
// Periods that counting the COUNT rules of all of a calendar's files may take
// (DeviceCalendarRRule_CountSteps): half the budget of a control-state computation, the rest
// is left to the walks inside its window. A commit that would raise the work past it is refused;
// on a calendar marked over it (overCountWork) the files are counted again first.
constexpr uint64_t DeviceCalendar_MAX_COUNT_WORK = 50000;
constexpr uint32_t DeviceCalendar_MAX_BOOKINGS = 65536;           // a list holds fewer
constexpr uint64_t DeviceCalendar_END_OF_TIME = 253402300800000;  // the year 10000
constexpr const char* DeviceCalendar_FOLDER = "calendars";
constexpr const char* DeviceCalendar_META = "calendar.json";
constexpr const char* DeviceCalendar_META_TMP = "calendar.tmp";
constexpr const char* DeviceCalendar_META_CORRUPT = "calendar.corrupt";
constexpr const char* DeviceCalendar_JOURNAL = ".journal";
constexpr const char* DeviceCalendar_JOURNAL_TMP = ".jtmp";
constexpr const char* DeviceCalendar_META_SCRATCH = ".tcal";
constexpr const char* DeviceCalendar_DEFAULT_NAME = "Calendar";

// Commit operations.
enum { DeviceCalendar_OP_PUT = 1, DeviceCalendar_OP_REMOVE = 2 };

// One indexed event file.
struct DeviceCalendarFile {
  char* name;  // owned
  uint32_t crc;
  uint32_t size;
  uint8_t bas;
  uint8_t override;
  uint32_t countSteps;  // counting work of its COUNT rule, 0 without one; see DeviceCalendar_Scan
};

struct DeviceCalendarTx {
  char txid[DeviceCalendar_MAX_TXID + 1];
  uint64_t revision;
};

struct DeviceCalendarStateCache;  // the control-state cache, owned by its module
struct DeviceCalendar;
// Frees a calendar's control-state cache. The control-state module sets it when it makes a
// cache, so that disposing a calendar needs nothing of that module.
extern void (*g_DeviceCalendar_FreeStateCache)(DeviceCalendar* calendar);

// An open calendar.
struct DeviceCalendar {
  char id[37];
  char dir[DeviceCalendar_MAX_DIR + 1];
  char* name;
  uint64_t created;
  uint64_t revision;
  json_t* bas;  // the booking connection's JSON form, or none
  DeviceCalendarFile* index;
  uint32_t count;
  uint32_t capacity;
  DeviceCalendarTx txids[DeviceCalendar_TXID_RING];  // oldest first
  uint32_t txidCount;
  uint64_t unknown[DeviceCalendar_UNKNOWN_SET];  // FNV-1a-64 of declared-unknown txids, oldest first
  uint32_t unknownCount;
  uint8_t journalPending;
  uint8_t reloadNeeded;
  uint32_t indexGeneration;
  // 1: the last scan stopped counting at DeviceCalendar_MAX_COUNT_WORK, so the calendar is past
  // it and the countSteps on record fall short of the files'. A commit that raises the work on
  // record, and that the limit alone would let in, then counts the indexed files again within a
  // scan's bounds: only a count (there or at a scan) that gets through every file within the
  // limit clears it, and puts the files' own figures on record. Removing files does not.
  uint8_t overCountWork;
  DeviceCalendarStateCache* stateCache;
  uint64_t synced;
  uint64_t onlineTimeout;
  int basStatus;
  char* basError;
  uint32_t basGeneration;
  uint8_t migrated;
  uint8_t userNamed;
};

// One requested change of a commit.
struct DeviceCalendarOp {
  int op;  // DeviceCalendar_OP_*
  const char* name;
  const char* ics;  // put only
  uint32_t length;
  const char* ifMatch;  // entity tag, or none
};

struct DeviceCalendarCommitResult {
  int code;
  int index;            // the operation a failure is about, -1: the whole commit
  const char* message;  // static; none on success
  char etag[DeviceCalendar_ETAG_SIZE];
  uint64_t revision;
};

// ---- Folder store -------------------------------------------------------------------

// Opens (creating when needed) calendars/<lower-case id>: 0; -1 not a UUID; -4; -7 the
// folder could not be made, repaired, read or indexed. The caller disposes the record.
int DeviceCalendar_Open(const char* id, const char* name, uint64_t createdMs, DeviceCalendar** out);
void DeviceCalendar_Dispose(DeviceCalendar* calendar);
// Rebuilds the index from the folder: 0, -4, -7 (also when a calendar file is there but
// cannot be read now; a missing, oversized or misnamed one is left out with a warning). Each
// entry gets the counting work of its COUNT rule; the scan counts at most
// DeviceCalendar_MAX_COUNT_WORK + 1 periods in all, so in a calendar past that limit the work
// recorded for the files counted last falls short of theirs. A scan that reaches the limit sets
// overCountWork, one that counts every file clears it; a failed scan leaves it.
int DeviceCalendar_Scan(DeviceCalendar* calendar);
// The position of exactly this name, or -1.
int DeviceCalendar_Find(const DeviceCalendar* calendar, const char* name);
// Updates or inserts (taking *ownedName, which is emptied); room is reserved by the caller.
// The position of the entry, whose counting work is 0 until the caller sets it.
int DeviceCalendar_IndexPut(DeviceCalendar* calendar, const char* name, char** ownedName, uint32_t crc, uint32_t size);
void DeviceCalendar_IndexRemove(DeviceCalendar* calendar, const char* name);
// Reads an indexed file into a new NUL-terminated block (wFree): 0; -1; -4; -6 over 8192
// bytes; -7 gone or the calendar was reloaded; a settle error.
int DeviceCalendar_ReadFile(DeviceCalendar* calendar, int position, char** text, size_t* length);
int DeviceCalendar_ParseFile(DeviceCalendar* calendar, int position, const char* region, DeviceCalendarEvent* event);
int DeviceCalendar_OverrideCount(const DeviceCalendar* calendar, int position);
int DeviceCalendar_SetName(DeviceCalendar* calendar, const char* name);
int DeviceCalendar_SetAutoName(DeviceCalendar* calendar, const char* name);

// Name rules. CheckLocalName: 0 local name, -2 valid but "bas-" reserved, -1 not a local
// name; keyLength and isOverride are filled for 0 and -2.
int DeviceCalendar_CheckLocalName(const char* name, size_t* keyLength, int* isOverride);
bool DeviceCalendar_IsBasName(const char* name);
// "bas-<lower-case id>.ics" into out (at least 122 bytes): false when there is no name.
bool DeviceCalendar_BasFileName(const char* bookingId, char* out, size_t size);
// The file key of a UID into out (at least 121 bytes): false for invalid UTF-8 or empty.
bool DeviceCalendar_FileKeyFor(const char* uid, size_t length, char* out, size_t size);
void DeviceCalendar_Etag(uint32_t crc, uint32_t size, char out[DeviceCalendar_ETAG_SIZE]);
void DeviceCalendar_EtagOf(const char* text, size_t length, char out[DeviceCalendar_ETAG_SIZE]);
int DeviceCalendar_CompareNames(const char* a, const char* b);
bool DeviceCalendar_IsUUID(const char* text);
bool DeviceCalendar_IsTxID(const char* text);
bool DeviceCalendar_IsProviderID(const char* text);
bool DeviceCalendar_IsDisplayName(const char* text);

// Durable file helpers of the commit machinery. WriteDurable writes and syncs one file (0 or
// -7, no partial file left). WriteScratch writes a scratch file .tK without syncing it;
// SyncScratch makes .t0 .. .t(n-1) of the folder durable together before a seal: one sync of
// the folder's file system, or each file's own sync when that fails (0 or -7). The sync of
// the file system goes through g_DeviceCalendar_SyncFileSystem (syncfs; tests replace it).
int DeviceCalendar_WriteDurable(const char* path, const void* bytes, size_t length);
int DeviceCalendar_WriteScratch(const char* path, const void* bytes, size_t length);
int DeviceCalendar_SyncScratch(const char* folder, int n);
extern int (*g_DeviceCalendar_SyncFileSystem)(int fd);
void DeviceCalendar_SyncDir(const char* folder);
void DeviceCalendar_DropScratch(const char* folder, int n);

// ---- Journaled commit and recovery --------------------------------------------------

// 0 committed; 1 the txid was committed before (result->revision is its revision); else the
// failure codes of DeviceCalendarCommitResult. result may be none. On a calendar marked
// overCountWork, a commit that only the mark refuses counts the files again before it is judged:
// -6 with its own text when they are still past the limit, -7 when one cannot be read now.
int DeviceCalendar_Commit(DeviceCalendar* calendar, const DeviceCalendarOp* ops, uint32_t count, const char* txid,
                          bool hasIfRevision, uint64_t ifRevision, bool bookingMode, const char* region,
                          DeviceCalendarCommitResult* result);
// 0 committed (*revision); -2 unknown, and declared unknown from now on; -1 invalid txid;
// a settle error.
int DeviceCalendar_QueryTx(DeviceCalendar* calendar, const char* txid, uint64_t* revision);
int DeviceCalendar_FindTx(const DeviceCalendar* calendar, const char* txid, uint64_t* revision);
int DeviceCalendar_IsBurnedTx(const DeviceCalendar* calendar, const char* txid);
// Brings the record and the folder into step: 0 or -7.
int DeviceCalendar_Settle(DeviceCalendar* calendar, int check);
int DeviceCalendar_FinishJournal(DeviceCalendar* calendar);
// Finishes or drops an interrupted commit and removes scratch files: 0, -4, -7. A journal
// that cannot be read now, or a folder that cannot be listed, gives -7 with nothing touched;
// only a journal read whole and found malformed (or over its size limit) is removed.
int DeviceCalendar_RecoverDir(const char* folder);
int DeviceCalendar_Recover(const char* id);
// Writes ".tcal" and the journal and applies it; *sealed: the journal reached its place.
int DeviceCalendar_Seal(DeviceCalendar* calendar, int scratchCount, const char* metaText, json_t* journal,
                        bool* sealed);
// 0; -1 malformed (nothing touched); -7 a file operation failed.
int DeviceCalendar_ApplyJournal(const char* folder, const json_t* journal);
// 0; -2 absent; -3 invalid; -4; -7 present but not readable now.
int DeviceCalendar_LoadMeta(DeviceCalendar* calendar);
// 0; -4 no text; -7 write failed.
int DeviceCalendar_SaveMeta(DeviceCalendar* calendar);
// The text of "calendar.json" (wFree), or none for a lack of memory.
char* DeviceCalendar_MetaText(const DeviceCalendar* calendar, uint64_t revision, const char* txid, const json_t* bas);
