// Harnesses that read files work in a scratch folder of their own, entered once and removed
// when the program ends. Scratch folders lie in memory (/dev/shm) where there is one, so the
// syncs of every durable save cost nothing per input.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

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

// Removes everything inside the folder and keeps the folder (made when missing): a reset
// between inputs that costs no new folder.
inline void EmptyFolder(const std::filesystem::path& folder)
{
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
    std::filesystem::remove_all(entry.path(), ignored);
}

// Replaces the file with the bytes.
inline void PutFile(const char* path, const uint8_t* data, size_t size)
{
  FILE* out = std::fopen(path, "wb");
  if (!out) std::abort();
  if (size > 0) std::fwrite(data, 1, size, out);
  std::fclose(out);
}

}  // namespace fuzz_support
