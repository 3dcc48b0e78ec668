#include "Libs/Logics/Blocks/Global/SpotpriceBlocks.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "Libs/DateTimeMS.h"
#include "Libs/Logics/Blocks/BlockSupport.h"

namespace {

constexpr uint32_t kLastCode = 16;

// Seconds as wall-clock ms; NaN, negative and unrepresentable times are 0.
uint64_t SecondsToMS(double seconds)
{
  const double ms = seconds * 1000.0;
  return ms > 0.0 && ms < 1.8e19 ? static_cast<uint64_t>(ms) : 0;
}

double NowSeconds() { return static_cast<double>(SystemTimeMS(nullptr)) / 1000.0; }

// ---- Spotprice (1401)
constexpr std::array kSpotpriceOutputs{
    Logics_Port{LogicBlock_DEC, "Price", offsetof(Logics_Spotprice, price)},
    Logics_Port{LogicBlock_DEC, "Time", offsetof(Logics_Spotprice, time)},
    Logics_Port{LogicBlock_DEC, "TimeToPrice", offsetof(Logics_Spotprice, timeToPrice)},
    Logics_Port{LogicBlock_BOOL, "Error", offsetof(Logics_Spotprice, error)}};
constexpr std::array kSpotpriceInputs{Logics_Port{LogicBlock_DEC, "Type", offsetof(Logics_Spotprice, typeInput)},
                                      Logics_Port{LogicBlock_DEC, "StartTime", offsetof(Logics_Spotprice, startInput)},
                                      Logics_Port{LogicBlock_DEC, "EndTime", offsetof(Logics_Spotprice, endInput)}};

// The live figure of a code: its price, its time (or none) and its window (none for "now").
void SelectLive(Logics_Spotprice* self, const Spotprice* store, uint32_t code)
{
  const SpotpriceStats* window = nullptr;
  int figure = 0;  // 1 min, 2 mid, 3 avg, 4 max
  if (code >= 1 && code <= 4) {
    window = &store->forward;
    figure = static_cast<int>(code);
  } else if (code >= 5 && code <= 8) {
    window = &store->today;
    figure = static_cast<int>(code) - 4;
  } else if (code >= 9 && code <= 12) {
    window = &store->forward;
    figure = static_cast<int>(code) - 8;
  } else if (code >= 13) {
    window = &store->month;
    figure = static_cast<int>(code) - 12;
  }
  self->window = window;
  self->selectedTime = nullptr;
  switch (figure) {
    case 1:
      self->selectedPrice = &window->min;
      self->selectedTime = &window->minTime;
      break;
    case 2: self->selectedPrice = &window->mid; break;
    case 3: self->selectedPrice = &window->avg; break;
    case 4:
      self->selectedPrice = &window->max;
      self->selectedTime = &window->maxTime;
      break;
    default: self->selectedPrice = &store->now; break;
  }
}

void SelectSpan(Logics_Spotprice* self, Spotprice* store, uint32_t code)
{
  self->window = nullptr;
  self->selectedTime = nullptr;
  self->selectedPrice = nullptr;
  switch (code) {
    case 0:
      if (SpotpriceServer_GetValue(store, self->spanStart, &self->spanPrice) != 0) self->spanPrice = self->span.mid;
      self->selectedPrice = &self->spanPrice;
      break;
    case 1:
      self->selectedPrice = &self->span.min;
      self->selectedTime = &self->span.minTime;
      break;
    case 2: self->selectedPrice = &self->span.mid; break;
    case 3: self->selectedPrice = &self->span.avg; break;
    case 4:
      self->selectedPrice = &self->span.max;
      self->selectedTime = &self->span.maxTime;
      break;
    default: break;  // no span figure
  }
}

void SpotpriceWork(void* instance, double, int32_t)
{
  auto* self = static_cast<Logics_Spotprice*>(instance);
  Spotprice* store = g_Spotprice;
  if (!store) {
    self->price = self->time = self->timeToPrice = 0.0;
    self->error = 1;
    self->selectedPrice = nullptr;
    return;
  }
  self->error = 0;
  uint32_t code = self->code;
  if (self->typeInput) {
    const double wired = Logics_Dec(self->typeInput, 0.0);
    code = wired >= 0.0 && wired <= kLastCode ? static_cast<uint32_t>(wired) : 0;
  }
  if (self->startInput && self->endInput) {
    const uint64_t start = Spotprice_LocalHourStart(SecondsToMS(Logics_Dec(self->startInput, 0.0)));
    const uint64_t end = Spotprice_LocalHourStart(SecondsToMS(Logics_Dec(self->endInput, 0.0)));
    if (!self->spanMode || start != self->spanStart || end != self->spanEnd || code != self->code ||
        !self->selectedPrice) {
      self->code = code;
      self->spanMode = 1;
      self->selectedPrice = nullptr;
      if (SpotpriceServer_GetSpanStats(store, start, end, &self->span) == 0) {
        self->spanStart = start;
        self->spanEnd = end;
        SelectSpan(self, store, code);
      }
    }
  } else if (self->spanMode || code != self->code || !self->selectedPrice) {
    self->code = code;
    self->spanMode = 0;
    SelectLive(self, store, code);
  }
  // A live window without prices holds markers (its minimum above its maximum), no price.
  const bool empty = self->window && self->window->min > self->window->max;
  if (!self->selectedPrice || empty) {
    self->price = 0.0;
    self->error = 1;
  } else {
    self->price = *self->selectedPrice;
  }
  if (self->selectedPrice && !empty && self->selectedTime) {
    self->time = static_cast<double>(*self->selectedTime) / 1000.0;
    self->timeToPrice = self->time - NowSeconds();
  } else {
    self->time = self->timeToPrice = 0.0;
  }
}

// ---- SpotpriceDisplacement (1402)
constexpr std::array kDisplacementOutputs{
    Logics_Port{LogicBlock_DEC, "Lower", offsetof(Logics_SpotpriceDisplacement, lower)},
    Logics_Port{LogicBlock_DEC, "Higher", offsetof(Logics_SpotpriceDisplacement, higher)},
    Logics_Port{LogicBlock_DEC, "Value", offsetof(Logics_SpotpriceDisplacement, value)},
    Logics_Port{LogicBlock_BOOL, "Error", offsetof(Logics_SpotpriceDisplacement, error)}};

void DisplacementWork(void* instance, double, int32_t)
{
  auto* self = static_cast<Logics_SpotpriceDisplacement*>(instance);
  const Spotprice* store = g_Spotprice;
  self->lower = self->higher = self->value = 0.0;
  self->error = store ? 0 : 1;
  // No spread, or no prices today (the window's markers): no position.
  if (!store || store->today.min >= store->today.max) return;
  const float low = std::fmin(store->today.min, store->forward.min);
  const float high = std::fmax(store->today.max, store->forward.max);
  const float d = ((store->now - low) / (high - low)) * -2.0f + 1.0f;
  self->value = d * 100.0f;
  if (d < 0.0f)
    self->lower = std::fabs(d) * 100.0f;
  else
    self->higher = d * 100.0f;
}

// ---- SpotpriceSelector (1403)
constexpr std::array kSelectorOutputs{
    Logics_Port{LogicBlock_BOOL, "Output", offsetof(Logics_SpotpriceSelector, output)},
    Logics_Port{LogicBlock_DEC, "NextOn", offsetof(Logics_SpotpriceSelector, nextOn)},
    Logics_Port{LogicBlock_DEC, "NextOff", offsetof(Logics_SpotpriceSelector, nextOff)},
    Logics_Port{LogicBlock_DEC, "TimeToNextOn", offsetof(Logics_SpotpriceSelector, timeToNextOn)},
    Logics_Port{LogicBlock_DEC, "TimeToNextOff", offsetof(Logics_SpotpriceSelector, timeToNextOff)},
    Logics_Port{LogicBlock_STRING, "MapToday", offsetof(Logics_SpotpriceSelector, mapToday)},
    Logics_Port{LogicBlock_STRING, "MapTomorrow", offsetof(Logics_SpotpriceSelector, mapTomorrow)},
    Logics_Port{LogicBlock_BOOL, "Error", offsetof(Logics_SpotpriceSelector, error)}};
constexpr std::array kSelectorInputs{
    Logics_Port{LogicBlock_DEC, "Quarters", offsetof(Logics_SpotpriceSelector, quartersInput)},
    Logics_Port{LogicBlock_DEC, "Time", offsetof(Logics_SpotpriceSelector, timeInput)}};

constexpr int kSlots = Logics_SpotpriceSelector_SLOTS;

bool Complete(const SpotpriceSlot* table, uint64_t midnight)
{
  if (table[0].time != midnight) return false;
  for (int i = 0; i < kSlots; ++i)
    if (!(table[i].flags & Spotprice_HAS_PRICE)) return false;
  return true;
}

// Marks the cheapest count slots of the table selected; map gets one character a quarter.
void Choose(SpotpriceSlot* table, int count, char* map)
{
  SpotpriceServer_Sortvalues(table, kSlots, 0, 0);
  for (int i = 0; i < kSlots; ++i) {
    const bool take = i < count && (table[i].flags & Spotprice_HAS_PRICE);
    table[i].flags =
        static_cast<uint8_t>(take ? table[i].flags | Spotprice_SELECTED : table[i].flags & ~Spotprice_SELECTED);
  }
  SpotpriceServer_Sortvalues(table, kSlots, 1, 0);
  for (int i = 0; i < kSlots; ++i)
    map[i] = (table[i].flags & Spotprice_SELECTED) ? '1' : (table[i].flags & Spotprice_HAS_PRICE) ? '0' : '?';
  map[kSlots] = '\0';
}

void Refresh(Spotprice* store, SpotpriceSlot* table, uint64_t midnight, int count, wString* mapOutput)
{
  char map[kSlots + 1] = "";
  if (store->series) {
    if (!Complete(table, midnight)) SpotpriceServer_Getvalues(store, midnight, table, kSlots);
    Choose(table, count, map);
  }
  if (std::strcmp(mapOutput->text ? mapOutput->text : "", map) != 0) wString_Set(mapOutput, map);
}

void SelectorWork(void* instance, double, int32_t)
{
  auto* self = static_cast<Logics_SpotpriceSelector*>(instance);
  Spotprice* store = g_Spotprice;
  self->output = self->defaultState;
  if (!store) {
    self->nextOn = self->nextOff = self->timeToNextOn = self->timeToNextOff = 0.0;
    wString_Set(&self->mapToday, "");
    wString_Set(&self->mapTomorrow, "");
    self->error = 1;
    return;
  }
  self->error = 0;
  if (self->quartersInput) self->quarters = Logics_Dec(self->quartersInput, self->quarters);
  const double quarters = std::isnan(self->quarters) ? 0.0 : std::fmin(std::fmax(self->quarters, 0.0), kSlots);
  const int count = static_cast<int>(quarters);
  const uint64_t nowMS = self->timeInput ? SecondsToMS(Logics_Dec(self->timeInput, 0.0)) : SystemTimeMS(nullptr);
  const double now = static_cast<double>(nowMS) / 1000.0;
  const uint64_t today = Spotprice_LocalDayAt(nowMS, 0, 0, 0);
  Refresh(store, self->today, today, count, &self->mapToday);
  Refresh(store, self->tomorrow, Spotprice_LocalDayAt(nowMS, 1, 0, 0), count, &self->mapTomorrow);

  const SpotpriceSlot* on = nullptr;
  const SpotpriceSlot* off = nullptr;
  // The quarter of now by the local clock.
  const uint64_t local = nowMS > today ? nowMS - today : 0;
  const int first = static_cast<int>(std::min<uint64_t>(local / Spotprice_INTERVAL_MS, kSlots));
  for (int i = first; i < 2 * kSlots && (!on || !off); ++i) {
    const SpotpriceSlot& slot = i < kSlots ? self->today[i] : self->tomorrow[i - kSlots];
    const bool selected = slot.flags & Spotprice_SELECTED;
    if (selected && !on) on = &slot;
    if (!selected && !off) off = &slot;
  }
  if (!on) {
    self->output = 0;
    self->nextOn = self->timeToNextOn = -1.0;
  } else {
    self->nextOn = static_cast<double>(on->time) / 1000.0;
    self->output = self->nextOn > now ? 0 : 1;
    self->timeToNextOn = self->nextOn > now ? self->nextOn - now : 0.0;
  }
  if (off) {
    self->nextOff = static_cast<double>(off->time) / 1000.0;
    self->output = self->nextOff > now ? 1 : 0;
    self->timeToNextOff = self->nextOff > now ? self->nextOff - now : 0.0;
  } else {
    self->nextOff = self->timeToNextOff = -1.0;
    if (on) self->output = 1;
  }
}

template <typename Self>
void LeaveStore(void* instance)
{
  auto* self = static_cast<Self*>(instance);
  Spotprice_DisposeGlobal(self);
  delete self;
}

void SelectorDispose(void* instance)
{
  auto* self = static_cast<Logics_SpotpriceSelector*>(instance);
  wString_Dispose(&self->mapToday);
  wString_Dispose(&self->mapTomorrow);
  LeaveStore<Logics_SpotpriceSelector>(self);
}

// Joins the store; on failure the instance goes.
template <typename Self>
int Join(Self* self, void (*dispose)(void*))
{
  if (Spotprice_InitializeGlobal(self) == 0) return 0;
  dispose(self);
  return -1;
}

}  // namespace

int Logics_Spotprice_Initialize(LogicBlock* block, void** instance)
{
  auto* self = Logics_NewInstance<Logics_Spotprice>(block, Logics_GetOutputPtr<kSpotpriceOutputs>,
                                                    Logics_GetInputPtr<kSpotpriceInputs>, SpotpriceWork,
                                                    LeaveStore<Logics_Spotprice>);
  if (!self) return -1;
  self->code = Logics_UIntSetting(block, "Type", 0);
  if (self->code > kLastCode) self->code = 0;
  if (Join(self, LeaveStore<Logics_Spotprice>) != 0) return -1;
  *instance = self;
  return 0;
}

int Logics_SpotpriceDisplacement_Initialize(LogicBlock* block, void** instance)
{
  auto* self =
      Logics_NewInstance<Logics_SpotpriceDisplacement>(block, Logics_GetOutputPtr<kDisplacementOutputs>, Logics_NoPort,
                                                       DisplacementWork, LeaveStore<Logics_SpotpriceDisplacement>);
  if (!self) return -1;
  if (Join(self, LeaveStore<Logics_SpotpriceDisplacement>) != 0) return -1;
  *instance = self;
  return 0;
}

int Logics_SpotpriceSelector_Initialize(LogicBlock* block, void** instance)
{
  auto* self = Logics_NewInstance<Logics_SpotpriceSelector>(
      block, Logics_GetOutputPtr<kSelectorOutputs>, Logics_GetInputPtr<kSelectorInputs>, SelectorWork, SelectorDispose);
  if (!self) return -1;
  wString_Initialize(&self->mapToday, kSlots + 1);
  wString_Initialize(&self->mapTomorrow, kSlots + 1);
  self->quarters = Logics_DecSetting(block, "Quarters", 5.0);
  self->defaultState = Logics_BoolSetting(block, "DefaultState", 0);
  if (Join(self, SelectorDispose) != 0) return -1;
  *instance = self;
  return 0;
}
