// Path resolution shared by the file and folder helpers.
#pragma once

#include <cstddef>

constexpr size_t kFolderBufferSize = 1024;  // g_FolderBuffer

// Resolved paths of Folder_GetFullPath.
extern char g_FolderBuffer[kFolderBufferSize];

// The resolved path in g_FolderBuffer (valid until the next call): a relative path as it
// is, an absolute one copied, every run of "/" collapsed to one. None returns the buffer's
// current contents. A path that does not fit resolves to the empty text.
char* Folder_GetFullPath(const char* path);
