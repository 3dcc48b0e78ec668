#include "Libs/Veltrum/Oled/OledNav.h"

#include <algorithm>
#include <cstring>

namespace {

const char* Top(const OledNav* nav) { return nav->depth > 0 ? nav->stack[nav->depth - 1] : nullptr; }

bool PageExists(const OledNav* nav, const char* id)
{
  return nav->port.PageExists ? nav->port.PageExists(nav->port.user, id) != 0 : true;
}

int FocusableCount(const OledNav* nav, const char* id)
{
  return nav->port.FocusableCount ? nav->port.FocusableCount(nav->port.user, id) : 0;
}

int ContentHeight(const OledNav* nav, const char* id)
{
  return nav->port.ContentHeight ? nav->port.ContentHeight(nav->port.user, id) : OledNav_SCREEN;
}

int MaxScroll(const OledNav* nav, const char* id)
{
  return std::max(ContentHeight(nav, id), OledNav_SCREEN) - OledNav_SCREEN;
}

int Clamp(int64_t value, int64_t low, int64_t high)
{
  return static_cast<int>(std::clamp(value, low, std::max(low, high)));
}

// The top page (or the homepage) starts again at its top with its first element focused.
void RestoreView(OledNav* nav)
{
  nav->scroll = 0;
  const char* top = Top(nav);
  nav->focus = top && FocusableCount(nav, top) > 0 ? 0 : -1;
  nav->redraw = 1;
}

}  // namespace

void OledNav_Initialize(OledNav* nav, const OledNavPort* port)
{
  *nav = {};
  nav->focus = -1;
  nav->redraw = 1;
  if (port) nav->port = *port;
}

const char* OledNav_CurrentPageId(const OledNav* nav) { return Top(nav); }

void OledNav_OnRotary(OledNav* nav, int steps)
{
  if (steps == 0) return;
  const char* top = Top(nav);
  if (!top) {
    const int count = nav->port.HomepageCount ? nav->port.HomepageCount(nav->port.user) : 0;
    if (count < 1) {
      nav->homeSelection = nav->homeSelectionCopy = 0;
      return;
    }
    nav->homeSelection = Clamp(static_cast<int64_t>(nav->homeSelection) + steps, 0, count - 1);
    nav->homeSelectionCopy = nav->homeSelection;
    nav->redraw = 1;
    return;
  }
  const int focusable = FocusableCount(nav, top);
  if (focusable > 0) {
    nav->focus = Clamp(static_cast<int64_t>(nav->focus) + steps, 0, focusable - 1);
    OledBox box;
    if (nav->port.ElementBounds && nav->port.ElementBounds(nav->port.user, top, nav->focus, &box)) {
      int64_t scroll = nav->scroll;
      if (box.y < nav->scroll)
        scroll = box.y;
      else if (static_cast<int64_t>(box.y) + box.height > static_cast<int64_t>(nav->scroll) + OledNav_SCREEN)
        scroll = static_cast<int64_t>(box.y) + box.height - OledNav_SCREEN;
      nav->scroll = Clamp(scroll, 0, MaxScroll(nav, top));
    }
  } else {
    nav->scroll = Clamp(nav->scroll + static_cast<int64_t>(OledNav_SCROLL_STEP) * steps, 0, MaxScroll(nav, top));
  }
  nav->redraw = 1;
}

void OledNav_OnButtonDown(OledNav* nav, uint64_t now)
{
  nav->pressStart = now;
  nav->pressState = OledNav_HELD;
}

void OledNav_OnButtonTick(OledNav* nav, uint64_t now)
{
  if (nav->pressStart == 0 || nav->pressState == OledNav_WENT_HOME) return;
  const uint64_t held = now - nav->pressStart;
  if (held >= OledNav_HOME_MS) {
    OledNav_PopToHome(nav, now);
    nav->pressState = OledNav_WENT_HOME;
  } else if (held >= OledNav_BACK_MS && nav->pressState == OledNav_HELD) {
    OledNav_Pop(nav, now);
    nav->pressState = OledNav_WENT_BACK;
  }
}

void OledNav_OnButtonUp(OledNav* nav, uint64_t now)
{
  if (nav->pressStart == 0) return;
  const uint64_t held = now - nav->pressStart;
  const uint8_t state = nav->pressState;
  nav->pressStart = 0;
  nav->pressState = OledNav_HELD;
  if (state == OledNav_HELD) OledNav_OnButton(nav, OledNav_ClassifyPress(held), now);
}

int OledNav_ClassifyPress(uint64_t held)
{
  if (held > UINT32_MAX || held >= OledNav_HOME_MS) return OledNav_PRESS_HOME;
  if (held >= OledNav_BACK_MS) return OledNav_PRESS_BACK;
  return OledNav_PRESS_SELECT;
}

void OledNav_OnButton(OledNav* nav, int kind, uint64_t now)
{
  if (kind == OledNav_PRESS_BACK) {
    OledNav_Pop(nav, now);
    return;
  }
  if (kind == OledNav_PRESS_HOME) {
    OledNav_PopToHome(nav, now);
    return;
  }
  const char* link = nullptr;
  if (const char* top = Top(nav)) {
    if (nav->port.FocusedLink) link = nav->port.FocusedLink(nav->port.user, top, nav->focus);
  } else if (nav->port.HomepagePageIdAt) {
    link = nav->port.HomepagePageIdAt(nav->port.user, nav->homeSelection);
  }
  nav->redraw = 1;
  if (link) OledNav_Push(nav, link);
}

void OledNav_Push(OledNav* nav, const char* id)
{
  if (!id || nav->depth >= OledNav_STACK || !PageExists(nav, id)) return;
  char* slot = nav->stack[nav->depth];
  std::strncpy(slot, id, OledNav_ID_MAX);
  slot[OledNav_ID_MAX] = '\0';
  ++nav->depth;
  nav->focus = FocusableCount(nav, slot) > 0 ? 0 : -1;
  nav->scroll = 0;
  nav->redraw = 1;
}

void OledNav_Pop(OledNav* nav, uint64_t)
{
  if (nav->depth > 0) --nav->depth;
  RestoreView(nav);
}

void OledNav_PopToHome(OledNav* nav, uint64_t)
{
  nav->depth = 0;
  RestoreView(nav);
}

void OledNav_ReconcileAfterRemoval(OledNav* nav, const char* id)
{
  if (id) {
    // Compared as stored: cut to 36 characters.
    char cut[OledNav_ID_MAX + 1];
    std::strncpy(cut, id, OledNav_ID_MAX);
    cut[OledNav_ID_MAX] = '\0';
    for (int i = nav->depth - 1; i >= 0; --i)
      if (std::strcmp(nav->stack[i], cut) == 0) {
        nav->depth = i;
        break;
      }
  }
  while (nav->depth > 0 && !(nav->port.PageExists && nav->port.PageExists(nav->port.user, Top(nav))))
    --nav->depth;
  RestoreView(nav);
}
