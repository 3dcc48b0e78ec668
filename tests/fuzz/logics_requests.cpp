// Requests of the "Logics" session, straight into its JSON handler: input lines "<method>\t
// <JSON body>" (no tab: "{}"). The engine starts once in a scratch folder with one running
// application, so a "Commit" may name a logic that exists. A "Commit" answers one of its four
// codes with a text, any other method 0 with a null reply; the application stays.
#include <jansson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Libs/Logics/Logic.h"
#include "Libs/Logics/Logics.h"
#include "Libs/StateMachineWorker.h"
#include "PointBusHarness.h"

namespace {

constexpr char kDocument[] =
    R"({"version":3,"id":"5a3c1e2d-0000-4000-8000-0000000000c1","name":"Fuzz","block":[)"
    R"({"id":1,"type":4,"uuid":"b10c0000-0000-4000-8000-0000000000c1","constant":{"Name":"T"}}]})";

void Check(bool holds)
{
  if (!holds) std::abort();
}

// The engine with its one application, started once; none when it did not start.
Logics* Engine()
{
  static Logics* const engine = [] {
    fuzz_support::EnterScratchFolder();
    Logics* made = nullptr;
    if (StateMachineWorker_Initialize() != 0 || Logics_Initialize(&made) != Logics_OK) return made;
    json_t* document = json_loads(kDocument, 0, nullptr);
    Check(Logics_LoadApplication(made, nullptr, document, nullptr) == 0);
    json_decref(document);
    return made;
  }();
  return engine;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  Logics* engine = Engine();
  if (!engine) return 0;
  fuzz_points::ForEachRequest(data, size, 24, [&](ComMessage& message, json_t* body, bool) {
    json_t* reply = nullptr;
    const int code = Logics_JSONMessageReceived(engine, &message, body, &reply, 0);
    const bool commit = std::strcmp(reinterpret_cast<const char*>(message.method.data), Logics_COMMIT) == 0;
    if (commit)
      Check(code >= Logics_COMMIT_FAILED && code <= Logics_COMMIT_BAD_VERSION && json_is_string(reply));
    else
      Check(code == 0 && json_is_null(reply));
    json_decref(reply);
  });
  Check(engine->applications.count == 1);
  return 0;
}
