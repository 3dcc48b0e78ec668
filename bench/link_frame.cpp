// Link frames encoded and decoded per second, bytes through the frame reader, and the
// compressed JSON body of about 2 KB.
#include "Libs/Communication/ComMessage.h"
#include "Libs/wCom/wComLink.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

void BM_FrameEncode(benchmark::State& state)
{
  const auto bodyLength = static_cast<uint16_t>(state.range(0));
  wComLinkBuffer buffer{};
  for (uint16_t i = 0; i < bodyLength; ++i)
    buffer.data[LinkFrame_HEADER_SIZE + i] = static_cast<uint8_t>(i);
  for (auto _ : state) {
    buffer.length = bodyLength;
    wComLink_PrepareBuffer(&buffer, LinkFrame_MARKER_DATA);
    benchmark::DoNotOptimize(buffer.data);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * (bodyLength + 7));
}
BENCHMARK(BM_FrameEncode)->Arg(16)->Arg(128)->Arg(500);

void BM_FrameDecode(benchmark::State& state)
{
  const auto bodyLength = static_cast<uint16_t>(state.range(0));
  std::vector<uint8_t> stream;
  constexpr int kFrames = 64;
  for (int f = 0; f < kFrames; ++f) {
    wComLinkBuffer buffer{};
    for (uint16_t i = 0; i < bodyLength; ++i)
      buffer.data[LinkFrame_HEADER_SIZE + i] = static_cast<uint8_t>(i + f);
    buffer.length = bodyLength;
    wComLink_PrepareBuffer(&buffer, LinkFrame_MARKER_DATA);
    stream.insert(stream.end(), buffer.data, buffer.data + buffer.length);
  }
  LinkFrame_Reader reader{};
  wComLinkBuffer rx{};
  int64_t frames = 0;
  for (auto _ : state) {
    for (uint8_t byte : stream)
      frames += LinkFrame_ReadByte(&reader, &rx, byte, ComMessage_MAX_SIZE) == LinkFrame_Read_FRAME;
  }
  if (frames != kFrames * state.iterations()) state.SkipWithError("frames lost");
  state.SetItemsProcessed(frames);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_FrameDecode)->Arg(16)->Arg(128)->Arg(500);

// A settings-like JSON document of about 2 KB.
json_t* TwoKilobyteDocument()
{
  json_t* points = json_array();
  for (int i = 0; json_dumpb(points, nullptr, 0, JSON_COMPACT) < 1980; ++i)
    json_array_append_new(points, json_pack("{s:s,s:i,s:f,s:b}", "name", ("Room " + std::to_string(i)).c_str(), "id",
                                            1000 + i, "value", 20.5 + i, "enabled", i % 2));
  return json_pack("{s:o}", "points", points);
}

void BM_JsonCompress2KB(benchmark::State& state)
{
  json_t* document = TwoKilobyteDocument();
  ComMessage message;
  ComMessage_Initialize(&message, ComMessage_Type_Request, 4096);
  for (auto _ : state) {
    ComMessage_Reset(&message);
    if (ComMessage_SetJSON(&message, document) != 0) state.SkipWithError("SetJSON failed");
  }
  const size_t text = json_dumpb(document, nullptr, 0, JSON_COMPACT);
  state.counters["text_bytes"] = static_cast<double>(text);
  state.counters["body_bytes"] = static_cast<double>(message.body.written);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text));
  ComMessage_Dispose(&message);
  json_decref(document);
}
BENCHMARK(BM_JsonCompress2KB);

void BM_JsonDecompress2KB(benchmark::State& state)
{
  json_t* document = TwoKilobyteDocument();
  ComMessage message;
  ComMessage_Initialize(&message, ComMessage_Type_Request, 4096);
  ComMessage_SetJSON(&message, document);
  for (auto _ : state) {
    Buffer_ResetRead(&message.body);
    json_t* back = ComMessage_ReadJSON(&message);
    if (!back) state.SkipWithError("ReadJSON failed");
    json_decref(back);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(json_dumpb(document, nullptr, 0, JSON_COMPACT)));
  ComMessage_Dispose(&message);
  json_decref(document);
}
BENCHMARK(BM_JsonDecompress2KB);

}  // namespace

BENCHMARK_MAIN();
