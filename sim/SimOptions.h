// The command-line conventions every stand-in follows: "--help" (or "-h") prints its usage
// on standard output and ends with 0, "--version" prints the software version it goes with
// and ends with 0, and an option may be given as "--opt=value" as well as "--opt value".
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/VornCore.h"

namespace sim {

struct CommandLine {
  std::vector<std::string> texts;  // the program name first, "--opt=value" split in two
  std::vector<char*> pointers;     // argv of texts, ending in nullptr
  int argc = 0;
  char** argv = nullptr;
};

// Reads the conventions: -1 to go on with `line` (argc and argv as the program's own), else
// the exit status (0: help or version printed).
inline int StandardOptions(int argc, char** argv, const char* program, const char* usage, CommandLine* line)
{
  line->texts.assign(argv, argv + argc);
  for (size_t i = 1; i < line->texts.size(); ++i) {
    const std::string arg = line->texts[i];
    if (arg == "--help" || arg == "-h") {
      std::printf("%s", usage);
      return 0;
    } else if (arg == "--version") {
      std::printf("%s %d\n", program, VornCore_SOFTWARE_VERSION);
      return 0;
    } else if (const size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos && eq > 2) {
      line->texts[i] = arg.substr(0, eq);
      line->texts.insert(line->texts.begin() + std::ptrdiff_t(i) + 1, arg.substr(eq + 1));
      ++i;
    }
  }
  line->pointers.clear();
  for (std::string& text : line->texts)
    line->pointers.push_back(text.data());
  line->pointers.push_back(nullptr);
  line->argc = int(line->texts.size());
  line->argv = line->pointers.data();
  return -1;
}

}  // namespace sim
