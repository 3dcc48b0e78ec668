// Harnesses that read files work in a scratch folder of their own, entered once and removed
// when the program ends. Scratch folders lie in memory (/dev/shm) where there is one, so the
// syncs of every durable save cost nothing per input.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fuzz_support {

// Where scratch folders are made.
inline std::filesystem::path ScratchBase()
{
  std::error_code ignored;
  if (std::filesystem::is_directory("/dev/shm", ignored) && access("/dev/shm", W_OK | X_OK) == 0) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

inline void EnterScratchFolder()
{
  static const bool entered = [] {
    std::string pattern = (ScratchBase() / "vorn-fuzz.XXXXXX").string();
    if (!mkdtemp(pattern.data()) || chdir(pattern.c_str()) != 0) std::abort();
    static const std::string s_folder = pattern;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(s_folder, ignored);
    });
    return true;
  }();
  (void)entered;
}

// Calls fn(folder's descriptor, name, d_type) for every entry of the folder but "." and "..",
// read into a buffer of its own: opendir takes a fresh 32 KB from the allocator at every
// call, which under ASan costs more than the scan. False when the folder cannot be opened.
template <typename Fn>
bool ForEachEntry(const char* folder, Fn&& fn)
{
  const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  alignas(dirent64) static std::array<char, 8192> s_buffer;
  for (ssize_t n; (n = getdents64(fd, s_buffer.data(), s_buffer.size())) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(s_buffer.data() + at);
      at += entry->d_reclen;
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
        fn(fd, entry->d_name, entry->d_type);
    }
  }
  close(fd);
  return true;
}

// Removes everything inside the folder but the entries named in keep and keeps the folder
// (made when missing): a reset between inputs that costs no new folder. True when it removed
// something.
inline bool EmptyFolder(const std::filesystem::path& folder, std::initializer_list<std::string_view> keep = {})
{
  bool removed = false;
  // Entries removed during a scan may hide others from it: scan until one removes nothing.
  for (bool again = true; again;) {
    again = false;
    const bool opened = ForEachEntry(folder.c_str(), [&](int fd, const char* name, unsigned char type) {
      for (std::string_view kept : keep)
        if (kept == name) return;
      bool gone = type != DT_DIR && unlinkat(fd, name, 0) == 0;
      if (!gone) {
        std::error_code error;
        std::filesystem::remove_all(folder / name, error);
        gone = !error;
      }
      again = again || gone;
      removed = removed || gone;
    });
    if (!opened && errno == ENOENT) {
      std::error_code ignored;
      std::filesystem::create_directories(folder, ignored);
    }
  }
  return removed;
}

// The file's bytes; none when it cannot be read.
inline std::string ReadFile(const char* path)
{
  std::string bytes;
  if (const int fd = open(path, O_RDONLY | O_CLOEXEC); fd >= 0) {
    char chunk[4096];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;)
      bytes.append(chunk, size_t(n));
    close(fd);
  }
  return bytes;
}

// The files under a folder, at any depth: path below the folder and bytes, sorted by path.
// Folders count as entries without bytes, so an empty folder shows too.
using FolderFiles = std::vector<std::pair<std::string, std::string>>;

inline FolderFiles ReadFolder(const std::string& folder, const std::string& below = "")
{
  std::vector<std::pair<std::string, bool>> names;  // a nested scan reuses the scan's buffer
  ForEachEntry(folder.c_str(),
               [&](int, const char* name, unsigned char type) { names.emplace_back(name, type == DT_DIR); });
  FolderFiles files;
  for (const auto& [name, isFolder] : names) {
    const std::string path = folder + "/" + name;
    if (isFolder) {
      files.emplace_back(below + name + "/", std::string());
      FolderFiles inside = ReadFolder(path, below + name + "/");
      files.insert(files.end(), inside.begin(), inside.end());
      continue;
    }
    files.emplace_back(below + name, ReadFile(path.c_str()));
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Replaces the file with the bytes, written straight from them (a stdio stream would take a
// fresh buffer per call).
inline void PutFile(const char* path, const uint8_t* data, size_t size)
{
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  for (size_t done = 0; done < size;) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::abort();
    done += size_t(n);
  }
  close(fd);
}

}  // namespace fuzz_support
