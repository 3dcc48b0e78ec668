// The helpers the message stack runs on every frame and request: CRC-16 over a full
// 500-byte body, CRC-32, the digests over the same body (with Mbed TLS's SHA-256 beside
// ours for scale), the big-endian codecs walking a header record, and the JSON path and
// member getters over a configuration-shaped document.
#include "Libs/JSON/JSON.h"
#include "Libs/MD5.h"
#include "Libs/Memory.h"
#include "Libs/crc.h"
#include "Libs/sha256.h"

#include <benchmark/benchmark.h>

#include <mbedtls/sha256.h>

#include <array>
#include <cstdint>

namespace {

constexpr size_t kBodyBytes = 500;  // the largest message body

std::array<uint8_t, kBodyBytes> Body()
{
  std::array<uint8_t, kBodyBytes> body{};
  for (size_t i = 0; i < body.size(); ++i)
    body[i] = static_cast<uint8_t>(i * 31 + 7);
  return body;
}

void BM_Crc16Body(benchmark::State& state)
{
  const auto body = Body();
  for (auto _ : state)
    benchmark::DoNotOptimize(crc16(CRC16_SEED_LINK, body.data(), body.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Crc16Body);

void BM_Crc32Body(benchmark::State& state)
{
  const auto body = Body();
  for (auto _ : state)
    benchmark::DoNotOptimize(crc32(0, body.data(), body.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Crc32Body);

void BM_Md5Body(benchmark::State& state)
{
  const auto body = Body();
  uint8_t digest[MD5_DIGEST_SIZE];
  for (auto _ : state) {
    MD5Context c;
    MD5_Init(&c);
    MD5_Update(&c, body.data(), body.size());
    MD5_Final(digest, &c);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Md5Body);

void BM_Sha256Body(benchmark::State& state)
{
  const auto body = Body();
  uint8_t digest[SHA256_DIGEST_SIZE];
  for (auto _ : state) {
    Sha256Context c;
    sha256_hash_init(&c);
    sha256_hash_update(&c, body.data(), body.size());
    sha256_hash_final(&c, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Sha256Body);

void BM_Sha256BodyMbedTLS(benchmark::State& state)
{
  const auto body = Body();
  uint8_t digest[32];
  for (auto _ : state) {
    mbedtls_sha256_ret(body.data(), body.size(), digest, 0);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Sha256BodyMbedTLS);

// A header of mixed widths written and read back, as the network layer does per message.
void BM_BigEndianHeader(benchmark::State& state)
{
  uint8_t record[32];
  uint8_t flags = 0x5A;
  uint16_t length = 480;
  uint32_t id = 0x12345678, sequence = 42;
  uint64_t sent = 1767225600123;
  for (auto _ : state) {
    int at = 0;
    at += Memory_UInt8ToBuffer(&flags, record + at);
    at += Memory_UInt16ToBuffer(&length, record + at);
    at += Memory_UInt32ToBuffer(&id, record + at);
    at += Memory_UInt32ToBuffer(&sequence, record + at);
    at += Memory_UInt64ToBuffer(&sent, record + at);
    benchmark::ClobberMemory();
    uint8_t f;
    uint16_t l;
    uint32_t i, s;
    uint64_t t;
    at = 0;
    at += Memory_ParseUInt8(record + at, &f);
    at += Memory_ParseUInt16(record + at, &l);
    at += Memory_ParseUInt32(record + at, &i);
    at += Memory_ParseUInt32(record + at, &s);
    at += Memory_ParseUInt64(record + at, &t);
    benchmark::DoNotOptimize(f + l + i + s + t + at);
  }
}
BENCHMARK(BM_BigEndianHeader);

struct ConfigDoc {
  json_t* doc = jansson_parse(R"({"version": 1, "enabled": true,
    "app": {"name": "ZED01", "area": 4, "index": 0, "log": {"level": "WRN"},
            "location": {"lat": 60.17, "lon": 24.94},
            "software": {"version": 132396, "channel": "stable"}}})");
  ~ConfigDoc() { jansson_free(doc); }
};

void BM_JsonGetIntTopLevel(benchmark::State& state)
{
  ConfigDoc config;
  int err;
  for (auto _ : state)
    benchmark::DoNotOptimize(JSON_getInt(config.doc, "version", 0, &err));
}
BENCHMARK(BM_JsonGetIntTopLevel);

void BM_JsonGetStringDepth3(benchmark::State& state)
{
  ConfigDoc config;
  int err;
  for (auto _ : state)
    benchmark::DoNotOptimize(JSON_getString(config.doc, "app/log/level", "", &err));
}
BENCHMARK(BM_JsonGetStringDepth3);

void BM_JsonGetDoubleDepth3(benchmark::State& state)
{
  ConfigDoc config;
  int err;
  for (auto _ : state)
    benchmark::DoNotOptimize(JSON_getDouble(config.doc, "app/location/lat", 0, &err));
}
BENCHMARK(BM_JsonGetDoubleDepth3);

void BM_JsonMissingPath(benchmark::State& state)
{
  ConfigDoc config;
  int err;
  for (auto _ : state)
    benchmark::DoNotOptimize(JSON_getInt(config.doc, "app/software/missing", -1, &err));
}
BENCHMARK(BM_JsonMissingPath);

void BM_JanssonMemberGetter(benchmark::State& state)
{
  ConfigDoc config;
  json_t* app = json_object_get(config.doc, "app");
  uint32_t area = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(jansson_extend_getUIntValueByName(app, "area", &area));
    benchmark::DoNotOptimize(area);
  }
}
BENCHMARK(BM_JanssonMemberGetter);

}  // namespace

BENCHMARK_MAIN();
