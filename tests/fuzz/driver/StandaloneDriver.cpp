// Runs a fuzz harness over the files of its seed folders (and an empty input), so the
// ordinary test build replays the corpus without libFuzzer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

static void RunFile(const std::filesystem::path& path)
{
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
}

int main(int argc, char** argv)
{
  // A harness may change the working folder on its first run.
  std::vector<std::filesystem::path> paths;
  for (int i = 1; i < argc; ++i)
    paths.push_back(std::filesystem::absolute(argv[i]));
  LLVMFuzzerTestOneInput(nullptr, 0);
  int runs = 1;
  for (const std::filesystem::path& p : paths) {
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(p, ec))
        if (entry.is_regular_file()) {
          RunFile(entry.path());
          ++runs;
        }
    } else if (std::filesystem::is_regular_file(p, ec)) {
      RunFile(p);
      ++runs;
    }
  }
  std::printf("%d inputs ran\n", runs);
  return 0;
}
