#include "Libs/Queue.h"

#include "Libs/WAllocator.h"

void Queue_Init(Queue* queue)
{
  queue->head = nullptr;
  queue->tail = nullptr;
  queue->count = 0;
}

QueueNode* Queue_Enqueue(Queue* queue, void* item)
{
  auto* node = static_cast<QueueNode*>(WAllocator_Alloc(sizeof(QueueNode)));
  if (!node) return nullptr;
  node->item = item;
  node->next = nullptr;
  if (queue->head)
    queue->tail->next = node;
  else
    queue->head = node;
  queue->tail = node;
  queue->count++;
  return node;
}

void* Queue_Pop(Queue* queue)
{
  QueueNode* node = queue->head;
  if (!node) return nullptr;
  void* item = node->item;
  queue->head = node->next;
  queue->count--;
  WAllocator_Free(node);
  return item;
}

void* Queue_Peek(Queue* queue) { return queue->head ? queue->head->item : nullptr; }

void Queue_Clear(Queue* queue)
{
  while (queue->head)
    Queue_Pop(queue);
  Queue_Init(queue);
}

void Queue_Dispose(Queue*) {}
