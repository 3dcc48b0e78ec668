#include "Libs/WAllocator.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

WAllocator_FailHook g_WAllocator_FailHook = nullptr;

void* WAllocator_Alloc(size_t size)
{
  if (g_WAllocator_FailHook && g_WAllocator_FailHook(size)) return nullptr;
  return std::malloc(size);
}

void* WAllocator_Calloc(size_t size)
{
  if (g_WAllocator_FailHook && g_WAllocator_FailHook(size)) return nullptr;
  return std::calloc(1, size);
}

void* WAllocator_CallocAligned(size_t alignment, size_t size)
{
  if (g_WAllocator_FailHook && g_WAllocator_FailHook(size)) return nullptr;
  const size_t rounded = (size + alignment - 1) & ~(alignment - 1);
  void* block = std::aligned_alloc(alignment, rounded);
  if (block) std::memset(block, 0, rounded);
  return block;
}

void WAllocator_Free(void* block) { std::free(block); }

int WAllocator_Realloc(void** holder, size_t oldLength, size_t newLength)
{
  if (!holder) return -1;
  if (newLength <= oldLength) return 0;
  void* grown = WAllocator_Alloc(newLength);
  if (!grown) return -1;
  if (*holder && oldLength > 0) std::memcpy(grown, *holder, oldLength);
  WAllocator_Free(*holder);
  *holder = grown;
  return 0;
}

void* wAlloc(size_t size) { return std::malloc(size); }
void* wRealloc(void* block, size_t size) { return std::realloc(block, size); }

void* wCalloc(size_t count, size_t size)
{
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  return WAllocator_Calloc(count * size);
}

void wFree(void* block) { std::free(block); }
