#include "Libs/FolderPath.h"

char g_FolderBuffer[kFolderBufferSize];

char* Folder_GetFullPath(const char* path)
{
  if (!path) return g_FolderBuffer;
  size_t out = 0;
  for (const char* p = path; *p; ++p) {
    if (*p == '/' && out > 0 && g_FolderBuffer[out - 1] == '/') continue;
    if (out + 1 >= kFolderBufferSize) {
      // Never hand out a cut path: it would name another file.
      g_FolderBuffer[0] = '\0';
      return g_FolderBuffer;
    }
    g_FolderBuffer[out++] = *p;
  }
  g_FolderBuffer[out] = '\0';
  return g_FolderBuffer;
}
