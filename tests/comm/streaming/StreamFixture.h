// Two stacks for the push sessions: the device (stack B) with its core session, from which
// the log and progress sessions spawn, and an app (stack A) that talks to them through a
// client session addressed to their channel. The worker and both stacks run on the test's
// manual clock; the app's client session records every push it receives.
#pragma once

#include <string>
#include <vector>

#include "core/Progress.h"
#include "core/VLog_Sink_WCom.h"
#include "CoreStackFixture.h"

namespace stream_test {

// One push as the app received it.
struct Push {
  uint32_t type;
  std::string method;
  json_t* body;  // owned by the recorder
};

struct PushRecorder {
  std::vector<Push> pushes;
  ~PushRecorder() { Clear(); }
  void Clear()
  {
    for (Push& p : pushes)
      json_decref(p.body);
    pushes.clear();
  }
  static int Handler(void* user, ComMessage* message, json_t* body, json_t**, uint64_t)
  {
    auto* r = static_cast<PushRecorder*>(user);
    r->pushes.push_back({message->type, stack_test::Text(message->method), json_incref(body)});
    return 0;
  }
};

class StreamStack : public stack_test::CoreStackPair {
protected:
  PushRecorder received_;
  bool worker_ = true;  // Step() runs the worker too

  static void NoSleep(uint64_t) {}

  void SetUp() override
  {
    CoreStackPair::SetUp();
    VLog_Shutdown();
    VLog_Initialize();
    VLog_Sink_WCom_Initialize(VLOG_LEVEL_TRC);
    VornCore_ReadConfig(nullptr);
    StateMachineWorker_SetIdleFunc(NoSleep);
  }
  void TearDown() override
  {
    ProgressService_Dispose();
    VLog_Sink_WCom_Dispose();
    Progress_DisposeGlobal();
    CoreStackPair::TearDown();
  }
  void Step(uint64_t ms) override { worker_ ? Run(ms, ms) : Pass(ms); }

  // The app's session for a channel ("VLog", "Progress"), encrypted when asked; pushes go
  // to the recorder.
  wComSession* App(const char* channel, bool encrypt = true)
  {
    wComSession* s = Client(stack_test::Str(channel), encrypt);
    s->user = &received_;
    s->jsonHandler = PushRecorder::Handler;
    return s;
  }

  // A request whose answer the stacks carry while the worker stands still.
  std::string AskIdle(wComSession* s, const char* method)
  {
    worker_ = false;
    std::string response = Ask(s, method);
    worker_ = true;
    return response;
  }

  // The worker and both stacks, in steps of `step` ms.
  void Run(uint64_t ms, uint64_t step = 10)
  {
    for (uint64_t t = 0; t < ms; t += step) {
      for (int i = 0; i < 4; ++i)
        StateMachineWorker_Work(nullptr);
      Pass(step);
    }
  }

  // The pushes of that method waiting in the device's transport queue.
  std::vector<ComMessage*> Queued(const char* method)
  {
    std::vector<ComMessage*> found;
    for (LinkedListNode* n = b_.transport()->queue.first; n; n = n->next) {
      auto* m = static_cast<ComMessage*>(n->item);
      if (m->state == ComMessage_State_ENQUEUED && stack_test::Text(m->method) == std::string("STRING(") + method + ")")
        found.push_back(m);
    }
    return found;
  }

  // The pushes of that method received so far.
  std::vector<const Push*> Pushes(const char* method)
  {
    std::vector<const Push*> found;
    for (const Push& p : received_.pushes)
      if (p.method == std::string("STRING(") + method + ")") found.push_back(&p);
    return found;
  }
};

// A request as the session hands it to a handler.
inline ComMessage Request(const char* method, bool encrypted = true, uint32_t type = ComMessage_Type_Request)
{
  ComMessage m;
  ComMessage_Clear(&m);
  ComValue_SetString(&m.method, method, 1);
  m.type = type;
  m.src = stack_test::Parse("UUID(aaaaaaaa-0000-4000-8000-00000000000a)");  // the client
  m.cryptography.AES_Decrypted = encrypted ? 1 : 0;
  return m;
}

}  // namespace stream_test
