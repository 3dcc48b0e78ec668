// Link frames encoded and decoded per second, bytes through the frame reader, and the
// compressed JSON body of about 2 KB: ComMessage_SetJSON against zlib's deflate on a stream
// set up once and reset for each message (counters: minor page faults per message in steady
// state, from getrusage; x_deflate, SetJSON's time per message over that deflate's, and
// x_deflate_no_text, the same without the time json_dumps takes for the text).
#include "Libs/Communication/ComMessage.h"
#include "Libs/wCom/wComLink.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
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

long MinorFaults()
{
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Nanoseconds per message of the reused-stream deflate and of the JSON text alone, for the
// ratios of the SetJSON row.
double s_deflateNs = 0;
double s_dumpNs = 0;

void BM_JsonText2KB(benchmark::State& state)
{
  json_t* document = TwoKilobyteDocument();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    char* text = json_dumps(document, JSON_COMPACT);
    benchmark::DoNotOptimize(text);
    std::free(text);
  }
  s_dumpNs = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
             static_cast<double>(state.iterations());
  json_decref(document);
}
BENCHMARK(BM_JsonText2KB);

void BM_Deflate2KBReusedStream(benchmark::State& state)
{
  json_t* document = TwoKilobyteDocument();
  char* text = json_dumps(document, JSON_COMPACT);
  const size_t length = std::strlen(text);
  std::vector<uint8_t> out(compressBound(length));
  z_stream stream{};
  deflateInit(&stream, ComMessage_JSON_COMPRESS_LEVEL);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    deflateReset(&stream);
    stream.next_in = reinterpret_cast<Bytef*>(text);
    stream.avail_in = static_cast<uInt>(length);
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) state.SkipWithError("deflate failed");
    benchmark::DoNotOptimize(out.data());
  }
  s_deflateNs = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                static_cast<double>(state.iterations());
  state.counters["body_bytes"] = static_cast<double>(stream.total_out + 5);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(length));
  deflateEnd(&stream);
  std::free(text);
  json_decref(document);
}
BENCHMARK(BM_Deflate2KBReusedStream);

void BM_JsonCompress2KB(benchmark::State& state)
{
  json_t* document = TwoKilobyteDocument();
  ComMessage message;
  ComMessage_Initialize(&message, ComMessage_Type_Request, 4096);
  // Steady state: the first messages may set up what later ones reuse.
  for (int i = 0; i < 16; ++i) {
    ComMessage_Reset(&message);
    ComMessage_SetJSON(&message, document);
  }
  const long faults = MinorFaults();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    ComMessage_Reset(&message);
    if (ComMessage_SetJSON(&message, document) != 0) state.SkipWithError("SetJSON failed");
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                    static_cast<double>(state.iterations());
  state.counters["faults_per_msg"] =
      static_cast<double>(MinorFaults() - faults) / static_cast<double>(state.iterations());
  if (s_deflateNs > 0) {
    state.counters["x_deflate"] = ns / s_deflateNs;
    // Without the JSON text, which SetJSON makes and a bare deflate is given.
    state.counters["x_deflate_no_text"] = (ns - s_dumpNs) / s_deflateNs;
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
