// Tests that need a peer from outside the build (a Debian tool, a Python package, the MCP
// SDK) skip on a machine without it; where the environment variable CI is set, a missing peer
// fails the test instead, so that a CI machine that lacks one never stays green without it.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <string>

namespace vorn_test {

inline bool InCI() { return std::getenv("CI") != nullptr; }

inline bool HasProgram(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

constexpr const char* kPythonPath = "/usr/bin/python3";

// /usr/bin/python3 exists and imports every module named.
inline bool PythonHas(std::initializer_list<const char*> modules)
{
  if (!HasProgram(kPythonPath)) return false;
  std::string imports = "import sys";
  for (const char* module : modules)
    imports += std::string(", ") + module;
  const pid_t child = fork();
  if (child == 0) {
    freopen("/dev/null", "w", stderr);
    execl(kPythonPath, kPythonPath, "-c", imports.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace vorn_test

// In a test body: without the peer the test skips, or fails when CI is set.
#define VORN_REQUIRE_PEER(present, what)                                               \
  do {                                                                                 \
    if (!(present)) {                                                                  \
      if (::vorn_test::InCI()) GTEST_FAIL() << "missing peer (CI is set): " << (what); \
      GTEST_SKIP() << "missing peer: " << (what);                                      \
    }                                                                                  \
  } while (0)
