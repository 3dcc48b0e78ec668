// One file used as byte-addressed persistent memory: reads and writes at absolute
// addresses, zero-filled gaps, zeroing ("formatting") a range, and an explicit sync.
//
// Writes are flushed to the operating system but not synced; owners call
// FileEEPROM_Flush at their commit points. The file stays open from Initialize to Dispose.
// Every access is a positioned read or write on the file's descriptor; nothing is buffered
// in the stream.
//
// Reads go through a window of the file's bytes read at once. The records open on one file
// (one device and inode, whatever the path) share a write count: every write or format
// through any of them drops the windows of all of them, so a read always sees the bytes this
// program wrote before it, and writes to other files leave its window alone. Bytes another
// program writes inside a held window show after this program's next write to that file.
#pragma once

#include <cstdint>
#include <cstdio>

// Empty reads or writes in a row that end an access.
constexpr int kFileEEPROMAttempts = 11;
// Zeros are written in chunks of this many bytes, gathered up to this many a write.
constexpr uint32_t kFileEEPROMZeroChunk = 64;
constexpr uint32_t kFileEEPROMZeroChunksPerWrite = 64;
// Bytes of the read window; reads longer than half of it bypass the window.
constexpr uint32_t kFileEEPROMWindow = 8192;

// The write count shared by the open records of one file.
struct FileEEPROMFile;

struct FileEEPROM {
  char* path;              // own copy of the owner's path
  FILE* file;              // none while closed
  uint64_t size;           // the known length of the file
  FileEEPROMFile* shared;  // while open
  uint8_t* window;         // kFileEEPROMWindow bytes once a read needed them
  uint64_t windowStart;
  uint32_t windowLength;      // bytes held from windowStart
  uint64_t windowGeneration;  // the file's write count when they were read
};

// Copies the path and opens the file ("r+b", else created "w+b"): 0 an existing non-empty
// file, 1 a new or empty one (the owner formats it), -1 out of memory, -2 not opened.
int FileEEPROM_Initialize(FileEEPROM* eeprom, const char* path);
// Zero-fills count bytes of buffer, then reads what the file holds there: the bytes read,
// -1 not open, -2 address at or beyond the end, -3 reads kept returning nothing.
int FileEEPROM_Read(FileEEPROM* eeprom, uint32_t address, void* buffer, uint32_t count);
// Writes bytes at address, zero-filling only the gap between the file's real end and the
// address; never shortens the file: count, -1 not open (logged), -2 writes moved nothing.
int FileEEPROM_Write(FileEEPROM* eeprom, uint32_t address, const void* bytes, uint32_t count);
// Zeroes count bytes from start, syncs, and cuts the file to start + count when it was
// longer: 0, -1 not open, -2 write failed, -3 cut failed (logged).
int FileEEPROM_Format(FileEEPROM* eeprom, uint32_t start, uint32_t count);
// Flushes and syncs the file to storage; nothing when not open.
void FileEEPROM_Flush(FileEEPROM* eeprom);
// Flushes and closes the file, frees the path and leaves the file's shared count.
void FileEEPROM_Dispose(FileEEPROM* eeprom);
