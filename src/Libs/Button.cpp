#include "Libs/Button.h"

#include "Libs/Linux/SysfsGpio.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr const char* kTag = "Button";
}  // namespace

Button* g_Button = nullptr;

int Button_Initiate(Button* button, int gpio, uint64_t idleTime)
{
  std::memset(button, 0, sizeof *button);
  button->gpio = gpio;
  button->idleTime = idleTime;
  button->fd = -1;
  LinkedList_Initialize(&button->listeners);
  return 0;
}

int Button_InitiateLinux(Button* button, int gpio, uint64_t idleTime, int activeLow)
{
  Button_Initiate(button, gpio, idleTime);
  button->activeLow = activeLow ? 1 : 0;
  int rc = SysfsGpio_Export(gpio, 0, activeLow);
  if (rc != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Button_InitiateLinux: gpio%d export failed (%i); the button will never fire", gpio, rc);
    return -1;
  }
  rc = SysfsGpio_Open(gpio);
  if (rc < 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Button_InitiateLinux: gpio%d open failed (%i); the button will never fire", gpio, rc);
    return -1;
  }
  button->fd = rc;
  return 0;
}

int Button_InitiatePtr(Button** button, int gpio, uint64_t idleTime)
{
  auto* b = static_cast<Button*>(WAllocator_Calloc(sizeof(Button)));
  if (!b) return -1;
  const int rc = Button_Initiate(b, gpio, idleTime);
  if (rc != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Button_InitiatePtr: Button_Initiate failed: %i", rc);
    WAllocator_Free(b);
    return -2;
  }
  *button = b;
  return 0;
}

int Button_InitiateGlobal(int gpio, uint64_t idleTime)
{
  if (g_Button) return 1;
  return Button_InitiatePtr(&g_Button, gpio, idleTime);
}

int Button_Attach(Button* button, Button_Callback callback, void* userData)
{
  if (!callback) return -1;
  auto* listener = static_cast<Button_Listener*>(WAllocator_Alloc(sizeof(Button_Listener)));
  if (!listener) return -2;
  *listener = Button_Listener{userData, callback};
  if (LinkedList_AddLast(&button->listeners, listener) != 0) {
    WAllocator_Free(listener);
    return -2;
  }
  return 0;
}

void Button_Detach(Button* button, Button_Callback callback, void* userData)
{
  for (LinkedListNode* node = button->listeners.first; node; node = node->next) {
    auto* listener = static_cast<Button_Listener*>(node->item);
    if (listener->callback == callback && listener->userData == userData) {
      LinkedList_Remove(&button->listeners, listener);
      WAllocator_Free(listener);
      return;
    }
  }
}

void Button_Work(Button* button, uint64_t now)
{
  const uint8_t level = button->fd >= 0 && SysfsGpio_Read(button->fd) == 1 ? 1 : 0;
  if (level != button->rawLevel) button->lastChange = now;
  if (now - button->lastChange > BUTTON_DEBOUNCE_MS && level != button->pressed) {
    button->pressed = level;
    if (level) {
      if (++button->pressCount == 1) button->firstPress = now;
    } else {
      if (button->pressCount == 1) button->firstPress = now - button->firstPress;
      button->lastRelease = now;
      button->reportPending = 1;
    }
  }
  button->rawLevel = level;

  if (button->reportPending && !button->pressed && now - button->lastRelease >= button->idleTime) {
    button->reportPending = 0;
    // A listener may detach itself, so the next node is taken before the call.
    for (LinkedListNode* node = button->listeners.first; node;) {
      LinkedListNode* next = node->next;
      auto* listener = static_cast<Button_Listener*>(node->item);
      listener->callback(listener->userData, button->pressCount, button->firstPress);
      node = next;
    }
    button->pressCount = 0;
    button->holdTime = 0;
  }

  if (button->pressed && button->pressCount == 1) button->holdTime = now - button->firstPress;
}

uint64_t Button_NextDue(const Button* button, uint64_t now)
{
  if (button->pressed && button->pressCount == 1) return now;  // the hold time grows every call
  uint64_t due = button->fd >= 0 ? now + BUTTON_POLL_MS : UINT64_MAX;
  if (button->rawLevel != button->pressed) due = std::min(due, button->lastChange + BUTTON_DEBOUNCE_MS + 1);
  if (button->reportPending && !button->pressed) due = std::min(due, button->lastRelease + button->idleTime);
  return due;
}

void Button_Dispose(Button* button)
{
  SysfsGpio_Close(button->fd);
  button->fd = -1;
  button->gpio = -1;
  button->pressCount = 0;
  button->firstPress = button->lastChange = button->lastRelease = button->holdTime = 0;
  button->rawLevel = button->pressed = button->reportPending = 0;
  while (button->listeners.count > 0)
    WAllocator_Free(LinkedList_RemoveFirst(&button->listeners));
  LinkedList_Dispose(&button->listeners);
}

void Button_DisposePtr(Button** button)
{
  if (!button || !*button) return;
  Button_Dispose(*button);
  WAllocator_Free(*button);
  *button = nullptr;
}

void Button_DisposeGlobal() { Button_DisposePtr(&g_Button); }
