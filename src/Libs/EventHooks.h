// EventHooks: an ordered list of callbacks that an object raises its events through.
//
// Each hook listens to one event key, or to every key (EventHooks_AnyKey). Raising an
// event calls the matching hooks in the order they were added and combines their results:
// the most negative result if any hook returned a negative one, else the largest, else 0.
// The owner gives the result its meaning (a session refuses a new child on a negative one).
// A hook callback must not hook or unhook on the list that is raising the event.
#pragma once

#include "Libs/LinkedList.h"

// The key of a hook that listens to every event.
inline constexpr int EventHooks_AnyKey = 0x7FFFFFFF;

struct EventHooks;
struct EventHook;

// Receives the list, the key raised, its own hook (for its user data) and the argument.
using EventHooks_Callback = int (*)(EventHooks* hooks, int key, EventHook* hook, void* argument);

struct EventHook {
  int key;         // the event key, or EventHooks_AnyKey
  void* userData;  // the hooking object
  EventHooks_Callback callback;
};

struct EventHooks {
  LinkedList hooks;  // of EventHook, in the order they were added
  void* owner;
};

// An empty list with its owner; 0.
int EventHooks_Initialize(EventHooks* hooks, void* owner);
// Appends a hook for one key; the hook, or none when memory runs out.
EventHook* EventHooks_HookEvent(EventHooks* hooks, int key, void* userData, EventHooks_Callback callback);
// Appends a hook for every key.
EventHook* EventHooks_Hook(EventHooks* hooks, void* userData, EventHooks_Callback callback);
// Unlinks and frees the hook; 0.
int EventHooks_Unhook(EventHooks* hooks, EventHook* hook);
// Calls the hooks of the key (and the any-key hooks); their combined result.
int EventHooks_NewEvent(EventHooks* hooks, int key, void* argument);
// Unlinks and frees every hook.
void EventHooks_Dispose(EventHooks* hooks);
