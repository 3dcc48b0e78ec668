#include "Libs/Logics/Blocks/Timing/TQBBokning.h"

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "Libs/DateTimeMS.h"
#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/Logics/Blocks/BlockSupport.h"
#include "Libs/Logics/Blocks/Timing/TQBBokningAnswer.h"
#include "Libs/SystemClock.h"
#include "Libs/VLog/VLog.h"

namespace {

using Self = Logics_TQBBokning;

constexpr const char* kTag = "TQBBokning";
constexpr const char* kNoBooking = "Ingen bokning";

constexpr std::array kOutputs{Logics_Port{LogicBlock_BOOL, "HasBooking", offsetof(Self, hasBooking)},
                              Logics_Port{LogicBlock_BOOL, "Active", offsetof(Self, active)},
                              Logics_Port{LogicBlock_DEC, "TimeToStart", offsetof(Self, timeToStart)},
                              Logics_Port{LogicBlock_DEC, "TimeToEnd", offsetof(Self, timeToEnd)},
                              Logics_Port{LogicBlock_STRING, "NextTitle", offsetof(Self, nextTitle)},
                              Logics_Port{LogicBlock_DEC, "NextSetpoint", offsetof(Self, nextSetpoint)},
                              Logics_Port{LogicBlock_STRING, "InfoText", offsetof(Self, infoText)}};
constexpr std::array kInputs{Logics_Port{LogicBlock_DEC, "SetpHigh", offsetof(Self, setpHigh)},
                             Logics_Port{LogicBlock_DEC, "SetpLow", offsetof(Self, setpLow)},
                             Logics_Port{LogicBlock_DEC, "SetpClean", offsetof(Self, setpClean)},
                             Logics_Port{LogicBlock_DEC, "Setpoint1", offsetof(Self, setpoints) + 0 * sizeof(void*)},
                             Logics_Port{LogicBlock_DEC, "Setpoint2", offsetof(Self, setpoints) + 1 * sizeof(void*)},
                             Logics_Port{LogicBlock_DEC, "Setpoint3", offsetof(Self, setpoints) + 2 * sizeof(void*)},
                             Logics_Port{LogicBlock_DEC, "Setpoint4", offsetof(Self, setpoints) + 3 * sizeof(void*)},
                             Logics_Port{LogicBlock_DEC, "Setpoint5", offsetof(Self, setpoints) + 4 * sizeof(void*)},
                             Logics_Port{LogicBlock_DEC, "SetpMax", offsetof(Self, setpMax)}};

// The setpoint a heat code selects while the booking is ahead; SetpHigh is wired.
double HeatSetpoint(const Self* self, int32_t heat)
{
  const double high = Logics_Dec(self->setpHigh, 0.0);
  if (heat > 0) {
    float degrees = static_cast<float>(heat);
    if (self->setpMax && Logics_Dec(self->setpMax, 0.0) < degrees)
      degrees = static_cast<float>(Logics_Dec(self->setpMax, 0.0));
    return degrees;
  }
  const void* slot = nullptr;
  if (heat >= -8 && heat <= -4)
    slot = self->setpoints[-heat - 4];
  else if (heat == -3)
    slot = self->setpClean;
  else if (heat == -1)
    slot = self->setpLow;
  return Logics_Dec(slot, high);
}

void SetInfo(Self* self, const char* prefix, uint32_t seconds)
{
  wString_Set(&self->infoText, prefix);
  time_PrintFromSeconds(&self->infoText, seconds);
}

void NoBooking(Self* self)
{
  self->hasBooking = 0;
  self->active = 0;
  self->timeToStart = self->timeToEnd = static_cast<double>(Logics_TQBBokning_NONE);
  Logics_ReplaceText(&self->storedTitle, kNoBooking);
}

void Publish(Self* self, uint32_t now)
{
  if (self->start == Logics_TQBBokning_NONE || self->end == Logics_TQBBokning_NONE) return NoBooking(self);
  if (self->start < now && self->end < now) {
    NoBooking(self);
    if (self->setpHigh) self->nextSetpoint = Logics_Dec(self->setpHigh, 0.0);
    if (self->infoText.length) wString_Set(&self->infoText, "");
    return;
  }
  self->hasBooking = 1;
  Logics_ReplaceText(&self->nextTitle, Logics_TextOf(self->storedTitle));
  if (self->start < now) {
    self->active = 1;
    self->timeToStart = 0.0;
    self->timeToEnd = self->end - now;
    SetInfo(self, "Avslutas om ", self->end - now);
    return;
  }
  self->active = 0;
  self->timeToStart = self->start - now;
  self->timeToEnd = static_cast<uint32_t>(self->end - now);
  SetInfo(self, "Bokad om: ", self->start - now);
  if (self->setpHigh) self->nextSetpoint = HeatSetpoint(self, self->heat);
}

int SendBody(void* user, SimpleHTTPClient* client, uint8_t* buffer, uint32_t room)
{
  const auto* self = static_cast<const Self*>(user);
  const uint32_t length = self->body.length;
  const uint32_t sent = client->bytesProduced < length ? client->bytesProduced : length;
  const uint32_t count = length - sent < room ? length - sent : room;
  std::memcpy(buffer, self->body.text + sent, count);
  return static_cast<int>(count);
}

// Starts the "getNext" request: true when it runs.
bool Post(Self* self)
{
  wString_Set(&self->body, "");
  if (wString_sprintf(&self->body, "{\"method\":\"getNext\",\"uuid\":\"%s\"}", Logics_TextOf(self->scheduleId)) != 0) {
    VLOG(VLOG_LEVEL_WRN, kTag,
         "Warning! Out of memory. Could not allocate data for POST-string for Logics_TQBBokning_Work!");
    return false;
  }
  SimpleHTTPClient_Config config{};
  const char* path = Logics_TextOf(self->path);
  std::snprintf(config.url, sizeof config.url, "http://%s:%u%s%s", Logics_TextOf(self->server),
                Logics_ToInteger<uint32_t>(self->port), path[0] == '/' ? "" : "/", path);
  config.user = self;
  config.callback = Logics_TQBBokning_PostStatus;
  config.sendCallback = SendBody;
  config.timeout = Logics_TQBBokning_TIMEOUT_MS;
  SimpleHTTPClient* client = nullptr;
  if (SimpleHTTPClient_STREAM(&config, "POST", self->body.length, &client) != 0 || !client) return false;
  self->client = client;
  return true;
}

}  // namespace

int Logics_TQBBokning_GetOutputPtr(void* instance, const char* type, const char* name, void** address)
{
  return Logics_GetOutputPtr<kOutputs>(instance, type, name, address);
}

int Logics_TQBBokning_GetInputPtr(void* instance, const char* type, const char* name, void*** slot)
{
  return Logics_GetInputPtr<kInputs>(instance, type, name, slot);
}

void Logics_TQBBokning_Work(void* instance, double, int32_t)
{
  auto* self = static_cast<Self*>(instance);
  Publish(self, static_cast<uint32_t>(SystemTime()));

  const auto monotonic = static_cast<uint32_t>(SystemMonotonic());
  if (monotonic < self->nextPoll) return;
  if (self->inFlight) {
    self->nextPoll = monotonic + Logics_TQBBokning_BUSY_RETRY_S;
    return;
  }
  self->nextPoll = monotonic + Logics_ToInteger<uint32_t>(self->updateInterval);
  if (self->scheduleId.length == 0) {
    VLOG(VLOG_LEVEL_WRN, kTag, "Warning! No Schedule-UUID set for Logics_TQBBokning!");
    return;
  }
  self->inFlight = Post(self) ? 1 : 0;
  if (!self->inFlight) self->nextPoll = monotonic + Logics_TQBBokning_BUSY_RETRY_S;
}

void Logics_TQBBokning_PostStatus(void* instance, int event, SimpleHTTPClient* client)
{
  if (event == SIMPLEHTTP_STATUS_PROGRESS) return;
  auto* self = static_cast<Self*>(instance);
  self->client = nullptr;  // the client frees itself after this call
  self->inFlight = 0;
  if (event != SIMPLEHTTP_STATUS_SUCCESS) return;
  const char* text = reinterpret_cast<const char*>(client->response.readCursor);
  Logics_TQBBokning_TakeAnswer(self, text ? text : "", text ? client->response.unread : 0);
}

void Logics_TQBBokning_TakeAnswer(Self* self, const char* text, size_t length)
{
  Logics_TQBBokning_Answer answer;
  std::string error;
  if (Logics_TQBBokning_ParseAnswer(text, length, &answer, &error) != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "JSON error: %s", error.c_str());
    return;
  }
  if (!answer.hasSuccess) return;
  if (answer.success == 1) {
    self->start = self->end = Logics_TQBBokning_NONE;
    Logics_ReplaceText(&self->storedTitle, kNoBooking);
  } else if (answer.success == 0) {
    if (answer.hasTitle) Logics_ReplaceText(&self->storedTitle, answer.title.c_str());
    if (answer.hasTimes) {
      self->start = answer.start;
      self->end = answer.end;
      if (self->storedTitle.length == 0) wString_Set(&self->storedTitle, "Extern bokning");
    }
    self->heat = answer.heat;
  } else {
    VLOG(VLOG_LEVEL_ERR, kTag, "Logics_TQBBokning: Failed to fetch data. Server responded with error: %i",
         answer.success);
  }
}

void Logics_TQBBokning_Dispose(void* instance)
{
  auto* self = static_cast<Self*>(instance);
  if (self->client) SimpleHTTPClient_Abort(self->client);
  for (wString* text : {&self->nextTitle, &self->infoText, &self->server, &self->path, &self->scheduleId, &self->body,
                        &self->storedTitle})
    wString_Dispose(text);
  delete self;
}

int Logics_TQBBokning_Initialize(LogicBlock* block, void** instance)
{
  auto* self = Logics_NewInstance<Self>(block, Logics_TQBBokning_GetOutputPtr, Logics_TQBBokning_GetInputPtr,
                                        Logics_TQBBokning_Work, Logics_TQBBokning_Dispose);
  if (!self) return -1;
  bool ok = true;
  for (wString* text : {&self->nextTitle, &self->infoText, &self->server, &self->path, &self->scheduleId, &self->body})
    ok = wString_Initialize(text, 8) == 0 && ok;
  ok = wString_Initialize(&self->storedTitle, 33) == 0 && ok;
  if (!ok) {
    Logics_TQBBokning_Dispose(self);
    return -1;
  }
  Logics_TextSetting(block, "Address", &self->server);
  Logics_TextSetting(block, "URL", &self->path);
  Logics_TextSetting(block, "UUID", &self->scheduleId);
  self->port = Logics_DecSetting(block, "Port", 80.0);
  self->updateInterval = Logics_DecSetting(block, "UpdateInterval", 300.0);
  self->nextPoll = static_cast<uint32_t>(SystemMonotonic()) + 2;
  self->start = self->end = Logics_TQBBokning_NONE;
  block->tickDivisor = 1;
  *instance = self;
  return 0;
}
