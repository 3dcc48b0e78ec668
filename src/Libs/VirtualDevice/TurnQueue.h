// TurnQueue: items that take turns in their list's order once their due time comes.
//
// An item's place is its index in the owner's list (items are appended; a removal moves the
// later ones one place down, as in the list). An item is due at once (a bit by place,
// with a summary bit per word, so the next due place is found in a few word reads) or at a
// time (a binary min-heap of times). A round first turns the items whose time came into
// bits, then works the bits in place order: an item woken or added during the round whose
// place lies after the one working is worked in this round, one at or before it in the
// next, as a walk over the list would have it. A woken or added item costs O(1), a timed
// one O(log n) when its time is set and when it comes; a removal O(n), as the list's.
//
// The item keeps its place in its id field (Id below), written by the queue; an item the
// queue does not hold is ignored. Everything runs on the main loop's thread.
#pragma once

#include <cstdint>
#include <new>
#include <vector>

template <typename Item, int Item::*Id>
struct TurnQueue {
  struct Timed {
    uint64_t at;
    int place;
  };
  static constexpr int kWord = 64;
  static constexpr int kDue = -1;      // slot of an item whose bit is set
  static constexpr int kWorking = -2;  // slot of the item working

  std::vector<Item*> items;       // by place
  std::vector<int> slots;         // by place: the heap slot, kDue or kWorking
  std::vector<uint64_t> due;      // bit by place: due at once
  std::vector<uint64_t> summary;  // bit by word of due: the word is not zero
  std::vector<Timed> heap;        // by time, then place
  bool running = false;
  int cursor = -1;           // place of the item working or last worked in the round
  bool workingGone = false;  // the item working was removed
};

namespace TurnQueue_Detail {

template <typename Q>
bool IsDue(const Q& q, int place)
{
  return q.due[size_t(place / Q::kWord)] >> (place % Q::kWord) & 1;
}

template <typename Q>
void SetDue(Q& q, int place)
{
  const int word = place / Q::kWord;
  q.due[size_t(word)] |= uint64_t(1) << (place % Q::kWord);
  q.summary[size_t(word / Q::kWord)] |= uint64_t(1) << (word % Q::kWord);
  q.slots[size_t(place)] = Q::kDue;
}

template <typename Q>
void ClearDue(Q& q, int place)
{
  const int word = place / Q::kWord;
  q.due[size_t(word)] &= ~(uint64_t(1) << (place % Q::kWord));
  if (!q.due[size_t(word)]) q.summary[size_t(word / Q::kWord)] &= ~(uint64_t(1) << (word % Q::kWord));
}

// The first due place from on, or the item count.
template <typename Q>
int NextDue(const Q& q, int from)
{
  const int count = int(q.items.size());
  if (from >= count) return count;
  int word = from / Q::kWord;
  if (const uint64_t bits = q.due[size_t(word)] & (~uint64_t(0) << (from % Q::kWord)))
    return word * Q::kWord + __builtin_ctzll(bits);
  for (++word; word / Q::kWord < int(q.summary.size()); word = (word / Q::kWord + 1) * Q::kWord)
    if (const uint64_t words = q.summary[size_t(word / Q::kWord)] & (~uint64_t(0) << (word % Q::kWord))) {
      word = (word / Q::kWord) * Q::kWord + __builtin_ctzll(words);
      return word * Q::kWord + __builtin_ctzll(q.due[size_t(word)]);
    }
  return count;
}

template <typename Q>
bool Before(const typename Q::Timed& a, const typename Q::Timed& b)
{
  return a.at != b.at ? a.at < b.at : a.place < b.place;
}

template <typename Q>
void Put(Q& q, size_t slot, const typename Q::Timed& timed)
{
  q.heap[slot] = timed;
  q.slots[size_t(timed.place)] = int(slot);
}

template <typename Q>
void SiftUp(Q& q, size_t slot)
{
  const typename Q::Timed timed = q.heap[slot];
  while (slot > 0) {
    const size_t parent = (slot - 1) / 2;
    if (!Before<Q>(timed, q.heap[parent])) break;
    Put(q, slot, q.heap[parent]);
    slot = parent;
  }
  Put(q, slot, timed);
}

template <typename Q>
void SiftDown(Q& q, size_t slot)
{
  const typename Q::Timed timed = q.heap[slot];
  const size_t count = q.heap.size();
  for (;;) {
    size_t child = 2 * slot + 1;
    if (child >= count) break;
    if (child + 1 < count && Before<Q>(q.heap[child + 1], q.heap[child])) ++child;
    if (!Before<Q>(q.heap[child], timed)) break;
    Put(q, slot, q.heap[child]);
    slot = child;
  }
  Put(q, slot, timed);
}

// Takes the time at slot out of the heap; the caller sets the place's slot.
template <typename Q>
void Erase(Q& q, size_t slot)
{
  const typename Q::Timed last = q.heap.back();
  q.heap.pop_back();
  if (slot == q.heap.size()) return;
  Put(q, slot, last);
  SiftUp(q, slot);
  SiftDown(q, size_t(q.slots[size_t(last.place)]));
}

// The item's place while the queue holds it, else -1.
template <typename Item, int Item::*Id>
int PlaceOf(const TurnQueue<Item, Id>& q, const Item* item)
{
  const int place = item->*Id;
  return place >= 0 && size_t(place) < q.items.size() && q.items[size_t(place)] == item ? place : -1;
}

}  // namespace TurnQueue_Detail

// Appends the item, due at once (in the running round, which has not reached it): false
// when memory is short, nothing changed. The heap's room for the item is taken here.
template <typename Item, int Item::*Id>
bool TurnQueue_Add(TurnQueue<Item, Id>& q, Item* item)
{
  using Q = TurnQueue<Item, Id>;
  const size_t place = q.items.size();
  try {
    q.heap.reserve(place + 1);
    q.slots.reserve(place + 1);
    if (place % Q::kWord == 0) {
      q.due.push_back(0);
      if (q.due.size() % Q::kWord == 1) q.summary.push_back(0);
    }
    q.items.push_back(item);
  } catch (const std::bad_alloc&) {
    return false;
  }
  q.slots.push_back(Q::kDue);
  item->*Id = int(place);
  TurnQueue_Detail::SetDue(q, int(place));
  return true;
}

// Forgets the item, also in the running round and while it works; the later items move one
// place down.
template <typename Item, int Item::*Id>
void TurnQueue_Remove(TurnQueue<Item, Id>& q, Item* item)
{
  using namespace TurnQueue_Detail;
  using Q = TurnQueue<Item, Id>;
  const int place = PlaceOf(q, item);
  if (place < 0) return;
  if (const int slot = q.slots[size_t(place)]; slot >= 0) Erase(q, size_t(slot));
  if (q.slots[size_t(place)] == Q::kWorking) q.workingGone = true;
  const int last = int(q.items.size()) - 1;
  for (int p = place; p < last; ++p) {
    if (IsDue(q, p + 1))
      SetDue(q, p);
    else
      ClearDue(q, p);
    q.items[size_t(p)] = q.items[size_t(p + 1)];
    q.items[size_t(p)]->*Id = p;
    q.slots[size_t(p)] = q.slots[size_t(p + 1)];
  }
  ClearDue(q, last);
  q.items.pop_back();
  q.slots.pop_back();
  for (typename Q::Timed& timed : q.heap)
    if (timed.place > place) --timed.place;
  if (q.running && q.cursor >= place) --q.cursor;
}

// The item is due at once: in the running round when its place lies after the one working,
// else in the next round. False for an item the queue does not hold.
template <typename Item, int Item::*Id>
bool TurnQueue_Wake(TurnQueue<Item, Id>& q, Item* item)
{
  using namespace TurnQueue_Detail;
  const int place = PlaceOf(q, item);
  if (place < 0) return false;
  // The item working gets its time from its own work.
  if (const int slot = q.slots[size_t(place)]; slot >= 0) {
    Erase(q, size_t(slot));
    SetDue(q, place);
  }
  return true;
}

// The earliest due time: 0 while an item is due at once, UINT64_MAX for none.
template <typename Item, int Item::*Id>
uint64_t TurnQueue_NextDue(const TurnQueue<Item, Id>& q)
{
  for (uint64_t words : q.summary)
    if (words) return 0;
  return q.heap.empty() ? UINT64_MAX : q.heap.front().at;
}

// Fills ahead with the next due items after the one working, in order, at most count:
// for looking ahead. Their number.
template <typename Item, int Item::*Id>
int TurnQueue_Ahead(const TurnQueue<Item, Id>& q, Item** ahead, int count)
{
  int found = 0;
  for (int place = TurnQueue_Detail::NextDue(q, q.cursor + 1); found < count && place < int(q.items.size());
       place = TurnQueue_Detail::NextDue(q, place + 1))
    ahead[found++] = q.items[size_t(place)];
  return found;
}

// One round at now: work(item) for each due item in place order; then, unless the item left
// the queue meanwhile, due(item) gives its next due time (0: the next round).
template <typename Item, int Item::*Id, typename Work, typename Due>
void TurnQueue_Round(TurnQueue<Item, Id>& q, uint64_t now, Work&& work, Due&& due)
{
  using namespace TurnQueue_Detail;
  using Q = TurnQueue<Item, Id>;
  while (!q.heap.empty() && q.heap.front().at <= now) {
    const int place = q.heap.front().place;
    Erase(q, 0);
    SetDue(q, place);
  }
  q.running = true;
  q.cursor = -1;
  for (int place = NextDue(q, 0); place < int(q.items.size()); place = NextDue(q, q.cursor + 1)) {
    ClearDue(q, place);
    q.slots[size_t(place)] = Q::kWorking;
    q.cursor = place;
    q.workingGone = false;
    Item* item = q.items[size_t(place)];
    work(item);
    if (q.workingGone) continue;
    // Earlier removals during the work moved the item and the cursor alike.
    if (const uint64_t at = due(item); at == 0) {
      SetDue(q, q.cursor);
    } else {
      q.heap.push_back({at, q.cursor});
      SiftUp(q, q.heap.size() - 1);
    }
  }
  q.running = false;
}

// Forgets every item (their owner is going).
template <typename Item, int Item::*Id>
void TurnQueue_Clear(TurnQueue<Item, Id>& q)
{
  q.items.clear();
  q.slots.clear();
  q.due.clear();
  q.summary.clear();
  q.heap.clear();
}
