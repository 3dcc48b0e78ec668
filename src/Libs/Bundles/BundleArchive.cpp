#include "Libs/Bundles/BundleArchive.h"

#include <fcntl.h>
#include <minizip/unzip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <new>

#include "Libs/Folder.h"
#include "Libs/Platform.h"

namespace {

constexpr size_t kNameMax = 1024;  // longer member names are read as empty (and so ignored)
constexpr size_t kWindow = 4096;   // bytes of the file kept for minizip's small header reads

// The archive file as minizip reads it. minizip reads headers a byte at a time, each after a
// seek, and a directory entry whose extra field runs past the end of the file makes it read
// and seek over up to 64 KB of nothing, four bytes at a time, on every walk: through stdio
// that is a system call per read (hundreds of thousands for a 3 KB file). Here reads come
// from a window of the file, and a read at or past its end costs nothing.
struct ArchiveFile {
  int fd = -1;
  uint64_t size = 0;
  uint64_t position = 0;
  uint64_t windowStart = 0;
  size_t windowLength = 0;
  bool failed = false;
  std::array<uint8_t, kWindow> window;
};

voidpf ZCALLBACK OpenFile(voidpf, const void* path, int mode)
{
  if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) return nullptr;
  const int fd = open(static_cast<const char*>(path), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat info {};
  auto* file = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) ? new (std::nothrow) ArchiveFile : nullptr;
  if (!file) {
    close(fd);
    return nullptr;
  }
  file->fd = fd;
  file->size = static_cast<uint64_t>(info.st_size);
  return file;
}

// Reads into to at the position: false (and the file marked failed) on an error or a file
// that shrank.
bool ReadAt(ArchiveFile* file, uint8_t* to, size_t length, uint64_t position, size_t* got)
{
  ssize_t n;
  do
    n = pread(file->fd, to, length, static_cast<off_t>(position));
  while (n < 0 && errno == EINTR);
  file->failed = file->failed || n <= 0;
  *got = n > 0 ? static_cast<size_t>(n) : 0;
  return n > 0;
}

uLong ZCALLBACK ReadFile(voidpf, voidpf stream, void* buffer, uLong size)
{
  auto* file = static_cast<ArchiveFile*>(stream);
  auto* to = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < size && file->position < file->size) {
    const size_t wanted = static_cast<size_t>(std::min<uint64_t>(size - done, file->size - file->position));
    const uint64_t end = file->windowStart + file->windowLength;
    size_t got = 0;
    if (file->position >= file->windowStart && file->position < end) {
      got = static_cast<size_t>(std::min<uint64_t>(wanted, end - file->position));
      std::memcpy(to + done, file->window.data() + (file->position - file->windowStart), got);
    } else if (wanted >= kWindow) {
      if (!ReadAt(file, to + done, wanted, file->position, &got)) break;
    } else {
      if (!ReadAt(file, file->window.data(), kWindow, file->position, &file->windowLength)) break;
      file->windowStart = file->position;
      continue;
    }
    done += got;
    file->position += got;
  }
  return static_cast<uLong>(done);
}

uLong ZCALLBACK WriteFile(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZCALLBACK TellFile(voidpf, voidpf stream) { return static_cast<ArchiveFile*>(stream)->position; }

long ZCALLBACK SeekFile(voidpf, voidpf stream, ZPOS64_T offset, int origin)
{
  auto* file = static_cast<ArchiveFile*>(stream);
  uint64_t base = 0;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: break;
    case ZLIB_FILEFUNC_SEEK_CUR: base = file->position; break;
    case ZLIB_FILEFUNC_SEEK_END: base = file->size; break;
    default: return -1;
  }
  if (base + offset < base || base + offset > uint64_t(INT64_MAX)) return -1;  // as fseeko: no offset past off_t
  file->position = base + offset;
  return 0;
}

int ZCALLBACK CloseFile(voidpf, voidpf stream)
{
  auto* file = static_cast<ArchiveFile*>(stream);
  close(file->fd);
  delete file;
  return 0;
}

int ZCALLBACK FileError(voidpf, voidpf stream) { return static_cast<ArchiveFile*>(stream)->failed ? 1 : 0; }

}  // namespace

BundleArchive::BundleArchive(const char* path)
{
  if (!path) return;
  const std::string resolved = Folder_GetFullPath(path);
  WStackRun_GuardFilesystem("BundleArchive", resolved.c_str());
  zlib_filefunc64_def functions{OpenFile, ReadFile, WriteFile, TellFile, SeekFile, CloseFile, FileError, nullptr};
  zip_ = unzOpen2_64(Platform_Path(resolved).c_str(), &functions);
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
