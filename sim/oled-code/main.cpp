// oled-code: reads the setup code off a dump of the display's RAM (as veltrum-bridge's "dump"
// writes it) with the reader the tests use, and prints it as "XXXX-XXXX-XXXX-XXXX".
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "../SimOptions.h"
#include "../../tests/support/OledCodeReader.h"

namespace {

constexpr const char* kUsage =
    "usage: oled-code <RAM dump>\n"
    "  Prints the setup code the dumped screen shows; exit 1 when it shows none.\n"
    "       oled-code --help | --version\n";

}  // namespace

int main(int argc, char** argv)
{
  sim::CommandLine line;
  if (const int rc = sim::StandardOptions(argc, argv, "oled-code", kUsage, &line); rc >= 0) return rc;
  if (line.argc != 2) {
    std::fprintf(stderr, "%s", kUsage);
    return 2;
  }
  std::ifstream in(line.argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "oled-code: cannot read %s\n", line.argv[1]);
    return 2;
  }
  const std::string ram((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  vorn_test::OledCodeReader reader;
  const std::string code = reader.Read(ram);
  if (code.empty()) return 1;
  std::printf("%s\n", code.c_str());
  return 0;
}
