#include "Libs/LinkedList.h"
#include "Libs/Queue.h"
#include "Libs/WAllocator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

int s_items[8];
void* Item(int i) { return &s_items[i]; }

// The items in order, after checking the invariants every owner relies on.
std::vector<void*> Walk(const LinkedList& list)
{
  std::vector<void*> items;
  const LinkedListNode* prev = nullptr;
  for (const LinkedListNode* node = list.first; node; node = node->next) {
    EXPECT_EQ(node->prev, prev);
    items.push_back(node->item);
    prev = node;
  }
  EXPECT_EQ(static_cast<int32_t>(items.size()), list.count);
  if (list.count >= 2)
    EXPECT_EQ(list.last, prev);
  else
    EXPECT_EQ(list.last, nullptr);
  return items;
}

class LinkedListTest : public testing::Test {
protected:
  void SetUp() override { LinkedList_Initialize(&list_); }
  void TearDown() override { LinkedList_Dispose(&list_); }
  void Fill(int n)
  {
    for (int i = 0; i < n; ++i)
      ASSERT_EQ(LinkedList_AddLast(&list_, Item(i)), 0);
  }
  LinkedList list_;
};

}  // namespace

TEST_F(LinkedListTest, LastIsKeptOnlyWithTwoOrMoreItems)
{
  ASSERT_EQ(LinkedList_AddFirst(&list_, Item(0)), 0);
  EXPECT_EQ(list_.last, nullptr);
  EXPECT_EQ(LinkedList_GetLast(&list_), Item(0));
  EXPECT_EQ(LinkedList_GetLastNode(&list_), list_.first);

  ASSERT_EQ(LinkedList_AddFirst(&list_, Item(1)), 0);
  EXPECT_EQ(Walk(list_), (std::vector<void*>{Item(1), Item(0)}));
  EXPECT_EQ(LinkedList_RemoveLast(&list_), Item(0));
  EXPECT_EQ(Walk(list_), (std::vector<void*>{Item(1)}));

  ASSERT_EQ(LinkedList_AddLast(&list_, Item(2)), 0);
  EXPECT_EQ(Walk(list_), (std::vector<void*>{Item(1), Item(2)}));
  EXPECT_EQ(LinkedList_RemoveFirst(&list_), Item(1));
  EXPECT_EQ(LinkedList_RemoveFirst(&list_), Item(2));
  EXPECT_EQ(LinkedList_RemoveFirst(&list_), nullptr);
  EXPECT_EQ(LinkedList_RemoveLast(&list_), nullptr);
  EXPECT_EQ(LinkedList_GetLast(&list_), nullptr);
  EXPECT_EQ(LinkedList_GetFirstNode(&list_), nullptr);
  EXPECT_EQ(Walk(list_), std::vector<void*>{});
}

TEST_F(LinkedListTest, InsertBeforeTheFirstOfThreeKeepsLastOnTheThird)
{
  Fill(3);
  ASSERT_EQ(LinkedList_InsertBefore(&list_, list_.first, Item(3)), 0);
  ASSERT_EQ(LinkedList_AddLast(&list_, Item(4)), 0);
  EXPECT_EQ(Walk(list_), (std::vector<void*>{Item(3), Item(0), Item(1), Item(2), Item(4)}));

  // Before an inner node, and before the only node of a one-item list.
  ASSERT_EQ(LinkedList_InsertBefore(&list_, list_.first->next->next, Item(5)), 0);
  EXPECT_EQ(Walk(list_), (std::vector<void*>{Item(3), Item(0), Item(5), Item(1), Item(2), Item(4)}));
  LinkedList_Clear(&list_);
  Fill(1);
  ASSERT_EQ(LinkedList_InsertBefore(&list_, list_.first, Item(6)), 0);
  EXPECT_EQ(Walk(list_), (std::vector<void*>{Item(6), Item(0)}));
}

TEST_F(LinkedListTest, PositionalOperations)
{
  Fill(4);
  struct Case {
    int position;
    void* expected;
  };
  for (const Case& c : {Case{0, Item(0)}, Case{2, Item(2)}, Case{3, Item(3)}, Case{4, nullptr}, Case{-1, nullptr}})
    EXPECT_EQ(LinkedList_Get(&list_, c.position), c.expected) << c.position;

  EXPECT_EQ(LinkedList_Add(&list_, Item(5), 5), -2);
  EXPECT_EQ(LinkedList_Add(&list_, Item(5), 2), 0);
  EXPECT_EQ(LinkedList_Add(&list_, Item(6), 0), 0);
  EXPECT_EQ(LinkedList_Add(&list_, Item(7), 6), 0);
  EXPECT_EQ(Walk(list_), (std::vector<void*>{Item(6), Item(0), Item(1), Item(5), Item(2), Item(3), Item(7)}));

  EXPECT_EQ(LinkedList_RemoveAt(&list_, 7), nullptr);
  EXPECT_EQ(LinkedList_RemoveAt(&list_, 3), Item(5));
  EXPECT_EQ(LinkedList_RemoveAt(&list_, 5), Item(7));
  EXPECT_EQ(LinkedList_RemoveAt(&list_, 0), Item(6));
  EXPECT_EQ(Walk(list_), (std::vector<void*>{Item(0), Item(1), Item(2), Item(3)}));
  EXPECT_EQ(LinkedList_IndexOf(&list_, Item(2)), 2);
  EXPECT_EQ(LinkedList_IndexOf(&list_, Item(7)), -1);
}

TEST_F(LinkedListTest, RemoveTakesOnlyTheFirstOccurrence)
{
  Fill(3);
  ASSERT_EQ(LinkedList_AddLast(&list_, Item(1)), 0);
  EXPECT_EQ(LinkedList_Remove(&list_, Item(1)), Item(1));
  EXPECT_EQ(Walk(list_), (std::vector<void*>{Item(0), Item(2), Item(1)}));
  EXPECT_EQ(LinkedList_Remove(&list_, Item(7)), nullptr);
}

TEST_F(LinkedListTest, MoveOperationsAndTheChangedFlag)
{
  Fill(3);
  list_.changed = 0;
  EXPECT_EQ(LinkedList_MoveToEnd(&list_, Item(2)), 0);
  EXPECT_EQ(list_.changed, 0) << "already last: nothing changes";
  EXPECT_EQ(LinkedList_MoveToEnd(&list_, Item(7)), 1);
  EXPECT_EQ(LinkedList_MoveToStart(&list_, Item(7)), 1);
  EXPECT_EQ(list_.changed, 0);

  EXPECT_EQ(LinkedList_MoveToEnd(&list_, Item(0)), 0);
  EXPECT_EQ(list_.changed, 1);
  EXPECT_EQ(Walk(list_), (std::vector<void*>{Item(1), Item(2), Item(0)}));
  EXPECT_EQ(LinkedList_MoveToStart(&list_, Item(2)), 0);
  EXPECT_EQ(Walk(list_), (std::vector<void*>{Item(2), Item(1), Item(0)}));
}

TEST_F(LinkedListTest, DisposeFreesOnlyNodesAndResetsTheList)
{
  // Items freed elsewhere before: the list never touches them.
  for (int i = 0; i < 3; ++i) {
    void* item = WAllocator_Alloc(16);
    ASSERT_EQ(LinkedList_AddLast(&list_, item), 0);
    WAllocator_Free(item);
  }
  LinkedList_Dispose(&list_);
  EXPECT_EQ(list_.first, nullptr);
  EXPECT_EQ(list_.last, nullptr);
  EXPECT_EQ(list_.count, 0);
  EXPECT_EQ(list_.changed, 0);
}

TEST(Queue, FirstInFirstOutAndEnqueueAfterRunningEmpty)
{
  Queue queue;
  Queue_Init(&queue);
  EXPECT_EQ(Queue_Pop(&queue), nullptr);
  EXPECT_EQ(Queue_Peek(&queue), nullptr);
  ASSERT_NE(Queue_Enqueue(&queue, Item(0)), nullptr);
  ASSERT_NE(Queue_Enqueue(&queue, Item(1)), nullptr);
  EXPECT_EQ(Queue_Peek(&queue), Item(0));
  EXPECT_EQ(Queue_Pop(&queue), Item(0));
  EXPECT_EQ(Queue_Pop(&queue), Item(1));
  EXPECT_EQ(queue.count, 0);

  // tail still names the freed node; the emptiness test must look at head.
  QueueNode* node = Queue_Enqueue(&queue, Item(2));
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(queue.head, node);
  EXPECT_EQ(queue.tail, node);
  ASSERT_NE(Queue_Enqueue(&queue, Item(3)), nullptr);
  EXPECT_EQ(queue.count, 2);
  Queue_Clear(&queue);
  EXPECT_EQ(queue.head, nullptr);
  EXPECT_EQ(queue.tail, nullptr);
  EXPECT_EQ(queue.count, 0);
  Queue_Dispose(&queue);
}

TEST(WAllocator, ReallocGrowsKeepingTheBytesAndIgnoresShrinking)
{
  void* block = WAllocator_Alloc(4);
  ASSERT_NE(block, nullptr);
  std::memcpy(block, "abcd", 4);
  void* const before = block;
  EXPECT_EQ(WAllocator_Realloc(&block, 4, 4), 0);
  EXPECT_EQ(WAllocator_Realloc(&block, 4, 2), 0);
  EXPECT_EQ(block, before);
  EXPECT_EQ(WAllocator_Realloc(&block, 4, 64), 0);
  EXPECT_EQ(std::memcmp(block, "abcd", 4), 0);
  WAllocator_Free(block);
  WAllocator_Free(nullptr);

  auto* zeros = static_cast<unsigned char*>(WAllocator_Calloc(32));
  ASSERT_NE(zeros, nullptr);
  for (int i = 0; i < 32; ++i)
    EXPECT_EQ(zeros[i], 0);
  WAllocator_Free(zeros);
  EXPECT_EQ(wCalloc(SIZE_MAX / 2, 4), nullptr) << "count x size overflow";
}
