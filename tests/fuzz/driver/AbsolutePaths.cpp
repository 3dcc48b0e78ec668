// Linked into every libFuzzer harness: a harness may enter a scratch folder of its own on its
// first input, after which libFuzzer would look for corpus folders, dictionaries and crash
// files given as relative paths inside that scratch folder. Before libFuzzer reads its
// arguments, each path among them is made absolute against the folder the program started in,
// and crash files go to that folder unless an artifact prefix is given.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Options whose value is a path (or, for the artifact prefix, the start of one).
constexpr std::string_view kPathOptions[] = {
    "-artifact_prefix=",    "-exact_artifact_path=", "-dict=", "-features_dir=",
    "-data_flow_trace=",    "-merge_control_file=",  "-load=", "-save=",
    "-mutation_graph_file="};

std::string Absolute(std::string_view path)
{
  if (path.empty() || path.front() == '/') return std::string(path);
  return (std::filesystem::current_path() / path).string();
}

// The argument as it reads from any folder.
std::string Rewrite(std::string_view argument)
{
  if (argument.empty()) return std::string(argument);
  if (argument.front() != '-') return Absolute(argument);
  for (std::string_view option : kPathOptions)
    if (argument.substr(0, option.size()) == option)
      return std::string(option) + Absolute(argument.substr(option.size()));
  return std::string(argument);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
  // Kept for the life of the program: libFuzzer holds on to the argument texts.
  static std::vector<std::string> s_texts;
  static std::vector<char*> s_pointers;
  bool prefixed = false;
  s_texts.emplace_back((*argv)[0]);
  for (int i = 1; i < *argc; ++i) {
    const std::string_view argument = (*argv)[i];
    prefixed |= argument.rfind("-artifact_prefix=", 0) == 0 || argument.rfind("-exact_artifact_path=", 0) == 0;
    s_texts.push_back(Rewrite(argument));
  }
  if (!prefixed) s_texts.push_back("-artifact_prefix=" + std::filesystem::current_path().string() + "/");
  for (std::string& text : s_texts)
    s_pointers.push_back(text.data());
  s_pointers.push_back(nullptr);
  *argc = static_cast<int>(s_texts.size());
  *argv = s_pointers.data();
  return 0;
}
