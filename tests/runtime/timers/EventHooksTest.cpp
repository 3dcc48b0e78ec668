// Event hooks: ordered calls, any-key hooks and the combined result.
#include <gtest/gtest.h>

#include <vector>

#include "Libs/EventHooks.h"

namespace {

struct Listener {
  int answer;
  std::vector<int>* calls;  // the order of calls, by answer
};

int Answer(EventHooks*, int, EventHook* hook, void* argument)
{
  auto* listener = static_cast<Listener*>(hook->userData);
  listener->calls->push_back(listener->answer);
  if (argument) ++*static_cast<int*>(argument);
  return listener->answer;
}

struct Hooks {
  EventHooks hooks;
  Hooks() { EventHooks_Initialize(&hooks, this); }
  ~Hooks() { EventHooks_Dispose(&hooks); }
};

TEST(EventHooks, CombinedResultIsMostNegativeElseLargest)
{
  struct Case {
    std::vector<int> answers;
    int result;
  } cases[] = {
      {{2, -1, 5, -3}, -3}, {{0, 2, 1}, 2}, {{}, 0}, {{-1, 7}, -1}, {{0, 0}, 0}, {{-5, -2}, -5},
  };
  for (const Case& c : cases) {
    Hooks h;
    std::vector<int> calls;
    std::vector<Listener> listeners;
    listeners.reserve(c.answers.size());
    for (int a : c.answers) {
      listeners.push_back({a, &calls});
      ASSERT_NE(EventHooks_HookEvent(&h.hooks, 5, &listeners.back(), Answer), nullptr);
    }
    EXPECT_EQ(EventHooks_NewEvent(&h.hooks, 5, nullptr), c.result);
    EXPECT_EQ(calls, c.answers);  // every hook, in the order added
  }
}

TEST(EventHooks, KeysAnyKeyAndUnhook)
{
  Hooks h;
  EXPECT_EQ(h.hooks.owner, &h);
  std::vector<int> calls;
  Listener one{1, &calls}, two{2, &calls}, any{3, &calls};
  EventHook* hookOne = EventHooks_HookEvent(&h.hooks, 1, &one, Answer);
  EventHooks_HookEvent(&h.hooks, 2, &two, Answer);
  EventHook* hookAny = EventHooks_Hook(&h.hooks, &any, Answer);
  EXPECT_EQ(hookAny->key, EventHooks_AnyKey);
  EXPECT_EQ(hookAny->key, 0x7FFFFFFF);

  int argumentSeen = 0;
  EXPECT_EQ(EventHooks_NewEvent(&h.hooks, 1, &argumentSeen), 3);
  EXPECT_EQ(calls, (std::vector<int>{1, 3}));
  EXPECT_EQ(argumentSeen, 2);
  calls.clear();
  EXPECT_EQ(EventHooks_NewEvent(&h.hooks, 9, nullptr), 3);
  EXPECT_EQ(calls, (std::vector<int>{3}));

  EXPECT_EQ(EventHooks_Unhook(&h.hooks, hookOne), 0);
  EXPECT_EQ(EventHooks_Unhook(&h.hooks, hookAny), 0);
  calls.clear();
  EXPECT_EQ(EventHooks_NewEvent(&h.hooks, 1, nullptr), 0);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(h.hooks.hooks.count, 1);
}

}  // namespace
