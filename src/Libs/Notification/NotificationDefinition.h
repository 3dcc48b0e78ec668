// NotificationDefinition: when the controller sends a notification, what it says and to whom.
//
// A definition fires on a calendar schedule (fixed period, or daily, weekly, monthly, yearly
// boundaries of local time, shifted by an offset) and whenever its trigger point turns true.
// Its title and message have the tokens "{report}" and "{generated}" replaced from the
// latest output of a linked report, whose table is appended as HTML. It goes out once per
// recipient through the authentication client's notification request. After each send the
// definition keeps the time and a status, published on two output points.
//
// Document (stored as notifications/<id>.json, kept as given):
//   "id" UUID text (required), "name" ("(unnamed)"), "enabled" (true), "report" (id text),
//   "interval" ("daily", "weekly", "monthly" (default), "yearly" or an integer period in ms),
//   "scheduleOffsetMs" (a positive integer, else 0), "title" ("Notification"),
//   "message" (""), "recipients" (array of recipient UUID texts)
//
// Runtime state is not stored: after a start or an "update" the schedule begins afresh.
// Log tag "NotificationDefinition".
#pragma once

#include <jansson.h>

#include <cstdint>

#include "Libs/uuid.h"

struct VirtualPoint;

inline constexpr const char* NotificationDefinition_FOLDER = "notifications";
inline constexpr const char* NotificationDefinition_DEFAULT_NAME = "(unnamed)";
inline constexpr const char* NotificationDefinition_DEFAULT_TITLE = "Notification";
// Point-name buffers and their formats.
inline constexpr int NotificationDefinition_POINT_NAME_SIZE = 192;
inline constexpr const char* NotificationDefinition_TRIGGER_FORMAT = "notifications/%s/trigger";
inline constexpr const char* NotificationDefinition_LAST_SENT_FORMAT = "notifications/%s/lastSent";
inline constexpr const char* NotificationDefinition_LAST_STATUS_FORMAT = "notifications/%s/lastStatus";
// A trigger send locks out further trigger sends for this long (wall clock).
inline constexpr uint64_t NotificationDefinition_TRIGGER_LOCKOUT_MS = 1000;
// Text limits (characters, without the NUL).
inline constexpr int NotificationDefinition_REPORT_NAME_MAX = 159;
inline constexpr int NotificationDefinition_GENERATED_MAX = 31;
inline constexpr int NotificationDefinition_SUBJECT_MAX = 1023;
inline constexpr int NotificationDefinition_BODY_STEP_MAX = 1023;  // after the "{report}" step
inline constexpr int NotificationDefinition_BODY_MAX = 2047;

// Interval kinds, as CalendarInterval numbers them.
enum NotificationDefinition_Kind : uint32_t {
  NotificationDefinition_FIXED = 0,
  NotificationDefinition_DAILY = 1,
  NotificationDefinition_WEEKLY = 2,
  NotificationDefinition_MONTHLY = 3,
  NotificationDefinition_YEARLY = 4,
};

// Send status (lastStatus).
enum NotificationDefinition_Status : int {
  NotificationDefinition_SENT = 0,           // every recipient's request was handed over
  NotificationDefinition_NO_CLIENT = -1,     // no authentication client
  NotificationDefinition_NO_RECIPIENT = -2,  // no valid recipient
  NotificationDefinition_SEND_FAILED = -3,   // at least one request failed (the others went out)
};

// NotificationDefinition_Initialize results.
enum {
  NotificationDefinition_MISSING_ARGUMENT = -1,
  NotificationDefinition_NO_ID = -2,
  NotificationDefinition_BAD_ID = -3,
  NotificationDefinition_BAD_INTERVAL = -4,
  NotificationDefinition_ZERO_INTERVAL = -5,
  NotificationDefinition_NO_MEMORY = -6,
};

struct NotificationDefinition {
  uuid id;
  char* name;
  char* title;
  char* message;
  char* report;  // none when not linked
  uint8_t enabled;
  uint32_t intervalKind;    // NotificationDefinition_Kind
  uint64_t fixedPeriod;     // ms, kind fixed
  uint64_t scheduleOffset;  // ms
  uuid* recipients;         // the valid ones, in order
  int recipientCount;
  uint64_t nextDue;  // wall clock ms
  uint8_t scheduled;
  uint64_t lastSent;  // wall clock ms; 0 never
  int lastStatus;
  VirtualPoint* triggerPoint;
  VirtualPoint* lastSentPoint;
  VirtualPoint* lastStatusPoint;
  uint8_t triggerState;
  uint8_t triggerStateKnown;
  uint64_t lastTriggerSend;  // wall clock ms
  json_t* document;
  char* file;  // the file it was loaded from when that is not named after its id; else none
};

// Validates the document into the record. On success the record takes over the caller's
// reference to the document; on failure the caller keeps it and the record holds nothing.
int NotificationDefinition_Initialize(NotificationDefinition* definition, json_t* document);
// The same into an allocated record (freed on failure).
int NotificationDefinition_InitializePtr(json_t* document, NotificationDefinition** out);
// Frees the texts and recipients, forgets the points, releases the document.
void NotificationDefinition_Dispose(NotificationDefinition* definition);
void NotificationDefinition_DisposePtr(NotificationDefinition** definition);
// Writes the document to notifications/<id>.json (2-space indent, atomically): 0; -1 no
// record or document; -3 write failure (logged).
int NotificationDefinition_Save(NotificationDefinition* definition);
// {"id","name","enabled","interval","recipients" (count),"lastSent","lastStatus"}.
json_t* NotificationDefinition_ToSummaryJSON(const NotificationDefinition* definition);
// {"definition": <document>, "lastSent", "lastStatus"}.
json_t* NotificationDefinition_ToDetailsJSON(const NotificationDefinition* definition);
// The point names, from the name or, when it is empty, the id text; empty without record.
void NotificationDefinition_TriggerPointName(const NotificationDefinition* definition, char* buffer, int size);
void NotificationDefinition_LastSentPointName(const NotificationDefinition* definition, char* buffer, int size);
void NotificationDefinition_LastStatusPointName(const NotificationDefinition* definition, char* buffer, int size);
// Sets the last-sent point (only when something was sent) and the last-status point, each
// when it exists.
void NotificationDefinition_PublishStatus(NotificationDefinition* definition);
// Sends now to every recipient and returns the status (also kept and published).
int NotificationDefinition_Send(NotificationDefinition* definition);
// One work pass on the wall clock: the first pass schedules, later passes watch the trigger
// and send when due. After a scheduled send the next due time is the first boundary plus
// offset after now, so a clock jump over several periods sends once.
void NotificationDefinition_Work(NotificationDefinition* definition);
// Replaces every token in source with value into out (size bytes with the NUL), without
// scanning the value again; an empty token copies the source.
void NotificationDefinition_ReplaceToken(const char* source, const char* token, const char* value, char* out, int size);
