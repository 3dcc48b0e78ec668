// The shared part of the push sessions: session and task, request checks, pacing, pushes.
#include "core/wComStream.h"

#include <cstring>
#include <string_view>

#include "Libs/Communication/ComMessage.h"
#include "Libs/Gate.h"
#include "core/VornCore.h"

namespace {

int MethodOf(std::string_view name)
{
  if (name == "read" || name == "load") return wComStream_Method_READ;
  if (name == "stop") return wComStream_Method_STOP;
  if (name == "status") return wComStream_Method_STATUS;
  return wComStream_Method_OTHER;
}

}  // namespace

void wComStream_Reset(wComStream* stream)
{
  std::memset(stream, 0, sizeof *stream);
  ComValue_Clear(&stream->destination);
}

int wComStream_Start(wComStream* stream, const wComStream_Config* config, int* spawnResult)
{
  if (stream->session) return 1;
  ComValue channel{};
  ComValue_Parse(config->channel, &channel);
  wComSession* session = nullptr;
  const int spawned = VornCore_SpawnSession(&channel, config->sessionType, &session);
  if (spawned != 0 || !session) {
    if (spawnResult) *spawnResult = spawned;
    return -1;
  }
  session->user = nullptr;
  session->jsonHandler = config->handler;
  stream->session = session;
  stream->task = StateMachineWorker_CreateTask(nullptr, config->taskFn, config->taskName, nullptr);
  return 0;
}

void wComStream_Dispose(wComStream* stream)
{
  if (stream->task) {
    StateMachineWorker_DeleteTask(stream->task);
    stream->task = nullptr;
  }
  if (stream->session) {
    VornCore_UnSpawnSession(stream->session);
    stream->session = nullptr;
  }
  stream->streaming = 0;
  ComValue_Clear(&stream->destination);
}

int wComStream_Accept(wComStream* stream, ComMessage* message, uint64_t now, int* method, const char** name)
{
  if (!message || !(message->cryptography.RSA_Decrypted || message->cryptography.AES_Decrypted)) return -1;
  if (message->type != ComMessage_Type_Request) return 0;
  if (message->method.type != ComValue_Type_STRING) return -1;
  if (Gate_AuthorizeMessage(message, Gate_Scope_USER) != 1) return -403;
  stream->lastHeard = now;
  const char* text = reinterpret_cast<const char*>(message->method.data);
  *name = text;
  *method = MethodOf(text);
  switch (*method) {
    case wComStream_Method_READ:
      stream->destination = message->src;
      stream->streaming = 1;
      StateMachineWorker_ResumeTask(stream->task);
      break;
    case wComStream_Method_STOP: stream->streaming = 0; break;
    default: break;
  }
  return 1;
}

int wComStream_Due(wComStream* stream, uint64_t now, uint64_t period)
{
  if (!stream->session || !stream->streaming) return 0;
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
  if (!stream->session || !stream->streaming)
    StateMachineWorker_SuspendTask(stream->task, 0);
  else if (now < stream->nextPump)
    StateMachineWorker_SuspendTask(stream->task, stream->nextPump - now);
}

int wComStream_Push(wComStream* stream, const char* method, json_t* body)
{
  ComMessage* message = nullptr;
  const int created = wComSession_CreateJSONMessage(stream->session, &stream->destination, ComMessage_Type_UnAck,
                                                    method, body, &message);
  if (created != 0) return created == -2 ? -2 : -1;
  if (wComSession_SendMessage(stream->session, message, wComStream_PUSH_TIMEOUT_MS, wComStream_PUSH_RETRIES, nullptr,
                              nullptr) != 0) {
    wComSession_DestroyMessage(stream->session, message);
    return -3;
  }
  return 0;
}
