#include "Libs/Hardware/HWFS/HWFS.h"

#include "Libs/Hardware/HWFS/HardwareMemory.h"
#include "Libs/Memory.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kTag = "HWFS";

// Entry layout inside a table block's data bytes.
constexpr uint32_t kEntryType = 0;
constexpr uint32_t kEntryParent = 1;
constexpr uint32_t kEntryStart = 3;
constexpr uint32_t kEntryName = 5;
constexpr uint32_t kEntrySize = 13;
// Chain block layout inside a data block's data bytes.
constexpr uint32_t kChainType = 0;
constexpr uint32_t kChainNext = 1;

char s_path[HWFS_PATH_BUFFER];

int Fail(int code)
{
  errno = code;
  return -1;
}

bool ValidHandle(const HWFS* fs, int handle)
{
  return handle >= 0 && handle < HWFS_HANDLES && fs->handles[handle].entry >= 0 &&
         fs->handles[handle].entry < static_cast<int32_t>(HWFS_TABLE_ENTRIES);
}

void FreeHandles(HWFS* fs)
{
  for (HWFS_Handle& handle : fs->handles)
    handle = HWFS_Handle{-1, 0, 0, 0};
}

// ---- Table ----

void PutEntry(const HWFS_Entry& entry, uint8_t* bytes)
{
  bytes[kEntryType] = entry.type;
  Memory_UInt16ToBuffer(&entry.parent, bytes + kEntryParent);
  Memory_UInt16ToBuffer(&entry.startBlock, bytes + kEntryStart);
  std::memset(bytes + kEntryName, 0, HWFS_NAME_MAX);
  std::memcpy(bytes + kEntryName, entry.name, strnlen(entry.name, HWFS_NAME_MAX));
  Memory_UInt32ToBuffer(&entry.size, bytes + kEntrySize);
}

void GetEntry(const uint8_t* bytes, HWFS_Entry* entry)
{
  entry->type = bytes[kEntryType];
  Memory_ParseUInt16(bytes + kEntryParent, &entry->parent);
  Memory_ParseUInt16(bytes + kEntryStart, &entry->startBlock);
  std::memcpy(entry->name, bytes + kEntryName, HWFS_NAME_MAX);
  entry->name[HWFS_NAME_MAX] = '\0';
  Memory_ParseUInt32(bytes + kEntrySize, &entry->size);
}

// Writes the table block of the given table index (0..41): 0 or code 10.
int WriteTableBlock(HWFS* fs, uint32_t tableBlock)
{
  uint8_t* data = HardwareMemory_GetWriteBuffer(fs->memory);
  for (uint32_t slot = 0; slot < HWFS_ENTRIES_PER_BLOCK; ++slot)
    PutEntry(fs->table[tableBlock * HWFS_ENTRIES_PER_BLOCK + slot], data + slot * HWFS_ENTRY_SIZE);
  return HardwareMemory_WriteBlock(fs->memory, HWFS_TABLE_FIRST_BLOCK + tableBlock) == 0 ? HWFS_OK
                                                                                         : HWFS_ERROR_IO_WRITE;
}

int WriteEntry(HWFS* fs, uint32_t index) { return WriteTableBlock(fs, index / HWFS_ENTRIES_PER_BLOCK); }

// The child of parent with exactly that name, first in table order; -1 none.
int FindChild(const HWFS* fs, uint32_t parent, std::string_view name)
{
  for (uint32_t i = 0; i < HWFS_TABLE_ENTRIES; ++i) {
    const HWFS_Entry& entry = fs->table[i];
    if (entry.type != HWFS_TYPE_FREE && entry.parent == parent && name == entry.name) return static_cast<int>(i);
  }
  return -1;
}

// Creates an entry in the first free slot and writes its table block: 0 or a code.
int CreateEntry(HWFS* fs, int parent, std::string_view name, uint8_t type, int* out)
{
  if (parent < 0) return HWFS_ERROR_INVALID_PARENT;
  if (name.size() > HWFS_NAME_MAX) return HWFS_ERROR_NAME_TOO_LONG;
  for (uint32_t i = 0; i < HWFS_TABLE_ENTRIES; ++i) {
    HWFS_Entry& entry = fs->table[i];
    if (entry.type != HWFS_TYPE_FREE) continue;
    const HWFS_Entry before = entry;
    entry = HWFS_Entry{};
    entry.type = type;
    entry.parent = static_cast<uint16_t>(parent);
    name.copy(entry.name, name.size());
    if (WriteEntry(fs, i) != HWFS_OK) {
      entry = before;
      return HWFS_ERROR_IO_WRITE;
    }
    *out = static_cast<int>(i);
    return HWFS_OK;
  }
  return HWFS_ERROR_OUT_OF_TABLE;
}

// Walks the path from the root; with create, missing components are made (directories,
// and the last one as asked). 0 and the entry, or a code.
int Lookup(HWFS* fs, const char* path, bool create, bool lastIsDirectory, int* out)
{
  if (!path || !*path) return HWFS_ERROR_INVALID_PATH;
  std::string_view rest(path);
  int current = 0;
  while (true) {
    const size_t begin = rest.find_first_not_of('/');
    if (begin == std::string_view::npos) break;
    rest.remove_prefix(begin);
    const size_t end = std::min(rest.find('/'), rest.size());
    const std::string_view name = rest.substr(0, end);
    rest.remove_prefix(end);
    if (name.size() > HWFS_NAME_MAX) return HWFS_ERROR_NAME_TOO_LONG;
    const bool more = rest.find_first_not_of('/') != std::string_view::npos;
    int found = FindChild(fs, static_cast<uint32_t>(current), name);
    if (found < 0) {
      if (!create) return HWFS_ERROR_NOT_FOUND;
      const uint8_t type = more || lastIsDirectory ? HWFS_TYPE_DIRECTORY : HWFS_TYPE_FILE;
      const int code = CreateEntry(fs, current, name, type, &found);
      if (code != HWFS_OK) return code;
    }
    current = found;
  }
  *out = current;
  return HWFS_OK;
}

// ---- Chains ----

uint16_t ChainNext(const uint8_t* data)
{
  uint16_t next = 0;
  Memory_ParseUInt16(data + kChainNext, &next);
  return next;
}

void SetChainNext(uint8_t* data, uint16_t next) { Memory_UInt16ToBuffer(&next, data + kChainNext); }

// Writes the block as an empty chain block (type 3, next 0): 0 or code 10.
int WriteEmptyChainBlock(HWFS* fs, uint32_t block)
{
  uint8_t* data = HardwareMemory_GetWriteBuffer(fs->memory);
  data[kChainType] = HWFS_BLOCK_TYPE_CHAIN;
  return HardwareMemory_WriteBlock(fs->memory, block) == 0 ? HWFS_OK : HWFS_ERROR_IO_WRITE;
}

// A free block searched from the hint, never `exclude` (a block about to be rewritten);
// 0 when none is free.
uint32_t TakeFreeBlock(HWFS* fs, uint32_t hint, uint32_t exclude)
{
  uint32_t block = HardwareMemory_GetFreeBlock(fs->memory, hint);
  if (block != 0 && block == exclude) {
    block = HardwareMemory_GetFreeBlock(fs->memory, exclude + 1);
    if (block == exclude) block = 0;
  }
  return block;
}

// Clears every block of a chain: 0, code 11 at an unreadable block, code 16 at a block that
// is not a chain block (left alone, so a damaged link never wipes the table).
int FreeChain(HWFS* fs, uint16_t start)
{
  uint32_t block = start;
  while (block != 0) {
    uint8_t* data = nullptr;
    if (HardwareMemory_ReadBlock(fs->memory, block, &data) != 0) return HWFS_ERROR_IO_READ;
    if (data[kChainType] != HWFS_BLOCK_TYPE_CHAIN) return HWFS_ERROR_BLOCK_TYPE;
    const uint16_t next = ChainNext(data);
    HardwareMemory_ClearBlock(fs->memory, block);
    block = next;
  }
  return HWFS_OK;
}

// Gives an entry without a data block its first one: 0 or a code.
int EnsureStartBlock(HWFS* fs, uint32_t index)
{
  HWFS_Entry& entry = fs->table[index];
  if (entry.startBlock != 0) return HWFS_OK;
  const uint32_t block = TakeFreeBlock(fs, 1, 0);
  if (block == 0) return HWFS_ERROR_OUT_OF_SPACE;
  if (WriteEmptyChainBlock(fs, block) != HWFS_OK) return HWFS_ERROR_IO_WRITE;
  entry.startBlock = static_cast<uint16_t>(block);
  return WriteEntry(fs, index);
}

// Follows `skip` chain blocks from the entry's start for a write, extending the chain where
// it ends: 0 and the block reached, or a code.
int WalkForWrite(HWFS* fs, uint32_t index, uint32_t skip, uint32_t* out)
{
  const int started = EnsureStartBlock(fs, index);
  if (started != HWFS_OK) return started;
  uint32_t block = fs->table[index].startBlock;
  for (uint32_t i = 0; i < skip; ++i) {
    uint8_t* data = nullptr;
    uint16_t next = 0;
    const bool readable = HardwareMemory_ReadBlock(fs->memory, block, &data) == 0;
    if (readable) {
      if (data[kChainType] != HWFS_BLOCK_TYPE_CHAIN) return HWFS_ERROR_BLOCK_TYPE;
      next = ChainNext(data);
    }
    if (next == 0) {
      const uint32_t fresh = TakeFreeBlock(fs, block, block);
      if (fresh == 0) return HWFS_ERROR_OUT_OF_SPACE;
      if (!readable || HardwareMemory_ReadBlock(fs->memory, block, &data) != 0)
        data = HardwareMemory_GetWriteBuffer(fs->memory);
      data[kChainType] = HWFS_BLOCK_TYPE_CHAIN;
      SetChainNext(data, static_cast<uint16_t>(fresh));
      if (HardwareMemory_WriteBlock(fs->memory, block) != 0) return HWFS_ERROR_IO_WRITE;
      if (WriteEmptyChainBlock(fs, fresh) != HWFS_OK) return HWFS_ERROR_IO_WRITE;
      next = static_cast<uint16_t>(fresh);
    }
    block = next;
  }
  *out = block;
  return HWFS_OK;
}

// Writes the bytes into the chain from `block` at `offset`, taking new blocks where the
// chain ends: 0 or a code. The position advances by what was written.
int CopyIn(HWFS* fs, HWFS_Handle& handle, uint32_t block, uint32_t offset, const uint8_t* source, uint32_t count)
{
  while (count > 0) {
    uint8_t* data = nullptr;
    if (HardwareMemory_ReadBlock(fs->memory, block, &data) != 0) return HWFS_ERROR_IO_READ;
    if (data[kChainType] != HWFS_BLOCK_TYPE_CHAIN) return HWFS_ERROR_BLOCK_TYPE;
    uint16_t next = ChainNext(data);
    if (next == 0 && offset + count > HWFS_CHAIN_DATA) {
      const uint32_t fresh = TakeFreeBlock(fs, block, block);
      if (fresh == 0) return HWFS_ERROR_OUT_OF_SPACE;
      if (WriteEmptyChainBlock(fs, fresh) != HWFS_OK) return HWFS_ERROR_IO_WRITE;
      if (HardwareMemory_ReadBlock(fs->memory, block, &data) != 0) return HWFS_ERROR_IO_READ;
      next = static_cast<uint16_t>(fresh);
      SetChainNext(data, next);
    }
    const uint32_t piece = std::min(count, HWFS_CHAIN_DATA - offset);
    std::memcpy(data + HWFS_CHAIN_HEADER + offset, source, piece);
    if (HardwareMemory_WriteBlock(fs->memory, block) != 0) return HWFS_ERROR_IO_WRITE;
    handle.position += piece;
    source += piece;
    count -= piece;
    block = next;
    offset = 0;
  }
  return HWFS_OK;
}

// Builds the file's new chain from its last piece to its first, so that each block is
// written once with its successor known: 0 and the first block, or a code (the blocks
// written so far are cleared again).
int WriteChain(HWFS* fs, const uint8_t* bytes, uint32_t count, uint16_t* start)
{
  const uint32_t pieces = std::max<uint32_t>(1, (count + HWFS_CHAIN_DATA - 1) / HWFS_CHAIN_DATA);
  uint16_t next = 0;
  for (uint32_t piece = pieces; piece-- > 0;) {
    const uint32_t block = TakeFreeBlock(fs, 1, 0);
    int code = block == 0 ? HWFS_ERROR_OUT_OF_SPACE : HWFS_OK;
    if (code == HWFS_OK) {
      uint8_t* data = HardwareMemory_GetWriteBuffer(fs->memory);
      data[kChainType] = HWFS_BLOCK_TYPE_CHAIN;
      SetChainNext(data, next);
      const uint32_t offset = piece * HWFS_CHAIN_DATA;
      if (offset < count)
        std::memcpy(data + HWFS_CHAIN_HEADER, bytes + offset, std::min(count - offset, HWFS_CHAIN_DATA));
      if (HardwareMemory_WriteBlock(fs->memory, block) != 0) {
        HardwareMemory_ClearBlock(fs->memory, block);
        code = HWFS_ERROR_IO_WRITE;
      }
    }
    if (code != HWFS_OK) {
      FreeChain(fs, next);
      return code;
    }
    next = static_cast<uint16_t>(block);
  }
  *start = next;
  return HWFS_OK;
}

// ---- Mounting ----

// Clears the data blocks that no file's chain names: chains of a replacement cut before the
// table named them, or the rest of one cut while it was freed.
void Reclaim(HWFS* fs)
{
  const uint32_t count = fs->memory->blockCount;
  const uint32_t first = HWFS_TABLE_FIRST_BLOCK + HWFS_TABLE_BLOCKS;
  std::vector<bool> named(count, false);
  for (const HWFS_Entry& entry : fs->table) {
    if (entry.type != HWFS_TYPE_FILE) continue;
    for (uint32_t block = entry.startBlock; block >= first && block < count && !named[block];) {
      named[block] = true;
      uint8_t* data = nullptr;
      if (HardwareMemory_ReadBlock(fs->memory, block, &data) != 0 || data[kChainType] != HWFS_BLOCK_TYPE_CHAIN) break;
      block = ChainNext(data);
    }
  }
  for (uint32_t block = first; block < count; ++block) {
    if (named[block]) continue;
    const HardwareMemory_Header* header = HardwareMemory_ReadBlockHeader(fs->memory, block);
    if (header && header->magic == HardwareMemory_MAGIC &&
        (header->flags & HardwareMemory_FLAG_FORMAT_MASK) == HardwareMemory_FLAG_FORMATTED &&
        (header->flags & (HardwareMemory_FLAG_DATA | HardwareMemory_FLAG_WITHDRAWN)) == HardwareMemory_FLAG_DATA)
      HardwareMemory_ClearBlock(fs->memory, block);
  }
}

int Mount(HWFS* fs)
{
  uint8_t* data = nullptr;
  if (HardwareMemory_ReadBlock(fs->memory, HWFS_SUPERBLOCK, &data) != 0) return HWFS_ERROR_GENERAL;
  fs->version = data[0];
  Memory_ParseUInt32(data + 1, &fs->magic);
  if (fs->version != HWFS_VERSION) return HWFS_ERROR_BLOCK_VERSION;
  if (fs->magic != HWFS_MAGIC) return HWFS_ERROR_SANITY;
  for (uint32_t t = 0; t < HWFS_TABLE_BLOCKS; ++t) {
    HWFS_Entry* slots = fs->table + t * HWFS_ENTRIES_PER_BLOCK;
    if (HardwareMemory_ReadBlock(fs->memory, HWFS_TABLE_FIRST_BLOCK + t, &data) != 0) {
      std::fill(slots, slots + HWFS_ENTRIES_PER_BLOCK, HWFS_Entry{});
      WriteTableBlock(fs, t);
      continue;
    }
    for (uint32_t slot = 0; slot < HWFS_ENTRIES_PER_BLOCK; ++slot)
      GetEntry(data + slot * HWFS_ENTRY_SIZE, &slots[slot]);
  }
  Reclaim(fs);
  return HWFS_OK;
}

// "/a/b" of an entry, walking its parents (bounded, so a damaged table cannot loop).
void BuildPath(const HWFS* fs, uint32_t index)
{
  const char* names[HWFS_TABLE_ENTRIES];
  size_t count = 0;
  for (; index != 0 && index < HWFS_TABLE_ENTRIES && count < HWFS_TABLE_ENTRIES; index = fs->table[index].parent)
    names[count++] = fs->table[index].name;
  size_t at = 0;
  for (size_t i = count; i-- > 0 && at + 1 < sizeof(s_path);) {
    s_path[at++] = '/';
    for (const char* c = names[i]; *c && at + 1 < sizeof(s_path); ++c)
      s_path[at++] = *c;
  }
  if (at == 0) s_path[at++] = '/';
  s_path[at] = '\0';
}

}  // namespace

const char* const HWFS_Error_String[HWFS_ERROR_COUNT] = {
    "OK",
    "General error",
    "Out of table",
    "No such file or directory",
    "Out of space",
    "Name too long",
    "Invalid mode",
    "Invalid path",
    "Invalid parent",
    "Out of memory",
    "IO write error",
    "IO read error",
    "Unknown block version",
    "Wrong sanity bytes",
    "File already open",
    "Invalid operation",
    "Invalid block type",
    "End of file",
    "Start of file",
    "Root not found",
    "Too many files",
    "Index out of range",
};

const char* HWFS_ErrorText(int code)
{
  return code >= 0 && code < HWFS_ERROR_COUNT ? HWFS_Error_String[code] : "Unknown";
}

int HWFS_Initialize(HWFS* fs, HardwareMemory* memory)
{
  std::memset(fs, 0, sizeof(*fs));
  fs->memory = memory;
  FreeHandles(fs);
  const int mounted = Mount(fs);
  if (mounted == HWFS_OK) return 0;
  std::memset(fs->table, 0, sizeof(fs->table));
  return HWFS_Format(fs);
}

int HWFS_InitializePtr(HardwareMemory* memory, HWFS** out)
{
  auto* fs = static_cast<HWFS*>(WAllocator_Alloc(sizeof(HWFS)));
  if (!fs) return Fail(HWFS_ERROR_OUT_OF_MEMORY);
  if (HWFS_Initialize(fs, memory) != 0) {
    const int code = errno;
    WAllocator_Free(fs);
    return Fail(code);
  }
  *out = fs;
  return 0;
}

int HWFS_Format(HWFS* fs)
{
  FreeHandles(fs);
  HardwareMemory_Format(fs->memory);
  uint8_t* data = HardwareMemory_GetWriteBuffer(fs->memory);
  data[0] = HWFS_VERSION;
  const uint32_t magic = HWFS_MAGIC;
  Memory_UInt32ToBuffer(&magic, data + 1);
  if (HardwareMemory_WriteBlock(fs->memory, HWFS_SUPERBLOCK) != 0) return Fail(HWFS_ERROR_IO_WRITE);
  fs->version = HWFS_VERSION;
  fs->magic = HWFS_MAGIC;
  std::memset(fs->table, 0, sizeof(fs->table));
  for (uint32_t t = 0; t < HWFS_TABLE_BLOCKS; ++t)
    if (WriteTableBlock(fs, t) != HWFS_OK) return Fail(HWFS_ERROR_IO_WRITE);
  HWFS_Entry& root = fs->table[0];
  root.type = HWFS_TYPE_DIRECTORY;
  root.name[0] = '/';
  if (WriteEntry(fs, 0) != HWFS_OK) return Fail(HWFS_ERROR_IO_WRITE);
  return 0;
}

int HWFS_Open(HWFS* fs, const char* path, const char* mode)
{
  if (!mode || !std::strpbrk(mode, "wrad")) return Fail(HWFS_ERROR_INVALID_MODE);
  const bool writable = std::strpbrk(mode, "wa") != nullptr;
  const bool directory = std::strchr(mode, 'd') != nullptr;
  int index = -1;
  int code = Lookup(fs, path, false, directory, &index);
  if (code == HWFS_ERROR_NOT_FOUND && writable) code = Lookup(fs, path, true, directory, &index);
  if (code != HWFS_OK) return Fail(code);

  int handle = -1;
  for (int h = HWFS_HANDLES - 1; h >= 0; --h) {
    const HWFS_Handle& other = fs->handles[h];
    if (other.entry == index && other.writable && writable) return Fail(HWFS_ERROR_ALREADY_OPEN);
    if (other.entry < 0 && handle < 0) handle = h;
  }
  if (handle < 0) return Fail(HWFS_ERROR_TOO_MANY_FILES);

  HWFS_Entry& entry = fs->table[index];
  uint32_t position = 0;
  if (!directory && std::strchr(mode, 'w')) {
    FreeChain(fs, entry.startBlock);  // a damaged chain only leaves its rest in use
    entry.startBlock = 0;
    entry.size = 0;
    const uint32_t block = TakeFreeBlock(fs, 1, 0);
    if (block == 0) {
      WriteEntry(fs, static_cast<uint32_t>(index));
      return Fail(HWFS_ERROR_OUT_OF_SPACE);
    }
    if (WriteEmptyChainBlock(fs, block) != HWFS_OK) {
      WriteEntry(fs, static_cast<uint32_t>(index));
      return Fail(HWFS_ERROR_IO_WRITE);
    }
    entry.startBlock = static_cast<uint16_t>(block);
    if (WriteEntry(fs, static_cast<uint32_t>(index)) != HWFS_OK) return Fail(HWFS_ERROR_IO_WRITE);
  } else if (!directory && std::strchr(mode, 'a')) {
    position = entry.size;
  }
  fs->handles[handle] = HWFS_Handle{index, static_cast<uint8_t>(directory), static_cast<uint8_t>(writable), position};
  return handle;
}

int HWFS_Close(HWFS* fs, int handle)
{
  if (handle < 0 || handle >= HWFS_HANDLES) return Fail(HWFS_ERROR_INDEX);
  const bool wrote = fs->handles[handle].entry >= 0 && fs->handles[handle].writable;
  fs->handles[handle] = HWFS_Handle{-1, 0, 0, 0};
  if (wrote) HardwareMemory_Sync(fs->memory);
  return 0;
}

int HWFS_Replace(HWFS* fs, const char* path, const void* bytes, uint32_t count)
{
  if (!path || !*path || (!bytes && count > 0)) return Fail(HWFS_ERROR_INVALID_PATH);
  const std::string_view text(path);
  const size_t slash = text.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
  if (name.empty()) return Fail(HWFS_ERROR_INVALID_PATH);
  if (name.size() > HWFS_NAME_MAX) return Fail(HWFS_ERROR_NAME_TOO_LONG);
  int parent = 0;
  if (slash != std::string_view::npos && slash > 0) {
    const std::string folder(text.substr(0, slash));
    if (const int code = Lookup(fs, folder.c_str(), true, true, &parent); code != HWFS_OK) return Fail(code);
  }
  int index = FindChild(fs, static_cast<uint32_t>(parent), name);
  if (index >= 0 && fs->table[index].type != HWFS_TYPE_FILE) return Fail(HWFS_ERROR_INVALID_OP);
  for (const HWFS_Handle& handle : fs->handles)
    if (index >= 0 && handle.entry == index && handle.writable) return Fail(HWFS_ERROR_ALREADY_OPEN);
  if (index < 0) {
    const HWFS_Entry* free = std::find_if(std::begin(fs->table), std::end(fs->table),
                                          [](const HWFS_Entry& entry) { return entry.type == HWFS_TYPE_FREE; });
    if (free == std::end(fs->table)) return Fail(HWFS_ERROR_OUT_OF_TABLE);
    index = static_cast<int>(free - fs->table);
  }

  uint16_t start = 0;
  if (const int code = WriteChain(fs, static_cast<const uint8_t*>(bytes), count, &start); code != HWFS_OK)
    return Fail(code);
  HardwareMemory_Sync(fs->memory);  // the chain is durable before the table names it
  HWFS_Entry& entry = fs->table[index];
  const HWFS_Entry before = entry;
  if (entry.type == HWFS_TYPE_FREE) {
    entry = HWFS_Entry{};
    entry.type = HWFS_TYPE_FILE;
    entry.parent = static_cast<uint16_t>(parent);
    name.copy(entry.name, name.size());
  }
  entry.startBlock = start;
  entry.size = count;
  if (WriteEntry(fs, static_cast<uint32_t>(index)) != HWFS_OK) {
    entry = before;
    FreeChain(fs, start);
    return Fail(HWFS_ERROR_IO_WRITE);
  }
  HardwareMemory_Sync(fs->memory);
  // A cut from here on leaves blocks no entry names; the next mount clears them.
  FreeChain(fs, before.startBlock);
  return 0;
}

int HWFS_Read(HWFS* fs, int handle, void* destination, uint32_t count)
{
  if (!ValidHandle(fs, handle)) return Fail(HWFS_ERROR_INDEX);
  HWFS_Handle& h = fs->handles[handle];
  if (h.directory || h.writable) return Fail(HWFS_ERROR_INVALID_OP);
  const HWFS_Entry& entry = fs->table[h.entry];
  if (h.position >= entry.size) return Fail(HWFS_ERROR_END_OF_FILE);
  uint32_t block = entry.startBlock;
  uint8_t* data = nullptr;
  for (uint32_t i = 0; i < h.position / HWFS_CHAIN_DATA; ++i) {
    if (block == 0) return Fail(HWFS_ERROR_BLOCK_TYPE);
    if (HardwareMemory_ReadBlock(fs->memory, block, &data) != 0) return Fail(HWFS_ERROR_IO_READ);
    if (data[kChainType] != HWFS_BLOCK_TYPE_CHAIN) return Fail(HWFS_ERROR_BLOCK_TYPE);
    block = ChainNext(data);
  }
  if (block == 0) return Fail(HWFS_ERROR_BLOCK_TYPE);
  auto* out = static_cast<uint8_t*>(destination);
  uint32_t offset = h.position % HWFS_CHAIN_DATA;
  uint32_t copied = 0;
  while (copied < count && block != 0) {
    if (HardwareMemory_ReadBlock(fs->memory, block, &data) != 0) return Fail(HWFS_ERROR_IO_READ);
    if (data[kChainType] != HWFS_BLOCK_TYPE_CHAIN) return Fail(HWFS_ERROR_BLOCK_TYPE);
    const uint32_t piece = std::min(count - copied, HWFS_CHAIN_DATA - offset);
    std::memcpy(out + copied, data + HWFS_CHAIN_HEADER + offset, piece);
    copied += piece;
    h.position += piece;
    block = ChainNext(data);
    offset = 0;
  }
  return static_cast<int>(copied);
}

int HWFS_Write(HWFS* fs, int handle, const void* source, uint32_t count)
{
  if (!ValidHandle(fs, handle)) return Fail(HWFS_ERROR_INDEX);
  HWFS_Handle& h = fs->handles[handle];
  if (h.directory || !h.writable) return Fail(HWFS_ERROR_INVALID_OP);
  const auto index = static_cast<uint32_t>(h.entry);
  HWFS_Entry& entry = fs->table[index];
  if (static_cast<uint64_t>(h.position) + count > entry.size) {
    entry.size = h.position + count;
    if (WriteEntry(fs, index) != HWFS_OK) return Fail(HWFS_ERROR_IO_WRITE);
  }
  uint32_t block = 0;
  int code = WalkForWrite(fs, index, h.position / HWFS_CHAIN_DATA, &block);
  if (code == HWFS_OK)
    code = CopyIn(fs, h, block, h.position % HWFS_CHAIN_DATA, static_cast<const uint8_t*>(source), count);
  return code == HWFS_OK ? 0 : Fail(code);
}

int HWFS_Fill(HWFS* fs, int handle, uint8_t value, uint32_t count)
{
  uint8_t piece[HWFS_CHAIN_DATA];
  std::memset(piece, value, sizeof(piece));
  while (count > 0) {
    const uint32_t n = std::min(count, HWFS_CHAIN_DATA);
    if (HWFS_Write(fs, handle, piece, n) != 0) return -1;
    count -= n;
  }
  return 0;
}

int HWFS_Seek(HWFS* fs, int handle, int32_t distance)
{
  if (!ValidHandle(fs, handle)) return Fail(HWFS_ERROR_INDEX);
  HWFS_Handle& h = fs->handles[handle];
  if (h.directory) return Fail(HWFS_ERROR_INVALID_OP);
  const uint32_t size = fs->table[h.entry].size;
  const uint32_t target = h.position + static_cast<uint32_t>(distance);
  if (target <= size) {
    h.position = target;
    return 0;
  }
  h.position = size;
  return Fail(HWFS_ERROR_END_OF_FILE);
}

int HWFS_Delete(HWFS* fs, int handle)
{
  if (!ValidHandle(fs, handle)) return Fail(HWFS_ERROR_INDEX);
  HWFS_Handle& h = fs->handles[handle];
  const auto index = static_cast<uint32_t>(h.entry);
  if (!h.directory) {
    if (!h.writable) return Fail(HWFS_ERROR_INVALID_OP);
    const int freed = FreeChain(fs, fs->table[index].startBlock);
    if (freed != HWFS_OK) return Fail(freed);
  }
  fs->table[index] = HWFS_Entry{};
  h = HWFS_Handle{-1, 0, 0, 0};
  return WriteEntry(fs, index) == HWFS_OK ? 0 : Fail(HWFS_ERROR_IO_WRITE);
}

int HWFS_MakeDir(HWFS* fs, const char* path)
{
  int index = -1;
  const int code = Lookup(fs, path, true, true, &index);
  return code == HWFS_OK ? 0 : Fail(code);
}

uint32_t HWFS_GetSize(HWFS* fs, int handle)
{
  if (!ValidHandle(fs, handle)) {
    errno = HWFS_ERROR_INDEX;
    return 0;
  }
  return fs->table[fs->handles[handle].entry].size;
}

const char* HWFS_GetPath(HWFS* fs, int handle)
{
  s_path[0] = '\0';
  if (ValidHandle(fs, handle)) BuildPath(fs, static_cast<uint32_t>(fs->handles[handle].entry));
  return s_path;
}

const char* HWFS_GetParentPath(HWFS* fs, int handle)
{
  s_path[0] = '\0';
  if (ValidHandle(fs, handle)) BuildPath(fs, fs->table[fs->handles[handle].entry].parent);
  return s_path;
}

void HWFS_Dispose(HWFS* fs)
{
  if (fs) fs->memory = nullptr;
}

void HWFS_DisposePtr(HWFS** fs)
{
  if (!fs || !*fs) return;
  HWFS_Dispose(*fs);
  WAllocator_Free(*fs);
  *fs = nullptr;
}

// ---- Console ----

namespace {

std::vector<std::string> SplitWords(const char* line)
{
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, inWord = false;
  for (const char* c = line; *c; ++c) {
    if (*c == '"') {
      quoted = !quoted;
      inWord = true;
    } else if (*c == ' ' && !quoted) {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word.push_back(*c);
      inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

FILE* Out(const HWFS_GUI* console) { return console->out ? console->out : stdout; }

// The current directory's path joined with a name.
std::string Child(HWFS_GUI* console, const std::string& name)
{
  std::string path = HWFS_GetPath(console->fs, console->directory);
  if (path.empty() || path.back() != '/') path.push_back('/');
  return path + name;
}

void Tree(HWFS_GUI* console, uint32_t parent, const std::string& indent, uint32_t depth)
{
  const HWFS* fs = console->fs;
  std::vector<uint32_t> children;
  for (uint32_t i = 1; i < HWFS_TABLE_ENTRIES; ++i)
    if (fs->table[i].type != HWFS_TYPE_FREE && fs->table[i].parent == parent && i != parent) children.push_back(i);
  for (size_t n = 0; n < children.size(); ++n) {
    const HWFS_Entry& entry = fs->table[children[n]];
    const bool last = n + 1 == children.size();
    std::fprintf(Out(console), "%s%s%s", indent.c_str(), last ? " └──" : " ├──", entry.name);
    if (entry.type == HWFS_TYPE_FILE) std::fprintf(Out(console), " (%u)", entry.size);
    std::fprintf(Out(console), "\n");
    if (entry.type == HWFS_TYPE_DIRECTORY && depth < HWFS_TABLE_ENTRIES)
      Tree(console, children[n], indent + (last ? "    " : " │   "), depth + 1);
  }
}

void HexDump(FILE* out, const uint8_t* bytes, size_t count)
{
  for (size_t i = 0; i < count; ++i)
    std::fprintf(out, "%02x%s", bytes[i], (i % 16 == 15 || i + 1 == count) ? "\n" : " ");
}

uint32_t Number(const std::vector<std::string>& words, size_t at)
{
  return at < words.size() ? static_cast<uint32_t>(std::strtoll(words[at].c_str(), nullptr, 0)) : 0;
}

const std::string& Word(const std::vector<std::string>& words, size_t at)
{
  static const std::string kNone;
  return at < words.size() ? words[at] : kNone;
}

// Runs one command: 0 done, or the failure's code.
int Run(HWFS_GUI* console, const std::vector<std::string>& words)
{
  HWFS* fs = console->fs;
  const std::string& command = words[0];
  const bool fileOpen = console->file >= 0;
  if (console->directory < 0 && command != "format") return HWFS_ERROR_ROOT_NOT_FOUND;
  if (command == "format") {
    if (HWFS_Format(fs) != 0) return errno;
    console->file = -1;
    console->directory = HWFS_Open(fs, "/", "d");
    return console->directory < 0 ? HWFS_ERROR_ROOT_NOT_FOUND : HWFS_OK;
  }
  if (command == "ls") {
    std::fprintf(Out(console), "%s\n", HWFS_GetPath(fs, console->directory));
    Tree(console, static_cast<uint32_t>(fs->handles[console->directory].entry), "", 0);
    return HWFS_OK;
  }
  if (command == "cd") {
    const std::string& name = Word(words, 1);
    std::string path = name.empty()   ? "/"
                       : name == ".." ? HWFS_GetParentPath(fs, console->directory)
                                      : Child(console, name);
    const int handle = HWFS_Open(fs, path.c_str(), "d");
    if (handle < 0) return errno;
    HWFS_Close(fs, console->directory);
    console->directory = handle;
    return HWFS_OK;
  }
  if (command == "mkdir") {
    if (Word(words, 1).empty()) return HWFS_ERROR_INVALID_PATH;
    return HWFS_MakeDir(fs, Child(console, words[1]).c_str()) == 0 ? HWFS_OK : errno;
  }
  if (command == "open") {
    if (fileOpen) return HWFS_ERROR_ALREADY_OPEN;
    if (Word(words, 1).empty()) return HWFS_ERROR_INVALID_PATH;
    const int handle = HWFS_Open(fs, Child(console, words[1]).c_str(), Word(words, 2).c_str());
    if (handle < 0) return errno;
    console->file = handle;
    return HWFS_OK;
  }
  if (command == "free") {
    std::fprintf(Out(console), "free blocks: %u\n", HardwareMemory_CountFreeBlocks(fs->memory));
    return HWFS_OK;
  }
  if (command == "offset" || command == "size" || command == "block" || command == "file" || command == "directory")
    return HWFS_OK;
  if (command == "write" || command == "read" || command == "seek" || command == "fill" || command == "delete" ||
      command == "close") {
    if (!fileOpen) return HWFS_ERROR_INVALID_OP;
    const int file = console->file;
    if (command == "write") {
      const std::string& text = Word(words, 1);
      return HWFS_Write(fs, file, text.data(), static_cast<uint32_t>(text.size())) == 0 ? HWFS_OK : errno;
    }
    if (command == "read") {
      const uint32_t size = HWFS_GetSize(fs, file);
      const uint32_t position = fs->handles[file].position;
      const uint32_t count = std::min(Number(words, 1), size > position ? size - position : 0);
      std::vector<uint8_t> bytes(count);
      const int read = HWFS_Read(fs, file, bytes.data(), count);
      if (read < 0) return errno;
      HexDump(Out(console), bytes.data(), static_cast<size_t>(read));
      return HWFS_OK;
    }
    if (command == "seek")
      return HWFS_Seek(fs, file, static_cast<int32_t>(std::strtol(Word(words, 1).c_str(), nullptr, 0))) == 0 ? HWFS_OK
                                                                                                             : errno;
    if (command == "fill")
      return HWFS_Fill(fs, file, static_cast<uint8_t>(Number(words, 1)), Number(words, 2)) == 0 ? HWFS_OK : errno;
    if (command == "delete" && HWFS_Delete(fs, file) != 0) return errno;
    if (command == "close") HWFS_Close(fs, file);
    console->file = -1;
    return HWFS_OK;
  }
  return -1;
}

}  // namespace

int HWFS_NewGUI(HWFS* fs, HWFS_GUI* console)
{
  FILE* out = console->out;
  *console = HWFS_GUI{fs, -1, -1, out};
  console->directory = HWFS_Open(fs, "/", "d");
  if (console->directory < 0) return Fail(HWFS_ERROR_ROOT_NOT_FOUND);
  return 0;
}

int HWFS_GUI_RunCommand(HWFS_GUI* console, const char* line)
{
  const std::vector<std::string> words = SplitWords(line ? line : "");
  if (words.empty()) return -1;
  const std::string& command = words[0];
  if (command == "q" || command == "quit" || command == "exit") return 1;
  const int code = Run(console, words);
  if (code < 0) {
    VLOG(VLOG_LEVEL_WRN, kTag, "Unknown command \"%s\"", command.c_str());
  } else if (code != HWFS_OK) {
    VLOG(VLOG_LEVEL_WRN, kTag, "error: %s", HWFS_ErrorText(code));
  }
  std::fflush(Out(console));
  return 0;
}

void HWFS_GUI_Dispose(HWFS_GUI* console)
{
  if (!console || !console->fs) return;
  if (console->file >= 0) HWFS_Close(console->fs, console->file);
  if (console->directory >= 0) HWFS_Close(console->fs, console->directory);
  console->file = console->directory = -1;
}
