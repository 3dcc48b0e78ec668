// Requests per second through two whole in-process stacks: a JSON request is created on the
// client session, pulled through transport, bus and network header layer, pushed up the
// other stack to the server session's handler, which echoes the body; the response travels
// back to the client's callback. Plain and encrypted sessions, 200-byte and 2 KB bodies
// (the 2 KB body travels segmented both ways). The counter "peak_rss_kb" is the process's
// peak resident memory after the run.
#include <benchmark/benchmark.h>
#include <jansson.h>
#include <sys/resource.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "Libs/Auth/Auth_Client.h"
#include "Libs/Bridge/BridgeHandler.h"
#include "Libs/Communication/ComPrivateKey.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/Platform.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComNetwork.h"
#include "Libs/wCom/wComSession.h"
#include "Libs/wCom/wComTransport.h"

namespace {

constexpr const char* kIdA = "aaaaaaaa-0000-4000-8000-0000000000a1";
constexpr const char* kIdB = "bbbbbbbb-0000-4000-8000-0000000000b2";

ComValue Value(const std::string& text)
{
  ComValue v;
  ComValue_Clear(&v);
  ComValue_Parse(text.c_str(), &v);
  return v;
}

void Keys()
{
  static bool done = false;
  if (done) return;
  done = true;
  static std::string root = std::filesystem::temp_directory_path() / "vorn-bench-stack";
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root + "/etc/vorn/certs");
  setenv("VORN_ROOT", root.c_str(), 1);
  for (const char* id : {kIdA, kIdB}) {
    ComPrivateKey* priv = nullptr;
    ComPrivateKey_InitializePtr(nullptr, 0, &priv);
    ComPrivateKey_Generate(priv, ComKey_Size_2048, id, 1);
    ComPrivateKey_Save(priv);
    ComPublicKey* pub = nullptr;
    ComPublicKey_InitializePtr(nullptr, 0, &pub);
    ComPrivateKey_ExportPublicKey(priv, pub);
    ComPublicKey_Save(pub);
    ComPublicKey_DisposePtr(&pub);
    ComPrivateKey_DisposePtr(&priv);
  }
}

struct Side {
  Bridge* bus = nullptr;
  BridgeInterface* link = nullptr;
  wComNetwork net{};
  wComDevice* device = nullptr;
  wComSession* session = nullptr;
};

int Echo(void*, ComMessage*, json_t* body, json_t** reply, uint64_t)
{
  *reply = json_incref(body);
  return 0;
}

int Done(void* user, int event, ComMessage*, ComMessage*, uint64_t)
{
  if (event == ComMessage_Event_RESPONSE) ++*static_cast<int*>(user);
  return ComMessage_EventResult_PASS;
}

class Pair {
public:
  explicit Pair(bool encrypted)
  {
    Platform_UseManualClock(1767225600000, 1000000);
    Open(a_, kIdA, true);
    Open(b_, kIdB, false);
    if (encrypted) {
      Auth_Client_AddKey(kIdA, 1, nullptr);
      Auth_Client_AddKey(kIdB, 1, nullptr);
      wComSession_Encrypt(a_.session);
      for (int i = 0; i < 200 && a_.session->encryptionState != wComSession_Crypt_HAS_CHILD; ++i)
        Pass();
    }
  }
  ~Pair()
  {
    for (Side* s : {&a_, &b_}) {
      while (s->device->sessions.count > 0)
        wComSession_Dispose(static_cast<wComSession*>(s->device->sessions.first->item));
      Bridge_DisposePtr(&s->bus);
    }
    Auth_Client_DisposeGlobal();
    Platform_UseSystemClock();
  }
  bool Ready(bool encrypted) const { return !encrypted || a_.session->encryptionState == wComSession_Crypt_HAS_CHILD; }

  // One request and its response; false when it did not come back.
  bool Request(json_t* body)
  {
    ComMessage* m = nullptr;
    if (wComSession_CreateJSONMessage(a_.session, nullptr, ComMessage_Type_Request, "echo", body, &m) != 0)
      return false;
    int answered = 0;
    if (wComSession_SendMessage(a_.session, m, 5000, 1, Done, &answered) != 0) return false;
    for (int i = 0; i < 400 && answered == 0; ++i)
      Pass();
    Pass();  // let the answered request leave the queue
    return answered == 1;
  }

private:
  Side a_, b_;

  static uint64_t Now() { return static_cast<uint64_t>(Platform_MonotonicMS()); }

  void Open(Side& s, const char* id, bool client)
  {
    ComValue name = Value("STRING(MainBus)");
    Bridge_InitializePtr(&name, &s.bus);
    Bridge_CreateInterface(s.bus, "Link", 0, &s.link);
    wComNetwork_Initialize(&s.net);
    s.net.upper.user = s.link;
    s.net.upper.next_message = BridgeInterface_NextMessage;
    s.net.upper.message_received = BridgeInterface_MessageReceived;
    s.link->maxSizeUser = &s.net;
    s.link->maxSize = wComNetwork_GetMaxSize;
    ComValue own = Value(std::string("UUID(") + id + ")"),
             network = Value("UUID(0511f1e8-1169-4bcb-a59b-a6ef7c3eeb38)");
    wComTransport_CreateDevice(s.bus->transport, &own, &network, &s.device);
    ComValue function = Value("STRING(Bench)"), channel = Value("UI8(0)");
    ComValue remote = Value(std::string("UUID(") + kIdB + ")");
    wComDevice_CreateSession(s.device, nullptr, &function, &channel, client ? &remote : nullptr, &s.session);
    if (!client) s.session->jsonHandler = Echo;
  }

  static void Shuttle(Side& from, Side& to)
  {
    std::array<uint8_t, ComMessage_MAX_SIZE> out{}, in{};
    for (;;) {
      ComMessage frame;
      ComMessage_Clear(&frame);
      Buffer_Set(&frame.body, out.data(), out.size());
      if (wComNetwork_NextMessage(&from.net, &frame, Now()) != 1) return;
      std::memcpy(in.data(), frame.body.start, frame.body.written);
      ComMessage received;
      ComMessage_Clear(&received);
      Buffer_Set(&received.body, in.data(), in.size());
      Buffer_ForwardWrite(&received.body, frame.body.written);
      wComNetwork_MessageReceived(&to.net, &received, Now());
    }
  }

  void Pass()
  {
    for (int i = 0; i < 4; ++i) {
      Bridge_Work(a_.bus, Now());
      Bridge_Work(b_.bus, Now());
      Shuttle(a_, b_);
      Shuttle(b_, a_);
    }
    Platform_AdvanceManualClock(10);
  }
};

void Requests(benchmark::State& state)
{
  bool encrypted = state.range(0) != 0;
  size_t size = static_cast<size_t>(state.range(1));
  if (encrypted) Keys();
  Pair pair(encrypted);
  if (!pair.Ready(encrypted)) {
    state.SkipWithError("no encrypted session");
    return;
  }
  // A text of the given length that does not compress away.
  std::string text(size - 12, 'a');
  uint32_t seed = 7;
  for (char& c : text) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>('a' + (seed >> 16) % 26);
  }
  json_t* body = json_pack("{s:s}", "data", text.c_str());
  for (auto _ : state) {
    if (!pair.Request(body)) {
      state.SkipWithError("request not answered");
      break;
    }
  }
  json_decref(body);
  state.SetItemsProcessed(state.iterations());
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_kb"] = static_cast<double>(usage.ru_maxrss);
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(Requests)
    ->ArgNames({"encrypted", "bytes"})
    ->Args({0, 200})
    ->Args({0, 2048})
    ->Args({1, 200})
    ->Args({1, 2048})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
