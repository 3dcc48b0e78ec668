#include "Libs/TimeSeries/TimeSeries.h"

#include "Libs/Communication/ComValue.h"
#include "Libs/DateTimeMS.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/Memory.h"
#include "Libs/Settings.h"
#include "Libs/TimeSeries/TimeSeriesMeta.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/crc.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr const char* kTag = "TimeSeries";

// Field offsets of the header forms; the ring fields exist only in version 3.
constexpr uint32_t kOffsetUuid = 1;
constexpr uint32_t kOffsetStart = 17;
constexpr uint32_t kOffsetEnd = 25;
constexpr uint32_t kOffsetInterval = 33;
constexpr uint32_t kOffsetCapacity = 41;
constexpr uint32_t kOffsetRingStart = 49;

struct HeaderLayout {
  uint32_t size;
  uint32_t type;
  uint32_t unit;
  uint32_t crc;  // the CRC covers bytes 1 up to here
  bool ring;
};
constexpr HeaderLayout kLayoutV3{TimeSeries_HEADER_SIZE, 57, 58, 66, true};
constexpr HeaderLayout kLayoutV2{TimeSeries_HEADER_SIZE_V2, 41, 42, 50, false};

const HeaderLayout& LayoutOf(uint8_t version) { return version >= TimeSeries_VERSION ? kLayoutV3 : kLayoutV2; }

using HeaderBytes = std::array<uint8_t, TimeSeries_HEADER_SIZE>;
// Room for the raw form of any value.
using SlotBytes = std::array<uint8_t, ComValue_DataSize>;

// A ring's block period (8 intervals) stays within 64 bits.
constexpr uint64_t kLargestInterval = std::numeric_limits<uint64_t>::max() / TimeSeries_SLOTS_PER_BLOCK;

constexpr uint8_t kBitMask(uint32_t bit) { return static_cast<uint8_t>(1u << bit); }

bool KnownType(uint8_t type) { return type < ComValue_TypeCount; }

// b: the type's width in bits (0 for an unknown type), also the bytes of values in one block.
uint32_t ValueBits(uint8_t type) { return KnownType(type) ? ComValue_Type_BitSize[type] : 0; }
uint32_t BlockBytes(uint8_t type) { return ValueBits(type) + 2; }

// Bytes of one slot's value as written: BOOL shares one byte among the block's slots.
uint32_t SlotWidth(uint8_t type) { return type == ComValue_Type_BOOL ? 1 : ValueBits(type) / 8; }

uint64_t Now() { return SystemTimeMS(nullptr); }

uint64_t RoundDown(uint64_t t, uint64_t interval) { return t - t % interval; }

// A linear series' end follows from the file size: whole blocks after the header.
void RecomputeLinearEnd(TimeSeries* series)
{
  if (series->ringCapacity != 0) return;
  const uint64_t size = series->file.size;
  const uint64_t blocks = size > series->dataOffset ? (size - series->dataOffset) / BlockBytes(series->type) : 0;
  series->end = series->start + TimeSeries_SLOTS_PER_BLOCK * series->interval * blocks;
}

uint32_t EncodeHeader(const TimeSeries* series, HeaderBytes& out)
{
  const HeaderLayout& layout = LayoutOf(series->version);
  out.fill(0);
  out[0] = series->version;
  std::memcpy(&out[kOffsetUuid], series->id.bytes, UUID_SIZE);
  Memory_UInt64ToBuffer(&series->start, &out[kOffsetStart]);
  Memory_UInt64ToBuffer(&series->end, &out[kOffsetEnd]);
  Memory_UInt64ToBuffer(&series->interval, &out[kOffsetInterval]);
  if (layout.ring) {
    Memory_UInt64ToBuffer(&series->ringCapacity, &out[kOffsetCapacity]);
    Memory_UInt64ToBuffer(&series->ringStart, &out[kOffsetRingStart]);
  }
  out[layout.type] = series->type;
  std::memcpy(&out[layout.unit], series->unit, TimeSeries_UNIT_SIZE);
  const uint16_t crc = crc16(TimeSeries_CRC_SEED, &out[1], layout.crc - 1);
  Memory_UInt16ToBuffer(&crc, &out[layout.crc]);
  return layout.size;
}

// Reads and checks the header of an existing file; false when it is damaged.
bool ReadHeader(TimeSeries* series)
{
  HeaderBytes raw{};
  if (FileEEPROM_Read(&series->file, 0, raw.data(), 1) != 1) return false;
  if (raw[0] > TimeSeries_VERSION) return false;
  const HeaderLayout& layout = LayoutOf(raw[0]);
  if (FileEEPROM_Read(&series->file, 0, raw.data(), layout.size) != static_cast<int>(layout.size)) return false;
  const uint16_t computed = crc16(TimeSeries_CRC_SEED, &raw[1], layout.crc - 1);
  uint16_t stored = 0;
  Memory_ParseUInt16(&raw[layout.crc], &stored);
  if (computed != stored) {
    VLOG(VLOG_LEVEL_WRN, kTag, "crc error: %u != %u", computed, stored);
    return false;
  }
  series->version = raw[0];
  Memory_ParseUInt64(&raw[kOffsetStart], &series->start);
  Memory_ParseUInt64(&raw[kOffsetEnd], &series->end);
  Memory_ParseUInt64(&raw[kOffsetInterval], &series->interval);
  series->ringCapacity = 0;
  series->ringStart = 0;
  if (layout.ring) {
    Memory_ParseUInt64(&raw[kOffsetCapacity], &series->ringCapacity);
    Memory_ParseUInt64(&raw[kOffsetRingStart], &series->ringStart);
  }
  series->type = raw[layout.type];
  std::memcpy(series->unit, &raw[layout.unit], TimeSeries_UNIT_SIZE);
  series->crc = stored;
  // Nothing can be addressed without an interval, and a ring is made of whole blocks.
  if (series->interval == 0 || series->ringCapacity % TimeSeries_SLOTS_PER_BLOCK != 0) return false;
  series->dataOffset = layout.size;
  RecomputeLinearEnd(series);
  return true;
}

// TS/<uuid>.ts.<wall-clock ms>.bad; the next free millisecond when that one is taken.
std::string CopyPath(const TimeSeries* series, uint64_t ms)
{
  return std::string(series->path) + "." + std::to_string(ms) + ".bad";
}

// The set-aside copies of the series by their times, oldest first; a copy of an earlier
// version without a time ("<uuid>.ts.bad") counts as the oldest.
std::vector<std::pair<uint64_t, std::string>> Copies(const TimeSeries* series)
{
  const std::string prefix = std::string(series->id.text) + ".ts.";
  constexpr std::string_view kSuffix = ".bad";
  std::vector<std::pair<uint64_t, std::string>> copies;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(TimeSeries_FOLDER, error)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(kSuffix)) continue;
    uint64_t ms = 0;
    if (name != prefix + "bad") {
      const char* first = name.data() + prefix.size();
      const char* last = name.data() + name.size() - kSuffix.size();
      if (first >= last) continue;
      const auto [end, failed] = std::from_chars(first, last, ms);
      if (failed != std::errc{} || end != last) continue;
    }
    copies.emplace_back(ms, std::string(TimeSeries_FOLDER) + "/" + name);
  }
  std::sort(copies.begin(), copies.end());
  return copies;
}

// Moves the file aside under the wall-clock time, then drops the oldest copies beyond
// g_Settings.seriesSetAsideCopies. The copy's path, or "" when none was kept (the file is
// removed then).
std::string SetAsideFile(TimeSeries* series)
{
  std::string copy;
  if (g_Settings.seriesSetAsideCopies > 0) {
    uint64_t ms = Now();
    copy = CopyPath(series, ms);
    while (File_Exists(copy.c_str()))
      copy = CopyPath(series, ++ms);
    if (File_Rename(series->path, copy.c_str()) != 0) copy.clear();
  }
  if (copy.empty()) File_Remove(series->path);
  const auto copies = Copies(series);
  for (size_t i = 0; i + g_Settings.seriesSetAsideCopies < copies.size(); ++i)
    File_Remove(copies[i].second.c_str());
  return copy;
}

// Keeps a damaged file for inspection so the next open starts a fresh one.
void SetAside(TimeSeries* series)
{
  FileEEPROM_Dispose(&series->file);
  const std::string copy = SetAsideFile(series);
  if (!copy.empty())
    VLOG(VLOG_LEVEL_WRN, kTag, "TimeSeries: damaged header, %s set aside as %s", series->path, copy.c_str());
}

enum class Where { Inside, BeforeStart, OutsideRing, Unaddressable };

struct Slot {
  uint32_t block;      // file address of the block
  uint32_t bit;        // slot within the block
  uint64_t slotStart;  // the slot's start time
};

// File address of a physical block, false when the file cannot reach it.
bool BlockAddress(const TimeSeries* series, uint64_t block, uint32_t* address)
{
  const uint64_t blockBytes = BlockBytes(series->type);
  const uint64_t limit = std::numeric_limits<uint32_t>::max() - series->dataOffset;
  // block < limit / blockBytes - 1, without a division on every slot addressed.
  if (block >= limit || (block + 2) * blockBytes > limit) return false;
  *address = static_cast<uint32_t>(series->dataOffset + block * blockBytes);
  return true;
}

Where Locate(const TimeSeries* series, uint64_t t, Slot* slot)
{
  if (series->interval == 0) return Where::Unaddressable;
  if (t < series->start) return Where::BeforeStart;
  const uint64_t n = (t - series->start) / series->interval;
  uint64_t block = n / TimeSeries_SLOTS_PER_BLOCK;
  if (series->ringCapacity != 0) {
    const uint64_t blocks = series->ringCapacity / TimeSeries_SLOTS_PER_BLOCK;
    if (blocks == 0 || block >= blocks) return Where::OutsideRing;
    block = (block + series->ringStart % blocks) % blocks;
  }
  if (!BlockAddress(series, block, &slot->block)) return Where::Unaddressable;
  slot->bit = static_cast<uint32_t>(n % TimeSeries_SLOTS_PER_BLOCK);
  slot->slotStart = series->start + n * series->interval;
  return Where::Inside;
}

uint32_t ValueAddress(const TimeSeries* series, const Slot& slot)
{
  return slot.block + slot.bit * (ValueBits(series->type) / 8);
}
uint32_t ValidAddress(const TimeSeries* series, const Slot& slot) { return slot.block + ValueBits(series->type); }

// A write followed by a sync; false when the write did not complete.
bool WriteSynced(TimeSeries* series, uint32_t address, const void* bytes, uint32_t count)
{
  if (FileEEPROM_Write(&series->file, address, bytes, count) != static_cast<int>(count)) return false;
  FileEEPROM_Flush(&series->file);
  return true;
}

// The slot bytes of a value of the series type (not BOOL); the width. Longer STRING and
// BUFFER values are cut to their slots so nothing spills into the next one.
uint32_t EncodeSlot(const ComValue* value, SlotBytes& out)
{
  out.fill(0);
  switch (value->type) {
    case ComValue_Type_NONE: return 0;
    case ComValue_Type_STRING: {
      const char* text = reinterpret_cast<const char*>(value->data);
      std::memcpy(out.data(), text, strnlen(text, TimeSeries_STRING_SLOT - 1));
      return TimeSeries_STRING_SLOT;
    }
    case ComValue_Type_BUFFER: {
      const uint8_t length = std::min(value->length, TimeSeries_BUFFER_MAX);
      out[0] = length;
      std::memcpy(&out[1], value->data, length);
      return TimeSeries_BUFFER_SLOT;
    }
    default: {
      const int width = ComValue_WriteToBuffer(value, out.data(), static_cast<uint32_t>(out.size()));
      return width > 0 ? static_cast<uint32_t>(width) : 0;
    }
  }
}

// The value of slot bytes of the type (not BOOL).
void DecodeSlot(uint8_t type, const uint8_t* bytes, ComValue* value)
{
  ComValue_Clear(value);
  value->type = type;
  switch (type) {
    case ComValue_Type_NONE: break;
    case ComValue_Type_STRING: {
      std::array<char, TimeSeries_STRING_SLOT> text{};
      std::memcpy(text.data(), bytes, TimeSeries_STRING_SLOT - 1);
      ComValue_SetString(value, text.data(), 1);
      break;
    }
    case ComValue_Type_BUFFER:
      value->length = std::min(bytes[0], TimeSeries_BUFFER_MAX);
      std::memcpy(value->data, bytes + 1, value->length);
      break;
    default:
      ComValue_ReadFromBuffer(value, bytes, SlotWidth(type));
      ComValue_GetSize(value);
      break;
  }
}

void DecodeBool(uint8_t byte, uint32_t bit, ComValue* value)
{
  ComValue_Clear(value);
  value->type = ComValue_Type_BOOL;
  value->length = 1;
  value->data[0] = (byte & kBitMask(bit)) ? 1 : 0;
}

// Moves the ring forward so that it holds the block of t: blocks reused from an earlier
// lap are cleared, then start, end and ring start follow. A TimeSeries_SetResult.
int AdvanceRing(TimeSeries* series, uint64_t t)
{
  const uint64_t blocks = series->ringCapacity / TimeSeries_SLOTS_PER_BLOCK;
  if (blocks == 0 || series->interval > kLargestInterval) return TimeSeries_SET_OUTSIDE;
  const uint64_t period = TimeSeries_SLOTS_PER_BLOCK * series->interval;
  // The origin stays put over the ring's whole life.
  const uint64_t origin = series->start - series->ringStart * period;
  if (t < series->start) return TimeSeries_SET_OUTSIDE;
  const uint64_t h = (t - origin) / period;
  const uint64_t m = (series->end - origin) / period;
  if (h < m) return TimeSeries_SET_WRITTEN;
  // Only blocks of an earlier lap (k >= blocks) are cleared, each physical block once.
  const uint64_t lapStart = h + 1 >= blocks ? h + 1 - blocks : 0;
  static constexpr std::array<uint8_t, 2> kCleared{};
  for (uint64_t k = std::max({m, lapStart, blocks}); k <= h; ++k) {
    uint32_t address = 0;
    if (!BlockAddress(series, k % blocks, &address) ||
        !WriteSynced(series, address + ValueBits(series->type), kCleared.data(), kCleared.size()))
      return TimeSeries_SET_WRITE;
  }
  if (h - series->ringStart >= blocks) series->ringStart = h + 1 - blocks;
  series->start = origin + series->ringStart * period;
  series->end = origin + (h + 1) * period;
  return TimeSeries_WriteHeader(series) == 0 ? TimeSeries_SET_WRITTEN : TimeSeries_SET_OUTSIDE;
}

int Format(TimeSeries* series, uint64_t startTime)
{
  const uint64_t t = startTime != 0 ? startTime : Now();
  series->version = TimeSeries_VERSION;
  series->start = series->end = RoundDown(t, series->interval);
  series->ringStart = 0;
  series->dataOffset = TimeSeries_HEADER_SIZE;
  return FileEEPROM_Format(&series->file, 0, TimeSeries_HEADER_SIZE);
}

}  // namespace

int TimeSeries_Initialize(TimeSeries* series, const char* uuidText)
{
  if (!series) return TimeSeries_OPEN_UNEXPECTED;
  std::memset(series, 0, sizeof(*series));
  if (Folder_Create(TimeSeries_FOLDER) < 0) return TimeSeries_OPEN_FOLDER;
  if (!uuidText || uuid_Parse(&series->id, uuidText) != 0) return TimeSeries_OPEN_UUID;
  std::snprintf(series->path, sizeof(series->path), "%s/%s%s", TimeSeries_FOLDER, series->id.text,
                TimeSeries_EXTENSION);
  const int opened = FileEEPROM_Initialize(&series->file, series->path);
  if (opened < 0) return TimeSeries_OPEN_FILE;
  if (opened == 1) {
    series->dataOffset = TimeSeries_HEADER_SIZE;
    return TimeSeries_OPEN_NEW;
  }
  if (opened != 0) {
    FileEEPROM_Dispose(&series->file);
    return TimeSeries_OPEN_UNEXPECTED;
  }
  if (!ReadHeader(series)) {
    SetAside(series);
    return TimeSeries_OPEN_DAMAGED;
  }
  return TimeSeries_OPEN_READ;
}

int TimeSeries_InitializePtr(const char* uuidText, TimeSeries** out)
{
  if (!out) return TimeSeries_OPEN_FAILED;
  *out = nullptr;
  auto* series = static_cast<TimeSeries*>(WAllocator_Alloc(sizeof(TimeSeries)));
  if (!series) return -1;
  const int result = TimeSeries_Initialize(series, uuidText);
  if (result < 0) {
    WAllocator_Free(series);
    return TimeSeries_OPEN_FAILED;
  }
  *out = series;
  return result;
}

int TimeSeries_Create(TimeSeries* series, uint64_t startTime, uint64_t interval, uint8_t type)
{
  if (!series || interval == 0) return -1;
  series->interval = interval;
  series->ringCapacity = 0;
  series->type = type;
  std::memset(series->unit, 0, sizeof(series->unit));
  if (Format(series, startTime) != 0) return -1;
  return TimeSeries_WriteHeader(series);
}

int TimeSeries_SetCircular(TimeSeries* series, uint64_t capacity, uint64_t startTime)
{
  if (!series || series->interval == 0) return -1;
  constexpr uint64_t kLargest = std::numeric_limits<uint64_t>::max() & ~uint64_t{TimeSeries_SLOTS_PER_BLOCK - 1};
  series->ringCapacity = capacity > kLargest ? kLargest
                                             : (capacity + TimeSeries_SLOTS_PER_BLOCK - 1) /
                                                   TimeSeries_SLOTS_PER_BLOCK * TimeSeries_SLOTS_PER_BLOCK;
  if (Format(series, startTime) != 0) return -2;
  return TimeSeries_WriteHeader(series);
}

int TimeSeries_SetUnit(TimeSeries* series, const char* unit)
{
  if (!series) return -1;
  std::memset(series->unit, 0, sizeof(series->unit));
  if (unit) std::memcpy(series->unit, unit, strnlen(unit, TimeSeries_UNIT_SIZE));
  return TimeSeries_WriteHeader(series);
}

int TimeSeries_WriteHeader(TimeSeries* series)
{
  if (!series || series->version > TimeSeries_VERSION) return -1;
  RecomputeLinearEnd(series);
  HeaderBytes raw{};
  const uint32_t size = EncodeHeader(series, raw);
  if (!WriteSynced(series, 0, raw.data(), size)) return -2;
  Memory_ParseUInt16(&raw[LayoutOf(series->version).crc], &series->crc);
  return 0;
}

namespace {

// The value in the series type into *out (FLOAT and DOUBLE are converted into each other);
// false for any other type.
bool InSeriesType(const TimeSeries* series, const ComValue* value, ComValue* out)
{
  *out = *value;
  if (value->type == series->type) return true;
  if (series->type == ComValue_Type_FLOAT && value->type == ComValue_Type_DOUBLE) {
    ComValue_SetFloat(out, ComValue_ToFloat(value), 1);
  } else if (series->type == ComValue_Type_DOUBLE && value->type == ComValue_Type_FLOAT) {
    ComValue_SetDouble(out, ComValue_ToDouble(value), 1);
  } else {
    return false;
  }
  return true;
}

// Moves a ring on to the time and addresses its slot: a TimeSeries_SetResult. The gap up to a
// linear series' slot is zero-filled with real writes: a time far ahead (a wrong wall clock)
// must not fill the storage.
int SlotToWrite(TimeSeries* series, uint64_t t, Slot* slot)
{
  if (series->ringCapacity != 0) {
    const int advanced = AdvanceRing(series, t);
    if (advanced != TimeSeries_SET_WRITTEN) return advanced;
  }
  if (Locate(series, t, slot) != Where::Inside) return TimeSeries_SET_OUTSIDE;
  if (series->ringCapacity == 0) {
    const uint64_t needed = uint64_t{slot->block} + BlockBytes(series->type);
    const uint64_t cap = g_Settings.seriesMaxFillBytes;
    if (needed > series->file.size && needed - series->file.size > cap) {
      VLOG_LIMITED_AT(&series->fillSite, VLOG_LEVEL_WRN, kTag,
                      "TimeSeries %s: a value at %" PRIu64 " would grow the file by %" PRIu64
                      " bytes, more than %" PRIu64 "; refused",
                      series->id.text, t, needed - series->file.size, cap);
      return TimeSeries_SET_OUTSIDE;
    }
  }
  return TimeSeries_SET_WRITTEN;
}

// TimeSeries_SetValue, and with mark false TimeSeries_WriteValue: the value bytes are written
// without a sync and the valid and second bytes are left to TimeSeries_MarkStored.
int StoreValue(TimeSeries* series, uint64_t* time, const ComValue* value, uint8_t force, bool mark)
{
  if (!series || !value) return TimeSeries_SET_TYPE;
  ComValue v{};
  if (!InSeriesType(series, value, &v)) return TimeSeries_SET_TYPE;
  if (!KnownType(series->type)) return TimeSeries_SET_BAD_TYPE;
  const uint64_t t = time && *time != 0 ? *time : Now();

  Slot slot{};
  if (const int addressed = SlotToWrite(series, t, &slot); addressed != TimeSeries_SET_WRITTEN) return addressed;

  // Valid and second bytes; beyond the file's end both read as zero.
  std::array<uint8_t, 2> flags{};
  FileEEPROM_Read(&series->file, ValidAddress(series, slot), flags.data(), flags.size());
  uint8_t& valid = flags[0];
  uint8_t& second = flags[1];
  const uint8_t mask = kBitMask(slot.bit);
  const bool filled = (valid & mask) != 0;
  if (filled && !force) {
    if (time) *time = slot.slotStart;
    return TimeSeries_SET_KEPT;
  }

  SlotBytes bytes{};
  uint32_t width = 0;
  bool equal = false;
  if (series->type == ComValue_Type_BOOL) {
    // One byte holds the whole block: keep the other slots' bits, also those of slots
    // written but not marked yet.
    uint8_t stored = 0;
    if (valid != 0 || !mark) FileEEPROM_Read(&series->file, slot.block, &stored, 1);
    const bool set = ComValue_ToBool(&v) != 0;
    equal = filled && ((stored & mask) != 0) == set;
    bytes[0] = set ? static_cast<uint8_t>(stored | mask) : static_cast<uint8_t>(stored & ~mask);
    width = 1;
  } else {
    width = EncodeSlot(&v, bytes);
    if (filled) {
      SlotBytes storedBytes{};
      if (FileEEPROM_Read(&series->file, ValueAddress(series, slot), storedBytes.data(), width) ==
          static_cast<int>(width)) {
        ComValue stored{}, written{};
        DecodeSlot(series->type, storedBytes.data(), &stored);
        DecodeSlot(series->type, bytes.data(), &written);
        equal = ComValue_Compare(&stored, &written) == 0;
      }
    }
  }
  if (equal) {
    if (time) *time = slot.slotStart;
    return TimeSeries_SET_EQUAL;
  }

  if (!mark) {
    if (width > 0 &&
        FileEEPROM_Write(&series->file, ValueAddress(series, slot), bytes.data(), width) != static_cast<int>(width))
      return TimeSeries_SET_WRITE;
    if (time) *time = slot.slotStart;
    return TimeSeries_SET_WRITTEN;
  }
  if (width > 0 && !WriteSynced(series, ValueAddress(series, slot), bytes.data(), width)) return TimeSeries_SET_WRITE;
  second = static_cast<uint8_t>(second & ~mask);
  if (!WriteSynced(series, ValidAddress(series, slot) + 1, &second, 1)) return TimeSeries_SET_WRITE;
  valid = static_cast<uint8_t>(valid | mask);
  if (!WriteSynced(series, ValidAddress(series, slot), &valid, 1)) return TimeSeries_SET_WRITE;
  if (time) *time = slot.slotStart;
  return TimeSeries_SET_WRITTEN;
}

}  // namespace

int TimeSeries_SetValue(TimeSeries* series, uint64_t* time, const ComValue* value, uint8_t force)
{
  return StoreValue(series, time, value, force, true);
}

int TimeSeries_WriteValue(TimeSeries* series, uint64_t* time, const ComValue* value, uint8_t force)
{
  return StoreValue(series, time, value, force, false);
}

int TimeSeries_MarkStored(TimeSeries* series, const uint64_t* times, int count)
{
  if (!series || !times || count <= 0 || !KnownType(series->type)) return 0;
  // The values reach storage before any slot is marked valid.
  FileEEPROM_Flush(&series->file);
  int marked = 0;
  while (marked < count) {
    Slot slot{};
    if (Locate(series, times[marked], &slot) != Where::Inside) break;
    uint8_t bits = kBitMask(slot.bit);
    int end = marked + 1;
    for (Slot next{}; end < count; ++end) {
      if (Locate(series, times[end], &next) != Where::Inside || next.block != slot.block) break;
      bits = static_cast<uint8_t>(bits | kBitMask(next.bit));
    }
    std::array<uint8_t, 2> flags{};
    FileEEPROM_Read(&series->file, ValidAddress(series, slot), flags.data(), flags.size());
    const std::array<uint8_t, 2> updated{static_cast<uint8_t>(flags[0] | bits), static_cast<uint8_t>(flags[1] & ~bits)};
    if (updated != flags && !WriteSynced(series, ValidAddress(series, slot), updated.data(), updated.size())) break;
    marked = end;
  }
  return marked;
}

namespace {

// A slot read takes its value and its block's flags in one read up to this many bytes.
constexpr uint32_t kShortSpan = 80;
// Bytes, and slots, that one write of TimeSeries_StoreValues covers at most.
constexpr uint32_t kStoreSpan = kFileEEPROMWindow / 2;
constexpr int kStoreSlots = 512;

}  // namespace

int TimeSeries_StoreValues(TimeSeries* series, const uint64_t* times, int count, TimeSeries_ValueAt valueAt,
                           void* context, int* failure)
{
  if (count <= 0) return 0;
  int failed = TimeSeries_SET_WRITTEN;
  int written = 0;
  if (!series || !times || !valueAt) {
    failed = TimeSeries_SET_TYPE;
  } else if (!KnownType(series->type)) {
    failed = TimeSeries_SET_BAD_TYPE;
  }
  const bool isBool = series && series->type == ComValue_Type_BOOL;
  const uint32_t width = failed == TimeSeries_SET_WRITTEN ? SlotWidth(series->type) : 0;
  std::array<uint8_t, kStoreSpan> span{};
  // Per slot of a span: its value's offset in the span, shifted by 3, and its bit.
  std::array<uint32_t, kStoreSlots> placed{};
  while (failed == TimeSeries_SET_WRITTEN && written < count) {
    // The slots whose values lie ascending within one span of the file.
    uint32_t from = 0;
    uint32_t to = 0;
    int end = written;
    for (; end < count && end - written < kStoreSlots; ++end) {
      Slot slot{};
      if (const int addressed = SlotToWrite(series, times[end], &slot); addressed != TimeSeries_SET_WRITTEN) {
        failed = addressed;
        break;
      }
      const uint32_t at = isBool ? slot.block : ValueAddress(series, slot);
      if (end == written) from = to = at;
      if (at + width < to || at - from + width > span.size()) break;
      placed[static_cast<size_t>(end - written)] = (at - from) << 3 | slot.bit;
      to = at + width;
    }
    if (end == written) {
      if (failed == TimeSeries_SET_WRITTEN) failed = TimeSeries_SET_WRITE;
      break;
    }

    // The bytes between the values (other slots, the flags of the blocks passed) are written
    // back as the file holds them; beyond its end they are zeros.
    int got = FileEEPROM_Read(&series->file, from, span.data(), to - from);
    if (got >= 0 && static_cast<uint32_t>(got) < to - from) {
      // Cut at the known end: looking there takes the file's real length.
      const int more = FileEEPROM_Read(&series->file, from + static_cast<uint32_t>(got), span.data() + got,
                                       to - from - static_cast<uint32_t>(got));
      if (more == -1 || more == -3) got = more;
    }
    if (got == -1 || got == -3) {
      failed = TimeSeries_SET_WRITE;
      break;
    }
    to = from;
    for (int i = written; i < end; ++i) {
      ComValue given{}, value{};
      valueAt(context, i, &given);
      if (!InSeriesType(series, &given, &value)) {
        failed = TimeSeries_SET_TYPE;
        end = i;
        break;
      }
      const uint32_t offset = placed[static_cast<size_t>(i - written)] >> 3;
      uint8_t* at = span.data() + offset;
      if (isBool) {
        const uint8_t mask = kBitMask(placed[static_cast<size_t>(i - written)] & 7);
        *at = ComValue_ToBool(&value) != 0 ? static_cast<uint8_t>(*at | mask) : static_cast<uint8_t>(*at & ~mask);
      } else {
        SlotBytes bytes{};
        const uint32_t encoded = EncodeSlot(&value, bytes);
        std::memcpy(at, bytes.data(), encoded);
      }
      to = std::max(to, from + offset + width);
    }
    if (to > from && FileEEPROM_Write(&series->file, from, span.data(), to - from) != static_cast<int>(to - from)) {
      failed = TimeSeries_SET_WRITE;
      break;
    }
    written = end;
  }
  const int marked = written > 0 ? TimeSeries_MarkStored(series, times, written) : 0;
  if (marked < written) failed = TimeSeries_SET_WRITE;
  if (marked < count && failure) *failure = failed;
  return marked;
}

int TimeSeries_GetValueBudgeted(TimeSeries* series, uint64_t* time, ComValue* value, uint8_t mode, uint32_t budget,
                                uint32_t* steps)
{
  if (steps) *steps = 0;
  if (!series || !time || !value) return TimeSeries_GET_EMPTY;
  if (!KnownType(series->type)) return TimeSeries_GET_BAD_TYPE;
  uint64_t t = *time;
  if (mode == TimeSeries_MODE_LATEST && t >= series->start) {
    // Nothing lies at or after the end (a linear series' end follows its whole blocks), so a
    // walk starts at the last slot, and one over an empty series can only end below the start.
    const uint64_t end = TimeSeries_GetEndTime(series);
    if (series->start == end) return TimeSeries_GET_BEFORE_START;
    if (t >= end) t = end - series->interval;
  }

  const bool isBool = series->type == ComValue_Type_BOOL;
  const uint32_t valueBits = ValueBits(series->type);
  const uint32_t width = SlotWidth(series->type);
  uint32_t read = 0;
  for (;;) {
    if (t < series->start) return TimeSeries_GET_BEFORE_START;
    if (budget != 0 && read >= budget) {
      *time = t;
      return TimeSeries_GET_BUDGET;
    }
    Slot slot{};
    const Where where = Locate(series, t, &slot);
    if (where == Where::OutsideRing) return TimeSeries_GET_OUTSIDE;
    // Every slot looked at counts, also one the file cannot reach.
    ++read;
    if (steps) *steps = read;
    bool present = false;
    SlotBytes bytes;  // the value, read only for a slot that holds one
    if (where == Where::Inside) {
      const uint32_t validAt = slot.block + valueBits;
      const uint32_t valueAt = isBool ? slot.block : slot.block + slot.bit * width;
      const uint32_t span = validAt + 2 - valueAt;
      if (span <= kShortSpan) {
        // The value and the block's flags after it in one read: the flags complete means the
        // value is too.
        std::array<uint8_t, kShortSpan> held;
        const int got = FileEEPROM_Read(&series->file, valueAt, held.data(), span);
        present = got == static_cast<int>(span) && (held[span - 2] & kBitMask(slot.bit)) != 0;
        if (present) std::memcpy(bytes.data(), held.data(), width);
      } else {
        std::array<uint8_t, 2> flags{};
        const int got = FileEEPROM_Read(&series->file, validAt, flags.data(), flags.size());
        present = got == static_cast<int>(flags.size()) && (flags[0] & kBitMask(slot.bit)) != 0;
        if (present && FileEEPROM_Read(&series->file, valueAt, bytes.data(), width) != static_cast<int>(width))
          return TimeSeries_GET_EMPTY;
      }
    }
    if (present) {
      if (isBool) {
        DecodeBool(bytes[0], slot.bit, value);
      } else {
        DecodeSlot(series->type, bytes.data(), value);
      }
      *time = slot.slotStart;
      return TimeSeries_GET_FOUND;
    }
    if (mode != TimeSeries_MODE_LATEST || series->interval == 0) return TimeSeries_GET_EMPTY;
    if (t - series->start < series->interval) return TimeSeries_GET_BEFORE_START;
    t -= series->interval;
  }
}

int TimeSeries_GetValue(TimeSeries* series, uint64_t* time, ComValue* value, uint8_t mode)
{
  return TimeSeries_GetValueBudgeted(series, time, value, mode, 0, nullptr);
}

uint64_t TimeSeries_GetEndTime(TimeSeries* series)
{
  if (!series) return 0;
  RecomputeLinearEnd(series);
  return series->end;
}

uint64_t TimeSeries_FillSpanMS(const TimeSeries* series)
{
  if (!series || !KnownType(series->type)) return 0;
  const uint64_t blocks = g_Settings.seriesMaxFillBytes / BlockBytes(series->type);
  const uint64_t perBlock = TimeSeries_SLOTS_PER_BLOCK * series->interval;
  if (perBlock != 0 && blocks > std::numeric_limits<uint64_t>::max() / perBlock)
    return std::numeric_limits<uint64_t>::max();
  return blocks * perBlock;
}

int TimeSeries_Restart(TimeSeries* series, uint64_t startTime)
{
  if (!series || series->interval == 0) return -1;
  const uint64_t interval = series->interval;
  const uint64_t capacity = series->ringCapacity;
  const uint8_t type = series->type;
  std::array<char, TimeSeries_UNIT_SIZE> unit{};
  std::memcpy(unit.data(), series->unit, unit.size());
  FileEEPROM_Flush(&series->file);
  FileEEPROM_Dispose(&series->file);
  SetAsideFile(series);
  if (FileEEPROM_Initialize(&series->file, series->path) < 0) return -2;
  if (TimeSeries_Create(series, startTime, interval, type) != 0 ||
      (capacity != 0 && TimeSeries_SetCircular(series, capacity, startTime) != 0))
    return -3;
  std::memcpy(series->unit, unit.data(), unit.size());
  return TimeSeries_WriteHeader(series) == 0 ? 0 : -3;
}

int TimeSeries_CutRing(TimeSeries* series, uint64_t time)
{
  if (!series || series->ringCapacity == 0 || series->interval == 0 || series->interval > kLargestInterval ||
      time < series->start)
    return -1;
  if (time >= series->end) return 1;
  const uint64_t blocks = series->ringCapacity / TimeSeries_SLOTS_PER_BLOCK;
  const uint64_t period = TimeSeries_SLOTS_PER_BLOCK * series->interval;
  const uint64_t origin = series->start - series->ringStart * period;
  const uint64_t h = (time - origin) / period;
  const uint64_t m = (series->end - origin) / period;
  Slot slot{};
  if (Locate(series, time, &slot) != Where::Inside) return -1;
  // Valid and second bits of the slots after time's one, then the blocks after it; the end
  // moves back only once they read as empty, so a cut stopped half way leaves empty slots.
  std::array<uint8_t, 2> bits{};
  const uint32_t bitsAddress = ValidAddress(series, slot);
  if (FileEEPROM_Read(&series->file, bitsAddress, bits.data(), bits.size()) != static_cast<int>(bits.size())) return -2;
  const auto keep = static_cast<uint8_t>((2u << slot.bit) - 1);  // time's slot and those before it
  bits[0] &= keep;
  bits[1] &= keep;
  if (FileEEPROM_Write(&series->file, bitsAddress, bits.data(), bits.size()) != static_cast<int>(bits.size()))
    return -2;
  static constexpr std::array<uint8_t, 2> kCleared{};
  for (uint64_t k = h + 1; k < m; ++k) {
    uint32_t address = 0;
    if (!BlockAddress(series, k % blocks, &address) ||
        FileEEPROM_Write(&series->file, address + ValueBits(series->type), kCleared.data(), kCleared.size()) !=
            static_cast<int>(kCleared.size()))
      return -2;
  }
  FileEEPROM_Flush(&series->file);
  series->end = origin + (h + 1) * period;
  return TimeSeries_WriteHeader(series) == 0 ? 0 : -2;
}

uint64_t TimeSeries_GetNextMonTime(TimeSeries* series, uint64_t monotonicNow)
{
  if (!series || series->interval == 0) return monotonicNow;
  const uint64_t wall = Now();
  if (wall < series->start) return monotonicNow + (series->start - wall);
  const uint64_t k = (wall - series->start) / series->interval;
  return monotonicNow + (series->start + (k + 1) * series->interval - wall);
}

void TimeSeries_Sync(TimeSeries* series)
{
  if (series) FileEEPROM_Flush(&series->file);
}

int TimeSeries_Delete(TimeSeries* series)
{
  if (!series) return -1;
  if (File_Remove(series->path) != 0) {
    VLOG(VLOG_LEVEL_WRN, kTag, "TimeSeries Failed to remove file %s", series->path);
    return -1;
  }
  TimeSeriesMeta_Delete(series->id.text);
  return 0;
}

void TimeSeries_Print(TimeSeries* series)
{
  if (!series) return;
  std::array<char, TimeSeries_UNIT_SIZE + 1> unit{};
  std::memcpy(unit.data(), series->unit, TimeSeries_UNIT_SIZE);
  std::printf("TimeSeries %s: version %u, %s, start %" PRIu64 ", end %" PRIu64 ", interval %" PRIu64
              " ms, ring %" PRIu64 " slots from block %" PRIu64 ", unit \"%s\", data at %u\n",
              series->id.text, series->version, ComValue_Type_ToString(series->type), series->start,
              TimeSeries_GetEndTime(series), series->interval, series->ringCapacity, series->ringStart, unit.data(),
              series->dataOffset);
  if (!KnownType(series->type)) VLOG(VLOG_LEVEL_WRN, kTag, "type: UNKNOWN!");
}

void TimeSeries_Dispose(TimeSeries* series)
{
  if (!series) return;
  FileEEPROM_Flush(&series->file);
  FileEEPROM_Dispose(&series->file);
}

void TimeSeries_DisposePtr(TimeSeries** series)
{
  if (!series || !*series) return;
  TimeSeries_Dispose(*series);
  WAllocator_Free(*series);
  *series = nullptr;
}
