#include "Libs/Veltrum/Oled/OledService.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "Libs/Communication/ComValue.h"
#include "Libs/DateTimeMS.h"
#include "Libs/Memory.h"
#include "Libs/Services/ServiceModule.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/Veltrum/Oled/SH1106.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/WAllocator.h"

OledService* g_OledService = nullptr;

namespace {

constexpr const char* kTag = "OledService";

template <size_t N>
void CopyCut(char (&to)[N], const char* from)
{
  std::strncpy(to, from, N - 1);
  to[N - 1] = '\0';
}

// Calls fn(entry) for each entry of the list until it returns true; that entry, or null.
template <typename T, typename Fn>
T* Find(LinkedList& list, Fn fn)
{
  for (LinkedListNode* node = list.first; node; node = node->next)
    if (fn(static_cast<T*>(node->item))) return static_cast<T*>(node->item);
  return nullptr;
}

OledPageEntry* FindPage(OledService* service, const char* id)
{
  if (!id) return nullptr;
  char cut[OledService_PAGE_ID_MAX + 1];
  CopyCut(cut, id);
  return Find<OledPageEntry>(service->pages, [&](OledPageEntry* e) { return std::strcmp(e->id, cut) == 0; });
}

OledFontEntry* FindFont(OledService* service, const char* name)
{
  return Find<OledFontEntry>(service->fonts, [&](OledFontEntry* e) { return std::strcmp(e->name, name) == 0; });
}

void FreePage(OledPageEntry* entry)
{
  json_decref(entry->page);
  WAllocator_Free(entry);
}

void FreeFont(OledFontEntry* entry)
{
  WAllocator_Free(entry->bytes);
  WAllocator_Free(entry);
}

// The render ticks run in the board master's task, which may sleep until its next timed work: a
// change made from outside it asks for a run before the worker sleeps.
void Wake() { StateMachineWorker_WakeAt(SystemMonotonicMS(nullptr)); }

void RemovePage(OledService* service, OledPageEntry* entry)
{
  Wake();
  OledNav_ReconcileAfterRemoval(&service->nav, entry->id);
  LinkedList_Remove(&service->pages, entry);
  service->pinnedStale = 1;
  FreePage(entry);
}

// The pinned pages sorted by name without regard to case, then by id. False when memory
// ran out (then there are none for now).
bool CollectPinned(OledService* service)
{
  if (!service->pinnedStale) return true;
  service->pinnedCount = 0;
  if (service->pages.count > service->pinnedCapacity) {
    const size_t oldSize = sizeof(OledPageEntry*) * static_cast<size_t>(service->pinnedCapacity);
    const size_t newSize = sizeof(OledPageEntry*) * static_cast<size_t>(service->pages.count);
    void* entries = service->pinned;
    void* pages = service->pinnedPages;
    const bool grown = WAllocator_Realloc(&entries, oldSize, newSize) == 0;
    service->pinned = static_cast<OledPageEntry**>(entries);
    if (!grown || WAllocator_Realloc(&pages, oldSize, newSize) != 0) return false;
    service->pinnedPages = static_cast<const OledPage**>(pages);
    service->pinnedCapacity = service->pages.count;
  }
  for (LinkedListNode* node = service->pages.first; node; node = node->next) {
    auto* entry = static_cast<OledPageEntry*>(node->item);
    if (entry->pinned) service->pinned[service->pinnedCount++] = entry;
  }
  std::sort(service->pinned, service->pinned + service->pinnedCount, [](OledPageEntry* a, OledPageEntry* b) {
    const int byName = strcasecmp(a->name ? a->name : "", b->name ? b->name : "");
    return byName != 0 ? byName < 0 : std::strcmp(a->id, b->id) < 0;
  });
  for (int i = 0; i < service->pinnedCount; ++i)
    service->pinnedPages[i] = service->pinned[i]->page;
  service->pinnedStale = 0;
  return true;
}

int StartSlot(void*) { return 0; }
int StopSlot(void*) { return OledService_Stop(); }

void WakeScreen(OledService* service, Display* canvas)
{
  if (service->driver) SH1106_DisplayOn(service->driver);
  service->screenOff = 0;
  Display_Invalidate(canvas);
  service->nextRender = 0;
  service->nav.redraw = 1;
  service->fullRedraw = 1;
}

void DrawCode(OledService* service, Display* canvas)
{
  Display_Clear(canvas);
  Display_DrawString(canvas, 64, 5, "SETUP CODE", Monospaced_plain_8, Display_ALIGN_CENTER, Display_WHITE);
  const char* code = service->code;
  if (Display_GetStringWidth(canvas, code, ArialMT_Plain_16) <= OledService_TEXT_WIDTH) {
    Display_DrawString(canvas, 64, 31, code, ArialMT_Plain_16, Display_ALIGN_CENTER, Display_WHITE);
    return;
  }
  // Two lines, split at the dash nearest to the middle (the first of equally near ones).
  const int length = static_cast<int>(std::strlen(code));
  int dash = -1;
  for (int i = 0; i < length; ++i)
    if (code[i] == '-' && (dash < 0 || std::abs(i - length / 2) < std::abs(dash - length / 2))) dash = i;
  if (dash < 1 || dash > OledService_CODE_MAX || dash >= length - 1 || length - dash >= 25) {
    Display_DrawString(canvas, 64, 31, code, Monospaced_plain_8, Display_ALIGN_CENTER, Display_WHITE);
    return;
  }
  char first[OledService_CODE_MAX + 1] = {};
  char second[OledService_CODE_MAX + 1] = {};
  std::memcpy(first, code, static_cast<size_t>(dash));
  CopyCut(second, code + dash + 1);
  const auto fontFor = [&](const char* part) {
    return Display_GetStringWidth(canvas, part, ArialMT_Plain_16) <= OledService_TEXT_WIDTH ? ArialMT_Plain_16
                                                                                            : Monospaced_plain_8;
  };
  Display_DrawString(canvas, 64, 21, first, fontFor(first), Display_ALIGN_CENTER, Display_WHITE);
  Display_DrawString(canvas, 64, 41, second, fontFor(second), Display_ALIGN_CENTER, Display_WHITE);
  Memory_SetZero(first, sizeof(first));
  Memory_SetZero(second, sizeof(second));
}

// The dial's step toward the selected value: halves the distance the short way round,
// jumps the last 64.
void RenderPin(OledService* service, Display* canvas, uint64_t now)
{
  if (now < service->nextRender) return;
  service->nextRender = now + OledService_DIAL_MS;
  const int target = (service->pin.value % 100) * 256;
  int d = target - service->dialPosition;
  if (d > OledView_DIAL_STEPS / 2) d -= OledView_DIAL_STEPS;
  if (d < -OledView_DIAL_STEPS / 2) d += OledView_DIAL_STEPS;
  if (d == 0 && !service->pin.redraw) return;
  if (d >= -64 && d <= 64)
    service->dialPosition = target;
  else
    service->dialPosition =
        ((service->dialPosition + d / 2) % OledView_DIAL_STEPS + OledView_DIAL_STEPS) % OledView_DIAL_STEPS;
  service->pin.redraw = 0;
  OledView_RenderPinEntry(canvas, service->pin.groups, service->pin.entered, OledView_PIN_GROUPS, service->dialPosition,
                          &service->view);
  Display_Update(canvas, 0);
  // A step the panel did not take (a busy bus) is drawn again at the next one: the dial's last
  // step must reach the panel, which no later step would send.
  if (std::memcmp(canvas->buffer, canvas->shadow, sizeof(canvas->buffer)) != 0) service->pin.redraw = 1;
}

void RenderNormal(OledService* service, Display* canvas, uint64_t now)
{
  if (!service->nav.redraw && now < service->nextRender) return;
  service->nextRender = now + OledService_PAGE_MS;
  service->nav.redraw = 0;
  Display_Clear(canvas);
  if (const char* id = OledNav_CurrentPageId(&service->nav)) {
    const OledPageEntry* entry = FindPage(service, id);
    if (!entry) {
      OledNav_PopToHome(&service->nav, now);
      service->nav.redraw = 1;
      return;
    }
    OledView_RenderPage(canvas, entry->page, service->nav.scroll, service->nav.focus, &service->view);
  } else {
    const bool collected = CollectPinned(service);
    const int count = collected ? service->pinnedCount : 0;
    service->nav.homeSelection = count > 0 ? std::clamp(service->nav.homeSelection, 0, count - 1) : 0;
    OledView_RenderHomepage(canvas, service->pinnedPages, count, service->nav.homeSelection,
                            service->nav.homeSelectionCopy, &service->view);
  }
  Display_Update(canvas, 0);
}

constexpr ServiceModuleTable kTable{OledService_UUID,
                                    OledService_NAME,
                                    OledService_ICON,
                                    1,
                                    kTag,
                                    "Services_Register: Failed to initialize Service for Oled. Errorcode: %i",
                                    StartSlot,
                                    nullptr,
                                    nullptr,
                                    nullptr,
                                    StopSlot,
                                    nullptr};

}  // namespace

int OledService_Initialize()
{
  return ServiceModule_Create(&g_OledService, kTable, [](OledService* service) {
    LinkedList_Initialize(&service->pages);
    LinkedList_Initialize(&service->fonts);
    service->view = {OledService_FontResolver, OledService_PointResolver, service};
    const OledNavPort port{service,
                           OledNavPort_PageExists,
                           OledNavPort_FocusableCount,
                           OledNavPort_ContentHeight,
                           OledNavPort_ElementBounds,
                           OledNavPort_FocusedLink,
                           OledNavPort_HomepageCount,
                           OledNavPort_HomepagePageIdAt};
    OledNav_Initialize(&service->nav, &port);
    OledPin_Initialize(&service->pin);
  });
}

int OledService_Stop()
{
  OledService* service = g_OledService;
  if (!service) return -1;
  while (auto* entry = static_cast<OledPageEntry*>(LinkedList_RemoveFirst(&service->pages)))
    FreePage(entry);
  while (auto* entry = static_cast<OledFontEntry*>(LinkedList_RemoveFirst(&service->fonts)))
    FreeFont(entry);
  service->pinnedStale = 1;
  Wake();
  return 0;
}

void OledService_Dispose()
{
  ServiceModule_Destroy(&g_OledService, kTable, [](OledService* service) {
    LinkedList_Dispose(&service->pages);
    LinkedList_Dispose(&service->fonts);
    WAllocator_Free(service->pinned);
    WAllocator_Free(service->pinnedPages);
    Memory_SetZero(service->code, sizeof(service->code));
  });
}

int OledService_RegisterPage(const char* bundle, OledPage* page)
{
  OledService* service = g_OledService;
  if (!service || !bundle || !page) return -1;
  const json_t* id = json_object_get(page, "id");
  if (!json_is_string(id)) return -2;
  OledService_UnregisterPage(bundle, json_string_value(id));
  auto* entry = static_cast<OledPageEntry*>(WAllocator_Calloc(sizeof(OledPageEntry)));
  if (!entry) return -3;
  CopyCut(entry->bundle, bundle);
  CopyCut(entry->id, json_string_value(id));
  entry->page = json_incref(page);
  const json_t* name = json_object_get(page, "name");
  entry->name = json_is_string(name) ? json_string_value(name) : nullptr;
  entry->hasIcon = json_is_object(json_object_get(page, "icon")) ? 1 : 0;
  entry->pinned = entry->hasIcon && json_is_true(json_object_get(page, "pinnedToHome")) ? 1 : 0;
  if (LinkedList_AddLast(&service->pages, entry) != 0) {
    FreePage(entry);
    return -3;
  }
  service->pinnedStale = 1;
  service->nav.redraw = 1;
  Wake();
  return 0;
}

int OledService_UnregisterPage(const char* bundle, const char* id)
{
  OledService* service = g_OledService;
  if (!service || !bundle || !id) return -1;
  char cutBundle[OledService_BUNDLE_MAX + 1], cutId[OledService_PAGE_ID_MAX + 1];
  CopyCut(cutBundle, bundle);
  CopyCut(cutId, id);
  OledPageEntry* entry = Find<OledPageEntry>(service->pages, [&](OledPageEntry* e) {
    return std::strcmp(e->bundle, cutBundle) == 0 && std::strcmp(e->id, cutId) == 0;
  });
  if (!entry) return -1;
  RemovePage(service, entry);
  return 0;
}

int OledService_RegisterFont(const char* bundle, const char* name, const uint8_t* bytes, size_t length)
{
  OledService* service = g_OledService;
  if (!service || !bundle || !name || !bytes || length == 0) return -1;
  if (const int checked = OledFont_Check(bytes, length); checked != OledFont_OK) {
    VLOG(VLOG_LEVEL_WRN, kTag, "OledService_RegisterFont(%s, %s): not a whole font (%i); refused", bundle, name,
         checked);
    return OledService_FONT_REFUSED;
  }
  char cutName[OledService_FONT_NAME_MAX + 1];
  CopyCut(cutName, name);
  if (OledFontEntry* existing = FindFont(service, cutName)) {
    ++existing->references;
    return 0;
  }
  auto* entry = static_cast<OledFontEntry*>(WAllocator_Calloc(sizeof(OledFontEntry)));
  if (!entry) return -2;
  entry->bytes = static_cast<uint8_t*>(WAllocator_Alloc(length));
  if (!entry->bytes) {
    WAllocator_Free(entry);
    return -3;
  }
  std::memcpy(entry->bytes, bytes, length);
  entry->length = length;
  entry->references = 1;
  CopyCut(entry->bundle, bundle);
  std::memcpy(entry->name, cutName, sizeof(cutName));
  if (LinkedList_AddLast(&service->fonts, entry) != 0) {
    FreeFont(entry);
    return -3;
  }
  return 0;
}

int OledService_UnregisterFont(const char*, const char* name)
{
  OledService* service = g_OledService;
  if (!service || !name) return -1;
  char cutName[OledService_FONT_NAME_MAX + 1];
  CopyCut(cutName, name);
  OledFontEntry* entry = FindFont(service, cutName);
  if (!entry) return -1;
  if (--entry->references <= 0) {
    LinkedList_Remove(&service->fonts, entry);
    FreeFont(entry);
  }
  service->nav.redraw = 1;
  return 0;
}

int OledService_UnregisterBundle(const char* bundle)
{
  OledService* service = g_OledService;
  if (!service || !bundle) return -1;
  char cut[OledService_BUNDLE_MAX + 1];
  CopyCut(cut, bundle);
  const auto ofBundle = [&](auto* entry) { return std::strcmp(entry->bundle, cut) == 0; };
  while (OledPageEntry* page = Find<OledPageEntry>(service->pages, ofBundle))
    RemovePage(service, page);
  while (OledFontEntry* font = Find<OledFontEntry>(service->fonts, ofBundle))
    OledService_UnregisterFont(bundle, font->name);
  service->nav.redraw = 1;
  return 0;
}

void OledService_ShowSystemCode(const char* code, uint64_t durationMS)
{
  OledService* service = g_OledService;
  if (!service) return;
  if (!code) {
    OledService_ClearSystemCode();
    return;
  }
  Memory_SetZero(service->code, sizeof(service->code));
  CopyCut(service->code, code);
  service->codeExpiry = SystemMonotonicMS(nullptr) + durationMS;
  service->codeShown = 1;
  service->fullRedraw = 1;
  service->activity = 1;
  service->nextRender = 0;
  Wake();
}

void OledService_ClearSystemCode()
{
  OledService* service = g_OledService;
  if (!service || !service->codeShown) return;
  service->codeShown = 0;
  Memory_SetZero(service->code, sizeof(service->code));
  service->codeExpiry = 0;
  service->fullRedraw = 0;
  service->nav.redraw = 1;
  service->nextRender = 0;
  Wake();
}

int OledService_SystemCodeActive() { return g_OledService && g_OledService->codeShown ? 1 : 0; }

void OledService_OnRotary(int steps)
{
  OledService* service = g_OledService;
  if (!service) return;
  service->activity = 1;
  Wake();
  if (service->codeShown) return;
  if (service->pinMode)
    OledPin_OnRotary(&service->pin, steps);
  else
    OledNav_OnRotary(&service->nav, steps);
}

void OledService_OnButtonDown(uint64_t now)
{
  OledService* service = g_OledService;
  if (!service) return;
  service->activity = 1;
  Wake();
  if (service->codeShown) return;
  if (service->pinMode)
    OledPin_OnButtonDown(&service->pin, now);
  else
    OledNav_OnButtonDown(&service->nav, now);
}

void OledService_OnButtonUp(uint64_t now)
{
  OledService* service = g_OledService;
  if (!service) return;
  service->activity = 1;
  Wake();
  if (service->codeShown) return;
  if (service->pinMode)
    OledPin_OnButtonUp(&service->pin);
  else
    OledNav_OnButtonUp(&service->nav, now);
}

void OledService_OnButton(int kind, uint64_t now)
{
  OledService* service = g_OledService;
  if (!service) return;
  service->activity = 1;
  Wake();
  if (service->codeShown) return;
  OledNav_OnButton(&service->nav, kind, now);
}

void OledService_RenderTick(Display* canvas, uint64_t now)
{
  OledService* service = g_OledService;
  if (!service || !canvas) return;
  if (service->activity || service->lastActivity == 0) {
    service->activity = 0;
    service->lastActivity = now;
  }
  if (service->codeShown) {
    if (service->screenOff) WakeScreen(service, canvas);
    if (now >= service->codeExpiry) {
      OledService_ClearSystemCode();
      return;
    }
    if (!service->fullRedraw && now < service->nextRender) return;
    service->nextRender = now + OledService_CODE_MS;
    service->fullRedraw = 0;
    DrawCode(service, canvas);
    Display_Update(canvas, 0);
    return;
  }
  if (now - service->lastActivity >= OledService_SCREEN_OFF_MS) {
    if (!service->screenOff) {
      if (service->driver) SH1106_DisplayOff(service->driver);
      service->screenOff = 1;
    }
    return;
  }
  if (service->screenOff) WakeScreen(service, canvas);
  if (service->pinMode) {
    OledPin_OnButtonTick(&service->pin, now);
    if (OledPin_Status(&service->pin) != OledPin_ENTERING) {
      service->pinMode = 0;
      service->nav.redraw = 1;
    }
  } else {
    OledNav_OnButtonTick(&service->nav, now);
    if (service->nav.depth == 0 && service->nav.pressState > OledNav_HELD) {
      OledPin_Initialize(&service->pin);
      service->pinMode = 1;
      service->dialPosition = 0;
      service->nextRender = 0;
      service->nav.pressStart = 0;
      service->nav.pressState = OledNav_HELD;
    }
  }
  if (service->pinMode)
    RenderPin(service, canvas, now);
  else
    RenderNormal(service, canvas, now);
}

uint64_t OledService_NextDue(uint64_t now)
{
  const OledService* service = g_OledService;
  if (!service) return UINT64_MAX;
  if (service->activity || service->lastActivity == 0) return now;
  if (service->codeShown) {
    if (service->screenOff || service->fullRedraw) return now;
    return std::max(std::min(service->codeExpiry, service->nextRender), now);
  }
  const uint64_t screenOff = service->lastActivity + OledService_SCREEN_OFF_MS;
  if (now >= screenOff) return service->screenOff ? UINT64_MAX : now;
  if (service->screenOff) return now;
  uint64_t due = screenOff;
  if (service->pinMode) {
    const OledPin& pin = service->pin;
    // A held button is timed on every tick, as is an entry that just ended.
    if (pin.status != OledPin_ENTERING || pin.pressStart != 0) return now;
    const bool settled = service->dialPosition == (pin.value % 100) * 256 && !pin.redraw;
    if (!settled) due = std::min(due, service->nextRender);
  } else {
    if (service->nav.pressStart != 0 && service->nav.pressState != OledNav_WENT_HOME) return now;
    due = service->nav.redraw ? now : std::min(due, service->nextRender);
  }
  return std::max(due, now);
}

const OledFont* OledService_FontResolver(const char* name, void* user)
{
  auto* service = static_cast<OledService*>(user);
  if (service && name) {
    if (const OledFontEntry* entry = FindFont(service, name)) return entry->bytes;
  }
  return Monospaced_plain_8;
}

int OledService_PointResolver(const char* address, OledPointValue* out, void*)
{
  *out = {};
  VirtualPoint* point = nullptr;
  if (!address || VirtualManager_GetPoint(address, &point) != 0 || !point) return 0;
  ComValue value;
  ComValue_Clear(&value);
  const int read = point->direction == VirtualPoint_OUTPUT ? VirtualPoint_PeekValue(point, &value)
                                                           : VirtualPoint_GetValue(point, &value);
  if (read < 0) return 0;
  if (value.type == ComValue_Type_BOOL) {
    out->kind = OledPointValue_BOOLEAN;
    out->boolean = ComValue_ToBool(&value) ? 1 : 0;
  } else if (value.type == ComValue_Type_STRING) {
    out->kind = OledPointValue_TEXT;
    std::snprintf(out->text, sizeof(out->text), "%s", ComValue_ToString_ex(&value));
  } else {
    out->kind = OledPointValue_NUMBER;
    out->number = ComValue_ToDouble(&value);
  }
  out->unit = point->unit;
  return 1;
}

int OledNavPort_PageExists(void* user, const char* id) { return FindPage(static_cast<OledService*>(user), id) ? 1 : 0; }

int OledNavPort_FocusableCount(void* user, const char* id)
{
  const OledPageEntry* entry = FindPage(static_cast<OledService*>(user), id);
  return entry ? OledView_FocusableCount(entry->page) : 0;
}

int OledNavPort_ContentHeight(void* user, const char* id)
{
  auto* service = static_cast<OledService*>(user);
  const OledPageEntry* entry = FindPage(service, id);
  return entry ? OledView_ContentHeight(entry->page, &service->view) : OledView_DEFAULT_HEIGHT;
}

int OledNavPort_ElementBounds(void* user, const char* id, int focus, OledBox* out)
{
  auto* service = static_cast<OledService*>(user);
  const OledPageEntry* entry = FindPage(service, id);
  return entry ? OledView_ElementBounds(entry->page, focus, out, &service->view) : 0;
}

const char* OledNavPort_FocusedLink(void* user, const char* id, int focus)
{
  const OledPageEntry* entry = FindPage(static_cast<OledService*>(user), id);
  return entry ? OledView_FocusedLink(entry->page, focus) : nullptr;
}

int OledNavPort_HomepageCount(void* user)
{
  auto* service = static_cast<OledService*>(user);
  return CollectPinned(service) ? service->pinnedCount : 0;
}

const char* OledNavPort_HomepagePageIdAt(void* user, int index)
{
  auto* service = static_cast<OledService*>(user);
  if (!CollectPinned(service) || index < 0 || index >= service->pinnedCount) return nullptr;
  return service->pinned[index]->id;
}

void OledPin_Initialize(OledPin* pin)
{
  *pin = {};
  pin->redraw = 1;
}

void OledPin_OnRotary(OledPin* pin, int steps)
{
  if (pin->status != OledPin_ENTERING) return;
  pin->value = ((pin->value + steps) % 100 + 100) % 100;
  pin->redraw = 1;
}

void OledPin_OnButtonDown(OledPin* pin, uint64_t now)
{
  if (pin->status != OledPin_ENTERING) return;
  pin->pressStart = now;
  pin->pressState = 0;
}

void OledPin_OnButtonTick(OledPin* pin, uint64_t now)
{
  if (pin->status != OledPin_ENTERING || pin->pressStart == 0) return;
  const uint64_t held = now - pin->pressStart;
  if (held >= OledNav_HOME_MS) {
    pin->status = OledPin_CANCELLED;
    pin->pressState = 2;
    pin->redraw = 1;
  } else if (held >= OledNav_BACK_MS && pin->pressState == 0) {
    if (pin->entered > 0) --pin->entered;
    pin->pressState = 1;
    pin->redraw = 1;
  }
}

void OledPin_OnButtonUp(OledPin* pin)
{
  if (pin->status != OledPin_ENTERING || pin->pressStart == 0) return;
  pin->pressStart = 0;
  if (pin->pressState == 0 && pin->entered < OledView_PIN_GROUPS) {
    pin->groups[pin->entered++] = pin->value;
    if (pin->entered == OledView_PIN_GROUPS) pin->status = OledPin_COMPLETE;
  }
  pin->pressState = 0;
  pin->redraw = 1;
}

int OledPin_Status(const OledPin* pin) { return pin ? pin->status : OledPin_CANCELLED; }
