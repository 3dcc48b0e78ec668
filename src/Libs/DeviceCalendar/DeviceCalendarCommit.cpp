// Commits of put and remove operations: checks, plan, scratch files, seal, index update.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Libs/DeviceCalendar/DeviceCalendar.h"
#include "Libs/DeviceCalendar/DeviceCalendarRRule.h"
#include "Libs/DeviceCalendar/DeviceCalendarStore.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/crc.h"

namespace {

constexpr const char* kTag = "DeviceCalendar";

struct PlanEntry {
  std::string name;
  const DeviceCalendarOp* op;  // the last operation on the name
  uint32_t crc;
  uint32_t countSteps;  // of a put's COUNT rule
};

static_assert(DeviceCalendar_MAX_COUNT_WORK == 50000, "the refusals name the limit");
constexpr const char* kOverCountWork = "the RRULE COUNT rules of the calendar need more than 50000 periods";
// A calendar marked over the limit that a count at the commit still finds over it.
constexpr const char* kPastCountWork =
    "the calendar is past its limit of 50000 RRULE COUNT periods; removing or shortening its COUNT rules brings it "
    "back";

struct Outcome {
  DeviceCalendarCommitResult* result;
  int Fail(int code, int index, const char* message)
  {
    result->code = code;
    result->index = index;
    result->message = message;
    return code;
  }
};

// The content check of one put: 0 and the counting work of its COUNT rule, or the failure
// through outcome.
int CheckPut(const DeviceCalendarOp& op, int index, std::string_view key, bool isOverride, bool bookingMode,
             const char* region, uint32_t* countSteps, Outcome& outcome)
{
  if (!op.ics || op.length == 0) return outcome.Fail(-1, index, "empty .ics");
  if (op.length > DeviceCalendar_MAX_FILE) return outcome.Fail(-6, index, "file larger than 8192 bytes");
  const std::string_view text(op.ics, op.length);
  if (text.find('\0') != std::string_view::npos || !DeviceCalendarStore_IsUtf8(text))
    return outcome.Fail(-1, index, "the .ics is not UTF-8 text");
  auto event = std::make_unique<DeviceCalendarEvent>();
  const int parsed = DeviceCalendarIcs_Parse(event.get(), op.ics, op.length, nullptr, region);
  if (parsed == DeviceCalendarIcs_NO_MEMORY) return outcome.Fail(-4, -1, "out of memory");
  if (parsed == DeviceCalendarIcs_NO_EVENT) return outcome.Fail(-1, index, "no complete VEVENT");
  if (parsed == DeviceCalendarIcs_BAD_START) return outcome.Fail(-1, index, "no valid DTSTART");
  if (parsed == DeviceCalendarIcs_BAD_UID) return outcome.Fail(-1, index, "UID too long");
  if (parsed != 0) return outcome.Fail(-1, index, "invalid .ics");
  if (event->flags & DeviceCalendarIcs_FLAG_NO_UID) return outcome.Fail(-1, index, "UID required");
  char fileKey[DeviceCalendar_MAX_KEY + 1];
  if (!DeviceCalendar_FileKeyFor(event->uid, std::strlen(event->uid), fileKey, sizeof fileKey) || key != fileKey)
    return outcome.Fail(-1, index, "the UID does not match the file name");
  // Counting a COUNT rule's slots before the window is the one part of a walk that grows
  // with time; one that could outgrow a computation's budget is not stored.
  const uint64_t steps = DeviceCalendarRRule_CountSteps(event.get(), DeviceCalendarRRule_MAX_COUNT_STEPS);
  if (steps > DeviceCalendarRRule_MAX_COUNT_STEPS)
    return outcome.Fail(-6, index, "RRULE COUNT needs more than 4000 periods");
  *countSteps = static_cast<uint32_t>(steps);
  if (bookingMode) {
    if (event->isOverride) return outcome.Fail(-1, index, "a BAS event cannot be an override");
    return 0;
  }
  if (isOverride && !event->isOverride)
    return outcome.Fail(-1, index, "an override file (<key>~<stamp>.ics) needs a RECURRENCE-ID");
  if (!isOverride && event->isOverride) return outcome.Fail(-1, index, "a RECURRENCE-ID belongs in <key>~<stamp>.ics");
  if (event->sourceBas) return outcome.Fail(-8, index, "X-VORN-SOURCE:BAS is reserved for the booking system");
  return 0;
}

// The checks of the whole request before its operations: 0 to go on, else the code to return
// (1 when the txid was committed before, with its revision).
int CheckRequest(DeviceCalendar* calendar, const DeviceCalendarOp* ops, uint32_t count, const char* txid,
                 bool hasIfRevision, uint64_t ifRevision, bool bookingMode, Outcome& outcome)
{
  DeviceCalendarCommitResult* result = outcome.result;
  if (!calendar) return outcome.Fail(-1, -1, "no calendar");
  result->revision = calendar->revision;
  if (txid && !DeviceCalendar_IsTxID(txid)) return outcome.Fail(-1, -1, "invalid txid");
  if (!txid && !bookingMode) return outcome.Fail(-1, -1, "txid required");
  if (txid && DeviceCalendar_FindTx(calendar, txid, &result->revision) == 0) return result->code = 1;
  if (txid && DeviceCalendar_IsBurnedTx(calendar, txid)) return outcome.Fail(-10, -1, "txid was declared unknown");
  if (!ops || count == 0) return outcome.Fail(-1, -1, "no operations");
  if (count > DeviceCalendar_MAX_OPS) return outcome.Fail(-6, -1, "more than 512 operations");
  size_t bytes = 0;
  for (uint32_t i = 0; i < count; ++i)
    if (ops[i].op == DeviceCalendar_OP_PUT) bytes += ops[i].length;
  if (bytes > DeviceCalendar_MAX_COMMIT_BYTES)
    return outcome.Fail(-6, -1, "more than 131072 bytes of .ics in one commit");
  const int settled = DeviceCalendar_Settle(calendar, 1);
  if (settled != 0)
    return outcome.Fail(settled, -1, "an earlier commit could not be finished on disk; nothing was changed");
  result->revision = calendar->revision;
  if (txid && DeviceCalendar_FindTx(calendar, txid, &result->revision) == 0) return result->code = 1;
  if (hasIfRevision && ifRevision != calendar->revision)
    return outcome.Fail(-409, -1, "the calendar has changed (ifRevision)");
  return 0;
}

// The operation's file name: 0 with its key's length and whether it names an override, or the failure.
int CheckName(const DeviceCalendarOp& op, int at, bool bookingMode, size_t* keyLength, int* isOverride,
              Outcome& outcome)
{
  if (bookingMode) {
    if (!DeviceCalendar_IsBasName(op.name)) return outcome.Fail(-1, at, "invalid BAS file name");
    *keyLength = std::strlen(op.name) - 4;
    return 0;
  }
  const int local = DeviceCalendar_CheckLocalName(op.name, keyLength, isOverride);
  if (local == -2) return outcome.Fail(-8, at, "bas- names are reserved for the booking system");
  if (local != 0) return outcome.Fail(-1, at, "invalid file name");
  return 0;
}

// Whether a new name differs only in case from a file of the calendar or one planned before it.
bool ClashesInCase(const DeviceCalendar* calendar, const std::vector<PlanEntry>& plan, std::string_view name)
{
  const auto clash = [name](std::string_view other) {
    return other.size() == name.size() && strncasecmp(other.data(), name.data(), name.size()) == 0;
  };
  for (uint32_t k = 0; k < calendar->count; ++k)
    if (clash(calendar->index[k].name)) return true;
  for (const PlanEntry& other : plan)
    if (clash(other.name)) return true;
  return false;
}

// An operation's ifMatch against the file as the operations before it leave it: 0, or the failure
// with the file's current etag.
int CheckIfMatch(const DeviceCalendar* calendar, const DeviceCalendarOp& op, int at, const PlanEntry* entry,
                 int indexed, Outcome& outcome)
{
  bool exists = false;
  char now[DeviceCalendar_ETAG_SIZE] = "";
  if (entry) {
    exists = entry->op->op == DeviceCalendar_OP_PUT;
    if (exists) DeviceCalendar_Etag(entry->crc, entry->op->length, now);
  } else if (indexed >= 0) {
    exists = true;
    DeviceCalendar_Etag(calendar->index[indexed].crc, calendar->index[indexed].size, now);
  }
  if (exists && std::strcmp(now, op.ifMatch) == 0) return 0;
  std::memcpy(outcome.result->etag, now, sizeof now);
  return outcome.Fail(-409, at, exists ? "the file has changed (ifMatch)" : "the file does not exist (ifMatch)");
}

// Checks every operation and plans the last one on each name: 0, or the first failure.
int PlanOperations(const DeviceCalendar* calendar, const DeviceCalendarOp* ops, uint32_t count, bool bookingMode,
                   const char* region, std::vector<PlanEntry>& plan, Outcome& outcome)
{
  const auto planned = [&plan](std::string_view name) -> PlanEntry* {
    for (PlanEntry& entry : plan)
      if (entry.name == name) return &entry;
    return nullptr;
  };
  for (uint32_t i = 0; i < count; ++i) {
    const DeviceCalendarOp& op = ops[i];
    const int at = static_cast<int>(i);
    if (op.op != DeviceCalendar_OP_PUT && op.op != DeviceCalendar_OP_REMOVE)
      return outcome.Fail(-1, at, "op must be put or remove");
    size_t keyLength = 0;
    int isOverride = 0;
    if (const int named = CheckName(op, at, bookingMode, &keyLength, &isOverride, outcome); named != 0) return named;
    const std::string_view name = op.name;
    PlanEntry* entry = planned(name);
    const int indexed = DeviceCalendar_Find(calendar, op.name);
    if (!entry && indexed < 0 && ClashesInCase(calendar, plan, name))
      return outcome.Fail(-1, at, "the name differs only in case from another file");
    if (op.ifMatch)
      if (const int matched = CheckIfMatch(calendar, op, at, entry, indexed, outcome); matched != 0) return matched;
    uint32_t crc = 0, countSteps = 0;
    if (op.op == DeviceCalendar_OP_PUT) {
      const int checked =
          CheckPut(op, at, name.substr(0, keyLength), isOverride, bookingMode, region, &countSteps, outcome);
      if (checked != 0) return checked;
      crc = crc32(0, reinterpret_cast<const uint8_t*>(op.ics), op.length);
    }
    if (entry) {
      entry->op = &op;
      entry->crc = crc;
      entry->countSteps = countSteps;
    } else {
      plan.push_back(PlanEntry{std::string(name), &op, crc, countSteps});
    }
  }
  return 0;
}

// The counting work of the COUNT rules on record: of all files, of those the plan leaves alone,
// and after the plan.
struct CountingWork {
  uint64_t before = 0;
  uint64_t left = 0;
  uint64_t after = 0;
};

uint64_t Added(const PlanEntry& entry) { return entry.op->op == DeviceCalendar_OP_PUT ? entry.countSteps : 0; }

CountingWork CountingWorkOf(const DeviceCalendar* calendar, const std::vector<PlanEntry>& plan)
{
  CountingWork work;
  for (uint32_t k = 0; k < calendar->count; ++k)
    work.before += calendar->index[k].countSteps;
  work.left = work.before;
  for (const PlanEntry& entry : plan)
    if (const int indexed = DeviceCalendar_Find(calendar, entry.name.c_str()); indexed >= 0)
      work.left -= calendar->index[indexed].countSteps;
  work.after = work.left;
  for (const PlanEntry& entry : plan)
    work.after += Added(entry);
  return work;
}

// The refusal at the put that takes the work past bound (the work after the plan is past it).
int FailPastBound(const DeviceCalendarOp* ops, const std::vector<PlanEntry>& plan, const CountingWork& work,
                  uint64_t bound, const char* message, Outcome& outcome)
{
  uint64_t sum = work.left;
  for (const PlanEntry& entry : plan) {
    sum += Added(entry);
    if (Added(entry) > 0 && sum > bound) return outcome.Fail(-6, static_cast<int>(entry.op - ops), message);
  }
  return outcome.Fail(-6, -1, message);
}

// The counting work of all COUNT rules after the plan: within DeviceCalendar_MAX_COUNT_WORK,
// or no more than before, so that a calendar past it can still be brought back. The figures of
// a calendar marked over the limit fall short, so there only the second holds: a commit that
// the mark alone refuses sets *recount, for JudgeByACount. 0, or the failure at the put that
// takes the work past the bound.
int CheckCountingWork(const DeviceCalendar* calendar, const DeviceCalendarOp* ops, const std::vector<PlanEntry>& plan,
                      bool* recount, Outcome& outcome)
{
  const CountingWork work = CountingWorkOf(calendar, plan);
  *recount = calendar->overCountWork && work.after > work.before && work.after <= DeviceCalendar_MAX_COUNT_WORK;
  if (work.after <= work.before || work.after <= DeviceCalendar_MAX_COUNT_WORK) return 0;
  const uint64_t bound =
      calendar->overCountWork ? std::min(work.before, DeviceCalendar_MAX_COUNT_WORK) : DeviceCalendar_MAX_COUNT_WORK;
  return FailPastBound(ops, plan, work, bound, kOverCountWork, outcome);
}

// A commit that only the mark refuses: the files are counted again within an opening's bounds.
// A count that gets through all of them within the limit puts their own figures on record at
// once and lifts the mark (they hold for the folder whatever the commit then does), and the
// commit is judged on them; otherwise the refusal stands and the record is left as it was.
int JudgeByACount(DeviceCalendar* calendar, const DeviceCalendarOp* ops, const std::vector<PlanEntry>& plan,
                  Outcome& outcome)
{
  std::vector<uint32_t> steps;
  const int recounted = DeviceCalendarStore_Recount(calendar, steps);
  if (recounted == -4) return outcome.Fail(-4, -1, "out of memory");
  if (recounted == -7) return outcome.Fail(-7, -1, "the calendar could not be read");
  if (recounted != 0) {
    const CountingWork work = CountingWorkOf(calendar, plan);
    return FailPastBound(ops, plan, work, work.before, kPastCountWork, outcome);
  }
  for (uint32_t k = 0; k < calendar->count; ++k)
    calendar->index[k].countSteps = steps[k];
  calendar->overCountWork = 0;
  bool again = false;
  return CheckCountingWork(calendar, ops, plan, &again, outcome);
}

// Room in the index and the names it gains: 0, or the failure.
int ReserveIndex(DeviceCalendar* calendar, const std::vector<PlanEntry>& plan, DeviceCalendarStore_NewNames& copies,
                 Outcome& outcome)
{
  uint32_t added = 0, gone = 0;
  for (const PlanEntry& entry : plan) {
    const bool indexed = DeviceCalendar_Find(calendar, entry.name.c_str()) >= 0;
    added += entry.op->op == DeviceCalendar_OP_PUT && !indexed;
    gone += entry.op->op == DeviceCalendar_OP_REMOVE && indexed;
  }
  if (calendar->count + added - gone > DeviceCalendar_MAX_FILES)
    return outcome.Fail(-6, -1, "more than 512 files in the calendar");
  if (!DeviceCalendarStore_ReserveIndex(calendar, calendar->count + added))
    return outcome.Fail(-4, -1, "out of memory");
  for (const PlanEntry& entry : plan) {
    if (entry.op->op != DeviceCalendar_OP_PUT || DeviceCalendar_Find(calendar, entry.name.c_str()) >= 0)
      copies.AddEmpty();
    else if (!copies.Add(entry.name))
      return outcome.Fail(-4, -1, "out of memory");
  }
  return 0;
}

// The commit's new meta text and its journal: the puts' scratch copies ".t<n>" renamed onto their
// names, then the meta's; the removes.
struct Journal {
  char* metaText = nullptr;
  json_t* journal = nullptr;
  int scratch = 0;  // the puts' scratch copies
  Journal() = default;
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  ~Journal()
  {
    WAllocator_Free(metaText);
    json_decref(journal);
  }
};

// Fills the journal: false when memory ran out.
bool BuildJournal(const DeviceCalendar* calendar, const std::vector<PlanEntry>& plan, uint64_t revision,
                  const char* txid, Journal& out)
{
  out.metaText = DeviceCalendar_MetaText(calendar, revision, txid, calendar->bas);
  out.journal = json_object();
  json_t* renames = json_array();
  json_t* removes = json_array();
  for (const PlanEntry& entry : plan) {
    if (entry.op->op == DeviceCalendar_OP_PUT)
      json_array_append_new(renames,
                            json_pack("[s,s]", (".t" + std::to_string(out.scratch++)).c_str(), entry.name.c_str()));
    else
      json_array_append_new(removes, json_string(entry.name.c_str()));
  }
  json_array_append_new(renames, json_pack("[s,s]", DeviceCalendar_META_SCRATCH, DeviceCalendar_META));
  json_object_set_new(out.journal, "txid", txid ? json_string(txid) : json_null());
  json_object_set_new(out.journal, "revision", json_integer(static_cast<json_int_t>(revision)));
  json_object_set_new(out.journal, "renames", renames);
  json_object_set_new(out.journal, "removes", removes);
  return out.metaText && out.journal && renames && removes &&
         json_array_size(renames) == static_cast<size_t>(out.scratch) + 1 &&
         json_array_size(removes) == plan.size() - out.scratch && json_object_size(out.journal) == 4;
}

// Writes each put's scratch copy: false (those written removed) when one fails.
bool WriteScratchCopies(const DeviceCalendar* calendar, const std::vector<PlanEntry>& plan, int scratch)
{
  int k = 0;
  for (const PlanEntry& entry : plan) {
    if (entry.op->op != DeviceCalendar_OP_PUT) continue;
    const std::string path = DeviceCalendarStore_Path(calendar, ".t" + std::to_string(k++));
    if (DeviceCalendar_WriteScratch(path.c_str(), entry.op->ics, entry.op->length) != 0) {
      DeviceCalendar_DropScratch(calendar->dir, scratch);
      return false;
    }
  }
  return true;
}

}  // namespace

int DeviceCalendar_Commit(DeviceCalendar* calendar, const DeviceCalendarOp* ops, uint32_t count, const char* txid,
                          bool hasIfRevision, uint64_t ifRevision, bool bookingMode, const char* region,
                          DeviceCalendarCommitResult* result)
{
  DeviceCalendarCommitResult local{};
  if (!result) result = &local;
  *result = DeviceCalendarCommitResult{};
  result->index = -1;
  Outcome outcome{result};
  if (const int checked = CheckRequest(calendar, ops, count, txid, hasIfRevision, ifRevision, bookingMode, outcome);
      checked != 0)
    return checked;
  std::vector<PlanEntry> plan;
  if (const int planned = PlanOperations(calendar, ops, count, bookingMode, region, plan, outcome); planned != 0)
    return planned;
  bool recount = false;
  if (const int counted = CheckCountingWork(calendar, ops, plan, &recount, outcome); counted != 0) return counted;
  DeviceCalendarStore_NewNames names;
  if (const int reserved = ReserveIndex(calendar, plan, names, outcome); reserved != 0) return reserved;
  if (recount)
    if (const int judged = JudgeByACount(calendar, ops, plan, outcome); judged != 0) return judged;

  const uint64_t revision = calendar->revision + 1;
  int applied = 0;
  bool sealed = false;
  {
    Journal journal;
    if (!BuildJournal(calendar, plan, revision, txid, journal)) return outcome.Fail(-4, -1, "out of memory");
    if (!WriteScratchCopies(calendar, plan, journal.scratch))
      return outcome.Fail(-7, -1, "the calendar could not be written");
    applied = DeviceCalendar_Seal(calendar, journal.scratch, journal.metaText, journal.journal, &sealed);
  }
  if (!sealed) return outcome.Fail(applied == -4 ? -4 : -7, -1, "the calendar could not be written");
  if (applied != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag,
         "%s: commit %s is decided but its journal could not be finished (%d); it is finished "
         "before the next operation",
         calendar->id, txid ? txid : "-", applied);
    calendar->journalPending = 1;
  }

  for (size_t i = 0; i < plan.size(); ++i) {
    const PlanEntry& entry = plan[i];
    if (entry.op->op == DeviceCalendar_OP_PUT) {
      const int at =
          DeviceCalendar_IndexPut(calendar, entry.name.c_str(), &names.names[i], entry.crc, entry.op->length);
      calendar->index[at].countSteps = entry.countSteps;
    } else {
      DeviceCalendar_IndexRemove(calendar, entry.name.c_str());
    }
  }
  calendar->revision = revision;
  if (txid) DeviceCalendarStore_PushTx(calendar, txid, revision);
  result->revision = revision;
  return 0;
}
