// Whole-file helpers, atomic replacement through a scratch file, copy, move and hashing.
//
// Paths are resolved by Folder_GetFullPath (relative: working folder; absolute: device
// path, handed to the system through Platform_Path). Files are standard buffered streams.
//
// Atomic writes: write a scratch file, flush, fsync, close, rename over the target, fsync
// the target's folder. A failure removes the scratch file and never touches the target.
// Their codes:
//    0  written
//   -1  bad arguments or scratch name
//   -2  scratch file not opened
//   -3  short write
//   -4  flush or close failed
//   -5  fsync failed
//   -6  rename failed
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// File_Read sets errno to this when it read nothing because the file ended.
constexpr int kFileReadEndOfFile = -7;
// Longest path File_WriteAtomic accepts is one below this.
constexpr size_t kFileAtomicPathLimit = 1020;
// Bounds of the ".tmp"-appended scratch name.
constexpr size_t kFileTmpNameMin = 5;
constexpr size_t kFileTmpNameMax = 1023;
// Block size of File_Hash.
constexpr size_t kFileHashBlock = 8192;

// The file-system guard: the ownership layer raises the depth around its signature and key
// computations; file operations made meanwhile are counted as violations.
extern int32_t g_WStackRun_HostDepth;
extern uint32_t g_WStackRun_HostViolations;
void WStackRun_GuardFilesystem(const char* operation, const char* path);

// 0 and *file, or -1 (file untouched).
int File_Open(FILE** file, const char* path, const char* mode);
// Flushes and closes (nothing for none).
void File_Close(FILE* file);
// Size in bytes, position left at the start; -1 when it cannot be taken.
int32_t File_GetSize(FILE* file);
// Bytes read, up to n; when nothing was read because the file ended, errno is
// kFileReadEndOfFile, any other errno with 0 is a read error.
size_t File_Read(FILE* file, void* buffer, size_t n);
// Reads from the start up to min(size, maximum) bytes: the count, 0 for an empty file,
// -1 when the size cannot be taken, 1 without a buffer.
int32_t File_ReadAll(FILE* file, void* buffer, uint32_t maximum);
// The whole file in a new block from the allocation wrappers (the caller frees it), or
// none (size 0): missing path, limit 0, not opened, empty, larger than limit, out of
// memory, short read.
void* File_ReadAllToHeap(const char* path, size_t limit, size_t* size);
// The whole file as a new NUL-terminated text (the caller frees it), or none.
char* File_ReadPathToString(const char* path);
// Writes all n bytes, repeating partial writes: n, or -1 when a write moves nothing.
int32_t File_WriteAll(FILE* file, const void* bytes, int32_t n);
// MD5 of the open file (its position is kept) or else of the file at path: 0, -1 neither
// given, -2 open failed, -3 seek failed, -5 read error.
int File_Hash(FILE* file, const char* path, uint8_t digest[16]);
// Renames from to to: 0, or -1 (logged, errno kept).
int File_Rename(const char* from, const char* to);
// The same, made durable: the folders holding the new and the old name are synced (their
// failures ignored, the file is moved all the same).
int File_Move(const char* from, const char* to);
// Syncs the folder that holds path, announced to the step hook as FolderSync while the folder
// is open: 0, or -1 when it cannot be opened or synced.
int File_SyncFolderOf(const char* path);
// 1 when something exists at the path (file, folder or link), else 0.
int File_Exists(const char* path);
// Deletes a file (or a symbolic link): 0 or -1.
int File_Remove(const char* path);
// Copies source over destination, the previous destination set aside as destination +
// ".tmp" and put back when the copy fails: 0, -1 source not opened, -2 destination not
// opened, -3 write failed, -4 read failed.
int File_Copy(const char* source, const char* destination);
// Atomic replacement through the scratch name with the last extension replaced by "tmp"
// ("config.json" -> "config.tmp"; ".tmp" appended when there is none).
int File_WriteAtomic(const char* path, const void* bytes, int32_t n);
// The same through path + ".tmp".
int File_WriteAtomicTmp(const char* path, const void* bytes, int32_t n);
// The same with the scratch file created new with the permission bits `mode` (0600 for
// secrets), so the renamed file never had wider ones; mode < 0 as File_WriteAtomicTmp.
int File_WriteAtomicTmpMode(const char* path, const void* bytes, int32_t n, int mode);
// New files that must never replace one of the same name (key files) are written to the
// scratch name path + ".new", synced, and then linked to their name: the name appears only
// with its complete contents, and an existing file is never replaced.
constexpr const char* kFileNewSuffix = ".new";
// Creates the scratch file path + ".new" for writing with exactly the permission bits `mode`
// (less the umask), removing a stale one first and never following a link: the descriptor,
// or -1 (errno tells why).
int File_CreateNewScratch(const char* path, int mode);
// Gives the complete, synced scratch file path + ".new" the name path without replacing
// anything: link(), sync the folder, remove the scratch file. 0 done; 1 a file of that name
// exists (left as it is); -1 the link failed for another reason, e.g. a file system without
// hard links (errno tells why). The scratch file is gone afterwards in every case.
int File_LinkNew(const char* path);

// Tells whether the bytes of a left-over scratch file make a complete file of its family
// (JSON that parses as an object, a key blob whose CRC holds, ...).
using File_ScratchCheck = bool (*)(const uint8_t* bytes, size_t size);
// A scratch file larger than this fails every check.
constexpr size_t kFileScratchCheckMax = 8u * 1024 * 1024;
// Promotes path + ".tmp" to path when path is missing and the scratch file passes the
// family's check; a scratch file that fails it (a save cut before its sync) is removed with a
// warning and the caller starts as for a missing file. 1 promoted, 0 nothing to do (the path
// exists or no scratch file does), -1 bad path or no check, -2 rename failed, -3 the scratch
// file was incomplete and is removed.
int File_RecoverTmp(const char* path, File_ScratchCheck check);

// Steps of a durable save, as the step hook numbers them. The atomic writes above pass 1 to 8
// in order. Saves that keep their own order call the hook at their own steps with these
// numbers: the core configuration store and the ownership store (1 to 5, then 9 and 10 when
// a primary exists, then 6 to 8), the program install of a software update (1, 2, 4, 5, 11,
// 12, 6, 7, 8) and the creation of a new key file (1, 2, 4, 5, 13, 7, 14, 8; File_LinkNew
// passes 13, 7 and 14).
enum File_AtomicStep : int {
  File_AtomicStep_Open = 1,     // the scratch file is opened or created
  File_AtomicStep_Write,        // the contents go into it
  File_AtomicStep_Flush,        // the stream is flushed
  File_AtomicStep_Sync,         // the scratch file is synced to storage
  File_AtomicStep_Close,        // the scratch file is closed
  File_AtomicStep_Rename,       // the scratch file is renamed over the target
  File_AtomicStep_FolderSync,   // the target's folder is synced
  File_AtomicStep_Done,         // the save is about to report success
  File_AtomicStep_DropBackup,   // the previous backup is removed
  File_AtomicStep_Demote,       // the target is moved to the backup name
  File_AtomicStep_Verify,       // the digest of the scratch file is checked
  File_AtomicStep_Permissions,  // the scratch file gets its permission bits
  File_AtomicStep_Link,         // the scratch file is linked to the target's name
  File_AtomicStep_DropScratch,  // the linked scratch name is removed
};

// Test seam: called with each step before it runs, so a test can cut the save at any step
// (end the process there, or change the files under it). None in the program.
using File_AtomicStepHook = void (*)(int step);
extern File_AtomicStepHook g_File_AtomicStepHook;
// Calls the hook, when one is set, with the step about to run.
void File_AtomicStepReached(File_AtomicStep step);
