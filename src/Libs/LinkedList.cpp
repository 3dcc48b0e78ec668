#include "Libs/LinkedList.h"

#include "Libs/WAllocator.h"

namespace {

LinkedListNode* LastNode(LinkedList* list) { return list->last ? list->last : list->first; }

LinkedListNode* NodeAt(LinkedList* list, int position)
{
  LinkedListNode* node = list->first;
  for (int i = 0; i < position && node; ++i)
    node = node->next;
  return node;
}

// Unlinks and frees a node of the list; returns its item.
void* Unlink(LinkedList* list, LinkedListNode* node)
{
  if (node->prev)
    node->prev->next = node->next;
  else
    list->first = node->next;
  if (node->next)
    node->next->prev = node->prev;
  else if (list->last == node)
    list->last = node->prev;
  void* item = node->item;
  WAllocator_Free(node);
  list->count--;
  list->changed = 1;
  if (list->count < 2) list->last = nullptr;
  return item;
}

void AppendNode(LinkedList* list, LinkedListNode* node)
{
  if (!list->first) {
    list->first = node;
  } else {
    LinkedListNode* tail = LastNode(list);
    tail->next = node;
    node->prev = tail;
    list->last = node;
  }
  list->count++;
  list->changed = 1;
}

}  // namespace

int LinkedList_Initialize(LinkedList* list)
{
  list->first = nullptr;
  list->last = nullptr;
  list->count = 0;
  list->changed = 0;
  return 0;
}

LinkedListNode* LinkedList_Create(void* item)
{
  auto* node = static_cast<LinkedListNode*>(WAllocator_Alloc(sizeof(LinkedListNode)));
  if (!node) return nullptr;
  node->item = item;
  node->prev = nullptr;
  node->next = nullptr;
  return node;
}

int LinkedList_IndexOf(LinkedList* list, void* item)
{
  int index = 0;
  for (LinkedListNode* node = list->first; node && index < list->count; node = node->next, ++index)
    if (node->item == item) return index;
  return -1;
}

void LinkedList__Internal_InsertBefore(LinkedList* list, LinkedListNode* node, LinkedListNode* newNode)
{
  newNode->next = node;
  newNode->prev = node->prev;
  if (node->prev) {
    node->prev->next = newNode;
  } else {
    list->first = newNode;
    if (!list->last) list->last = node;  // the list held one item
  }
  node->prev = newNode;
}

int LinkedList_AddFirst(LinkedList* list, void* item)
{
  LinkedListNode* node = LinkedList_Create(item);
  if (!node) return -1;
  if (list->first)
    LinkedList__Internal_InsertBefore(list, list->first, node);
  else
    list->first = node;
  list->count++;
  list->changed = 1;
  return 0;
}

int LinkedList_AddLast(LinkedList* list, void* item)
{
  LinkedListNode* node = LinkedList_Create(item);
  if (!node) return -1;
  AppendNode(list, node);
  return 0;
}

int LinkedList_Add(LinkedList* list, void* item, int position)
{
  if (position < 0 || position > list->count) return -2;
  if (position == 0) return LinkedList_AddFirst(list, item);
  if (position == list->count) return LinkedList_AddLast(list, item);
  return LinkedList_InsertBefore(list, NodeAt(list, position), item);
}

int LinkedList_InsertBefore(LinkedList* list, LinkedListNode* node, void* item)
{
  if (!node) return LinkedList_AddLast(list, item);
  LinkedListNode* newNode = LinkedList_Create(item);
  if (!newNode) return -1;
  LinkedList__Internal_InsertBefore(list, node, newNode);
  list->count++;
  list->changed = 1;
  return 0;
}

void* LinkedList_GetFirst(LinkedList* list) { return list->count > 0 ? list->first->item : nullptr; }
LinkedListNode* LinkedList_GetFirstNode(LinkedList* list) { return list->count > 0 ? list->first : nullptr; }
void* LinkedList_GetLast(LinkedList* list) { return list->count > 0 ? LastNode(list)->item : nullptr; }
LinkedListNode* LinkedList_GetLastNode(LinkedList* list) { return list->count > 0 ? LastNode(list) : nullptr; }

void* LinkedList_Get(LinkedList* list, int position)
{
  if (list->count == 0 || position < 0 || position >= list->count) return nullptr;
  if (position == 0) return LinkedList_GetFirst(list);
  if (position == list->count - 1) return LinkedList_GetLast(list);
  return NodeAt(list, position)->item;
}

void* LinkedList_RemoveFirst(LinkedList* list) { return list->first ? Unlink(list, list->first) : nullptr; }

void* LinkedList_RemoveLast(LinkedList* list)
{
  if (list->count <= 1) return LinkedList_RemoveFirst(list);
  return Unlink(list, list->last);
}

void* LinkedList_RemoveAt(LinkedList* list, int position)
{
  if (list->count == 0 || position < 0 || position >= list->count) return nullptr;
  if (position == 0) return LinkedList_RemoveFirst(list);
  if (position == list->count - 1) return LinkedList_RemoveLast(list);
  return Unlink(list, NodeAt(list, position));
}

void* LinkedList_Remove(LinkedList* list, void* item)
{
  const int index = LinkedList_IndexOf(list, item);
  return index < 0 ? nullptr : LinkedList_RemoveAt(list, index);
}

int LinkedList_MoveToStart(LinkedList* list, void* item)
{
  if (LinkedList_IndexOf(list, item) < 0) return 1;
  LinkedList_Remove(list, item);
  return LinkedList_AddFirst(list, item);
}

int LinkedList_MoveToEnd(LinkedList* list, void* item)
{
  const int index = LinkedList_IndexOf(list, item);
  if (index < 0) return 1;
  if (index == list->count - 1) return 0;
  LinkedListNode* node = LinkedList_Create(item);
  if (!node) return -1;
  LinkedList_RemoveAt(list, index);
  AppendNode(list, node);
  return 0;
}

void LinkedList_Clear(LinkedList* list)
{
  while (list->count > 0)
    LinkedList_RemoveFirst(list);
}

void LinkedList_Dispose(LinkedList* list)
{
  LinkedList_Clear(list);
  LinkedList_Initialize(list);
}
