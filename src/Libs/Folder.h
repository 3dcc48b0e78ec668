// Folder helpers: path resolution, creation with parents, listing and recursive removal.
//
// Paths are resolved by Folder_GetFullPath: relative paths stay relative to the working
// folder, absolute paths are device paths (the system sees them under Platform_Path, log
// texts keep the device path).
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "Libs/File.h"
#include "Libs/FolderPath.h"

constexpr size_t kFolderPathMax = 4096;    // iterator and item paths, NUL included
constexpr size_t kFolderNameMax = 256;     // entry names, NUL included
constexpr size_t kFolderCreateMax = 1023;  // longest path Folder_Create accepts
constexpr size_t kFolderRecursiveMax = 2048;

// The state of one folder listing.
struct FolderIterator {
  char folderPath[kFolderPathMax];  // the resolved (device) path
  uint8_t hasNext;                  // 1 while a current entry exists
  int32_t entryCount;               // stays 0
  void* entryList;                  // stays none
  DIR* dir;
  struct dirent* entry;  // the current entry
};

// One entry read from a listing.
struct FolderItem {
  char fullPath[kFolderPathMax];  // folder path, "/", name
  char name[kFolderNameMax];
  const char* extension;  // after the name's last ".", or at its NUL
  uint8_t isDirectory;
  uint8_t isRegularFile;
  struct stat status;    // of the full path, following links
  uint8_t directory;     // copy of isDirectory
  const char* path;      // fullPath less a leading "/"
  const char* itemName;  // name
};

// Creates the folder and every missing parent ("/" and "\\" separate): 0 created,
// 1 already there, -1 failed (logged), empty or longer than kFolderCreateMax.
int Folder_Create(const char* path);
// Folder_Create for every prefix and the whole path, ignoring their results: 0, or -1 for
// an empty path or one of kFolderRecursiveMax characters or more.
int Folder_CreateRecursive(const char* path);
// 1 when the folder can be opened as a directory, else 0.
int Folder_Exists(const char* path);

// Starts a listing and reads its first entry: 0, or -1 (empty or too long path, folder not
// opened). Every entry the system gives is listed, "." and ".." included.
int Folder_Open(FolderIterator* it, const char* path);
int Folder_HasNext(FolderIterator* it);
// Fills item from the current entry: 0, or -1 (no entry, names too long, stat failed).
int Folder_ReadItem(FolderIterator* it, FolderItem* item);
void Folder_Next(FolderIterator* it);
void Folder_Close(FolderIterator* it);

// Removes everything inside the folder, keeping it: 0 (also when it cannot be opened),
// -1 a sub-folder not removed, -2 a file not removed. Symbolic links are removed, never
// followed.
int Folder_RemoveAll(const char* path);
// Folder_RemoveAll, then the folder itself: 0, -1 contents not removed (logged), -2 the
// folder not removed. A symbolic link is removed as a link (0 or -2).
int Folder_Remove(const char* path);
// Recovers the scratch copy ("<name><suffix>.tmp") of every file of a family in the folder
// through File_RecoverTmp with the family's check. The names are read before any is renamed.
void Folder_RecoverScratchFiles(const char* folder, const char* suffix, File_ScratchCheck check);
