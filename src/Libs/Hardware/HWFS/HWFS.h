// HWFS: the hardware file system, a very small hierarchical file system on the EEPROM block
// store (HardwareMemory). It keeps the I/O board's configuration on the controller: the
// settings record "device" and one record per channel "/PIO/%u.pio".
//
// Layout in the blocks' 59 data bytes (big-endian):
//   block 0, superblock:  [u8 version 1][u32 magic 0x564F524E "VORN"][54 zero bytes]
//   blocks 1..42, table:  126 entries of 17 bytes, three per block at (i mod 3) * 17 in
//                         block 1 + i / 3; the last 8 data bytes stay zero.
//       entry:  [u8 type 0 free, 1 directory, 2 file][u16 parent][u16 start block]
//               [8-byte name, NUL-padded; 8 characters carry no terminator][u32 size]
//   data blocks: [u8 type 3][u16 next block, 0 = last][56 file bytes]
// Entry 0 is the root directory "/". Byte p of a file lies in chain block p / 56 at p mod 56.
//
// Operations return 0 (or a count or handle) on success and -1 on failure with the code
// below in errno. Paths are absolute or relative to the root alike: components between "/"
// are names of at most 8 characters; empty components are skipped; "/" is the root.
// Open modes: "w" write (create, cut to zero), "a" append (create, position at the end),
// "r" read, "d" the path is a directory. A handle is writable with "w" or "a"; one writable
// and any number of read-only handles may be open on one entry.
// The table lives in memory and every change of an entry is written through to its block at
// once. Nothing is logged here, except by the console.
#pragma once

#include <cstdint>
#include <cstdio>

struct HardwareMemory;

constexpr uint8_t HWFS_VERSION = 1;
constexpr uint32_t HWFS_MAGIC = 0x564F524E;
constexpr uint32_t HWFS_SUPERBLOCK = 0;
constexpr uint32_t HWFS_TABLE_FIRST_BLOCK = 1;
constexpr uint32_t HWFS_TABLE_BLOCKS = 42;
constexpr uint32_t HWFS_ENTRIES_PER_BLOCK = 3;
constexpr uint32_t HWFS_TABLE_ENTRIES = HWFS_TABLE_BLOCKS * HWFS_ENTRIES_PER_BLOCK;  // 126
constexpr uint32_t HWFS_ENTRY_SIZE = 17;
constexpr uint32_t HWFS_NAME_MAX = 8;
constexpr int HWFS_HANDLES = 16;
constexpr uint8_t HWFS_BLOCK_TYPE_CHAIN = 3;
constexpr uint32_t HWFS_CHAIN_HEADER = 3;
constexpr uint32_t HWFS_CHAIN_DATA = 56;  // file bytes per chain block
constexpr uint32_t HWFS_PATH_BUFFER = 257;

enum HWFS_EntryType : uint8_t {
  HWFS_TYPE_FREE = 0,
  HWFS_TYPE_DIRECTORY = 1,
  HWFS_TYPE_FILE = 2,
};

// Error codes (errno after a failure), index into HWFS_Error_String.
enum HWFS_ErrorCode : int {
  HWFS_OK = 0,
  HWFS_ERROR_GENERAL = 1,          // the superblock cannot be read
  HWFS_ERROR_OUT_OF_TABLE = 2,     // no free table entry
  HWFS_ERROR_NOT_FOUND = 3,        // a path component is missing and nothing may be created
  HWFS_ERROR_OUT_OF_SPACE = 4,     // no free block
  HWFS_ERROR_NAME_TOO_LONG = 5,    // a name of more than 8 characters
  HWFS_ERROR_INVALID_MODE = 6,     // an open mode with none of w, r, a, d
  HWFS_ERROR_INVALID_PATH = 7,     // an empty or absent path
  HWFS_ERROR_INVALID_PARENT = 8,   // a negative parent index
  HWFS_ERROR_OUT_OF_MEMORY = 9,    // the record cannot be allocated
  HWFS_ERROR_IO_WRITE = 10,        // a block write failed
  HWFS_ERROR_IO_READ = 11,         // a block read failed
  HWFS_ERROR_BLOCK_VERSION = 12,   // superblock version other than 1
  HWFS_ERROR_SANITY = 13,          // superblock magic other than "VORN"
  HWFS_ERROR_ALREADY_OPEN = 14,    // a second writable open of one entry
  HWFS_ERROR_INVALID_OP = 15,      // the handle does not allow the operation
  HWFS_ERROR_BLOCK_TYPE = 16,      // a chain block not of type 3, or a chain that ends too early
  HWFS_ERROR_END_OF_FILE = 17,     // reading at or after the end; seeking beyond it
  HWFS_ERROR_START_OF_FILE = 18,   // (not raised)
  HWFS_ERROR_ROOT_NOT_FOUND = 19,  // the console cannot open the root
  HWFS_ERROR_TOO_MANY_FILES = 20,  // all 16 handles in use
  HWFS_ERROR_INDEX = 21,           // a handle number that is out of range or not open
};
constexpr int HWFS_ERROR_COUNT = 22;
extern const char* const HWFS_Error_String[HWFS_ERROR_COUNT];
// The code's text; "Unknown" out of range.
const char* HWFS_ErrorText(int code);

struct HWFS_Entry {
  uint8_t type;  // HWFS_EntryType
  uint16_t parent;
  uint16_t startBlock;  // 0: no data block
  char name[HWFS_NAME_MAX + 1];
  uint32_t size;
};

struct HWFS_Handle {
  int32_t entry;  // -1: free
  uint8_t directory;
  uint8_t writable;
  uint32_t position;
};

struct HWFS {
  HardwareMemory* memory;
  uint8_t version;
  uint32_t magic;
  HWFS_Entry table[HWFS_TABLE_ENTRIES];
  HWFS_Handle handles[HWFS_HANDLES];
};

// Sets the record up on the store, frees every handle and mounts; an unreadable or foreign
// superblock formats the store. A table block that cannot be read is rewritten empty (its
// three entries are lost). Data blocks that no file's chain names are cleared. 0, or -1
// when formatting failed.
int HWFS_Initialize(HWFS* fs, HardwareMemory* memory);
// The same on a new record (freed again when set-up fails): 0; -1 with code 9 out of memory.
int HWFS_InitializePtr(HardwareMemory* memory, HWFS** out);
// Clears every block, writes the superblock and the empty table, creates the root and frees
// every handle: 0, or -1 (code 10).
int HWFS_Format(HWFS* fs);
// A handle 0..15 (the highest free one), or -1.
int HWFS_Open(HWFS* fs, const char* path, const char* mode);
// 0, or -1 with code 21 for a handle number outside 0..15. Closing a writable handle syncs
// the store.
int HWFS_Close(HWFS* fs, int handle);
// Gives the file at path (created with its missing folders) the count bytes as its whole
// content, so that a cut at any step leaves the old or the new content: the bytes go into a
// new chain, which is synced, then one table-block write names it with its size, and the
// old chain is freed. 0, or -1 with a code (an open writable handle on the file: 14).
int HWFS_Replace(HWFS* fs, const char* path, const void* bytes, uint32_t count);
// Copies up to count bytes from the position, block by block, until the count is reached or
// the chain ends: the number copied, or -1. Callers ask no more than size - position.
int HWFS_Read(HWFS* fs, int handle, void* destination, uint32_t count);
// Writes count bytes at the position, growing the file and its chain as needed: 0 or -1.
int HWFS_Write(HWFS* fs, int handle, const void* source, uint32_t count);
// Writes the byte count times, in pieces of at most 56: 0 or -1.
int HWFS_Fill(HWFS* fs, int handle, uint8_t value, uint32_t count);
// Moves the position by the distance (unsigned 32-bit arithmetic); beyond the size the
// position becomes the size and the call fails with code 17.
int HWFS_Seek(HWFS* fs, int handle, int32_t distance);
// Removes the open entry and frees the handle (a file's chain first, through a writable
// handle only; a directory's entries are not looked at): 0 or -1.
int HWFS_Delete(HWFS* fs, int handle);
// Creates every missing directory of the path: 0 (also when it exists) or -1.
int HWFS_MakeDir(HWFS* fs, const char* path);
// Size of the open entry; 0 for a handle that is not open (code 21).
uint32_t HWFS_GetSize(HWFS* fs, int handle);
// Absolute path of the open entry, or of its parent, in one shared buffer of 257 bytes
// that the next call overwrites; "" for a handle that is not open.
const char* HWFS_GetPath(HWFS* fs, int handle);
const char* HWFS_GetParentPath(HWFS* fs, int handle);
void HWFS_Dispose(HWFS* fs);
void HWFS_DisposePtr(HWFS** fs);

// The interactive console over a file system (no caller in the controller). Output goes to
// `out`; failures are logged "error: %s" at WRN under "HWFS".
struct HWFS_GUI {
  HWFS* fs;
  int directory;  // handle of the current directory
  int file;       // handle of the open file, -1 none
  FILE* out;      // where listings and dumps are printed (stdout when none)
};
// Opens "/" as the current directory: 0, or -1 with code 19.
int HWFS_NewGUI(HWFS* fs, HWFS_GUI* console);
// Runs one command line (words split at spaces outside double quotes): 1 for "q", "quit"
// and "exit", -1 for an empty line, else 0. Commands: format, ls, cd [name|..], mkdir name,
// open name mode, write text, read count, seek distance, fill byte count, delete, close,
// free; offset, size, block, file and directory do nothing.
int HWFS_GUI_RunCommand(HWFS_GUI* console, const char* line);
// Closes the console's handles.
void HWFS_GUI_Dispose(HWFS_GUI* console);
