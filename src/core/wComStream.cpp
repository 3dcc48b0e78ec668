// The shared part of the push sessions: session and task, request checks, pacing, pushes.
#include "core/wComStream.h"

#include <cstring>

#include "Libs/Communication/ComMessage.h"

void wComStream_Reset(wComStream* stream)
{
  std::memset(stream, 0, sizeof *stream);
  ComValue_Clear(&stream->destination);
}

int wComStream_Start(wComStream* stream, const wComStream_Config* config, int* spawnResult)
{
  if (stream->session.session) return 1;
  if (const int opened = ComponentSession_Open(&stream->session, ComponentSession_Core(), config->session, nullptr);
      opened != 0) {
    if (spawnResult) *spawnResult = opened;
    return -1;
  }
  stream->task = StateMachineWorker_CreateTask(nullptr, config->taskFn, config->taskName, nullptr);
  return 0;
}

void wComStream_Dispose(wComStream* stream)
{
  if (stream->task) {
    StateMachineWorker_DeleteTask(stream->task);
    stream->task = nullptr;
  }
  ComponentSession_Close(&stream->session);
  stream->streaming = 0;
  ComValue_Clear(&stream->destination);
}

void wComStream_Heard(wComStream* stream, const ComMessage* message, uint64_t now, int method)
{
  stream->lastHeard = now;
  switch (method) {
    case wComStream_Method_READ:
      stream->destination = message->src;
      stream->streaming = 1;
      StateMachineWorker_ResumeTask(stream->task);
      break;
    case wComStream_Method_STOP: stream->streaming = 0; break;
    default: break;
  }
}

int wComStream_Due(wComStream* stream, uint64_t now, uint64_t period)
{
  if (!stream->session.session || !stream->streaming) return 0;
  if (now > stream->lastHeard + wComStream_IDLE_MS) {
    stream->streaming = 0;
    return 0;
  }
  if (now < stream->nextPump) return 0;
  stream->nextPump = now + period;
  return 1;
}

void wComStream_SuspendUntilDue(wComStream* stream, uint64_t now)
{
  if (!stream->session.session || !stream->streaming)
    StateMachineWorker_SuspendTask(stream->task, 0);
  else if (now < stream->nextPump)
    StateMachineWorker_SuspendTask(stream->task, stream->nextPump - now);
}

int wComStream_Push(wComStream* stream, const char* method, json_t* body)
{
  ComMessage* message = nullptr;
  const int created = wComSession_CreateJSONMessage(stream->session.session, &stream->destination,
                                                    ComMessage_Type_UnAck, method, body, &message);
  if (created != 0) return created == -2 ? -2 : -1;
  if (wComSession_SendMessage(stream->session.session, message, wComStream_PUSH_TIMEOUT_MS, wComStream_PUSH_RETRIES,
                              nullptr, nullptr) != 0) {
    wComSession_DestroyMessage(stream->session.session, message);
    return -3;
  }
  return 0;
}
