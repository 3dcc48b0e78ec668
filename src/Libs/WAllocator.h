// Allocation wrappers: the one way the program takes and returns heap memory. The JSON and
// compression libraries are given the same functions, so every block comes from one allocator.
#pragma once

#include <cstddef>

// A block of size bytes, nullptr when out of memory.
void* WAllocator_Alloc(size_t size);
// A block of size zero bytes, nullptr when out of memory.
void* WAllocator_Calloc(size_t size);
// The same starting at a multiple of alignment (a power of two, at most a page).
void* WAllocator_CallocAligned(size_t alignment, size_t size);
// Returns a block taken from these wrappers; nullptr is allowed.
void WAllocator_Free(void* block);
// Grows *holder from oldLength to newLength bytes, keeping the old bytes. A newLength not
// above oldLength does nothing. 0 on success; -1 when out of memory, with *holder untouched.
int WAllocator_Realloc(void** holder, size_t oldLength, size_t newLength);

// Test seam: while set, WAllocator_Alloc and the Calloc wrappers fail (nullptr) whenever it
// returns true for the size asked for. None in the program.
using WAllocator_FailHook = bool (*)(size_t size);
extern WAllocator_FailHook g_WAllocator_FailHook;

// The thin second set, as the system's malloc, realloc, calloc and free.
void* wAlloc(size_t size);
void* wRealloc(void* block, size_t size);
void* wCalloc(size_t count, size_t size);
void wFree(void* block);
