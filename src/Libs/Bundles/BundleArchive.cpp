#include "Libs/Bundles/BundleArchive.h"

#include <minizip/unzip.h>

#include <algorithm>

#include "Libs/Folder.h"
#include "Libs/Platform.h"

namespace {

constexpr size_t kNameMax = 1024;  // longer member names are read as empty (and so ignored)

}  // namespace

BundleArchive::BundleArchive(const char* path)
{
  if (!path) return;
  const std::string resolved = Folder_GetFullPath(path);
  WStackRun_GuardFilesystem("BundleArchive", resolved.c_str());
  zip_ = unzOpen64(Platform_Path(resolved).c_str());
}

BundleArchive::~BundleArchive()
{
  if (zip_) unzClose(zip_);
}

bool BundleArchive::Extract(const char* name, size_t cap, BundleBytes* out)
{
  return zip_ && unzLocateFile(zip_, name, 1) == UNZ_OK && ExtractCurrent(cap, out);
}

bool BundleArchive::First() { return zip_ && unzGoToFirstFile(zip_) == UNZ_OK && ReadName(); }

bool BundleArchive::Next() { return zip_ && unzGoToNextFile(zip_) == UNZ_OK && ReadName(); }

bool BundleArchive::ReadName()
{
  unz_file_info64 info{};
  char name[kNameMax + 1];
  if (unzGetCurrentFileInfo64(zip_, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK) return false;
  name_ = info.size_filename <= kNameMax ? std::string(name, info.size_filename) : std::string();
  return true;
}

bool BundleArchive::ExtractCurrent(size_t cap, BundleBytes* out)
{
  unz_file_info64 info{};
  if (!zip_ || !out || unzGetCurrentFileInfo64(zip_, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK ||
      info.uncompressed_size > cap)
    return false;
  const auto size = static_cast<size_t>(info.uncompressed_size);
  auto* data = static_cast<uint8_t*>(WAllocator_Alloc(size ? size : 1));
  if (!data) return false;
  bool ok = unzOpenCurrentFile(zip_) == UNZ_OK;
  if (ok) {
    size_t done = 0;
    while (ok && done < size) {
      const size_t step = std::min<size_t>(size - done, 1u << 20);
      const int n = unzReadCurrentFile(zip_, data + done, static_cast<unsigned>(step));
      ok = n > 0;
      if (ok) done += static_cast<size_t>(n);
    }
    uint8_t extra = 0;
    ok = ok && unzReadCurrentFile(zip_, &extra, 1) == 0;  // nothing past the stated size
    ok = unzCloseCurrentFile(zip_) == UNZ_OK && ok;       // CRC checked on a whole read
  }
  if (!ok) {
    WAllocator_Free(data);
    return false;
  }
  WAllocator_Free(out->data);
  out->data = data;
  out->length = size;
  return true;
}
