#include "Libs/EventHooks.h"

#include "Libs/WAllocator.h"

int EventHooks_Initialize(EventHooks* hooks, void* owner)
{
  LinkedList_Initialize(&hooks->hooks);
  hooks->owner = owner;
  return 0;
}

EventHook* EventHooks_HookEvent(EventHooks* hooks, int key, void* userData, EventHooks_Callback callback)
{
  auto* hook = static_cast<EventHook*>(WAllocator_Alloc(sizeof(EventHook)));
  if (!hook) return nullptr;
  *hook = EventHook{key, userData, callback};
  if (LinkedList_AddLast(&hooks->hooks, hook) != 0) {
    WAllocator_Free(hook);
    return nullptr;
  }
  return hook;
}

EventHook* EventHooks_Hook(EventHooks* hooks, void* userData, EventHooks_Callback callback)
{
  return EventHooks_HookEvent(hooks, EventHooks_AnyKey, userData, callback);
}

int EventHooks_Unhook(EventHooks* hooks, EventHook* hook)
{
  // Only a hook of this list is freed.
  if (LinkedList_Remove(&hooks->hooks, hook)) WAllocator_Free(hook);
  return 0;
}

int EventHooks_NewEvent(EventHooks* hooks, int key, void* argument)
{
  int result = 0;
  for (LinkedListNode* node = hooks->hooks.first; node;) {
    auto* hook = static_cast<EventHook*>(node->item);
    node = node->next;
    if (hook->key != key && hook->key != EventHooks_AnyKey) continue;
    const int answer = hook->callback(hooks, key, hook, argument);
    if (answer < 0 ? answer < result : answer > result && result >= 0) result = answer;
  }
  return result;
}

void EventHooks_Dispose(EventHooks* hooks)
{
  while (void* hook = LinkedList_RemoveFirst(&hooks->hooks))
    WAllocator_Free(hook);
  LinkedList_Dispose(&hooks->hooks);
}
