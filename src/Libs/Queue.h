// Queue: a singly linked first-in first-out queue of untyped pointers. The queue allocates
// and frees only its nodes, never its items.
#pragma once

#include <cstdint>

struct QueueNode {
  void* item;
  QueueNode* next;
};

struct Queue {
  QueueNode* head;  // oldest node; nullptr when the queue is empty
  QueueNode* tail;  // newest node; meaningful only while head is set
  int32_t count;
};

void Queue_Init(Queue* queue);
// Appends the item; the new node, or nullptr when out of memory (queue unchanged).
QueueNode* Queue_Enqueue(Queue* queue, void* item);
// Removes the oldest node and returns its item; nullptr when the queue is empty.
void* Queue_Pop(Queue* queue);
// The oldest item without removing it; nullptr when empty.
void* Queue_Peek(Queue* queue);
// Pops until empty.
void Queue_Clear(Queue* queue);
// Nothing to do: the owner pops and frees its items before.
void Queue_Dispose(Queue* queue);
