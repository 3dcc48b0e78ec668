// Replay's requests: input lines of "<method>\t<JSON body>" go to the service's JSON handler
// as encrypted requests; a line "#" switches to binary requests on a new replay session,
// each further line "<method>\t<hex bytes>" ("load", "SetFrame", "Heartbeat" or any other).
// The task runs between them, so frames are built from whatever was chosen.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Libs/Replay/Replay.h"
#include "Libs/Replay/ReplaySession.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/TimeSeries/TimeSeriesMeta.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "PointBusHarness.h"

namespace {

// The series the corpus names: one of floats, one of texts.
constexpr const char* kFloats = "11111111-2222-4333-8444-555555555555";
constexpr const char* kTexts = "11111111-2222-4333-8444-666666666666";

void MakeSeries(const char* id, uint8_t type, const char* value)
{
  TimeSeries* series = nullptr;
  if (TimeSeriesRegistry_Acquire(id, TimeSeriesRegistry_WRITER, &series) == TimeSeriesRegistry_NEW) {
    TimeSeries_Create(series, 1767225600000, 1000, type);
    ComValue v = fuzz_points::Value(value);
    for (uint64_t slot = 0; slot < 40; slot += 3) {
      uint64_t time = 1767225600000 + slot * 1000;
      TimeSeries_SetValue(series, &time, &v, 1);
    }
  }
  TimeSeriesRegistry_Release(id, TimeSeriesRegistry_WRITER);
  TimeSeriesMeta_Set(id, id, "fuzz");
}

std::vector<uint8_t> Hex(const std::string& text)
{
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    const std::string pair = text.substr(i, 2);
    char* end = nullptr;
    const unsigned long b = std::strtoul(pair.c_str(), &end, 16);
    if (*end != '\0') break;
    bytes.push_back(uint8_t(b));
  }
  return bytes;
}

// Meta files the requests made for other ids are removed.
void Tidy()
{
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("TS", ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(kFloats, 0) != 0 && name.rfind(kTexts, 0) != 0) std::filesystem::remove(entry.path(), ignored);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  fuzz_points::Bus::Get();
  static const bool ready = [] {
    TimeSeriesRegistry_Initialize();
    MakeSeries(kFloats, ComValue_Type_FLOAT, "FLOAT(2.5)");
    MakeSeries(kTexts, ComValue_Type_STRING, ("STRING(" + std::string(120, 'x') + ")").c_str());
    return Replay_Initialize() >= 0;
  }();
  if (!ready || !g_Replay) return 0;
  ReplaySession* session = nullptr;
  fuzz_points::ForEachLine(data, size, 24, [&](const std::string& line) {
    const uint64_t now = fuzz_points::Bus::Now();
    if (line == "#") {
      if (!session) {
        ComMessage request = fuzz_points::Request("NewSession");
        Replay_NewSession(g_Replay, &request, &session);
      }
      return;
    }
    const size_t tab = line.find('\t');
    const std::string method = line.substr(0, tab);
    const std::string rest = tab == std::string::npos ? "" : line.substr(tab + 1);
    if (session) {
      const std::vector<uint8_t> bytes = Hex(rest);
      ComMessage message;
      ComMessage_Initialize(&message, ComMessage_Type_Request, -1);
      ComValue_SetString(&message.method, method.substr(0, 127).c_str(), 1);
      message.src = fuzz_points::Value(fuzz_points::kPeer);
      Buffer_AddBuffer(&message.body, bytes.data(), uint32_t(bytes.size()));
      ReplaySession_BinaryReceived(session, &message, now);
      ComMessage_Dispose(&message);
    } else {
      json_t* request = json_loadb(rest.data(), rest.size(), JSON_DECODE_ANY, nullptr);
      if (!request) return;
      ComMessage message = fuzz_points::Request(method);
      message.cryptography.AES_Decrypted = 1;
      json_t* reply = nullptr;
      Replay_MessageReceived(g_Replay, &message, request, &reply, now);
      json_decref(reply);
      json_decref(request);
    }
    for (int pass = 0; pass < 8; ++pass) {
      Platform_AdvanceManualClock(110);
      Replay_Work(g_Replay->task, fuzz_points::Bus::Now());
    }
  });
  // Sessions end: the one made here and any "NewSession" made.
  while (auto* open = static_cast<ReplaySession*>(LinkedList_RemoveFirst(&g_Replay->sessions)))
    ReplaySession_Dispose(&open);
  fuzz_points::Bus::Get().Flush();
  Tidy();
  return 0;
}
