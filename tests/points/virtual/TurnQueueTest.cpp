// The turn queue against a walk over the owner's list: the same items work in the same order
// in every round, whatever is woken, added or removed before a round or during an item's
// work (behind it, ahead of it, or the item itself), and the earliest due time agrees.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "Libs/VirtualDevice/TurnQueue.h"

namespace {

struct Item {
  int name;
  int id;       // the queue's: the item's place
  uint64_t at;  // the walk's due time
};

using Queue = TurnQueue<Item, &Item::id>;

// The owner: its list in order, and one of the two schedulers behind it.
struct Owner {
  std::deque<Item> store;
  std::vector<Item*> list;
  int made = 0;
  virtual ~Owner() = default;
  virtual void Added(Item* item) = 0;
  virtual void Removed(Item* item) = 0;
  virtual void Woken(Item* item) = 0;
  virtual void Round(uint64_t now, const std::function<void(Item*)>& work,
                     const std::function<uint64_t(Item*)>& due) = 0;
  virtual uint64_t NextDue() = 0;

  Item* Add()
  {
    store.push_back({made++, 0, 0});
    list.push_back(&store.back());
    Added(list.back());
    return list.back();
  }
  void Remove(Item* item)
  {
    Removed(item);
    list.erase(std::find(list.begin(), list.end(), item));
  }
};

// The reference: each step works the first item after the current one in the list that is due.
struct Walk : Owner {
  void Added(Item* item) override { item->at = 0; }
  void Removed(Item*) override {}
  void Woken(Item* item) override { item->at = 0; }
  void Round(uint64_t now, const std::function<void(Item*)>& work, const std::function<uint64_t(Item*)>& due) override
  {
    int current = -1;
    for (;;) {
      const auto next =
          std::find_if(list.begin(), list.end(), [&](Item* i) { return i->name > current && i->at <= now; });
      if (next == list.end()) return;
      Item* item = *next;
      current = item->name;
      work(item);
      if (std::find(list.begin(), list.end(), item) != list.end()) item->at = due(item);
    }
  }
  uint64_t NextDue() override
  {
    uint64_t at = UINT64_MAX;
    for (Item* item : list)
      at = std::min(at, item->at);
    return at;
  }
};

struct Queued : Owner {
  Queue queue;
  void Added(Item* item) override { ASSERT_TRUE(TurnQueue_Add(queue, item)); }
  void Removed(Item* item) override { TurnQueue_Remove(queue, item); }
  void Woken(Item* item) override { EXPECT_TRUE(TurnQueue_Wake(queue, item)); }
  void Round(uint64_t now, const std::function<void(Item*)>& work, const std::function<uint64_t(Item*)>& due) override
  {
    TurnQueue_Round(queue, now, work, due);
  }
  uint64_t NextDue() override { return TurnQueue_NextDue(queue); }
};

struct Case {
  const char* label;
  int items;
  int wakePercent;    // of each item's work: wakes a random item
  int addPercent;     // adds an item
  int removePercent;  // removes a random item (perhaps the one working)
  bool wakeAll;       // before some rounds, every item (a user interface attached)
  int rounds = 400;
};

// Rounds 1 to 60 ms apart; each item's work draws what it does and its next due time (0 or up
// to 80 ms ahead). The log names each worked item and each round's end with the next due time.
std::string Drive(Owner& owner, const Case& c)
{
  uint32_t seed = 12345;
  const auto draw = [&](uint32_t range) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % range;
  };
  for (int i = 0; i < c.items; ++i)
    owner.Add();
  std::string log;
  uint64_t now = 1000;
  const auto pick = [&] { return owner.list.empty() ? nullptr : owner.list[draw(uint32_t(owner.list.size()))]; };
  for (int round = 0; round < c.rounds; ++round) {
    now += 1 + draw(60);
    if (Item* woken = draw(4) == 0 ? pick() : nullptr) owner.Woken(woken);
    if (c.wakeAll && draw(25) == 0)
      for (Item* item : owner.list)
        owner.Woken(item);
    owner.Round(
        now,
        [&](Item* item) {
          log += std::to_string(item->name) + " ";
          if (int(draw(100)) < c.wakePercent)
            if (Item* woken = pick()) owner.Woken(woken);
          if (int(draw(100)) < c.addPercent) owner.Add();
          if (int(draw(100)) < c.removePercent)
            if (Item* gone = pick()) owner.Remove(gone);
        },
        [&](Item*) { return draw(3) == 0 ? 0 : now + 1 + draw(80); });
    log += "| " + std::to_string(owner.NextDue()) + "\n";
  }
  return log;
}

TEST(TurnQueue, WorksTheItemsAWalkOverTheListInOrderWorks)
{
  const Case cases[] = {
      {"timed items only", 40, 0, 0, 0, false},
      {"wakes during work, ahead of and behind the current item", 40, 30, 0, 0, false},
      {"items added and removed during work", 30, 10, 8, 8, false},
      {"every item woken before some rounds", 30, 20, 3, 3, true},
      {"a single item", 1, 50, 0, 0, true},
      {"items in several words of due bits", 200, 10, 2, 2, true},
      {"items in more words than one summary word covers", 4200, 1, 0, 1, false, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Walk walk;
    Queued queued;
    const std::string expected = Drive(walk, c);
    const std::string got = Drive(queued, c);
    EXPECT_GT(expected.size(), size_t(c.rounds) * 4);
    std::size_t line = 0, from = 0;
    for (;;) {
      const std::size_t a = expected.find('\n', from), b = got.find('\n', from);
      ASSERT_EQ(got.substr(from, b - from), expected.substr(from, a - from)) << "round " << line;
      if (a == std::string::npos) break;
      from = a + 1;
      ++line;
    }
  }
}

// Only what the queue holds is woken or removed: an item never added, and one removed, are
// ignored and leave the others' turns alone.
TEST(TurnQueue, ItemsItDoesNotHoldAreIgnored)
{
  Queue queue;
  Item a{0, 0, 0}, b{1, 0, 0}, stranger{2, 0, 0};
  ASSERT_TRUE(TurnQueue_Add(queue, &a));
  ASSERT_TRUE(TurnQueue_Add(queue, &b));
  TurnQueue_Remove(queue, &b);
  EXPECT_FALSE(TurnQueue_Wake(queue, &b));
  EXPECT_FALSE(TurnQueue_Wake(queue, &stranger));  // its id field is a's
  TurnQueue_Remove(queue, &stranger);
  std::vector<int> worked;
  TurnQueue_Round(
      queue, 10, [&](Item* item) { worked.push_back(item->name); }, [](Item*) { return uint64_t(50); });
  EXPECT_EQ(worked, std::vector<int>{0});
  EXPECT_EQ(TurnQueue_NextDue(queue), 50u);
  EXPECT_TRUE(TurnQueue_Wake(queue, &a));
  EXPECT_EQ(TurnQueue_NextDue(queue), 0u);
}

}  // namespace
