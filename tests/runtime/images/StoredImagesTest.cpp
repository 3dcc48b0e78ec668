// Stored images written on the x86 build machine, read on every target: for each file and
// wire family a committed image (data/) must read back to the same fields, and writing the
// same content on the running target must give the same bytes.
// VORN_WRITE_IMAGES=1 rewrites data/ from the writers below (done once, on x86).
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../../points/SeriesFile.h"
#include "Libs/Buffer.h"
#include "Libs/Communication/ComPrivateKey.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/Communication/ComValue.h"
#include "Libs/Hardware/HWFS/HWFS.h"
#include "Libs/Hardware/HWFS/HardwareMemory.h"
#include "Libs/Hardware/Hardware.h"
#include "Libs/Memory.h"
#include "Libs/OwnerTrust/OwnerTrust_Store.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/crc.h"
#include "Libs/wCom/wComLink.h"
#include "TestSupport.h"

namespace {

using Bytes = std::string;

const std::string kData = std::string(VORN_SOURCE_DIR) + "/tests/runtime/images/data/";

std::string Hex(const void* bytes, size_t count)
{
  std::string out;
  char two[3];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(two, sizeof two, "%02x", static_cast<const uint8_t*>(bytes)[i]);
    out += two;
  }
  return out;
}

const uint8_t* U8(const Bytes& b) { return reinterpret_cast<const uint8_t*>(b.data()); }

// ---- ComValue raw and wire forms

const std::vector<const char*> kValues = {
    "UI8(200)",
    "UI16(4660)",
    "UI32(305419896)",
    "UI64(1311768467463790320)",
    "I8(-100)",
    "I16(-4660)",
    "I32(-305419896)",
    "I64(-1311768467463790320)",
    "BOOL(True)",
    "FLOAT(1.5000)",
    "DOUBLE(-2.2500)",
    "STRING(Central)",
    "UUID(a3d1e733-06cb-4741-8570-15393e262402)",
    "E48ID(0a1b2c3d4e5f)",
    "MAC(001122334455)",
    "IP(192.168.1.10)",
};

std::vector<ComValue> ParsedValues()
{
  std::vector<ComValue> values;
  for (const char* text : kValues) {
    ComValue v{};
    EXPECT_GT(ComValue_Parse(text, &v), 0) << text;
    values.push_back(v);
  }
  return values;
}

std::string Joined(const std::vector<ComValue>& values)
{
  std::string out;
  for (const ComValue& v : values)
    out += std::string(out.empty() ? "" : " ") + ComValue_ToString(&v);
  return out;
}

Bytes RawOf(const std::vector<ComValue>& values)
{
  Bytes out;
  for (const ComValue& v : values) {
    uint8_t room[ComValue_DataSize + 4];
    const int n = ComValue_WriteToBuffer(&v, room, sizeof room);
    EXPECT_GT(n, 0) << ComValue_ToString(&v);
    if (n > 0) out.append(reinterpret_cast<const char*>(room), size_t(n));
  }
  return out;
}

// Raw forms carry no type: they are read in the order of kValues, as the series slots are.
std::vector<ComValue> ReadRaw(const Bytes& bytes)
{
  std::vector<ComValue> values;
  size_t at = 0;
  for (const ComValue& like : ParsedValues()) {
    ComValue v{};
    v.type = like.type;
    const int n = ComValue_ReadFromBuffer(&v, U8(bytes) + at, uint32_t(bytes.size() - at));
    if (n <= 0) {
      ADD_FAILURE() << "raw form of " << ComValue_ToString(&like) << " unreadable: " << n;
      break;
    }
    at += size_t(n);
    values.push_back(v);
  }
  EXPECT_EQ(at, bytes.size());
  return values;
}

Bytes WireOf(std::vector<ComValue> values)
{
  Buffer b{};
  EXPECT_EQ(Buffer_Allocate(&b, 16, 1), 0);
  for (ComValue& v : values)
    EXPECT_EQ(Buffer_AddComValue(&b, &v), 0);
  Bytes out(reinterpret_cast<const char*>(b.start), b.written);
  Buffer_Free(&b);
  return out;
}

std::vector<ComValue> ReadWire(const Bytes& bytes)
{
  Buffer b{};
  EXPECT_EQ(Buffer_Allocate(&b, uint32_t(bytes.size()), 1), 0);
  Buffer_AddBuffer(&b, U8(bytes), uint32_t(bytes.size()));
  std::vector<ComValue> values;
  for (;;) {
    ComValue v{};
    const int r = Buffer_ReadComValue(&b, &v);
    if (r == Buffer_ComValue_Empty) break;
    if (r != Buffer_ComValue_Ok) {
      ADD_FAILURE() << "wire form unreadable: " << r;
      break;
    }
    values.push_back(v);
  }
  Buffer_Free(&b);
  return values;
}

// ---- Integers of every width, both byte orders

struct Numbers {
  uint8_t u8 = 0xC8;
  int8_t i8 = -100;
  uint16_t u16 = 0x1234;
  int16_t i16 = -4660;
  uint32_t u24 = 0xABCDEF;
  uint32_t u32 = 0x12345678;
  int32_t i32 = -305419896;
  uint64_t u64 = 0x1234567890ABCDEFULL;
  int64_t i64 = -1311768467463790320LL;
};

Bytes NumbersBytes(const Numbers& n)
{
  uint8_t out[64] = {};
  uint8_t* p = out;
  p += Memory_UInt8ToBuffer(&n.u8, p);
  p += Memory_Int8ToBuffer(&n.i8, p);
  p += Memory_UInt16ToBuffer(&n.u16, p);
  p += Memory_Int16ToBuffer(&n.i16, p);
  p += Memory_UInt24ToBuffer(&n.u24, p);
  p += Memory_UInt32ToBuffer(&n.u32, p);
  p += Memory_Int32ToBuffer(&n.i32, p);
  p += Memory_UInt64ToBuffer(&n.u64, p);
  p += Memory_Int64ToBuffer(&n.i64, p);
  p += Memory_UInt16ToBufferLE(&n.u16, p);
  p += Memory_Int16ToBufferLE(&n.i16, p);
  p += Memory_UInt24ToBufferLE(&n.u24, p);
  p += Memory_UInt32ToBufferLE(&n.u32, p);
  p += Memory_Int32ToBufferLE(&n.i32, p);
  p += Memory_UInt64ToBufferLE(&n.u64, p);
  p += Memory_Int64ToBufferLE(&n.i64, p);
  return Bytes(reinterpret_cast<const char*>(out), size_t(p - out));
}

std::string DescribeNumbers(const Bytes& bytes)
{
  constexpr size_t kBigEndian = 33;
  if (bytes.size() < kBigEndian) return "short";
  Numbers n{};
  const uint8_t* p = U8(bytes);
  p += Memory_ParseUInt8(p, &n.u8);
  p += Memory_ParseInt8(p, &n.i8);
  p += Memory_ParseUInt16(p, &n.u16);
  p += Memory_ParseInt16(p, &n.i16);
  n.u24 = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];  // no 24-bit reader
  p += 3;
  p += Memory_ParseUInt32(p, &n.u32);
  p += Memory_ParseInt32(p, &n.i32);
  p += Memory_ParseUInt64(p, &n.u64);
  p += Memory_ParseInt64(p, &n.i64);
  char text[256];
  std::snprintf(text, sizeof text, "%u %d %u %d %u %u %d %llu %lld", n.u8, n.i8, n.u16, n.i16, n.u24, n.u32, n.i32,
                static_cast<unsigned long long>(n.u64), static_cast<long long>(n.i64));
  // The little-endian half repeats the numbers from the 16-bit ones on.
  return std::string(text) +
         (bytes.substr(kBigEndian) == NumbersBytes(n).substr(kBigEndian) ? " LE ok" : " LE differs");
}

// ---- Board settings record

const HardwareSettingsRecord kRecord{HardwareSettingsRecord_VERSION, 1767225600123ULL, 12, -1, "beta"};

Bytes RecordBytes(const HardwareSettingsRecord& r)
{
  Buffer b{};
  EXPECT_EQ(Buffer_Allocate(&b, 32, 1), 0);
  EXPECT_EQ(HardwareSettingsRecord_Write(&b, &r), 0);
  Bytes out(reinterpret_cast<const char*>(b.start), b.written);
  Buffer_Free(&b);
  return out;
}

std::string DescribeRecord(const Bytes& bytes)
{
  Buffer b{};
  EXPECT_EQ(Buffer_Allocate(&b, uint32_t(bytes.size()), 1), 0);
  Buffer_AddBuffer(&b, U8(bytes), uint32_t(bytes.size()));
  HardwareSettingsRecord r{};
  const int read = HardwareSettingsRecord_Read(&b, &r);
  Buffer_Free(&b);
  if (read != HardwareSettingsRecord_OK) return "unreadable " + std::to_string(read);
  return "v" + std::to_string(r.version) + " saved " + std::to_string(r.saveTime) + " channels " +
         std::to_string(r.channelCount) + " target " + std::to_string(r.fwTarget) + " release " + r.fwRelease;
}

// ---- Link frame

const Bytes kFrameBody = "\x01\x02\x03 board link \xfe\xff";

Bytes FrameBytes(const Bytes& body)
{
  uint8_t head[LinkFrame_HEADER_SIZE];
  LinkFrame_WriteHeader(head, LinkFrame_MARKER_DATA, uint16_t(body.size()));
  const uint16_t crc = crc16(LinkFrame_CRC_SEED, U8(body), body.size());
  uint8_t tail[2];
  Memory_UInt16ToBuffer(&crc, tail);
  return Bytes(reinterpret_cast<const char*>(head), sizeof head) + body + Bytes(reinterpret_cast<const char*>(tail), 2);
}

std::string DescribeFrame(const Bytes& bytes)
{
  LinkFrame_Reader reader{};
  static wComLinkBuffer buffer{};
  buffer = wComLinkBuffer{};
  for (size_t i = 0; i < bytes.size(); ++i) {
    const int r = LinkFrame_ReadByte(&reader, &buffer, U8(bytes)[i], ComMessage_MAX_SIZE);
    if (r < 0) return "refused " + std::to_string(r);
    if (r == LinkFrame_Read_FRAME)
      return "marker " + Hex(&buffer.marker, 1) + " body " + Hex(buffer.data + LinkFrame_HEADER_SIZE, buffer.length) +
             (i + 1 == bytes.size() ? "" : " trailing bytes");
  }
  return "no frame";
}

// ---- Ownership store file

Bytes OwnerTrustBytes()
{
  static const Bytes key(70, '\x4b'), cert(90, '\x43'), shares = "shares", rights = "rights: read";
  OwnerTrustStoreRecord r;
  OwnerTrust_Store_RecordDefault(&r);
  r.state = 2;
  r.sequence = 0x0102030405060708ULL;
  uuid_Parse(&r.ownerId, "5f0c2a8e-1b7d-4c3e-9a6f-0d1e2f3a4b5c");
  r.key = U8(key);
  r.keyLength = uint16_t(key.size());
  r.cert = U8(cert);
  r.certLength = uint16_t(cert.size());
  for (size_t i = 0; i < OwnerTrust_MODULE_STATE; ++i)
    r.moduleState[i] = uint8_t(i * 3);
  r.shares = U8(shares);
  r.sharesLength = uint16_t(shares.size());
  r.rights = U8(rights);
  r.rightsLength = uint16_t(rights.size());
  r.ownerCount = 1;
  r.owner0State = 2;
  std::vector<uint8_t> out(OwnerTrust_STORE_MAX);
  const int n = OwnerTrust_Store_Serialize(&r, out.data(), out.size());
  EXPECT_GT(n, 0);
  return n > 0 ? Bytes(reinterpret_cast<const char*>(out.data()), size_t(n)) : Bytes();
}

std::string DescribeOwnerTrust(const Bytes& bytes)
{
  OwnerTrustStoreRecord r;
  const int read = OwnerTrust_Store_Deserialize(&r, U8(bytes), bytes.size());
  if (read != 0) return "unreadable " + std::to_string(read);
  return "state " + std::to_string(r.state) + " seq " + std::to_string(r.sequence) + " owner " + r.ownerId.text +
         " key " + std::to_string(r.keyLength) + " cert " + std::to_string(r.certLength) + " module " +
         Hex(r.moduleState, 8) + " shares " + std::string(reinterpret_cast<const char*>(r.shares), r.sharesLength) +
         " rights " + std::string(reinterpret_cast<const char*>(r.rights), r.rightsLength) + " owners " +
         std::to_string(r.ownerCount);
}

Bytes RewriteOwnerTrust(const Bytes& bytes)
{
  OwnerTrustStoreRecord r;
  if (OwnerTrust_Store_Deserialize(&r, U8(bytes), bytes.size()) != 0) return "";
  std::vector<uint8_t> out(OwnerTrust_STORE_MAX);
  const int n = OwnerTrust_Store_Serialize(&r, out.data(), out.size());
  return n > 0 ? Bytes(reinterpret_cast<const char*>(out.data()), size_t(n)) : Bytes();
}

// ---- Key blobs: a self-signed public record and a plain private key

const char* const kKeyId = "0b9e7d3a-52c4-4f61-8a2d-6c1e0f4b7a95";

// Made once (key generation is random); the image is checked by reading and rewriting.
Bytes MakeKeys()
{
  ComPrivateKey priv{};
  ComPublicKey pub{};
  EXPECT_EQ(ComPrivateKey_Initialize(&priv, nullptr, 0), 0);
  EXPECT_EQ(ComPrivateKey_Generate(&priv, ComKey_Size_1024, kKeyId, ComKey_KeyType_Device), 0);
  EXPECT_EQ(ComPublicKey_Initialize(&pub, nullptr, 0), 0);
  EXPECT_EQ(ComPrivateKey_ExportPublicKey(&priv, &pub), 0);
  uint8_t signer[16];
  std::memcpy(signer, pub.id.bytes, 16);
  EXPECT_EQ(ComPublicKey_Sign(&pub, 1767225600000ULL, signer, priv.unlockedKey), 0);
  std::vector<uint8_t> out(8192);
  size_t publicLength = out.size();
  EXPECT_GT(ComPublicKey_ToBytes(&pub, out.data(), &publicLength), 0);
  size_t privateLength = out.size() - publicLength;
  EXPECT_GT(ComPrivateKey_ToBytes(&priv, out.data() + publicLength, &privateLength), 0);
  ComPublicKey_Dispose(&pub);
  ComPrivateKey_Dispose(&priv);
  return Bytes(reinterpret_cast<const char*>(out.data()), publicLength + privateLength);
}

// Reads both blobs; with rewrite, writes them again into *rewritten.
std::string ReadKeys(const Bytes& bytes, Bytes* rewritten)
{
  ComPublicKey pub{};
  ComPrivateKey priv{};
  EXPECT_EQ(ComPublicKey_Initialize(&pub, nullptr, 0), 0);
  EXPECT_EQ(ComPrivateKey_Initialize(&priv, nullptr, 0), 0);
  std::string text;
  size_t publicLength = bytes.size();
  const int p = ComPublicKey_FromBytes(&pub, U8(bytes), &publicLength);
  size_t privateLength = p > 0 ? bytes.size() - publicLength : 0;
  const int q = p > 0 ? ComPrivateKey_FromBytes(&priv, U8(bytes) + publicLength, &privateLength) : -100;
  if (p <= 0 || q <= 0) {
    text = "unreadable " + std::to_string(p) + " " + std::to_string(q);
  } else {
    const int verified = ComPublicKey_Verify(&pub, pub.key);
    text = "public v" + std::to_string(pub.version) + " " + pub.id.text + " type " + std::to_string(pub.keyType) +
           " size " + std::to_string(pub.keySize) + " time " + std::to_string(pub.time) + " verify " +
           std::to_string(verified) + (pub.isSelfSigned ? " self-signed" : "") + "; private " + priv.id.text +
           " type " + std::to_string(priv.keyType) + " size " + std::to_string(priv.keySize) +
           (ComPrivateKey_IsUnlocked(&priv) ? " unlocked" : " locked") +
           (publicLength + privateLength == bytes.size() ? "" : " trailing bytes");
    if (rewritten) {
      std::vector<uint8_t> out(8192);
      size_t a = out.size();
      size_t b = 0;
      if (ComPublicKey_ToBytes(&pub, out.data(), &a) > 0) {
        b = out.size() - a;
        if (ComPrivateKey_ToBytes(&priv, out.data() + a, &b) <= 0) b = 0;
      }
      *rewritten = Bytes(reinterpret_cast<const char*>(out.data()), a + b);
    }
  }
  ComPublicKey_Dispose(&pub);
  ComPrivateKey_Dispose(&priv);
  return text;
}

// ---- Time series: a linear FLOAT file laid down by the series fixture, and a ring of I32
// written through the series itself

constexpr uint64_t kStart = 1767225600000ULL;
const char* const kLinearUuid = "5f0c2a8e-1b7d-4c3e-9a6f-0d1e2f3a4b5c";
const char* const kRingUuid = "7c41d0e2-9a3b-4e85-b1f6-2d7a8c9e0f13";

Bytes LinearSeries()
{
  return vorn_test::FloatSeriesBytes(kLinearUuid, kStart, 60000,
                                     {1.5f, -2.25f, NAN, 1e10f, 0.0f, 3.0f, 4.0f, 5.0f, 6.5f});
}

// Runs body on the series opened from bytes (empty: a new file) in a temporary folder; the
// file's bytes afterwards.
Bytes WithSeries(const char* id, const Bytes& bytes, const std::function<void(TimeSeries*)>& body)
{
  vorn_test::TempRoot root;
  const std::string path = std::string("TS/") + id + ".ts";
  if (!bytes.empty()) {
    vorn_test::WriteFile(path, bytes);
  }
  TimeSeries series{};
  const int opened = TimeSeries_Initialize(&series, id);
  EXPECT_EQ(opened, bytes.empty() ? TimeSeries_OPEN_NEW : TimeSeries_OPEN_READ);
  if (opened < 0) return "";
  body(&series);
  TimeSeries_Dispose(&series);
  return vorn_test::ReadFile(path);
}

Bytes RingSeries()
{
  return WithSeries(kRingUuid, "", [](TimeSeries* s) {
    EXPECT_EQ(TimeSeries_Create(s, kStart, 1000, ComValue_Type_I32), 0);
    EXPECT_EQ(TimeSeries_SetCircular(s, 16, kStart), 0);
    EXPECT_EQ(TimeSeries_SetUnit(s, "kWh"), 0);
    EXPECT_EQ(TimeSeries_WriteHeader(s), 0);
    // 20 slots into a ring of 16: the first block is reused.
    for (int i = 0; i < 20; ++i) {
      if (i == 13) continue;
      ComValue v{};
      ComValue_Parse(("I32(" + std::to_string(i * -100000 + 7) + ")").c_str(), &v);
      uint64_t t = kStart + uint64_t(i) * 1000;
      EXPECT_EQ(TimeSeries_SetValue(s, &t, &v, 0), TimeSeries_SET_WRITTEN) << i;
    }
  });
}

std::string DescribeSeries(const char* id, const Bytes& bytes, int slots)
{
  std::string text;
  WithSeries(id, bytes, [&](TimeSeries* s) {
    text = "v" + std::to_string(s->version) + " start " + std::to_string(s->start) + " end " + std::to_string(s->end) +
           " interval " + std::to_string(s->interval) + " ring " + std::to_string(s->ringCapacity) + "/" +
           std::to_string(s->ringStart) + " type " + std::to_string(s->type) + " unit " +
           std::string(s->unit, strnlen(s->unit, TimeSeries_UNIT_SIZE)) + ":";
    for (int i = 0; i < slots; ++i) {
      uint64_t t = kStart + uint64_t(i) * s->interval;
      ComValue v{};
      const int r = TimeSeries_GetValue(s, &t, &v, TimeSeries_MODE_EXACT);
      text += " " + (r == TimeSeries_GET_FOUND ? std::string(ComValue_ToString(&v)) : std::to_string(r));
    }
  });
  return text;
}

// ---- EEPROM block store with the hardware file system on it

constexpr uint32_t kStoreSize = 64 * HardwareMemory_BLOCK_SIZE;

struct RamStore {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kStoreSize, 0);
  HardwareMemory memory{};
  HWFS fs{};
  RamStore() { HardwareMemory_Initialize(&memory, this, kStoreSize, Read, Write); }
  ~RamStore() { HWFS_Dispose(&fs); }
  static int Read(void* user, uint32_t address, uint8_t* destination, uint32_t length)
  {
    auto* s = static_cast<RamStore*>(user);
    if (address + length > s->bytes.size()) return -1;
    std::memcpy(destination, s->bytes.data() + address, length);
    return 0;
  }
  static int Write(void* user, uint32_t address, const uint8_t* source, uint32_t length)
  {
    auto* s = static_cast<RamStore*>(user);
    if (address + length > s->bytes.size()) return -1;
    std::memcpy(s->bytes.data() + address, source, length);
    return 0;
  }
};

// A channel record of 70 bytes: two chain blocks.
Bytes ChannelFile()
{
  Bytes b;
  for (int i = 0; i < 70; ++i)
    b += char(0xF0 ^ i);
  return b;
}

Bytes BoardStore()
{
  RamStore s;
  EXPECT_EQ(HardwareMemory_Format(&s.memory), 0);
  EXPECT_EQ(HWFS_Initialize(&s.fs, &s.memory), 0);
  EXPECT_EQ(HWFS_Format(&s.fs), 0);
  EXPECT_EQ(HWFS_MakeDir(&s.fs, Hardware_PIO_FOLDER), 0);
  const Bytes record = RecordBytes(kRecord), channel = ChannelFile();
  EXPECT_EQ(HWFS_Replace(&s.fs, Hardware_DEVICE_FILE, record.data(), uint32_t(record.size())), 0);
  EXPECT_EQ(HWFS_Replace(&s.fs, "/PIO/0.pio", channel.data(), uint32_t(channel.size())), 0);
  return Bytes(reinterpret_cast<const char*>(s.bytes.data()), s.bytes.size());
}

std::string HWFSFile(HWFS* fs, const char* path)
{
  const int h = HWFS_Open(fs, path, "r");
  if (h < 0) return std::string("missing: ") + HWFS_ErrorText(errno);
  std::string content(HWFS_GetSize(fs, h), '\0');
  const int n = HWFS_Read(fs, h, content.data(), uint32_t(content.size()));
  HWFS_Close(fs, h);
  if (n != int(content.size())) return "short read";
  return content;
}

std::string DescribeBoardStore(const Bytes& bytes)
{
  RamStore s;
  if (bytes.size() != kStoreSize) return "size " + std::to_string(bytes.size());
  std::memcpy(s.bytes.data(), bytes.data(), bytes.size());
  if (HWFS_Initialize(&s.fs, &s.memory) != 0) return std::string("unmounted: ") + HWFS_ErrorText(errno);
  const std::string channel = HWFSFile(&s.fs, "/PIO/0.pio");
  return "fs v" + std::to_string(s.fs.version) + " magic " + std::to_string(s.fs.magic) + " free blocks " +
         std::to_string(HardwareMemory_CountFreeBlocks(&s.memory)) +
         "; device: " + DescribeRecord(HWFSFile(&s.fs, Hardware_DEVICE_FILE)) +
         "; channel: " + Hex(channel.data(), channel.size());
}

// ---- The table

struct Image {
  const char* family;
  const char* file;
  std::function<Bytes()> make;  // this target's writing of the content
  bool madeOnce;                // make is random: checked by rewrite only
  std::function<std::string(const Bytes&)> describe;
  std::function<Bytes(const Bytes&)> rewrite;  // read and written again; none: make is compared
  std::string expected;
};

std::vector<Image> Images()
{
  const std::string valueTexts =
      "UI8(200) UI16(4660) UI32(305419896) UI64(1311768467463790320) I8(-100) I16(-4660) I32(-305419896) "
      "I64(-1311768467463790320) BOOL(True) FLOAT(1.50) DOUBLE(-2.2500) STRING(Central) "
      "UUID(a3d1e733-06cb-4741-8570-15393e262402) E48ID(0a1b2c3d4e5f) MAC(001122334455) IP(192.168.1.10)";
  return {
      {"value raw forms", "values.raw", [] { return RawOf(ParsedValues()); }, false,
       [](const Bytes& b) { return Joined(ReadRaw(b)); }, nullptr, valueTexts},
      {"value wire forms", "values.wire", [] { return WireOf(ParsedValues()); }, false,
       [](const Bytes& b) { return Joined(ReadWire(b)); }, nullptr,
       // the wire form of IP is its type code alone
       valueTexts.substr(0, valueTexts.rfind(' ')) + " IP(0.0.0.0)"},
      {"integers", "integers.bin", [] { return NumbersBytes(Numbers{}); }, false, DescribeNumbers, nullptr,
       "200 -100 4660 -4660 11259375 305419896 -305419896 1311768467294899695 -1311768467463790320 LE ok"},
      {"board record", "device.rec", [] { return RecordBytes(kRecord); }, false, DescribeRecord, nullptr,
       "v4 saved 1767225600123 channels 12 target -1 release beta"},
      {"link frame", "frame.bin", [] { return FrameBytes(kFrameBody); }, false, DescribeFrame, nullptr,
       "marker ff body 01020320626f617264206c696e6b20feff"},
      {"ownership store", "owner.trust", OwnerTrustBytes, false, DescribeOwnerTrust, RewriteOwnerTrust,
       "state 2 seq 72623859790382856 owner 5f0c2a8e-1b7d-4c3e-9a6f-0d1e2f3a4b5c key 70 cert 90 module "
       "000306090c0f1215 shares shares rights rights: read owners 1"},
      {"key blobs", "keys.bin", MakeKeys, true, [](const Bytes& b) { return ReadKeys(b, nullptr); },
       [](const Bytes& b) {
         Bytes out;
         ReadKeys(b, &out);
         return out;
       },
       std::string("public v3 ") + kKeyId + " type 1 size 1 time 1767225600000 verify 0 self-signed; private " +
           kKeyId + " type 1 size 1 unlocked"},
      {"linear series", "linear.ts", LinearSeries, false,
       [](const Bytes& b) { return DescribeSeries(kLinearUuid, b, 10); }, nullptr,
       "v3 start 1767225600000 end 1767226560000 interval 60000 ring 0/0 type 10 unit : FLOAT(1.50) FLOAT(-2.25) -3 "
       "FLOAT(10000000000.00) FLOAT(0.00) FLOAT(3.00) FLOAT(4.00) FLOAT(5.00) FLOAT(6.50) -3"},
      {"ring series", "ring.ts", RingSeries, false, [](const Bytes& b) { return DescribeSeries(kRingUuid, b, 20); },
       nullptr,
       "v3 start 1767225608000 end 1767225624000 interval 1000 ring 16/1 type 7 unit kWh: -4 -4 -4 -4 -4 -4 -4 -4 "
       "I32(-799993) I32(-899993) I32(-999993) I32(-1099993) I32(-1199993) -3 I32(-1399993) I32(-1499993) "
       "I32(-1599993) I32(-1699993) I32(-1799993) I32(-1899993)"},
      {"board store", "hardware.dat", BoardStore, false, DescribeBoardStore, nullptr,
       "fs v1 magic 1448038990 free blocks 18; device: v4 saved 1767225600123 channels 12 target -1 release beta; "
       "channel: f0f1f2f3f4f5f6f7f8f9fafbfcfdfeffe0e1e2e3e4e5e6e7e8e9eaebecedeeefd0d1d2d3d4d5d6d7d8d9dadbdcdddedfc0c1c2"
       "c3c4c5c6c7c8c9cacbcccdcecfb0b1b2b3b4b5"},
  };
}

class StoredImages : public ::testing::TestWithParam<size_t> {};

TEST_P(StoredImages, ReadAndWrittenAlike)
{
  const Image image = Images()[GetParam()];
  SCOPED_TRACE(image.family);
  const std::string path = kData + image.file;
  if (std::getenv("VORN_WRITE_IMAGES")) vorn_test::WriteFile(path, image.make());
  ASSERT_TRUE(vorn_test::Exists(path)) << path;
  const Bytes stored = vorn_test::ReadFile(path);
  EXPECT_EQ(image.describe(stored), image.expected);
  if (image.rewrite) {
    const Bytes again = image.rewrite(stored);
    EXPECT_EQ(Hex(again.data(), again.size()), Hex(stored.data(), stored.size()));
  }
  if (!image.madeOnce) {
    const Bytes made = image.make();
    EXPECT_EQ(Hex(made.data(), made.size()), Hex(stored.data(), stored.size()));
  }
}

INSTANTIATE_TEST_SUITE_P(Families, StoredImages, ::testing::Range(size_t(0), Images().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           std::string name = Images()[info.param].file;
                           for (char& c : name)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
