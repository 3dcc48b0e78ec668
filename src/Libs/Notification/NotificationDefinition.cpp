#include "Libs/Notification/NotificationDefinition.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "Libs/Auth/Auth_Client.h"
#include "Libs/CalendarInterval/CalendarInterval.h"
#include "Libs/Communication/ComValue.h"
#include "Libs/DateTimeMS.h"
#include "Libs/EngineSupport/EngineSupport.h"
#include "Libs/Folder.h"
#include "Libs/Notification/NotificationReport.h"
#include "Libs/Platform.h"
#include "Libs/Report/ReportDefinition.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/WAllocator.h"
#include "Libs/wString.h"

namespace {

constexpr const char* kTag = "NotificationDefinition";

struct JsonRef {
  json_t* value;
  ~JsonRef() { json_decref(value); }
};

struct Markup {
  wString text{};
  ~Markup() { wString_Dispose(&text); }
};

const char* StringOr(const json_t* document, const char* key, const char* fallback)
{
  const json_t* value = json_object_get(document, key);
  return json_is_string(value) ? json_string_value(value) : fallback;
}

void FreeTexts(NotificationDefinition* d)
{
  WAllocator_Free(d->name);
  WAllocator_Free(d->title);
  WAllocator_Free(d->message);
  WAllocator_Free(d->report);
  WAllocator_Free(d->recipients);
  d->name = d->title = d->message = d->report = nullptr;
  d->recipients = nullptr;
  d->recipientCount = 0;
}

// Copies the valid recipient ids in order; warns about unparsable texts.
bool ReadRecipients(NotificationDefinition* d, const json_t* list)
{
  if (!json_is_array(list) || json_array_size(list) == 0) return true;
  d->recipients = static_cast<uuid*>(WAllocator_Calloc(sizeof(uuid) * json_array_size(list)));
  if (!d->recipients) return false;
  size_t i;
  const json_t* entry;
  json_array_foreach(list, i, entry)
  {
    if (!json_is_string(entry) || json_string_length(entry) == 0) continue;
    const char* text = json_string_value(entry);
    uuid id{};
    if (uuid_Parse(&id, text) != 0) {
      VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "NotificationDefinition '%s': skipping invalid recipient '%s'", d->name, text);
      continue;
    }
    d->recipients[d->recipientCount++] = id;
  }
  return true;
}

void PointName(const NotificationDefinition* d, const char* format, char* buffer, int size)
{
  if (!buffer || size <= 0) return;
  buffer[0] = '\0';
  if (!d) return;
  const char* name = d->name && d->name[0] ? d->name : d->id.text;
  std::snprintf(buffer, size_t(size), format, name);
}

ComValue Parsed(const char* text)
{
  ComValue value;
  ComValue_Clear(&value);
  ComValue_Parse(text, &value);
  return value;
}

json_t* LoadObject(const char* path)
{
  json_error_t error;
  json_t* document = json_load_file(Platform_Path(Folder_GetFullPath(path)).c_str(), 0, &error);
  if (json_is_object(document)) return document;
  json_decref(document);
  return nullptr;
}

CalendarInterval IntervalOf(const NotificationDefinition* d)
{
  return CalendarInterval{d->intervalKind, d->fixedPeriod};
}

}  // namespace

void NotificationDefinition_ReplaceToken(const char* source, const char* token, const char* value, char* out, int size)
{
  if (!out || size <= 0) return;
  out[0] = '\0';
  if (!source) return;
  const std::string_view key = token ? token : "";
  const std::string_view replacement = value ? value : "";
  const size_t room = size_t(size) - 1;
  size_t n = 0;
  for (const char* p = source; *p && n < room;) {
    if (!key.empty() && std::strncmp(p, key.data(), key.size()) == 0) {
      const size_t take = std::min(replacement.size(), room - n);
      std::memcpy(out + n, replacement.data(), take);
      n += take;
      p += key.size();
    } else {
      out[n++] = *p++;
    }
  }
  out[n] = '\0';
}

int NotificationDefinition_Initialize(NotificationDefinition* d, json_t* document)
{
  if (!d || !document) return NotificationDefinition_MISSING_ARGUMENT;
  *d = NotificationDefinition{};
  const json_t* id = json_object_get(document, "id");
  if (!json_is_string(id)) {
    VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "NotificationDefinition: Missing 'id' field");
    return NotificationDefinition_NO_ID;
  }
  if (uuid_Parse(&d->id, json_string_value(id)) != 0) {
    VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "NotificationDefinition: Invalid id '%s'", json_string_value(id));
    return NotificationDefinition_BAD_ID;
  }
  d->name = strdup_(StringOr(document, "name", NotificationDefinition_DEFAULT_NAME));
  d->enabled = json_is_false(json_object_get(document, "enabled")) ? 0 : 1;
  if (const char* report = StringOr(document, "report", nullptr)) d->report = strdup_(report);
  d->intervalKind = NotificationDefinition_MONTHLY;
  if (const json_t* interval = json_object_get(document, "interval")) {
    if (CalendarInterval_Parse(interval, &d->intervalKind, &d->fixedPeriod) != 0) {
      VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "NotificationDefinition '%s': Failed to parse interval",
                   d->name ? d->name : "");
      FreeTexts(d);
      return NotificationDefinition_BAD_INTERVAL;
    }
  }
  if (d->intervalKind == NotificationDefinition_FIXED && d->fixedPeriod == 0) {
    FreeTexts(d);
    return NotificationDefinition_ZERO_INTERVAL;
  }
  const json_t* offset = json_object_get(document, "scheduleOffsetMs");
  d->scheduleOffset =
      json_is_integer(offset) && json_integer_value(offset) > 0 ? uint64_t(json_integer_value(offset)) : 0;
  d->title = strdup_(StringOr(document, "title", NotificationDefinition_DEFAULT_TITLE));
  d->message = strdup_(StringOr(document, "message", ""));
  if (!d->name || !d->title || !d->message || (StringOr(document, "report", nullptr) && !d->report) ||
      !ReadRecipients(d, json_object_get(document, "recipients"))) {
    FreeTexts(d);
    return NotificationDefinition_NO_MEMORY;
  }
  if (d->recipientCount == 0)
    VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "NotificationDefinition '%s': no valid recipients", d->name);
  d->document = document;
  return 0;
}

int NotificationDefinition_InitializePtr(json_t* document, NotificationDefinition** out)
{
  if (!out) return NotificationDefinition_MISSING_ARGUMENT;
  auto* d = static_cast<NotificationDefinition*>(WAllocator_Calloc(sizeof(NotificationDefinition)));
  if (!d) return NotificationDefinition_NO_MEMORY;
  if (const int result = NotificationDefinition_Initialize(d, document); result != 0) {
    WAllocator_Free(d);
    return result;
  }
  *out = d;
  return 0;
}

void NotificationDefinition_Dispose(NotificationDefinition* d)
{
  if (!d) return;
  FreeTexts(d);
  d->triggerPoint = d->lastSentPoint = d->lastStatusPoint = nullptr;
  json_decref(d->document);
  d->document = nullptr;
  WAllocator_Free(d->file);
  d->file = nullptr;
}

void NotificationDefinition_DisposePtr(NotificationDefinition** d)
{
  if (!d || !*d) return;
  NotificationDefinition_Dispose(*d);
  WAllocator_Free(*d);
  *d = nullptr;
}

int NotificationDefinition_Save(NotificationDefinition* d)
{
  if (!d || !d->document) return -1;
  const std::string path = EngineSupport_FilePath(NotificationDefinition_FOLDER, d->id.text);
  return EngineSupport_SaveDocument(kTag, path.c_str(), d->document) == 0 ? 0 : -3;
}

json_t* NotificationDefinition_ToSummaryJSON(const NotificationDefinition* d)
{
  if (!d) return nullptr;
  json_t* json = json_object();
  json_object_set_new(json, "id", json_string(d->id.text));
  json_object_set_new(json, "name", json_string(d->name ? d->name : ""));
  json_object_set_new(json, "enabled", json_boolean(d->enabled));
  json_object_set_new(json, "interval",
                      d->intervalKind == NotificationDefinition_FIXED
                          ? json_integer(json_int_t(d->fixedPeriod))
                          : json_string(CalendarInterval_TypeName(d->intervalKind)));
  json_object_set_new(json, "recipients", json_integer(d->recipientCount));
  json_object_set_new(json, "lastSent", json_integer(json_int_t(d->lastSent)));
  json_object_set_new(json, "lastStatus", json_integer(d->lastStatus));
  return json;
}

json_t* NotificationDefinition_ToDetailsJSON(const NotificationDefinition* d)
{
  if (!d) return nullptr;
  json_t* json = json_object();
  json_object_set(json, "definition", d->document ? d->document : json_null());
  json_object_set_new(json, "lastSent", json_integer(json_int_t(d->lastSent)));
  json_object_set_new(json, "lastStatus", json_integer(d->lastStatus));
  return json;
}

void NotificationDefinition_TriggerPointName(const NotificationDefinition* d, char* buffer, int size)
{
  PointName(d, NotificationDefinition_TRIGGER_FORMAT, buffer, size);
}

void NotificationDefinition_LastSentPointName(const NotificationDefinition* d, char* buffer, int size)
{
  PointName(d, NotificationDefinition_LAST_SENT_FORMAT, buffer, size);
}

void NotificationDefinition_LastStatusPointName(const NotificationDefinition* d, char* buffer, int size)
{
  PointName(d, NotificationDefinition_LAST_STATUS_FORMAT, buffer, size);
}

void NotificationDefinition_PublishStatus(NotificationDefinition* d)
{
  if (!d) return;
  char text[48];
  if (d->lastSentPoint && d->lastSent != 0) {
    std::snprintf(text, sizeof text, "UI64(%" PRIu64 ")", d->lastSent);
    const ComValue value = Parsed(text);
    VirtualPoint_SetValue(d->lastSentPoint, &value);
  }
  if (d->lastStatusPoint) {
    std::snprintf(text, sizeof text, "I32(%d)", d->lastStatus);
    const ComValue value = Parsed(text);
    VirtualPoint_SetValue(d->lastStatusPoint, &value);
  }
}

int NotificationDefinition_Send(NotificationDefinition* d)
{
  if (!d) return NotificationDefinition_NO_CLIENT;
  char reportName[NotificationDefinition_REPORT_NAME_MAX + 1] = "";
  char generated[NotificationDefinition_GENERATED_MAX + 1] = "";
  JsonRef output{nullptr};
  if (d->report) {
    char path[512];
    const int rc = ReportDefinition_LatestOutputPathForId(d->report, path, sizeof path);
    if (rc == 0) output.value = LoadObject(path);
    if (!output.value) {
      VLOG(VLOG_LEVEL_WRN, kTag, "NotificationDefinition '%s': no generated output for report '%s' (rc=%d)", d->name,
           d->report, rc);
    } else {
      std::snprintf(reportName, sizeof reportName, "%s", StringOr(output.value, "name", ""));
      const json_t* when = json_object_get(output.value, "generated");
      if (json_is_string(when))
        std::snprintf(generated, sizeof generated, "%s", json_string_value(when));
      else if (json_is_integer(when))
        std::snprintf(generated, sizeof generated, "%llu", static_cast<unsigned long long>(json_integer_value(when)));
    }
  }

  char step[NotificationDefinition_SUBJECT_MAX + 1];
  char subject[NotificationDefinition_SUBJECT_MAX + 1];
  NotificationDefinition_ReplaceToken(d->title ? d->title : NotificationDefinition_DEFAULT_TITLE, "{report}",
                                      reportName, step, sizeof step);
  NotificationDefinition_ReplaceToken(step, "{generated}", generated, subject, sizeof subject);
  char bodyStep[NotificationDefinition_BODY_STEP_MAX + 1];
  char body[NotificationDefinition_BODY_MAX + 1];
  NotificationDefinition_ReplaceToken(d->message ? d->message : "", "{report}", reportName, bodyStep, sizeof bodyStep);
  NotificationDefinition_ReplaceToken(bodyStep, "{generated}", generated, body, sizeof body);

  Markup markup;
  wString_Initialize(&markup.text, 1024);
  if (body[0]) {
    // The message may come from any user of the controller: text only, never markup.
    wString_Put(&markup.text, "<p style=\"font-family:Arial,Helvetica,sans-serif\">");
    NotificationReport_AppendEscaped(&markup.text, body, true);
    wString_Put(&markup.text, "</p>");
  }
  if (output.value) NotificationReport_RenderHtmlTable(output.value, &markup.text);
  const char* bodyMarkup = markup.text.text ? markup.text.text : "";

  const uint64_t sentAt = SystemTimeMS(nullptr);
  int status = NotificationDefinition_SENT;
  if (!g_AuthClient) {
    VLOG(VLOG_LEVEL_WRN, kTag, "NotificationDefinition '%s': no Auth client — cannot send", d->name);
    status = NotificationDefinition_NO_CLIENT;
  } else if (d->recipientCount == 0) {
    VLOG(VLOG_LEVEL_WRN, kTag, "NotificationDefinition '%s': no recipients — nothing to send", d->name);
    status = NotificationDefinition_NO_RECIPIENT;
  } else {
    for (int i = 0; i < d->recipientCount; ++i) {
      const int result =
          Auth_Client_SendNotificationEx(g_AuthClient, d->recipients[i].bytes, subject, bodyMarkup, nullptr, 0);
      if (result != 0) {
        VLOG(VLOG_LEVEL_ERR, kTag, "NotificationDefinition '%s': send to '%s' failed (%i)", d->name,
             d->recipients[i].text, result);
        status = NotificationDefinition_SEND_FAILED;
      }
    }
  }
  d->lastSent = sentAt;
  d->lastStatus = status;
  NotificationDefinition_PublishStatus(d);
  return status;
}

void NotificationDefinition_Work(NotificationDefinition* d)
{
  if (!d || !d->enabled || !g_SystemTimeMS_IsSet) return;
  const uint64_t now = SystemTimeMS(nullptr);
  const CalendarInterval interval = IntervalOf(d);
  const auto scheduleFromNow = [&] {
    const uint64_t start = CalendarInterval_AlignStart(interval, now);
    d->nextDue = start + d->scheduleOffset;
    if (now >= d->nextDue) d->nextDue = CalendarInterval_NextBoundary(interval, start) + d->scheduleOffset;
  };
  if (!d->scheduled) {
    scheduleFromNow();
    d->scheduled = 1;
    return;
  }
  // The due time was reckoned before the wall clock was set back by more than a period.
  const uint64_t offset = std::min(d->scheduleOffset, std::min(d->nextDue, now));
  if (CalendarInterval_SetBack(interval, d->nextDue - offset, now - offset)) scheduleFromNow();

  if (EngineSupport_ReadTrigger(d->triggerPoint, now, NotificationDefinition_TRIGGER_LOCKOUT_MS, &d->triggerStateKnown,
                                &d->triggerState, &d->lastTriggerSend))
    NotificationDefinition_Send(d);

  if (now >= d->nextDue) {
    NotificationDefinition_Send(d);
    // The first boundary plus offset after now: after a jump of the wall clock the missed
    // periods send once, not once per pass.
    const uint64_t base = now >= d->scheduleOffset ? now - d->scheduleOffset : now;
    d->nextDue =
        CalendarInterval_NextBoundary(interval, CalendarInterval_AlignStart(interval, base)) + d->scheduleOffset;
  }
}
