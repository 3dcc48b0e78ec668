// Feeds arbitrary text to the provisioning console as one command line, under a device root
// of its own (the wipe and the verifier touch files there). Every reply is "OK", "OK <text>"
// or "ERR <code>" with the code returned, and fits the buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "Libs/OwnerTrust/OwnerTrust_Factory.h"
#include "ScratchFolder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static const bool rooted = [] {
    fuzz_support::EnterScratchFolder();
    std::filesystem::create_directories("root/etc/vorn/certs");
    return setenv("VORN_ROOT", (std::filesystem::current_path() / "root").c_str(), 1) == 0;
  }();
  (void)rooted;
  const std::string line(reinterpret_cast<const char*>(data), size);
  char reply[4096];
  const int code = OwnerTrust_Factory_Execute(line.c_str(), reply, sizeof reply);
  if (code < -5 || code > 0) std::abort();
  if (strnlen(reply, sizeof reply) == sizeof reply) std::abort();
  const std::string text = reply;
  if (code == 0 ? text != "OK" && text.rfind("OK ", 0) != 0 : text != "ERR " + std::to_string(code)) std::abort();
  return 0;
}
