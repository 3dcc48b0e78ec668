// LinkedList: a doubly linked list of untyped pointers, held by value in its owner's record.
//
// The list allocates and frees only its nodes; items are compared by identity and never
// touched. Owners walk the list themselves: start at first, follow next until nullptr.
// last is kept only while the list holds two or more items (the single node is first).
// Every insertion and removal sets changed; an owner that keeps a node as a cursor between
// calls drops it, clears the flag and starts again from first when it finds changed set.
//
// Results: 0 success; -1 out of memory (the list is unchanged); -2 position beyond count;
// the move operations return 1 for an absent item.
#pragma once

#include <cstdint>

struct LinkedListNode {
  void* item;
  LinkedListNode* prev;  // nullptr at the first node
  LinkedListNode* next;  // nullptr at the last node
};

struct LinkedList {
  LinkedListNode* first;  // nullptr when empty
  LinkedListNode* last;   // nullptr while the list holds fewer than two items
  int32_t count;
  uint8_t changed;
};

int LinkedList_Initialize(LinkedList* list);
// A new unlinked node holding the item; nullptr when out of memory.
LinkedListNode* LinkedList_Create(void* item);
// Position of the first node holding the item, -1 when absent.
int LinkedList_IndexOf(LinkedList* list, void* item);
int LinkedList_AddFirst(LinkedList* list, void* item);
int LinkedList_AddLast(LinkedList* list, void* item);
// Inserts at position (0 front, count end, else before the node now there).
int LinkedList_Add(LinkedList* list, void* item, int position);
// Inserts the item directly before node, a node of this list (for sorted insertion).
int LinkedList_InsertBefore(LinkedList* list, LinkedListNode* node, void* item);
// Links a prepared node before node; does not count.
void LinkedList__Internal_InsertBefore(LinkedList* list, LinkedListNode* node, LinkedListNode* newNode);
void* LinkedList_GetFirst(LinkedList* list);
LinkedListNode* LinkedList_GetFirstNode(LinkedList* list);
void* LinkedList_GetLast(LinkedList* list);
LinkedListNode* LinkedList_GetLastNode(LinkedList* list);
// Item at position; nullptr when the position is count or more.
void* LinkedList_Get(LinkedList* list, int position);
// Remove operations free the node and return its item; nullptr when there is none.
void* LinkedList_RemoveFirst(LinkedList* list);
void* LinkedList_RemoveLast(LinkedList* list);
void* LinkedList_RemoveAt(LinkedList* list, int position);
// Removes the first node holding the item.
void* LinkedList_Remove(LinkedList* list, void* item);
// Moves the item's first occurrence to the front; 1 when absent, else AddFirst's result.
int LinkedList_MoveToStart(LinkedList* list, void* item);
// Moves the item's first occurrence to the end; 1 when absent, 0 (nothing changed) when it
// is the last node already, -1 out of memory with the list unchanged.
int LinkedList_MoveToEnd(LinkedList* list, void* item);
// Removes every node (items are not freed).
void LinkedList_Clear(LinkedList* list);
// Clear, then as after LinkedList_Initialize.
void LinkedList_Dispose(LinkedList* list);
