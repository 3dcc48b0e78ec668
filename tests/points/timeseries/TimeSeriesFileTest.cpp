// Series files: header, slot addressing, every value type, the write order, linear growth,
// the ring, version-2 headers and damaged files.
#include "Libs/TimeSeries/TimeSeries.h"

#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/Platform.h"
#include "Libs/Settings.h"
#include "Libs/TimeSeries/TimeSeriesMeta.h"
#include "LogCapture.h"
#include "SeriesFixtures.h"
#include "SyncRecorder.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

using namespace series_test;
using vorn_test::Exists;
using vorn_test::ReadFile;
using vorn_test::WriteFile;

namespace {

constexpr uint64_t kSecond = 1000;

class TimeSeriesFileTest : public ::testing::Test {
protected:
  vorn_test::TempRoot root;
  vorn_test::ManualClock clock{static_cast<int64_t>(kDay + 10 * kHour + 450000)};  // 10:07:30
  TimeSeries series{};
  bool opened = false;

  int Open(const char* uuidText = kUuid)
  {
    if (opened) TimeSeries_Dispose(&series);
    const int result = TimeSeries_Initialize(&series, uuidText);
    opened = result >= 0;
    return result;
  }
  void TearDown() override
  {
    if (opened) TimeSeries_Dispose(&series);
    sync_recorder::Listen(nullptr, nullptr);
  }
  // A fresh linear series of the type, one slot per second from kDay.
  void Linear(uint8_t type, uint64_t interval = kSecond)
  {
    if (opened) TimeSeries_Dispose(&series);
    opened = false;
    File_Remove(SeriesPath().c_str());
    ASSERT_EQ(Open(), TimeSeries_OPEN_NEW);
    ASSERT_EQ(TimeSeries_Create(&series, kDay, interval, type), 0);
  }
  int Set(uint64_t slot, const ComValue& value, uint8_t force = 0)
  {
    uint64_t t = series.start + slot * series.interval;
    return TimeSeries_SetValue(&series, &t, &value, force);
  }
  // The result of reading the time; the value and the found time through the outs.
  int Get(uint64_t t, ComValue* value, uint8_t mode = TimeSeries_MODE_EXACT, uint64_t* found = nullptr)
  {
    const int result = TimeSeries_GetValue(&series, &t, value, mode);
    if (found) *found = t;
    return result;
  }
  std::string File() const { return ReadFile(SeriesPath()); }
  // From now on probe.seen gets the series' data after the header at each sync of its file.
  void RecordDataAtSyncs()
  {
    probe = {fileno(series.file.file), {}};
    sync_recorder::Listen(
        [](int fd, void* context) {
          auto* p = static_cast<Probe*>(context);
          if (fd == p->fd) p->seen.push_back(ReadFile(SeriesPath()).substr(68));
        },
        &probe);
  }
  struct Probe {
    int fd = -1;
    std::vector<std::string> seen;  // the data at each sync
  } probe;
};

TEST_F(TimeSeriesFileTest, CreateRoundsTheStartDownAndFindsTheSlotOfAnyTimeInIt)
{
  ASSERT_EQ(Open(), TimeSeries_OPEN_NEW);
  ASSERT_EQ(TimeSeries_Create(&series, 0, 900000, ComValue_Type_UI16), 0);
  const uint64_t tenOClock = kDay + 10 * kHour;
  EXPECT_EQ(series.start, tenOClock);
  ComValue value = Value("UI16(4242)");
  uint64_t now = 0;
  EXPECT_EQ(TimeSeries_SetValue(&series, &now, &value, 0), TimeSeries_SET_WRITTEN);
  EXPECT_EQ(now, tenOClock);

  ComValue out{};
  uint64_t found = 0;
  EXPECT_EQ(Get(tenOClock + 900000 - 1, &out, TimeSeries_MODE_EXACT, &found), TimeSeries_GET_FOUND);
  EXPECT_EQ(found, tenOClock);
  EXPECT_EQ(ComValue_Compare(&out, &value), 0);
  EXPECT_EQ(TimeSeries_GetEndTime(&series), tenOClock + 8 * 900000);

  // The header as laid out, with its CRC over bytes 1..65, then one block of 8 UI16 slots.
  const std::string file = File();
  ASSERT_EQ(file.size(), 68u + 16 + 2);
  const std::string expected =
      HeaderBytes({.start = tenOClock, .end = tenOClock, .interval = 900000, .type = ComValue_Type_UI16});
  EXPECT_EQ(file.substr(0, 68), expected);
  EXPECT_EQ(file.substr(68, 2), std::string("\x10\x92", 2));
  EXPECT_EQ(ByteAt(file, 68 + 16), 0x01);  // valid bit of slot 0
  EXPECT_EQ(ByteAt(file, 68 + 17), 0x00);  // second bits

  ASSERT_EQ(Open(), TimeSeries_OPEN_READ);
  EXPECT_EQ(series.version, 3);
  EXPECT_EQ(series.start, tenOClock);
  EXPECT_EQ(series.interval, 900000u);
  EXPECT_EQ(series.type, ComValue_Type_UI16);
  EXPECT_EQ(series.dataOffset, 68u);
  EXPECT_EQ(Get(tenOClock, &out), TimeSeries_GET_FOUND);
}

// Each type in its slot width, next to a neighbour that must survive it.
TEST_F(TimeSeriesFileTest, EveryTypeRoundTripsInItsSlotWidth)
{
  for (uint8_t type = ComValue_Type_NONE; type < ComValue_TypeCount; ++type) {
    SCOPED_TRACE(ComValue_Type_ToString(type));
    Linear(type);
    ComValue first{}, second{};
    switch (type) {
      case ComValue_Type_STRING:
        ComValue_SetString(&first, "first", 0);
        ComValue_SetString(&second, "second", 0);
        break;
      case ComValue_Type_BUFFER:
        first.type = second.type = ComValue_Type_BUFFER;
        first.length = 3;
        std::memcpy(first.data, "\x01\x02\x03", 3);
        second.length = 16;
        std::memset(second.data, 0xAB, 16);
        break;
      case ComValue_Type_BOOL:
        first = Value("BOOL(True)");
        second = Value("BOOL(False)");
        break;
      default:
        ComValue_Randomize(&first, type);
        ComValue_Randomize(&second, type);
        ComValue_GetSize(&first);
        ComValue_GetSize(&second);
    }
    ASSERT_EQ(Set(1, first), TimeSeries_SET_WRITTEN);
    ASSERT_EQ(Set(2, second), TimeSeries_SET_WRITTEN);
    const uint32_t bits = static_cast<uint32_t>(ComValue_GetBitSize(type));
    EXPECT_EQ(File().size(), 68u + bits + 2);
    EXPECT_EQ(ByteAt(File(), 68 + bits), 0x06);
    ComValue out{};
    ASSERT_EQ(Get(kDay + kSecond, &out), TimeSeries_GET_FOUND);
    EXPECT_EQ(out.type, type);
    EXPECT_EQ(ComValue_Compare(&out, &first), 0) << ComValue_ToString(&out);
    ASSERT_EQ(Get(kDay + 2 * kSecond, &out), TimeSeries_GET_FOUND);
    EXPECT_EQ(ComValue_Compare(&out, &second), 0) << ComValue_ToString(&out);
    EXPECT_EQ(Get(kDay, &out), TimeSeries_GET_EMPTY);
  }
}

// A STRING keeps 127 bytes and a NUL, a BUFFER 16 bytes; the next slot and the block's
// bitmap bytes stay as they were.
TEST_F(TimeSeriesFileTest, LongStringsAndBuffersAreCutToTheirSlots)
{
  struct Case {
    uint8_t type;
    uint32_t slot;  // bytes
  };
  for (const Case c : {Case{ComValue_Type_STRING, 128}, Case{ComValue_Type_BUFFER, 17}}) {
    SCOPED_TRACE(ComValue_Type_ToString(c.type));
    Linear(c.type);
    ComValue neighbour{}, longValue{};
    if (c.type == ComValue_Type_STRING) {
      ComValue_SetString(&neighbour, "next", 0);
      ComValue_SetString(&longValue, std::string(128, 'x').c_str(), 0);
    } else {
      neighbour.type = longValue.type = ComValue_Type_BUFFER;
      neighbour.length = 1;
      neighbour.data[0] = 0x5A;
      longValue.length = 40;
      for (int i = 0; i < 40; ++i)
        longValue.data[i] = static_cast<uint8_t>(i + 1);
    }
    ASSERT_EQ(Set(7, neighbour), TimeSeries_SET_WRITTEN);
    ASSERT_EQ(Set(6, longValue), TimeSeries_SET_WRITTEN);
    const std::string file = File();
    const size_t slot6 = 68 + 6 * c.slot;
    if (c.type == ComValue_Type_STRING) {
      EXPECT_EQ(file.substr(slot6, 128), std::string(127, 'x') + '\0');
    } else {
      EXPECT_EQ(ByteAt(file, slot6), 16);
      EXPECT_EQ(ByteAt(file, slot6 + 16), 16);
    }
    EXPECT_EQ(ByteAt(file, 68 + 8 * c.slot), 0xC0);  // valid bits of slots 6 and 7 only
    ComValue out{};
    ASSERT_EQ(Get(kDay + 7 * kSecond, &out), TimeSeries_GET_FOUND);
    EXPECT_EQ(ComValue_Compare(&out, &neighbour), 0);
    ASSERT_EQ(Get(kDay + 6 * kSecond, &out), TimeSeries_GET_FOUND);
    if (c.type == ComValue_Type_STRING) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data)), std::string(127, 'x'));
    } else {
      EXPECT_EQ(out.length, 16);
      EXPECT_EQ(out.data[15], 16);
    }
    // Offering the long value again finds it equal to what the slot keeps.
    EXPECT_EQ(Set(6, longValue, 1), TimeSeries_SET_EQUAL);
  }
}

TEST_F(TimeSeriesFileTest, BoolSlotsShareOneByteAndKeepEachOther)
{
  Linear(ComValue_Type_BOOL);
  const ComValue on = Value("BOOL(True)"), off = Value("BOOL(False)");
  ASSERT_EQ(Set(0, on), TimeSeries_SET_WRITTEN);
  ASSERT_EQ(Set(3, on), TimeSeries_SET_WRITTEN);
  ASSERT_EQ(Set(5, off), TimeSeries_SET_WRITTEN);
  EXPECT_EQ(File().substr(68), std::string("\x09\x29\x00", 3));
  ASSERT_EQ(Set(3, off, 1), TimeSeries_SET_WRITTEN);
  EXPECT_EQ(Set(5, off, 1), TimeSeries_SET_EQUAL);
  EXPECT_EQ(File().substr(68), std::string("\x01\x29\x00", 3));
  ComValue out{};
  ASSERT_EQ(Get(kDay, &out), TimeSeries_GET_FOUND);
  EXPECT_EQ(out.data[0], 1);
  ASSERT_EQ(Get(kDay + 3 * kSecond, &out), TimeSeries_GET_FOUND);
  EXPECT_EQ(out.data[0], 0);
}

TEST_F(TimeSeriesFileTest, SetValueResults)
{
  Linear(ComValue_Type_FLOAT);
  const ComValue value = Value("FLOAT(1.5)");
  uint64_t t = kDay + 4 * kSecond + 321;
  EXPECT_EQ(TimeSeries_SetValue(&series, &t, &value, 0), TimeSeries_SET_WRITTEN);
  EXPECT_EQ(t, kDay + 4 * kSecond);

  // Mark the slot's second bit: a slot that is written clears it, one that is not keeps it.
  std::string file = File();
  const size_t secondByte = 68 + 32 + 1;
  file[secondByte] = '\xFF';
  WriteFile(SeriesPath(), file);

  struct Case {
    const char* name;
    ComValue value;
    uint64_t time;
    uint8_t force;
    int result;
    bool written;
  };
  const Case cases[] = {
      {"kept without force", Value("FLOAT(9)"), kDay + 4 * kSecond + 999, 0, TimeSeries_SET_KEPT, false},
      {"equal with force", Value("FLOAT(1.5)"), kDay + 4 * kSecond, 1, TimeSeries_SET_EQUAL, false},
      {"within the float tolerance", Value("FLOAT(1.505)"), kDay + 4 * kSecond, 1, TimeSeries_SET_EQUAL, false},
      {"other type", Value("I32(3)"), kDay + 4 * kSecond, 1, TimeSeries_SET_TYPE, false},
      {"before the start", Value("FLOAT(3)"), kDay - 1, 1, TimeSeries_SET_OUTSIDE, false},
      {"a double becomes a float", Value("DOUBLE(2.25)"), kDay + 4 * kSecond, 1, TimeSeries_SET_WRITTEN, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = File();
    uint64_t time = c.time;
    EXPECT_EQ(TimeSeries_SetValue(&series, &time, &c.value, c.force), c.result);
    if (c.result >= 0) {
      EXPECT_EQ(time, kDay + 4 * kSecond);
    } else {
      EXPECT_EQ(time, c.time);
    }
    if (!c.written) {
      EXPECT_EQ(File(), before);
    }
  }
  EXPECT_EQ(ByteAt(File(), secondByte), 0xEF);
  ComValue out{};
  ASSERT_EQ(Get(kDay + 4 * kSecond, &out), TimeSeries_GET_FOUND);
  EXPECT_EQ(out.type, ComValue_Type_FLOAT);
  EXPECT_FLOAT_EQ(ComValue_ToFloat(&out), 2.25f);

  // A DOUBLE series takes a FLOAT as DOUBLE.
  Linear(ComValue_Type_DOUBLE);
  const ComValue single = Value("FLOAT(0.5)");
  EXPECT_EQ(Set(0, single), TimeSeries_SET_WRITTEN);
  ASSERT_EQ(Get(kDay, &out), TimeSeries_GET_FOUND);
  EXPECT_EQ(out.type, ComValue_Type_DOUBLE);
  EXPECT_DOUBLE_EQ(ComValue_ToDouble(&out), 0.5);

  // A type code beyond 17 cannot be stored or read.
  vorn_test::LogCapture log;
  series.type = 99;
  ComValue unknown{};
  unknown.type = 99;
  EXPECT_EQ(Set(0, unknown), TimeSeries_SET_BAD_TYPE);
  EXPECT_EQ(Get(kDay, &out), TimeSeries_GET_BAD_TYPE);
  TimeSeries_Print(&series);
  EXPECT_TRUE(log.has("type: UNKNOWN!"));
}

// Value, second byte, valid byte: each on storage before the next, so a slot turns valid
// only once its value is synced.
TEST_F(TimeSeriesFileTest, SlotWritesValueThenSecondByteThenValidByteEachSynced)
{
  Linear(ComValue_Type_UI32);
  ASSERT_EQ(Set(0, Value("UI32(1)")), TimeSeries_SET_WRITTEN);
  std::string file = File();
  file[68 + 32 + 1] = '\xFF';
  WriteFile(SeriesPath(), file);

  struct Snapshot {
    std::string value;
    uint8_t valid, second;
  };
  struct Probe {
    int fd;
    std::vector<Snapshot> seen;
  } probe{fileno(series.file.file), {}};
  sync_recorder::Listen(
      [](int fd, void* context) {
        auto* p = static_cast<Probe*>(context);
        if (fd != p->fd) return;
        char bytes[22] = {};
        ASSERT_EQ(pread(fd, bytes, sizeof(bytes), 68 + 12), 22);  // slot 3 up to the second byte
        p->seen.push_back(
            {std::string(bytes, 4), static_cast<uint8_t>(bytes[20] & 0x08), static_cast<uint8_t>(bytes[21] & 0x08)});
      },
      &probe);
  ASSERT_EQ(Set(3, Value("UI32(305419896)")), TimeSeries_SET_WRITTEN);
  sync_recorder::Listen(nullptr, nullptr);

  const std::string value("\x12\x34\x56\x78", 4);
  ASSERT_EQ(probe.seen.size(), 3u);
  EXPECT_EQ(probe.seen[0].value, value);
  EXPECT_EQ(probe.seen[0].valid, 0);
  EXPECT_EQ(probe.seen[0].second, 0x08);
  EXPECT_EQ(probe.seen[1].value, value);
  EXPECT_EQ(probe.seen[1].valid, 0);
  EXPECT_EQ(probe.seen[1].second, 0);
  EXPECT_EQ(probe.seen[2].valid, 0x08);
  EXPECT_EQ(probe.seen[2].second, 0);
}

// Values of many slots are written unmarked, synced once, then marked block by block in slot
// order, so the slots marked at any sync are a prefix of those written.
TEST_F(TimeSeriesFileTest, WrittenValuesAreSyncedOnceThenMarkedBlockByBlock)
{
  Linear(ComValue_Type_UI32);
  std::string file = File();
  file.resize(68 + 34);
  file[68 + 33] = '\xFF';  // block 0's second bits
  WriteFile(SeriesPath(), file);
  ASSERT_EQ(Open(), TimeSeries_OPEN_READ);

  RecordDataAtSyncs();
  const std::vector<uint64_t> slots{3, 5, 8, 9, 17};
  std::vector<uint64_t> times;
  for (const uint64_t slot : slots) {
    uint64_t t = kDay + slot * kSecond + 300;
    const ComValue value = Value(("UI32(" + std::to_string(1000 + slot) + ")").c_str());
    ASSERT_EQ(TimeSeries_WriteValue(&series, &t, &value, 1), TimeSeries_SET_WRITTEN);
    EXPECT_EQ(t, kDay + slot * kSecond) << "the slot's start";
    times.push_back(t);
    ComValue out{};
    EXPECT_EQ(Get(t, &out), TimeSeries_GET_EMPTY) << "not stored before it is marked";
  }
  EXPECT_TRUE(probe.seen.empty()) << "no sync per value";
  EXPECT_EQ(TimeSeries_MarkStored(&series, times.data(), static_cast<int>(times.size())), 5);
  sync_recorder::Listen(nullptr, nullptr);

  // Valid and second bytes of blocks 0, 1 and 2 at each sync (zero beyond the file's end):
  // values first, then one block a sync.
  const auto flags = [](const std::string& data, int block) {
    const auto at = [&](size_t i) { return i < data.size() ? static_cast<int>(ByteAt(data, i)) : 0; };
    return std::make_pair(at(block * 34 + 32), at(block * 34 + 33));
  };
  const std::vector<std::array<std::pair<int, int>, 3>> expected{
      {{{0x00, 0xFF}, {0x00, 0x00}, {0x00, 0x00}}},
      {{{0x28, 0xD7}, {0x00, 0x00}, {0x00, 0x00}}},
      {{{0x28, 0xD7}, {0x03, 0x00}, {0x00, 0x00}}},
      {{{0x28, 0xD7}, {0x03, 0x00}, {0x02, 0x00}}},
  };
  ASSERT_EQ(probe.seen.size(), expected.size());
  for (size_t sync = 0; sync < expected.size(); ++sync) {
    SCOPED_TRACE(sync);
    // The last block is whole once its flags are written.
    ASSERT_EQ(probe.seen[sync].size(), sync + 1 < expected.size() ? 2u * 34 + 8 : 3u * 34);
    for (int block = 0; block < 3; ++block)
      EXPECT_EQ(flags(probe.seen[sync], block), expected[sync][static_cast<size_t>(block)]) << block;
  }
  EXPECT_EQ(probe.seen[0].substr(2 * 34 + 4, 4), std::string("\x00\x00\x03\xF9", 4)) << "slot 17's value synced first";
  for (const uint64_t slot : slots) {
    ComValue out{};
    ASSERT_EQ(Get(kDay + slot * kSecond, &out), TimeSeries_GET_FOUND) << slot;
    EXPECT_EQ(ComValue_ToUInt32(&out), 1000 + slot);
  }

  // Marking stops at the first time the series cannot address.
  const uint64_t past[] = {kDay + 20 * kSecond, kDay - kSecond, kDay + 21 * kSecond};
  EXPECT_EQ(TimeSeries_MarkStored(&series, past, 3), 1);

  // BOOL slots written unmarked in one block keep each other's bits.
  Linear(ComValue_Type_BOOL);
  const bool bits[] = {true, true, false, true};
  std::vector<uint64_t> boolTimes;
  for (uint64_t slot = 0; slot < 4; ++slot) {
    uint64_t t = kDay + slot * kSecond;
    const ComValue value = Value(bits[slot] ? "BOOL(True)" : "BOOL(False)");
    ASSERT_EQ(TimeSeries_WriteValue(&series, &t, &value, 1), TimeSeries_SET_WRITTEN);
    boolTimes.push_back(t);
  }
  ASSERT_EQ(TimeSeries_MarkStored(&series, boolTimes.data(), 4), 4);
  for (uint64_t slot = 0; slot < 4; ++slot) {
    ComValue out{};
    ASSERT_EQ(Get(kDay + slot * kSecond, &out), TimeSeries_GET_FOUND);
    EXPECT_EQ(ComValue_ToBool(&out) != 0, bits[slot]) << slot;
  }
}

// TimeSeries_StoreValues of the values at the times: the slots stored, *failure as given.
int StoreAll(TimeSeries* series, const std::vector<uint64_t>& times, const std::vector<ComValue>& values, int* failure)
{
  return TimeSeries_StoreValues(
      series, times.data(), static_cast<int>(times.size()),
      [](void* context, int index, ComValue* value) {
        *value = (*static_cast<const std::vector<ComValue>*>(context))[static_cast<size_t>(index)];
      },
      const_cast<std::vector<ComValue>*>(&values), failure);
}

// Values of many slots in one call: all written and synced before any valid byte, then one
// block a sync in slot order. The bytes the values pass over (slots not written, the flags of
// the blocks between) keep what the file held, also bytes another record of the file wrote
// past the end this one knew.
TEST_F(TimeSeriesFileTest, StoredValuesAreSyncedOnceThenMarkedAndTheBytesBetweenKept)
{
  Linear(ComValue_Type_UI32);
  std::string file = File();
  file.resize(68 + 2 * 34);
  const std::string seven("\x00\x00\x00\x07", 4);
  file.replace(68 + 4, 4, seven);                // slot 1: 7, valid
  file.replace(68 + 16, 4, "\xAB\xAB\xAB\xAB");  // slot 4: bytes, not valid
  file[68 + 32] = '\x02';
  file[68 + 33] = '\xFF';                            // block 0's second bits
  file.replace(68 + 34 + 8, 4, "\xCD\xCD\xCD\xCD");  // slot 10: bytes, not valid
  WriteFile(SeriesPath(), file);
  ASSERT_EQ(Open(), TimeSeries_OPEN_READ);

  // Another record of the file stores slot 19, past the end this one knows.
  TimeSeries other{};
  ASSERT_EQ(TimeSeries_Initialize(&other, kUuid), TimeSeries_OPEN_READ);
  uint64_t at19 = kDay + 19 * kSecond;
  const ComValue nineteen = Value("UI32(19)");
  ASSERT_EQ(TimeSeries_SetValue(&other, &at19, &nineteen, 0), TimeSeries_SET_WRITTEN);
  TimeSeries_Dispose(&other);
  ASSERT_EQ(series.file.size, 68u + 2 * 34);

  RecordDataAtSyncs();
  const std::vector<uint64_t> slots{3, 5, 8, 9, 17, 21};
  std::vector<uint64_t> times;
  std::vector<ComValue> values;
  for (const uint64_t slot : slots) {
    times.push_back(kDay + slot * kSecond);
    values.push_back(Value(("UI32(" + std::to_string(1000 + slot) + ")").c_str()));
  }
  int failure = 99;
  EXPECT_EQ(StoreAll(&series, times, values, &failure), 6);
  EXPECT_EQ(failure, 99) << "untouched when all are stored";
  sync_recorder::Listen(nullptr, nullptr);

  // The data when the values were synced: theirs in place, every other byte as it was.
  std::string expected = file.substr(68);
  expected.resize(3 * 34);
  expected.replace(2 * 34 + 12, 4, std::string("\x00\x00\x00\x13", 4));  // slot 19
  expected[2 * 34 + 32] = '\x08';
  for (const uint64_t slot : slots) {
    const uint32_t v = static_cast<uint32_t>(1000 + slot);
    const char bytes[] = {0, 0, static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
    expected.replace((slot / 8) * 34 + (slot % 8) * 4, 4, bytes, 4);
  }
  ASSERT_EQ(probe.seen.size(), 4u) << "the values, then blocks 0, 1 and 2";
  EXPECT_EQ(probe.seen[0], expected);
  const std::vector<std::array<std::pair<int, int>, 3>> flags{
      {{{0x02, 0xFF}, {0x00, 0x00}, {0x08, 0x00}}},
      {{{0x2A, 0xD7}, {0x00, 0x00}, {0x08, 0x00}}},
      {{{0x2A, 0xD7}, {0x03, 0x00}, {0x08, 0x00}}},
      {{{0x2A, 0xD7}, {0x03, 0x00}, {0x2A, 0x00}}},
  };
  for (size_t sync = 0; sync < flags.size(); ++sync) {
    SCOPED_TRACE(sync);
    for (size_t block = 0; block < 3; ++block)
      EXPECT_EQ(std::make_pair(static_cast<int>(ByteAt(probe.seen[sync], block * 34 + 32)),
                               static_cast<int>(ByteAt(probe.seen[sync], block * 34 + 33))),
                flags[sync][block])
          << block;
  }
  for (const uint64_t slot : {1, 3, 5, 8, 9, 17, 19, 21}) {
    ComValue out{};
    ASSERT_EQ(Get(kDay + slot * kSecond, &out), TimeSeries_GET_FOUND) << slot;
    EXPECT_EQ(ComValue_ToUInt32(&out), slot == 1 ? 7u : slot == 19 ? 19u : 1000 + slot) << slot;
  }
  ComValue out{};
  EXPECT_EQ(Get(kDay + 4 * kSecond, &out), TimeSeries_GET_EMPTY);
}

// A slot that cannot be stored ends the call: the slots before it are stored and marked, it
// and those after stay empty, and its result says why.
TEST_F(TimeSeriesFileTest, StoringValuesStopsAtTheFirstSlotThatCannotBeStored)
{
  struct Case {
    const char* name;
    uint64_t third;     // the third time
    const char* value;  // the third value
    bool diskRefuses;
    int stored;
    int failure;
  } cases[] = {
      {"all stored", kDay + 4 * kSecond, "UI32(4)", false, 4, 99},
      {"a value of another type", kDay + 4 * kSecond, "I8(4)", false, 2, TimeSeries_SET_TYPE},
      {"a time before the start", kDay - kSecond, "UI32(4)", false, 2, TimeSeries_SET_OUTSIDE},
      {"a time past the fill cap", kDay + 1000000 * kSecond, "UI32(4)", false, 2, TimeSeries_SET_OUTSIDE},
      {"a disk that takes nothing", kDay + 4 * kSecond, "UI32(4)", true, 0, TimeSeries_SET_WRITE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Linear(ComValue_Type_UI32);
    if (c.diskRefuses) {
      const int full = open("/dev/full", O_RDWR);
      ASSERT_GE(full, 0);
      ASSERT_GE(dup2(full, fileno(series.file.file)), 0);
      close(full);
    }
    const std::vector<uint64_t> times{kDay + 2 * kSecond, kDay + 3 * kSecond, c.third, kDay + 12 * kSecond};
    const std::vector<ComValue> values{Value("UI32(2)"), Value("UI32(3)"), Value(c.value), Value("UI32(12)")};
    int failure = 99;
    EXPECT_EQ(StoreAll(&series, times, values, &failure), c.stored);
    EXPECT_EQ(failure, c.failure);
    if (c.diskRefuses) {
      ASSERT_EQ(Open(), TimeSeries_OPEN_READ);
    }
    for (size_t i = 0; i < times.size(); ++i) {
      ComValue out{};
      const int got = Get(times[i], &out);
      EXPECT_EQ(got == TimeSeries_GET_FOUND, static_cast<int>(i) < c.stored) << i;
    }
  }
}

// Times out of order are all stored, and a slot stored before that lies between them keeps
// its value.
TEST_F(TimeSeriesFileTest, StoringValuesOutOfOrderKeepsTheSlotsBetween)
{
  Linear(ComValue_Type_UI32);
  ASSERT_EQ(Set(4, Value("UI32(44)")), TimeSeries_SET_WRITTEN);
  const std::vector<uint64_t> slots{2, 6, 3, 1, 12};
  std::vector<uint64_t> times;
  std::vector<ComValue> values;
  for (const uint64_t slot : slots) {
    times.push_back(kDay + slot * kSecond);
    values.push_back(Value(("UI32(" + std::to_string(slot) + ")").c_str()));
  }
  ASSERT_EQ(StoreAll(&series, times, values, nullptr), 5);
  for (const uint64_t slot : {1, 2, 3, 4, 6, 12}) {
    ComValue out{};
    ASSERT_EQ(Get(kDay + slot * kSecond, &out), TimeSeries_GET_FOUND) << slot;
    EXPECT_EQ(ComValue_ToUInt32(&out), slot == 4 ? 44u : slot) << slot;
  }
}

// BOOL values share a byte with the block's other slots, stored or not; a ring moves on while
// one call wraps it.
TEST_F(TimeSeriesFileTest, StoredBoolsKeepTheirBlockAndARingWrapsInOneCall)
{
  Linear(ComValue_Type_BOOL);
  ASSERT_EQ(Set(0, Value("BOOL(True)")), TimeSeries_SET_WRITTEN);
  const std::vector<uint64_t> boolTimes{kDay + 1 * kSecond, kDay + 2 * kSecond, kDay + 5 * kSecond};
  const std::vector<ComValue> bools{Value("BOOL(True)"), Value("BOOL(False)"), Value("BOOL(True)")};
  ASSERT_EQ(StoreAll(&series, boolTimes, bools, nullptr), 3);
  EXPECT_EQ(File().substr(68), std::string("\x23\x27\x00", 3));

  Linear(ComValue_Type_UI16);
  ASSERT_EQ(TimeSeries_SetCircular(&series, 16, kDay), 0);
  std::vector<uint64_t> times;
  std::vector<ComValue> values;
  for (uint64_t slot = 4; slot < 21; ++slot) {
    times.push_back(kDay + slot * kSecond);
    values.push_back(Value(("UI16(" + std::to_string(100 + slot) + ")").c_str()));
  }
  ASSERT_EQ(StoreAll(&series, std::vector<uint64_t>(times.begin(), times.begin() + 8),
                     std::vector<ComValue>(values.begin(), values.begin() + 8), nullptr),
            8);
  // Slots 12 to 20: block 0 is reused from slot 16 on.
  ASSERT_EQ(StoreAll(&series, std::vector<uint64_t>(times.begin() + 8, times.end()),
                     std::vector<ComValue>(values.begin() + 8, values.end()), nullptr),
            9);
  EXPECT_EQ(series.start, kDay + 8 * kSecond);
  ComValue out{};
  for (uint64_t slot = 8; slot < 21; ++slot) {
    ASSERT_EQ(Get(kDay + slot * kSecond, &out), TimeSeries_GET_FOUND) << slot;
    EXPECT_EQ(ComValue_ToUInt32(&out), 100 + slot);
  }
  EXPECT_EQ(Get(kDay + 21 * kSecond, &out), TimeSeries_GET_EMPTY);
  EXPECT_EQ(Get(kDay + 7 * kSecond, &out), TimeSeries_GET_BEFORE_START);
}

TEST_F(TimeSeriesFileTest, LinearSeriesGrowsWithZeroBlocksAndReadsWalkBack)
{
  Linear(ComValue_Type_UI8);
  ASSERT_EQ(Set(0, Value("UI8(7)")), TimeSeries_SET_WRITTEN);
  ASSERT_EQ(Set(100, Value("UI8(9)")), TimeSeries_SET_WRITTEN);
  const std::string file = File();
  ASSERT_EQ(file.size(), 68u + 13 * 10);
  EXPECT_EQ(file.substr(68 + 10, 11 * 10), std::string(110, '\0'));
  EXPECT_EQ(TimeSeries_GetEndTime(&series), kDay + 13 * 8 * kSecond);

  ComValue out{};
  uint64_t found = 0;
  EXPECT_EQ(Get(kDay + 50 * kSecond, &out), TimeSeries_GET_EMPTY);
  EXPECT_EQ(Get(kDay + 50 * kSecond + 500, &out, TimeSeries_MODE_LATEST, &found), TimeSeries_GET_FOUND);
  EXPECT_EQ(found, kDay);
  EXPECT_EQ(out.data[0], 7);
  EXPECT_EQ(Get(kDay + 100 * kSecond, &out, TimeSeries_MODE_LATEST, &found), TimeSeries_GET_FOUND);
  EXPECT_EQ(out.data[0], 9);
  // Past the file's end the slots read as empty too.
  EXPECT_EQ(Get(kDay + 500 * kSecond, &out), TimeSeries_GET_EMPTY);
  EXPECT_EQ(Get(kDay - 1, &out), TimeSeries_GET_BEFORE_START);

  // A budget of 40 slots per call: two calls run out and say where to go on.
  uint64_t t = kDay + 99 * kSecond;
  uint32_t steps = 0;
  EXPECT_EQ(TimeSeries_GetValueBudgeted(&series, &t, &out, TimeSeries_MODE_LATEST, 40, &steps), TimeSeries_GET_BUDGET);
  EXPECT_EQ(steps, 40u);
  EXPECT_EQ(t, kDay + 59 * kSecond);
  EXPECT_EQ(TimeSeries_GetValueBudgeted(&series, &t, &out, TimeSeries_MODE_LATEST, 40, &steps), TimeSeries_GET_BUDGET);
  EXPECT_EQ(t, kDay + 19 * kSecond);
  EXPECT_EQ(TimeSeries_GetValueBudgeted(&series, &t, &out, TimeSeries_MODE_LATEST, 40, &steps), TimeSeries_GET_FOUND);
  EXPECT_EQ(steps, 20u);
  EXPECT_EQ(t, kDay);

  // Far beyond the end a walk starts at the last slot of the file.
  t = kDay + 1000000000 * kSecond;
  EXPECT_EQ(TimeSeries_GetValueBudgeted(&series, &t, &out, TimeSeries_MODE_LATEST, 8, &steps), TimeSeries_GET_FOUND);
  EXPECT_EQ(t, kDay + 100 * kSecond);
  EXPECT_EQ(steps, 4u);

  // A walk that finds nothing ends below the start.
  Linear(ComValue_Type_UI8);
  ASSERT_EQ(Set(9, Value("UI8(1)")), TimeSeries_SET_WRITTEN);
  EXPECT_EQ(Get(kDay + 8 * kSecond, &out, TimeSeries_MODE_LATEST), TimeSeries_GET_BEFORE_START);
}

// Reads of a range go through the file's read window: a value written after the window was
// read is what the next read returns, and a file cut inside a block (values or flags) loses
// that block and the ones after it, as a read of the cut file always did.
TEST_F(TimeSeriesFileTest, RangeReadsSeeNewWritesAndACutBlockReadsAsEmpty)
{
  Linear(ComValue_Type_DOUBLE);
  constexpr uint64_t kSlots = 3 * TimeSeries_SLOTS_PER_BLOCK;
  for (uint64_t slot = 0; slot < kSlots; ++slot)
    ASSERT_EQ(Set(slot, Value(("DOUBLE(" + std::to_string(slot) + ".5)").c_str())), TimeSeries_SET_WRITTEN);
  const auto read = [&](uint64_t slot) {
    ComValue out{};
    const int result = Get(kDay + slot * kSecond, &out);
    return result == TimeSeries_GET_FOUND ? std::string(ComValue_ToString(&out)) : "result " + std::to_string(result);
  };
  for (uint64_t slot = 0; slot < kSlots; ++slot)
    ASSERT_EQ(read(slot), "DOUBLE(" + std::to_string(slot) + ".5000)");
  ASSERT_EQ(Set(9, Value("DOUBLE(-1)"), 1), TimeSeries_SET_WRITTEN);
  EXPECT_EQ(read(9), "DOUBLE(-1.0000)");
  EXPECT_EQ(read(10), "DOUBLE(10.5000)");

  TimeSeries_Dispose(&series);
  opened = false;
  const std::string whole = File();
  constexpr size_t header = 68, block = TimeSeries_SLOTS_PER_BLOCK * 8 + 2;  // values, valid and second bytes
  ASSERT_EQ(whole.size(), header + 3 * block);
  struct Case {
    const char* name;
    size_t cut;
    uint64_t wholeBlocks;  // blocks read in full
  };
  const Case cases[] = {
      {"inside the values of the third block", header + 2 * block + 5, 2},
      {"between the third block's two flag bytes", header + 3 * block - 1, 2},
      {"inside the values of the first block", header + 8, 0},
      {"nothing cut", whole.size(), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(SeriesPath(), whole.substr(0, c.cut));
    ASSERT_GE(Open(), 0);
    for (uint64_t slot = 0; slot < kSlots; ++slot) {
      const bool kept = slot < c.wholeBlocks * TimeSeries_SLOTS_PER_BLOCK;
      const std::string value = slot == 9 ? "DOUBLE(-1.0000)" : "DOUBLE(" + std::to_string(slot) + ".5000)";
      EXPECT_EQ(read(slot), kept ? value : "result " + std::to_string(TimeSeries_GET_EMPTY)) << slot;
    }
    TimeSeries_Dispose(&series);
    opened = false;
  }
}

// A wall clock far ahead must not fill the storage: one write may add at most the cap to a
// linear file, counted from its end, so a series written step by step grows on.
TEST_F(TimeSeriesFileTest, OneWriteGrowsALinearFileByAtMostTheFillCap)
{
  const Settings saved = g_Settings;
  g_Settings.seriesMaxFillBytes = 100;  // ten UI8 blocks
  struct Case {
    const char* name;
    uint64_t slot;
    int result;
  };
  const Case cases[] = {
      {"eleven blocks on", 8 * 11, TimeSeries_SET_OUTSIDE},
      {"four years on", 1461 * 24 * 3600, TimeSeries_SET_OUTSIDE},
      {"ten blocks on", 8 * 10, TimeSeries_SET_WRITTEN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Linear(ComValue_Type_UI8);
    ASSERT_EQ(Set(0, Value("UI8(7)")), TimeSeries_SET_WRITTEN);
    vorn_test::LogCapture log;
    EXPECT_EQ(Set(c.slot, Value("UI8(9)")), c.result);
    const bool written = c.result == TimeSeries_SET_WRITTEN;
    EXPECT_EQ(File().size(), written ? 68u + (c.slot / 8 + 1) * 10 : 68u + 10);
    EXPECT_EQ(log.count("would grow the file"), written ? 0 : 1);
    ComValue out{};
    EXPECT_EQ(Get(kDay, &out), TimeSeries_GET_FOUND);
  }
  // From the file's new end (after the last case) the next ten blocks fit again.
  ASSERT_EQ(Set(8 * 20, Value("UI8(3)")), TimeSeries_SET_WRITTEN);
  EXPECT_EQ(File().size(), 68u + 21 * 10);

  // Refusals are warned about at a pace of their own per series.
  vorn_test::LogCapture log;
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(Set(8 * 40 + i, Value("UI8(1)")), TimeSeries_SET_OUTSIDE);
  EXPECT_EQ(log.count("would grow the file by 200 bytes, more than 100; refused"), 1);
  TimeSeries other{};
  ASSERT_EQ(TimeSeries_Initialize(&other, kOtherUuid), TimeSeries_OPEN_NEW);
  ASSERT_EQ(TimeSeries_Create(&other, kDay, kSecond, ComValue_Type_UI8), 0);
  uint64_t t = kDay + 8 * 40 * kSecond;
  const ComValue one = Value("UI8(1)");
  EXPECT_EQ(TimeSeries_SetValue(&other, &t, &one, 0), TimeSeries_SET_OUTSIDE);
  EXPECT_EQ(log.count(std::string("TimeSeries ") + kOtherUuid + ": a value at "), 1);
  TimeSeries_Dispose(&other);
  g_Settings = saved;
}

// A series the wall clock left is set aside under the wall-clock time and formatted anew in
// place; the newest copies are kept (an unnamed copy of an earlier version counts as the
// oldest), a copy of the same millisecond takes the next, and with no copies kept the file
// simply goes. A ring is made anew as a ring.
TEST_F(TimeSeriesFileTest, RestartSetsTheFileAsideUnderItsTimeAndKeepsTheNewestCopies)
{
  constexpr uint64_t kMinute = 60000;
  constexpr uint64_t kFourYears = 1461 * 24 * kHour;
  const Settings saved = g_Settings;
  g_Settings.seriesSetAsideCopies = 2;
  Linear(ComValue_Type_FLOAT, kMinute);
  ASSERT_EQ(TimeSeries_SetUnit(&series, "degC"), 0);
  const auto fill = [&](int slots) {
    for (int i = 0; i < slots; ++i)
      ASSERT_EQ(Set(uint64_t(i), Value(("FLOAT(" + std::to_string(i) + ")").c_str())), TimeSeries_SET_WRITTEN);
  };
  const std::string legacy = SeriesPath() + ".bad";
  WriteFile(legacy, "a copy of an earlier version");
  fill(10);

  struct Step {
    const char* name;
    int64_t advance;  // the wall clock moves on by this first
    uint64_t restartAt;
    uint64_t namedAfter;                 // the copy's time after the wall clock's
    std::vector<std::string> remaining;  // copies kept, as times after the first restart's
  };
  const uint64_t t0 = uint64_t(Platform_WallClockMS());
  const auto at = [&](uint64_t after) { return CopyPath(t0 + after); };
  const Step steps[] = {
      {"the clock ran ahead", 0, kDay + kFourYears + 30000, 0, {legacy, at(0)}},
      {"an hour later the legacy copy goes", int64_t(kHour), kDay, 0, {at(0), at(kHour)}},
      {"in the same millisecond the next one", 0, kDay + kHour, 1, {at(kHour), at(kHour + 1)}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    clock.advance(step.advance);
    const std::string before = File();
    ASSERT_EQ(TimeSeries_Restart(&series, step.restartAt), 0);
    EXPECT_EQ(ReadFile(CopyPath(uint64_t(Platform_WallClockMS()) + step.namedAfter)), before);
    for (const std::string& copy : step.remaining)
      EXPECT_TRUE(Exists(copy)) << copy;
    // Reopened from its file: the same interval, type and unit from the new start.
    ASSERT_EQ(Open(), TimeSeries_OPEN_READ);
    EXPECT_EQ(series.start, step.restartAt - step.restartAt % kMinute);
    EXPECT_EQ(series.interval, kMinute);
    EXPECT_EQ(series.type, ComValue_Type_FLOAT);
    EXPECT_EQ(std::string(series.unit, 4), "degC");
    EXPECT_EQ(File().size(), 68u);
    fill(3);
  }
  EXPECT_FALSE(Exists(legacy));
  EXPECT_FALSE(Exists(at(0)));

  g_Settings.seriesSetAsideCopies = 0;
  clock.advance(1000);
  ASSERT_EQ(TimeSeries_Restart(&series, kDay), 0);
  EXPECT_FALSE(Exists(CopyPath(uint64_t(Platform_WallClockMS()))));
  EXPECT_FALSE(Exists(at(kHour)));
  EXPECT_FALSE(Exists(at(kHour + 1)));
  EXPECT_EQ(File().size(), 68u);
  g_Settings = saved;

  // A ring is made anew as a ring of its size, empty, from the start time.
  ASSERT_EQ(TimeSeries_SetCircular(&series, 16, kDay), 0);
  fill(20);
  ASSERT_EQ(TimeSeries_Restart(&series, kDay + kHour + 30000), 0);
  ASSERT_EQ(Open(), TimeSeries_OPEN_READ);
  EXPECT_EQ(series.ringCapacity, 16u);
  EXPECT_EQ(series.start, kDay + kHour);
  EXPECT_EQ(series.end, kDay + kHour);
  EXPECT_EQ(std::string(series.unit, 4), "degC");
  ComValue out{};
  EXPECT_EQ(Get(kDay + kHour, &out), TimeSeries_GET_EMPTY);
  EXPECT_EQ(TimeSeries_Restart(nullptr, kDay), -1);
}

// A ring of two blocks: slot 16 reuses block 0, the start moves by 8 slots, 8 to 15 stay.
TEST_F(TimeSeriesFileTest, RingAdvancesAndWraps)
{
  Linear(ComValue_Type_UI16);
  ASSERT_EQ(TimeSeries_SetCircular(&series, 13, kDay), 0);
  EXPECT_EQ(series.ringCapacity, 16u);
  for (uint64_t slot = 0; slot < 16; ++slot)
    ASSERT_EQ(Set(slot, Value(("UI16(" + std::to_string(100 + slot) + ")").c_str())), TimeSeries_SET_WRITTEN);
  EXPECT_EQ(series.end, kDay + 16 * kSecond);
  EXPECT_EQ(series.ringStart, 0u);

  uint64_t t = kDay + 16 * kSecond;
  const ComValue value = Value("UI16(116)");
  ASSERT_EQ(TimeSeries_SetValue(&series, &t, &value, 0), TimeSeries_SET_WRITTEN);
  EXPECT_EQ(series.start, kDay + 8 * kSecond);
  EXPECT_EQ(series.end, kDay + 24 * kSecond);
  EXPECT_EQ(series.ringStart, 1u);
  const std::string file = File();
  ASSERT_EQ(file.size(), 68u + 2 * 18);
  EXPECT_EQ(U64At(file, 17), kDay + 8 * kSecond);
  EXPECT_EQ(U64At(file, 25), kDay + 24 * kSecond);
  EXPECT_EQ(U64At(file, 49), 1u);
  EXPECT_EQ(ByteAt(file, 68 + 16), 0x01);  // block 0: cleared, then slot 16
  EXPECT_EQ(ByteAt(file, 68 + 17), 0x00);

  ComValue out{};
  for (uint64_t slot = 8; slot <= 16; ++slot) {
    ASSERT_EQ(Get(kDay + slot * kSecond, &out), TimeSeries_GET_FOUND) << slot;
    EXPECT_EQ(ComValue_ToUInt32(&out), 100 + slot);
  }
  EXPECT_EQ(Get(kDay, &out), TimeSeries_GET_BEFORE_START);
  EXPECT_EQ(Get(kDay + 17 * kSecond, &out), TimeSeries_GET_EMPTY);
  EXPECT_EQ(Get(kDay + 24 * kSecond, &out), TimeSeries_GET_OUTSIDE);
  // Mode 1 beyond the end starts at the last slot and walks back to slot 16.
  uint64_t latest = kDay + 1000 * kSecond;
  uint32_t steps = 0;
  EXPECT_EQ(TimeSeries_GetValueBudgeted(&series, &latest, &out, TimeSeries_MODE_LATEST, 0, &steps),
            TimeSeries_GET_FOUND);
  EXPECT_EQ(latest, kDay + 16 * kSecond);
  EXPECT_EQ(steps, 8u);
  uint64_t early = kDay + 7 * kSecond;
  EXPECT_EQ(TimeSeries_SetValue(&series, &early, &value, 0), TimeSeries_SET_OUTSIDE);

  ASSERT_EQ(Open(), TimeSeries_OPEN_READ);
  EXPECT_EQ(series.ringCapacity, 16u);
  EXPECT_EQ(series.ringStart, 1u);
  EXPECT_EQ(series.end, kDay + 24 * kSecond);
  ASSERT_EQ(Get(kDay + 9 * kSecond, &out), TimeSeries_GET_FOUND);
  EXPECT_EQ(ComValue_ToUInt32(&out), 109u);
}

// A write more than a ring later clears each physical block once and keeps only itself.
TEST_F(TimeSeriesFileTest, RingWrittenFarAheadClearsEachBlockOnce)
{
  Linear(ComValue_Type_UI8);
  ASSERT_EQ(TimeSeries_SetCircular(&series, 32, kDay), 0);
  for (uint64_t slot = 0; slot < 32; ++slot)
    ASSERT_EQ(Set(slot, Value("UI8(1)")), TimeSeries_SET_WRITTEN);

  struct Count {
    int fd;
    int syncs;
  } count{fileno(series.file.file), 0};
  sync_recorder::Listen([](int fd, void* c) { static_cast<Count*>(c)->syncs += fd == static_cast<Count*>(c)->fd; },
                        &count);
  ASSERT_EQ(Set(1000, Value("UI8(2)")), TimeSeries_SET_WRITTEN);
  sync_recorder::Listen(nullptr, nullptr);
  EXPECT_EQ(count.syncs, 4 + 1 + 3);  // four blocks, the header, the slot

  EXPECT_EQ(series.ringStart, 122u);
  EXPECT_EQ(series.start, kDay + 122 * 8 * kSecond);
  EXPECT_EQ(series.end, kDay + 126 * 8 * kSecond);
  const std::string file = File();
  ASSERT_EQ(file.size(), 68u + 4 * 10);
  for (int block = 0; block < 4; ++block) {
    EXPECT_EQ(ByteAt(file, 68 + block * 10 + 8), block == 125 % 4 ? 0x01 : 0x00) << block;
    EXPECT_EQ(ByteAt(file, 68 + block * 10 + 9), 0x00) << block;
  }
  ComValue out{};
  uint64_t found = 0;
  EXPECT_EQ(Get(kDay + 1007 * kSecond, &out, TimeSeries_MODE_LATEST, &found), TimeSeries_GET_FOUND);
  EXPECT_EQ(found, kDay + 1000 * kSecond);
  EXPECT_EQ(out.data[0], 2);
  EXPECT_EQ(Get(kDay + 999 * kSecond, &out, TimeSeries_MODE_LATEST), TimeSeries_GET_BEFORE_START);
  EXPECT_EQ(Get(kDay + 31 * kSecond, &out), TimeSeries_GET_BEFORE_START);
}

// A ring cut back to a time keeps the slots up to the one holding it and reads every later
// slot as empty, also once it moves on over them again: in its first lap (where moving on
// clears nothing) and after a wrap.
TEST_F(TimeSeriesFileTest, RingCutBackKeepsUpToTheTimeAndClearsWhatLiesAfter)
{
  struct Case {
    uint64_t written;  // slots 0 .. written - 1, each holding its number
    uint64_t cut;      // the slot holding the time cut to
    uint64_t start, end;
  } cases[] = {{24, 9, 0, 16}, {48, 29, 16, 32}};
  const auto write = [this](uint64_t slot, uint64_t number) {
    uint64_t t = kDay + slot * kSecond;
    const ComValue value = Value(("UI8(" + std::to_string(number) + ")").c_str());
    return TimeSeries_SetValue(&series, &t, &value, 0);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    Linear(ComValue_Type_UI8);
    ASSERT_EQ(TimeSeries_SetCircular(&series, 32, kDay), 0);
    for (uint64_t slot = 0; slot < c.written; ++slot)
      ASSERT_EQ(write(slot, slot), TimeSeries_SET_WRITTEN);
    ASSERT_EQ(TimeSeries_CutRing(&series, kDay + c.cut * kSecond + 500), 0);
    ASSERT_EQ(Open(), TimeSeries_OPEN_READ);
    EXPECT_EQ(series.start, kDay + c.start * kSecond);
    EXPECT_EQ(series.end, kDay + c.end * kSecond);
    ComValue out{};
    ASSERT_EQ(Get(kDay + c.cut * kSecond, &out), TimeSeries_GET_FOUND);
    EXPECT_EQ(out.data[0], c.cut);
    EXPECT_EQ(Get(kDay + (c.cut + 1) * kSecond, &out), TimeSeries_GET_EMPTY);
    EXPECT_EQ(TimeSeries_CutRing(&series, kDay + c.end * kSecond), 1);  // nothing after it
    // Moved on over the slots cut: only what is written anew is there.
    ASSERT_EQ(write(c.written - 4, 200), TimeSeries_SET_WRITTEN);
    for (uint64_t slot = c.cut + 1; slot < c.written; ++slot)
      EXPECT_EQ(Get(kDay + slot * kSecond, &out), slot == c.written - 4 ? TimeSeries_GET_FOUND : TimeSeries_GET_EMPTY)
          << slot;
  }
  EXPECT_EQ(TimeSeries_CutRing(&series, kDay), -1);  // before the start
  Linear(ComValue_Type_UI8);
  EXPECT_EQ(TimeSeries_CutRing(&series, kDay), -1);  // not a ring
}

TEST_F(TimeSeriesFileTest, VersionTwoHeaderIsReadAndKeptUntilFormatted)
{
  ASSERT_EQ(Folder_Create("TS"), 0);
  std::string block(4 * 8 + 2, '\0');
  block.replace(2 * 4, 4, std::string("\x00\x00\x00\x4D", 4));  // slot 2: 77
  block[32] = 0x04;
  WriteFile(SeriesPath(), HeaderBytes({.version = 2, .end = 0, .type = ComValue_Type_UI32, .unit = "kWh"}) + block);

  ASSERT_EQ(Open(), TimeSeries_OPEN_READ);
  EXPECT_EQ(series.version, 2);
  EXPECT_EQ(series.dataOffset, 52u);
  EXPECT_EQ(series.ringCapacity, 0u);
  EXPECT_EQ(std::string(series.unit, 3), "kWh");
  EXPECT_EQ(TimeSeries_GetEndTime(&series), kDay + 8 * kSecond);
  ComValue out{};
  ASSERT_EQ(Get(kDay + 2 * kSecond, &out), TimeSeries_GET_FOUND);
  EXPECT_EQ(ComValue_ToUInt32(&out), 77u);
  ASSERT_EQ(Set(3, Value("UI32(78)")), TimeSeries_SET_WRITTEN);
  ASSERT_EQ(TimeSeries_SetUnit(&series, "W"), 0);

  std::string file = File();
  ASSERT_EQ(file.size(), 52u + 34);
  EXPECT_EQ(file.substr(0, 52),
            HeaderBytes({.version = 2, .end = kDay + 8 * kSecond, .type = ComValue_Type_UI32, .unit = "W"}));
  EXPECT_EQ(file.substr(52 + 12, 4), std::string("\x00\x00\x00\x4E", 4));
  EXPECT_EQ(ByteAt(file, 52 + 32), 0x0C);

  ASSERT_EQ(Open(), TimeSeries_OPEN_READ);
  EXPECT_EQ(series.version, 2);
  ASSERT_EQ(TimeSeries_Create(&series, kDay, kSecond, ComValue_Type_UI32), 0);
  file = File();
  ASSERT_EQ(file.size(), 68u);
  EXPECT_EQ(ByteAt(file, 0), 3);
}

// A damaged header is set aside (the latest one kept) and the next open starts afresh.
TEST_F(TimeSeriesFileTest, DamagedHeadersAreSetAsideAndStartAfresh)
{
  std::string badCrc = HeaderBytes({});
  badCrc[20] ^= 0x01;
  std::string v4 = HeaderBytes({});
  v4[0] = 4;
  struct Case {
    const char* name;
    std::string bytes;
    const char* warning;
  };
  const Case cases[] = {
      {"short", HeaderBytes({}).substr(0, 40), nullptr},
      {"short v2", HeaderBytes({.version = 2}).substr(0, 51), nullptr},
      {"crc", badCrc, "crc error: "},
      {"version above 3", v4, nullptr},
      {"interval 0", HeaderBytes({.interval = 0}), nullptr},
      {"ring of 12 slots", HeaderBytes({.capacity = 12}), nullptr},
      {"v2 interval 0", HeaderBytes({.version = 2, .interval = 0}), nullptr},
  };
  ASSERT_EQ(Folder_Create("TS"), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vorn_test::LogCapture log;
    clock.advance(1000);
    WriteFile(SeriesPath(), c.bytes);
    EXPECT_EQ(Open(), TimeSeries_OPEN_DAMAGED);
    EXPECT_FALSE(Exists(SeriesPath()));
    EXPECT_EQ(ReadFile(CopyPath(uint64_t(Platform_WallClockMS()))), c.bytes);
    if (c.warning) {
      EXPECT_TRUE(log.has(c.warning));
    }
    EXPECT_TRUE(log.has(".bad"));
    EXPECT_EQ(Open(), TimeSeries_OPEN_NEW);
    EXPECT_EQ(File(), "");
    TimeSeries_Dispose(&series);
    opened = false;
  }
}

TEST_F(TimeSeriesFileTest, UnformattedSeriesAndIntervalZeroNeverDivide)
{
  EXPECT_EQ(Open("not a uuid"), TimeSeries_OPEN_UUID);
  EXPECT_EQ(Open(nullptr), TimeSeries_OPEN_UUID);
  ASSERT_EQ(Open(), TimeSeries_OPEN_NEW);
  EXPECT_EQ(TimeSeries_Create(&series, kDay, 0, ComValue_Type_UI8), -1);
  EXPECT_EQ(TimeSeries_SetCircular(&series, 16, kDay), -1);
  const ComValue value = Value("NONE()");
  uint64_t t = kDay;
  EXPECT_EQ(TimeSeries_SetValue(&series, &t, &value, 0), TimeSeries_SET_OUTSIDE);
  ComValue out{};
  EXPECT_EQ(Get(kDay, &out), TimeSeries_GET_EMPTY);
  EXPECT_EQ(Get(kDay, &out, TimeSeries_MODE_LATEST), TimeSeries_GET_BEFORE_START);
  EXPECT_EQ(TimeSeries_GetNextMonTime(&series, 5000), 5000u);
  EXPECT_EQ(TimeSeries_GetEndTime(&series), 0u);
}

TEST_F(TimeSeriesFileTest, NextMonotonicTimeIsTheStartOfTheNextSlot)
{
  Linear(ComValue_Type_UI8, 60000);
  // The clock reads 10:07:30: the next one-minute slot starts 30 s later.
  EXPECT_EQ(TimeSeries_GetNextMonTime(&series, 5000), 5000u + 30000);
  ASSERT_EQ(TimeSeries_Create(&series, kDay + 11 * kHour, 60000, ComValue_Type_UI8), 0);
  EXPECT_EQ(TimeSeries_GetNextMonTime(&series, 5000), 5000u + 52 * 60000 + 30000);
}

TEST_F(TimeSeriesFileTest, DeleteRemovesTheFileAndItsMeta)
{
  Linear(ComValue_Type_UI8);
  ASSERT_EQ(TimeSeriesMeta_Set(kUuid, "Power", nullptr), 0);
  EXPECT_EQ(TimeSeries_Delete(&series), 0);
  EXPECT_FALSE(Exists(SeriesPath()));
  EXPECT_FALSE(Exists(MetaPath()));
  vorn_test::LogCapture log;
  EXPECT_EQ(TimeSeries_Delete(&series), -1);
  EXPECT_TRUE(log.has("TimeSeries Failed to remove file TS/" + std::string(kUuid) + ".ts"));
}

TEST_F(TimeSeriesFileTest, InitializePtrOpensAndDisposes)
{
  TimeSeries* heap = nullptr;
  EXPECT_EQ(TimeSeries_InitializePtr("zz", &heap), -2);
  EXPECT_EQ(heap, nullptr);
  ASSERT_EQ(TimeSeries_InitializePtr(kOtherUuid, &heap), 1);
  ASSERT_NE(heap, nullptr);
  EXPECT_STREQ(heap->path, ("TS/" + std::string(kOtherUuid) + ".ts").c_str());
  TimeSeries_DisposePtr(&heap);
  EXPECT_EQ(heap, nullptr);
}

}  // namespace
