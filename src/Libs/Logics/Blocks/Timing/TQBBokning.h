// TQBBokning (608): follows one schedule of a small outside booking server. Every
// UpdateInterval seconds it posts "getNext" for the schedule named by its UUID constant to
// http://Address:Port/URL and keeps the answer (title, start, end, heat code); once a tick it
// publishes whether a booking is ahead or running, the seconds to its start and end, the
// title, a Swedish information text and, while the booking is ahead, the setpoint its heat
// code selects among the setpoint inputs. The block holds its one request's client and
// aborts it when disposed, so no completion reaches a freed block.
#pragma once

#include <cstdint>

#include "Libs/Logics/LogicBlock.h"
#include "Libs/wString.h"

struct SimpleHTTPClient;

constexpr uint32_t Logics_TQBBokning_NONE = 4294967295u;
constexpr uint32_t Logics_TQBBokning_BUSY_RETRY_S = 10;
constexpr uint64_t Logics_TQBBokning_TIMEOUT_MS = 20000;

struct Logics_TQBBokning {
  LogicBlock* block;
  void* setpHigh;
  void* setpLow;
  void* setpClean;
  void* setpoints[5];  // Setpoint1..Setpoint5
  void* setpMax;
  uint8_t hasBooking;
  uint8_t active;
  double timeToStart;
  double timeToEnd;
  wString nextTitle;
  double nextSetpoint;
  wString infoText;
  wString server;
  double port;
  wString path;
  double updateInterval;
  wString scheduleId;
  uint32_t nextPoll;  // monotonic whole seconds
  uint8_t inFlight;
  SimpleHTTPClient* client;  // the request in flight, aborted at dispose
  wString body;              // the request body while it is sent
  wString storedTitle;
  uint32_t start;
  uint32_t end;
  int32_t heat;
};

int Logics_TQBBokning_Initialize(LogicBlock* block, void** instance);
int Logics_TQBBokning_GetOutputPtr(void* instance, const char* type, const char* name, void** address);
int Logics_TQBBokning_GetInputPtr(void* instance, const char* type, const char* name, void*** slot);
void Logics_TQBBokning_Work(void* instance, double now, int32_t cycle);
void Logics_TQBBokning_PostStatus(void* instance, int event, SimpleHTTPClient* client);
// Takes an answer body: what the completion of a finished request does with it.
void Logics_TQBBokning_TakeAnswer(Logics_TQBBokning* self, const char* text, size_t length);
void Logics_TQBBokning_Dispose(void* instance);
