// TurnQueue: items that take turns in their list's order once their due time comes.
//
// An item added gets a rising order number (its place in the owner's list, where items are
// only ever appended) and a due time (monotonic ms; 0: the next round). Waiting items form
// a binary min-heap on (due time, order); heap moves touch the queue's own arrays, never
// the items. A round takes the items due at its start and works them in order; an item
// woken or added during the round whose order lies after the one working joins this
// round, one at or before it waits for the next round, as a walk over the list in order
// would have it. A round of k due items out of n costs O(k log n); a wake, an add or a
// removal costs O(log n), a removal during a round O(k).
//
// The queue knows an item by the int the item keeps in its id field (written on
// TurnQueue_Add); an item the queue does not hold is ignored. Queues may share one round
// scratch when their rounds never nest. Everything runs on the main loop's thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

template <typename Item>
struct TurnRound {
  struct Member {
    uint64_t order;
    Item* item;  // none: removed during the round
    int id;
  };
  const void* queue = nullptr;  // the queue whose round runs, or none
  std::vector<Member> batch;    // due at the round's start, by order; worked from cursor on
  size_t cursor = 0;
  std::vector<Member> late;  // a min-heap on order: joined during the round
  uint64_t current = 0;      // order of the item working or last worked
  Item* working = nullptr;   // none also once removed during its own work
  int workingId = -1;
};

template <typename Item, int Item::*Id>
struct TurnQueue {
  struct Entry {
    uint64_t at;
    uint64_t order;
    Item* item;
    int id;
  };
  // By id: the item (none: a free id) and its heap slot, or kInRound.
  struct Place {
    Item* item;
    int slot;
  };
  static constexpr int kInRound = -1;

  std::vector<Entry> heap;
  std::vector<Place> places;
  std::vector<int> freeIds;
  uint64_t made = 0;  // order of the last item added
  TurnRound<Item>* round = nullptr;
};

namespace TurnQueue_Detail {

template <typename Entry>
bool Before(const Entry& a, const Entry& b)
{
  return a.at != b.at ? a.at < b.at : a.order < b.order;
}

template <typename Member>
bool Later(const Member& a, const Member& b)
{
  return a.order > b.order;
}

template <typename Q>
void Put(Q& q, size_t slot, const typename Q::Entry& entry)
{
  q.heap[slot] = entry;
  q.places[size_t(entry.id)].slot = int(slot);
}

template <typename Q>
void SiftUp(Q& q, size_t slot)
{
  const typename Q::Entry entry = q.heap[slot];
  while (slot > 0) {
    const size_t parent = (slot - 1) / 2;
    if (!Before(entry, q.heap[parent])) break;
    Put(q, slot, q.heap[parent]);
    slot = parent;
  }
  Put(q, slot, entry);
}

template <typename Q>
void SiftDown(Q& q, size_t slot)
{
  const typename Q::Entry entry = q.heap[slot];
  const size_t count = q.heap.size();
  for (;;) {
    size_t child = 2 * slot + 1;
    if (child >= count) break;
    if (child + 1 < count && Before(q.heap[child + 1], q.heap[child])) ++child;
    if (!Before(q.heap[child], entry)) break;
    Put(q, slot, q.heap[child]);
    slot = child;
  }
  Put(q, slot, entry);
}

// Takes the entry at slot out of the heap; the caller sets its place's slot.
template <typename Q>
void Erase(Q& q, size_t slot)
{
  const typename Q::Entry last = q.heap.back();
  q.heap.pop_back();
  if (slot == q.heap.size()) return;
  Put(q, slot, last);
  SiftUp(q, slot);
  SiftDown(q, size_t(q.places[size_t(last.id)].slot));
}

// The item's id while the queue holds it, else -1.
template <typename Item, int Item::*Id>
int HeldId(const TurnQueue<Item, Id>& q, const Item* item)
{
  const int id = item->*Id;
  return id >= 0 && size_t(id) < q.places.size() && q.places[size_t(id)].item == item ? id : -1;
}

template <typename Item, int Item::*Id>
bool Running(const TurnQueue<Item, Id>& q)
{
  return q.round && q.round->queue == &q;
}

template <typename Item>
void JoinLate(TurnRound<Item>& round, uint64_t order, Item* item, int id)
{
  round.late.push_back({order, item, id});
  std::push_heap(round.late.begin(), round.late.end(), Later<typename TurnRound<Item>::Member>);
}

// Room for count, growing by doubling.
template <typename T>
void Reserve(std::vector<T>& v, size_t count)
{
  if (v.capacity() < count) v.reserve(std::max(count, 2 * v.capacity()));
}

}  // namespace TurnQueue_Detail

// Binds the queue to the round scratch its rounds use (before the first add).
template <typename Item, int Item::*Id>
void TurnQueue_Initialize(TurnQueue<Item, Id>& q, TurnRound<Item>* round)
{
  q.round = round;
}

// Appends the item, due at once (in the running round, if any): false when memory is short,
// nothing changed. Room for every later step of the item's life is taken here.
template <typename Item, int Item::*Id>
bool TurnQueue_Add(TurnQueue<Item, Id>& q, Item* item)
{
  using namespace TurnQueue_Detail;
  try {
    const size_t held = q.places.size() - q.freeIds.size() + 1;
    Reserve(q.heap, held);
    Reserve(q.round->batch, held);
    Reserve(q.round->late, held);
    if (q.freeIds.empty()) {
      Reserve(q.freeIds, q.places.size() + 1);
      q.places.push_back({nullptr, 0});
      q.freeIds.push_back(int(q.places.size() - 1));
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  const int id = q.freeIds.back();
  q.freeIds.pop_back();
  item->*Id = id;
  q.places[size_t(id)].item = item;
  const uint64_t order = ++q.made;
  if (Running(q)) {
    q.places[size_t(id)].slot = TurnQueue<Item, Id>::kInRound;
    JoinLate(*q.round, order, item, id);
  } else {
    q.heap.push_back({0, order, item, id});
    SiftUp(q, q.heap.size() - 1);
  }
  return true;
}

// Forgets the item, also in the running round and while it works.
template <typename Item, int Item::*Id>
void TurnQueue_Remove(TurnQueue<Item, Id>& q, Item* item)
{
  using namespace TurnQueue_Detail;
  const int id = HeldId(q, item);
  if (id < 0) return;
  if (const int slot = q.places[size_t(id)].slot; slot != TurnQueue<Item, Id>::kInRound) {
    Erase(q, size_t(slot));
  } else if (Running(q)) {
    TurnRound<Item>& round = *q.round;
    if (round.workingId == id) {
      round.working = nullptr;
      round.workingId = -1;
    }
    for (size_t i = round.cursor; i < round.batch.size(); ++i)
      if (round.batch[i].id == id) round.batch[i].item = nullptr;
    for (size_t i = 0; i < round.late.size(); ++i)
      if (round.late[i].id == id) {
        round.late[i] = round.late.back();
        round.late.pop_back();
        std::make_heap(round.late.begin(), round.late.end(), Later<typename TurnRound<Item>::Member>);
        break;
      }
  }
  q.places[size_t(id)] = {nullptr, 0};
  q.freeIds.push_back(id);
}

// The item is due at once: in the running round when its order lies after the one
// working, else in the next round. False for an item the queue does not hold.
template <typename Item, int Item::*Id>
bool TurnQueue_Wake(TurnQueue<Item, Id>& q, Item* item)
{
  using namespace TurnQueue_Detail;
  const int id = HeldId(q, item);
  if (id < 0) return false;
  const int slot = q.places[size_t(id)].slot;
  if (slot == TurnQueue<Item, Id>::kInRound) return true;  // its turn in this round is still to come, or runs
  typename TurnQueue<Item, Id>::Entry& entry = q.heap[size_t(slot)];
  if (Running(q) && entry.order > q.round->current) {
    const uint64_t order = entry.order;
    Erase(q, size_t(slot));
    q.places[size_t(id)].slot = TurnQueue<Item, Id>::kInRound;
    JoinLate(*q.round, order, item, id);
  } else if (entry.at != 0) {
    entry.at = 0;
    SiftUp(q, size_t(slot));
  }
  return true;
}

// The earliest due time of a waiting item; UINT64_MAX for none.
template <typename Item, int Item::*Id>
uint64_t TurnQueue_NextDue(const TurnQueue<Item, Id>& q)
{
  return q.heap.empty() ? UINT64_MAX : q.heap.front().at;
}

// The item k places after the one working among those due at the round's start (none past
// the end or when it was removed): for looking ahead.
template <typename Item, int Item::*Id>
Item* TurnQueue_Ahead(const TurnQueue<Item, Id>& q, size_t k)
{
  const TurnRound<Item>& round = *q.round;
  return round.cursor + k < round.batch.size() ? round.batch[round.cursor + k].item : nullptr;
}

// One round at now: work(item) for each due item in order; then, unless the item left the
// queue meanwhile, due(item) gives the item's next due time.
template <typename Item, int Item::*Id, typename Work, typename Due>
void TurnQueue_Round(TurnQueue<Item, Id>& q, uint64_t now, Work&& work, Due&& due)
{
  using namespace TurnQueue_Detail;
  using Member = typename TurnRound<Item>::Member;
  TurnRound<Item>& round = *q.round;
  round.batch.clear();
  round.late.clear();
  while (!q.heap.empty() && q.heap.front().at <= now) {
    const typename TurnQueue<Item, Id>::Entry entry = q.heap.front();
    Erase(q, 0);
    q.places[size_t(entry.id)].slot = TurnQueue<Item, Id>::kInRound;
    round.batch.push_back({entry.order, entry.item, entry.id});
  }
  std::sort(round.batch.begin(), round.batch.end(), [](const Member& a, const Member& b) { return a.order < b.order; });
  round.cursor = 0;
  round.current = 0;
  round.queue = &q;
  for (;;) {
    while (round.cursor < round.batch.size() && !round.batch[round.cursor].item)
      ++round.cursor;
    Member next;
    if (!round.late.empty() &&
        (round.cursor == round.batch.size() || round.late.front().order < round.batch[round.cursor].order)) {
      next = round.late.front();
      std::pop_heap(round.late.begin(), round.late.end(), Later<Member>);
      round.late.pop_back();
    } else if (round.cursor < round.batch.size()) {
      next = round.batch[round.cursor++];
    } else {
      break;
    }
    round.current = next.order;
    round.working = next.item;
    round.workingId = next.id;
    work(next.item);
    if (round.working == next.item) {
      q.heap.push_back({due(next.item), next.order, next.item, next.id});
      SiftUp(q, q.heap.size() - 1);
    }
    round.working = nullptr;
    round.workingId = -1;
  }
  round.queue = nullptr;
}

// Forgets every item (their owner is going).
template <typename Item, int Item::*Id>
void TurnQueue_Clear(TurnQueue<Item, Id>& q)
{
  q.heap.clear();
  q.places.clear();
  q.freeIds.clear();
}
